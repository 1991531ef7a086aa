// The echo canceller of the phone's audio path: where it finds the far-end reference in its ring, and
// how much echo it removes from a linear echo path.
#include "EchoSuppressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using kbrphone::EchoSuppressor;

namespace {

constexpr int kFrame = 160;

TEST(EchoSuppressor, ReferenceStartStaysInTheRing) {
    struct Case {
        int framesPlayed;    // frames written to the ring before
        uint32_t lastPlayed; // frame number of the last one
        uint32_t captured;   // frame number of the captured frame
        int expected;        // -1: only checked to lie in the ring
    } cases[] = {
        {3, 10, 10, 480},                  // same frame: where the next frame will be written
        {3, 10, 8, 160},                   // capture two frames behind playback
        {3, 10, 12, 800},                  // capture ahead of playback
        {0, 0, 0, 0},                      // nothing played yet
        {1, 5, 4, 0},                      // one behind at the ring's start
        {2, 5, 2, 7840},                   // behind past the ring's start: wraps to its end
        {50, 49, 49, 0},                   // a full ring: writeIndex wrapped to 0
        {3, 10, 10 + 50, 480},             // a second ahead lands on the same place
        {3, 0x7FFFFFF0u, 0xFFFFFFF0u, -1}, // far apart: no overflow
        {3, 0xFFFFFFFFu, 0, 640},          // frame numbers wrapping around
        {3, 0, 0xFFFFFFFFu, 320},
        {3, 0x80000000u, 0, -1},
    };
    std::vector<int16_t> frame(kFrame, 1);
    for (const Case& c : cases) {
        EchoSuppressor echo;
        for (int i = 0; i < c.framesPlayed; ++i)
            echo.played(c.lastPlayed - (c.framesPlayed - 1) + i, frame.data(), kFrame);
        const int start = echo.referenceStart(c.captured, kFrame);
        EXPECT_GE(start, 0) << c.lastPlayed << " " << c.captured;
        EXPECT_LT(start, EchoSuppressor::kRingSamples) << c.lastPlayed << " " << c.captured;
        if (c.expected >= 0) {
            EXPECT_EQ(start, c.expected) << c.lastPlayed << " " << c.captured;
        }
    }
}

TEST(EchoSuppressor, PlayedAudioWrapsAroundTheRing) {
    EchoSuppressor echo;
    std::vector<int16_t> frame(kFrame, 3);
    for (int i = 0; i < 51; ++i)
        echo.played(i, frame.data(), kFrame);
    EXPECT_EQ(echo.getWriteIndex(), kFrame);
    EXPECT_EQ(echo.getLastFrameNumber(), 50u);
    // A frame of odd size keeps the index in the ring too.
    std::vector<int16_t> odd(8100, 1);
    echo.played(51, odd.data(), int(odd.size()));
    EXPECT_GE(echo.getWriteIndex(), 0);
    EXPECT_LT(echo.getWriteIndex(), EchoSuppressor::kRingSamples);
}

TEST(EchoSuppressor, FramesOfAnotherSizePassUnchanged) {
    EchoSuppressor echo;
    std::vector<int16_t> frame(80, 1234);
    echo.cancel(0, frame.data(), 80);
    for (int16_t s : frame)
        ASSERT_EQ(s, 1234);
}

// Echo return loss enhancement, in dB, over the last two seconds of a run of `seconds`: the far end
// plays noise, the microphone hears it attenuated and delayed (no near-end speech, no noise). The
// device fetches playback two frames ahead of capture, as a buffered render stream does.
double measureErle(int delaySamples, double gain, int seconds, int* shift = nullptr) {
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 3000.0);
    const int frames = seconds * 50;
    std::vector<int16_t> far(size_t(frames + 4) * kFrame);
    for (auto& s : far)
        s = int16_t(std::max(-32000.0, std::min(32000.0, noise(random))));
    EchoSuppressor echo;
    echo.played(0, far.data(), kFrame);
    echo.played(1, far.data() + kFrame, kFrame);
    double before = 0, after = 0;
    std::vector<int16_t> mic(kFrame);
    for (int n = 0; n < frames; ++n) {
        echo.played(uint32_t(n + 2), far.data() + size_t(n + 2) * kFrame, kFrame);
        for (int i = 0; i < kFrame; ++i) {
            const long t = long(n) * kFrame + i - delaySamples;
            mic[i] = t < 0 ? 0 : int16_t(std::lround(gain * far[size_t(t)]));
        }
        const bool measured = n >= frames - 100;
        if (measured)
            for (int16_t s : mic)
                before += double(s) * s;
        echo.cancel(uint32_t(n), mic.data(), kFrame);
        if (measured)
            for (int16_t s : mic)
                after += double(s) * s;
    }
    if (shift)
        *shift = echo.getEchoShift();
    return 10.0 * std::log10(before / std::max(after, 1.0));
}

