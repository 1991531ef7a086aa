// The echo canceller's work per captured frame: place the far-end reference (the device's account,
// then the canceller's own shift, to a fraction of a sample), follow the echo where the delay
// estimate finds it moved, keep the speex filter from learning what would mislead it (an echo heard
// elsewhere, capture the device filled with silence), cancel, and let nothing out louder than the
// microphone heard.
#include "EchoSuppressor.h"

#include "kmt/log.h"

#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace kbrphone {

namespace {
// 1 dB.
constexpr double kLouderThanCaptured = 1.26;
// A frame at -50 dBFS: below it the canceller's filtering of near silence is no sign of trouble.
constexpr double kAudibleEnergy = 100.0 * 100.0 * EchoSuppressor::kFrameSamples;
// The filter's echo fits the microphone at least this well (normalised correlation, both
// pre-emphasised) where it had learnt the echo.
constexpr double kFitting = 0.3;
constexpr float kFitEmphasis = 0.95f;
// A frame whose microphone matches the reference at the echo's lag at least this well (squared
// normalised correlation), and better than anywhere else, has the echo back where the filter has it.
constexpr float kBackFit = 0.4f;
// A move the device tells late is at least 5 ms, and the silence it counts is as long within 2 ms or
// a quarter.
constexpr int kLeastToldMove = 40;
constexpr int kToldSlack = 16;
// Captured frames after the device's late account of a move that tell whether it was one (before
// the estimate would find the move back itself).
constexpr int kToldCheckFrames = 3;
// Captured frames after which a move the device did not tell is the canceller's own for good.
constexpr int kUntoldFrames = 100;
// Frames of digital silence in a row the filter still sees: a moment of them teaches it little, and
// skipping a frame costs it its memory of the reference.
constexpr int kLostFramesLearnt = 2;
// Frames in a row that tell neither where the echo is nor that it is gone end a hold.
constexpr int kUnclearFrames = 3;
// Frames of far-end signal the filter is held at most: an echo neither back nor found elsewhere
// within a second is gone (another device, a muted microphone), and the filter starts over.
constexpr int kHeldFrames = 50;

double energy(const int16_t* samples, int count) {
    double sum = 0;
    for (int i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    return sum;
}
} // namespace

EchoSuppressor::EchoSuppressor() : writeIndex(0), lastFrameNumber(0) {
    std::memset(ring, 0, sizeof ring);
    std::fill(std::begin(coarse), std::end(coarse), 0.0f);
    std::memset(micHistory, 0, sizeof micHistory);
    std::memset(micNumbers, 0, sizeof micNumbers);
    echoState = speex_echo_state_init(kFrameSamples, kFilterSamples);
    if (!echoState)
        throw std::runtime_error("cannot create echo canceller");
    int rate = kSampleRate;
    speex_echo_ctl(echoState, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
}

EchoSuppressor::~EchoSuppressor() {
    speex_echo_state_destroy(echoState);
}

void EchoSuppressor::played(uint32_t frameNumber, const int16_t* samples, int count) {
    if (count <= 0)
        return;
    store(frameNumber, samples, count);
    if (reportedSilence > 0) {
        // The device counted silence the speaker played: where the canceller had followed a move of
        // the echo it was not told of, this is the device's late account of it. The frames from this
        // one on are placed after that silence, so from the captured frame whose reference starts
        // here the reference is read as the device says again.
        // Only silence about as long as the move is its account: a device whose latency is a little
        // off makes a move of a millisecond or two that no silence explains, and an underrun the
        // device tells at once has nothing to do with an earlier move.
        const int untold = untoldNet();
        if (untold >= kLeastToldMove &&
            std::abs(reportedSilence - untold) <= std::max(kToldSlack, untold / 4)) {
            takenBack += untold;
            untoldKept = 0;
            takeBackAt = frameNumber - 1;
        }
        reportedSilence = 0;
        estimator.deviceGlitch();
        tuneFrames = kTuneFrames;
        backFrames = 0;
    }
}

int EchoSuppressor::untoldNet() const {
    // Only the recent moves: one the device did not tell within a couple of seconds it never will,
    // and an echo that went elsewhere for a moment and came back leaves nothing to tell.
    int net = 0;
    for (int i = 0; i < untoldKept; ++i) {
        const UntoldMove& m = untold[(untoldNext - 1 - i + kUntoldMoves) % kUntoldMoves];
        if (int32_t(lastCaptured - m.frame) > kUntoldFrames)
            break;
        net += m.change;
    }
    return net;
}

void EchoSuppressor::store(uint32_t frameNumber, const int16_t* samples, int count) {
    // Frames skipped ahead of this one were played as silence: the ring keeps its place in time.
    const int32_t ahead = int32_t(frameNumber - lastFrameNumber);
    if (anyPlayed && ahead > 1) {
        reportedSilence =
            int(std::min<int64_t>(int64_t(reportedSilence) + int64_t(ahead - 1) * count, kRingSamples));
        const int64_t gap = std::min<int64_t>(int64_t(ahead - 1) * count, kRingSamples);
        for (int64_t done = 0; done < gap;) {
            const int n = int(std::min<int64_t>(gap - done, kRingSamples - writeIndex));
            std::memset(ring + writeIndex, 0, sizeof(int16_t) * size_t(n));
            coarseChanged(writeIndex, n);
            writeIndex = (writeIndex + n) % kRingSamples;
            done += n;
        }
    }
    anyPlayed = true;
    // Only the newest second fits.
    if (count > kRingSamples) {
        samples += count - kRingSamples;
        count = kRingSamples;
    }
    const int first = std::min(count, kRingSamples - writeIndex);
    std::memcpy(ring + writeIndex, samples, sizeof(int16_t) * first);
    std::memcpy(ring, samples + first, sizeof(int16_t) * (count - first));
    coarseChanged(writeIndex, count);
    writeIndex = (writeIndex + count) % kRingSamples;
    lastFrameNumber = frameNumber;
}

void EchoSuppressor::silenced(uint32_t frameNumber, int offset, int count) {
    if (offset < 0 || count <= 0 || offset >= kFrameSamples)
        return;
    count = std::min(count, kFrameSamples - offset);
    reportedSilence = std::min(reportedSilence + count, kRingSamples);
    const int32_t behind = int32_t(lastFrameNumber - frameNumber);
    if (!anyPlayed || behind < 0) {
        // Not stored yet: the whole frame is stored as silence (skipped ones before it too).
        const int16_t zeros[kFrameSamples] = {};
        store(frameNumber, zeros, kFrameSamples);
        return;
    }
    // Beyond the ring: nothing of it is left.
    if (int64_t(behind + 1) * kFrameSamples > kRingSamples)
        return;
    int start = (writeIndex - (behind + 1) * kFrameSamples + offset) % kRingSamples;
    if (start < 0)
        start += kRingSamples;
    const int first = std::min(count, kRingSamples - start);
    std::memset(ring + start, 0, sizeof(int16_t) * size_t(first));
    std::memset(ring, 0, sizeof(int16_t) * size_t(count - first));
    coarseChanged(start, count);
}

void EchoSuppressor::coarseChanged(int start, int count) {
    constexpr int d = EchoDelayEstimator::kDecimation;
    constexpr int blocks = kRingSamples / d;
    const int first = start / d, last = (start + count - 1) / d;
    for (int b = first; b <= last; ++b) {
        const int k = b % blocks;
        const int16_t* s = ring + k * d;
        coarse[k] = float(int(s[0]) + s[1] + s[2] + s[3]) * (1.0f / (d * 32768.0f));
    }
}

void EchoSuppressor::readRing(int start, int16_t* out, int count) const {
    int at = (start % kRingSamples + kRingSamples) % kRingSamples;
    while (count > 0) {
        const int n = std::min(count, kRingSamples - at);
        std::memcpy(out, ring + at, sizeof(int16_t) * size_t(n));
        out += n;
        count -= n;
        at = 0;
    }
}

void EchoSuppressor::keepMic(uint32_t frameNumber, const int16_t* samples) {
    const int slot = int(frameNumber % kMicFrames);
    std::memcpy(micHistory[slot], samples, sizeof micHistory[slot]);
    micNumbers[slot] = frameNumber;
    micKept = std::min(micKept + 1, kMicFrames);
}

void EchoSuppressor::refill(uint32_t frameNumber, int shift, bool moved) {
    // Silence at both ends leaves the taps as they are (nothing to learn from) and empties the
    // filter's memory of the reference: what it held no longer lines up with the echo.
    const int16_t silence[kFrameSamples] = {};
    int16_t out[kFrameSamples];
    for (int i = 0; i <= kFilterSamples / kFrameSamples; ++i)
        speex_echo_cancellation(echoState, silence, silence, out);
    skipped = false;
    // After a move, the frames before this one (those that showed the echo at its new place), with
    // the reference where it is read now: the filter's memory is whole again for this frame, and a
    // filter that fits learns little from them (one that fits a fraction off learns the rest).
    // Frames the device filled with silence are left out. After a hold the frames before were heard
    // elsewhere: none is replayed.
    for (uint32_t r = kFilterSamples / kFrameSamples - 1; moved && r >= 1; --r) {
        const uint32_t m = frameNumber - r;
        const int slot = int(m % kMicFrames);
        if (micNumbers[slot] != m || energy(micHistory[slot], kFrameSamples) == 0)
            continue;
        int16_t reference[kFrameSamples];
        readReference(referenceStart(m, kFrameSamples) - shift, reference, kFrameSamples);
        speex_echo_cancellation(echoState, micHistory[slot], reference, out);
    }
}

namespace {
// Band-limited interpolation between samples: kHalfTaps on each side, a Hann-windowed sinc. Fewer
// taps dull the reference near 4 kHz, and a converged filter then removes less of a noisy echo.
constexpr int kHalfTaps = EchoSuppressor::kInterpolationTaps / 2;
// The exact change is fitted over at most this many captured frames, this many samples around the
// coarse change.
constexpr int kFitFrames = 6;
constexpr int kMostSpread = 6;
// The most reference a fit reads at once: the filter's length before the frames, and room on both
// sides for the spread and the interpolation.
constexpr int kMostReference = EchoSuppressor::kFilterSamples - 1 +
                               kFitFrames * EchoSuppressor::kFrameSamples + 2 * (kMostSpread + kHalfTaps);

// The weights of samples n - kHalfTaps + 1 ... n + kHalfTaps for the value at n + mu (0 <= mu < 1).
void interpolationTaps(float mu, float* taps) {
    constexpr double kPi = 3.14159265358979323846;
    double sum = 0;
    for (int j = 0; j < 2 * kHalfTaps; ++j) {
        const double x = double(j - (kHalfTaps - 1)) - mu;
        const double sinc = std::abs(x) < 1e-9 ? 1.0 : std::sin(kPi * x) / (kPi * x);
        const double window = 0.5 + 0.5 * std::cos(kPi * x / kHalfTaps);
        taps[j] = float(sinc * window);
        sum += taps[j];
    }
    // Unity gain at low frequencies.
    for (int j = 0; j < 2 * kHalfTaps; ++j)
        taps[j] = float(taps[j] / sum);
}
} // namespace

void EchoSuppressor::setFraction(float fraction) {
    echoFraction = std::abs(fraction) < 1.0f / 32 ? 0.0f : fraction;
    if (echoFraction != 0.0f)
        interpolationTaps(echoFraction > 0 ? 1.0f - echoFraction : -echoFraction, fractionTaps);
}

void EchoSuppressor::readReference(int start, int16_t* out, int count) const {
    if (echoFraction == 0.0f) {
        readRing(start, out, count);
        return;
    }
    // Sample t is the ring at start + t - echoFraction: between samples n and n + 1 of the ring.
    const int first = echoFraction > 0 ? start - 1 : start;
    int16_t around[kMostReference + 2 * kHalfTaps];
    count = std::min(count, kMostReference);
    readRing(first - (kHalfTaps - 1), around, count + 2 * kHalfTaps - 1);
    for (int t = 0; t < count; ++t) {
        float sum = 0;
        for (int j = 0; j < 2 * kHalfTaps; ++j)
            sum += fractionTaps[j] * float(around[t + j]);
        out[t] = int16_t(std::lround(std::max(-32768.0f, std::min(32767.0f, sum))));
    }
}

double EchoSuppressor::exactChange(uint32_t frameNumber, int coarseChange, int spread, int mostFrames,
                                   bool* fitted, double* bestFit) {
    constexpr int kFrames = kFitFrames;
    *fitted = false;
    if (bestFit)
        *bestFit = 0;
    spread = std::min(spread, kMostSpread);
    // The microphone's last frames in a row.
    int frames = 0;
    while (frames < kFrames && frames < mostFrames && frames < micKept &&
           micNumbers[(frameNumber - uint32_t(frames)) % kMicFrames] == frameNumber - uint32_t(frames))
        ++frames;
    if (frames < 3)
        return coarseChange;
    const int window = frames * kFrameSamples;
    // The filter's echo z for the reference as it is read now, from the window's start less the
    // largest change (and room to interpolate) on, against what the microphone heard: the change
    // where they fit best, to the sample, then to an eighth of a sample around it.
    spx_int32_t taps[kFilterSamples];
    speex_echo_ctl(echoState, SPEEX_ECHO_GET_IMPULSE_RESPONSE, taps);
    const int margin = spread + kHalfTaps;
    const int zCount = window + 2 * margin;
    const int firstU = kFrameSamples - window - coarseChange - margin;
    constexpr int kMostZ = kFrames * kFrameSamples + 2 * (kMostSpread + kHalfTaps);
    int16_t reference[kMostReference];
    readReference(referenceStart(frameNumber, kFrameSamples) - echoShift + firstU - (kFilterSamples - 1),
                  reference, zCount + kFilterSamples - 1);
    float echo[kMostZ];
    for (int i = 0; i < zCount; ++i) {
        const int16_t* x = reference + kFilterSamples - 1 + i;
        float sum = 0;
        for (int k = 0; k < kFilterSamples; ++k)
            sum += float(taps[k]) * float(x[-k]);
        echo[i] = sum;
    }
    // Both pre-emphasised: speech's low tones would make neighbouring samples fit almost alike.
    float z[kMostZ];
    z[0] = 0;
    for (int i = 1; i < zCount; ++i)
        z[i] = echo[i] - kFitEmphasis * echo[i - 1];
    float mic[kFrames * kFrameSamples];
    double micEnergy = 0;
    float before = 0;
    for (int f = 0; f < frames; ++f) {
        const int16_t* m = micHistory[(frameNumber - uint32_t(frames - 1 - f)) % kMicFrames];
        for (int i = 0; i < kFrameSamples; ++i) {
            const int t = f * kFrameSamples + i;
            mic[t] = t == 0 ? 0.0f : float(m[i]) - kFitEmphasis * before;
            before = m[i];
            micEnergy += double(mic[t]) * mic[t];
        }
    }
    // How well the microphone fits the filter's echo read from zd on.
    auto fit = [&](const float* zd) {
        double product = 0, energy = 0;
        for (int t = 0; t < window; ++t) {
            product += double(mic[t]) * zd[t];
            energy += double(zd[t]) * zd[t];
        }
        return energy > 0 && micEnergy > 0 ? product / std::sqrt(energy * micEnergy) : 0.0;
    };
    double bestScore = 0;
    int bestD = 0;
    double scores[2 * kMostSpread + 1];
    for (int d = -spread; d <= spread; ++d) {
        // The microphone's sample t (from the window's start) against the filter's echo d later.
        const double score = fit(z + margin - d);
        scores[d + kMostSpread] = score;
        if (score > bestScore) {
            bestScore = score;
            bestD = d;
        }
    }
    // A filter that had not learnt the echo predicts nothing: the coarse change stands.
    if (bestScore < kFitting)
        return coarseChange;
    *fitted = true;
    // Fits an eighth of a sample apart around the best sample (the samples beside it included).
    double eighths[17];
    eighths[8] = bestScore;
    eighths[0] = bestD > -spread ? scores[bestD - 1 + kMostSpread] : 0.0;
    eighths[16] = bestD < spread ? scores[bestD + 1 + kMostSpread] : 0.0;
    int bestEighth = 0;
    float between[kFrames * kFrameSamples];
    for (int eighth = -7; eighth <= 7; ++eighth) {
        if (eighth == 0)
            continue;
        // The echo a fraction later: z at t - bestD - fraction + margin.
        const float fraction = float(eighth) / 8.0f;
        const int first = fraction > 0 ? margin - bestD - 1 : margin - bestD;
        float itaps[2 * kHalfTaps];
        interpolationTaps(fraction > 0 ? 1.0f - fraction : -fraction, itaps);
        for (int t = 0; t < window; ++t) {
            float sum = 0;
            const float* zt = z + first + t - (kHalfTaps - 1);
            for (int j = 0; j < 2 * kHalfTaps; ++j)
                sum += itaps[j] * zt[j];
            between[t] = sum;
        }
        const double score = fit(between);
        eighths[eighth + 8] = score;
        if (score > bestScore) {
            bestScore = score;
            bestEighth = eighth;
        }
    }
    // Between the eighths: the top of the parabola through the best one and its neighbours.
    const int i = bestEighth + 8;
    double offset = 0;
    if (i > 0 && i < 16) {
        const double curve = eighths[i - 1] - 2 * eighths[i] + eighths[i + 1];
        if (curve < 0)
            offset = std::max(-0.5, std::min(0.5, 0.5 * (eighths[i - 1] - eighths[i + 1]) / curve));
    }
    if (bestFit)
        *bestFit = bestScore;
    return coarseChange + bestD + (bestEighth + offset) / 8.0;
}

void EchoSuppressor::followChange(double change) {
    const double total = echoShift + double(echoFraction) + change;
    echoShift = int(std::lround(total));
    setFraction(float(total - echoShift));
}

void EchoSuppressor::startOver() {
    louderFrames = 0;
    held = false;
    ++resets;
    speex_echo_state_reset(echoState);
    int rate = kSampleRate;
    speex_echo_ctl(echoState, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
}

bool EchoSuppressor::echoBack() const {
    return estimator.frameFit() >= kBackFit && estimator.frameFit() >= estimator.frameFitElsewhere();
}

bool EchoSuppressor::mayLearn(bool moved) {
    using Heard = EchoDelayEstimator::Heard;
    if (held) {
        // Held while the echo is heard elsewhere or not at all. A move found or the echo back at its
        // place ends it, and so do a few frames that tell neither (the near end talking, say), after
        // which the filter works as usual.
        const Heard heard = estimator.heard();
        if (moved || echoBack()) {
            held = false;
        } else if (estimator.elsewhere() || heard == Heard::MicSilent) {
            unclearFrames = 0;
            if (++heldFrames >= kHeldFrames)
                startOver();
        } else if (heard != Heard::FarSilent && ++unclearFrames >= kUnclearFrames) {
            held = false;
        }
        if (held)
            ++heldTotal;
        return !held;
    }
    if (estimator.elsewhere()) {
        // The far end's signal is heard, but clearly elsewhere than the filter has it: the filter
        // must not learn that (periodic speech a few pitch periods off still half fits it).
        held = true;
        heldFrames = unclearFrames = 0;
        ++heldTotal;
        return false;
    }
    return true;
}

int EchoSuppressor::referenceStart(uint32_t frameNumber, int count) const {
    // The frame distance is signed (capture may lag or lead playback) and may be large after a gap:
    // reduce it first so that the product cannot overflow, then fold into the ring.
    const int64_t frames = int64_t(int32_t(frameNumber - lastFrameNumber)) % kRingSamples;
    const int64_t offset = (frames * count) % kRingSamples;
    int64_t start = (writeIndex + offset) % kRingSamples;
    if (start < 0)
        start += kRingSamples;
    return int(start);
}

void EchoSuppressor::copyReference(uint32_t frameNumber, int back, int16_t* out, int count) const {
    int at = (referenceStart(frameNumber, kFrameSamples) - back % kRingSamples + kRingSamples) % kRingSamples;
    for (int i = 0; i < count; ++i, at = (at + 1) % kRingSamples)
        out[i] = ring[at];
}

void EchoSuppressor::cancel(uint32_t frameNumber, int16_t* samples, int count) {
    if (count != kFrameSamples)
        return;
    const int start = referenceStart(frameNumber, count);
    // Captured audio the device lost skips frame numbers.
    if (micKept > 0 && frameNumber - lastCaptured > 1) {
        estimator.deviceGlitch();
        tuneFrames = kTuneFrames;
        backFrames = 0;
    }
    lastCaptured = frameNumber;
    keepMic(frameNumber, samples);
    // Samples of the ring from the reference on that were played: beyond them it holds a second ago.
    const int64_t ahead =
        anyPlayed ? (int64_t(int32_t(lastFrameNumber - frameNumber)) + 1) * kFrameSamples : 0;
    const int written = int(std::max<int64_t>(0, std::min<int64_t>(ahead, kRingSamples)));
    constexpr int d = EchoDelayEstimator::kDecimation;
    const EchoDelayEstimator::Finding found =
        estimator.capture(samples, coarse, kRingSamples / d, start / d, written / d);
    if (found.found && (found.lag < 0 || found.lag > kEchoReach)) {
        // An echo beyond the filter's reach: the reference is read where the filter holds it.
        echoShift = found.lag - kEchoHome;
        setFraction(0);
        ++echoMoves;
        KMT_LOG(kmt::logAudio, 2) << "echo canceller: the echo lies " << found.lag / 8
                                  << " ms after the device's account of the reference, out of the filter's "
                                     "reach: the reference follows it";
    } else if (found.moved) {
        // The echo moved: the reference moves with it, so that the filter's taps fit again.
        bool fitted;
        const int before = echoShift;
        followChange(exactChange(frameNumber, found.change, 6, 6, &fitted));
        const int change = echoShift - before;
        ++echoMoves;
        untold[untoldNext] = {frameNumber, change};
        untoldNext = (untoldNext + 1) % kUntoldMoves;
        untoldKept = std::min(untoldKept + 1, kUntoldMoves);
        KMT_LOG(kmt::logAudio, 2) << "echo canceller: the echo moved " << change
                                  << " samples (the device did not say so); the reference is read "
                                  << echoShift << " samples early now";
    }
    if (takenBack > 0 && int32_t(frameNumber - takeBackAt) >= kToldCheckFrames) {
        // The device's silence is its late account of the move only if the frames heard since fit
        // the filter's echo better with the move taken back; a glitch of its own moved the echo on.
        bool fittedBack = false, fittedStay = false;
        double back = 0, stay = 0;
        const double change = exactChange(frameNumber, -takenBack, 2, kToldCheckFrames, &fittedBack, &back);
        exactChange(frameNumber, 0, 2, kToldCheckFrames, &fittedStay, &stay);
        if (fittedBack && back > stay) {
            followChange(change);
            estimator.moveLag(-takenBack);
            KMT_LOG(kmt::logAudio, 2)
                << "echo canceller: the device told " << takenBack
                << " samples of the move; the reference is read " << echoShift << " samples early now";
        }
        takenBack = 0;
    }
    // After a glitch the device told, the echo may lie a few samples and a fraction off (a sound
    // server counts its silence at its own rate, its plugin's figures a little off): too little for
    // the estimate to call it a move, enough to cost a converged filter most of what it removes. Once
    // a few frames in a row hear the far end and nothing clearly elsewhere, the reference is set to
    // where the filter's echo fits them best.
    if (tuneFrames > 0) {
        --tuneFrames;
        const bool clear = estimator.heard() == EchoDelayEstimator::Heard::Learnt && !estimator.elsewhere();
        backFrames = clear ? backFrames + 1 : 0;
        if (backFrames >= 3) {
            bool fitted;
            const double change = exactChange(frameNumber, 0, kMostSpread, backFrames, &fitted);
            if (fitted) {
                tuneFrames = 0;
                if (std::abs(change) >= 1.0 / 16) {
                    followChange(change);
                    skipped = true;
                    KMT_LOG(kmt::logAudio, 2)
                        << "echo canceller: the echo lies " << change
                        << " samples off after the device's glitch; the reference follows it";
                }
            }
        }
    }
    // A reference read later than the device's account stays within what was played.
    const int shift = echoShift >= 0 ? echoShift : std::max(echoShift, std::min(0, kFrameSamples - written));
    int16_t reference[kFrameSamples];
    readReference(start - shift, reference, kFrameSamples);
    const double captured = energy(samples, kFrameSamples);
    const double measure = std::max(captured, previousCaptured);
    previousCaptured = captured;
    // A frame of digital silence while the far end plays is one the device lost and filled in: the
    // filter must not learn from it that the echo is gone, and the echo may lie elsewhere after it.
    lostFrames =
        captured == 0 && estimator.heard() != EchoDelayEstimator::Heard::FarSilent ? lostFrames + 1 : 0;
    if (lostFrames > 0) {
        tuneFrames = kTuneFrames;
        backFrames = 0;
    }
    if (lostFrames > kLostFramesLearnt) {
        skipped = true;
        return;
    }
    if (!mayLearn(found.moved)) {
        // The frame goes out as captured, and the filter does not see it.
        skipped = true;
        return;
    }
    if (skipped || found.moved)
        refill(frameNumber, shift, found.moved);
    int16_t out[kFrameSamples];
    speex_echo_cancellation(echoState, samples, reference, out);
    // Of a frame the device filled with silence the silence goes out: the filter's output would be
    // its echo estimate turned over, the far end's own voice sent back.
    if (lostFrames > 0)
        return;
    const double left = energy(out, kFrameSamples);
    // Cancelling takes away what the speaker put into the microphone; it never adds. An output
    // clearly louder than the microphone goes out as captured: its reference may even be our own
    // voice that a far end sends back, and the filter would then feed on its own output until the
    // frames clip. The canceller's own input filtering carries a little of a frame into the next,
    // so the measure is the louder of this captured frame and the one before.
    // A moment of such frames is the echo path disturbed (a device glitch: the microphone missed
    // what the reference holds); the converged filter stays, as it fits again right after. Output
    // louder for longer is the filter gone astray: it starts over.
    if (left > kLouderThanCaptured * measure + kAudibleEnergy) {
        if (++louderFrames >= kAstrayFrames)
            startOver();
        return;
    }
    if (louderFrames > 0)
        --louderFrames;
    std::memcpy(samples, out, sizeof out);
}

} // namespace kbrphone
