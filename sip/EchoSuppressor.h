// The echo canceller of one audio run: remembers the last second of played audio and removes its
// echo from the captured frames with the speexdsp echo canceller.
#pragma once

#include <cstdint>

struct SpeexEchoState_;

namespace kbrphone {

class EchoSuppressor {
public:
    static constexpr int kRingSamples = 8000;
    static constexpr int kFrameSamples = 160;
    static constexpr int kFilterSamples = 800;
    static constexpr int kSampleRate = 8000;

    EchoSuppressor();
    ~EchoSuppressor();
    EchoSuppressor(const EchoSuppressor&) = delete;
    EchoSuppressor& operator=(const EchoSuppressor&) = delete;

    // A frame handed to the speaker: stored in the ring. Frame numbers skipped since the last frame
    // (the speaker played silence for them) are stored as silence.
    void played(uint32_t frameNumber, const int16_t* samples, int count);
    // The speaker played silence in place of count samples of frame frameNumber from offset on (an
    // underrun, a frame the call did not produce): the ring holds silence there. A frame not stored
    // yet is stored as silence.
    void silenced(uint32_t frameNumber, int offset, int count);
    // A captured frame: the echo of what was played is cancelled in place. Frames of another size
    // than the canceller's frame pass unchanged.
    void cancel(uint32_t frameNumber, int16_t* samples, int count);

    // Where the far-end reference of a captured frame starts in the ring; always within it.
    int referenceStart(uint32_t frameNumber, int count) const;
    // count samples of the ring from back samples before the reference of a captured frame on: what
    // the filter sees of what was played (back up to kFilterSamples).
    void copyReference(uint32_t frameNumber, int back, int16_t* out, int count) const;
    int getWriteIndex() const { return writeIndex; }
    uint32_t getLastFrameNumber() const { return lastFrameNumber; }
    // The filter resets after its output stayed louder than the microphone (gone astray).
    int getResets() const { return resets; }

    // Frames of output louder than the microphone, net of those that were not, that reset the
    // filter: a disturbance of the echo path shorter than this (a glitch of the audio device) keeps
    // the converged filter.
    static constexpr int kAstrayFrames = 25;

private:
    int16_t ring[kRingSamples];
    int writeIndex;
    uint32_t lastFrameNumber;
    SpeexEchoState_* echoState;
    double previousCaptured = 0;
    bool anyPlayed = false;
    int louderFrames = 0;
    int resets = 0;
};

} // namespace kbrphone