TEST(EchoSuppressor, CancelsALinearEchoAfterConvergence) {
    // A noiseless linear echo path is what an adaptive canceller removes best: 55 to 70 dB here. 30 dB
    // leaves a wide margin for another speexdsp build yet fails plainly when the reference is taken
    // from the wrong place in the ring (then next to nothing, about 0 dB). Echoes within the filter's
    // reach stay where the device placed them; those beyond it (150 and 250 ms, as a Bluetooth headset
    // through a sound server has them) are found and brought within it.
    // The reference of a captured frame here starts a frame after it: the echo lies its delay plus a
    // frame into the filter.
    constexpr int home = kFrame - EchoSuppressor::kEchoHome;
    struct Case {
        int delay;
        int shift; // how early the reference is read, against the device's account
    } cases[] = {{8, 0}, {80, 0}, {300, 0}, {1200, 1200 + home}, {2000, 2000 + home}};
    for (const Case& c : cases) {
        int shift = 0;
        const double erle = measureErle(c.delay, 0.5, 8, &shift);
        std::printf("[ figures  ] echo delay %d samples: ERLE %.1f dB, reference read %d samples early\n",
                    c.delay, erle, shift);
        EXPECT_GT(erle, 30.0) << "delay " << c.delay;
        EXPECT_EQ(shift, c.shift) << "delay " << c.delay;
    }
}

// ---- after a disturbance of the echo path

// Frames of 20 ms: the far end's noise (RMS 3000) reaches the microphone 80 samples later at half
// its level, over a near-end noise floor (RMS 30). After four seconds the echo path is disturbed for
// `disturbedMs`: the microphone hears only the floor while the reference holds the far end's noise
// (a device glitch: the speaker did not play what the reference says), or, with `forGood`, the
// near end talks (RMS 1500) and the echo never returns (the filter no longer fits anything), or, with
// `lost`, the microphone delivers digital silence (a device that lost what it captured and filled it
// in). Gives
// the time from the end of the disturbance until the echo is removed again (20 dB in each of the
// next ten frames; -1: not within four seconds) and the filter's resets.
struct Recovery {
    int ms = -1;
    int resets = 0;
    bool louderThanCaptured = false;
    bool soundFromSilence = false; // a frame captured as digital silence went out as sound
};

