// The bound on real time: the watchdog that takes a runaway real-time thread of ours out of real time
// and gives it back once the thread waits, RLIMIT_RTTIME's soft limit kept below its hard one, and
// the SIGXCPU handler that takes a thread out where the watchdog could not run in time.
//
// Real time is bounded as the multimedia class scheduler and rtkit's canary bound it: on the threads'
// own progress. The watchdog, real time above the audio threads, looks at each real-time thread of
// ours every fifth of the threshold; one that has run the threshold's CPU time without blocking (an
// audio thread works well under a millisecond a period: it has gone astray or serves a flood) goes
// back to the scheduling it had before, alone, and gets real time again once it waits. The kernel's
// own bound, RLIMIT_RTTIME, ends a process at its hard limit (SIGKILL; an audio library may set one
// of 200 ms, as rtkit asks of its clients): the soft limit is kept a margin below it, and its SIGXCPU
// takes the thread out of real time where the watchdog could not run in time.
//
// Locking: the watchdog's view of the threads is under watchLock. A change of a watched thread's
// scheduling that may wait on the bus is made outside it, marked by Watch::changing. The signal
// handler takes no lock: it uses the watches' atomics and plain system calls only.
#include "sched/rtwatch.h"

#include "sched/rtkit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/capability.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {

namespace detail {

// Plain system calls only: the signal handler uses them.
int setPolicy(pid_t tid, int policy, int rtPriority) {
    sched_param param{};
    param.sched_priority = rtPriority;
    return ::sched_setscheduler(tid, policy, &param);
}

bool isRealtime(int policy) {
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

bool isRealtimeNow(pid_t tid) {
    const int policy = ::sched_getscheduler(tid);
    return policy >= 0 && isRealtime(policy & ~SCHED_RESET_ON_FORK);
}

} // namespace detail

namespace {

using detail::isRealtime;
using detail::isRealtimeNow;
using detail::kProAudioPriority;
using detail::setPolicy;

// The threshold: kRunawayNs, or two thirds of the soft limit where that is less, at least
// kLeastRunawayNs. The watchdog looks every fifth of it, at least every kLeastTickNs. The soft limit
// kept: at most kBoundUs, and kBoundMarginUs below the hard limit (half the hard limit where that is
// below 2 * kBoundMarginUs).
constexpr long long kMsNs = 1000000;
constexpr long long kRunawayNs = 100 * kMsNs;
constexpr long long kLeastRunawayNs = 30 * kMsNs;
constexpr long long kLeastTickNs = 5 * kMsNs;
constexpr rlim_t kBoundUs = 200000;
constexpr rlim_t kBoundMarginUs = 50000;
constexpr int kWatchdogPriority = kProAudioPriority + 1;
// A thread that runs away again within kStayGoodNs of getting real time back through rtkit waits
// before the next return, kFirstReturnBackOffNs at first, doubling up to kLongestReturnBackOffNs, as
// rtkit's refusals are asked again: a far end that floods the thread in pulses would otherwise spend
// a request of the user's rtkit budget at each pulse. Where the process takes real time itself no
// request is spent, and the thread returns as soon as it waits.
constexpr long long kStayGoodNs = 20000 * kMsNs;
constexpr long long kFirstReturnBackOffNs = 2000 * kMsNs;
constexpr long long kLongestReturnBackOffNs = 60000 * kMsNs;
// The threads the watchdog watches; a thread beyond them gets the niceness instead of real time.
constexpr int kSlots = 64;

// One watched thread. A thread is watched from before it goes real time until after it has left it,
// and, where it asked for real time and rtkit may still give it (see wanting), until it has it or
// asks no more.
struct Watch {
    std::atomic<pid_t> tid{0};
    // Where the thread goes when it leaves real time (its own policy; SCHED_OTHER where that was real
    // time), and the real-time policy and priority it gets back.
    std::atomic<int> fallbackPolicy{SCHED_OTHER};
    std::atomic<int> rtPolicy{SCHED_RR};
    std::atomic<int> rtPriority{0};
    // The thread's CPU clock where its run in real time began: the kernel's count for RLIMIT_RTTIME
    // is at most the clock less this (the signal handler reads it too).
    std::atomic<long long> runStartNs{0};
    // Set where the thread's policy changed outside the watchdog (this library, the signal handler):
    // what the watchdog saw of it at its last look does not hold over the time since.
    std::atomic<bool> policyChanged{false};
    // Set by the signal handler when it took the thread out of real time.
    std::atomic<bool> leftBySignal{false};
    // The watchdog's own view, under watchLock.
    long long lastCpuNs = 0;
    long lastSwitches = -1;
    bool wasRealtime = false;
    // Out of real time for having run away, or taken out by another (rtkit's reset of the threads it
    // made real time, an administrator): real time again once it waits.
    bool demoted = false;
    // The back-off on returns through rtkit of a thread that keeps running away: when it last got
    // real time back, how often it ran away soon after, and the time (steady clock) before which
    // askRtkit does not ask for it.
    long long returnedAtNs = 0;
    int quickRunaways = 0;
    long long returnNotBeforeNs = 0;
    // Numbers the changes made outside watchLock (changing): where the owner's wait for the
    // watchdog's change gave up and it took the change over, the watchdog finds the number moved on
    // and leaves the change to the owner to end.
    unsigned changeTurn = 0;
    // Asked for real time and got none, where rtkit may give it later (it was busy, or out of reach):
    // the watchdog asks again for it, as for a demoted thread, once the client's back-off allows.
    bool wanting = false;
    // The thread's scheduling is being changed outside watchLock, by its owner (this library, for a
    // call that may wait on the bus) or by the watchdog asking rtkit for it: the other waits, or
    // leaves it for the next look.
    bool changing = false;
};

Watch watches[kSlots];
std::mutex watchLock;
// Never destroyed: the watchdog waits on it until the process ends.
std::condition_variable& watchWake = *new std::condition_variable;
// Signalled as a watch's change outside watchLock ends (Watch::changing); never destroyed, as above.
std::condition_variable& changeDone = *new std::condition_variable;
// The watchdog starts with the first thread watched and stays, so that calls that come and go neither
// start and end a thread with each nor wait, as their threads end, for it to end. It ends when its
// generation is no longer the current one: a fork ends an idle watchdog first, so that the child of
// a process that keeps no thread real time is forked from its own threads alone. Under watchLock.
bool watchdogRunning = false;
unsigned long watchdogGeneration = 0;
pthread_t watchdogThread;
std::atomic<long long> runawayNs{kRunawayNs};

// The watchdog's word, as its first act, that it has its name: its creator returns only then, so
// that no one counting the process's threads by name takes it for another (a new thread has its
// creator's name until it sets its own).
std::mutex namedLock;
std::condition_variable& namedWake = *new std::condition_variable;
unsigned long namedGeneration = 0;
constexpr std::chrono::seconds kNamedWait{5};

// The lines on a thread that left real time, or that another took out, are written once per process.
std::atomic<bool> leftReported{false};
std::atomic<bool> takenOutReported{false};
// Set where the scheduling line said the audio threads have no real time: the first thread that gets
// it later says so.
std::atomic<bool> realtimeLineDue{false};

// RLIMIT_RTTIME's soft limit as this process set it, and the one it replaced, which the programs it
// starts get back.
std::atomic<bool> ownSoftSet{false};
std::atomic<rlim_t> ownSoft{RLIM_INFINITY};
std::atomic<rlim_t> replacedSoft{RLIM_INFINITY};

// The action SIGXCPU had before the bound's handler: written under handlerLock as the handler is
// installed, read by the handler.
std::mutex handlerLock;
struct sigaction chained;

// The helpers below up to the signal handler make plain system calls only: the handler uses them.

// The CPU time of a thread of this process in nanoseconds (-1 where it has gone), from its CPU-time
// clock: the kernel numbers a thread's (~tid << 3) | 6 (per thread, scheduler time), the clock
// pthread_getcpuclockid gives, here without a pthread_t.
long long threadCpuNs(pid_t tid) {
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
    timespec t{};
    if (::clock_gettime(clock, &t) != 0)
        return -1;
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The steady clock in nanoseconds (the watchdog's, not the handler's).
long long steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The soft limit kept for a hard limit: kBoundUs, and a margin below the hard limit so that SIGXCPU
// comes before the SIGKILL.
rlim_t boundFor(rlim_t hard) {
    if (hard == RLIM_INFINITY)
        return kBoundUs;
    const rlim_t margin = hard >= 2 * kBoundMarginUs ? kBoundMarginUs : hard / 2;
    return std::min(kBoundUs, hard - margin);
}

// Keeps RLIMIT_RTTIME's soft limit at most at the bound (a library may have set another limit since,
// and the kernel moves the soft limit on by a second as it sends SIGXCPU), and the watchdog's
// threshold at two thirds of it.
void keepBound() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTTIME, &limit) != 0)
        return;
    const rlim_t bound = boundFor(limit.rlim_max);
    if (limit.rlim_cur > bound) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = bound;
        if (::setrlimit(RLIMIT_RTTIME, &limit) == 0) {
            if (!ownSoftSet.exchange(true))
                replacedSoft.store(before);
            ownSoft.store(bound);
        } else {
            limit.rlim_cur = before;
        }
    }
    const long long softNs = static_cast<long long>(std::min(limit.rlim_cur, bound)) * 1000;
    runawayNs.store(std::max(kLeastRunawayNs, std::min(kRunawayNs, softNs / 3 * 2)));
}

