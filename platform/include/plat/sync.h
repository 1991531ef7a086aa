// Windows events, waits and threads. An event is an eventfd that is readable while the event is
// signalled, a wait polls the descriptors of the objects it waits on, and a thread is a detached
// pthread whose handle (an eventfd too) is signalled once the thread has ended. Every handle here
// is closed with CloseHandle.
#pragma once

#include "plat/time.h"
#include "plat/types.h"

namespace plat {

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED_0 = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// The security attributes are ignored; named events are not supported (a non-null name fails with
// ERROR_NOT_SUPPORTED). ERROR_NO_SYSTEM_RESOURCES when no eventfd can be had. SetEvent and
// ResetEvent fail with ERROR_INVALID_HANDLE for anything but an event.
HANDLE CreateEventA(void* securityAttributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits on events and thread handles; timeoutMs in milliseconds or INFINITE. An event bound to a
// socket (WSAEventSelect) also counts as signalled while its socket is ready. Returns WAIT_OBJECT_0
// plus the index of the object that ended the wait (with waitAll false the lowest signalled index
// wins), WAIT_OBJECT_0 when all are signalled (waitAll true), or WAIT_TIMEOUT; never
// WAIT_ABANDONED_0, as there are no mutexes. An auto-reset event is reset by the wait that reports
// it. WAIT_FAILED with ERROR_INVALID_PARAMETER for count 0 or above MAXIMUM_WAIT_OBJECTS and for a
// handle given twice with waitAll, with ERROR_INVALID_HANDLE for an invalid handle.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD timeoutMs);
DWORD WaitForSingleObject(HANDLE h, DWORD timeoutMs);

// Starts a detached thread. The handle is signalled once the thread has ended, its thread-local
// objects destroyed. flags must be 0 (no CREATE_SUSPENDED); a stack size below PTHREAD_STACK_MIN is
// raised to it. On failure returns 0 with errno (EINVAL, EAGAIN) and the last error set.
using ThreadStart = unsigned (*)(void*);
uintptr_t _beginthreadex(void* security, unsigned stackSize, ThreadStart start, void* arg, unsigned flags,
                         unsigned* threadId);
// Thread ids are this layer's own, counted from 1 (not the kernel's); a thread not started by
// _beginthreadex gets one at its first call.
DWORD GetCurrentThreadId();
// A pseudo handle that always names the calling thread; closing it does nothing.
HANDLE GetCurrentThread();

// Thread priorities and multimedia tasks map onto Linux scheduling so that, as on Windows,
// TIME_CRITICAL and the multimedia class scheduler's tasks run above every normal thread:
//   THREAD_PRIORITY_IDLE            SCHED_IDLE
//   LOWEST, BELOW_NORMAL            niceness 10 or 5 above the thread's own
//   NORMAL                          the thread's own scheduling
//   ABOVE_NORMAL, HIGHEST           niceness 5 or 10 below the thread's own
//   TIME_CRITICAL                   SCHED_RR priority 1
//   a multimedia task, while registered: "Pro Audio" SCHED_RR priority 10, any other ("Audio") 5
//
// Real time is bounded: a real-time thread that runs 100 ms of CPU time without blocking leaves real
// time, alone, for the scheduling it had, and gets it back once it waits (a watchdog thread follows
// the real-time threads' progress). RLIMIT_RTTIME's soft limit, kept at most 200 ms and 50 ms below
// its hard limit, is the backstop.
//
// A real-time priority above RLIMIT_RTPRIO is lowered to it. Where the process may not use real time
// at all (no CAP_SYS_NICE, RLIMIT_RTPRIO 0) rtkit is asked for it over the system bus; short of it
// the thread gets the lowest niceness the process may have (RLIMIT_NICE, or rtkit's), and where it
// may not raise its priority at all it runs as before. BELOW_NORMAL, LOWEST and IDLE are only recorded
// where the process could not take the thread back to its own niceness (RLIMIT_NICE, CAP_SYS_NICE).
//
// The calls succeed in every case, as on Windows. The first task registration writes one line to
// the standard error saying what the audio threads got and, short of real time, how to grant it.
constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
// Set on a thread that has not started yet, the priority takes effect as it starts; on a thread that
// has ended it is only recorded.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);

// The multimedia class scheduler's part, for the avrt stand-in and the simulated audio devices: the
// calling thread runs as the task asks (above) until it leaves the task. Entering another task
// replaces the first; leaving gives the thread the scheduling of its priority back.
void enterMultimediaTask(LPCSTR task);
void leaveMultimediaTask();

// Power requests: recorded for the calling thread, with no effect on the machine. A call without
// ES_CONTINUOUS is a one-off request and leaves the recorded state as it was.
using EXECUTION_STATE = DWORD;
constexpr EXECUTION_STATE ES_SYSTEM_REQUIRED = 0x00000001;
constexpr EXECUTION_STATE ES_DISPLAY_REQUIRED = 0x00000002;
constexpr EXECUTION_STATE ES_CONTINUOUS = 0x80000000u;
// Returns the calling thread's previous state.
EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE flags);

namespace testing {
// Execution state last set on the calling thread (0 if never set).
EXECUTION_STATE currentExecutionState();
// Priority last set on the calling thread (THREAD_PRIORITY_NORMAL if never set).
int currentThreadPriority();
// Makes the next task registration write its line on what the audio threads got again (the
// line is written once per process).
void forgetSchedulingReport();
// Number of event handles currently open (leak checks).
int openEventCount();
// Makes the next count thread starts fail as the system does when it has no thread to give
// (_beginthreadex returns 0, errno EAGAIN); a negative count makes every start fail until
// failThreadStarts(0).
void failThreadStarts(int count);
} // namespace testing

} // namespace plat
