// The bound on real time of this process's threads (rtwatch.cpp): how the scheduling (sched.cpp)
// gives a thread real time and changes it, so that the watchdog watches every real-time thread.
// Every function taking a thread's scheduling expects that thread's schedLock held.
#pragma once

#include "core/internal.h"

#include <functional>
#include <sys/types.h>

namespace plat {
namespace detail {

// The real-time priority of a "Pro Audio" thread; the watchdog runs above it.
constexpr int kProAudioPriority = 10;

// sched_setscheduler for thread tid; whether a policy is real time; whether thread tid is in real
// time now. Plain system calls only: the SIGXCPU handler uses them.
int setPolicy(pid_t tid, int policy, int rtPriority);
bool isRealtime(int policy);
bool isRealtimeNow(pid_t tid);

// Real time for the thread at priority, watched from before it has it. A thread that ran away and has
// not waited since stays out of it: the watchdog gives it back once the thread waits. Where the
// process may not use real time, fallback gives the thread what it may have instead; where rtkit may
// still give it later (it was busy, or out of reach), the watchdog asks again for the thread.
void toRealtime(ThreadScheduling& s, int priority, const std::function<void()>& fallback);

// Any other change of the thread's scheduling, made by change: a watched thread stays watched until
// it has left real time.
void changeScheduling(ThreadScheduling& s, const std::function<void()>& change);

// On the ending thread: it leaves real time before it leaves the watch.
void leaveWatch(ThreadScheduling& s);

// The CPU time in nanoseconds a real-time thread may run without blocking before the watchdog takes
// it out: 100 ms, or two thirds of RLIMIT_RTTIME's soft limit where that is less, at least 30 ms.
long long runawayThresholdNs();

// The scheduling line said the audio threads have no real time: the first that gets it later says so.
void reportedWithoutRealtime();

// The lines on a thread that left real time, or that got it later, are written again (tests).
void forgetLeftReport();

} // namespace detail
} // namespace plat