Recovery recoverAfter(int disturbedMs, bool forGood = false, bool lost = false) {
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    const int converge = 200, disturbed = disturbedMs / 20, after = 200;
    const int frames = converge + disturbed + after;
    std::vector<int16_t> far(size_t(frames + 2) * kFrame);
    for (auto& s : far)
        s = int16_t(std::max(-32000.0, std::min(32000.0, 3000 * noise(random))));
    EchoSuppressor echo;
    echo.played(0, far.data(), kFrame);
    echo.played(1, far.data() + kFrame, kFrame);
    std::vector<int16_t> mic(kFrame), captured(kFrame);
    std::vector<bool> cancelled(size_t(frames), false);
    Recovery r;
    double previousIn = 0;
    for (int n = 0; n < frames; ++n) {
        echo.played(uint32_t(n + 2), far.data() + size_t(n + 2) * kFrame, kFrame);
        const bool disturbedNow = n >= converge && (forGood || n < converge + disturbed);
        double echoEnergy = 0;
        for (int i = 0; i < kFrame; ++i) {
            const long t = long(n) * kFrame + i - 80;
            const double e = disturbedNow || t < 0 ? 0.0 : 0.5 * far[size_t(t)];
            const double near = lost && disturbedNow ? 0.0 : 30 * noise(random);
            mic[i] = int16_t(std::lround(std::max(-32000.0, std::min(32000.0, e + near))));
            echoEnergy += e * e;
        }
        captured = mic;
        echo.cancel(uint32_t(n), mic.data(), kFrame);
        double in = 0, out = 0;
        for (int i = 0; i < kFrame; ++i) {
            in += double(captured[i]) * captured[i];
            out += double(mic[i]) * mic[i];
        }
        // Clearly louder than this frame and the one before at the microphone (the canceller's own
        // input filtering carries a little of a frame into the next).
        r.louderThanCaptured = r.louderThanCaptured || out > 2 * std::max(in, previousIn) + 4e6;
        r.soundFromSilence = r.soundFromSilence || (in == 0 && out > 0);
        previousIn = in;
        cancelled[size_t(n)] = echoEnergy > 0 && echoEnergy > 100 * out;
    }
    const int end = converge + disturbed;
    for (int n = end; n + 10 <= frames && r.ms < 0; ++n)
        if (std::all_of(cancelled.begin() + n, cancelled.begin() + n + 10, [](bool c) { return c; }))
            r.ms = (n - end) * 20;
    r.resets = echo.getResets();
    return r;
}

TEST(EchoSuppressor, ConvergedFilterOutlastsAShortDisturbanceOfTheEchoPath) {
    // Cancelled before the disturbance: the measure holds.
    EXPECT_EQ(recoverAfter(0).ms, 0);
    for (int ms : {40, 100, 250}) {
        const Recovery r = recoverAfter(ms);
        std::printf("[ figures  ] echo path disturbed %d ms: echo removed again after %d ms, %d resets\n", ms,
                    r.ms, r.resets);
        EXPECT_EQ(r.resets, 0) << ms;
        EXPECT_GE(r.ms, 0) << ms;
        EXPECT_LE(r.ms, 500) << ms;
        EXPECT_FALSE(r.louderThanCaptured) << ms;
    }
}

TEST(EchoSuppressor, ConvergedFilterOutlastsCaptureTheDeviceLost) {
    // Silence the device filled in teaches the filter nothing: the echo is removed again right after
    // it (a filter that learnt from it needed 360 ms after 250 ms of it).
    for (int ms : {40, 100, 250}) {
        const Recovery r = recoverAfter(ms, false, true);
        std::printf("[ figures  ] capture lost %d ms: echo removed again after %d ms, %d resets\n", ms, r.ms,
                    r.resets);
        EXPECT_EQ(r.resets, 0) << ms;
        EXPECT_GE(r.ms, 0) << ms;
        EXPECT_LE(r.ms, 160) << ms;
        EXPECT_FALSE(r.louderThanCaptured) << ms;
        EXPECT_FALSE(r.soundFromSilence) << ms;
    }
}

TEST(EchoSuppressor, FilterThatNoLongerFitsStartsOver) {
    // The echo is gone for good: the filter's output stays louder than the microphone, which goes out
    // as captured until the filter starts over.
    const Recovery r = recoverAfter(0, true);
    std::printf("[ figures  ] echo path gone: %d resets\n", r.resets);
    EXPECT_GE(r.resets, 1);
    EXPECT_FALSE(r.louderThanCaptured);
}

// ---- an echo that moves without the device saying so

