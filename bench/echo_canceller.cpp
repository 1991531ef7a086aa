// The echo canceller's work per captured frame of 20 ms: the speexdsp filter alone (what a frame
// cost before the canceller placed the echo itself), the delay estimate alone, and the whole of
// EchoSuppressor::cancel with both, on a far end of noise whose echo the microphone hears 10 ms
// later. Run on one core (taskset -c 0) to compare.
#include "EchoDelayEstimator.h"
#include "EchoSuppressor.h"

#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include <random>
#include <vector>

namespace {

using kbrphone::EchoDelayEstimator;
using kbrphone::EchoSuppressor;

constexpr int kFrame = EchoSuppressor::kFrameSamples;
constexpr int kFrames = 500; // 10 s of audio, played over and over
constexpr int kDelay = 80;

struct Signals {
    std::vector<int16_t> far, mic;
    Signals() : far(size_t(kFrames + 2) * kFrame), mic(size_t(kFrames) * kFrame) {
        std::mt19937 random(3);
        std::normal_distribution<double> noise(0.0, 3000.0);
        for (auto& s : far)
            s = int16_t(std::max(-32000.0, std::min(32000.0, noise(random))));
        for (size_t t = 0; t < mic.size(); ++t)
            mic[t] = t < size_t(kDelay) ? 0 : int16_t(far[t - kDelay] / 2);
    }
};

const Signals& signals() {
    static const Signals s;
    return s;
}

void BM_SpeexFilterOnly(benchmark::State& state) {
    const Signals& s = signals();
    SpeexEchoState* echo = speex_echo_state_init(kFrame, EchoSuppressor::kFilterSamples);
    int16_t out[kFrame];
    int n = 0;
    for (auto _ : state) {
        speex_echo_cancellation(echo, &s.mic[size_t(n) * kFrame], &s.far[size_t(n) * kFrame], out);
        benchmark::DoNotOptimize(out);
        n = (n + 1) % kFrames;
    }
    speex_echo_state_destroy(echo);
}
BENCHMARK(BM_SpeexFilterOnly);

void BM_DelayEstimateOnly(benchmark::State& state) {
    const Signals& s = signals();
    constexpr int ringSize = EchoSuppressor::kRingSamples / EchoDelayEstimator::kDecimation;
    std::vector<float> coarse(ringSize);
    for (int i = 0; i < ringSize; ++i)
        coarse[size_t(i)] = float(s.far[size_t(i) * 4]) / 131072.0f;
    EchoDelayEstimator estimator;
    int n = 0;
    for (auto _ : state) {
        auto found = estimator.capture(&s.mic[size_t(n) * kFrame], coarse.data(), ringSize,
                                       (n * EchoDelayEstimator::kCoarseFrame) % ringSize,
                                       2 * EchoDelayEstimator::kCoarseFrame);
        benchmark::DoNotOptimize(found);
        n = (n + 1) % kFrames;
    }
}
BENCHMARK(BM_DelayEstimateOnly);

// Played and captured frame by frame, the device two frames ahead, as a call runs.
void BM_CancelWithEstimate(benchmark::State& state) {
    const Signals& s = signals();
    EchoSuppressor echo;
    echo.played(0, s.far.data(), kFrame);
    echo.played(1, s.far.data() + kFrame, kFrame);
    std::vector<int16_t> frame(kFrame);
    uint32_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const size_t at = n % kFrames;
        echo.played(n + 2, &s.far[(at + 2) % kFrames * kFrame], kFrame);
        std::copy(&s.mic[at * kFrame], &s.mic[at * kFrame] + kFrame, frame.begin());
        state.ResumeTiming();
        echo.cancel(n, frame.data(), kFrame);
        benchmark::DoNotOptimize(frame.data());
        ++n;
    }
}
BENCHMARK(BM_CancelWithEstimate);

} // namespace

BENCHMARK_MAIN();
