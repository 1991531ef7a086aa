// The ALSA back end of the audio facility: every PCM device ALSA lists is an endpoint, named by
// its description; streams run in the device's own format at the period the stream asks for.
#include "audio/audio_internal.h"

#ifdef KBR_HAVE_ALSA

#include <alsa/asoundlib.h>

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <ctime>
#include <atomic>
#include <limits>
#include <map>
#include <vector>

namespace plat {
namespace audio {

namespace {

HRESULT resultOf(int err) {
    // Busy: another program holds the card (a non-blocking open says so at once).
    if (err == -EBUSY || err == -EAGAIN)
        return AUDCLNT_E_DEVICE_IN_USE;
    if (err == -EINVAL)
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    return AUDCLNT_E_DEVICE_INVALIDATED;
}

struct Candidate {
    snd_pcm_format_t alsa;
    WORD bits;
    bool isFloat;
};
const Candidate kFormats[] = {{SND_PCM_FORMAT_S16_LE, 16, false},
                              {SND_PCM_FORMAT_S32_LE, 32, false},
                              {SND_PCM_FORMAT_FLOAT_LE, 32, true},
                              {SND_PCM_FORMAT_U8, 8, false}};

snd_pcm_format_t alsaFormatOf(const WAVEFORMATEXTENSIBLE& f) {
    const bool isFloat = isFloatFormat(f.Format);
    for (const auto& c : kFormats)
        if (c.bits == f.Format.wBitsPerSample && c.isFloat == isFloat)
            return c.alsa;
    return SND_PCM_FORMAT_UNKNOWN;
}

// Playback keeps this many periods queued at least: the card starts once two are there and the
// stream's first write (and the first after an underrun) puts a third in front as silence, so a
// wake-up late by up to two periods, or a card clock a little fast, does not run the queue dry.
constexpr snd_pcm_uframes_t kStartPeriods = 2;
constexpr snd_pcm_uframes_t kLeadPeriods = 3;
constexpr snd_pcm_uframes_t kBufferPeriods = 6;
// What a capture overrun lost is believed up to this many seconds: a card's figure beyond it is a bad
// count rather than a stall, and counts as this.
constexpr int64_t kLostLimitSeconds = 10;
// Playback is heard later than the stream's position says (see followSpeaker) once it has been by more
// than a millisecond for this long: a moment's difference (a status read late on a loaded machine) is
// not silence the speaker played.
constexpr int64_t kHeardLateForNs = 100000000;
// A restart's silence (an overrun's loss) is counted this much short at first: the figures it is
// counted from come from one status read each, which a thread held up in between puts off; the rest
// is counted once a tenth of a second of readings says how much (see CountFollower::owe). An eighth
// of a millisecond, a sample of the call: the echo lies that much off in the meantime, which the
// canceller does not notice.
constexpr double kCountedShortMs = 0.125;
// The stream clock and the card's may run apart this much (parts per million) without it counting as
// silence the speaker played.
constexpr double kClocksApartPpm = 500;

// A card's own count of a stream against the stream's clock: where the speaker is (the frame it plays),
// or the microphone (the frame it records), on the position's scale, which runs with the stream clock
// from the stream's start while every frame the card played or recorded is counted. Behind that for a
// while, by more than a millisecond, the card played silence (recorded nothing) that nothing else
// counted; the least it stayed behind by in that while is the frames to count. A moment behind (a
// status read late on a loaded machine) is not. Ahead is left as it is: the position only grows. What
// is expected follows slowly, as a card clock a little fast or slow runs apart from the stream's.
class CountFollower {
public:
    explicit CountFollower(int64_t rate_) : rate(static_cast<double>(rate_)) {}

    // From the stream's next start on, the clock is followed anew.
    void reset() {
        following = false;
        owed = 0;
    }

    // Frames of silence that may be owed (a dry time counted short on purpose: one status read can be
    // a little off on a loaded machine, and what is counted cannot be taken back). For the next
    // tenth of a second the lateness is read at each count, and the median of those readings, up to
    // what is owed, is what behind gives then. A later call says all that is owed by then.
    void owe(double frames, int64_t nowNs) {
        owed = std::max(0.0, frames);
        owedSinceNs = nowNs;
        readingCount = 0;
    }
    double owing() const { return owed; }

    // A restart's frames (the silence a card played, what an overrun lost): as its figures say (raw;
    // not known: the count alone tells), no more than the count is behind now (shown, what is owed
    // included), less kCountedShortMs: the frames to count now. Owed is what the larger of the two says
    // beyond that: figures short of the count (a time stamp taken late against the card's position)
    // would otherwise leave up to a millisecond uncounted, which the follower then takes for drift.
    // noted: this restart's frames as best known.
    int64_t countRestart(double raw, bool rawKnown, double shown, int64_t nowNs, int64_t& noted) {
        const double owedBefore = owed;
        const double late = rawKnown ? std::min(raw + owedBefore, shown) : shown;
        const double counted = std::max(0.0, late - rate * kCountedShortMs / 1000);
        owe(std::max(owedBefore + raw, shown) - counted, nowNs);
        noted = std::max<int64_t>(0, std::llround(late - owedBefore));
        return std::llround(counted);
    }

    bool followed() const { return following; }
    // How far the count is behind where it is expected (negative: ahead); with followed() only.
    double lateBy(double count, int64_t nowNs) const {
        return expected - (count - static_cast<double>(nowNs - sinceNs) * rate / 1e9);
    }

