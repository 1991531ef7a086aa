// The ALSA back end of the audio facility. Every PCM device in ALSA's name hints is an endpoint,
// named by its description; a stream opens its device non-blocking and runs in the device's own
// format at the period the stream asks for. Besides moving the frames, each stream keeps its clock
// position on what the speaker plays (the microphone records): what the card played or lost on its
// own (an underrun's silence, an overrun's loss, a latency that grew) is counted in it, so that the
// echo canceller's reference stays on the echo. Built where ALSA's library is (KBR_HAVE_ALSA);
// without it there is no ALSA back end.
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

// The audio client's result for an ALSA error. -EBUSY, -EAGAIN: another program holds the card (a
// non-blocking open says so at once).
HRESULT resultOf(int err) {
    if (err == -EBUSY || err == -EAGAIN)
        return AUDCLNT_E_DEVICE_IN_USE;
    if (err == -EINVAL)
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    return AUDCLNT_E_DEVICE_INVALIDATED;
}

// The sample formats a device is opened in, in order of preference.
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

// A playback card starts once kStartPeriods are queued. The stream's first write (and the first
// after an underrun) puts kLeadPeriods - 1 periods of silence in front of its period, so three are
// queued and a wake-up late by up to two periods, or a card clock a little fast, does not run the
// queue dry. The card's buffer holds kBufferPeriods.
constexpr snd_pcm_uframes_t kStartPeriods = 2;
constexpr snd_pcm_uframes_t kLeadPeriods = 3;
constexpr snd_pcm_uframes_t kBufferPeriods = 6;
// The most a capture overrun is taken to have lost, in seconds: a card's figure beyond it is a bad
// count rather than a stall, and counts as this.
constexpr int64_t kLostLimitSeconds = 10;
// How long the speaker (microphone) must stay more than a millisecond behind the position before the
// difference counts as silence played (frames lost): a moment's difference is a status read late on
// a loaded machine.
constexpr int64_t kHeardLateForNs = 100000000;
// A restart's silence (an overrun's loss) is counted this much short at first, and the rest once a
// tenth of a second of readings says how much (CountFollower::countRestart): its figures come from
// one status read each, which a thread held up in between puts off. An eighth of a millisecond is a
// sample of the call: an echo that far off meanwhile goes unnoticed by the canceller.
constexpr double kCountedShortMs = 0.125;
// How far (parts per million) the card's clock may run from the stream clock and be followed as
// drift rather than counted as silence played.
constexpr double kClocksApartPpm = 500;

// Follows a card's own count of a stream against the stream clock, to find the silence the speaker
// played (the frames the microphone lost) that nothing else counted. The count is the frame the
// speaker plays (the microphone records) on the position's scale; while every such frame is counted
// it runs with the stream clock from the stream's start. Where it stays more than a millisecond
// behind for kHeardLateForNs, the least it was behind by in that while is returned, for the caller
// to count. Ahead is left alone, as the position never goes back. The place the count is expected
// at follows it by at most kClocksApartPpm of the time passed, so that a card clock a little fast
// or slow passes for drift.
// Counts are in frames at the stream's rate, times in nanoseconds of the stream clock.
class CountFollower {
public:
    explicit CountFollower(int64_t rate_) : rate(static_cast<double>(rate_)) {}

    // The next behind() starts following anew (a stream started again).
    void reset() {
        following = false;
        owed = 0;
    }

    // Frames that may still be due (a restart counted short on purpose: one status read can be a
    // little off on a loaded machine, and what is counted cannot be taken back). behind() reads the
    // lateness for the next tenth of a second, then returns the median reading, at most frames, and
    // looks for nothing else meanwhile. A later call replaces frames: it gives the whole amount owed.
    void owe(double frames, int64_t nowNs) {
        owed = std::max(0.0, frames);
        owedSinceNs = nowNs;
        readingCount = 0;
    }
    double owing() const { return owed; }

    // Returns the frames of a restart (the silence a card played, what an overrun lost) to count now:
    // its own figures (raw, with what was still owed) but no more than the count is behind now
    // (shown), or shown alone where the figures are unknown; less kCountedShortMs. What the larger of
    // the two says beyond that is owed (owe): figures short of the count (a time stamp taken late
    // against the card's position) would otherwise leave up to a millisecond uncounted, which the
    // follower would then take for drift. noted gets this restart's frames as best known, for its note.
    int64_t countRestart(double raw, bool rawKnown, double shown, int64_t nowNs, int64_t& noted) {
        const double owedBefore = owed;
        const double late = rawKnown ? std::min(raw + owedBefore, shown) : shown;
        const double counted = std::max(0.0, late - rate * kCountedShortMs / 1000);
        owe(std::max(owedBefore + raw, shown) - counted, nowNs);
        noted = std::max<int64_t>(0, std::llround(late - owedBefore));
        return std::llround(counted);
    }

