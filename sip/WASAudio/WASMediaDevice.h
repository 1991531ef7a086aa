// The open audio device of a call: a render and a capture stream in shared event mode, served by
// one audio thread that fills the render buffer from the consumer's getFrame and hands captured
// frames to its putFrame, converting with the converters of AudioConverter.h.
#pragma once

#include "MediaChannel.h"
#include "MediaManager.h"
#include "WASAudio/AudioConverter.h"
#include "WASAudio/WASMediaManager.h"
#include "kmt/thread.h"
#include "plat/audio.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace wasmedia {

// The streams are served by the audio thread alone; the level methods, called from other threads,
// touch only the endpoints' volume.
class WASMediaDevice : public MediaDevice {
public:
    // Opens both streams (not started); throws std::runtime_error when either cannot be set up.
    WASMediaDevice(const std::string& input, const std::string& output, MediaChannel* consumer,
                   int frameSamples, int sampleRate);
    ~WASMediaDevice() override;

    void start() override;
    void stop() override;
    void setInputLevel(float level) override;
    float getInputLevel() override;
    void setOutputLevel(float level) override;
    float getOutputLevel() override;

    class AudioThread : public kmt::Thread {
    public:
        explicit AudioThread(WASMediaDevice* d) : device(d) {}
        void run() override;

    private:
        WASMediaDevice* device;
    };

    // Capture packets processed since creation.
    int getCapturedPackets() const { return capturedPackets.load(); }
    bool dumpOpen() const { return dump != nullptr; }
    // Numbers the capture dump files of the process, 0 to 9.
    static std::atomic<int> captureDumpCounter;

private:
    struct Event {
        plat::HANDLE handle = nullptr;
        ~Event() {
            if (handle)
                plat::CloseHandle(handle);
        }
    };

    void setupRender();
    void setupCapture();
    void createOutputConverter(const plat::WAVEFORMATEX* format);
    void createInputConverter(const plat::WAVEFORMATEX* format);
    void renderFill();
    // The speaker played deviceFrames of silence (an underrun): as much engine time is skipped.
    void skipRender(uint64_t deviceFrames);
    uint32_t nextRenderFrame();
    // The device lost deviceFrames of captured audio: the frame numbers skip as much.
    void skipCapture(uint64_t deviceFrames);
    void captureDrain();
    void openDump();
    void closeDump();
    void dumpWrite(const void* data, size_t bytes);
    void runThread();

    AudioThread audioThread;
    Event stopEvent;
    ComRef<plat::IMMDevice> outputEndpoint;
    ComRef<plat::IAudioClient> renderAudioClient;
    ComRef<plat::IAudioRenderClient> renderClient;
    Event renderEvent;
    // The render buffer's size, fixed once the client is initialized.
    plat::UINT renderBufferFrames = 0;
    // The render stream's position (every frame the speaker played, silence included), its rate,
    // and what the engine wrote and skipped, in device frames; the engine time of a skip not yet a
    // whole sample (in units of 1 / device rate).
    ComRef<plat::IAudioClock> renderClock;
    plat::ULONGLONG renderClockFrequency = 0;
    int renderRate = 0;
    uint64_t renderWritten = 0;
    uint64_t renderSkipped = 0;
    uint64_t renderSkipRest = 0;
    std::unique_ptr<OutputConverter> outputConverter;
    std::string inputName;
    ComRef<plat::IMMDevice> inputEndpoint;
    ComRef<plat::IAudioClient> captureAudioClient;
    ComRef<plat::IAudioCaptureClient> captureClient;
    Event captureEvent;
    // The device position the next capture packet should start at; a later one leaves a gap.
    uint64_t expectedCapturePosition = 0;
    plat::REFERENCE_TIME captureBufferDuration = 0;
    std::unique_ptr<InputConverter> inputConverter;
    int frameSamples;
    int sampleRate;
    MediaChannel* consumer;
    FILE* dump = nullptr;
    int dumpBytesPerFrame = 0;
    std::atomic<int> capturedPackets{0};

    // Silence pushed through the input converter for a gap in the capture stream, and the longest
    // gap it fills, in device frames.
    std::vector<uint8_t> captureSilence;
    uint32_t captureGapLimit = 0;
    int captureBlockAlign = 0;
    int captureRate = 0;
};

} // namespace wasmedia