// Takes a watched thread out of real time, to where it was before, keeping the real-time policy and
// priority it had for its return; false where it was not in real time.
bool demote(Watch& w, pid_t tid) {
    const int policy = ::sched_getscheduler(tid);
    sched_param param{};
    if (policy < 0 || !isRealtime(policy & ~SCHED_RESET_ON_FORK) || ::sched_getparam(tid, &param) != 0)
        return false;
    if (setPolicy(tid, w.fallbackPolicy.load() | SCHED_RESET_ON_FORK, 0) != 0)
        return false;
    w.rtPolicy.store(policy & ~SCHED_RESET_ON_FORK);
    w.rtPriority.store(param.sched_priority);
    return true;
}

// The lines on a thread that left real time, and that another took out: once each, write(2) alone
// (the signal handler calls reportLeft).
void reportLeft() {
    if (leftReported.exchange(true))
        return;
    static const char line[] = "sched: a real-time audio thread ran its whole CPU time bound without blocking: "
                               "it leaves real time until it waits again\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, sizeof line - 1);
}

void reportTakenOut() {
    if (takenOutReported.exchange(true))
        return;
    static const char line[] = "sched: a real-time audio thread was taken out of real time by another (rtkit's reset, "
                               "or an administrator): the engine asks for it again\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, sizeof line - 1);
}