// A speech-like signal of the test's own: voiced syllables (a pulse train at a drifting pitch
// through three formant resonators, under a syllable's envelope) with pauses between them.
std::vector<double> speechLike(size_t count, unsigned seed, double rms) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> out(count, 0.0);
    size_t at = 0;
    while (at < count) {
        const size_t voiced = size_t(8000 * (0.10 + 0.20 * uniform(random)));
        const size_t pause = size_t(8000 * (0.04 + 0.21 * uniform(random)));
        double f0 = 100 + 120 * uniform(random);
        const double drift = 1.0 + 0.4 * (uniform(random) - 0.5) / double(voiced);
        const double formants[3] = {300 + 500 * uniform(random), 900 + 1400 * uniform(random),
                                    2400 + 800 * uniform(random)};
        double state[3][2] = {};
        double phase = 1.0;
        for (size_t i = 0; i < voiced && at + i < count; ++i) {
            phase += f0 / 8000.0;
            f0 *= drift;
            double x = 0.05 * gauss(random);
            if (phase >= 1.0) {
                phase -= 1.0;
                x += 1.0;
            }
            for (int k = 0; k < 3; ++k) {
                const double r = 0.9, w = 2 * M_PI * formants[k] / 8000.0;
                const double y = x + 2 * r * std::cos(w) * state[k][0] - r * r * state[k][1];
                state[k][1] = state[k][0];
                state[k][0] = y;
                x = y * (1 - r);
            }
            out[at + i] = x * std::sin(M_PI * double(i) / double(voiced));
        }
        at += voiced + pause;
    }
    double energy = 0;
    for (double s : out)
        energy += s * s;
    const double scale = rms / std::sqrt(energy / double(count));
    for (double& s : out)
        s *= scale;
    return out;
}

enum class Far { Noise, Speech };
enum class Trouble { None, DoubleTalk, FarSilent, RingBack, ToneAtMic, RoomChange, NoiseAtMic };

struct Move {
    const char* name;
    Far far;
    int delay;                       // the echo's delay in samples against the device's account
    std::vector<int> moves;          // each one 1.5 s after the one before: the speaker plays N samples later
    Trouble trouble = Trouble::None; // from 8 s on, instead of a move
    int toldAfter = 0;     // frames after the last move when the device counts it as silence (0: never)
    int toldShort = 0;     // samples of the move the device leaves out when it counts it
    double fraction = 0;   // of a sample, added to each move (a sound server counts at its own rate)
    int underrunAfter = 0; // frames after the last move when the speaker plays a frame of silence,
                           // which the device tells at once (0: never)
};

struct MoveRun {
    std::vector<int> recoveredMs; // after each move: until 20 dB are removed again (-1: never)
    int echoMoves = 0;
    int resets = 0;
    int held = 0;
    int shift = 0;       // how early the reference is read at the end
    double lateErle = 0; // over the last second
};

// The played signal between its samples (band-limited interpolation).
double playedAt(const std::vector<int16_t>& played, double at) {
    constexpr int kHalf = 32;
    const long n = long(std::floor(at));
    double sum = 0;
    for (long k = n - kHalf + 1; k <= n + kHalf; ++k) {
        if (k < 0 || k >= long(played.size()))
            continue;
        const double x = at - double(k);
        const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
        sum += played[size_t(k)] * sinc * (0.5 + 0.5 * std::cos(M_PI * x / kHalf));
    }
    return sum;
}

