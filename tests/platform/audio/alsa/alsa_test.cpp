// The ALSA back end end to end through the real library, on an ALSA configuration of the test's
// own: a playback device that writes to a file over the null device, a capture device that reads a
// file of its own, and two test sound cards (testdev_plugin.cpp) with a clock of their own that can
// drift, be unplugged or be held by another program.
#include "wasaudio/AudioTestSupport.h"
#include "wasaudio/EchoProbe.h"
#include "WASAudio/WASMediaDevice.h"
#include "WASAudio/WASMediaManager.h"
#include "kmt/log.h"
#include "plat/audio_sim.h"
#include "support/LogLines.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

using namespace wasmedia;
using audiotest::EchoProbe;
using audiotest::RecordingChannel;
namespace sim = plat::audiosim;

namespace {

std::string folder;

// The configuration must be in place before the process's first use of the audio facility.
struct AlsaConfiguration {
    AlsaConfiguration() {
        char dirTemplate[] = "/tmp/kbr-alsa-XXXXXX";
        if (!::mkdtemp(dirTemplate))
            std::abort();
        folder = dirTemplate;
        // Input: 1 kHz at a quarter of full scale, 16-bit stereo at 48000 Hz, two seconds.
        {
            std::ofstream in(folder + "/in.raw", std::ios::binary);
            for (int i = 0; i < 96000; ++i) {
                const int16_t s =
                    static_cast<int16_t>(std::lround(8192 * std::sin(2 * M_PI * 1000 * i / 48000.0)));
                in.write(reinterpret_cast<const char*>(&s), 2);
                in.write(reinterpret_cast<const char*>(&s), 2);
            }
        }
        std::ofstream conf(folder + "/asound.conf");
        conf << "pcm.null { type null }\n"
             << "pcm.testspeaker {\n type file\n slave.pcm \"null\"\n file \"" << folder
             << "/out.raw\"\n format \"raw\"\n"
             << " hint { show on description \"Test Speaker\nfile playback\" }\n}\n"
             << "pcm.testmic {\n type file\n slave.pcm \"null\"\n file \"/dev/null\"\n infile \"" << folder
             << "/in.raw\"\n format \"raw\"\n hint { show on description \"Test Microphone\" }\n}\n"
             << "pcm.testbroken {\n type file\n slave.pcm \"nosuchdevice\"\n file \"/dev/null\"\n"
             << " hint { show on description \"Broken Device\" }\n}\n"
             << "pcm_type.kbrtest { lib \"" KBR_ALSA_TESTCARD "\" }\n"
             << "pcm.carda {\n type kbrtest\n hint { show on description \"Card A\" }\n}\n"
             << "pcm.cardb {\n type kbrtest\n hint { show on description \"Card B\" }\n}\n";
        conf.close();
        ::setenv("ALSA_CONFIG_PATH", (folder + "/asound.conf").c_str(), 1);
        ::setenv("KBR_AUDIO_BACKEND", "alsa", 1);
    }
    ~AlsaConfiguration() { std::system(("rm -rf " + folder).c_str()); }
} configuration;

std::vector<int16_t> readStereoLeft(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> left(bytes.size() / 4);
    for (size_t i = 0; i < left.size(); ++i)
        std::memcpy(&left[i], &bytes[i * 4], 2);
    return left;
}

TEST(AlsaBackend, EachPcmDeviceIsAnEndpointNamedByItsDescription) {
    ASSERT_STREQ(plat::audioBackendName(), "alsa");
    WASMediaManager manager;
    const auto outputs = manager.getOutputDevices();
    const auto inputs = manager.getInputDevices();
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), "Test Speaker file playback"), outputs.end());
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), "Test Microphone"), inputs.end());
    // An unknown name falls back to the default (no device named "default" here: the first).
    EXPECT_EQ(manager.getActualInputDevice("No Such Device"), inputs.front());
    EXPECT_EQ(manager.getActualOutputDevice("Test Speaker file playback"), "Test Speaker file playback");
    EXPECT_EQ(manager.getActualInputDevice("Test Microphone"), "Test Microphone");
    // Levels are kept for the endpoint when it has no mixer.
    manager.setInputLevel("Test Microphone", 0.6f);
    EXPECT_FLOAT_EQ(manager.getInputLevel("Test Microphone"), 0.6f);
    manager.setInputLevel("Test Microphone", 1.0f);
}

// A device that ALSA lists but cannot open fails creation with a readable error and nothing else.
TEST(AlsaBackend, DeviceThatCannotOpenFailsCreationCleanly) {
    WASMediaManager manager;
    RecordingChannel channel;
    try {
        std::unique_ptr<MediaDevice> device(
            manager.createDevice("Test Microphone", "Broken Device", &channel, 160, 8000));
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "IAudioClient::GetMixFormat: error 88890004: audio device invalidated");
    }
    EXPECT_TRUE(channel.requested.empty());
}

TEST(AlsaBackend, CallAudioGoesThroughTheRealLibrary) {
    WASMediaManager manager;
    RecordingChannel channel;
    channel.hz = 600;
    channel.amplitude = 12000;
    {
        std::unique_ptr<MediaDevice> device(
            manager.createDevice("Test Microphone", "Test Speaker file playback", &channel, 160, 8000));
        device->start();
        EXPECT_TRUE(channel.waitFor(
            [](RecordingChannel& c) { return c.numbers.size() >= 40 && c.requested.size() >= 40; }, 10000));
        device->stop();
    }
    // Captured: the file's 1 kHz tone at a quarter of full scale, in numbered frames. Both levels
    // are those of the sound around any silence that an audio thread late on a loaded machine left
    // (20 ms frames captured, 10 ms periods played).
    ASSERT_GE(channel.numbers.size(), 40u);
    for (size_t i = 0; i < channel.numbers.size(); ++i)
        ASSERT_EQ(channel.numbers[i], i);
    size_t capturedBlocks = 0, playedBlocks = 0;
    EXPECT_NEAR(audiotest::soundLevel(channel.captured, 1000, 8000, 160, 800, &capturedBlocks), 8192, 8192 * 0.03);
    EXPECT_GE(capturedBlocks, 10u);
    // Played: 600 Hz in 16-bit stereo at 48000 Hz in the playback file.
    const auto played = readStereoLeft(folder + "/out.raw");
    ASSERT_GE(played.size(), 48000u / 2);
    EXPECT_NEAR(audiotest::soundLevel(played, 600, 48000, 480, 4800, &playedBlocks), 12000, 12000 * 0.03);
    EXPECT_GE(playedBlocks, 10u);
}