// The action SIGXCPU had before the bound's handler, as the kernel would have taken it.
void passOn(int signal, siginfo_t* info, void* context) {
    const struct sigaction earlier = chained;
    // SIG_IGN and SIG_DFL are the same values in both members, whatever the flags say.
    if (earlier.sa_handler == SIG_IGN)
        return;
    if (earlier.sa_handler == SIG_DFL) {
        // Delivered as this handler returns and unblocks it: the default action ends the process.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        ::sigaction(SIGXCPU, &fallback, nullptr);
        ::raise(SIGXCPU);
        return;
    }
    if (earlier.sa_flags & SA_RESETHAND) {
        chained.sa_handler = SIG_DFL;
        chained.sa_flags &= ~SA_SIGINFO;
    }
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &earlier.sa_mask, &previous);
    if (earlier.sa_flags & SA_SIGINFO)
        earlier.sa_sigaction(signal, info, context);
    else
        earlier.sa_handler(signal);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Whether the process is at its CPU time limit (RLIMIT_CPU), which the kernel moved on by a second
// as it sent the signal; the process clock may lag the kernel's reading by a tick.
bool atCpuLimit() {
    rlimit cpu{};
    timespec used{};
    if (::getrlimit(RLIMIT_CPU, &cpu) != 0 || cpu.rlim_cur == RLIM_INFINITY ||
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0)
        return false;
    const rlim_t usedMs = static_cast<rlim_t>(used.tv_sec) * 1000 + static_cast<rlim_t>(used.tv_nsec / 1000000);
    return cpu.rlim_cur <= (usedMs + 1100) / 1000;
}

// SIGXCPU at RLIMIT_RTTIME's soft limit: the kernel sends it to the thread that ran the bound, which
// leaves real time, as the watchdog would have taken it out. (A thread that blocks the signal has it
// go to another: then the watched threads that ran the watchdog's threshold leave.) Any other
// SIGXCPU (sent by a process, RLIMIT_CPU's) gets the earlier action, and nothing leaves real time.
// Takes no lock; errno is kept.
void onCpuTimeSignal(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    bool left = false;
    if (info != nullptr && info->si_code == SI_KERNEL && !atCpuLimit()) {
        const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
        for (Watch& w : watches) {
            const pid_t tid = w.tid.load();
            if (tid == 0)
                continue;
            if (tid != self) {
                const long long cpu = threadCpuNs(tid);
                if (cpu < 0 || cpu - w.runStartNs.load() < runawayNs.load())
                    continue;
            }
            if (demote(w, tid)) {
                w.policyChanged.store(true);
                w.leftBySignal.store(true);
                left = true;
            }
        }
        if (left) {
            keepBound();
            reportLeft();
        }
    }
    if (!left)
        passOn(signal, info, context);
    errno = savedErrno;
}

