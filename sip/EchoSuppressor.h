// The echo canceller of one audio run: remembers the last second of played audio and removes its
// echo from the captured frames with the speexdsp echo canceller. The device's account of what the
// speaker played places the reference; where the echo is found elsewhere (a move the device did not
// report, an echo beyond the filter's reach, a glitch that left it a few samples off), the reference
// is read that much earlier or later, to a fraction of a sample, so that the taps the filter learnt
// fit again at once.
#pragma once

#include "EchoDelayEstimator.h"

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

    // Where the far-end reference of a captured frame starts in the ring by the device's account;
    // always within it.
    int referenceStart(uint32_t frameNumber, int count) const;
    // Samples the reference is read earlier than the device's account says, as the echo was found
    // (negative: later).
    int getEchoShift() const { return echoShift; }
    // Moves of the echo followed, and the echo found beyond the filter's reach (diagnostics).
    int getEchoMoves() const { return echoMoves; }
    // Captured frames that went out as captured while the filter was held (diagnostics).
    int getHeldFrames() const { return heldTotal; }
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

    // An echo whose main path lies before the reference or more than kEchoReach samples into it
    // leaves the filter no room for the room's reflections: the reference is then read so that the
    // main path lies kEchoHome samples into the filter.
    static constexpr int kEchoReach = 480;
    static constexpr int kEchoHome = 80;

    // A reference read between samples is interpolated with a windowed sinc of this many taps.
    static constexpr int kInterpolationTaps = 64;

private:
    // A played frame into the ring (silence for the frame numbers skipped before it).
    void store(uint32_t frameNumber, const int16_t* samples, int count);
    // The decimated copy of ring samples [start, start + count) is made anew.
    void coarseChanged(int start, int count);
    // The reference shift that follows an echo moved by about coarseChange samples (within spread),
    // to an eighth of a sample, fitted over the last mostFrames captured frames at most; fitted tells
    // whether the filter's echo fitted the microphone at all (if not, coarseChange is returned), and
    // bestFit how well (normalised correlation).
    double exactChange(uint32_t frameNumber, int coarseChange, int spread, int mostFrames, bool* fitted,
                       double* bestFit = nullptr);
    // The reference moves by change samples (a fraction of a sample included).
    void followChange(double change);
    // count samples of the reference from ring position start on, read echoFraction samples earlier.
    void readReference(int start, int16_t* out, int count) const;
    // The part of a sample the reference is read earlier still, and the interpolation it takes.
    void setFraction(float fraction);
    void keepMic(uint32_t frameNumber, const int16_t* samples);
    // The net of the recent moves the device did not tell: what a late account of it would say.
    int untoldNet() const;
    // Whether the filter may learn from this captured frame, and the hold that keeps it from
    // learning while the echo is heard elsewhere or not at all.
    bool mayLearn(bool moved);
    // This captured frame heard the echo where the filter has it.
    bool echoBack() const;
    // The filter's memory of the reference made anew for captured frame frameNumber, its reference
    // read shift samples early: emptied, and after a move the frames before replayed.
    void refill(uint32_t frameNumber, int shift, bool moved);
    // The filter gone astray starts over.
    void startOver();
    // count samples of the ring from ring position start on (folded into the ring).
    void readRing(int start, int16_t* out, int count) const;

    int16_t ring[kRingSamples];
    float coarse[kRingSamples / EchoDelayEstimator::kDecimation];
    EchoDelayEstimator estimator;
    int echoShift = 0;
    // The part of a sample the reference is read earlier still (-0.5 to 0.5): a sound server moves
    // the echo by what its own rate counts.
    float echoFraction = 0;
    float fractionTaps[kInterpolationTaps] = {};
    int echoMoves = 0;
    // Silence the device counted since the last frame played; the last moves the canceller followed
    // on its own (captured frame, samples), newest at untoldNext - 1; the shift the device may have
    // told late, taken back a few captured frames after the frame played after its silence if those
    // frames fit the filter's echo better without it.
    int reportedSilence = 0;
    struct UntoldMove {
        uint32_t frame;
        int change;
    };
    static constexpr int kUntoldMoves = 8;
    UntoldMove untold[kUntoldMoves] = {};
    int untoldNext = 0;
    int untoldKept = 0;
    int takenBack = 0;
    uint32_t takeBackAt = 0;
    // The last captured frames as the microphone heard them, by frame number.
    static constexpr int kMicFrames = 8;
    int16_t micHistory[kMicFrames][kFrameSamples];
    uint32_t micNumbers[kMicFrames];
    int micKept = 0;
    uint32_t lastCaptured = 0;
    // Frames the filter did not see since it last did: its memory of the reference is behind.
    bool skipped = false;
    // While held, the filter learns nothing: the echo is heard elsewhere (it moved, and the move is
    // not yet sure) or not at all. Frames go out as captured.
    bool held = false;
    int heldFrames = 0;
    int unclearFrames = 0;
    int heldTotal = 0;
    // After a glitch the device told: frames left to tune the reference to a fraction of a sample,
    // and captured frames in a row that heard the echo at its place.
    static constexpr int kTuneFrames = 25;
    int tuneFrames = 0;
    int backFrames = 0;
    // Captured frames of digital silence in a row while the far end played.
    int lostFrames = 0;
    int writeIndex;
    uint32_t lastFrameNumber;
    SpeexEchoState_* echoState;
    double previousCaptured = 0;
    bool anyPlayed = false;
    int louderFrames = 0;
    int resets = 0;
};

} // namespace kbrphone
