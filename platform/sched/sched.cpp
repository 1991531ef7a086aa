// Thread scheduling: Windows priority levels and multimedia tasks on Linux policies and niceness
// (the mapping is in plat/sync.h), and the line on what the audio threads got. A thread's
// scheduling is changed only under its state's schedLock. The bound on real time (the watchdog and
// RLIMIT_RTTIME's handler) is in rtwatch.cpp, the rtkit client in rtkit.cpp.
#include "core/internal.h"
#include "sched/rtkit.h"
#include "sched/rtwatch.h"

#include "plat/sync.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <mutex>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {

namespace {

using detail::isRealtime;
using detail::kProAudioPriority;
using detail::setPolicy;

// Values of ThreadScheduling::task (0: none).
constexpr int kTaskOther = 1;
constexpr int kTaskProAudio = 2;
constexpr int kAudioPriority = 5;
constexpr int kTimeCriticalPriority = 1;

// The scheduling line is written once per process (again after forgetSchedulingReport).
std::atomic<bool> reported{false};

// What a thread's priority and task ask for, by the table in plat/sync.h; a task outranks the priority.
enum class Kind { Own, Nice, Idle, Realtime };
struct Wanted {
    Kind kind;
    int value; // the niceness step for Nice, the real-time priority for Realtime
};

Wanted wanted(int priority, int task) {
    if (task == kTaskProAudio)
        return {Kind::Realtime, kProAudioPriority};
    if (task != 0)
        return {Kind::Realtime, kAudioPriority};
    switch (priority) {
    case THREAD_PRIORITY_TIME_CRITICAL:
        return {Kind::Realtime, kTimeCriticalPriority};
    case THREAD_PRIORITY_HIGHEST:
        return {Kind::Nice, -10};
    case THREAD_PRIORITY_ABOVE_NORMAL:
        return {Kind::Nice, -5};
    case THREAD_PRIORITY_BELOW_NORMAL:
        return {Kind::Nice, 5};
    case THREAD_PRIORITY_LOWEST:
        return {Kind::Nice, 10};
    case THREAD_PRIORITY_IDLE:
        return {Kind::Idle, 0};
    default:
        return {Kind::Own, 0};
    }
}

// Whether the calling thread has capability in its effective set.
bool hasCapability(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[capability / 32].effective >> (capability % 32)) & 1u;
}

// Whether the process may take a thread back down to niceness nice from any higher one, and out of
// SCHED_IDLE: both take CAP_SYS_NICE or an RLIMIT_NICE of at least 20 - nice.
bool mayTakeNiceness(int nice) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) == 0 &&
        (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= static_cast<rlim_t>(20 - nice)))
        return true;
    return hasCapability(CAP_SYS_NICE);
}

// Gives thread tid the niceness target (within -20..19) and returns the niceness it then has (0 where
// it cannot be read). Without CAP_SYS_NICE a process may raise a niceness freely but lower it only
// down to 20 - RLIMIT_NICE, not even back to where it was: short of target the thread gets that
// floor where it is below its own, else what rtkit gives. Every niceness this library sets goes
// through here.
int setNice(pid_t tid, int target) {
    target = std::max(-20, std::min(19, target));
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target) == 0)
        return target;
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0)
        return 0;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NICE, &limit) == 0) {
        const int floor = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 40
                              ? -20
                              : 20 - static_cast<int>(limit.rlim_cur);
        if (floor > target && floor < now && ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), floor) == 0)
            return floor;
    }
    // rtkit, down to its MinNiceLevel: a call within the client's time budget (400 ms), and none while
    // the client backs off after a refusal or failure.
    int given = now;
    if (target < now && detail::rtkit::nicenessForOwnThread(tid, target, given).granted() && given < now)
        return given;
    return now;
}

int withResetOnFork(const detail::ThreadScheduling& s, int policy) {
    return s.resetOnFork ? policy | SCHED_RESET_ON_FORK : policy;
}

// Records the thread's own policy, real-time priority and niceness before the first change (NORMAL
// goes back to them); false where they cannot be read.
bool takeBase(detail::ThreadScheduling& s) {
    if (s.baseKnown)
        return true;
    const int policy = ::sched_getscheduler(s.tid);
    sched_param param{};
    if (policy < 0 || ::sched_getparam(s.tid, &param) != 0)
        return false;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(s.tid));
    if (errno != 0)
        return false;
    s.basePolicy = policy & ~SCHED_RESET_ON_FORK;
    s.baseRtPriority = param.sched_priority;
    s.baseNice = nice;
    s.resetOnFork = (policy & SCHED_RESET_ON_FORK) != 0;
    s.baseKnown = true;
    return true;
}

// Out of real time or SCHED_IDLE to SCHED_OTHER (SCHED_BATCH where that was the thread's own),
// keeping the niceness.
void toOther(const detail::ThreadScheduling& s) {
    const int policy = ::sched_getscheduler(s.tid) & ~SCHED_RESET_ON_FORK;
    if (policy >= 0 && policy != SCHED_OTHER && policy != SCHED_BATCH)
        setPolicy(s.tid, withResetOnFork(s, s.basePolicy == SCHED_BATCH ? SCHED_BATCH : SCHED_OTHER), 0);
}

// Back to the thread's own policy and niceness.
void toOwn(const detail::ThreadScheduling& s) {
    setPolicy(s.tid, withResetOnFork(s, s.basePolicy), s.baseRtPriority);
    setNice(s.tid, s.baseNice);
}