// The test sound cards, driven through the functions of the plugin that ALSA loaded.
class TestCards {
public:
    TestCards() {
        handle = ::dlopen(KBR_ALSA_TESTCARD, RTLD_NOW);
        if (!handle)
            std::abort();
        set = reinterpret_cast<SetFn>(::dlsym(handle, "kbr_testdev_set"));
        get = reinterpret_cast<GetFn>(::dlsym(handle, "kbr_testdev_get"));
        playedFn = reinterpret_cast<PlayedFn>(::dlsym(handle, "kbr_testdev_played"));
        reset = reinterpret_cast<ResetFn>(::dlsym(handle, "kbr_testdev_reset"));
    }
    std::vector<int16_t> played(const char* card) {
        std::vector<int16_t> out(48000 * 60);
        out.resize(playedFn(card, out.data(), out.size()));
        return out;
    }
    using SetFn = void (*)(const char*, const char*, double);
    using GetFn = long (*)(const char*, const char*);
    using PlayedFn = size_t (*)(const char*, int16_t*, size_t);
    using ResetFn = void (*)(const char*);
    SetFn set;
    GetFn get;
    ResetFn reset;

private:
    void* handle;
    PlayedFn playedFn;
};
TestCards& cards() {
    static TestCards* c = new TestCards;
    return *c;
}

// Lines of the "wasapi" category at level 2.
class WasapiLog : public testsupport::LogLines {
public:
    void write(const char* category, int level, const char*, int, std::ostringstream& text) override {
        if (std::string(category) == "wasapi")
            keep(std::to_string(level) + " " + text.str());
    }
    int level(const kmt::DebugCategory& category, int proposed) override {
        return category.getName() == "wasapi" ? 2 : proposed;
    }
};
WasapiLog& wasapiLog() {
    static WasapiLog* log = [] {
        auto* l = new WasapiLog;
        kmt::DebugRoot::instance()->addOutput(l);
        return l;
    }();
    return *log;
}

// The log output is in place before the first test, so that the level it asks for holds from
// the start.
struct LogFirst : ::testing::Environment {
    void SetUp() override { wasapiLog(); }
};
const auto* const logFirst = ::testing::AddGlobalTestEnvironment(new LogFirst);

size_t countContaining(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(part) != std::string::npos;
    }));
}

// Gaps inside the sound: runs of 24 or more zero samples (0.5 ms) after the first sound.
size_t gapsInTheSound(const std::vector<int16_t>& played) {
    size_t first = 0;
    while (first < played.size() && played[first] == 0)
        ++first;
    size_t gaps = 0, run = 0;
    for (size_t i = first; i < played.size(); ++i) {
        run = played[i] == 0 ? run + 1 : 0;
        gaps += run == 24 ? 1 : 0;
    }
    return gaps;
}

// Card A's clock and the streams' clock, both moved by the test instead of by real time, so that
// what a loaded machine does to threads does not decide the outcome: the test says how late a
// wake-up is.
class ManualClocks {
public:
    static constexpr double kPeriodMs = 10;
    ManualClocks() {
        cards().set("carda", "manual_clock", 1);
        sim::setManualClock(true);
    }
    ~ManualClocks() { sim::setManualClock(false); }
    // The card's clock moves on to ms after the start (never back), then the streams run every
    // period due by then, back to back as a stream's clock that wakes late does. With wait the audio
    // thread serves the last of them before this returns: false when it did not within 2 s.
    bool wakeAt(double ms, bool wait = true) {
        if (ms > cardMs) {
            cards().set("carda", "advance_ms", ms - cardMs);
            cardMs = ms;
        }
        const long due = static_cast<long>(cardMs / kPeriodMs);
        if (due <= stepped)
            return true;
        const int periods = static_cast<int>(due - stepped);
        stepped = due;
        sim::tick(periods - 1, false);
        return sim::tick(1, wait);
    }
    // The next period on time.
    bool next(bool wait = true) { return wakeAt(static_cast<double>(stepped + 1) * kPeriodMs, wait); }
    // The streams run periods while the card's clock stands still (a card clock slow against theirs).
    bool streamsOnly(int periods) {
        stepped += periods;
        sim::tick(periods - 1, false);
        return sim::tick(1, true);
    }
    // The card's clock moves on while no stream runs: a stream clock that stalled, whose reader then
    // goes on from where the card is; time passed for the stream too.
    void stall(double ms) {
        cards().set("carda", "advance_ms", ms);
        sim::pass(static_cast<int>(ms));
        cardMs += ms;
        stepped = static_cast<long>(cardMs / kPeriodMs);
    }

private:
    double cardMs = 0;
    long stepped = 0;
};

class AlsaCards : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* c : {"carda", "cardb"})
            cards().reset(c);
        wasapiLog().take();
    }
    size_t requested() {
        std::lock_guard<std::mutex> guard(channel.lock);
        return channel.requested.size();
    }
    size_t captured() {
        std::lock_guard<std::mutex> guard(channel.lock);
        return channel.numbers.size();
    }
    WASMediaManager manager;
    RecordingChannel channel;
};