    // The card's count now, and where it was expected when the card started (startedAgoNs before the
    // first count after a reset); the frames it fell behind by (0: none to count).
    int64_t behind(double count, int64_t nowNs, double expectedAtStart, int64_t startedAgoNs = 0) {
        if (!following) {
            following = true;
            sinceNs = nowNs - std::max<int64_t>(0, startedAgoNs);
            lastNs = nowNs;
            expected = expectedAtStart;
        }
        const double apart = static_cast<double>(std::max<int64_t>(0, nowNs - lastNs)) * rate / 1e9 * kClocksApartPpm * 1e-6;
        lastNs = nowNs;
        const double late = lateBy(count, nowNs);
        if (owed > 0) {
            if (readingCount < kReadings)
                readings[readingCount++] = late;
            if (nowNs - owedSinceNs < kHeardLateForNs || readingCount < 3)
                return 0;
            std::nth_element(readings, readings + readingCount / 2, readings + readingCount);
            const double paid = std::max(0.0, std::min(owed, readings[readingCount / 2]));
            owed = 0;
            lateSinceNs = 0;
            return std::llround(paid);
        }
        if (late <= rate / 1000) {
            lateSinceNs = 0;
            expected += std::max(-apart, std::min(apart, -late));
            return 0;
        }
        if (lateSinceNs == 0 || late < leastLate)
            leastLate = late;
        if (lateSinceNs == 0) {
            lateSinceNs = nowNs;
            return 0;
        }
        if (nowNs - lateSinceNs < kHeardLateForNs)
            return 0;
        lateSinceNs = 0;
        return std::llround(leastLate);
    }

private:
    const double rate;
    bool following = false;
    int64_t sinceNs = 0;
    int64_t lastNs = 0;
    double expected = 0;
    int64_t lateSinceNs = 0;
    double leastLate = 0;
    static constexpr int kReadings = 64;
    double owed = 0;
    int64_t owedSinceNs = 0;
    double readings[kReadings] = {};
    int readingCount = 0;
};

// The device side of one stream. The handle is non-blocking: the stream's clock calls play and
// record once a period and neither may stall it; capture waits at most about a period for a card
// that is late. An error that snd_pcm_recover cannot mend (a card unplugged, -ENODEV) marks the
// stream failed, which the audio client reports as the device invalidated.
class AlsaIo : public StreamIo {
public:
    AlsaIo(Endpoint& endpoint_, const std::string& pcmName_, snd_pcm_t* p, snd_pcm_stream_t s,
           const WAVEFORMATEXTENSIBLE& format_, snd_pcm_uframes_t period_, snd_pcm_uframes_t buffer_, UINT streamPeriod)
        : endpoint(endpoint_), pcmName(pcmName_), pcm(p), stream(s), format(format_), block(format_.Format.nBlockAlign),
          period(period_), buffer(buffer_),
          scratch(static_cast<size_t>(std::max<snd_pcm_uframes_t>(period_, streamPeriod)) * block), silence(static_cast<size_t>(period_) * kLeadPeriods * block) {
        if (format.Format.wBitsPerSample == 8 && !isFloatFormat(format.Format))
            std::memset(silence.data(), 0x80, silence.size());
        if (stream == SND_PCM_STREAM_CAPTURE)
            descriptors.resize(static_cast<size_t>(std::max(0, snd_pcm_poll_descriptors_count(pcm))));
    }
    ~AlsaIo() override {
        if (pcm)
            snd_pcm_close(pcm);
    }
    void start() override {
        if (broken.load())
            return;
        if (int err = snd_pcm_prepare(pcm); err < 0)
            fail("prepare", err);
        else if (stream == SND_PCM_STREAM_CAPTURE && (err = snd_pcm_start(pcm)) < 0)
            fail("start", err);
        lastReadNs = monotonicNs();
        restartedFlag.store(false);
        if (stream == SND_PCM_STREAM_CAPTURE) {
            // The microphone's count runs from here.
            microphone.reset();
            const double count = static_cast<double>(recorded + adjustment.load());
            microphone.behind(count, clockNowNs(), count);
        }
    }
    void stop() override {
        snd_pcm_drop(pcm);
        speaker.reset();
        heardLatency = kNoLatencySeen;
        stoppedOnce = true;
    }
    bool failed() const override { return broken.load(); }
    // The card's own count against the frames handed to it: the silence it played after an
    // underrun (the time it stood dry and the lead silence of the restart); capture: the frames its
    // overruns lost.
    int64_t positionAdjustment() const override { return adjustment.load(); }
    bool restarted() override { return restartedFlag.exchange(false); }

    // The frames the card took: all but those that found its buffer full (a card clock a little
    // slow, or a stream clock running late periods back to back), which wait in the stream. A card
    // failed past mending takes everything: the stream is invalidated.
    UINT play(const BYTE* data, UINT frames, int64_t) override {
        if (broken.load())
            return frames;
        const float gain = renderGain(endpoint);
        if (gain != 1.0f) {
            const size_t bytes = std::min(scratch.size(), static_cast<size_t>(frames) * block);
            frames = static_cast<UINT>(bytes / block);
            std::memcpy(scratch.data(), data, bytes);
            scaleSamples(format, scratch.data(), frames, gain);
            data = scratch.data();
        }
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
        if (avail < 0 && !mend(static_cast<int>(avail)))
            return frames;
        // Nothing playing (the stream's first period, or after an underrun): silence in front.
        if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED && !lead())
            return frames;
        const snd_pcm_uframes_t written = write(data, frames);
        started = true;
        taken += static_cast<int64_t>(written);
        queuedUntil();
        return broken.load() ? frames : static_cast<UINT>(written);
    }