// Frames of 20 ms; the device fetches playback two frames ahead of capture. After 8 s of far-end
// signal (the filter converged) the moves come, each 1.5 s after the one before, or the trouble
// starts; the run ends 3 s after the last of them.
MoveRun runMoves(const Move& m) {
    const int first = 400, apart = 75;
    const int frames = first + apart * int(std::max<size_t>(m.moves.size(), 1)) + 150;
    const size_t total = size_t(frames + 4) * kFrame;
    std::mt19937 random(5);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<double> far = m.far == Far::Noise ? std::vector<double>(total) : speechLike(total, 3, 3000);
    if (m.far == Far::Noise)
        for (double& s : far)
            s = 3000 * gauss(random);
    const size_t troubleAt = size_t(first) * kFrame;
    std::vector<double> near(total, 0.0);
    if (m.trouble == Trouble::FarSilent || m.trouble == Trouble::RingBack)
        for (size_t i = troubleAt; i < total; ++i) {
            // Ring-back: 440 + 480 Hz, 2 s on, 4 s off.
            const double t = double(i) / 8000.0;
            far[i] = m.trouble == Trouble::FarSilent || std::fmod(t - 8.0, 6.0) >= 2.0
                         ? 0.0
                         : 2000 * (std::sin(2 * M_PI * 440 * t) + std::sin(2 * M_PI * 480 * t));
        }
    if (m.trouble == Trouble::DoubleTalk) {
        const std::vector<double> voice = speechLike(total, 9, 3000);
        std::copy(voice.begin() + long(troubleAt), voice.end(), near.begin() + long(troubleAt));
    }
    for (size_t i = troubleAt; i < total; ++i) {
        if (m.trouble == Trouble::ToneAtMic)
            near[i] = 3000 * std::sin(2 * M_PI * 1000 * double(i) / 8000.0);
        if (m.trouble == Trouble::NoiseAtMic)
            near[i] = 1000 * gauss(random);
    }
    std::vector<int16_t> played(total);
    for (size_t i = 0; i < total; ++i)
        played[i] = int16_t(std::lround(std::max(-32000.0, std::min(32000.0, far[i]))));

    EchoSuppressor echo;
    echo.played(0, played.data(), kFrame);
    echo.played(1, played.data() + kFrame, kFrame);
    std::vector<int16_t> mic(kFrame);
    std::vector<double> echoEnergy(static_cast<size_t>(frames)), outEnergy(static_cast<size_t>(frames));
    std::vector<int> moveFrames;
    int late = 0; // the speaker's lateness in samples: the moves so far
    double lateFraction = 0;
    int skipped = 0; // frame numbers the device skipped: the silence it counted
    for (int n = 0; n < frames; ++n) {
        const int k = (n - first) / apart;
        if (n >= first && (n - first) % apart == 0 && k < int(m.moves.size())) {
            late += m.moves[size_t(k)];
            lateFraction += m.fraction;
            moveFrames.push_back(n);
        }
        // The device counts the lateness as silence the speaker played: the frames from then on are
        // numbered that much later, and the speaker goes on as it did.
        if (m.toldAfter > 0 && !moveFrames.empty() && n == moveFrames.back() + m.toldAfter)
            skipped = (late - m.toldShort) / kFrame;
        // An underrun the device tells: the speaker is a frame later, and so is its account.
        if (m.underrunAfter > 0 && moveFrames.size() == m.moves.size() &&
            n == moveFrames.back() + m.underrunAfter) {
            late += kFrame;
            ++skipped;
        }
        echo.played(uint32_t(n + 2 + skipped), played.data() + size_t(n + 2) * kFrame, kFrame);
        double e2 = 0;
        for (int i = 0; i < kFrame; ++i) {
            const long t = long(n) * kFrame + i;
            const long s = t - m.delay - late;
            double e = s < 0 ? 0.0 : 0.5 * played[size_t(s)];
            if (lateFraction != 0)
                e = 0.5 * playedAt(played, double(s) - lateFraction);
            if (m.trouble == Trouble::RoomChange && t >= long(troubleAt)) {
                const long r = s - 96;
                e = 0.3 * (s < 0 ? 0.0 : played[size_t(s)]) + 0.25 * (r < 0 ? 0.0 : played[size_t(r)]);
            }
            e2 += e * e;
            const double x = e + near[size_t(t)] + 10 * gauss(random);
            mic[i] = int16_t(std::lround(std::max(-32000.0, std::min(32000.0, x))));
        }
        echo.cancel(uint32_t(n), mic.data(), kFrame);
        double o2 = 0;
        for (int i = 0; i < kFrame; ++i) {
            const double residual = mic[i] - near[size_t(long(n) * kFrame + i)];
            o2 += residual * residual;
        }
        echoEnergy[size_t(n)] = e2;
        outEnergy[size_t(n)] = o2;
    }
    MoveRun r;
    r.echoMoves = echo.getEchoMoves();
    r.resets = echo.getResets();
    r.held = echo.getHeldFrames();
    r.shift = echo.getEchoShift();
    // Removed again: 20 dB over the next 0.1 s of echo (five 20 ms frames that carry some). The time
    // to it counts frames of far-end signal only: a pause teaches the canceller nothing.
    auto carries = [&](int n) { return echoEnergy[size_t(n)] >= 1e4 * kFrame; };
    auto removed = [&](int n) {
        int seen = 0;
        double e = 0, o = 0;
        for (int j = n; j < frames && seen < 5; ++j)
            if (carries(j)) {
                e += echoEnergy[size_t(j)];
                o += outEnergy[size_t(j)];
                ++seen;
            }
        return seen == 5 && o * 100 <= e;
    };
    for (int at : moveFrames) {
        int ms = -1, signal = 0;
        for (int n = at; n < at + apart && ms < 0; ++n) {
            if (removed(n))
                ms = signal * 20;
            signal += carries(n) ? 1 : 0;
        }
        r.recoveredMs.push_back(ms);
    }
    double e = 0, o = 0;
    for (int n = frames - 50; n < frames; ++n) {
        e += echoEnergy[size_t(n)];
        o += outEnergy[size_t(n)];
    }
    r.lateErle = 10 * std::log10(e / std::max(o, 1.0));
    return r;
}

