// Internals of the audio facility, shared by audio.cpp and the back ends (audio_sim.cpp,
// audio_alsa.cpp). A back end provides endpoints and, per stream, the device I/O; audio.cpp holds
// the audio client that runs a stream one device period at a time, the clocks that pace it (its
// own, one shared by a sound card's streams, or the tests' manual clock), failure injection and
// the sample format helpers.
#pragma once

#include "plat/audio.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

namespace plat {
namespace audio {

// The device side of one stream: where rendered frames go and captured frames come from.
class StreamIo {
public:
    virtual ~StreamIo() = default;
    // Called when the stream starts and when it stops.
    virtual void start() {}
    virtual void stop() {}
    // Render: hands the device this period's frames (interleaved, in the mix format); returns how
    // many it took, counted from the first. A device whose buffer is full takes fewer; the rest stay
    // queued in the stream and go first in its next period.
    virtual UINT play(const BYTE* data, UINT frames, int64_t timeNs) {
        (void)data;
        (void)timeNs;
        return frames;
    }
    // Capture: fills data with the frames recorded in this period; returns how many it filled,
    // counted from the first. A late device delivers fewer, and the stream's packet and position
    // count only those.
    virtual UINT record(BYTE* data, UINT frames, int64_t timeNs) {
        (void)data;
        (void)timeNs;
        return frames;
    }
    // True when the device paces the stream itself (a blocking device); false when a clock does.
    virtual bool blocks() const { return false; }
    // True once the device has failed past mending; the stream is then invalidated.
    virtual bool failed() const { return false; }
    // Frames the device played or recorded beyond those the stream handed to it (took from it): a
    // sound card's silence after an underrun, the frames its capture overruns lost. It only grows.
    // The stream's clock position, and a capture packet's, are the frames handed over plus this.
    virtual int64_t positionAdjustment() const { return 0; }
    // True, once per restart (the call clears it), when the device restarted from an underrun
    // (render) or an overrun (capture) in the last period. positionAdjustment already counts the
    // time it stood stopped, including the periods the stream's clock fell behind by, so the clock
    // skips those periods: run back to back they would only queue behind the restart, or wait for
    // the card's frames one period at a time.
    virtual bool restarted() { return false; }
};

// An audio endpoint as a back end serves it: its identity, format and periods, the device I/O of
// its streams, and the volumes the process keeps for it.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
public:
    Endpoint(std::string id_, std::string name_, EDataFlow flow_)
        : id(std::move(id_)), name(std::move(name_)), flow(flow_) {}
    virtual ~Endpoint() = default;

    // The shared-mode format; a failure when the device cannot be opened.
    virtual HRESULT mixFormat(WAVEFORMATEXTENSIBLE& format) = 0;
    // Opens the device I/O of a new stream in format with the given period.
    virtual HRESULT openIo(const WAVEFORMATEXTENSIBLE& format, UINT periodFrames,
                           std::unique_ptr<StreamIo>& io) = 0;
    // Device periods in 100-ns units (10 ms and 3 ms unless the back end says otherwise).
    virtual REFERENCE_TIME defaultPeriod() const { return 100000; }
    virtual REFERENCE_TIME minimumPeriod() const { return 30000; }
    // The smallest render buffer, in periods.
    virtual UINT renderBufferPeriods() const { return 2; }
    virtual bool present() const { return !gone.load(); }
    // Called when a stream on the endpoint starts; the simulation times a vanishing from it.
    virtual void streamStarted() {}
    // The device clock the endpoint's streams share (render and capture of one sound card); empty
    // when each stream runs on its own clock.
    virtual std::string clockName() const { return ""; }

    // The volume in the device's own mixer; false when there is none and the volume is kept here.
    virtual bool setMixerVolume(float) { return false; }
    virtual bool getMixerVolume(float&) { return false; }

    const std::string id;
    const std::string name;
    const EDataFlow flow;
    std::atomic<bool> gone{false};
    // Frames queued in the render buffer when its last stream started (-1: none started).
    std::atomic<int> paddingAtStart{-1};
    // A late reader (audiosim::holdReader): the stream signals no event until the speaker has
    // played this many frames of silence (render), or this many captured frames were lost (capture).
    std::atomic<int64_t> heldFrames{0};