    // The frames the card delivered: short of frames where it is late past the wait below (right
    // after an overrun's restart, or a card clock a little slow); the rest it delivers with a later
    // period, so none of it is counted twice. A card failed past mending gives silence.
    UINT record(BYTE* data, UINT frames, int64_t) override {
        UINT done = 0;
        for (int tries = 0; done < frames && tries < 3 && !broken.load(); ++tries) {
            const snd_pcm_sframes_t n = snd_pcm_readi(pcm, data + static_cast<size_t>(done) * block, frames - done);
            if (n == -EAGAIN) {
                // The card is late: wait for it, about a period at most.
                const int waited = waitToRead(frames - done, static_cast<int>(period * 1000 / format.Format.nSamplesPerSec) + 5);
                if (waited < 0)
                    restart(waited, done);
                continue;
            }
            if (n < 0) {
                restart(static_cast<int>(n), done);
                continue;
            }
            done += static_cast<UINT>(n);
            lastReadNs = monotonicNs();
        }
        if (done > 0 && !broken.load())
            measureCaptureLatency(done);
        if (broken.load()) {
            std::memset(data + static_cast<size_t>(done) * block, silence[0],
                        static_cast<size_t>(frames - done) * block);
            done = frames;
        }
        const float gain = captureGain(endpoint);
        if (gain != 1.0f)
            scaleSamples(format, data, done, gain);
        recorded += done;
        return done;
    }

private:
    // Capture: waits up to ms for the card to have frames to read (wanted, or a period), as
    // snd_pcm_wait does: 1 when it has, 0 when it had not in time, an error of the card's. A
    // descriptor that reads as ready with nothing to read (a sound server's plugin before its first
    // fragment comes, which may take a second) is looked at again a quarter period later: snd_pcm_wait
    // looks again at once, over and over, and spins a whole CPU until the fragment comes.
    int waitToRead(snd_pcm_uframes_t wanted, int ms) {
        const int count = descriptors.empty() ? 0
                                              : snd_pcm_poll_descriptors(pcm, descriptors.data(),
                                                                         static_cast<unsigned>(descriptors.size()));
        if (count <= 0)
            return snd_pcm_wait(pcm, ms);
        const snd_pcm_uframes_t enough = std::min(wanted, period);
        const int64_t napNs = std::max<int64_t>(1000000, static_cast<int64_t>(period) * 250000000 /
                                                             static_cast<int64_t>(format.Format.nSamplesPerSec));
        int64_t deadline = monotonicNs() + static_cast<int64_t>(ms) * 1000000;
        // Bounded by the deadline; the count bounds a clock that does not move.
        for (int looks = 0; looks < 1000; ++looks) {
            const int64_t left = deadline - monotonicNs();
            if (left <= 0)
                return 0;
            const int ready = ::poll(descriptors.data(), static_cast<nfds_t>(count),
                                     static_cast<int>((left + 999999) / 1000000));
            // A signal's handler took the thread away: the wait starts over, as snd_pcm_wait's does.
            if (ready < 0 && errno == EINTR) {
                deadline = monotonicNs() + static_cast<int64_t>(ms) * 1000000;
                continue;
            }
            if (ready < 0)
                return -errno;
            if (ready == 0)
                return 0;
            unsigned short revents = 0;
            if (const int err = snd_pcm_poll_descriptors_revents(pcm, descriptors.data(),
                                                                  static_cast<unsigned>(count), &revents);
                err < 0)
                return err;
            if (revents & (POLLERR | POLLNVAL)) {
                switch (snd_pcm_state(pcm)) {
                case SND_PCM_STATE_XRUN:
                    return -EPIPE;
                case SND_PCM_STATE_SUSPENDED:
                    return -ESTRPIPE;
                case SND_PCM_STATE_DISCONNECTED:
                    return -ENODEV;
                default:
                    return -EIO;
                }
            }
            if (revents & POLLIN)
                return 1;
            // Ready with nothing to read: a nap, never past the deadline, then a look at what came.
            const int64_t nap = std::min(napNs, deadline - monotonicNs());
            if (nap > 0) {
                const timespec t{static_cast<time_t>(nap / 1000000000), static_cast<long>(nap % 1000000000)};
                nanosleep(&t, nullptr);
            }
            const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
            if (avail < 0)
                return static_cast<int>(avail);
            if (static_cast<snd_pcm_uframes_t>(avail) >= enough)
                return 1;
        }
        return 0;
    }

    // Writes frames; the frames written (short of frames when the stream failed, or when the card's
    // buffer is full).
    snd_pcm_uframes_t write(const BYTE* data, snd_pcm_uframes_t frames) {
        snd_pcm_uframes_t done = 0;
        for (int tries = 0; done < frames && tries < 2 && !broken.load(); ++tries) {
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm, data + static_cast<size_t>(done) * block, frames - done);
            if (n == -EAGAIN)
                break;
            if (n < 0) {
                // An underrun during the write: mended once, with silence in front of the rest.
                if (!mend(static_cast<int>(n)) || (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED && !lead()))
                    return done;
                continue;
            }
            done += static_cast<snd_pcm_uframes_t>(n);
        }
        return done;
    }