    bool followed() const { return following; }
    // How far the count is behind where it is expected (negative: ahead); only once followed().
    double lateBy(double count, int64_t nowNs) const {
        return expected - (count - static_cast<double>(nowNs - sinceNs) * rate / 1e9);
    }

    // Takes the card's count at nowNs and returns the frames to count now (0: none): those it stayed
    // behind by, or what is paid of what is owed. The first call after reset() starts following:
    // the count was expected to be expectedAtStart when the card started, startedAgoNs ago.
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
    int64_t sinceNs = 0; // the card's start; expected is the count due then, drift included
    int64_t lastNs = 0;
    double expected = 0;
    int64_t lateSinceNs = 0; // when the count went more than a millisecond behind (0: it is not)
    double leastLate = 0;
    static constexpr int kReadings = 64;
    double owed = 0;
    int64_t owedSinceNs = 0;
    double readings[kReadings] = {}; // the lateness read since owedSinceNs
    int readingCount = 0;
};

// The device side of one stream. The handle is non-blocking: the stream's clock calls play and
// record once a period and neither may stall it; capture waits at most about a period for a card
// that is late. An error that snd_pcm_recover cannot mend (a card unplugged, -ENODEV) marks the
// stream failed, which the audio client reports as the device invalidated.
// The position adjustment counts what the card played or lost beyond the frames handed over: an
// underrun's dry time and lead (lead), an overrun's loss (restart), and the silence the speaker
// played or the frames the microphone lost that only their CountFollower shows.
// Threads: start and stop run while the clock does not step the stream, play and record on the
// clock's thread; failed, positionAdjustment and restarted may be called from any thread.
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
            // The microphone is followed from here, expected where its count is now.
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
    // Playback: the silence the speaker played beyond the stream's frames (underruns' dry times and
    // leads, a latency that grew); capture: the frames lost (overruns, a card that delivered nothing).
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
        // Not started (the stream's first period, or after an underrun): the lead goes in front.
        if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED && !lead())
            return frames;
        const snd_pcm_uframes_t written = write(data, frames);
        started = true;
        taken += static_cast<int64_t>(written);
        queuedUntil();
        return broken.load() ? frames : static_cast<UINT>(written);
    }

    // The frames the card delivered: fewer than frames where it is late past the wait below (right
    // after an overrun's restart, or a card clock a little slow); it delivers the rest with a later
    // period, so none is counted twice. A card failed past mending gives silence.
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
    // Capture: waits up to ms for the card to have wanted frames (or a period) to read, as
    // snd_pcm_wait does; returns 1 when it has, 0 when it had not in time, or the card's error.
    // A sound server's plugin reports its descriptor ready with nothing to read until its first
    // fragment comes (through PulseAudio up to 1.7 s into a call): snd_pcm_wait then looks again at
    // once, over and over, and spins a whole CPU (enough to take the thread out of real time); here
    // such a look is followed by a nap of a quarter period.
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
        // The deadline ends the loop; the count of looks ends it should the clock not move.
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
            // An error on the descriptor: the card's state says which, as snd_pcm_wait reports it.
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
            // Ready with nothing to read: a nap (never past the deadline), then a look at what came.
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

    // Writes frames to the card; returns how many it took: fewer when its buffer is full or the
    // stream failed.
    snd_pcm_uframes_t write(const BYTE* data, snd_pcm_uframes_t frames) {
        snd_pcm_uframes_t done = 0;
        for (int tries = 0; done < frames && tries < 2 && !broken.load(); ++tries) {
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm, data + static_cast<size_t>(done) * block, frames - done);
            if (n == -EAGAIN)
                break;
            if (n < 0) {
                // An underrun during the write: mended, with the lead in front of the rest.
                if (!mend(static_cast<int>(n)) || (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED && !lead()))
                    return done;
                continue;
            }
            done += static_cast<snd_pcm_uframes_t>(n);
        }
        return done;
    }

    // Capture, after a read that delivered frames: measures the card's latency beyond the frames it
    // holds (frames in flight, a sound server's buffering: the part of its delay that is not in its
    // buffer), and follows the microphone against the stream's position (see CountFollower). The
    // frame read next was recorded its delay ago, so the frames delivered and lost plus that delay
    // run with the stream clock; where they fall behind, the card delivered nothing for a while and
    // said nothing of it (a sound server that starts its stream late, or drops what it could not hand
    // on): those frames count as lost.
    void measureCaptureLatency(int64_t delivered) {
        snd_pcm_status_t* status;
        snd_pcm_status_alloca(&status);
        if (snd_pcm_status(pcm, status) < 0 || snd_pcm_status_get_state(status) != SND_PCM_STATE_RUNNING)
            return;
        const int64_t delay = std::max<int64_t>(0, snd_pcm_status_get_delay(status));
        const int64_t avail = static_cast<int64_t>(snd_pcm_status_get_avail(status));
        // Delay and avail are read one after the other, so frames recorded in between pass for
        // latency: the latency is the least seen, let grow by a frame a period (a card's or a sound
        // server's grows slowly).
        const int64_t beyond = std::min<int64_t>(std::max<int64_t>(0, delay - avail), static_cast<int64_t>(buffer));
        captureLatency = std::min(beyond, captureLatency + 1);
        // Frames paid on what an overrun left owed get no note: the overrun's own note told of them.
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

    // Capture: the frames the microphone has recorded by the status, given those delivered in this
    // period so far: the frames taken and lost, and what the buffer holds, or the delay where it says
    // more (what the buffer holds was recorded, whatever a plugin's delay says).
    double microphoneCount(snd_pcm_status_t* status, int64_t delivered) const {
        const int64_t delay = std::max<int64_t>(0, snd_pcm_status_get_delay(status));
        const int64_t avail = static_cast<int64_t>(snd_pcm_status_get_avail(status));
        return static_cast<double>(recorded + delivered + adjustment.load() + std::max(delay, avail));
    }

    // Capture: mends an overrun (or a suspend) and starts the card again; delivered: the frames read
    // in this period so far. An overrun's loss counts in the position, from the card's own figures:
    // the frames it held unread when the overrun was seen (avail where the driver stops at a full
    // buffer; where a plugin counts on, its delay less the card's latency, frames that delay holds
    // too but not recorded yet) and the time it stood stopped (the overrun's time stamp to the
    // restart's), at most kLostLimitSeconds. As on playback (see lead), no more is counted now than
    // the microphone is behind the position: a plugin takes its time stamps in the program's own
    // time, which a thread held up between the card's start and its time stamp moves.
    void restart(int err, int64_t delivered) {
        int64_t held = 0, stoppedAtNs = 0;
        snd_pcm_status_t* status;
        snd_pcm_status_alloca(&status);
        if (err == -EPIPE && snd_pcm_status(pcm, status) >= 0) {
            // No latency seen yet (an overrun before the first read): the whole delay is held.
            const int64_t latency = captureLatency <= static_cast<int64_t>(buffer) ? captureLatency : 0;
            held = std::max<int64_t>(static_cast<int64_t>(snd_pcm_status_get_avail(status)),
                                     static_cast<int64_t>(snd_pcm_status_get_delay(status)) - latency);
            // A stopped card's trigger time stamp says when it stopped. One from before the last read
            // is its start's: a plugin that leaves it so stopped when the overrun was seen (its figures
            // count up to then), which this status's own time stamp dates.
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

    // When the status was taken (monotonic; now where it has no time stamp, or one ahead of now).
    static int64_t statusNs(const snd_pcm_status_t* status) {
        snd_htimestamp_t stamp{};
        snd_pcm_status_get_htstamp(status, &stamp);
        const int64_t at = static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
        const int64_t now = monotonicNs();
        return at <= 0 || at > now ? now : at;
    }

    // When the card last started or stopped (its trigger time stamp, monotonic).
    static int64_t triggerNs(const snd_pcm_status_t* status) {
        snd_htimestamp_t stamp{};
        snd_pcm_status_get_trigger_htstamp(status, &stamp);
        return static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
    }

    // Writes the lead, kLeadPeriods - 1 periods of silence, in front of a start; false when the card
    // did not take all of it or the stream failed. After an underrun the card plays it in place of
    // the stream's frames, and the position counts it and the time the card stood dry: from when its
    // queue ran out to its restart, which this write set off (its status's trigger time stamp; now
    // where it has none).
    bool lead() {
        const snd_pcm_uframes_t frames = period * (kLeadPeriods - 1);
        const snd_pcm_uframes_t written = write(silence.data(), frames);
        if (!started) {
            // Before the stream's first frame the card starts on this lead (more than once where it
            // runs dry before that frame comes: followSpeaker finds the speaker's silence then).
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
                    // No more is counted than the speaker is behind the position now, the lead
                    // included (none where it is ahead): a time stamp taken late on a loaded machine,
                    // or silence counted before that was never played, must not count more, as the
                    // position cannot take it back. Both figures come from one reading each, which a
                    // loaded machine can put a little off: part is left owed (kCountedShortMs at
                    // least), and the speaker's lateness over the next tenth of a second says how much
                    // of it to count (countRestart). A card that ran dry again before its status was
                    // read (the thread held up right after the restart) has no restart time to go by:
                    // all of it is owed.
                    const int64_t at = clockNowNs() - (running ? std::max<int64_t>(0, now - statusNs(status)) : 0);
                    if (running) {
                        const int64_t delay = heardDelay(snd_pcm_status_get_delay(status), queuedOf(status));
                        const double count =
                            static_cast<double>(taken + adjustment.load() + static_cast<int64_t>(written) - delay);
                        // Not known when the card ran dry: the speaker's lateness alone tells.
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

    // Playback, after a write: notes when the card's buffer will run dry (dryAtNs, where a dry time
    // starts should it underrun): its delay less its latency beyond the frames it holds, from the
    // status's time stamp. That latency (frames in flight, a sound server's own buffering) ends after
    // the buffer ran dry, and the restart's time stamp that ends a dry time is on the buffer's side
    // of it too. Then follows the speaker.
    void queuedUntil() {
        snd_pcm_status_t* status;
        snd_pcm_status_alloca(&status);
        if (snd_pcm_status(pcm, status) < 0 || snd_pcm_status_get_state(status) != SND_PCM_STATE_RUNNING)
            return;
        const int64_t at = statusNs(status);
        const int64_t now = monotonicNs();
        const int64_t delay = std::max<int64_t>(0, snd_pcm_status_get_delay(status));
        const int64_t queued = queuedOf(status);
        // Delay and the frames held are read one after the other, so frames played in between pass
        // for latency (or less than none): the latency is the least seen, let grow by a frame a
        // period (a card's or a sound server's grows slowly).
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

    // Playback: the frames the speaker has yet to play: those the card's buffer holds (none of them
    // heard yet, whatever a plugin's delay says) and the card's latency beyond them, the least seen
    // since the stream started (none seen yet: what the delay shows now). Not the latency as the
    // delay shows it each time: a sound server's plugin (PulseAudio's) reports the server's latency,
    // sampled now and then and interpolated in between, which moves by some milliseconds either way
    // while the speaker plays on; each rise would count as silence for good and each fall put the
    // speaker ahead, and the reference would creep away from the echo. The silence a card plays
    // shows on the buffer's side instead: the frames it holds stop going.
    int64_t heardDelay(int64_t delay, int64_t queued) const {
        return queued + (heardLatency == kNoLatencySeen ? std::max<int64_t>(0, delay - queued) : heardLatency);
    }

    // Playback: follows the speaker against the stream's position (see CountFollower) and counts,
    // with a note, the silence it played that nothing else counted. The frame the card takes next is
    // heard once delay has passed, so the position less delay is the frame the speaker plays now.
    // statusAgeNs: the age of the status delay comes from; startedAgoNs: how long ago the card first
    // started (0: not known). From its start on, a card without latency is as far behind the stream's
    // frames as the lead in front of them; a stream started again after a stop goes on from where
    // its speaker is then.
    void followSpeaker(int64_t delay, int64_t statusAgeNs, int64_t startedAgoNs) {
        const double count = static_cast<double>(taken + adjustment.load() - delay);
        // Frames paid on what a restart left owed get no note: the underrun's own note told of them.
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
    // counted since the last (a sound server that starts late is found a tenth of a second at a
    // time, which would otherwise be a line each).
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
            // The card stands dry from when its queue ran out (from now where that is not known)
            // until the lead that follows restarts it; lead counts it.
            dryFromKnown = dryAtNs > 0;
            dryFromNs = dryAtNs > 0 ? dryAtNs : monotonicNs();
            dryAtNs = 0;
            restartedFlag.store(true);
        } else if (err == -EPIPE && stream == SND_PCM_STREAM_PLAYBACK) {
            // Before the stream's first frame: followSpeaker finds the silence the speaker played.
            note(2, "playback underrun on " + pcmName + ", mended with silence");
        }
        return true;
    }

    // Marks the stream failed; the first failure is noted.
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
    std::vector<BYTE> scratch; // playback: a period scaled by the volume
    std::vector<BYTE> silence; // silence in the format (0x80 bytes for unsigned 8-bit)
    std::vector<pollfd> descriptors; // capture: the card's poll descriptors (see waitToRead)
    std::atomic<bool> broken{false};
    // Frames played (recorded) since the stream began beyond those handed to (taken from) it: see
    // positionAdjustment.
    std::atomic<int64_t> adjustment{0};
    // Restarted from an underrun (overrun) since the stream's clock last asked (see restarted).
    std::atomic<bool> restartedFlag{false};
    // Playback: whether a frame of the stream was written yet, and when the card's buffer runs dry
    // as last written (0: not known; see queuedUntil).
    bool started = false;
    int64_t dryAtNs = 0;
    int64_t dryFromNs = 0; // playback: when the card ran dry before the restart under way (0: none)
    bool dryFromKnown = false; // whether that is known, or merely when the underrun was seen
    int64_t lastReadNs = 0; // capture: when the card's buffer was last read, or the card restarted
    // Playback: the stream's frames the card took, and the silence in front of its first start.
    int64_t taken = 0;
    int64_t firstLead = 0;
    int64_t firstStartNs = 0; // the card's first start (its trigger time stamp; 0: not known)
    // Playback: the card's latency beyond the frames it holds, for dryAtNs (see queuedUntil; none
    // seen yet: more than any delay).
    int64_t playbackLatency = std::numeric_limits<int64_t>::max() - 1;
    // Playback: the least latency beyond the buffer seen since the stream started (see heardDelay).
    static constexpr int64_t kNoLatencySeen = std::numeric_limits<int64_t>::max();
    int64_t heardLatency = kNoLatencySeen;
    bool stoppedOnce = false; // a start after a stop goes on from where the speaker is
    CountFollower speaker{rateOf()};
    CountedNote speakerNote{rateOf()};
    // Capture: the frames delivered before this period's, and the card's latency beyond the frames it
    // holds as seen while it ran (see measureCaptureLatency; none seen yet: more than any delay).
    int64_t recorded = 0;
    int64_t captureLatency = std::numeric_limits<int64_t>::max() - 1;
    CountFollower microphone{rateOf()};
    CountedNote microphoneNote{rateOf()};
};

// One direction of an ALSA PCM device. Its mix format is the first of kFormats the device takes,
// stereo at 48000 Hz or the nearest it has; each open is non-blocking, so a device busy with another
// program is "in use" at once.
class AlsaEndpoint : public Endpoint {
public:
    AlsaEndpoint(const std::string& pcmName_, const std::string& friendly, EDataFlow flow_)
        : Endpoint((flow_ == eRender ? "alsa.render." : "alsa.capture.") + pcmName_, friendly, flow_),
          pcmName(pcmName_) {}

    // Found by opening the device once; kept from then on.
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
            // Status time stamps on the monotonic clock: dry times and overruns are measured on it.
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
    // It costs about two periods more output latency (20 ms at 10 ms periods).
    UINT renderBufferPeriods() const override { return 4; }

    // The sound card's mixer where the device has one: "Master" or "PCM" for playback, "Capture"
    // for capture, scaled linearly over the control's range.
    bool setMixerVolume(float level) override { return mixer(true, level); }
    bool getMixerVolume(float& level) override { return mixer(false, level); }

    const std::string pcmName;

private:
    // The mixer of the card the device names: hw:CARD for a name with CARD=, default for default,
    // none for others (their volume is applied to the samples instead).
    std::string mixerName() const {
        const size_t at = pcmName.find("CARD=");
        if (at != std::string::npos) {
            const size_t end = pcmName.find(',', at);
            return "hw:" +
                   pcmName.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
        }
        return pcmName == "default" ? "default" : "";
    }

    // Sets (reads: its front left channel) the level of the first of those controls that has a
    // volume range; false where the device has no mixer or none of them.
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

    // The PCM devices of ALSA's name hints, each once per direction its IOID allows (both where it
    // names none). An endpoint keeps its object from one listing to the next; one no longer listed
    // is marked gone.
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

    // ALSA's default device, else the flow's first.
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

// Built without ALSA: no back end and no sound card.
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