    // The endpoint volume (used where the device has no mixer) and the session volumes by session
    // GUID, under volumeLock.
    std::mutex volumeLock;
    float endpointVolume = 1.0f;
    std::map<GUID, float> sessionVolumes;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// A back end: its endpoints in enumeration order, present or not, and the default of each flow.
class Backend {
public:
    virtual ~Backend() = default;
    virtual const char* name() const = 0;
    virtual std::vector<EndpointPtr> endpoints() = 0;
    virtual EndpointPtr defaultEndpoint(EDataFlow flow) = 0;
};

// The back end of the process (chosen on first use).
Backend& backend();
Backend& simBackend();
Backend* alsaBackend(); // null when this build or machine has no ALSA
bool alsaHasSoundCard();

// The failure injected for call on the endpoint, S_OK when there is none; counts the call against
// the failure's count.
HRESULT injected(const char* call, const std::string& endpointName);

void addFailure(const std::string& call, const std::string& endpoint, HRESULT result, int count);
void clearFailures();

// The stream clock in nanoseconds: the steady clock, or the tests' manual clock.
int64_t clockNowNs();
bool manualClock();
void setManualClock(bool on);
// Advances the manual clock by periodNs and steps every started stream once, render streams first.
void stepAll(int64_t periodNs);
// Advances the manual clock by ns without a step.
void passTime(int64_t ns);
// Waits (at most timeoutMs) until no stream is busy; false on time-out.
bool waitIdle(int timeoutMs);
int stepperCount();

// A stream as a clock steps it: the manual clock or a DeviceClock.
class Stepper {
public:
    virtual void step(int64_t timeNs) = 0;
    // True while the stream's reader has not yet served the last period.
    virtual bool busy() = 0;
    // Render streams step before capture streams in a period.
    virtual bool renders() const = 0;

protected:
    ~Stepper() = default;
};
void addStepper(Stepper* s);
void removeStepper(Stepper* s);

// The clock of one device. The streams that join it (render and capture of one sound card) are
// stepped in one pass per period, render first, each stamped with the period's place on the sample
// clock. A late clock catches up pass by pass, so both directions are delayed together and stay in
// order; while catching up, a pass waits until the readers have served the one before (at most
// half a period).
class DeviceClock {
public:
    // Adds the stepper to the running clock of that name and period, or to a new one, from its next
    // pass on; returns the clock.
    static std::shared_ptr<DeviceClock> join(const std::string& name, int64_t periodNs, Stepper* s);
    // Removes the stepper and returns once it is no longer stepped; the clock ends with its last
    // stepper.
    void leave(Stepper* s);
    // Tells the clock a stepper's reader has served its period. Call it without the stepper's own
    // lock held.
    void served();
    ~DeviceClock();

private:
    DeviceClock(std::string key, int64_t periodNs);
    void run();
    // Whether some stepper's reader has not yet served its period; called under lock.
    bool readersBusy() const;

    const std::string key;
    const int64_t periodNs;
    std::mutex lock;
    std::condition_variable wake;
    std::vector<Stepper*> steppers;
    bool stopping = false;
    // True while a clock that is catching up waits for its readers; only then does served() wake
    // it.
    std::atomic<bool> catchingUp{false};
    std::thread thread;
};

// Sample formats.
WAVEFORMATEXTENSIBLE makeFormat(DWORD rate, WORD channels, WORD bits, bool isFloat);
// Writes mono value v (-1..1, clamped) into every channel of one frame at out.
void writeFrame(const WAVEFORMATEXTENSIBLE& format, BYTE* out, double v);
// The average of the channels of one frame, -1..1.
double readFrame(const WAVEFORMATEXTENSIBLE& format, const BYTE* in);
bool isFloatFormat(const WAVEFORMATEX& format);
// Multiplies the given number of interleaved frames at data by gain, clamped to full scale
// (float, 8, 16 and 32 bits; samples of other widths are left as they are).
void scaleSamples(const WAVEFORMATEXTENSIBLE& format, BYTE* data, UINT frames, float gain);
// The gain of a render stream on the endpoint: the endpoint volume times the lowest session volume
// (the engine's own when its session is the only one). Capture streams take the endpoint volume.
float renderGain(Endpoint& endpoint);
float captureGain(Endpoint& endpoint);

// Sends a back end's note to the sink set with setAudioNoteSink, else to stderr.
void note(int level, const std::string& text);

// A new device object for the endpoint, holding one reference for the caller.
IMMDevice* newDevice(const EndpointPtr& endpoint);

} // namespace audio
} // namespace plat