// As a thread goes real time: the handler, in front of the action SIGXCPU has (a library may have
// put its own in place of it since).
void installHandler() {
    std::lock_guard<std::mutex> guard(handlerLock);
    struct sigaction current {};
    if (::sigaction(SIGXCPU, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
        current.sa_sigaction == onCpuTimeSignal)
        return;
    struct sigaction action {};
    action.sa_sigaction = onCpuTimeSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXCPU, &action, &chained);
}

// Reads a file of /proc/self/task/TID into buffer, NUL-terminated; false where it is empty or gone.
bool readTaskFile(pid_t tid, const char* name, char* buffer, size_t size) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(tid), name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t length = 0;
    while (length + 1 < size) {
        const ssize_t n = ::read(fd, buffer + length, size - 1 - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        length += static_cast<size_t>(n);
    }
    ::close(fd);
    buffer[length] = '\0';
    return length > 0;
}

// How often the thread has blocked: its voluntary context switches (-1 where unknown).
long voluntarySwitches(pid_t tid) {
    char text[4096];
    if (!readTaskFile(tid, "status", text, sizeof text))
        return -1;
    static const char key[] = "\nvoluntary_ctxt_switches:";
    const char* at = std::strstr(text, key);
    return at ? std::strtol(at + sizeof key - 1, nullptr, 10) : -1;
}

// Whether the thread waits (blocked) now: its state is S or D.
bool waitsNow(pid_t tid) {
    char text[1024];
    if (!readTaskFile(tid, "stat", text, sizeof text))
        return false;
    const char* end = std::strrchr(text, ')');
    return end && end[1] == ' ' && (end[2] == 'S' || end[2] == 'D');
}

// The one place a thread is made real time: policy (SCHED_RR, SCHED_FIFO) at priority or, where
// RLIMIT_RTPRIO allows less, at its limit, else through rtkit; children of the thread do not inherit
// it. Returns the priority given; 0 where it got none, errno then EPERM where the process may not use
// real time. The caller watches the thread before it asks.
int makeRealtime(pid_t tid, int policy, int priority, bool mayAskRtkit = true) {
    if (setPolicy(tid, policy | SCHED_RESET_ON_FORK, priority) == 0)
        return priority;
    rlimit limit{};
    if (errno == EPERM && ::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
        limit.rlim_cur < static_cast<rlim_t>(priority)) {
        const int allowed = static_cast<int>(limit.rlim_cur);
        if (setPolicy(tid, policy | SCHED_RESET_ON_FORK, allowed) == 0)
            return allowed;
        errno = EPERM;
    }
    // Where the process may not, rtkit may: SCHED_RR (reset on fork, whatever policy was asked) up
    // to its MaxRealtimePriority, once RLIMIT_RTTIME's hard limit is at most its RTTimeUSecMax, to
    // which the client lowers it; the caller keeps the bound below the new limit. A call of at most
    // the client's time budget, and none while the client backs off or after an outcome kept for good.
    int given = 0;
    if (errno == EPERM && mayAskRtkit) {
        if (detail::rtkit::realtimeForOwnThread(tid, priority, given).granted())
            return given;
        errno = EPERM;
    }
    return 0;
}

// The line that the audio threads got real time, once, where the scheduling line said they had none.
void reportRealtimeCame(int priority) {
    if (!realtimeLineDue.exchange(false))
        return;
    std::fprintf(stderr, "sched: audio threads run in real time %s now (SCHED_RR priority %d)\n",
                 detail::rtkit::lastRealtimeOutcome().granted() ? "through rtkit" : "by the process's own right",
                 priority);
}

