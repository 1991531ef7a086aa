#include "EchoDelayEstimator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace kbrphone {

namespace {
constexpr int kLags = EchoDelayEstimator::kCoarseLags;
constexpr int kFrame = EchoDelayEstimator::kCoarseFrame;
constexpr int kMaxCoarseLag = EchoDelayEstimator::kMaxLag / EchoDelayEstimator::kDecimation;

// Memory of the accumulated correlation per frame learnt from: about seven frames (0.14 s) of far-end
// signal, so a move shows within a few tenths of a second.
constexpr float kMemory = 0.8f;
// The same over about two frames, only to see at once that the echo left its lag: a frame alone is
// too short (the best of a thousand lags of 40 samples of noise fits about 0.5 by chance).
constexpr float kFastMemory = 0.5f;
constexpr float kFastLeastPeak = 0.3f;
// Pre-emphasis of both signals: speech's low tones would spread each correlation peak over several
// milliseconds, and a peak that wide cannot be told from its neighbours.
constexpr float kEmphasis = 0.9f;
// A far end quieter than about -55 dBFS (at the quarter rate, scaled to 1) teaches nothing.
constexpr float kFarFloor = 40 * 3e-3f * 3e-3f;
// A microphone below about -65 dBFS hears no echo worth placing.
constexpr float kMicFloor = kFrame * 5e-4f * 5e-4f;
// A microphone louder than everything the far end played within the lags: the near end talks.
constexpr float kNearOverFar = 2.0f;
// Learnt frames before a lag may be taken at all, and after the device told a glitch.
constexpr int kLeastFrames = 8;
constexpr int kFramesAfterGlitch = 4;
// A peak is the echo's place when its normalised correlation is at least this (squared)...
constexpr float kLeastPeak = 0.4f * 0.4f;
// ...and no lag further than kRivalDistance from it comes within this share of it (squared).
constexpr float kRivalShare = 0.8f * 0.8f;
constexpr int kRivalDistance = 6;
// The echo moved when a new peak holds for kConfirmFrames learnt frames in a row, at least
// kLeastMove coarse samples away, and the lag taken before kept at most this share of it (squared).
constexpr float kFadedShare = 0.5f * 0.5f;
constexpr int kConfirmFrames = 3;
constexpr int kLeastMove = 2;
} // namespace

EchoDelayEstimator::EchoDelayEstimator() {
    std::fill(std::begin(correlation), std::end(correlation), 0.0f);
    std::fill(std::begin(referenceEnergy), std::end(referenceEnergy), 0.0f);
    std::fill(std::begin(fastCorrelation), std::end(fastCorrelation), 0.0f);
    std::fill(std::begin(fastReferenceEnergy), std::end(fastReferenceEnergy), 0.0f);
    micEnergy = fastMicEnergy = 0;
    learntFrames = 0;
}

void EchoDelayEstimator::moveLag(int change) {
    // Index p stands for lag kMaxLag - p * kDecimation: a later echo is a lower index.
    const int k = (change >= 0 ? change + kDecimation / 2 : change - kDecimation / 2) / kDecimation;
    if (k == 0)
        return;
    float* arrays[] = {correlation, referenceEnergy, fastCorrelation, fastReferenceEnergy};
    for (float* a : arrays) {
        if (k > 0) {
            std::copy(a + std::min(k, kLags), a + kLags, a);
            std::fill(a + std::max(0, kLags - k), a + kLags, 0.0f);
        } else {
            std::copy_backward(a, a + std::max(0, kLags + k), a + kLags);
            std::fill(a, a + std::min(-k, kLags), 0.0f);
        }
    }
    currentLag = std::max(0, std::min(kLags - 1, currentLag - k));
    candidate = -1;
    candidateFrames = 0;
}

void EchoDelayEstimator::deviceGlitch() {
    std::fill(std::begin(correlation), std::end(correlation), 0.0f);
    std::fill(std::begin(referenceEnergy), std::end(referenceEnergy), 0.0f);
    micEnergy = 0;
    learntFrames = std::max(0, kLeastFrames - kFramesAfterGlitch);
    candidate = -1;
    candidateFrames = 0;
}

