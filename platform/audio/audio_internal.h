// Internals of the audio facility: endpoints and the device I/O of a stream, which each back end
// provides, and the shared audio client that paces a stream by its device period.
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
    // Called once when the stream starts, and when it stops.
    virtual void start() {}
    virtual void stop() {}
    // Render: frames the device plays in this period (interleaved, in the mix format); returns how
    // many of them it took, from the first on. A device whose buffer is full takes fewer: the rest
    // stay queued in the stream and go first in its next period.
    virtual UINT play(const BYTE* data, UINT frames, int64_t timeNs) {
        (void)data;
        (void)timeNs;
        return frames;
    }
    // Capture: fills the frames recorded in this period; returns how many it filled, from the first
    // on. A device that is late delivers fewer: the stream's packet and position take only those.
    virtual UINT record(BYTE* data, UINT frames, int64_t timeNs) {
        (void)data;
        (void)timeNs;
        return frames;
    }
    // True when the device paces the stream itself (a blocking device); false: the clock paces it.
    virtual bool blocks() const { return false; }
    // True once the device has failed past mending: the stream is invalidated.
    virtual bool failed() const { return false; }
    // What the device itself played or recorded beyond the frames the stream handed to it (took
    // from it), in frames: a sound card's silence after an underrun, frames its capture overruns
    // lost. It only grows. The stream's clock position, and a capture packet's, is those frames
    // plus this.
    virtual int64_t positionAdjustment() const { return 0; }
    // True once (the call consumes it) after the device restarted from an underrun (render) or an
    // overrun (capture) in the last period. The time it stood stopped is counted in
    // positionAdjustment up to the restart, the periods the stream's clock had overdue included: the
    // clock lets go of those instead of running them back to back, which would only queue them
    // behind the restart (or wait for the card's frames one period at a time).
    virtual bool restarted() { return false; }
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
public:
    Endpoint(std::string id_, std::string name_, EDataFlow flow_)
        : id(std::move(id_)), name(std::move(name_)), flow(flow_) {}
    virtual ~Endpoint() = default;

    // The shared-mode format; false when the device cannot be opened.
    virtual HRESULT mixFormat(WAVEFORMATEXTENSIBLE& format) = 0;
    // The device I/O of a new stream in format with the given period.
    virtual HRESULT openIo(const WAVEFORMATEXTENSIBLE& format, UINT periodFrames,
                           std::unique_ptr<StreamIo>& io) = 0;
    // Period in 100-ns units.
    virtual REFERENCE_TIME defaultPeriod() const { return 100000; }
    virtual REFERENCE_TIME minimumPeriod() const { return 30000; }
    // The smallest render buffer, in periods.
    virtual UINT renderBufferPeriods() const { return 2; }
    virtual bool present() const { return !gone.load(); }
    // Called when a stream on the endpoint starts (the simulation schedules vanishing from it).
    virtual void streamStarted() {}
    // The device clock the endpoint's streams share (render and capture of one sound card); empty:
    // each stream runs on its own clock.
    virtual std::string clockName() const { return ""; }

    // Volume in the device's own mixer where there is one; false to keep it here.
    virtual bool setMixerVolume(float) { return false; }
    virtual bool getMixerVolume(float&) { return false; }

    const std::string id;
    const std::string name;
    const EDataFlow flow;
    std::atomic<bool> gone{false};
    // Frames queued in the render buffer when its last stream started (-1: none started).
    std::atomic<int> paddingAtStart{-1};
    // The driver's late reader: the stream signals no event until the speaker has played this many
    // frames of silence (render), or this many captured frames were lost (capture).
    std::atomic<int64_t> heldFrames{0};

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
// The simulation and ALSA back ends.
Backend& simBackend();
Backend* alsaBackend(); // null when this build or machine has no ALSA
bool alsaHasSoundCard();

// An injected failure for call on endpoint (S_OK when none); counts the call.
HRESULT injected(const char* call, const std::string& endpointName);

void addFailure(const std::string& call, const std::string& endpoint, HRESULT result, int count);
void clearFailures();

// The stream clock: steady nanoseconds, or the manual clock of the tests.
int64_t clockNowNs();
bool manualClock();
void setManualClock(bool on);
// Advances the manual clock by periodNs and steps every started stream once.
void stepAll(int64_t periodNs);
// The manual clock moves on by ns without a step.
void passTime(int64_t ns);
// Waits (at most timeoutMs) until no stream is busy; false on time-out.
bool waitIdle(int timeoutMs);
int stepperCount();

// Streams that the manual clock steps.
class Stepper {
public:
    virtual void step(int64_t timeNs) = 0;
    // True while the stream's reader has not served the last period yet.
    virtual bool busy() = 0;
    // Render streams step before capture streams in a period.
    virtual bool renders() const = 0;

protected:
    ~Stepper() = default;
};
void addStepper(Stepper* s);
void removeStepper(Stepper* s);

// The clock of one device: the streams that join it (render and capture of one sound card) are
// stepped in one pass a period, render first, each with the period's place on the sample clock; a
// late pass is caught up pass by pass, so both directions are delayed together and stay in order.
// A pass caught up waits until the readers have served the one before (at most half a period).
class DeviceClock {
public:
    // The running clock of that name and period, or a new one; the stepper is stepped from its next
    // pass on.
    static std::shared_ptr<DeviceClock> join(const std::string& name, int64_t periodNs, Stepper* s);
    // Returns once the stepper is no longer stepped; the clock ends with its last stepper.
    void leave(Stepper* s);
    // A stepper's reader has served its period (called without the stepper's own lock held).
    void served();
    ~DeviceClock();

private:
    DeviceClock(std::string key, int64_t periodNs);
    void run();
    // Whether a stepper's reader has not served its period yet; under lock.
    bool readersBusy() const;

    const std::string key;
    const int64_t periodNs;
    std::mutex lock;
    std::condition_variable wake;
    std::vector<Stepper*> steppers;
    bool stopping = false;
    // Set while a late clock waits for its readers: only then is a reader's word awaited.
    std::atomic<bool> catchingUp{false};
    std::thread thread;
};

// Helpers for formats.
WAVEFORMATEXTENSIBLE makeFormat(DWORD rate, WORD channels, WORD bits, bool isFloat);
// Writes mono value v (-1..1, clamped) into every channel of one frame at out.
void writeFrame(const WAVEFORMATEXTENSIBLE& format, BYTE* out, double v);
// The average of the channels of one frame, -1..1.
double readFrame(const WAVEFORMATEXTENSIBLE& format, const BYTE* in);
bool isFloatFormat(const WAVEFORMATEX& format);
// Multiplies frames interleaved frames at data (in format) by gain, clamped to full scale.
void scaleSamples(const WAVEFORMATEXTENSIBLE& format, BYTE* data, UINT frames, float gain);
// The volumes a stream on endpoint plays at: endpoint volume times the lowest session volume
// (the engine's session, when it is the only one); capture: the endpoint volume.
float renderGain(Endpoint& endpoint);
float captureGain(Endpoint& endpoint);

// A note of a back end (see setAudioNoteSink).
void note(int level, const std::string& text);

IMMDevice* newDevice(const EndpointPtr& endpoint);

} // namespace audio
} // namespace plat
