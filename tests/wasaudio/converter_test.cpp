/*
 * Checks the conversion between device sample formats (8-bit offset, 16-bit, 32-bit, float) and
 * 16-bit engine samples, and the converters built on it. On capture, InputConverterT averages the
 * channels, low-passes and resamples when the rates differ, and hands numbered 160-sample frames
 * to a RecordingChannel. Frames go out from within convert or through deliverFrame once buffered()
 * reaches a frame. On playback, OutputConverterT::write fills device frames until its frame runs
 * out; the caller then takes the next frame number, fills frameBuffer(), calls rewind and writes
 * again. Resampler is compared exactly against a direct reference, and LowPassFilter against the
 * Butterworth formula.
 */
#include "AudioTestSupport.h"
#include "WASAudio/AudioConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

using namespace wasmedia;
using audiotest::RecordingChannel;

namespace {

TEST(SampleConversion, CaptureToSixteenBits) {
    // 8-bit capture is offset binary scaled by 256: 128 is zero, and 255 gives (255 - 128) * 256 =
    // 32512. 32-bit keeps the top half by a signed shift, so 0xFFFF0000 gives -1. Float is scaled
    // by 32767 and truncated toward zero: 0.5 gives 16383, and -0.25 gives -8191.75, which becomes
    // -8191.
    EXPECT_EQ(toEngineSample(static_cast<unsigned char>(0)), -32768);
    EXPECT_EQ(toEngineSample(static_cast<unsigned char>(128)), 0);
    EXPECT_EQ(toEngineSample(static_cast<unsigned char>(255)), 32512);
    EXPECT_EQ(toEngineSample(static_cast<unsigned short>(0x8000)), -32768);
    EXPECT_EQ(toEngineSample(static_cast<unsigned short>(1234)), 1234);
    EXPECT_EQ(toEngineSample(static_cast<unsigned int>(0x7FFFFFFF)), 32767);
    EXPECT_EQ(toEngineSample(static_cast<unsigned int>(0x80000000u)), -32768);
    EXPECT_EQ(toEngineSample(static_cast<unsigned int>(0xFFFF0000u)), -1); // arithmetic shift
    EXPECT_EQ(toEngineSample(1.0f), 32767);
    EXPECT_EQ(toEngineSample(-1.0f), -32767);
    EXPECT_EQ(toEngineSample(0.5f), 16383);
    EXPECT_EQ(toEngineSample(-0.25f), -8191);
}

// Samples beyond full scale are clamped: a wrap-around would turn a loud peak into the other sign.
TEST(SampleConversion, FloatBeyondFullScaleIsClamped) {
    // Negative overload clamps to -32767, not -32768, matching float's symmetric scale. NaN maps
    // to 0 and infinity to full scale.
    const struct {
        float in;
        int16_t out;
    } cases[] = {{1.5f, 32767},     {2.0f, 32767}, {-1.5f, -32767},
                 {-100.0f, -32767}, {NAN, 0},      {INFINITY, 32767}};
    for (const auto& c : cases)
        EXPECT_EQ(toEngineSample(c.in), c.out) << c.in;
}

TEST(SampleConversion, PlaybackFromSixteenBits) {
    const int16_t in[] = {-32768, -1, 0, 1, 256, 32767};
    // The 8-bit output is the high byte plus 0x80: -1 (0xFFFF) gives 0x7F, 1 gives 0x80, and 256
    // gives 0x81. 32-bit is the value shifted left 16. Float divides by 32768, so 32767 gives
    // 0.999969482421875. Because float reads back with 32767, it does not round-trip and is left
    // out of the check below.
    const unsigned char u8[] = {0x00, 0x7F, 0x80, 0x80, 0x81, 0xFF};
    const uint32_t s32[] = {0x80000000u, 0xFFFF0000u, 0, 0x10000u, 0x1000000u, 0x7FFF0000u};
    const float f[] = {-1.0f, -1.0f / 32768, 0.0f, 1.0f / 32768, 256.0f / 32768, 0.999969482421875f};
    for (size_t i = 0; i < sizeof in / sizeof in[0]; ++i) {
        unsigned char a;
        unsigned short b;
        unsigned int c;
        float d;
        fromEngineSample(in[i], a);
        fromEngineSample(in[i], b);
        fromEngineSample(in[i], c);
        fromEngineSample(in[i], d);
        EXPECT_EQ(a, u8[i]) << in[i];
        EXPECT_EQ(static_cast<int16_t>(b), in[i]);
        EXPECT_EQ(c, s32[i]) << in[i];
        EXPECT_EQ(d, f[i]) << in[i];
        // And back again, for the types that keep 16 bits.
        EXPECT_EQ(toEngineSample(b), in[i]);
        EXPECT_EQ(toEngineSample(c), in[i]);
    }
}

TEST(InputConverter, StereoAverageTruncatesTowardZero) {
    RecordingChannel sink;
    InputConverterT<unsigned short> c(&sink, 4, 8000, 8000, 2);
    // Pairs average with truncation toward zero: (1000 - 1001) / 2 = -0.5 gives 0, and -3.5 gives
    // -3. 32767 + 32767 must be summed wider than 16 bits to come back as 32767.
    const int16_t frames[] = {1000, -1001, -3, -4, 7, 8, 32767, 32767};
    c.convert(frames, 4);
    ASSERT_EQ(sink.captured.size(), 4u);
    EXPECT_EQ(sink.captured[0], 0);
    EXPECT_EQ(sink.captured[1], -3);
    EXPECT_EQ(sink.captured[2], 7);
    EXPECT_EQ(sink.captured[3], 32767);
}

TEST(InputConverter, EqualRatesPassSamplesStraightIntoFrames) {
    RecordingChannel sink;
    // With equal rates and mono, 500 samples make three whole frames, numbered 0 to 2, delivered
    // by convert itself, and the last 20 samples wait in the buffer.
    InputConverterT<unsigned short> c(&sink, 160, 8000, 8000, 1);
    EXPECT_FALSE(c.hasLowPass());
    EXPECT_FALSE(c.hasResampler());
    std::vector<int16_t> in(500);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<int16_t>(i * 37 - 9000);
    c.convert(in.data(), 500);
    ASSERT_EQ(sink.captured.size(), 480u);
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), sink.numbers);
    EXPECT_TRUE(std::equal(sink.captured.begin(), sink.captured.end(), in.begin()));
    EXPECT_EQ(c.buffered(), 20);
}