// A card that goes away mid-call is reported as the simulation reports it: the audio thread sees
// the device invalidated, logs it at level 1 and ends, so frames stop instead of flowing into a
// device that plays nothing. The card goes once frames flow both ways (however long a loaded
// machine takes to get them going).
TEST_F(AlsaCards, CardUnpluggedMidCallEndsTheAudioThreadAsInvalidated) {
    const struct {
        const char* what;
        const char* input;
        const char* output;
        const char* card;
    } cases[] = {
        {"playback", "Test Microphone", "Card A", "carda"},
        {"capture", "Card B", "Test Speaker file playback", "cardb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cards().reset(c.card);
        wasapiLog().take();
        RecordingChannel fresh;
        std::unique_ptr<MediaDevice> device(manager.createDevice(c.input, c.output, &fresh, 160, 8000));
        device->start();
        EXPECT_TRUE(fresh.waitFor([](RecordingChannel& r) { return r.numbers.size() > 10 && r.requested.size() > 10; },
                                  10000));
        cards().set(c.card, "fail_after_ms", 0);
        std::vector<std::string> lines;
        for (int i = 0; i < 1000 && countContaining(lines, "caught exception:") == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            auto more = wasapiLog().take();
            lines.insert(lines.end(), more.begin(), more.end());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        size_t fetched, delivered;
        {
            std::lock_guard<std::mutex> guard(fresh.lock);
            fetched = fresh.requested.size();
            delivered = fresh.numbers.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        size_t fetchedLater, deliveredLater;
        {
            std::lock_guard<std::mutex> guard(fresh.lock);
            fetchedLater = fresh.requested.size();
            deliveredLater = fresh.numbers.size();
        }
        device->stop();
        auto more = wasapiLog().take();
        lines.insert(lines.end(), more.begin(), more.end());
        const long played = cards().get(c.card, std::string(c.what) == "playback" ? "played_frames" : "captured_frames");
        std::printf("[ figures  ] %s: %.2f s of the card's clock used; frames after the failure: %zu fetched, "
                    "%zu delivered in 0.4 s; %zu level-1 lines\n",
                    c.what, played / 48000.0, fetchedLater - fetched, deliveredLater - delivered,
                    countContaining(lines, "1 caught exception:"));
        EXPECT_EQ(countContaining(lines, "1 caught exception:"), 1u);
        EXPECT_EQ(countContaining(lines, "error 88890004: audio device invalidated"), 1u);
        EXPECT_EQ(fetchedLater, fetched) << "frames still fetched for a card that is gone";
        EXPECT_EQ(deliveredLater, delivered) << "frames still delivered from a card that is gone";
        EXPECT_GT(delivered, 10u);
    }
}

// On a card without a mixer element the endpoint and session volumes scale the samples, as the
// simulation does.
TEST(AlsaBackend, LevelsScaleTheSoundOnADeviceWithoutMixer) {
    WASMediaManager manager;
    RecordingChannel channel;
    channel.hz = 600;
    channel.amplitude = 12000;
    {
        std::unique_ptr<MediaDevice> device(
            manager.createDevice("Test Microphone", "Test Speaker file playback", &channel, 160, 8000));
        device->setOutputLevel(0.3f);
        device->setInputLevel(0.2f);
        EXPECT_NEAR(device->getOutputLevel(), 0.3f, 1e-6);
        EXPECT_NEAR(device->getInputLevel(), 0.2f, 1e-6);
        ::truncate((folder + "/out.raw").c_str(), 0);
        device->start();
        EXPECT_TRUE(channel.waitFor(
            [](RecordingChannel& c) { return c.numbers.size() >= 40 && c.requested.size() >= 40; }, 10000));
        device->stop();
        device->setOutputLevel(1.0f);
        device->setInputLevel(1.0f);
    }
    const auto played = readStereoLeft(folder + "/out.raw");
    ASSERT_GE(played.size(), 48000u / 2);
    // The levels of the sound around any silence that a late audio thread left.
    size_t playedBlocks = 0, capturedBlocks = 0;
    const double playedLevel = audiotest::soundLevel(played, 600, 48000, 480, 4800, &playedBlocks);
    const double capturedLevel = audiotest::soundLevel(channel.captured, 1000, 8000, 160, 800, &capturedBlocks);
    EXPECT_GE(playedBlocks, 10u);
    EXPECT_GE(capturedBlocks, 10u);
    std::printf("[ figures  ] after setOutputLevel(0.3), setInputLevel(0.2): played %.0f of 12000, captured "
                "%.0f of 8192\n",
                playedLevel, capturedLevel);
    EXPECT_NEAR(playedLevel, 0.3 * 12000, 0.3 * 12000 * 0.03);
    EXPECT_NEAR(capturedLevel, 0.2 * 8192, 0.2 * 8192 * 0.03);
}

// Playback on a card with its own clock, exact or 100 ppm off: a margin of queued periods rides
// out late wake-ups and drift. A card that leaps past everything queued underruns: that is mended
// with silence once, noted at level 2, and the sound goes on. The card's clock and the stream's
// move by the test's hand, wake-ups late by almost two periods among them, so that the outcome is
// the back end's and not the machine's.
TEST_F(AlsaCards, PlaybackKeepsAMarginOnTheCardsClock) {
    const char* env = std::getenv("KBR_ALSA_CLOCK_SECONDS");
    const int seconds = env && std::atoi(env) > 0 ? std::atoi(env) : 4;
    const struct {
        double ppm;
        long leapMs; // the card's clock leaps this far ahead once, a second in
        long underruns;
    } cases[] = {{0, 0, 0}, {100, 0, 0}, {-100, 0, 0}, {0, 100, 1}};
    for (const auto& c : cases) {
        const double ppm = c.ppm;
        SCOPED_TRACE(testing::Message() << ppm << " ppm, leap " << c.leapMs << " ms");
        cards().reset("carda");
        cards().set("carda", "ppm", ppm);
        if (c.leapMs) {
            cards().set("carda", "jump_at_ms", 1000);
            cards().set("carda", "jump_ms", static_cast<double>(c.leapMs));
        }
        wasapiLog().take();
        long underruns = 0;
        int unserved = 0;
        RecordingChannel fresh;
        fresh.hz = 500;
        fresh.amplitude = 8000;
        {
            ManualClocks clocks;
            std::unique_ptr<MediaDevice> device(manager.createDevice("Card A", "Card A", &fresh, 160, 8000));
            device->start();
            ASSERT_TRUE(sim::waitStreams(2));
            for (int n = 1; n <= seconds * 100; ++n) {
                // Every 25th wake-up comes 19 ms late; the stream then runs both periods due at once.
                const double late = n % 25 == 0 ? 19 : 0;
                unserved += clocks.wakeAt(n * ManualClocks::kPeriodMs + late) ? 0 : 1;
            }
            // Read while the stream runs: its end leaves the card to run dry.
            underruns = cards().get("carda", "underruns");
            device->stop();
        }
        const auto lines = wasapiLog().take();
        const auto played = cards().played("carda");
        const size_t gaps = gapsInTheSound(played);
        const size_t notes = countContaining(lines, "2 playback underrun");
        std::printf("[ figures  ] %+.0f ppm, leap %ld ms, %d s: %ld underruns, %.3f s played, %zu gaps in the sound; %zu "
                    "underrun notes\n",
                    ppm, c.leapMs, seconds, underruns, played.size() / 48000.0, gaps, notes);
        EXPECT_EQ(unserved, 0) << "periods the audio thread did not serve within 2 s";
        EXPECT_EQ(underruns, c.underruns);
        // No gap without an underrun, and a mended one is one piece of silence.
        EXPECT_LE(gaps, static_cast<size_t>(underruns));
        EXPECT_EQ(notes, static_cast<size_t>(underruns));
        EXPECT_EQ(countContaining(lines, "caught exception:"), 0u);
        EXPECT_GE(played.size(), static_cast<size_t>(48000) * seconds * 9 / 10);
        EXPECT_NEAR(audiotest::toneAmplitude(played, 500, 48000, 4800), 8000, 8000 * 0.05);
    }
}

// The audio thread that fills the stream's buffer may not get its turn for a while on a loaded
// machine. Woken for a period and held up while that one and the next two play, it leaves no gap:
// the stream plays what it buffered, and the card never runs dry.
TEST_F(AlsaCards, AudioThreadHeldUpForThreePeriodsLeavesNoGap) {
    RecordingChannel fresh;
    fresh.hz = 500;
    fresh.amplitude = 8000;
    int unserved = 0;
    size_t held = 0;
    bool heldUp = false;
    {
        ManualClocks clocks;
        std::unique_ptr<MediaDevice> device(manager.createDevice("Card A", "Card A", &fresh, 160, 8000));
        device->start();
        ASSERT_TRUE(sim::waitStreams(2));
        for (int n = 0; n < 50; ++n)
            unserved += clocks.next() ? 0 : 1;
        // A frame (two periods) is fetched every other period: find a period that fetched one; the
        // thread is held in the fetch of the next frame, two periods on.
        for (int n = 0; n < 2; ++n) {
            size_t before;
            {
                std::lock_guard<std::mutex> guard(fresh.lock);
                before = fresh.requested.size();
            }
            unserved += clocks.next() ? 0 : 1;
            std::lock_guard<std::mutex> guard(fresh.lock);
            held = fresh.requested.size() + 1;
            if (fresh.requested.size() > before)
                break;
        }
        {
            std::lock_guard<std::mutex> guard(fresh.lock);
            fresh.blockAtCall = held;
        }
        unserved += clocks.next() ? 0 : 1;
        clocks.next(false);
        heldUp = fresh.waitFor([&](RecordingChannel& c) { return c.requested.size() >= held; }, 5000);
        clocks.next(false);
        clocks.next(false);
        fresh.release();
        // What the held fill brings is there for the next period, whenever the thread gets on with it.
        for (int n = 0; n < 50; ++n)
            unserved += clocks.next() ? 0 : 1;
        device->stop();
    }
    const auto played = cards().played("carda");
    const size_t gaps = gapsInTheSound(played);
    const long underruns = cards().get("carda", "underruns");
    std::printf("[ figures  ] audio thread held up for three periods: %zu gaps in the sound, %ld underruns, "
                "%.3f s played\n",
                gaps, underruns, played.size() / 48000.0);
    EXPECT_TRUE(heldUp);
    EXPECT_EQ(unserved, 0) << "periods the audio thread did not serve within 2 s";
    EXPECT_EQ(gaps, 0u);
    EXPECT_EQ(underruns, 0);
    EXPECT_NEAR(audiotest::toneAmplitude(played, 500, 48000, 4800), 8000, 8000 * 0.05);
}

// An underrun of the card: it stood dry and then played the lead silence of its restart. Its
// stream's position counts that silence, from the card's status (its delay when last written, the
// time since) and the lead it wrote, so the render fill skips as much of the call's time, telling
// the phone which samples the speaker did not play (where the echo canceller's reference then holds
// silence), and the log tells how long the speaker was silent.
// A channel that counts the samples the device says the speaker did not play.
struct SilenceCounting : RecordingChannel {
    void silenced(uint32_t, int, int count) override {
        std::lock_guard<std::mutex> guard(lock);
        samples += count;
    }
    long samples = 0;
};

TEST_F(AlsaCards, CardUnderrunCountsInTheStreamPosition) {
    cards().set("carda", "jump_at_ms", 1000);
    cards().set("carda", "jump_ms", 100);
    SilenceCounting fresh;
    fresh.hz = 500;
    fresh.amplitude = 8000;
    int unserved = 0;
    {
        ManualClocks clocks;
        std::unique_ptr<MediaDevice> device(manager.createDevice("Card A", "Card A", &fresh, 160, 8000));
        device->start();
        ASSERT_TRUE(sim::waitStreams(2));
        for (int n = 1; n <= 200; ++n)
            unserved += clocks.wakeAt(n * ManualClocks::kPeriodMs) ? 0 : 1;
        device->stop();
    }
    const auto lines = wasapiLog().take();
    std::vector<uint32_t> numbers;
    {
        std::lock_guard<std::mutex> guard(fresh.lock);
        numbers = fresh.requested;
    }
    ASSERT_FALSE(numbers.empty());
    long silenced;
    {
        std::lock_guard<std::mutex> guard(fresh.lock);
        silenced = fresh.samples;
    }
    std::printf("[ figures  ] card underrun: %ld underruns, %ld samples of the call skipped\n",
                cards().get("carda", "underruns"), silenced);
    EXPECT_EQ(unserved, 0) << "periods the audio thread did not serve within 2 s";
    EXPECT_EQ(cards().get("carda", "underruns"), 1);
    EXPECT_EQ(countContaining(lines, "2 playback underrun"), 1u);
    // The lead is 20 ms (160 samples); the time the card stood dry is the machine's, a moment here
    // (the clocks move by the test's hand; a loaded machine may hold the test back a while).
    EXPECT_GE(silenced, 160);
    EXPECT_LE(silenced, 160 + 8000 * 2);
    EXPECT_EQ(countContaining(lines, "2 render underrun: the speaker played "), 1u);
    for (size_t i = 1; i < numbers.size(); ++i)
        ASSERT_LT(numbers[i - 1], numbers[i]);
}

// A thread that the machine does not run for a while: a real-time signal to it, whose handler
// sleeps that long.
std::atomic<long> stallMs{0};
void sleepInHandler(int) {
    const int saved = errno;
    timespec left{stallMs.load() / 1000, (stallMs.load() % 1000) * 1000000};
    while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
    errno = saved;
}

int64_t monotonicNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The clock threads of card A's two streams: the render stream's writes its playback, the capture
// stream's reads its capture.
struct ClockThread {
    const char* tid;
    const char* lastNs;
};
const ClockThread kRenderClock{"writer_tid", "last_write_ns"};
const ClockThread kCaptureClock{"reader_tid", "last_read_ns"};

// Waits (bounded) until the clock thread last went to card A 2 to 6 ms ago: it is then between two
// periods, waiting for the next, and holds no lock.
void waitMidPeriod(const ClockThread& clock = kRenderClock) {
    for (int i = 0; i < 400; ++i) {
        const int64_t since = monotonicNs() - cards().get("carda", clock.lastNs);
        if (since >= 2000000 && since <= 6000000)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

// Stops a clock thread of card A's streams for ms; false when no such thread is known.
bool stallClock(int ms, const ClockThread& clock = kRenderClock) {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = sleepInHandler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        return ::sigaction(SIGRTMIN + 3, &action, nullptr) == 0;
    }();
    waitMidPeriod(clock);
    const long tid = cards().get("carda", clock.tid);
    if (!installed || tid <= 0)
        return false;
    stallMs.store(ms);
    return ::syscall(SYS_tgkill, ::getpid(), tid, SIGRTMIN + 3) == 0;
}

// What the speaker played and what is queued on card A, less the render stream's position, in
// frames: constant while the position counts what the card plays (the first lead silence, which the
// position leaves out). Read between two periods; the median of five readings.
long cardAheadOfPosition(plat::IAudioClock* clock) {
    std::vector<long> readings;
    for (int i = 0; i < 5; ++i) {
        waitMidPeriod();
        plat::ULONGLONG position = 0;
        if (plat::FAILED(clock->GetPosition(&position, nullptr)))
            return -1;
        readings.push_back(cards().get("carda", "speaker_frames") + cards().get("carda", "queued_frames") -
                           static_cast<long>(position));
    }
    std::nth_element(readings.begin(), readings.begin() + 2, readings.end());
    return readings[2];
}

// A call over card A, whose microphone hears its speaker 1 ms later at half level (and the card's
// latency beyond its buffer later still: latencyMs on playback, captureLatencyMs on capture; its
// position read positionLateMs before the call that reads it returns), disturbed once it runs: where
// the echo lies in the canceller's reference (samples back) once the call runs (from 1.2 s on, see
// quietLag), and the same from 1.2 s after the disturbance. disturb(probe) gives how many of its
// disturbances it made.
struct EchoAcross {
    int before = -2;
    int after = -2;
    int disturbed = 0;
};

// The card's underruns and overruns so far.
long cardGlitches() {
    return cards().get("carda", "underruns") + cards().get("carda", "overruns");
}

// Where most frames of a quiet stretch of the call show the echo: 0.4 s (20 frames) in which, and for
// 0.3 s before which, the card neither ran dry nor overran. A machine that holds the process up for
// tens of ms now and then glitches a call (a glitch moves the echo for a moment: until the stream
// has counted what the card played or lost); the place of the echo is the one it goes back to. A
// machine that glitches every second or so leaves no such stretch: after 8 tries one with glitches
// does, whose moments most frames leave out. -1: none showed an echo within 20 tries (-2: the call
// captured too little).
int quietLag(EchoProbe& probe) {
    for (int tries = 0; tries < 20; ++tries) {
        const long glitches = cardGlitches();
        if (!probe.waitCaptured(35, 10000))
            return -2;
        if (cardGlitches() != glitches && tries < 8)
            continue;
        const uint32_t last = probe.lastCaptured();
        const int lag = probe.usualLag(last - 19, last + 1);
        if (lag >= 0)
            return lag;
    }
    return -1;
}
template <typename Disturb>
EchoAcross echoAcross(WASMediaManager& manager, double latencyMs, double captureLatencyMs, double positionLateMs,
                      Disturb disturb) {
    cards().reset("carda");
    cards().set("carda", "tone_amplitude", 0);
    cards().set("carda", "loopback_ms", 1);
    cards().set("carda", "loopback_gain", 0.5);
    cards().set("carda", "latency_ms", latencyMs);
    cards().set("carda", "capture_latency_ms", captureLatencyMs);
    cards().set("carda", "position_late_ms", positionLateMs);
    EchoProbe probe;
    EchoAcross echo;
    std::unique_ptr<MediaDevice> device(manager.createDevice("Card A", "Card A", &probe, 160, 8000));
    device->start();
    echo.before = probe.waitCaptured(60, 10000) ? quietLag(probe) : -2;
    if (echo.before >= 0)
        echo.disturbed = disturb(probe);
    // The same after, once the call settled again.
    if (echo.disturbed > 0)
        echo.after = probe.waitCaptured(60, 20000) ? quietLag(probe) : -2;
    device->stop();
    return echo;
}

// The same with a clock thread stalled for row.stallMs, row.stalls times 0.6 s apart.
struct StallRow {
    int stallMs;
    int stalls = 1;
    double latencyMs = 0;
    double captureLatencyMs = 0;
    // The card's position is read this long before the call that reads it returns: a status's time
    // stamp comes that much after its figures, as where a thread is held up in between.
    double positionLateMs = 0;
};
EchoAcross echoAcrossStall(WASMediaManager& manager, const StallRow& row, const ClockThread& clock) {
    return echoAcross(manager, row.latencyMs, row.captureLatencyMs, row.positionLateMs, [&](EchoProbe& probe) {
        int stalled = 0;
        for (int i = 0; i < row.stalls; ++i) {
            if (i > 0 && !probe.waitCaptured(30, 10000))
                break;
            stalled += stallClock(row.stallMs, clock) ? 1 : 0;
        }
        return stalled;
    });
}

// The echo tables need an audio thread that keeps up with the card's periods between the disturbances
// they make. A sanitized build runs it several times slower: the card runs dry over and over on its
// own (25 times in a call) and leaves no quiet stretch to find the echo in.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WHERE_THE_AUDIO_THREAD_CANNOT_KEEP_UP() \
    GTEST_SKIP() << "a sanitized build's audio thread does not keep up with the card's periods"
#else
#define SKIP_WHERE_THE_AUDIO_THREAD_CANNOT_KEEP_UP() (void)0
#endif

// The lower median: a call whose start a loaded machine glitched finds the echo further back.
int usualOf(std::vector<int> places) {
    std::nth_element(places.begin(), places.begin() + (places.size() - 1) / 2, places.end());
    return places[(places.size() - 1) / 2];
}

// Where the echo lies varies from call to call by a few ms (how the two streams started; a loaded
// machine may glitch one call's start by more): the calls on a card with a latency of tens of ms
// mostly find it where the calls without latency mostly do; a latency left in the reference would put
// it that much further back in all of them (40 ms: 320 samples).
void expectLatencyLeftOut(const std::vector<int>& withoutLatency, const std::vector<int>& withLatency) {
    ASSERT_FALSE(withoutLatency.empty());
    ASSERT_FALSE(withLatency.empty());
    EXPECT_NEAR(usualOf(withLatency), usualOf(withoutLatency), 80) << "the card's latency moved the echo";
}

std::string describe(const StallRow& row) {
    std::string text = std::to_string(row.stalls) + " stall" + (row.stalls > 1 ? "s" : "") + " of " +
                       std::to_string(row.stallMs) + " ms";
    if (row.latencyMs > 0)
        text += ", playback latency " + std::to_string(static_cast<int>(row.latencyMs)) + " ms";
    if (row.captureLatencyMs > 0)
        text += ", capture latency " + std::to_string(static_cast<int>(row.captureLatencyMs)) + " ms";
    if (row.positionLateMs > 0)
        text += ", position read " + std::to_string(static_cast<int>(row.positionLateMs * 1000)) + " us before its time stamp";
    return text;
}

// The render stream's clock thread stalls, within the card's queue (30 ms), past it and past its
// whole buffer (60 ms), once and three times, while the card's microphone hears its speaker 1 ms
// later at half level; and the same on a card with a latency of its own beyond its buffer (a few ms,
// as frames in flight; tens of ms, as a sound server's), which its speaker adds. The card underruns
// and restarts; the stream's position counts the silence it played and no frame of the call is
// dropped, so (a) the echo lies as far back in the canceller's reference after the stalls as before
// them, and the card's latency does not move it: the reference follows what the speaker plays; and
// (b) the position keeps counting what the card played (it never goes back), against the card's own
// clock. The same where the card's position is read half a millisecond before its status's time stamp
// (a thread held up in between): the dry time its time stamps give falls short of what the speaker
// shows by that much at each underrun.
TEST_F(AlsaCards, RenderClockStallKeepsTheEchoAndThePositionOnTheCardsClock) {
    SKIP_WHERE_THE_AUDIO_THREAD_CANNOT_KEEP_UP();
    const StallRow rows[] = {{20},         {32},           {80},           {150},          {80, 3},
                             {80, 1, 5},   {80, 3, 5},     {80, 1, 40},    {150, 1, 40},   {32, 3, 40},
                             {80, 3, 0, 0, 0.5}};
    std::vector<int> withoutLatency, withLatency;
    for (const auto& row : rows) {
        SCOPED_TRACE(describe(row));
        // (a) The call's device over the card, echo probed in the canceller's reference.
        const EchoAcross echo = echoAcrossStall(manager, row, kRenderClock);
        const long underruns = cards().get("carda", "underruns");
        // (b) A stream of the test's own, fed from its events, its position read against the card.
        cards().reset("carda");
        cards().set("carda", "latency_ms", row.latencyMs);
        cards().set("carda", "position_late_ms", row.positionLateMs);
        long aheadBefore = -1, aheadAfter = -1;
        bool wentBack = false;
        long underrunsOfTheStream = 0;
        {
            ComApartment apartment;
            auto endpoint = WASMediaManager::findEndpoint(plat::eRender, "Card A");
            ComRef<plat::IAudioClient> client;
            ASSERT_EQ(endpoint->Activate(plat::IID_IAudioClient, plat::CLSCTX_ALL, nullptr, client.putVoid()),
                      plat::S_OK);
            plat::WAVEFORMATEX* mix = nullptr;
            ASSERT_EQ(client->GetMixFormat(&mix), plat::S_OK);
            const plat::HRESULT initialized = client->Initialize(
                plat::AUDCLNT_SHAREMODE_SHARED, plat::AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, mix, nullptr);
            const plat::UINT block = mix->nBlockAlign;
            plat::CoTaskMemFree(mix);
            ASSERT_EQ(initialized, plat::S_OK);
            plat::HANDLE event = plat::CreateEventA(nullptr, plat::FALSE, plat::FALSE, nullptr);
            ComRef<plat::IAudioRenderClient> render;
            ComRef<plat::IAudioClock> clock;
            plat::UINT bufferFrames = 0;
            ASSERT_EQ(client->SetEventHandle(event), plat::S_OK);
            ASSERT_EQ(client->GetService(plat::IID_IAudioRenderClient, render.putVoid()), plat::S_OK);
            ASSERT_EQ(client->GetService(plat::IID_IAudioClock, clock.putVoid()), plat::S_OK);
            ASSERT_EQ(client->GetBufferSize(&bufferFrames), plat::S_OK);
            std::atomic<bool> feeding{true};
            std::thread feeder([&] {
                plat::ULONGLONG last = 0;
                while (feeding.load()) {
                    plat::WaitForSingleObject(event, 100);
                    plat::UINT padding = 0;
                    plat::ULONGLONG position = 0;
                    if (plat::FAILED(client->GetCurrentPadding(&padding)) || plat::FAILED(clock->GetPosition(&position, nullptr)))
                        break;
                    wentBack = wentBack || position < last;
                    last = position;
                    plat::BYTE* data = nullptr;
                    const plat::UINT frames = bufferFrames - padding;
                    if (frames == 0 || plat::FAILED(render->GetBuffer(frames, &data)))
                        continue;
                    std::memset(data, 0, static_cast<size_t>(frames) * block);
                    render->ReleaseBuffer(frames, 0);
                }
            });
            ASSERT_EQ(client->Start(), plat::S_OK);
            // Past the start: the card has played a while.
            for (int i = 0; i < 1000 && cards().get("carda", "speaker_frames") < 48000 / 2; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Read once settled: silence the card played that the speaker shows only later (before
            // the stream's first frames on a loaded machine, or a restart's that a held-up thread left
            // to be read again) is counted a tenth of a second later; readings a quarter-second
            // apart, with no underrun in between, agree then.
            const auto settledAhead = [&] {
                long ahead = cardAheadOfPosition(clock.get());
                for (int i = 0; i < 20; ++i) {
                    const long underrunsBefore = cards().get("carda", "underruns");
                    const long until = cards().get("carda", "speaker_frames") + 48 * 250;
                    for (int n = 0; n < 2000 && cards().get("carda", "speaker_frames") < until; ++n)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    const long again = cardAheadOfPosition(clock.get());
                    const bool settled =
                        std::labs(again - ahead) <= 12 && cards().get("carda", "underruns") == underrunsBefore;
                    ahead = again;
                    if (settled)
                        break;
                }
                return ahead;
            };
            aheadBefore = settledAhead();
            for (int i = 0; i < row.stalls; ++i) {
                const bool stalledToo = stallClock(row.stallMs);
                EXPECT_TRUE(stalledToo);
                // Until the card has played the stall and a half-second more.
                const long until = cards().get("carda", "speaker_frames") + 48 * (row.stallMs + 500);
                for (int n = 0; n < 5000 && cards().get("carda", "speaker_frames") < until; ++n)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            aheadAfter = settledAhead();
            underrunsOfTheStream = cards().get("carda", "underruns");
            client->Stop();
            feeding.store(false);
            plat::SetEvent(event);
            feeder.join();
            plat::CloseHandle(event);
        }
        std::printf("[ figures  ] render clock, %s: echo %d samples back in the reference before, %d "
                    "after (%ld underruns); card ahead of the position by %ld frames before, %ld after (%ld "
                    "underruns)%s\n",
                    describe(row).c_str(), echo.before, echo.after, underruns, aheadBefore, aheadAfter,
                    underrunsOfTheStream, wentBack ? "; the position went back" : "");
        EXPECT_EQ(echo.disturbed, row.stalls);
        ASSERT_GE(echo.before, 0) << "no echo found in the reference before the stall";
        EXPECT_NEAR(echo.after, echo.before, 2);
        if (row.latencyMs >= 40)
            withLatency.push_back(echo.before);
        else if (row.latencyMs == 0)
            withoutLatency.push_back(echo.before);
        // Each stall past the card's queue ran it dry (a loaded machine may add more); one about as
        // long as the queue (three periods, four by where in a period it fell) may or may not.
        if (row.stallMs > 40) {
            EXPECT_GE(underruns, row.stalls);
            EXPECT_GE(underrunsOfTheStream, row.stalls);
        }
        // Each underrun is counted to a few frames; a machine that holds the process up adds some.
        EXPECT_NEAR(aheadAfter, aheadBefore, 24);
        EXPECT_FALSE(wentBack);
    }
    expectLatencyLeftOut(withoutLatency, withLatency);
}

// A card whose delay says more latency than its speaker has, for a while, now and then (a sound
// server's plugin: its delay is the server's latency as last sampled and interpolated, which moves by
// some milliseconds either way while the speaker plays on), with a latency of its own or none. The
// speaker played no silence: the echo lies as far back in the canceller's reference after the swings
// as before them. Had each rise counted as silence the speaker played, the echo would lie that much
// further forward after each (the position never goes back, so a fall does not take it back).
struct SwingRow {
    int swingMs;
    int swings;
    double latencyMs = 0;
};
TEST_F(AlsaCards, DelayThatSaysMoreLatencyForAWhileLeavesTheEcho) {
    SKIP_WHERE_THE_AUDIO_THREAD_CANNOT_KEEP_UP();
    const SwingRow rows[] = {{8, 3}, {20, 2}, {20, 2, 40}};
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.swings << " rises of the delay by " << row.swingMs
                                        << " ms, playback latency " << row.latencyMs << " ms");
        // Each rise lasts 0.4 s (20 frames), well past the tenth of a second that a speaker heard later
        // must last to count, and so does the fall after it.
        const EchoAcross echo = echoAcross(manager, row.latencyMs, 0, 0, [&](EchoProbe& probe) {
            int swung = 0;
            for (int i = 0; i < row.swings; ++i) {
                cards().set("carda", "reported_beyond_ms", row.swingMs);
                bool running = probe.waitCaptured(20, 10000);
                cards().set("carda", "reported_beyond_ms", 0);
                running = running && probe.waitCaptured(20, 10000);
                swung += running ? 1 : 0;
            }
            return swung;
        });
        std::printf("[ figures  ] delay %d ms more, %d times, playback latency %.0f ms: echo %d samples back in "
                    "the reference before, %d after\n",
                    row.swingMs, echo.disturbed, row.latencyMs, echo.before, echo.after);
        EXPECT_EQ(echo.disturbed, row.swings);
        ASSERT_GE(echo.before, 0) << "no echo found in the reference before the swings";
        EXPECT_NEAR(echo.after, echo.before, 2);
    }
}

// The capture stream's clock thread stalls past the card's capture buffer (60 ms), once and three
// times, and the same on a card with a latency of its own (frames in flight on capture, which its
// delay counts also in an overrun; a sound server's on playback): the card overruns and restarts, and
// right after its restart it has less than a period to give. What it gave is the packet; the rest
// comes with a later one (counted as a whole period of silence, the capture numbers ran a period ahead
// of the card for the rest of the call), and what the overrun lost is counted without the frames in
// flight, so the echo lies as far back in the canceller's reference after the stalls as before them,
// and where it lies without the card's latency.
TEST_F(AlsaCards, CaptureClockStallKeepsTheEcho) {
    SKIP_WHERE_THE_AUDIO_THREAD_CANNOT_KEEP_UP();
    const StallRow rows[] = {{80},          {150},           {80, 3},       {80, 1, 0, 5},
                             {150, 1, 0, 40}, {80, 3, 0, 5}, {80, 1, 40, 5}, {150, 1, 40}};
    std::vector<int> withoutLatency, withLatency;
    for (const auto& row : rows) {
        SCOPED_TRACE(describe(row));
        const EchoAcross echo = echoAcrossStall(manager, row, kCaptureClock);
        const long overruns = cards().get("carda", "overruns");
        std::printf("[ figures  ] capture clock, %s: echo %d samples back in the reference before, %d after "
                    "(%ld overruns)\n",
                    describe(row).c_str(), echo.before, echo.after, overruns);
        EXPECT_EQ(echo.disturbed, row.stalls);
        EXPECT_GE(overruns, row.stalls);
        ASSERT_GE(echo.before, 0) << "no echo found in the reference before the stall";
        // What the card lost is counted from its time stamps, to a fraction of a millisecond.
        EXPECT_NEAR(echo.after, echo.before, 4);
        (row.latencyMs >= 40 ? withLatency : withoutLatency).push_back(echo.before);
    }
    expectLatencyLeftOut(withoutLatency, withLatency);
}

// The number in the first line containing "dry " (the underrun note's time the card stood dry, ms).
long dryMs(const std::vector<std::string>& lines) {
    for (const auto& l : lines)
        if (l.find("2 playback underrun") != std::string::npos && l.find("dry ") != std::string::npos)
            return std::atol(l.c_str() + l.find("dry ") + 4);
    return -1;
}

// Frames that find the card's buffer full wait in the stream instead of being dropped, and the
// stream's position does not count them until the card takes them. The card's clock stands still for
// four periods while the stream runs (its queue of three periods fills its buffer of six, the fourth
// period does not fit: 480 frames), then leaps past its queue: the render fill skips the underrun's
// silence (20 ms of lead, 960 frames, and the time it stood dry) and no more or less; had the 480
// frames been dropped and taken off the position, the skip would fall short by them.
TEST_F(AlsaCards, FramesAFullBufferCannotTakeWaitInTheStream) {
    cards().set("carda", "jump_at_ms", 1000);
    cards().set("carda", "jump_ms", 100);
    SilenceCounting fresh;
    fresh.hz = 500;
    fresh.amplitude = 8000;
    int unserved = 0;
    {
        ManualClocks clocks;
        std::unique_ptr<MediaDevice> device(manager.createDevice("Test Microphone", "Card A", &fresh, 160, 8000));
        device->start();
        ASSERT_TRUE(sim::waitStreams(2));
        for (int n = 1; n <= 50; ++n)
            unserved += clocks.next() ? 0 : 1;
        unserved += clocks.streamsOnly(4) ? 0 : 1;
        for (int n = 1; n <= 146; ++n)
            unserved += clocks.next() ? 0 : 1;
        device->stop();
    }
    const auto lines = wasapiLog().take();
    long silenced;
    {
        std::lock_guard<std::mutex> guard(fresh.lock);
        silenced = fresh.samples;
    }
    const long dry = dryMs(lines);
    std::printf("[ figures  ] 480 frames found the buffer full, then an underrun (dry %ld ms, 20 ms of lead): %ld "
                "samples of the call skipped\n",
                dry, silenced);
    EXPECT_EQ(unserved, 0) << "periods the audio thread did not serve within 2 s";
    EXPECT_EQ(cards().get("carda", "underruns"), 1);
    ASSERT_EQ(countContaining(lines, "2 playback underrun"), 1u);
    ASSERT_GE(dry, 0);
    // (960 + dry) frames at 48000 Hz in samples at 8000 Hz; the note gives dry to the ms below.
    EXPECT_GE(silenced, 160 + 8 * dry);
    EXPECT_LE(silenced, 160 + 8 * dry + 8);
}

// The sum of the gaps the device reported in the capture position ("capture gap of N frames").
long captureGaps(const std::vector<std::string>& lines) {
    long sum = 0;
    const std::string key = "capture gap of ";
    for (const auto& l : lines)
        if (l.find(key) != std::string::npos)
            sum += std::atol(l.c_str() + l.find(key) + key.size());
    return sum;
}

// The capture stream's clock stalls past the card's buffer (60 ms): the card overruns and loses what
// it recorded meanwhile. The capture position counts those frames, from the card's own figures, so
// the call's capture frame numbers skip them (as they do for a simulated device's lost capture), and
// the note says how long a stretch was lost, once.
TEST_F(AlsaCards, CaptureOverrunCountsInTheStreamPosition) {
    RecordingChannel fresh;
    int unserved = 0;
    {
        ManualClocks clocks;
        std::unique_ptr<MediaDevice> device(
            manager.createDevice("Card A", "Test Speaker file playback", &fresh, 160, 8000));
        device->start();
        ASSERT_TRUE(sim::waitStreams(2));
        for (int n = 1; n <= 50; ++n)
            unserved += clocks.next() ? 0 : 1;
        clocks.stall(160);
        for (int n = 1; n <= 50; ++n)
            unserved += clocks.next() ? 0 : 1;
        device->stop();
    }
    const auto lines = wasapiLog().take();
    std::vector<uint32_t> numbers;
    {
        std::lock_guard<std::mutex> guard(fresh.lock);
        numbers = fresh.numbers;
    }
    const long lost = cards().get("carda", "lost_frames");
    const long gaps = captureGaps(lines);
    ASSERT_FALSE(numbers.empty());
    const long skipped = static_cast<long>(numbers.back()) + 1 - static_cast<long>(numbers.size());
    std::printf("[ figures  ] capture overrun: %ld overruns, %ld frames lost by the card, %ld in the capture "
                "position, %ld frame numbers skipped\n",
                cards().get("carda", "overruns"), lost, gaps, skipped);
    EXPECT_EQ(unserved, 0) << "periods the audio thread did not serve within 2 s";
    EXPECT_EQ(cards().get("carda", "overruns"), 1);
    // 160 ms of the stall and the period in which the overrun was seen (the card's clock rounds).
    EXPECT_NEAR(lost, 48 * 170, 2);
    EXPECT_EQ(gaps, lost);
    EXPECT_EQ(countContaining(lines, "2 capture overrun on carda, mended with silence (lost 170 ms)"), 1u);
    // 1360 samples at 8000 Hz: the frame in progress completed with silence, the rest by number.
    EXPECT_GE(skipped, 7);
    EXPECT_LE(skipped, 9);
    for (size_t i = 1; i < numbers.size(); ++i)
        ASSERT_LT(numbers[i - 1], numbers[i]);
}

// A sound server's plugin reads as ready before it has anything to give (its first fragment may take a
// second to come): the capture stream waits for it a quarter period at a time instead of looking again
// at once, over and over, a whole CPU that takes the audio thread out of real time. Card A reads as
// ready with nothing to read for the first 300 ms of its capture, then records as a card does. Each
// look that finds nothing is followed by a sleep, so a loaded machine only makes fewer of them: about
// one per 2.5 ms (110 to 120 here; looking again at once, about a million). The bar, one a
// millisecond, leaves room for a second look now and then.
TEST_F(AlsaCards, CaptureWaitsForAPluginThatReadsAsReadyWithNothingToRead) {
    constexpr long kEmptyMs = 300;
    cards().set("carda", "ready_empty_ms", kEmptyMs);
    bool flowed;
    {
        std::unique_ptr<MediaDevice> device(
            manager.createDevice("Card A", "Test Speaker file playback", &channel, 160, 8000));
        device->start();
        flowed = channel.waitFor([](RecordingChannel& c) { return c.numbers.size() >= 20; }, 10000);
        device->stop();
    }
    const long looks = cards().get("carda", "empty_polls");
    std::printf("[ figures  ] a capture empty for %ld ms while ready: %ld looks at it, %ld frames captured after\n",
                kEmptyMs, looks, cards().get("carda", "captured_frames"));
    EXPECT_TRUE(flowed) << "captured frames came once the card had them";
    EXPECT_GT(looks, 0) << "the stream looked at the card while it was empty";
    EXPECT_LE(looks, kEmptyMs);
}

// A card that another program holds is "in use" at once: the stream opens without waiting.
TEST_F(AlsaCards, CardHeldByAnotherProgramIsInUseAtOnce) {
    {
        // Once opened, the card's format is known; the next open then goes straight to the stream.
        std::unique_ptr<MediaDevice> device(manager.createDevice("Card B", "Card A", &channel, 160, 8000));
    }
    cards().set("carda", "busy", 1);
    cards().set("carda", "busy_open_wait_ms", 2000);
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    try {
        std::unique_ptr<MediaDevice> device(manager.createDevice("Card B", "Card A", &channel, 160, 8000));
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ figures  ] busy card: %s after %.2f s, %ld blocking opens\n", error.c_str(), waited,
                cards().get("carda", "blocking_opens"));
    EXPECT_EQ(error, "IAudioCLient::Initialize: error 8889000a: audio device in use");
    EXPECT_EQ(cards().get("carda", "blocking_opens"), 0);
    cards().set("carda", "busy", 0);
}

} // namespace