EchoDelayEstimator::Finding EchoDelayEstimator::capture(const int16_t* mic, const float* coarseRing,
                                                        int ringSize, int coarseStart, int coarseWritten) {
    Finding finding;
    lastFrameFit = lastElsewhere = -1;
    lastElsewhereClear = false;
    // The microphone at the quarter rate, pre-emphasised, scaled as the ring is.
    float m[kFrame];
    float frameMic = 0;
    for (int t = 0; t < kFrame; ++t) {
        const int16_t* s = mic + t * kDecimation;
        const float x = float(int(s[0]) + s[1] + s[2] + s[3]) * (1.0f / (kDecimation * 32768.0f));
        m[t] = x - kEmphasis * previousMic;
        previousMic = x;
        frameMic += m[t] * m[t];
    }
    // segment[j] is the ring at the frame's reference start + j - kMaxCoarseLag, pre-emphasised; what was
    // not played yet is silence. Sample t of the frame at lag index p meets segment[t + p].
    const int total = kLags + kFrame - 1;
    int at = ((coarseStart - kMaxCoarseLag - 1) % ringSize + ringSize) % ringSize;
    float before = coarseRing[at];
    double energy[kLags + kFrame];
    energy[0] = 0;
    for (int j = 0; j < total; ++j) {
        at = at + 1 == ringSize ? 0 : at + 1;
        const bool played = j - kMaxCoarseLag < coarseWritten;
        const float x = played ? coarseRing[at] : 0.0f;
        segment[j] = x - kEmphasis * before;
        before = x;
        energy[j + 1] = energy[j] + double(segment[j]) * segment[j];
    }
    // The loudest frame of far-end audio within the lags decides whether there is anything to learn.
    float farMax = 0;
    for (int j = 0; j + kFrame <= total; j += kFrame)
        farMax = std::max(farMax, float(energy[j + kFrame] - energy[j]));
    lastHeard = farMax < kFarFloor                 ? Heard::FarSilent
                : frameMic < kMicFloor             ? Heard::MicSilent
                : frameMic > kNearOverFar * farMax ? Heard::NearTalks
                                                   : Heard::Learnt;
    if (lastHeard != Heard::Learnt)
        return finding;

    std::fill(std::begin(frameCorrelation), std::end(frameCorrelation), 0.0f);
    for (int t = 0; t < kFrame; ++t) {
        const float mt = m[t];
        const float* seg = segment + t;
        for (int p = 0; p < kLags; ++p)
            frameCorrelation[p] += mt * seg[p];
    }
    micEnergy = kMemory * micEnergy + frameMic;
    fastMicEnergy = kFastMemory * fastMicEnergy + frameMic;
    int fastBest = 0;
    float fastBestScore = 0;
    // This frame's own fit at the lag taken (its neighbours count as the lag: a peak between two
    // quarter-rate samples shows in both) and at the best other lag.
    float fit = 0, elsewhere = 0;
    for (int p = 0; p < kLags; ++p) {
        const float e = float(energy[p + kFrame] - energy[p]);
        if (haveLag) {
            const float f = frameMic * e;
            const float s = f > 0 ? frameCorrelation[p] * frameCorrelation[p] / f : 0.0f;
            if (std::abs(p - currentLag) <= 1)
                fit = std::max(fit, s);
            else
                elsewhere = std::max(elsewhere, s);
        }
        correlation[p] = kMemory * correlation[p] + frameCorrelation[p];
        referenceEnergy[p] = kMemory * referenceEnergy[p] + e;
        fastCorrelation[p] = kFastMemory * fastCorrelation[p] + frameCorrelation[p];
        fastReferenceEnergy[p] = kFastMemory * fastReferenceEnergy[p] + e;
        const float d = fastMicEnergy * fastReferenceEnergy[p];
        const float s = d > 0 ? fastCorrelation[p] * fastCorrelation[p] / d : 0.0f;
        if (s > fastBestScore) {
            fastBestScore = s;
            fastBest = p;
        }
    }
    if (haveLag) {
        lastFrameFit = fit;
        lastElsewhere = elsewhere;
    }
    if (haveLag && std::abs(fastBest - currentLag) >= kLeastMove && fastBestScore >= kFastLeastPeak) {
        const float d = fastMicEnergy * fastReferenceEnergy[currentLag];
        const float atLag = d > 0 ? fastCorrelation[currentLag] * fastCorrelation[currentLag] / d : 0.0f;
        lastElsewhereClear = atLag <= kFadedShare * fastBestScore;
    }
    if (++learntFrames < kLeastFrames)
        return finding;

    // The best lag and the best one apart from it, by squared normalised correlation.
    float* scores = frameCorrelation; // no longer needed for this frame
    int best = 0;
    float bestScore = -1;
    for (int p = 0; p < kLags; ++p) {
        const float e = micEnergy * referenceEnergy[p];
        scores[p] = e > 0 ? correlation[p] * correlation[p] / e : 0.0f;
        if (scores[p] > bestScore) {
            bestScore = scores[p];
            best = p;
        }
    }
    float rival = 0;
    for (int p = 0; p < kLags; ++p)
        if (p < best - kRivalDistance || p > best + kRivalDistance)
            rival = std::max(rival, scores[p]);
    const bool clear = bestScore >= kLeastPeak && rival <= kRivalShare * bestScore;
    if (!clear) {
        candidate = -1;
        candidateFrames = 0;
        return finding;
    }
    if (haveLag && std::abs(best - currentLag) < kLeastMove) {
        candidate = -1;
        candidateFrames = 0;
        return finding;
    }
    if (candidate >= 0 && std::abs(best - candidate) <= 1)
        ++candidateFrames;
    else
        candidateFrames = 1;
    candidate = best;
    if (candidateFrames < kConfirmFrames)
        return finding;
    if (haveLag && scores[currentLag] > kFadedShare * bestScore)
        return finding;
    finding.found = !haveLag;
    finding.moved = haveLag;
    finding.change = haveLag ? lagOf(best) - lagOf(currentLag) : 0;
    finding.lag = lagOf(best);
    haveLag = true;
    currentLag = best;
    candidate = -1;
    candidateFrames = 0;
    return finding;
}

} // namespace kbrphone