TEST(InputConverter, FortyEightKilohertzGivesOneFramePer960DeviceFrames) {
    RecordingChannel sink;
    // The rates reduce to 6:1. Each packet of 480 stereo device frames yields 80 engine samples,
    // so the loop below delivers a frame about every other packet.
    InputConverterT<float> c(&sink, 160, 48000, 8000, 2);
    c.resizeBuffer(1600);
    EXPECT_TRUE(c.hasLowPass());
    EXPECT_TRUE(c.hasResampler());
    std::vector<float> packet(480 * 2, 0.25f);
    for (int p = 0; p < 20; ++p) {
        c.convert(packet.data(), 480);
        while (c.buffered() >= 160)
            c.deliverFrame();
    }
    // 9600 device frames: ten frames, less the two-sample start-up of the window (none lost later).
    ASSERT_GE(sink.numbers.size(), 9u);
    ASSERT_LE(sink.numbers.size(), 10u);
    // Frame numbers start at 0 and have no gaps. The constant 0.25 converts to 8191, which is what
    // should settle out.
    for (size_t i = 0; i < sink.numbers.size(); ++i)
        EXPECT_EQ(sink.numbers[i], i);
    // A constant comes through the low-pass and the decimation unchanged once settled.
    EXPECT_NEAR(sink.captured.back(), 8191, 2);
}

// Each device rate and channel count and all four sample types: a 1 kHz tone arrives as a 1 kHz
// tone at 8000 Hz with its level, and a tone above the engine's band is removed, not folded in.
struct RateCase {
    // Device sample rate in Hz.
    int rate;
    // Interleaved channel count; every channel carries the same sample.
    int channels;
};