// Gives the thread what its priority and task ask for, with the state's schedLock held. A thread
// not running in this process (not started, ended, or the parent's in a forked child) is left alone.
void apply(detail::ThreadState& state) {
    detail::ThreadScheduling& s = state.sched;
    if (s.tid == 0 || s.pid != ::getpid())
        return;
    const Wanted w = wanted(state.priority.load(), s.task);
    // A thread nothing was asked of keeps what it has, without a system call.
    if (w.kind == Kind::Own && !s.baseKnown)
        return;
    if (!takeBase(s))
        return;
    if (w.kind == Kind::Realtime) {
        // Short of real time a real-time thread keeps its own scheduling; any other gets the lowest
        // niceness it can.
        detail::toRealtime(s, w.value, [&] {
            if (isRealtime(s.basePolicy)) {
                toOwn(s);
            } else {
                toOther(s);
                setNice(s.tid, -20);
            }
        });
        return;
    }
    detail::changeScheduling(s, [&] {
        switch (w.kind) {
        case Kind::Nice:
            // A level below the thread's own only where the process could take the thread back up.
            if (w.value > 0 && !mayTakeNiceness(s.baseNice)) {
                toOwn(s);
            } else {
                toOther(s);
                setNice(s.tid, s.baseNice + w.value);
            }
            break;
        case Kind::Idle:
            // As for a level below the thread's own; niceness 19 where SCHED_IDLE is refused.
            if (!mayTakeNiceness(s.baseNice))
                toOwn(s);
            else if (setPolicy(s.tid, withResetOnFork(s, SCHED_IDLE), 0) != 0)
                setNice(s.tid, 19);
            break;
        default:
            toOwn(s);
            break;
        }
    });
}

// The calling thread in a forked child: its id is new and it holds no slot; the kernel has taken
// back real time and a niceness below 0 where the thread had SCHED_RESET_ON_FORK.
void refreshCurrent(detail::ThreadState& state) {
    detail::ThreadScheduling& s = state.sched;
    if (s.pid == ::getpid() || &state != detail::currentThreadState().get())
        return;
    s.tid = ::gettid();
    s.pid = ::getpid();
    s.realtimeSlot = -1;
    s.carriedRunNs = 0;
    s.resetOnFork = (::sched_getscheduler(0) & SCHED_RESET_ON_FORK) != 0;
}

// The way to real time without rtkit, last on the scheduling line.
const char* const kGrantRealtime =
    "give the user a real-time priority limit in /etc/security/limits.conf, as the line "
    "\"@audio - rtprio 20\" does for the members of the group audio, and log in again";

// Once per process: what the first thread registered for a task got, and how (the process's own
// right, or rtkit); short of real time, why rtkit gave none and what the user can do.
void report(const detail::ThreadScheduling& s) {
    if (s.tid == 0 || reported.exchange(true))
        return;
    const int policy = ::sched_getscheduler(s.tid) & ~SCHED_RESET_ON_FORK;
    sched_param param{};
    ::sched_getparam(s.tid, &param);
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(s.tid));
    const bool niceKnown = errno == 0;
    const detail::rtkit::Result rtkit = detail::rtkit::lastRealtimeOutcome();
    if (isRealtime(policy)) {
        std::fprintf(stderr,
                     "sched: audio threads run in real time %s (SCHED_RR priority %d; one that runs %ld ms without "
                     "blocking leaves it)\n",
                     rtkit.granted() ? "through rtkit" : "by the process's own right", param.sched_priority,
                     static_cast<long>(detail::runawayThresholdNs() / 1000000));
        return;
    }
    detail::reportedWithoutRealtime();
    const std::string why = detail::rtkit::whyNot(rtkit);
    if (niceKnown && s.baseKnown && nice < s.baseNice) {
        std::fprintf(stderr,
                     "sched: audio threads run at niceness %d, not in real time: this user may not use real-time "
                     "scheduling, and %s; to grant real time, %s%s\n",
                     nice, why.c_str(), detail::rtkit::remedy(rtkit), kGrantRealtime);
    } else {
        std::fprintf(stderr,
                     "sched: audio threads run at normal priority: this user may neither use real-time scheduling "
                     "nor raise its priority, and %s; to grant real time, %s%s\n",
                     why.c_str(), detail::rtkit::remedy(rtkit), kGrantRealtime);
    }
}

// The calling thread enters the multimedia task (0: leaves it); the first to enter one writes the
// scheduling line.
void setTask(int task) {
    std::shared_ptr<detail::ThreadState> state = detail::currentThreadState();
    std::lock_guard<std::mutex> guard(state->schedLock);
    refreshCurrent(*state);
    state->sched.task = task;
    apply(*state);
    if (task != 0)
        report(state->sched);
}

} // namespace

namespace detail {

void threadStarted(ThreadState& state) {
    std::lock_guard<std::mutex> guard(state.schedLock);
    state.sched.tid = ::gettid();
    state.sched.pid = ::getpid();
    apply(state);
}

// On the ending thread, which leaves real time before it leaves the watch.
void threadEnded(ThreadState& state) {
    std::lock_guard<std::mutex> guard(state.schedLock);
    ThreadScheduling& s = state.sched;
    if (s.pid == ::getpid())
        leaveWatch(s);
    s.tid = 0;
}

void applyScheduling(ThreadState& state) {
    std::lock_guard<std::mutex> guard(state.schedLock);
    refreshCurrent(state);
    apply(state);
}

} // namespace detail

void enterMultimediaTask(LPCSTR task) {
    setTask(task && std::strcmp(task, "Pro Audio") == 0 ? kTaskProAudio : kTaskOther);
}

void leaveMultimediaTask() {
    setTask(0);
}

namespace testing {
void forgetSchedulingReport() {
    reported.store(false);
    detail::forgetLeftReport();
}
} // namespace testing

} // namespace plat