// With watchLock held, after a watched thread got real time back (given, its priority) while it
// waited. Waking in real time starts the kernel's RLIMIT_RTTIME count again: a thread seen waiting
// before the change (switches, its count of blocks then) and after it, without a block in between,
// waited throughout and its run starts afresh; else its count goes on.
void gotBack(Watch& w, pid_t tid, long switches, int given) {
    const bool first = w.wanting;
    w.returnedAtNs = steadyNs();
    w.rtPriority.store(given);
    w.demoted = false;
    w.wanting = false;
    w.wasRealtime = true;
    if (switches >= 0 && voluntarySwitches(tid) == switches && waitsNow(tid))
        w.runStartNs.store(w.lastCpuNs);
    if (first)
        installHandler();
    keepBound();
    reportRealtimeCame(given);
}

// With watchLock held, as a watched thread is found to have run away: a thread that does so soon after
// it got real time back waits longer before it gets it back through rtkit; one that stayed good for
// a while starts over.
void ranAway(Watch& w) {
    const long long now = steadyNs();
    if (w.returnedAtNs != 0 && now - w.returnedAtNs < kStayGoodNs) {
        w.returnNotBeforeNs =
            now + std::min(kLongestReturnBackOffNs, kFirstReturnBackOffNs << std::min(w.quickRunaways, 5));
        ++w.quickRunaways;
    } else {
        w.quickRunaways = 0;
        w.returnNotBeforeNs = 0;
    }
}

// A demoted thread gets real time back while it waits, here where the process may take it itself;
// where rtkit has to give it, askRtkit does, outside watchLock.
void giveBack(Watch& w, pid_t tid, long switches) {
    if (w.changing || !waitsNow(tid))
        return;
    const int given = makeRealtime(tid, w.rtPolicy.load(), w.rtPriority.load(), /*mayAskRtkit=*/false);
    if (given > 0)
        gotBack(w, tid, switches, given);
}

// One look at each watched thread, with watchLock held: counts its run in real time since it last
// blocked, takes it out at the threshold, finds it taken out by another, and gives real time back to
// a demoted thread that waits where the process may take it itself.
void look(long long threshold) {
    for (Watch& w : watches) {
        const pid_t tid = w.tid.load();
        if (tid == 0)
            continue;
        const long long cpu = threadCpuNs(tid);
        if (cpu < 0)
            continue;
        if (w.leftBySignal.exchange(false)) {
            w.demoted = true;
            ranAway(w);
        }
        const bool changed = w.policyChanged.exchange(false);
        const bool realtime = isRealtimeNow(tid);
        if (cpu == w.lastCpuNs && !changed && !w.demoted && realtime == w.wasRealtime)
            continue; // it has not run since, and its policy is as it was
        const long switches = voluntarySwitches(tid);
        if (!realtime && w.wasRealtime && !w.demoted && !w.wanting && !w.changing && !w.leftBySignal.load()) {
            // Out of real time, and neither this library nor the watchdog took it out: rtkit took back
            // the real time it gave (its canary starved, or an administrator called its ResetKnown or
            // ResetAll), or an administrator did. It is short of real time, and asked for as a demoted
            // thread is, without a runaway's back-off.
            w.demoted = true;
            reportTakenOut();
        }
        const bool blocked = switches >= 0 && w.lastSwitches >= 0 && switches != w.lastSwitches;
        if (!changed && blocked && realtime && w.wasRealtime) {
            // It blocked and woke in real time since the last look: the kernel started its count again.
            w.runStartNs.store(w.lastCpuNs);
        } else if (!changed && !realtime && !w.wasRealtime) {
            // Out of real time throughout: its CPU time does not count.
            w.runStartNs.store(w.runStartNs.load() + (cpu - w.lastCpuNs));
        }
        w.lastCpuNs = cpu;
        w.lastSwitches = switches;
        w.wasRealtime = realtime;
        if (realtime && cpu - w.runStartNs.load() >= threshold) {
            if (demote(w, tid)) {
                w.demoted = true;
                w.wasRealtime = false;
                ranAway(w);
                reportLeft();
            }
        } else if (realtime) {
            w.demoted = false;
        } else if (w.demoted) {
            giveBack(w, tid, switches);
        }
    }
}

// Whether any thread is watched, with watchLock held.
bool anyWatched() {
    for (const Watch& w : watches)
        if (w.tid.load() != 0)
            return true;
    return false;
}

// Whether thread tid of this process is watched, with watchLock held.
bool watched(pid_t tid) {
    for (const Watch& w : watches)
        if (w.tid.load() == tid)
            return true;
    return false;
}