    // Capture: the card's latency beyond the frames it holds (frames in flight, a sound server's
    // buffering), which its delay reports while it runs: the part of a delay that is no frame of
    // the buffer. And the microphone against the stream's position (see CountFollower): the frame
    // read next was recorded its delay ago, so the frames delivered and lost plus that delay run with
    // the stream's clock from the start on; where they fall behind, the card delivered nothing for a
    // while and said nothing of it (a sound server that starts its stream late, or drops what it
    // could not hand on): those frames count as lost.
    void measureCaptureLatency(int64_t delivered) {
        snd_pcm_status_t* status;
        snd_pcm_status_alloca(&status);
        if (snd_pcm_status(pcm, status) < 0 || snd_pcm_status_get_state(status) != SND_PCM_STATE_RUNNING)
            return;
        const int64_t delay = std::max<int64_t>(0, snd_pcm_status_get_delay(status));
        const int64_t avail = static_cast<int64_t>(snd_pcm_status_get_avail(status));
        // The delay and the frames available are read one after the other: frames recorded in between
        // seem to be latency. The least seen is the latency; it grows slowly (a frame a period), as a
        // card's or a sound server's does.
        const int64_t beyond = std::min<int64_t>(std::max<int64_t>(0, delay - avail), static_cast<int64_t>(buffer));
        captureLatency = std::min(beyond, captureLatency + 1);
        // What the buffer holds was recorded, whatever a plugin's delay says. What an overrun left
        // owed is no news.
        const bool paying = microphone.owing() > 0;
        const int64_t lost = microphone.behind(microphoneCount(status, delivered), clockNowNs(), 0);
        if (lost > 0) {
            adjustment.fetch_add(lost);
            if (!paying)
                microphoneNote.add(lost, [&](int64_t ms, int times) {
                    note(2, "capture on " + pcmName + " delivered nothing for " + std::to_string(ms) +
                                " ms and said nothing of it: counted as lost" + timesOf(times));
                });
        }
    }

    // Capture: the frames the microphone has recorded by the status (delivered in this period so far
    // given): those taken and lost, and what the buffer holds, whatever a plugin's delay says.
    double microphoneCount(snd_pcm_status_t* status, int64_t delivered) const {
        const int64_t delay = std::max<int64_t>(0, snd_pcm_status_get_delay(status));
        const int64_t avail = static_cast<int64_t>(snd_pcm_status_get_avail(status));
        return static_cast<double>(recorded + delivered + adjustment.load() + std::max(delay, avail));
    }

    // Capture: mends an overrun (or a suspend) and starts the card again. What the overrun lost
    // counts in the stream's position, from the card's own figures: the frames it held unread when
    // the overrun was seen (avail where the driver stops at a full buffer, a plugin's delay where it
    // counts on, less the card's latency that delay holds too: those frames were not recorded yet)
    // and the time it stood stopped (from the overrun's time stamp to the restart's). No more than the
    // microphone is behind the position then, as on playback (see lead): a plugin takes its time
    // stamps in the program's own time, where a thread held up between the card's start and its time
    // stamp moves it. The frames delivered in this period so far are given.
    void restart(int err, int64_t delivered) {
        int64_t held = 0, stoppedAtNs = 0;
        snd_pcm_status_t* status;
        snd_pcm_status_alloca(&status);
        if (err == -EPIPE && snd_pcm_status(pcm, status) >= 0) {
            // (An overrun before the first read has seen no latency: its delay is all held.)
            const int64_t latency = captureLatency <= static_cast<int64_t>(buffer) ? captureLatency : 0;
            held = std::max<int64_t>(static_cast<int64_t>(snd_pcm_status_get_avail(status)),
                                     static_cast<int64_t>(snd_pcm_status_get_delay(status)) - latency);
            // The trigger time stamp of a stopped card is when it stopped. One from before the last
            // read is that of its start: a plugin that keeps it so stopped when the overrun was seen,
            // which its figures count up to, and this status's time stamp tells.
            const int64_t at = triggerNs(status);
            if (snd_pcm_status_get_state(status) == SND_PCM_STATE_XRUN)
                stoppedAtNs = at > lastReadNs && at <= monotonicNs() ? at : statusNs(status);
        }
        if (!mend(err))
            return;
        if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED)
            snd_pcm_start(pcm);
        const int64_t now = monotonicNs();
        int64_t restartedNs = now;
        const bool running =
            snd_pcm_status(pcm, status) >= 0 && snd_pcm_status_get_state(status) == SND_PCM_STATE_RUNNING;
        if (running) {
            const int64_t at = triggerNs(status);
            if (at >= stoppedAtNs && at <= now)
                restartedNs = at;
        }
        lastReadNs = restartedNs;
        if (err != -EPIPE)
            return;
        restartedFlag.store(true);
        const int64_t rate = format.Format.nSamplesPerSec;
        const int64_t stopped = stoppedAtNs > 0 ? (restartedNs - stoppedAtNs) * rate / 1000000000 : 0;
        int64_t lost = std::min(std::max<int64_t>(0, held) + stopped, rate * kLostLimitSeconds);
        int64_t noted = lost;
        if (running && microphone.followed()) {
            const int64_t at = clockNowNs() - std::max<int64_t>(0, now - statusNs(status));
            lost = microphone.countRestart(static_cast<double>(lost), true,
                                           microphone.lateBy(microphoneCount(status, delivered), at), at, noted);
        }
        adjustment.fetch_add(lost);
        note(2, "capture overrun on " + pcmName + ", mended with silence (lost " + std::to_string(noted * 1000 / rate) +
                    " ms)");
    }