template <typename T>
void fillTone(std::vector<T>& out, int rate, int channels, double hz, double amplitude, size_t frames) {
    // The tone is rounded to 16 bits before being converted to T, so every type carries identical
    // 16-bit values. Amplitude 0.5 peaks near 16384.
    out.resize(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        const double v = amplitude * std::sin(2 * M_PI * hz * double(i) / rate);
        T s;
        fromEngineSample(static_cast<int16_t>(std::lround(v * 32767)), s);
        for (int c = 0; c < channels; ++c)
            out[i * channels + c] = s;
    }
}

template <typename T> std::vector<int16_t> captureThrough(const RateCase& rc, double hz, double amplitude) {
    RecordingChannel sink;
    InputConverterT<T> c(&sink, 160, rc.rate, 8000, rc.channels);
    c.resizeBuffer(1600);
    std::vector<T> data;
    fillTone(data, rc.rate, rc.channels, hz, amplitude, static_cast<size_t>(rc.rate));
    // Packets are 10 ms of device frames (441 at 44100 Hz), so 100 packets cover exactly one
    // second, and whole frames are drained after each one.
    const size_t packet = static_cast<size_t>(rc.rate / 100);
    for (size_t at = 0; at + packet <= static_cast<size_t>(rc.rate); at += packet) {
        c.convert(data.data() + at * rc.channels, static_cast<uint32_t>(packet));
        while (c.buffered() >= 160)
            c.deliverFrame();
    }
    return sink.captured;
}

template <typename T> void checkCapture(const RateCase& rc, const char* type) {
    SCOPED_TRACE(std::string(type) + " " + std::to_string(rc.rate) + " Hz " + std::to_string(rc.channels) +
                 " ch");
    const auto out = captureThrough<T>(rc, 1000, 0.5);
    // One second of input gives 50 frames, less at most the window's start-up.
    EXPECT_GE(out.size(), 49u * 160);
    EXPECT_LE(out.size(), 50u * 160);
    // 8-bit samples keep only the high byte, so they get a looser bound. The check allows four
    // times the tolerance: for the other types, 0.5 * 0.005 * 4 = 0.01, so the level must lie
    // between 0.49 and 0.51.
    const double tolerance = std::is_same<T, unsigned char>::value ? 0.02 : 0.005;
    EXPECT_NEAR(audiotest::toneAmplitude(out, 1000, 8000, 800) / 32767, 0.5, 0.5 * tolerance * 4);
    // Nothing else of weight: the residue (noise, distortion) is far below the tone.
    const double tone = audiotest::toneAmplitude(out, 1000, 8000, 800) / std::sqrt(2.0);
    const double total = audiotest::rms(out, 800);
    // Subtracting the tone's power from the total leaves the power of everything else. A tone's
    // RMS is its amplitude over the square root of 2.
    const double residue = std::sqrt(std::max(0.0, total * total - tone * tone)) / tone;
    EXPECT_LT(residue, (std::is_same<T, unsigned char>::value ? 0.02 : 0.003));
    if (rc.rate > 8000) {
        // 6 kHz lies above the engine's 4 kHz band: without the low-pass it would fold to 2 kHz.
        const double band = rc.rate > 12000 ? 6000 : 0;
        if (band > 0) {
            const auto high = captureThrough<T>(rc, band, 0.5);
            EXPECT_LT(audiotest::rms(high, 800) / 32767, 0.005);
        }
    }
}

TEST(InputConverter, ToneSurvivesEveryRateChannelCountAndType) {
    // Eight rate and channel cases times four sample types, each run through both the 1 kHz and
    // the 6 kHz checks.
    const RateCase cases[] = {{8000, 1},  {8000, 2},  {16000, 1}, {16000, 2},
                              {44100, 1}, {44100, 2}, {48000, 1}, {48000, 2}};
    for (const auto& rc : cases) {
        checkCapture<unsigned char>(rc, "u8");
        checkCapture<unsigned short>(rc, "s16");
        checkCapture<unsigned int>(rc, "s32");
        checkCapture<float>(rc, "float");
    }
}