class EchoMoves : public ::testing::TestWithParam<Move> {};

TEST_P(EchoMoves, TheReferenceFollowsTheEcho) {
    const Move& m = GetParam();
    const MoveRun r = runMoves(m);
    std::string figures;
    for (int ms : r.recoveredMs)
        figures += " " + std::to_string(ms);
    std::printf(
        "[ figures  ] %s: removed again after (ms)%s; %d moves followed, %d resets; last second %.1f dB\n",
        m.name, figures.c_str(), r.echoMoves, r.resets, r.lateErle);
    // Noise shows the move at once; speech takes longer, with its pauses and a pitch that repeats
    // itself. A move later leaves the microphone without echo for the move's length while the filter
    // still hears the far end, which costs the converged filter a few dB before the move is found.
    const int bound = m.far == Far::Noise ? 300 : 800;
    for (size_t i = 0; i < r.recoveredMs.size(); ++i) {
        EXPECT_GE(r.recoveredMs[i], 0) << "move " << i;
        EXPECT_LE(r.recoveredMs[i], bound) << "move " << i;
    }
    EXPECT_GT(r.lateErle, 20.0);
    // An underrun the device told is no late account of the canceller's own moves.
    if (m.underrunAfter > 0) {
        int moved = 0;
        for (int change : m.moves)
            moved += change;
        EXPECT_EQ(r.shift, moved);
        EXPECT_EQ(r.echoMoves, int(m.moves.size()));
    }
    if (m.toldAfter > 0) {
        // The device's account of the move replaced the canceller's own, without a move back; what
        // it left out the canceller made up, to the sample.
        // A move the device tells at once is no move to the canceller.
        if (m.toldShort == 0) {
            EXPECT_EQ(r.echoMoves, m.toldAfter == 1 ? 0 : int(m.moves.size()));
        }
        EXPECT_EQ(r.shift, m.toldShort);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moves, EchoMoves,
    ::testing::Values(
        Move{"Noise5msLater", Far::Noise, 80, {40}}, Move{"Noise20msLater", Far::Noise, 80, {160}},
        Move{"Noise60msLater", Far::Noise, 80, {480}}, Move{"Noise150msLater", Far::Noise, 80, {1200}},
        Move{"Noise300msLater", Far::Noise, 80, {2400}}, Move{"Noise20msEarlier", Far::Noise, 240, {-160}},
        Move{"NoiseThreeMoves", Far::Noise, 80, {160, 480, -320}},
        Move{"Speech5msLater", Far::Speech, 80, {40}}, Move{"Speech20msLater", Far::Speech, 80, {160}},
        Move{"Speech60msLater", Far::Speech, 80, {480}}, Move{"Speech150msLater", Far::Speech, 80, {1200}},
        Move{"Speech300msLater", Far::Speech, 80, {2400}},
        Move{"Speech20msEarlier", Far::Speech, 240, {-160}},
        Move{"SpeechThreeMoves", Far::Speech, 80, {160, 480, -320}},
        // A sound server's plugin: the device counts the silence half a second late.
        Move{"Noise60msLaterToldLate", Far::Noise, 80, {480}, Trouble::None, 25},
        Move{"Speech60msLaterToldLate", Far::Speech, 80, {480}, Trouble::None, 40},
        // The device tells the silence at once, but 5 ms short of it (a plugin's figures
        // a little off).
        Move{"Noise65msLaterTold60", Far::Noise, 80, {520}, Trouble::None, 1, 40},
        Move{"Speech65msLaterTold60", Far::Speech, 80, {520}, Trouble::None, 1, 40},
        // Moves a fraction of a sample long.
        Move{"Noise20msAndAFraction", Far::Noise, 80, {160}, Trouble::None, 0, 0, 0.375},
        Move{"NoiseThreeMovesFractions", Far::Noise, 80, {160, 480, -320}, Trouble::None, 0, 0, 0.4},
        Move{"Noise20msToldAFractionOff", Far::Noise, 80, {160}, Trouble::None, 1, 0, 0.4},
        // Moves that add up to 20 ms, then an underrun of 20 ms the device tells: the
        // reference stays where the canceller put it.
        Move{"NoiseUnderrunAfterMovesThereAndBack",
             Far::Noise,
             80,
             {160, 480, -480},
             Trouble::None,
             0,
             0,
             0,
             50},
        // An underrun as long as the move a second before it: its own glitch, not the
        // device's late account of the move.
        Move{"NoiseUnderrunAsLongAsTheMoveBefore", Far::Noise, 80, {160}, Trouble::None, 0, 0, 0, 50}),
    [](const ::testing::TestParamInfo<Move>& i) { return std::string(i.param.name); });

// From 8 s on the far end goes silent or plays a ring-back tone, the near end talks over the far end
// or holds a tone or noise at the microphone, or the room changes (the direct path weaker and a
// strong reflection 12 ms after it): none of it moves the reference.
class EchoStays : public ::testing::TestWithParam<Move> {};

TEST_P(EchoStays, NothingMovesTheReference) {
    const Move& m = GetParam();
    const MoveRun r = runMoves(m);
    std::printf("[ figures  ] %s: %d moves followed, %d frames held, last second %.1f dB\n", m.name,
                r.echoMoves, r.held, r.lateErle);
    EXPECT_EQ(r.echoMoves, 0);
    // A held filter lets the echo through: a moment at most.
    EXPECT_LE(r.held, 15);
}

INSTANTIATE_TEST_SUITE_P(
    Troubles, EchoStays,
    ::testing::Values(Move{"DoubleTalk", Far::Speech, 80, {}, Trouble::DoubleTalk},
                      Move{"FarEndSilent", Far::Noise, 80, {}, Trouble::FarSilent},
                      Move{"RingBackTone", Far::Speech, 80, {}, Trouble::RingBack},
                      Move{"ToneAtTheMicrophone", Far::Noise, 80, {}, Trouble::ToneAtMic},
                      Move{"RoomChanges", Far::Speech, 80, {}, Trouble::RoomChange},
                      Move{"NoiseAtTheMicrophone", Far::Speech, 80, {}, Trouble::NoiseAtMic}),
    [](const ::testing::TestParamInfo<Move>& i) { return std::string(i.param.name); });

} // namespace
