#include "EchoSuppressor.h"

#include <speex/speex_echo.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kbrphone {

namespace {
// 1 dB.
constexpr double kLouderThanCaptured = 1.26;
// A frame at -50 dBFS: below it the canceller's filtering of near silence is no sign of trouble.
constexpr double kAudibleEnergy = 100.0 * 100.0 * EchoSuppressor::kFrameSamples;

double energy(const int16_t* samples, int count) {
    double sum = 0;
    for (int i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    return sum;
}
} // namespace

EchoSuppressor::EchoSuppressor() : writeIndex(0), lastFrameNumber(0) {
    std::memset(ring, 0, sizeof ring);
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
    // Frames skipped ahead of this one were played as silence: the ring keeps its place in time.
    const int32_t ahead = int32_t(frameNumber - lastFrameNumber);
    if (anyPlayed && ahead > 1) {
        const int64_t gap = std::min<int64_t>(int64_t(ahead - 1) * count, kRingSamples);
        for (int64_t done = 0; done < gap;) {
            const int n = int(std::min<int64_t>(gap - done, kRingSamples - writeIndex));
            std::memset(ring + writeIndex, 0, sizeof(int16_t) * size_t(n));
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
    writeIndex = (writeIndex + count) % kRingSamples;
    lastFrameNumber = frameNumber;
}

void EchoSuppressor::silenced(uint32_t frameNumber, int offset, int count) {
    if (offset < 0 || count <= 0 || offset >= kFrameSamples)
        return;
    count = std::min(count, kFrameSamples - offset);
    const int32_t behind = int32_t(lastFrameNumber - frameNumber);
    if (!anyPlayed || behind < 0) {
        // Not stored yet: the whole frame is stored as silence (skipped ones before it too).
        const int16_t zeros[kFrameSamples] = {};
        played(frameNumber, zeros, kFrameSamples);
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
    const int16_t* reference = ring + start;
    int16_t wrapped[kFrameSamples];
    if (start + count > kRingSamples) {
        const int first = kRingSamples - start;
        std::memcpy(wrapped, ring + start, sizeof(int16_t) * first);
        std::memcpy(wrapped + first, ring, sizeof(int16_t) * (count - first));
        reference = wrapped;
    }
    int16_t out[kFrameSamples];
    speex_echo_cancellation(echoState, samples, reference, out);
    // Cancelling takes away what the speaker put into the microphone; it never adds. An output
    // clearly louder than the microphone goes out as captured: its reference may even be our own
    // voice that a far end sends back, and the filter would then feed on its own output until the
    // frames clip. The canceller's own input filtering carries a little of a frame into the next,
    // so the measure is the louder of this captured frame and the one before.
    // A moment of such frames is the echo path disturbed (a device glitch: the microphone missed
    // what the reference holds); the converged filter stays, as it fits again right after. Output
    // louder for longer is the filter gone astray: it starts over.
    const double captured = energy(samples, kFrameSamples);
    const double measure = std::max(captured, previousCaptured);
    previousCaptured = captured;
    if (energy(out, kFrameSamples) > kLouderThanCaptured * measure + kAudibleEnergy) {
        if (++louderFrames >= kAstrayFrames) {
            louderFrames = 0;
            ++resets;
            speex_echo_state_reset(echoState);
            int rate = kSampleRate;
            speex_echo_ctl(echoState, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
        }
        return;
    }
    if (louderFrames > 0)
        --louderFrames;
    std::memcpy(samples, out, sizeof out);
}

} // namespace kbrphone