    static int64_t statusNs(const snd_pcm_status_t* status) {
        snd_htimestamp_t stamp{};
        snd_pcm_status_get_htstamp(status, &stamp);
        const int64_t at = static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
        const int64_t now = monotonicNs();
        return at <= 0 || at > now ? now : at;
    }

    static int64_t triggerNs(const snd_pcm_status_t* status) {
        snd_htimestamp_t stamp{};
        snd_pcm_status_get_trigger_htstamp(status, &stamp);
        return static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
    }

    // The lead silence in front of a start; false when the stream failed. After an underrun the
    // card plays it in place of the stream's frames, and the stream's position counts it and the
    // time the card stood dry: from when its queue ran out to its restart, which this write set off
    // (the trigger time stamp of its status; now where it has none).
    bool lead() {
        const snd_pcm_uframes_t frames = period * (kLeadPeriods - 1);
        const snd_pcm_uframes_t written = write(silence.data(), frames);
        if (!started) {
            // Before the stream's first frame: the card started with this lead (again, where it ran
            // dry before that frame came; the speaker's silence then is found by followSpeaker).
            firstLead += static_cast<int64_t>(written);
            snd_pcm_status_t* status;
            snd_pcm_status_alloca(&status);
            if (firstStartNs == 0 && snd_pcm_status(pcm, status) >= 0 &&
                snd_pcm_status_get_state(status) == SND_PCM_STATE_RUNNING)
                firstStartNs = triggerNs(status);
        }
        if (started) {
            int64_t dry = 0;
            if (dryFromNs > 0) {
                const int64_t now = monotonicNs();
                int64_t restartNs = now;
                snd_pcm_status_t* status;
                snd_pcm_status_alloca(&status);
                const bool running =
                    snd_pcm_status(pcm, status) >= 0 && snd_pcm_status_get_state(status) == SND_PCM_STATE_RUNNING;
                if (running) {
                    const int64_t at = triggerNs(status);
                    if (at >= dryFromNs && at <= now)
                        restartNs = at;
                }
                int64_t dryNs = std::max<int64_t>(0, restartNs - dryFromNs);
                dry = dryNs * format.Format.nSamplesPerSec / 1000000000;
                dryFromNs = 0;
                if (speaker.followed()) {
                    // Counted is no more than the speaker is behind the position now, the lead counted
                    // (none where it is ahead): a time stamp late on a loaded machine, or silence
                    // counted before that was never played, must not count more (the position cannot
                    // take it back). Both figures come from one reading each, which a loaded machine
                    // can put a little off: some is left owed (kCountedShortMs), and the speaker's
                    // lateness over the next tenth of a second says how much of it to count. A card
                    // that ran dry again before its status was read (the thread held up right after the
                    // restart) has no restart time to go by: all of it is owed.
                    const int64_t at = clockNowNs() - (running ? std::max<int64_t>(0, now - statusNs(status)) : 0);
                    if (running) {
                        const int64_t delay = heardDelay(snd_pcm_status_get_delay(status), queuedOf(status));
                        const double count =
                            static_cast<double>(taken + adjustment.load() + static_cast<int64_t>(written) - delay);
                        // Where it is not known when the card ran dry, the speaker alone tells.
                        int64_t noted = 0;
                        dry = speaker.countRestart(static_cast<double>(dry), dryFromKnown, speaker.lateBy(count, at),
                                                   at, noted);
                        dryNs = noted * 1000000000 / rateOf();
                    } else {
                        speaker.owe(speaker.owing() + static_cast<double>(dry), at);
                        dry = 0;
                    }
                }
                note(2, "playback underrun on " + pcmName + ", mended with silence (dry " +
                            std::to_string(dryNs / 1000000) + " ms, then " +
                            std::to_string(frames * 1000 / format.Format.nSamplesPerSec) + " ms of lead)");
            }
            adjustment.fetch_add(dry + static_cast<int64_t>(written));
        }
        return written == frames && !broken.load();
    }

    static int64_t monotonicNs() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

    // When the card's buffer will run dry: its delay from its status less its latency beyond the
    // frames it holds, counted from the status's time stamp. That latency (frames in flight, a sound
    // server's own buffering) ends after the buffer ran dry: the restart's time stamp that ends the
    // dry time is on the buffer's side of it, and so is this.
    void queuedUntil() {
        snd_pcm_status_t* status;
        snd_pcm_status_alloca(&status);
        if (snd_pcm_status(pcm, status) < 0 || snd_pcm_status_get_state(status) != SND_PCM_STATE_RUNNING)
            return;
        const int64_t at = statusNs(status);
        const int64_t now = monotonicNs();
        const int64_t delay = std::max<int64_t>(0, snd_pcm_status_get_delay(status));
        const int64_t queued = queuedOf(status);
        // The card's latency beyond its buffer: the least seen of its delay less the frames it holds,
        // which are read one after the other (frames played in between seem to be latency, or less
        // than none); it grows slowly, a frame a period, as a card's or a sound server's does.
        playbackLatency = std::min(std::max<int64_t>(0, delay - queued), playbackLatency + 1);
        dryAtNs = at + std::max<int64_t>(0, delay - playbackLatency) * 1000000000 / format.Format.nSamplesPerSec;
        heardLatency = std::min(heardLatency, std::max<int64_t>(0, delay - queued));
        followSpeaker(heardDelay(delay, queued), now - at,
                      firstStartNs > 0 && firstStartNs <= at ? at - firstStartNs : 0);
    }

