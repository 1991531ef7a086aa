// Thread scheduling: Windows priority levels and multimedia tasks on Linux policies (the mapping is
// in plat/sync.h), the bound on real-time CPU time, and the line on what the audio threads got.
#include "internal.h"

#include "plat/sync.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace plat {

namespace {

constexpr int kTaskOther = 1;
constexpr int kTaskProAudio = 2;
constexpr int kProAudioPriority = 10;
constexpr int kAudioPriority = 5;
constexpr int kTimeCriticalPriority = 1;
// The CPU time, in microseconds, a real-time thread may take without blocking, as rtkit asks of its
// clients: an audio thread works well under a millisecond a period, so a thread that runs longer has
// gone astray (or serves a flood) and must not keep a core from everything else.
constexpr rlim_t kRealtimeBoundUs = 200000;
// The real-time threads the bound watches; a thread beyond them gets the niceness instead.
constexpr int kRealtimeSlots = 64;

std::atomic<pid_t> realtimeThreads[kRealtimeSlots];
std::atomic<bool> reported{false};

std::mutex boundLock;
bool bounded = false;
// Written under boundLock before the handler is installed, read by the handler only.
rlim_t boundUs = kRealtimeBoundUs;
struct sigaction chained;

// The forked child of a process keeps the calling thread alone: the others' slots are not its own.
struct ForkGuard {
    ForkGuard() {
        ::pthread_atfork(nullptr, nullptr, [] {
            for (auto& slot : realtimeThreads)
                slot.store(0);
        });
    }
} forkGuard;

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

// The helpers below make plain system calls only: the signal handler uses them too.
int setPolicy(pid_t tid, int policy, int rtPriority) {
    sched_param param{};
    param.sched_priority = rtPriority;
    return ::sched_setscheduler(tid, policy, &param);
}

bool isRealtime(int policy) {
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

// Gives the thread the niceness target or, where the process may not go so low, the lowest that
// RLIMIT_NICE allows when that is below the thread's own; returns the niceness the thread has. (A
// process without CAP_SYS_NICE may raise a niceness but never lower it past RLIMIT_NICE, not even
// back to where it was.)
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
    return now;
}

// SCHED_RR at priority or, where RLIMIT_RTPRIO allows less, at its limit; the priority given, 0
// where the process may not use real time. Children of the thread do not inherit it.
int setRealtime(pid_t tid, int priority) {
    if (setPolicy(tid, SCHED_RR | SCHED_RESET_ON_FORK, priority) == 0)
        return priority;
    rlimit limit{};
    if (errno == EPERM && ::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
        limit.rlim_cur < static_cast<rlim_t>(priority)) {
        const int allowed = static_cast<int>(limit.rlim_cur);
        if (setPolicy(tid, SCHED_RR | SCHED_RESET_ON_FORK, allowed) == 0)
            return allowed;
    }
    return 0;
}

// The action SIGXCPU had before the bound's handler: a SIGXCPU that is not the bound's gets it.
void passOn(int signal, siginfo_t* info, void* context) {
    if (chained.sa_flags & SA_SIGINFO) {
        if (chained.sa_sigaction)
            chained.sa_sigaction(signal, info, context);
    } else if (chained.sa_handler == SIG_DFL) {
        // Delivered once this handler returns: the default action ends the process.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        ::sigaction(SIGXCPU, &fallback, nullptr);
        ::raise(SIGXCPU);
    } else if (chained.sa_handler != SIG_IGN) {
        chained.sa_handler(signal);
    }
}

// SIGXCPU: a real-time thread has run for the bound without blocking. The real-time threads go to
// SCHED_OTHER at the best niceness the process may have, as the multimedia class scheduler throttles
// a task rather than end its process, whose default action here would end it (a flood on an RTP port
// included). A thread that registers later gets real time again. Without a real-time thread, or with
// the process at its CPU time limit (RLIMIT_CPU, which the kernel moved on by a second as it sent
// the signal; its reading may lag the kernel's by a tick), the signal keeps its earlier action.
void onRealtimeBoundReached(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    bool left = false;
    for (auto& slot : realtimeThreads) {
        const pid_t tid = slot.load();
        if (tid != 0 && isRealtime(::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK) &&
            setPolicy(tid, SCHED_OTHER | SCHED_RESET_ON_FORK, 0) == 0) {
            setNice(tid, -20);
            left = true;
        }
    }
    if (left) {
        // The kernel moved the soft limit on by a second with the signal: the bound holds for the next.
        rlimit limit{};
        if (::getrlimit(RLIMIT_RTTIME, &limit) == 0 && limit.rlim_cur != boundUs) {
            limit.rlim_cur = boundUs;
            ::setrlimit(RLIMIT_RTTIME, &limit);
        }
        static const char line[] =
            "sched: a real-time audio thread ran its whole CPU time bound without blocking: "
            "the audio threads leave real time\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, sizeof line - 1);
    }
    rlimit cpu{};
    timespec used{};
    const bool cpuLimit =
        ::getrlimit(RLIMIT_CPU, &cpu) == 0 && cpu.rlim_cur != RLIM_INFINITY &&
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) == 0 &&
        static_cast<rlim_t>(used.tv_sec) * 1000 + used.tv_nsec / 1000000 + 1100 >= cpu.rlim_cur * 1000;
    if (!left || cpuLimit)
        passOn(signal, info, context);
    errno = savedErrno;
}

