// Glitches of the audio device and the echo canceller's reference: whatever the speaker played
// (the silence of an underrun, part of a frame, a frame the call did not produce) and whatever the
// microphone lost, the reference of each captured frame stays where it was against the echo.
#include "EchoSuppressor.h"
#include "MediaChannel.h"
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
using kbrphone::EchoSuppressor;

namespace {

constexpr int kFrame = EchoSuppressor::kFrameSamples;
constexpr int kReach = EchoSuppressor::kFilterSamples;

// The phone's side of the device as the echo canceller sees it: noise to play (its own for each
// frame number), the canceller's ring fed as the phone feeds it, and for each captured frame where
// the echo lies in its reference (samples back from the reference's start; -1: not found).
class EchoProbe : public MediaChannel {
public:
    bool getFrame(uint32_t number, int16_t* samples, int count, bool) override {
        std::lock_guard<std::mutex> guard(lock);
        if (number == missing)
            return false;
        std::mt19937 random(number * 7919u + 17u);
        std::normal_distribution<double> noise(0.0, 3000.0);
        for (int i = 0; i < count; ++i)
            samples[i] = int16_t(std::max(-30000.0, std::min(30000.0, noise(random))));
        echo.played(number, samples, count);
        fetched = number;
        return true;
    }
    void silenced(uint32_t number, int offset, int count) override {
        std::lock_guard<std::mutex> guard(lock);
        echo.silenced(number, offset, count);
    }
    void putFrame(uint32_t number, int16_t* samples, int count) override {
        std::lock_guard<std::mutex> guard(lock);
        if (count == kFrame)
            lags[number] = lagOf(number, samples);
    }

    // The lag of the echo in frame's reference: the best match of the frame with what the filter
    // sees, if it explains most of the frame.
    int lagOf(uint32_t number, const int16_t* samples) const {
        std::vector<int16_t> reference(kReach + kFrame);
        echo.copyReference(number, kReach, reference.data(), int(reference.size()));
        double heard = 0;
        for (int i = 0; i < kFrame; ++i)
            heard += double(samples[i]) * samples[i];
        if (heard < 500.0 * 500.0 * kFrame)
            return -1;
        int best = -1;
        double bestScore = 0.5;
        for (int lag = 0; lag <= kReach; ++lag) {
            double cross = 0, energy = 0;
            for (int i = 0; i < kFrame; ++i) {
                const double r = reference[size_t(kReach - lag + i)];
                cross += samples[i] * r;
                energy += r * r;
            }
            if (energy <= 0 || cross <= 0)
                continue;
            const double score = cross / std::sqrt(energy * heard);
            if (score > bestScore) {
                bestScore = score;
                best = lag;
            }
        }
        return best;
    }

    // The lag most frames in [from, to) show.
    int usualLag(uint32_t from, uint32_t to) {
        std::lock_guard<std::mutex> guard(lock);
        std::map<int, int> votes;
        for (auto it = lags.lower_bound(from); it != lags.end() && it->first < to; ++it)
            ++votes[it->second];
        int lag = -2, most = 0;
        for (const auto& v : votes)
            if (v.second > most) {
                most = v.second;
                lag = v.first;
            }
        return lag;
    }
    // Frames from `from` on whose echo lies elsewhere than lag.
    int framesOffLag(uint32_t from, int lag) {
        std::lock_guard<std::mutex> guard(lock);
        int off = 0;
        for (auto it = lags.lower_bound(from); it != lags.end(); ++it)
            off += it->second >= 0 && it->second != lag;
        return off;
    }
    uint32_t lastCaptured() {
        std::lock_guard<std::mutex> guard(lock);
        return lags.empty() ? 0 : lags.rbegin()->first;
    }

    std::mutex lock;
    EchoSuppressor echo;
    std::map<uint32_t, int> lags;
    uint32_t fetched = 0;
    uint32_t missing = 0xFFFFFFFFu;
};

enum class Kind { RenderUnderrun, FrameNotProduced, CaptureLost };

struct Glitch {
    const char* name;
    Kind kind;
    int ms;       // silence played, or captured audio lost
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
// (a frame that heard only the silence of an underrun has no echo to place).
TEST_P(DeviceGlitch, EchoKeepsItsPlaceInTheReference) {
    const Glitch& g = GetParam();
    const int second = 1000 / g.periodMs;
    EchoProbe probe;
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
        }
        ASSERT_TRUE(sim::tick(second + g.ms / g.periodMs));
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
    EXPECT_EQ(after, before);
    EXPECT_EQ(probe.framesOffLag(20, before), 0);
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
                      Glitch{"CaptureLost150ms", Kind::CaptureLost, 150, 10}),
    [](const ::testing::TestParamInfo<Glitch>& i) { return std::string(i.param.name); });

} // namespace