TEST(Resampler, StartsWithEighteenSamplesAndPassesPhaseZeroExactly) {
    // 48000 to 8000 reduces by their gcd to steps 6 and 1; 44100 to 8000 reduces to 441 and 80.
    Resampler r(48000, 8000);
    EXPECT_EQ(r.inputStep(), 6);
    EXPECT_EQ(r.outputStep(), 1);
    EXPECT_EQ(r.getWindowLength(), 18);
    // The window starts with 18 zeros and becomes full at 20, so two pushes are needed.
    r.push(11);
    EXPECT_FALSE(r.full());
    r.push(12);
    ASSERT_TRUE(r.full());
    EXPECT_EQ(r.next(), 0); // window[9] is still a start-up zero
    // After the phase-0 output, the phase advances by 6 and drops six window samples: 20 - 6 = 14.
    EXPECT_EQ(r.getWindowLength(), 14);
    Resampler s(44100, 8000);
    EXPECT_EQ(s.inputStep(), 441);
    EXPECT_EQ(s.outputStep(), 80);
}

TEST(Resampler, ValuesBeyondSixteenBitsAreBoundedSymmetrically) {
    for (int32_t v : {40000, -40000}) {
        // Upsampling by 6 drops one window sample every six outputs. The 18 start-up zeros are
        // gone after 108 outputs, so from k = 121 on the window holds only v, and interpolating a
        // constant of 40000 gives 40000, clamped.
        Resampler r(8000, 48000);
        for (int i = 0; i < 2; ++i)
            r.push(v);
        // Settle the window on the constant, then read interpolated (phase != 0) outputs; the
        // phase-0 output is a window sample, which holds 16-bit values in use.
        for (int k = 0; k < 200; ++k) {
            if (!r.full())
                r.push(v);
            const bool interpolated = r.getPhase() != 0;
            const int32_t out = r.next();
            if (k > 120 && interpolated) {
                EXPECT_EQ(out, v > 0 ? 32767 : -32767) << k;
            }
        }
    }
}

template <typename T>
std::vector<int16_t> playThrough(RecordingChannel& source, int rate, int channels, size_t deviceFrames) {
    // write(buffer, offset, count) returns the number of device frames written, stopping when the
    // current engine frame is used up.
    std::unique_ptr<OutputConverter> c(new OutputConverterT<T>(&source, 160, 8000, rate, channels));
    std::vector<T> buffer(deviceFrames * channels);
    uint32_t written = 0;
    // The device's fetch: the first write after creation writes nothing.
    EXPECT_EQ(c->write(buffer.data(), 0, 10), 0u);
    while (written < deviceFrames) {
        uint32_t n = c->write(buffer.data(), written, static_cast<uint32_t>(deviceFrames) - written);
        written += n;
        if (written < deviceFrames) {
            const uint32_t number = c->takeFrameNumber();
            // A frame the source cannot supply is played as silence rather than left stale.
            if (!source.getFrame(number, c->frameBuffer(), 160, false))
                std::fill(c->frameBuffer(), c->frameBuffer() + 160, int16_t(0));
            c->rewind();
        }
    }
    std::vector<int16_t> mono(deviceFrames);
    for (size_t i = 0; i < deviceFrames; ++i) {
        // Every channel must hold the same bytes as channel 0, and channel 0 is read back as the
        // mono result.
        for (int ch = 1; ch < channels; ++ch)
            EXPECT_EQ(std::memcmp(&buffer[i * channels], &buffer[i * channels + ch], sizeof(T)), 0);
        mono[i] = toEngineSample(buffer[i * channels]);
    }
    return mono;
}

template <typename T> void checkPlayback(const RateCase& rc, const char* type) {
    SCOPED_TRACE(std::string(type) + " " + std::to_string(rc.rate) + " Hz " + std::to_string(rc.channels) +
                 " ch");
    RecordingChannel source;
    source.amplitude = 16000;
    // One second at the device rate takes 50 frames of 160 at 8000 Hz. Frame numbers must be
    // requested in order starting from 0.
    const auto out = playThrough<T>(source, rc.rate, rc.channels, static_cast<size_t>(rc.rate));
    // One second of device frames takes 50 engine frames (plus one being started).
    EXPECT_GE(source.requested.size(), 50u);
    EXPECT_LE(source.requested.size(), 51u);
    for (size_t i = 0; i < source.requested.size(); ++i)
        EXPECT_EQ(source.requested[i], i);
    const double amplitude = audiotest::toneAmplitude(out, 1000, rc.rate, static_cast<size_t>(rc.rate / 50));
    EXPECT_NEAR(amplitude, 16000, 16000 * (std::is_same<T, unsigned char>::value ? 0.02 : 0.005));
}

