// Where the far end's signal lies in the microphone, found from the signals themselves: the echo
// canceller's guard against a device that moves its speaker without saying so (a sound server that
// ran a stream dry, a latency that changed, a headset whose path is longer than the filter).
//
// Both signals are kept at a quarter of the call's rate. For each captured frame the normalised
// cross-correlation of the microphone with the played audio is accumulated over lags from a little
// before the device's account of the reference to half a second after it, with a memory of a few
// tenths of a second. A lag is taken as the echo's place once one peak stands clearly above every
// other lag, and stays so for several frames in a row: a periodic far end (a ring-back tone, a
// steady tone) gives many equal peaks and nothing is taken; noise or speech at the microphone lowers
// the correlation everywhere and nothing is taken either. Frames where the far end is silent or the
// near end is louder than anything the far end played are not learnt from.
//
// All state is fixed-size: nothing is allocated or locked per frame.
#pragma once

#include <cstdint>

namespace kbrphone {

class EchoDelayEstimator {
public:
    static constexpr int kDecimation = 4;
    static constexpr int kFrameSamples = 160;
    static constexpr int kCoarseFrame = kFrameSamples / kDecimation;
    // Lags searched, in samples of the call (8000 Hz) after the device's account of the reference.
    static constexpr int kMinLag = -240;
    static constexpr int kMaxLag = 4000;
    static constexpr int kCoarseLags = (kMaxLag - kMinLag) / kDecimation + 1;

    // What a captured frame told.
    struct Finding {
        // A lag was taken for the first time (found), or the echo moved away from the lag taken before.
        bool found = false;
        bool moved = false;
        // The lag now, in samples (a multiple of kDecimation), and how far it moved.
        int lag = 0;
        int change = 0;
    };

    EchoDelayEstimator();

    // One captured frame, as the microphone heard it (kFrameSamples), and the played audio around its
    // reference: the decimated copy of the played ring (ringSize samples at the quarter rate), where
    // the frame's reference starts in it (device's account), and how many of its samples from there
    // on were played already (beyond them the ring holds audio of a second ago).
    Finding capture(const int16_t* mic, const float* coarseRing, int ringSize, int coarseStart,
                    int coarseWritten);

    // The device's account of the reference moved by change samples (positive: the echo lies that
    // much later against it): what was learnt moves along.
    void moveLag(int change);

    // The device told a glitch: what was learnt before it may no longer show where the echo lies (a
    // sound server's figures are often a little off), so the estimate starts learning anew.
    void deviceGlitch();

    // What the last frame was to the estimate.
    enum class Heard {
        FarSilent, // the far end played nothing within the lags
        MicSilent, // it did, and the microphone heard nothing of it
        NearTalks, // the microphone was louder than anything the far end played
        Learnt,    // learnt from
    };
    Heard heard() const { return lastHeard; }

    // The echo is heard clearly at another lag than the one taken, not yet long enough to be taken.
    bool elsewhere() const { return lastElsewhereClear; }
    static int lagOf(int p) { return kMaxLag - p * kDecimation; }
    // How well this frame's microphone matched the reference at the echo's lag, and at the best
    // other lag (squared normalised correlation, 0..1), or -1 where it could not tell (no lag yet,
    // nothing to learn from).
    float frameFit() const { return lastFrameFit; }
    float frameFitElsewhere() const { return lastElsewhere; }

private:
    // Accumulated correlation of microphone and reference per lag, reference energy per lag, and
    // microphone energy. Index p stands for lag kMaxLag - p * kDecimation (the segment then runs
    // forward in the inner loop).
    float correlation[kCoarseLags];
    float referenceEnergy[kCoarseLags];
    float micEnergy = 0;
    // The same with a short memory.
    float fastCorrelation[kCoarseLags];
    float fastReferenceEnergy[kCoarseLags];
    float fastMicEnergy = 0;
    // The frame's reference segment, pre-emphasised, and the frame's correlation per lag.
    float segment[kCoarseLags + kCoarseFrame];
    float frameCorrelation[kCoarseLags];
    float previousMic = 0;
    int learntFrames = 0;

    bool haveLag = false;
    int currentLag = 0; // index p of the lag taken
    int candidate = -1; // index of a lag seen as the echo's place in frames before, not taken yet
    int candidateFrames = 0;
    float lastFrameFit = -1, lastElsewhere = -1;
    Heard lastHeard = Heard::FarSilent;
    bool lastElsewhereClear = false;
};

} // namespace kbrphone