    // Playback: the frames the card's buffer holds by its status.
    int64_t queuedOf(const snd_pcm_status_t* status) const {
        return std::max<int64_t>(0, static_cast<int64_t>(buffer) - static_cast<int64_t>(snd_pcm_status_get_avail(status)));
    }

    // Playback: the frames the speaker has yet to play: those the card's buffer holds (no frame of it is
    // heard yet, whatever a plugin's delay says) and the card's latency beyond them, the least seen since
    // the stream started (none seen yet: what its delay shows now). A sound server's plugin gives as its
    // delay the server's latency, sampled now and then and interpolated in between: it moves by some
    // milliseconds either way while the speaker plays on. Followed as it came, each rise of it was
    // silence the speaker played, counted for good (the position never goes back), and each fall
    // merely put the speaker ahead: the reference crept away from the echo a few milliseconds at a
    // time. The silence a card plays shows on the buffer's side: the frames it holds stop going.
    int64_t heardDelay(int64_t delay, int64_t queued) const {
        return queued + (heardLatency == kNoLatencySeen ? std::max<int64_t>(0, delay - queued) : heardLatency);
    }

    // Playback: the speaker against the stream's position (see CountFollower). The frame the card
    // takes next is heard once its delay has passed: the position less that delay is the frame the
    // speaker plays now. A card without latency is, from its start on, as far behind the stream's
    // frames as the lead in front of them.
    void followSpeaker(int64_t delay, int64_t statusAgeNs, int64_t startedAgoNs) {
        // A stream started again after a stop goes on from where its speaker is then.
        const double count = static_cast<double>(taken + adjustment.load() - delay);
        // What a restart left owed is no news.
        const bool paying = speaker.owing() > 0;
        const int64_t silence =
            speaker.behind(count, clockNowNs() - std::max<int64_t>(0, statusAgeNs),
                           stoppedOnce ? count : -static_cast<double>(firstLead), startedAgoNs);
        if (silence > 0) {
            adjustment.fetch_add(silence);
            if (!paying)
                speakerNote.add(silence, [&](int64_t ms, int times) {
                    note(2, "playback on " + pcmName + " is heard " + std::to_string(ms) +
                                " ms later than its position said (the device's latency, or silence it played): "
                                "counted as silence" + timesOf(times));
                });
        }
    }

    int64_t rateOf() const { return format.Format.nSamplesPerSec; }

    static std::string timesOf(int times) {
        return times > 1 ? " (" + std::to_string(times) + " times in a second or more)" : "";
    }

    // The notes of what a follower counted: the first at once, then at most one a second, of all
    // counted since the last (a sound server that starts late is found a tenth of a second at a time).
    class CountedNote {
    public:
        explicit CountedNote(int64_t rate_) : rate(rate_) {}
        template <typename Write>
        void add(int64_t frames, Write write) {
            pending += frames;
            ++times;
            const int64_t now = monotonicNs();
            if (lastNs != 0 && now - lastNs < 1000000000)
                return;
            write(pending * 1000 / rate, times);
            lastNs = now;
            pending = 0;
            times = 0;
        }

    private:
        const int64_t rate;
        int64_t lastNs = 0;
        int64_t pending = 0;
        int times = 0;
    };

    // Mends an underrun (overrun) or a suspend; false when the card failed past mending.
    bool mend(int err) {
        const int result = snd_pcm_recover(pcm, err, 1);
        if (result < 0) {
            fail("recover", result);
            return false;
        }
        if (err == -EPIPE && stream == SND_PCM_STREAM_PLAYBACK && started) {
            // The card stands dry from when its queue ran out until the lead that follows restarts
            // it: silence, counted with the lead (see lead). Not known when: from now.
            dryFromKnown = dryAtNs > 0;
            dryFromNs = dryAtNs > 0 ? dryAtNs : monotonicNs();
            dryAtNs = 0;
            restartedFlag.store(true);
        } else if (err == -EPIPE && stream == SND_PCM_STREAM_PLAYBACK) {
            note(2, "playback underrun on " + pcmName + ", mended with silence");
        }
        return true;
    }

    void fail(const char* what, int err) {
        if (!broken.exchange(true))
            note(2, "device " + pcmName + " failed (" + what + ": " + snd_strerror(err) + ")");
    }