TEST(OutputConverter, ToneSurvivesEveryRateChannelCountAndType) {
    const RateCase cases[] = {{8000, 1},  {8000, 2},  {16000, 1}, {16000, 2},
                              {44100, 1}, {44100, 2}, {48000, 1}, {48000, 2}};
    for (const auto& rc : cases) {
        checkPlayback<unsigned char>(rc, "u8");
        checkPlayback<unsigned short>(rc, "s16");
        checkPlayback<unsigned int>(rc, "s32");
        checkPlayback<float>(rc, "float");
    }
}

TEST(OutputConverter, EqualRatesCopyTheFrameToEveryChannel) {
    RecordingChannel source;
    source.amplitude = 12000;
    OutputConverterT<unsigned short> c(&source, 160, 8000, 8000, 2);
    // 0x5555 marks samples that write has not touched.
    std::vector<int16_t> buffer(400, 0x5555);
    EXPECT_EQ(c.write(buffer.data(), 0, 200), 0u);
    int16_t* frame = c.frameBuffer();
    source.getFrame(c.takeFrameNumber(), frame, 160, false);
    c.rewind();
    // 200 device frames are offered, but one engine frame covers only 160. buffer[320], the first
    // sample of frame 160, must keep its mark.
    EXPECT_EQ(c.write(buffer.data(), 0, 200), 160u);
    for (int i = 0; i < 160; ++i) {
        EXPECT_EQ(buffer[2 * i], frame[i]);
        EXPECT_EQ(buffer[2 * i + 1], frame[i]);
    }
    EXPECT_EQ(buffer[320], 0x5555);
}

} // namespace

namespace {

// The resampler against a plain reading of its definition: the window, the phase steps and the
// barycentric rational interpolation with the weights (-1)^k C(20, k), sample for sample.
class ReferenceResampler {
public:
    // Euclid's algorithm reduces the rates by their gcd, for example 44100 and 8000 by 100 to 441
    // and 80. The weights are C(20, k) with alternating signs for k from 0 to 19, and the window
    // starts with the 18 zeros seen above.
    ReferenceResampler(int in, int out) {
        int a = in, b = out;
        while (b) {
            const int t = a % b;
            a = b;
            b = t;
        }
        lin = in / a;
        lout = out / a;
        for (int k = 0; k < 20; ++k) {
            double c = 1;
            for (int j = 0; j < k; ++j)
                c = c * (20 - j) / (j + 1);
            w[k] = (k % 2) ? -c : c;
        }
        window.assign(18, 0);
    }
    bool full() const { return window.size() >= 20; }
    void push(int32_t s) { window.push_back(s); }
    // Phase 0 lands exactly on window[9]. Otherwise x lies between window[9] and window[10], and
    // the barycentric sum is clamped to ±32767 and truncated toward zero. The phase then grows by
    // lin, and each wrap past lout drops one window sample. For 441 and 80, phase 0 becomes 441,
    // five samples are dropped, and the phase is left at 41.
    int32_t next() {
        int32_t out;
        if (phase == 0) {
            out = window[9];
        } else {
            const double x = 9 + double(phase) / lout;
            double num = 0, den = 0;
            for (int i = 0; i < 20; ++i) {
                num += window[i] * w[i] / (x - i);
                den += w[i] / (x - i);
            }
            const double v = num / den;
            out = v > 32767 ? 32767 : v < -32767 ? -32767 : static_cast<int32_t>(v);
        }
        phase += lin;
        while (phase >= lout) {
            phase -= lout;
            if (!window.empty())
                window.erase(window.begin());
        }
        return out;
    }

private:
    // lin and lout are the reduced steps. Between calls, phase stays in [0, lout).
    int lin, lout, phase = 0;
    double w[20];
    std::vector<int32_t> window;
};

TEST(Resampler, MatchesItsDefinitionSampleForSample) {
    const int pairs[][2] = {{44100, 8000}, {8000, 44100}, {48000, 8000},
                            {8000, 48000}, {16000, 8000}, {8000, 16000}};
    for (const auto& p : pairs) {
        Resampler r(p[0], p[1]);
        ReferenceResampler ref(p[0], p[1]);
        // A fixed-seed linear congruential generator makes the sequence repeat from run to run.
        uint32_t seed = 12345;
        int compared = 0;
        for (int n = 0; n < 20000; ++n) {
            seed = seed * 1103515245u + 12345u;
            // Taking bits from above the lowest eight and mapping them to [-32768, 32767] covers
            // the full 16-bit range.
            const int32_t s = static_cast<int32_t>((seed >> 8) % 65536) - 32768;
            // All outputs due are drained before each push, so both implementations see the same
            // window state.
            while (r.full()) {
                ASSERT_TRUE(ref.full());
                const int32_t a = r.next();
                const int32_t b = ref.next();
                ASSERT_EQ(a, b) << p[0] << " -> " << p[1] << " output " << compared;
                ++compared;
            }
            r.push(s);
            ref.push(s);
        }
        // 44100 to 8000 gives the fewest outputs, about 20000 * 80 / 441, or roughly 3628, so more
        // than 3000 means the run really compared.
        EXPECT_GT(compared, 3000) << p[0] << " -> " << p[1];
    }
}

} // namespace