// With lock (watchLock) held, which it lets go while it waits on the bus: asks rtkit, where its
// client's back-off and budget allow, for real time for the watchdog itself and for each watched
// thread that is out of real time and should have it (demoted, once its back-off after running away
// has passed, or wanting) while that thread waits. Returns false where the watchdog is to end.
bool askRtkit(std::unique_lock<std::mutex>& lock, uintptr_t mine) {
    if (!detail::rtkit::realtimeAskDue() || !detail::rtkit::realtimeMayComeLater() || !anyWatched())
        return true;
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    if (!isRealtimeNow(self)) {
        lock.unlock();
        makeRealtime(self, SCHED_FIFO, kWatchdogPriority);
        lock.lock();
        if (watchdogGeneration != mine)
            return false;
    }
    for (Watch& w : watches) {
        const pid_t tid = w.tid.load();
        if (tid == 0 || w.changing || !(w.demoted || w.wanting) || isRealtimeNow(tid))
            continue;
        if (w.demoted && !w.wanting && steadyNs() < w.returnNotBeforeNs)
            continue;
        if (!detail::rtkit::realtimeAskDue())
            break;
        const long switches = voluntarySwitches(tid);
        if (!waitsNow(tid))
            continue;
        const int policy = w.rtPolicy.load();
        const int priority = w.rtPriority.load();
        const int fallback = w.fallbackPolicy.load();
        w.changing = true;
        const unsigned turn = ++w.changeTurn;
        lock.unlock();
        const int given = makeRealtime(tid, policy, priority);
        lock.lock();
        // The owner's wait for this change may have given up (a stalled machine): the change is then
        // the owner's, which ends it, and the thread may have left its watch meanwhile.
        const bool stillMine = w.changeTurn == turn;
        if (stillMine) {
            w.changing = false;
            changeDone.notify_all();
        }
        if (!watched(tid)) {
            // Nothing watches it now: real time that rtkit gave it late (after the client's time-out
            // too, where that grant has landed by now) is taken back, or the bound's signal would find
            // no watch and take the action SIGXCPU had before, which may end the process.
            if (::syscall(SYS_tgkill, ::getpid(), tid, 0) == 0 && isRealtimeNow(tid))
                setPolicy(tid, fallback | SCHED_RESET_ON_FORK, 0);
        } else if (given > 0 && stillMine && w.tid.load() == tid) {
            gotBack(w, tid, switches, given);
        }
        if (watchdogGeneration != mine)
            return false;
    }
    return true;
}

// Whether a watched thread is real time now, with watchLock held. A thread is watched while it asks
// for real time, and rtkit's answer may take a few hundred milliseconds: the bound is set only once
// one has it.
bool anyWatchedRealtime() {
    for (const Watch& w : watches) {
        const pid_t tid = w.tid.load();
        if (tid != 0 && isRealtimeNow(tid))
            return true;
    }
    return false;
}

// The watchdog thread, until its generation is no longer the current one.
void* watchdog(void* generation) {
    const auto mine = reinterpret_cast<uintptr_t>(generation);
    ::pthread_setname_np(::pthread_self(), "rt watchdog");
    {
        std::lock_guard<std::mutex> guard(namedLock);
        namedGeneration = mine;
    }
    namedWake.notify_all();
    // Above the audio threads, so that none of them running away holds it off.
    makeRealtime(static_cast<pid_t>(::syscall(SYS_gettid)), SCHED_FIFO, kWatchdogPriority);
    std::unique_lock<std::mutex> lock(watchLock);
    while (watchdogGeneration == mine) {
        const long long threshold = runawayNs.load();
        watchWake.wait_for(lock, std::chrono::nanoseconds(std::max(kLeastTickNs, threshold / 5)));
        if (watchdogGeneration != mine)
            break;
        if (anyWatchedRealtime())
            keepBound();
        look(runawayNs.load());
        if (!askRtkit(lock, mine))
            break;
    }
    return nullptr;
}