    Endpoint& endpoint;
    const std::string pcmName;
    snd_pcm_t* pcm;
    snd_pcm_stream_t stream;
    WAVEFORMATEXTENSIBLE format;
    UINT block;
    snd_pcm_uframes_t period;
    snd_pcm_uframes_t buffer;
    std::vector<BYTE> scratch;
    std::vector<BYTE> silence;
    std::vector<pollfd> descriptors; // capture: the card's poll descriptors (see waitToRead)
    std::atomic<bool> broken{false};
    // Frames played (recorded) since the stream began beyond those handed to (taken from) it (see
    // positionAdjustment); playback: whether anything was played yet, and when the queue runs dry;
    // capture: when the card's buffer was last read.
    std::atomic<int64_t> adjustment{0};
    // Restarted from an underrun (overrun) since the stream's clock last asked (see restarted).
    std::atomic<bool> restartedFlag{false};
    bool started = false;
    int64_t dryAtNs = 0;
    int64_t dryFromNs = 0; // playback: when the card ran dry before the restart under way (0: none)
    bool dryFromKnown = false; // whether that is known, or merely when the underrun was seen
    int64_t lastReadNs = 0;
    // Playback: the stream's frames the card took, and the silence in front of its first start.
    int64_t taken = 0;
    int64_t firstLead = 0;
    int64_t firstStartNs = 0; // the card's first start (its trigger time stamp; 0: not known)
    int64_t playbackLatency = std::numeric_limits<int64_t>::max() - 1; // see queuedUntil
    // Playback: the least latency beyond the buffer seen since the stream started (see heardDelay).
    static constexpr int64_t kNoLatencySeen = std::numeric_limits<int64_t>::max();
    int64_t heardLatency = kNoLatencySeen;
    bool stoppedOnce = false;
    CountFollower speaker{rateOf()};
    CountedNote speakerNote{rateOf()};
    // Capture: the frames delivered before this period's, and the card's latency beyond the frames it
    // holds as seen while it ran (see measureCaptureLatency; none seen yet: more than any delay).
    int64_t recorded = 0;
    int64_t captureLatency = std::numeric_limits<int64_t>::max() - 1;
    CountFollower microphone{rateOf()};
    CountedNote microphoneNote{rateOf()};
};

class AlsaEndpoint : public Endpoint {
public:
    AlsaEndpoint(const std::string& pcmName_, const std::string& friendly, EDataFlow flow_)
        : Endpoint((flow_ == eRender ? "alsa.render." : "alsa.capture.") + pcmName_, friendly, flow_),
          pcmName(pcmName_) {}

    HRESULT mixFormat(WAVEFORMATEXTENSIBLE& format) override {
        std::lock_guard<std::mutex> guard(formatLock);
        if (haveFormat) {
            format = cached;
            return S_OK;
        }
        snd_pcm_t* pcm = nullptr;
        int err = snd_pcm_open(&pcm, pcmName.c_str(), streamOf(), SND_PCM_NONBLOCK);
        if (err < 0)
            return resultOf(err);
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        HRESULT result = AUDCLNT_E_UNSUPPORTED_FORMAT;
        if (snd_pcm_hw_params_any(pcm, hw) >= 0 &&
            snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0) {
            for (const auto& c : kFormats) {
                if (snd_pcm_hw_params_test_format(pcm, hw, c.alsa) != 0)
                    continue;
                snd_pcm_hw_params_set_format(pcm, hw, c.alsa);
                unsigned channels = 2;
                unsigned rate = 48000;
                if (snd_pcm_hw_params_set_channels_near(pcm, hw, &channels) < 0 ||
                    snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr) < 0 || channels == 0 ||
                    channels > 8)
                    break;
                cached = makeFormat(rate, static_cast<WORD>(channels), c.bits, c.isFloat);
                haveFormat = true;
                result = S_OK;
                break;
            }
        }
        snd_pcm_close(pcm);
        if (SUCCEEDED(result))
            format = cached;
        return result;
    }

    HRESULT openIo(const WAVEFORMATEXTENSIBLE& format, UINT periodFrames,
                   std::unique_ptr<StreamIo>& io) override {
        snd_pcm_t* pcm = nullptr;
        int err = snd_pcm_open(&pcm, pcmName.c_str(), streamOf(), SND_PCM_NONBLOCK);
        if (err < 0)
            return resultOf(err);
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        snd_pcm_uframes_t period = periodFrames;
        snd_pcm_uframes_t buffer = static_cast<snd_pcm_uframes_t>(periodFrames) * kBufferPeriods;
        if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
            (err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
            (err = snd_pcm_hw_params_set_format(pcm, hw, alsaFormatOf(format))) < 0 ||
            (err = snd_pcm_hw_params_set_channels(pcm, hw, format.Format.nChannels)) < 0 ||
            (err = snd_pcm_hw_params_set_rate(pcm, hw, format.Format.nSamplesPerSec, 0)) < 0 ||
            (err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0 ||
            (err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0 ||
            (err = snd_pcm_hw_params(pcm, hw)) < 0) {
            std::fprintf(stderr, "audio: cannot set up %s: %s\n", pcmName.c_str(), snd_strerror(err));
            snd_pcm_close(pcm);
            return resultOf(err);
        }
        snd_pcm_sw_params_t* sw;
        snd_pcm_sw_params_alloca(&sw);
        if (snd_pcm_sw_params_current(pcm, sw) >= 0) {
            snd_pcm_sw_params_set_start_threshold(pcm, sw, flow == eRender ? period * kStartPeriods : 1);
            snd_pcm_sw_params_set_avail_min(pcm, sw, period);
            // Status time stamps on the monotonic clock, to tell when the queue runs dry.
            snd_pcm_sw_params_set_tstamp_mode(pcm, sw, SND_PCM_TSTAMP_ENABLE);
            snd_pcm_sw_params_set_tstamp_type(pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC);
            snd_pcm_sw_params(pcm, sw);
        }
        io.reset(new AlsaIo(*this, pcmName, pcm, streamOf(), format, period, buffer, periodFrames));
        return S_OK;
    }

    // Four periods in the stream's render buffer, as a simulated endpoint has by default: the audio
    // thread that fills it may then miss its turn while three periods play (a loaded machine) before
    // the stream runs dry and plays silence, a gap that the card, its queue kept full, never sees.
    UINT renderBufferPeriods() const override { return 4; }

    // The sound card's mixer where the device has one: "Master" or "PCM" for playback, "Capture"
    // for capture, scaled linearly over the control's range.
    bool setMixerVolume(float level) override { return mixer(true, level); }
    bool getMixerVolume(float& level) override { return mixer(false, level); }

    const std::string pcmName;

private:
    std::string mixerName() const {
        const size_t at = pcmName.find("CARD=");
        if (at != std::string::npos) {
            const size_t end = pcmName.find(',', at);
            return "hw:" +
                   pcmName.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
        }
        return pcmName == "default" ? "default" : "";
    }

    bool mixer(bool set, float& level) {
        const std::string card = mixerName();
        if (card.empty())
            return false;
        snd_mixer_t* m = nullptr;
        if (snd_mixer_open(&m, 0) < 0)
            return false;
        bool done = false;
        if (snd_mixer_attach(m, card.c_str()) >= 0 && snd_mixer_selem_register(m, nullptr, nullptr) >= 0 &&
            snd_mixer_load(m) >= 0) {
            const char* const names[] = {"Master", "PCM", "Capture"};
            for (const char* wanted : names) {
                if ((flow == eRender) == (std::strcmp(wanted, "Capture") == 0))
                    continue;
                for (snd_mixer_elem_t* e = snd_mixer_first_elem(m); e && !done; e = snd_mixer_elem_next(e)) {
                    if (std::strcmp(snd_mixer_selem_get_name(e), wanted) != 0)
                        continue;
                    long lo = 0, hi = 0, value = 0;
                    if (flow == eRender && snd_mixer_selem_has_playback_volume(e) &&
                        snd_mixer_selem_get_playback_volume_range(e, &lo, &hi) >= 0 && hi > lo) {
                        if (set)
                            done = snd_mixer_selem_set_playback_volume_all(
                                       e, lo + std::lround(level * (hi - lo))) >= 0;
                        else if (snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &value) >=
                                 0)
                            done = true, level = static_cast<float>(value - lo) / static_cast<float>(hi - lo);
                    } else if (flow == eCapture && snd_mixer_selem_has_capture_volume(e) &&
                               snd_mixer_selem_get_capture_volume_range(e, &lo, &hi) >= 0 && hi > lo) {
                        if (set)
                            done = snd_mixer_selem_set_capture_volume_all(
                                       e, lo + std::lround(level * (hi - lo))) >= 0;
                        else if (snd_mixer_selem_get_capture_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &value) >=
                                 0)
                            done = true, level = static_cast<float>(value - lo) / static_cast<float>(hi - lo);
                    }
                }
                if (done)
                    break;
            }
        }
        snd_mixer_close(m);
        return done;
    }

    snd_pcm_stream_t streamOf() const {
        return flow == eRender ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
    }

    std::mutex formatLock;
    bool haveFormat = false;
    WAVEFORMATEXTENSIBLE cached{};
};