namespace {

// The 20th-order Butterworth response: |H| = 1 / sqrt(1 + (f / fc)^40).
TEST(LowPassFilter, HasTheButterworthResponse) {
    const double rates[] = {48000, 44100, 16000};
    // The ratios cover both sides of the cutoff. At ratio 1 the warped frequency is exactly 1 and
    // the expected gain is 1 / sqrt(2), about 0.707.
    const double ratios[] = {0.25, 0.5, 0.9, 1.0, 1.1, 1.25};
    for (double rate : rates) {
        for (double ratio : ratios) {
            const double fc = 4000;
            LowPassFilter f(fc, rate);
            const double hz = fc * ratio;
            std::vector<double> out;
            const int n = static_cast<int>(rate);
            for (int i = 0; i < n; ++i)
                out.push_back(f.filter(std::sin(2 * M_PI * hz * i / rate)));
            // The bilinear transform warps frequencies near the rate's half; the design's tan()
            // pre-warps the cutoff, so the response at fc is exact and nearby close.
            const double analog = std::tan(M_PI * hz / rate) / std::tan(M_PI * fc / rate);
            const double expected = 1 / std::sqrt(1 + std::pow(analog, 40));
            // Both the absolute and the relative terms of the tolerance are needed: near 1 and
            // near 0 the gain is checked to a different scale.
            EXPECT_NEAR(audiotest::toneAmplitude(out, hz, rate, static_cast<size_t>(rate / 4)), expected,
                        0.002 + expected * 0.01)
                << rate << " Hz, " << hz << " Hz";
        }
    }
}

// Digital silence after a sound (a microphone muted at the source, a recording that ends): the
// filter comes to rest at zero, never passing through subnormal numbers, whose limit cycle kept it
// busy at tens of times the cost for as long as the silence lasted.
TEST(LowPassFilter, SilenceAfterASoundComesToRestAtZero) {
    const double rates[] = {48000, 44100, 16000};
    const double amplitudes[] = {32767, 1, 1e-20};
    for (double rate : rates) {
        for (double amplitude : amplitudes) {
            LowPassFilter f(4000, rate);
            // A tenth of a second of 1 kHz tone at each level gives the filter state to decay
            // from.
            for (int i = 0; i < static_cast<int>(rate) / 10; ++i)
                f.filter(amplitude * std::sin(2 * M_PI * 1000 * i / rate));
            int subnormal = 0;
            int lastNonZero = -1;
            for (int i = 0; i < static_cast<int>(rate); ++i) {
                const double y = f.filter(0.0);
                subnormal += std::fpclassify(y) == FP_SUBNORMAL;
                if (y != 0.0)
                    lastNonZero = i;
            }
            EXPECT_EQ(subnormal, 0) << rate << " Hz, amplitude " << amplitude;
            // Every output after the first tenth of a second of silence (4800 samples at 48000 Hz)
            // must be exactly zero.
            EXPECT_LT(lastNonZero, static_cast<int>(rate) / 10) << rate << " Hz, amplitude " << amplitude;
        }
    }
}

} // namespace
