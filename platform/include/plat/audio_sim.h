// Test driver of the simulated audio endpoints: configures endpoints, failures, vanishing devices
// and speaker moves from within a test, runs the streams on a manual clock, and reads back what the
// speakers played. The environment variables that configure the same things at start-up are listed
// in plat/audio.h.
#pragma once

#include "plat/audio.h"

#include <string>
#include <vector>

namespace plat {
namespace audiosim {

// Reads the environment again (endpoints, period, failures, vanishing, speaker moves) and goes back
// to the automatic clock. The previous endpoints go away: their open streams fail from then on.
void reset();
// Replaces the endpoints; the lists take the syntax of KBR_AUDIO_SIM_RENDER and
// KBR_AUDIO_SIM_CAPTURE, and an empty list leaves that flow without endpoints.
void configure(const std::string& render, const std::string& capture);
void setPeriodMs(int ms);
// The smallest render buffer in periods (KBR_AUDIO_SIM_BUFFER_PERIODS, default 4).
void setRenderBufferPeriods(int periods);

// Makes the next count calls named call fail with result, on the endpoint so named or, when
// endpoint is empty, on any; count < 0 fails every such call.
void failCall(const std::string& call, HRESULT result, int count = -1, const std::string& endpoint = "");
void clearFailures();

// The endpoint goes away now.
void vanish(const std::string& name);

// On the manual clock streams run only when tick is called: each tick advances the clock by one
// device period and runs every started stream once. With wait, each tick waits (at most 2 s) until
// every stream's reader has served the period (filled the render buffer, drained the capture
// packets); tick returns false when one did not.
void setManualClock(bool manual);
bool tick(int periods = 1, bool wait = true);
// On the manual clock, lets ms pass without a period run, as a clock thread held up would; the
// next tick runs from that later time.
void pass(int ms);
// Waits (at most timeoutMs) until every stream's reader has served the periods run so far; false
// when one has not.
bool waitIdle(int timeoutMs);
// Waits until at least count streams run on the manual clock; false after timeoutMs.
bool waitStreams(int count, int timeoutMs = 5000);

// Makes the reader of the endpoint's stream late, as an audio thread that misses its turns: a
// render stream signals no event until its speaker has played ms of silence (an underrun of ms), a
// capture stream none until ms of captured audio were lost on its full buffer.
void holdReader(const std::string& name, int ms);

// From the next period on, the render endpoint's speaker plays ms later (negative: earlier) than
// its stream's position says, and the device does not report it: position, padding and events go
// on as before, with no underrun. A later speaker first plays ms of silence, an earlier one skips
// ms of the stream unheard; the microphones' echoes and the recordings move with it. Moves add up,
// to at most a second from the position either way; a stream that starts plays on time.
void moveSpeaker(const std::string& renderName, int ms);

// Frames the render endpoint's buffer held when its last stream started (-1: none started).
int renderPaddingAtStart(const std::string& renderName);

// The mono samples (-1..1, after the volumes) the render endpoint played since the last call.
std::vector<float> takePlayed(const std::string& renderName);

// WAV files: reads PCM of 8, 16, 24 or 32 bits or 32-bit float with any number of channels, as
// mono; writes 16-bit PCM mono.
struct WavData {
    DWORD rate = 0;
    WORD channels = 0;
    std::vector<float> mono;
};
bool parseWav(const BYTE* data, size_t size, WavData& out, std::string* error);
bool readWav(const std::string& path, WavData& out, std::string* error);
bool writeWav(const std::string& path, DWORD rate, const std::vector<float>& mono);

} // namespace audiosim
} // namespace plat