class AlsaBackend : public Backend {
public:
    const char* name() const override { return "alsa"; }

    std::vector<EndpointPtr> endpoints() override {
        std::lock_guard<std::mutex> guard(lock);
        void** hints = nullptr;
        std::vector<EndpointPtr> list;
        std::map<std::string, EndpointPtr> seen;
        if (snd_device_name_hint(-1, "pcm", &hints) >= 0) {
            for (void** h = hints; *h; ++h) {
                char* name = snd_device_name_get_hint(*h, "NAME");
                char* desc = snd_device_name_get_hint(*h, "DESC");
                char* ioid = snd_device_name_get_hint(*h, "IOID");
                if (name) {
                    std::string friendly = desc ? desc : name;
                    // One line: the description's lines joined.
                    for (char& c : friendly)
                        if (c == '\n')
                            c = ' ';
                    for (EDataFlow flow : {eRender, eCapture}) {
                        if (ioid && std::strcmp(ioid, flow == eRender ? "Output" : "Input") != 0)
                            continue;
                        const std::string key = (flow == eRender ? "r:" : "c:") + std::string(name);
                        auto it = known.find(key);
                        EndpointPtr e = it != known.end()
                                            ? it->second
                                            : std::make_shared<AlsaEndpoint>(name, friendly, flow);
                        known[key] = e;
                        seen[key] = e;
                        list.push_back(e);
                    }
                }
                std::free(name);
                std::free(desc);
                std::free(ioid);
            }
            snd_device_name_free_hint(hints);
        }
        for (auto& kv : known)
            kv.second->gone.store(seen.find(kv.first) == seen.end());
        ordered = list;
        return list;
    }

    EndpointPtr defaultEndpoint(EDataFlow flow) override {
        const auto list = endpoints();
        EndpointPtr first;
        for (auto& e : list) {
            if (e->flow != flow)
                continue;
            if (static_cast<AlsaEndpoint&>(*e).pcmName == "default")
                return e;
            if (!first)
                first = e;
        }
        return first;
    }

private:
    std::mutex lock;
    std::map<std::string, EndpointPtr> known;
    std::vector<EndpointPtr> ordered;
};

} // namespace

Backend* alsaBackend() {
    static AlsaBackend* b = new AlsaBackend();
    return b;
}

bool alsaHasSoundCard() {
    int card = -1;
    return snd_card_next(&card) == 0 && card >= 0;
}

} // namespace audio
} // namespace plat

#else

namespace plat {
namespace audio {

Backend* alsaBackend() {
    return nullptr;
}
bool alsaHasSoundCard() {
    return false;
}

} // namespace audio
} // namespace plat

#endif