// Once per process, before the first thread goes real time: the bound and its handler.
void boundRealtime() {
    std::lock_guard<std::mutex> guard(boundLock);
    if (bounded)
        return;
    bounded = true;
    rlimit limit{};
    if (::getrlimit(RLIMIT_RTTIME, &limit) == 0) {
        boundUs = std::min({kRealtimeBoundUs, limit.rlim_cur, limit.rlim_max});
        if (limit.rlim_cur != boundUs) {
            limit.rlim_cur = boundUs;
            ::setrlimit(RLIMIT_RTTIME, &limit);
        }
    }
    struct sigaction action {};
    action.sa_sigaction = onRealtimeBoundReached;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXCPU, &action, &chained);
}

bool claimSlot(detail::ThreadScheduling& s) {
    for (int i = 0; s.realtimeSlot < 0 && i < kRealtimeSlots; ++i) {
        pid_t none = 0;
        if (realtimeThreads[i].compare_exchange_strong(none, s.tid))
            s.realtimeSlot = i;
    }
    return s.realtimeSlot >= 0;
}

void releaseSlot(detail::ThreadScheduling& s) {
    if (s.realtimeSlot >= 0)
        realtimeThreads[s.realtimeSlot].store(0);
    s.realtimeSlot = -1;
}

int withResetOnFork(const detail::ThreadScheduling& s, int policy) {
    return s.resetOnFork ? policy | SCHED_RESET_ON_FORK : policy;
}

// The thread's own policy and niceness, taken before the first change.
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

// Out of real time or SCHED_IDLE, keeping the niceness.
void toOther(const detail::ThreadScheduling& s) {
    const int policy = ::sched_getscheduler(s.tid) & ~SCHED_RESET_ON_FORK;
    if (policy >= 0 && policy != SCHED_OTHER && policy != SCHED_BATCH)
        setPolicy(s.tid, withResetOnFork(s, s.basePolicy == SCHED_BATCH ? SCHED_BATCH : SCHED_OTHER), 0);
}

void toOwn(const detail::ThreadScheduling& s) {
    setPolicy(s.tid, withResetOnFork(s, s.basePolicy), s.baseRtPriority);
    setNice(s.tid, s.baseNice);
}

void toRealtime(detail::ThreadScheduling& s, int priority) {
    if (isRealtime(s.basePolicy))
        priority = std::max(priority, s.baseRtPriority);
    boundRealtime();
    if (claimSlot(s)) {
        if (setRealtime(s.tid, priority) > 0) {
            s.resetOnFork = true;
            return;
        }
        releaseSlot(s);
    }
    if (isRealtime(s.basePolicy)) {
        toOwn(s);
        return;
    }
    toOther(s);
    setNice(s.tid, -20);
}

// With the state's schedLock held.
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
    if (w.kind != Kind::Realtime)
        releaseSlot(s);
    switch (w.kind) {
    case Kind::Own:
        toOwn(s);
        break;
    case Kind::Nice:
        toOther(s);
        setNice(s.tid, s.baseNice + w.value);
        break;
    case Kind::Idle:
        if (setPolicy(s.tid, withResetOnFork(s, SCHED_IDLE), 0) != 0)
            setNice(s.tid, 19);
        break;
    case Kind::Realtime:
        toRealtime(s, w.value);
        break;
    }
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
    s.resetOnFork = (::sched_getscheduler(0) & SCHED_RESET_ON_FORK) != 0;
}

const char* const kGrantRealtime =
    "to grant real time, give the user a real-time priority limit in /etc/security/limits.conf, as the line "
    "\"@audio - rtprio 20\" does for the members of the group audio, and log in again";

// Once per process: what the first thread registered for a task got.
void report(const detail::ThreadScheduling& s) {
    if (s.tid == 0 || reported.exchange(true))
        return;
    const int policy = ::sched_getscheduler(s.tid) & ~SCHED_RESET_ON_FORK;
    sched_param param{};
    ::sched_getparam(s.tid, &param);
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(s.tid));
    if (isRealtime(policy)) {
        std::fprintf(
            stderr,
            "sched: audio threads run in real time (SCHED_RR priority %d; one that runs %ld ms without "
            "blocking leaves it)\n",
            param.sched_priority, static_cast<long>(boundUs / 1000));
    } else if (errno == 0 && s.baseKnown && nice < s.baseNice) {
        std::fprintf(
            stderr,
            "sched: audio threads run at niceness %d, not in real time: this user may not use real-time "
            "scheduling; %s\n",
            nice, kGrantRealtime);
    } else {
        std::fprintf(
            stderr,
            "sched: audio threads run at normal priority: this user may neither use real-time scheduling "
            "nor raise its priority; %s\n",
            kGrantRealtime);
    }
}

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

void threadEnded(ThreadState& state) {
    std::lock_guard<std::mutex> guard(state.schedLock);
    if (state.sched.pid == ::getpid())
        releaseSlot(state.sched);
    state.sched.tid = 0;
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
}
} // namespace testing

} // namespace plat
