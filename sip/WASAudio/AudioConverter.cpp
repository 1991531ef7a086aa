/*
 * Capture and playback conversion between a device's interleaved frames and the engine's 16-bit
 * mono frames. On capture, convert averages each device frame's channels and passes one sample to
 * pushSample, which low-passes it when downsampling, feeds it to the resampler and gathers the
 * resampler's outputs into buffer. deliverFrame hands each whole frameSize block to the sink under
 * a rising frame number. On playback, the device side fills frame (takeFrameNumber, frameBuffer,
 * rewind); write then draws samples through pullSamples and nextSample and converts each one,
 * stopping when the frame runs out. The Resampler counts phase in steps of 1/L_out of an input
 * sample.
 */
#include "WASAudio/AudioConverter.h"

#include "kmt/log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

namespace wasmedia {

namespace {
constexpr double kPi = 3.14159265358979323846;

// A value to 16 bits without wrapping around (out-of-range input would otherwise come out as a
// loud sample of the other sign).
int16_t clamp16(double v) {
    // Only NaN compares unequal to itself.
    if (!(v == v))
        return 0;
    if (v >= 32767.0)
        return 32767;
    if (v <= -32768.0)
        return -32768;
    return static_cast<int16_t>(static_cast<int>(v));
}
} // namespace

LowPassFilter::LowPassFilter(double cutoff, double sampleRate) {
    // Bilinear pre-warp: for a 4000 Hz cutoff at 48000 Hz this gives tan(pi/12) ≈ 0.268.
    const double a = std::tan(kPi * cutoff / sampleRate);
    const double a2 = a * a;
    for (int k = 0; k < kSections; ++k) {
        // Sine of the angle of the k-th Butterworth pole pair, where 40 is twice the order of 20.
        const double r = std::sin(kPi * (2.0 * k + 1.0) / 40.0);
        const double s = a2 + 2.0 * a * r + 1.0;
        // The numerator (1, 2, 1) is applied in filter(); with it, 1 - d1 - d2 = 4*a2/s, so each
        // section has a gain of exactly 1 at DC.
        sections[k] = Section{a2 / s, 2.0 * (1.0 - a2) / s, -(a2 - 2.0 * a * r + 1.0) / s, 0.0, 0.0, 0.0};
    }
}

double LowPassFilter::filter(double x) {
    for (Section& s : sections) {
        // Direct form II: feedback first, then the output is A*(w0 + 2*w1 + w2).
        s.w0 = s.d1 * s.w1 + s.d2 * s.w2 + x;
        // Digital silence after a sound lets the state decay into subnormal numbers, where rounding
        // holds it in a limit cycle and every operation costs tens of times as much: far below any
        // sample, the state is zero.
        if (std::fabs(s.w0) < kNegligible)
            s.w0 = 0.0;
        x = s.A * (s.w0 + 2.0 * s.w1 + s.w2);
        s.w2 = s.w1;
        s.w1 = s.w0;
    }
    return x;
}

Resampler::Resampler(int inputRate, int outputRate) {
    // The rates are reduced by their gcd: 48000 to 8000 gives L_in 6 and L_out 1, so phase stays 0
    // and every output is an input sample taken as it is; 44100 to 8000 gives 441 and 80.
    const int g = std::gcd(inputRate, outputRate);
    L_in = inputRate / g;
    L_out = outputRate / g;
    // (-1)^k C(20, k) for k = 0..19.
    double c = 1.0;
    for (int k = 0; k < N; ++k) {
        weights[k] = (k % 2 ? -c : c);
        // This turns C(20, k) into C(20, k+1).
        c = c * (N - k) / (k + 1);
    }
    std::fill(window, window + N, 0);
    // Phase 0 gets no entry, because next() returns window[D] there and x - i would be zero at i =
    // D.
    if (L_out <= kMaxTablePhases) {
        terms.assign(static_cast<size_t>(L_out) * N, 0.0);
        termSums.assign(static_cast<size_t>(L_out), 0.0);
        for (int p = 1; p < L_out; ++p) {
            // The output's position, between window[D] and window[D+1].
            const double x = D + static_cast<double>(p) / L_out;
            double den = 0.0;
            for (int i = 0; i < N; ++i) {
                const double t = weights[i] / (x - i);
                terms[static_cast<size_t>(p) * N + i] = t;
                den += t;
            }
            termSums[static_cast<size_t>(p)] = den;
        }
    }
    phase = 0;
    // The window starts with 18 of its 20 slots holding zeros, so the first output is ready after
    // two input samples. Output therefore lags input by D samples.
    windowLength = D;
    for (int i = 0; i < D; ++i)
        push(0);
}

void Resampler::push(int32_t sample) {
    // A sample pushed into a full window is dropped, so callers drain it with next() until full()
    // is false.
    if (windowLength < N)
        window[windowLength++] = sample;
}

int32_t Resampler::next() {
    int32_t out;
    if (phase == 0) {
        out = window[D];
    } else {
        double num = 0.0;
        double den = 0.0;
        if (!terms.empty()) {
            const double* t = &terms[static_cast<size_t>(phase) * N];
            for (int i = 0; i < N; ++i)
                num += window[i] * t[i];
            den = termSums[static_cast<size_t>(phase)];
        } else {
            const double x = D + static_cast<double>(phase) / L_out;
            for (int i = 0; i < N; ++i) {
                const double t = weights[i] / (x - i);
                num += window[i] * t;
                den += t;
            }
        }
        // Barycentric form: the weighted samples divided by the sum of the weights.
        const double v = num / den;
        if (v > 32767.0)
            out = 32767;
        else if (v < -32767.0)
            out = -32767;
        else
            out = static_cast<int32_t>(v);
    }
    phase += L_in;
    // Each whole L_out in phase moves the window by one input sample. From 8000 to 48000 (L_in 1,
    // L_out 6), six outputs come from each shift. The slot this frees makes full() false until the
    // next push.
    while (phase >= L_out) {
        phase -= L_out;
        if (windowLength > 0) {
            std::memmove(window, window + 1, sizeof(int32_t) * (N - 1));
            --windowLength;
        }
    }
    return out;
}

InputConverterBase::InputConverterBase(MediaChannel* sink_, int frameSize_, int deviceRate, int engineRate)
    : sink(sink_), buffer(static_cast<size_t>(frameSize_ > 0 ? frameSize_ : 1)),
      frameSize(frameSize_ > 0 ? frameSize_ : 1) {
    std::printf("capture input rate %d, output rate %d\n", deviceRate, engineRate);
    if (deviceRate != engineRate) {
        // The cutoff sits at the engine's Nyquist frequency and is applied only when downsampling.
        if (engineRate < deviceRate)
            lowPass.reset(new LowPassFilter(engineRate / 2.0, deviceRate));
        resampler.reset(new Resampler(deviceRate, engineRate));
    }
}

InputConverterBase::~InputConverterBase() = default;

void InputConverterBase::resizeBuffer(int samples) {
    const int size = std::max(samples, frameSize);
    buffer.resize(static_cast<size_t>(size));
    fill = std::min(fill, size);
}

void InputConverterBase::deliverFrame() {
    if (resampler) {
        // The resampler's ready outputs top up the frame before it is judged complete.
        while (fill < frameSize && resampler->full())
            buffer[static_cast<size_t>(fill++)] = static_cast<int16_t>(resampler->next());
    }
    if (fill < frameSize)
        return;
    if (sink)
        sink->putFrame(frameNumber, buffer.data(), frameSize);
    ++frameNumber;
    // Samples past the frame move to the front, because capacity can exceed frameSize after
    // resizeBuffer.
    std::memmove(buffer.data(), buffer.data() + frameSize,
                 sizeof(int16_t) * static_cast<size_t>(fill - frameSize));
    fill -= frameSize;
}

void InputConverterBase::completeFrame() {
    // An empty buffer or an already full frame needs no silence.
    if (fill <= 0 || fill >= frameSize)
        return;
    std::fill(buffer.begin() + fill, buffer.begin() + frameSize, int16_t(0));
    fill = frameSize;
    deliverFrame();
}

void InputConverterBase::pushSample(int16_t sample) {
    const int capacity = static_cast<int>(buffer.size());
    if (!resampler) {
        buffer[static_cast<size_t>(fill++)] = sample;
    } else {
        // The resampler is drained before the push, since push drops samples while it is full.
        while (resampler->full()) {
            buffer[static_cast<size_t>(fill++)] = static_cast<int16_t>(resampler->next());
            if (fill >= capacity)
                deliverFrame();
        }
        double v = sample;
        if (lowPass)
            v = lowPass->filter(v);
        resampler->push(clamp16(v));
    }
    if (fill >= capacity)
        deliverFrame();
}

int16_t toEngineSample(unsigned char s) {
    // 128 is silence: 255 becomes 32512 and 0 becomes -32768.
    return static_cast<int16_t>((static_cast<int>(s) - 128) * 256);
}
int16_t toEngineSample(unsigned short s) {
    return static_cast<int16_t>(s);
}
int16_t toEngineSample(unsigned int s) {
    // Keeps the top 16 bits of the signed 32-bit sample.
    return static_cast<int16_t>(static_cast<int32_t>(s) >> 16);
}
// Samples beyond full scale (and NaN) are clamped rather than wrapped.
int16_t toEngineSample(float s) {
    if (!(s == s))
        return 0;
    const float c = std::max(-1.0f, std::min(1.0f, s));
    return static_cast<int16_t>(static_cast<int>(c * 32767.0f));
}

void fromEngineSample(int16_t s, unsigned char& out) {
    // The result wraps modulo 256, so -32768 gives 0, 0 gives 128 and 32767 gives 255.
    out = static_cast<unsigned char>((s >> 8) - 128);
}
void fromEngineSample(int16_t s, unsigned short& out) {
    out = static_cast<unsigned short>(s);
}
void fromEngineSample(int16_t s, unsigned int& out) {
    out = static_cast<unsigned int>(static_cast<uint32_t>(static_cast<int32_t>(s)) << 16);
}
void fromEngineSample(int16_t s, float& out) {
    // The scale is 1/32768, so -32768 gives -1.0.
    out = static_cast<float>(s) * (1.0f / 32768.0f);
}

template <typename T> void InputConverterT<T>::convert(const void* data, uint32_t frames) {
    const T* in = static_cast<const T*>(data);
    for (uint32_t f = 0; f < frames; ++f) {
        // The channels are summed in int so they cannot overflow 16 bits before the average.
        int sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += toEngineSample(*in++);
        pushSample(static_cast<int16_t>(sum / channels));
    }
}

OutputConverterBase::OutputConverterBase(MediaChannel* source_, int frameSize_, int engineRate,
                                         int deviceRate)
    : source(source_), frameSize(frameSize_ > 0 ? frameSize_ : 1), frame(static_cast<size_t>(frameSize)),
      readIndex(frameSize) {
    if (engineRate != deviceRate)
        resampler.reset(new Resampler(engineRate, deviceRate));
}

bool OutputConverterBase::pullSamples() {
    // Without a resampler, a sample is ready while the frame has unread samples left.
    if (!resampler)
        return readIndex < frameSize;
    while (!resampler->full()) {
        // The frame ran out before the window filled: write stops here, and the device must fetch
        // the next frame.
        if (readIndex >= frameSize)
            return false;
        resampler->push(frame[static_cast<size_t>(readIndex++)]);
    }
    return true;
}

int16_t OutputConverterBase::nextSample() {
    if (resampler)
        return static_cast<int16_t>(resampler->next());
    return frame[static_cast<size_t>(readIndex++)];
}

OutputConverter::OutputConverter(MediaChannel* source, int frameSize, int engineRate, int deviceRate,
                                 int channels_)
    : OutputConverterBase(source, frameSize, engineRate, deviceRate),
      channels(channels_ < 1 ? 1 : channels_) {
    KMT_LOG(kmt::logAudio, 2) << "playback input rate " << engineRate << ", output rate " << deviceRate;
}

template <typename T> uint32_t OutputConverterT<T>::write(void* buffer, uint32_t first, uint32_t count) {
    // first counts device frames, and each holds one sample per channel.
    T* out = static_cast<T*>(buffer) + static_cast<size_t>(first) * channels;
    uint32_t written = 0;
    while (written < count) {
        if (!pullSamples())
            break;
        T value;
        fromEngineSample(nextSample(), value);
        for (int c = 0; c < channels; ++c)
            *out++ = value;
        ++written;
    }
    return written;
}

// These instantiations match the extern template declarations of the header.
template class InputConverterT<unsigned char>;
template class InputConverterT<unsigned short>;
template class InputConverterT<unsigned int>;
template class InputConverterT<float>;
template class OutputConverterT<unsigned char>;
template class OutputConverterT<unsigned short>;
template class OutputConverterT<unsigned int>;
template class OutputConverterT<float>;

} // namespace wasmedia