// With watchLock held, as a thread is watched. Without it the soft limit alone bounds real time (the
// next thread watched tries again).
void startWatchdog() {
    if (watchdogRunning)
        return;
    // The watchdog starts with every signal blocked: the process's signals go to other threads.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    // Born real time where the process may: started under SCHED_OTHER beside a thread that has just
    // gone real time, it can be queued on that thread's CPU and wait there as long as it runs.
    pthread_attr_t realtime;
    ::pthread_attr_init(&realtime);
    ::pthread_attr_setinheritsched(&realtime, PTHREAD_EXPLICIT_SCHED);
    ::pthread_attr_setschedpolicy(&realtime, SCHED_FIFO);
    sched_param param{};
    param.sched_priority = kWatchdogPriority;
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(kWatchdogPriority) &&
        limit.rlim_cur > 0)
        param.sched_priority = static_cast<int>(limit.rlim_cur);
    ::pthread_attr_setschedparam(&realtime, &param);
    const uintptr_t mine = ++watchdogGeneration;
    void* generation = reinterpret_cast<void*>(mine);
    int rc = ::pthread_create(&watchdogThread, &realtime, watchdog, generation);
    if (rc != 0)
        rc = ::pthread_create(&watchdogThread, nullptr, watchdog, generation);
    ::pthread_attr_destroy(&realtime);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    watchdogRunning = rc == 0;
    if (!watchdogRunning)
        return;
    // It names itself before it needs anything (watchLock among them); should it not be seen to in
    // time (a machine stalled), its creator names it.
    std::unique_lock<std::mutex> named(namedLock);
    if (!namedWake.wait_for(named, kNamedWait, [&] { return namedGeneration == mine; }))
        ::pthread_setname_np(watchdogThread, "rt watchdog");
}

// Before a fork: an idle watchdog ends first, so that the child of a process that keeps no thread
// real time is forked from its threads alone. Returns with watchLock held.
void endIdleWatchdogAndLock() {
    watchLock.lock();
    if (!watchdogRunning || anyWatched())
        return;
    watchdogRunning = false;
    ++watchdogGeneration;
    const pthread_t thread = watchdogThread;
    watchWake.notify_all();
    watchLock.unlock();
    ::pthread_join(thread, nullptr);
    watchLock.lock();
}

// A forked child has the forking thread alone: no thread of it is watched, and the watchdog is the
// parent's. The programs it starts get RLIMIT_RTTIME's soft limit back as it was before this
// process set it.
struct ForkGuard {
    ForkGuard() {
        ::pthread_atfork(endIdleWatchdogAndLock, [] { watchLock.unlock(); },
                         [] {
                             watchLock.unlock();
                             // The parent's threads, which the child lacks, may have been waiting
                             // on them: new ones, without waiters.
                             new (&watchWake) std::condition_variable;
                             new (&changeDone) std::condition_variable;
                             for (Watch& w : watches) {
                                 w.tid.store(0);
                                 w.changing = false;
                                 w.wanting = false;
                             }
                             watchdogRunning = false;
                             rlimit limit{};
                             if (ownSoftSet.exchange(false) && ::getrlimit(RLIMIT_RTTIME, &limit) == 0 &&
                                 limit.rlim_cur == ownSoft.load()) {
                                 limit.rlim_cur = std::min(replacedSoft.load(), limit.rlim_max);
                                 ::setrlimit(RLIMIT_RTTIME, &limit);
                             }
                         });
    }
} forkGuard;

// The CPU time the thread may have run in real time since it last woke in it, with watchLock held.
long long runOf(const Watch& w, pid_t tid) {
    const long long cpu = threadCpuNs(tid);
    return cpu < 0 ? 0 : std::max(0LL, cpu - w.runStartNs.load());
}

// Watches the thread, with watchLock held; null where every slot is taken.
Watch* watch(detail::ThreadScheduling& s) {
    if (s.realtimeSlot >= 0)
        return &watches[s.realtimeSlot];
    for (int i = 0; i < kSlots; ++i) {
        Watch& w = watches[i];
        if (w.tid.load() != 0)
            continue;
        const long long cpu = std::max(0LL, threadCpuNs(s.tid));
        w.fallbackPolicy.store(isRealtime(s.basePolicy) ? SCHED_OTHER : s.basePolicy);
        w.rtPolicy.store(SCHED_RR);
        w.rtPriority.store(0);
        w.runStartNs.store(cpu - s.carriedRunNs);
        w.policyChanged.store(true);
        w.leftBySignal.store(false);
        w.lastCpuNs = cpu;
        w.lastSwitches = voluntarySwitches(s.tid);
        w.wasRealtime = isRealtimeNow(s.tid);
        w.demoted = false;
        w.wanting = false;
        w.changing = false;
        w.returnedAtNs = 0;
        w.quickRunaways = 0;
        w.returnNotBeforeNs = 0;
        w.tid.store(s.tid);
        s.realtimeSlot = i;
        watchWake.notify_all();
        return &w;
    }
    return nullptr;
}

