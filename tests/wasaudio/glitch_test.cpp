// Glitches of the audio device and the echo canceller's reference: whatever the speaker played
// (the silence of an underrun, part of a frame, a frame the call did not produce) and whatever the
// microphone lost, the reference of each captured frame stays where it was against the echo. A
// speaker that moves without the device saying so (a sound server's plugin) moves the echo that far
// in the reference: there the canceller has to find it itself.
#include "EchoProbe.h"
#include "WASAudio/WASMediaDevice.h"
#include "WASAudio/WASMediaManager.h"
#include "plat/audio_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace sim = plat::audiosim;
using audiotest::EchoProbe;
using kbrphone::EchoSuppressor;

namespace {

constexpr int kFrame = EchoSuppressor::kFrameSamples;

enum class Kind { RenderUnderrun, FrameNotProduced, CaptureLost, SpeakerMoved };

struct Glitch {
    const char* name;
    Kind kind;
    int ms;       // silence played, captured audio lost, or how much later the speaker plays
    int periodMs; // the device period
};

class DeviceGlitch : public ::testing::TestWithParam<Glitch> {
protected:
    void SetUp() override {
        ::setenv("KBR_AUDIO_BACKEND", "sim", 1);
        sim::reset();
        sim::clearFailures();
        sim::setPeriodMs(GetParam().periodMs);
        sim::configure("Speakers", "Microphone,echo=Speakers:20:0.5");
        sim::setManualClock(true);
    }
    void TearDown() override {
        sim::setManualClock(false);
        sim::setPeriodMs(10);
        sim::clearFailures();
    }
    // COM for the device, as the phone has it.
    wasmedia::WASMediaManager manager;
};

// A second of call, the glitch, a second more: the echo lies as far back in the reference after the
// glitch as before it (to the sample), within the filter's reach, in every frame where it is heard
// (a frame that heard only the silence of an underrun has no echo to place); after a move of the
// speaker that much further back (forward), in every frame from 200 ms after it.
TEST_P(DeviceGlitch, EchoKeepsItsPlaceInTheReference) {
    const Glitch& g = GetParam();
    const int second = 1000 / g.periodMs;
    EchoProbe probe;
    uint32_t movedAt = 0;
    {
        wasmedia::WASMediaDevice device("Microphone", "Speakers", &probe, kFrame, 8000);
        device.start();
        ASSERT_TRUE(sim::waitStreams(2));
        ASSERT_TRUE(sim::tick(second));
        switch (g.kind) {
        case Kind::RenderUnderrun:
            sim::holdReader("Speakers", g.ms);
            break;
        case Kind::CaptureLost:
            sim::holdReader("Microphone", g.ms);
            break;
        case Kind::FrameNotProduced: {
            std::lock_guard<std::mutex> guard(probe.lock);
            probe.missing = probe.fetched + 2;
            break;
        }
        case Kind::SpeakerMoved:
            movedAt = probe.lastCaptured();
            sim::moveSpeaker("Speakers", g.ms);
            break;
        }
        ASSERT_TRUE(sim::tick(second + std::max(g.ms, 0) / g.periodMs));
        device.stop();
    }
    const uint32_t last = probe.lastCaptured();
    // Frames of 20 ms: 50 a second.
    ASSERT_GT(last, 90u);
    const int before = probe.usualLag(20, 45);
    const int after = probe.usualLag(last - 20, last + 1);
    std::printf("[ figures  ] %s: echo %d samples back in the reference before, %d after\n", g.name, before,
                after);
    ASSERT_GE(before, 0) << "no echo found in the reference before the glitch";
    int moves, shift;
    {
        std::lock_guard<std::mutex> guard(probe.lock);
        moves = probe.echo.getEchoMoves();
        shift = probe.echo.getEchoShift();
    }
    if (g.kind != Kind::SpeakerMoved) {
        EXPECT_EQ(after, before);
        EXPECT_EQ(probe.framesOffLag(20, before), 0);
        // Where the device tells, the canceller leaves its account alone.
        EXPECT_EQ(moves, 0);
        return;
    }
    EXPECT_EQ(after, before + g.ms * 8);
    // Where it does not, the canceller found the echo where it went, to the sample.
    EXPECT_EQ(moves, 1);
    EXPECT_EQ(shift, g.ms * 8);
    EXPECT_EQ(probe.framesOffLag(20, before, movedAt), 0);
    EXPECT_EQ(probe.framesOffLag(movedAt + 10, after), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Glitches, DeviceGlitch,
    ::testing::Values(Glitch{"Underrun10ms", Kind::RenderUnderrun, 10, 10},
                      Glitch{"Underrun40ms", Kind::RenderUnderrun, 40, 10},
                      Glitch{"Underrun80ms", Kind::RenderUnderrun, 80, 10},
                      Glitch{"Underrun250ms", Kind::RenderUnderrun, 250, 10},
                      // A 10 ms period is half a frame, 5 ms a quarter: the silence starts and
                      // ends inside frames.
                      Glitch{"UnderrunOfPartOfAFrame", Kind::RenderUnderrun, 5, 5},
                      Glitch{"UnderrunOfFramesAndAPart", Kind::RenderUnderrun, 25, 5},
                      Glitch{"FrameNotProduced", Kind::FrameNotProduced, 0, 10},
                      Glitch{"CaptureLost150ms", Kind::CaptureLost, 150, 10},
                      // The device reports nothing: position, padding and events go on as before.
                      Glitch{"SpeakerLater30msUnreported", Kind::SpeakerMoved, 30, 10},
                      Glitch{"SpeakerEarlier15msUnreported", Kind::SpeakerMoved, -15, 10}),
    [](const ::testing::TestParamInfo<Glitch>& i) { return std::string(i.param.name); });

} // namespace
