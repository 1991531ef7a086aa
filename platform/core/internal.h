// Shared internals of the platform library: the handle table and the objects behind HANDLE, the
// per-thread record that sync and sched share, and the last-error helper. Not installed; only the
// platform library's sources (platform/<facility>/*.cpp) include it.
#pragma once

#include "plat/types.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <vector>

// ThreadSanitizer does not see the ordering an eventfd gives: the work a thread does before it
// signals an event (or before it ends) and its waiter's work after the wait would be reported as
// races. So a signal releases the object and the wait that reports it acquires it.
#if defined(__SANITIZE_THREAD__)
#define PLAT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLAT_TSAN 1
#endif
#endif
#ifdef PLAT_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#define PLAT_TSAN_ACQUIRE(address) __tsan_acquire(address)
#define PLAT_TSAN_RELEASE(address) __tsan_release(address)
#else
#define PLAT_TSAN_ACQUIRE(address) ((void)0)
#define PLAT_TSAN_RELEASE(address) ((void)0)
#endif

namespace plat {

// Every HANDLE this library gives out points at one of these. The handle table owns them through
// shared pointers; a wait holds its own reference, so CloseHandle during a wait in another thread
// is safe.
struct HandleObject {
    enum class Kind { Event, Thread, Process, File };
    explicit HandleObject(Kind k) : kind(k) {}
    virtual ~HandleObject();
    HandleObject(const HandleObject&) = delete;
    HandleObject& operator=(const HandleObject&) = delete;

    const Kind kind;
    // An eventfd, readable while the object is signalled (events and threads; -1 for the others).
    // Closed with the object.
    int fd = -1;
};

namespace detail {

// How a thread is scheduled (sched/sched.cpp, sched/rtwatch.cpp); guarded by its state's schedLock.
struct ThreadScheduling {
    // The kernel's id of the thread and the process it runs in; tid is 0 before the thread starts
    // and after it ends. A forked child finds pid not its own and takes its new ids.
    pid_t tid = 0;
    pid_t pid = 0;
    // The multimedia task the thread is registered for (0: none).
    int task = 0;
    // The policy, real-time priority and niceness the thread had before the first change.
    bool baseKnown = false;
    int basePolicy = 0;
    int baseRtPriority = 0;
    int baseNice = 0;
    // The slot the thread holds among the threads the real-time watchdog watches (-1: none), and
    // whether its policy carries SCHED_RESET_ON_FORK (which only a privileged thread may take off).
    int realtimeSlot = -1;
    bool resetOnFork = false;
    // The CPU time, in nanoseconds, the thread had run in real time without blocking when the
    // watchdog last stopped watching it. The watch goes on from this count when the thread is real
    // time again, as the kernel's RLIMIT_RTTIME count does.
    long long carriedRunNs = 0;
};

// Per-thread record, shared by the thread and its handle: the id GetCurrentThreadId reports, the
// priority SetThreadPriority set and the thread's scheduling.
struct ThreadState {
    DWORD id = 0;
    std::atomic<int> priority{0};
    std::mutex schedLock;
    ThreadScheduling sched;
};
// The calling thread's record, made (with a new id) at the first call in a thread that
// _beginthreadex did not start.
std::shared_ptr<ThreadState> currentThreadState();

// Scheduling (sched.cpp). threadStarted records the calling thread as the one behind state and
// gives it what its priority asks; threadEnded forgets it. applyScheduling gives a thread what its
// priority and its task ask (nothing for a thread that does not run); it never fails.
void threadStarted(ThreadState& state);
void threadEnded(ThreadState& state);
void applyScheduling(ThreadState& state);

// A socket bound to an event by WSAEventSelect: the event counts as signalled while poll reports
// pollEvents on fd.
struct SocketBinding {
    int fd;
    short pollEvents;
};

// An event. manualReset events stay signalled until ResetEvent; the others are reset by the wait
// that reports them. bindings (guarded by bindingsLock) are the sockets WSAEventSelect bound to it.
struct EventObject : HandleObject {
    EventObject() : HandleObject(Kind::Event) {}
    bool manualReset = false;
    std::mutex bindingsLock;
    std::vector<SocketBinding> bindings;
};

struct ThreadObject : HandleObject {
    ThreadObject() : HandleObject(Kind::Thread) {}
    std::shared_ptr<ThreadState> state;
};

// The handle table. addHandle gives the object's address as its handle; findHandle and removeHandle
// return null for an unknown handle, findEvent also for a handle that is no event.
HANDLE addHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> findHandle(HANDLE h);
std::shared_ptr<HandleObject> removeHandle(HANDLE h);
std::shared_ptr<EventObject> findEvent(HANDLE h);

// The pseudo handle GetCurrentThread returns; it is in no table and names whichever thread uses it.
inline HANDLE currentThreadPseudoHandle() {
    return reinterpret_cast<HANDLE>(~uintptr_t(1));
}

// CloseHandle tells sync that an event was closed (for the count of open events).
void eventClosed();

// Sets the last error and returns the given result (for one-line failure paths).
template <typename T> T fail(DWORD code, T result) {
    SetLastError(code);
    return result;
}

} // namespace detail
} // namespace plat