// Stops watching a thread that has left real time, with watchLock held; what it ran is kept for the
// next time it is watched.
void unwatch(detail::ThreadScheduling& s) {
    if (s.realtimeSlot < 0)
        return;
    Watch& w = watches[s.realtimeSlot];
    s.carriedRunNs = runOf(w, s.tid);
    w.wanting = false;
    w.tid.store(0);
    s.realtimeSlot = -1;
}

// With lock (watchLock) held: until no one else changes the watched thread's scheduling outside the
// lock, then the caller's turn. Bounded: the watchdog's call to rtkit ends within the client's budget
// (twice: rtkit's limits are read first on a new connection).
void takeChange(std::unique_lock<std::mutex>& lock, Watch& w) {
    const auto bound = 2 * detail::rtkit::timeout() + std::chrono::seconds(1);
    changeDone.wait_for(lock, bound, [&] { return !w.changing; });
    w.changing = true;
    ++w.changeTurn;
}

// Ends the caller's change and wakes those waiting to make theirs.
void endChange(Watch& w) {
    w.changing = false;
    changeDone.notify_all();
}

} // namespace

namespace detail {

// Where rtkit may give real time later, the thread stays watched, wanting it. The calls that may
// wait on the bus (rtkit's real time here, its niceness in fallback) are made outside watchLock.
void toRealtime(ThreadScheduling& s, int priority, const std::function<void()>& fallback) {
    if (isRealtime(s.basePolicy))
        priority = std::max(priority, s.baseRtPriority);
    std::unique_lock<std::mutex> lock(watchLock);
    Watch* w = watch(s);
    bool later = false;
    if (w != nullptr) {
        startWatchdog();
        takeChange(lock, *w);
        w->rtPolicy.store(SCHED_RR);
        w->rtPriority.store(priority);
        w->wanting = false;
        if (runOf(*w, s.tid) >= runawayNs.load()) {
            if (demote(*w, s.tid))
                w->policyChanged.store(true);
            w->demoted = true;
            endChange(*w);
            return;
        }
        lock.unlock();
        const int given = makeRealtime(s.tid, SCHED_RR, priority);
        later = given <= 0 && errno == EPERM && rtkit::realtimeMayComeLater();
        lock.lock();
        if (given > 0) {
            w->rtPriority.store(given);
            w->demoted = false;
            // Real time from here: taken out by another before the watchdog's next look, it is found so.
            w->wasRealtime = true;
            w->policyChanged.store(true);
            s.resetOnFork = true;
            installHandler();
            keepBound();
            endChange(*w);
            reportRealtimeCame(given);
            return;
        }
    }
    lock.unlock();
    fallback();
    lock.lock();
    if (w != nullptr) {
        endChange(*w);
        w->policyChanged.store(true);
        if (isRealtimeNow(s.tid))
            return;
        if (later)
            w->wanting = true;
        else
            unwatch(s);
    }
}

void changeScheduling(ThreadScheduling& s, const std::function<void()>& change) {
    if (s.realtimeSlot < 0) {
        change();
        return;
    }
    // The watchdog gives nothing back while the change is made.
    std::unique_lock<std::mutex> lock(watchLock);
    Watch& w = watches[s.realtimeSlot];
    takeChange(lock, w);
    w.wanting = false;
    lock.unlock();
    change();
    lock.lock();
    endChange(w);
    w.policyChanged.store(true);
    if (!isRealtimeNow(s.tid))
        unwatch(s);
}

void leaveWatch(ThreadScheduling& s) {
    if (s.realtimeSlot < 0)
        return;
    std::unique_lock<std::mutex> lock(watchLock);
    Watch& w = watches[s.realtimeSlot];
    takeChange(lock, w);
    if (isRealtimeNow(s.tid))
        setPolicy(s.tid, w.fallbackPolicy.load() | SCHED_RESET_ON_FORK, 0);
    endChange(w);
    unwatch(s);
}

void reportedWithoutRealtime() {
    realtimeLineDue.store(true);
}

long long runawayThresholdNs() {
    return runawayNs.load();
}

void forgetLeftReport() {
    leftReported.store(false);
    takenOutReported.store(false);
    realtimeLineDue.store(false);
}

} // namespace detail

} // namespace plat
