// Events, waits and threads as the event scheduler and the thread objects use them.
#include "plat/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

using namespace plat;

namespace {

// Milliseconds on the steady clock. Tests only take differences of two readings, so the epoch does
// not matter and changes to the wall clock cannot skew a measured wait.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A few events closed at the end of the test; checks that none leaks.
class EventsTest : public ::testing::Test {
protected:
    // Takes the count at set-up so that tear-down can compare against it. An event a test leaves
    // open, or one a test closes twice, then shows up as a difference.
    void SetUp() override { eventsBefore_ = plat::testing::openEventCount(); }
    // Closes every handle handed out by make() and requires each close to succeed. So a test must
    // not close such a handle itself; it would fail here a second time. The count check comes only
    // after all closes.
    void TearDown() override {
        for (HANDLE h : events_) {
            EXPECT_EQ(TRUE, CloseHandle(h));
        }
        EXPECT_EQ(eventsBefore_, plat::testing::openEventCount());
    }
    // Creates an unnamed event and records it for tear-down. A failed creation is reported as a
    // non-fatal failure, and the null handle is still recorded and returned.
    HANDLE make(bool manualReset, bool initialState = false) {
        HANDLE h = CreateEventA(nullptr, manualReset, initialState, nullptr);
        EXPECT_NE(nullptr, h);
        events_.push_back(h);
        return h;
    }
    std::vector<HANDLE> events_;
    int eventsBefore_ = 0;
};

// h[1] and h[2] are both set. A zero-timeout wait-any reports the lower index, 1, and resets only
// that auto-reset event. The second wait then finds h[2], and the third finds nothing.
TEST_F(EventsTest, LowestSignalledIndexWinsAndOnlyTheReportedAutoEventIsReset) {
    HANDLE h[3] = {make(false), make(false), make(false)};
    ASSERT_EQ(TRUE, SetEvent(h[2]));
    ASSERT_EQ(TRUE, SetEvent(h[1]));
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(3, h, FALSE, 0));
    // h[2] was signalled too but not reported: it must still be set.
    EXPECT_EQ(WAIT_OBJECT_0 + 2, WaitForMultipleObjects(3, h, FALSE, 0));
    // Each auto-reset event has now been consumed by the wait that reported it, so nothing is left
    // to report.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(3, h, FALSE, 0));
}

// The order of setting does not count: h[2] is set before h[0], yet index 0 is reported first. The
// last slot is reported only by the next wait, once nothing below it is set. INFINITE cannot hang
// a passing run, because each wait has a set event to return.
TEST_F(EventsTest, WakeEventLastCountsOnlyWhenNothingEarlierIsSignalled) {
    // The scheduler's layout: socket events first, its wake event last.
    HANDLE h[3] = {make(false), make(false), make(false)};
    SetEvent(h[2]);
    SetEvent(h[0]);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, h, FALSE, INFINITE));
    EXPECT_EQ(WAIT_OBJECT_0 + 2, WaitForMultipleObjects(3, h, FALSE, INFINITE));
}

TEST_F(EventsTest, ResetModes) {
    // secondWait is what a second zero-timeout wait must return. The first wait's result follows
    // from initialState alone.
    struct Case {
        bool manualReset;
        bool initialState;
        DWORD secondWait;
    } const cases[] = {
        {false, true, WAIT_TIMEOUT},  // auto-reset: the first wait consumes the signal
        {true, true, WAIT_OBJECT_0},  // manual reset: stays signalled
        {false, false, WAIT_TIMEOUT}, // not signalled at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "manual=" << c.manualReset << " initial=" << c.initialState);
        HANDLE e = make(c.manualReset, c.initialState);
        EXPECT_EQ(c.initialState ? WAIT_OBJECT_0 : WAIT_TIMEOUT, WaitForSingleObject(e, 0));
        EXPECT_EQ(c.secondWait, WaitForSingleObject(e, 0));
        // Only a manual-reset event is still set at this point, so only it can show that
        // ResetEvent clears the signal.
        if (c.manualReset) {
            EXPECT_EQ(TRUE, ResetEvent(e));
            EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
        }
    }
}

// An auto-reset event keeps no count. Two SetEvent calls before any wait let exactly one wait
// through.
TEST_F(EventsTest, SettingTwiceSignalsOnce) {
    HANDLE e = make(false);
    SetEvent(e);
    SetEvent(e);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(e, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 0));
}

// The wait must last close to its 60 ms; the 5 ms slack covers clock rounding. The 10 s bound only
// catches a wait that never ends on its own.
TEST_F(EventsTest, TimeoutElapsesWithoutSignal) {
    HANDLE e = make(false);
    const int64_t start = steadyMs();
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(e, 60));
    const int64_t elapsed = steadyMs() - start;
    EXPECT_GE(elapsed, 55);
    EXPECT_LT(elapsed, 10000);
}

// arg lives on this stack frame and is read by the new thread. It stays valid because the test
// waits for the thread's handle before returning.
TEST_F(EventsTest, EventSetFromAnotherThreadEndsAnInfiniteWait) {
    HANDLE wake = make(false);
    HANDLE other = make(false);
    struct Arg {
        HANDLE event;
    } arg{wake};
    // The lambda captures nothing, so it converts to the plain function pointer _beginthreadex
    // takes. The 20 ms sleep makes it likely that the main thread is already blocked in its
    // INFINITE wait when the event is set.
    auto body = [](void* p) -> unsigned {
        Sleep(20);
        SetEvent(static_cast<Arg*>(p)->event);
        return 0;
    };
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, &arg, 0, nullptr));
    ASSERT_NE(nullptr, thread);
    // wake sits at index 1. A result of WAIT_OBJECT_0 + 1 therefore shows that wake, not other,
    // ended the wait.
    HANDLE h[2] = {other, wake};
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, h, FALSE, INFINITE));
    // The thread's handle is signalled once the thread has ended. Waiting on it here keeps arg
    // alive for the thread's whole run.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
    EXPECT_EQ(TRUE, CloseHandle(thread));
}

// A wait for all takes nothing unless every object is set at the same time. The timed-out wait
// must leave the auto-reset h[0] still set. The successful wait resets h[0] but leaves the
// manual-reset h[1] set.
TEST_F(EventsTest, WaitAllNeedsEveryObjectAndConsumesOnlyThen) {
    HANDLE h[2] = {make(false), make(true)};
    SetEvent(h[0]);
    // Only h[0] is set, so the 20 ms wait for all must time out.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, h, TRUE, 20));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h[0], 0)) << "a timed-out wait-all consumed an event";
    SetEvent(h[0]);
    SetEvent(h[1]);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, h, TRUE, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h[0], 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h[1], 0));
}

// Each case must fail at once with WAIT_FAILED and its listed error. So INFINITE cannot hang a
// passing case.
TEST_F(EventsTest, InvalidWaitsFail) {
    HANDLE e = make(false);
    HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(TRUE, CloseHandle(closed));
    // MAXIMUM_WAIT_OBJECTS + 1 copies of one valid handle, so the count alone is what makes the
    // call invalid.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, e);
    HANDLE withClosed[2] = {e, closed};
    HANDLE withNull[2] = {e, nullptr};
    HANDLE twice[2] = {e, e};
    struct Case {
        const char* name;
        DWORD count;
        const HANDLE* handles;
        BOOL waitAll;
        DWORD error;
    } const cases[] = {
        {"no handles", 0, withClosed, FALSE, ERROR_INVALID_PARAMETER},
        {"more than 64", MAXIMUM_WAIT_OBJECTS + 1, many.data(), FALSE, ERROR_INVALID_PARAMETER},
        {"closed handle", 2, withClosed, FALSE, ERROR_INVALID_HANDLE},
        {"null handle", 2, withNull, FALSE, ERROR_INVALID_HANDLE},
        {"duplicate in wait-all", 2, twice, TRUE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the last error first shows that the error checked next was set by this very
        // call, not left over from an earlier one.
        SetLastError(0);
        EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(c.count, c.handles, c.waitAll, INFINITE));
        EXPECT_EQ(c.error, GetLastError());
    }
    // The current thread's pseudo handle must also be refused by a wait.
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(GetCurrentThread(), 0));
}

// Exactly MAXIMUM_WAIT_OBJECTS handles is accepted. Only the last is set, so the result must be
// the highest index, WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS - 1.
TEST_F(EventsTest, SixtyFourHandlesAreAccepted) {
    std::vector<HANDLE> h;
    for (DWORD i = 0; i < MAXIMUM_WAIT_OBJECTS; ++i) {
        h.push_back(make(false));
    }
    SetEvent(h.back());
    EXPECT_EQ(WAIT_OBJECT_0 + MAXIMUM_WAIT_OBJECTS - 1,
              WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, h.data(), FALSE, 0));
}

// No fixture is used because nothing stays open. The named create returns null, and the other
// event is closed inside the test.
TEST(Events, NamedEventsAreNotSupportedAndBadHandlesFail) {
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateEventA(nullptr, FALSE, FALSE, "name"));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
    HANDLE closed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(TRUE, CloseHandle(closed));
    // A closed handle, null and INVALID_HANDLE_VALUE must each fail both SetEvent and CloseHandle
    // with ERROR_INVALID_HANDLE.
    for (HANDLE h : {closed, static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        SetLastError(0);
        EXPECT_EQ(FALSE, SetEvent(h));
        EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
        SetLastError(0);
        EXPECT_EQ(FALSE, CloseHandle(h));
        EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    }
}

// A thread that runs until released, recording what it saw.
struct Worker {
    // The release event is manual-reset and starts clear. Once set, it frees the worker's wait and
    // stays set, so a worker whose release was set before it started runs straight through.
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // These fields are atomic because the test thread reads them while the worker writes them. -99
    // is what the priority test polls for to tell that the worker has not yet stored a value.
    std::atomic<DWORD> idInside{0};
    std::atomic<int> priorityInside{-99};
    std::atomic<int> priorityAfterSet{-99};
    std::atomic<bool> done{false};
    ~Worker() { CloseHandle(release); }

    // The thread body records its id and starting priority, raises its own priority through its
    // pseudo handle and records the result. It then blocks until release is set and marks done.
    // The return value 7 is not read by these tests.
    static unsigned body(void* p) {
        auto* w = static_cast<Worker*>(p);
        w->idInside = GetCurrentThreadId();
        w->priorityInside = plat::testing::currentThreadPriority();
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        w->priorityAfterSet = plat::testing::currentThreadPriority();
        WaitForSingleObject(w->release, INFINITE);
        w->done = true;
        return 7;
    }
};

// While the worker is blocked, its handle must time out. Once release lets it return, the handle
// must be signalled.
TEST(Threads, HandleIsSignalledWhenTheThreadEnds) {
    Worker w;
    unsigned id = 0;
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Worker::body, &w, 0, &id));
    ASSERT_NE(nullptr, thread);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread, 20));
    SetEvent(w.release);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
    // done was written before the thread ended, and the wait on its handle orders that write
    // before this read.
    EXPECT_TRUE(w.done);
    // Stays signalled.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 0));
    EXPECT_EQ(TRUE, CloseHandle(thread));
    // A second close of the same handle must fail, with ERROR_INVALID_HANDLE as the last error.
    EXPECT_EQ(FALSE, CloseHandle(thread));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(Threads, IdsAreNonzeroUniqueAndMatchTheCreator) {
    Worker w;
    // release is set before the thread starts, so the body returns without blocking. The 64 KiB
    // stack size shows that a size other than the default is accepted.
    SetEvent(w.release);
    unsigned id = 0;
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 64 * 1024, &Worker::body, &w, 0, &id));
    ASSERT_NE(nullptr, thread);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
    CloseHandle(thread);
    EXPECT_NE(0u, id);
    // The id stored through _beginthreadex's last argument must equal the one the thread itself
    // gets from GetCurrentThreadId.
    EXPECT_EQ(id, w.idInside.load());
    EXPECT_NE(0u, GetCurrentThreadId());
    EXPECT_NE(GetCurrentThreadId(), id);
    EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
}

// Closing the only handle must not end a thread that is still waiting. With no handle left to wait
// on, the loop polls done for up to about 10 s (1000 × 10 ms). That also keeps w alive until the
// worker has written to it.
TEST(Threads, ClosingTheHandleFirstLetsTheThreadRunOn) {
    Worker w;
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Worker::body, &w, 0, nullptr));
    ASSERT_NE(nullptr, thread);
    EXPECT_EQ(TRUE, CloseHandle(thread));
    SetEvent(w.release);
    for (int i = 0; i < 1000 && !w.done; ++i) {
        Sleep(10);
    }
    EXPECT_TRUE(w.done);
}

// A thread handle and an event share one wait-any. The 10 ms wait times out while the worker is
// blocked. After release, index 1, the thread, is reported.
TEST(Threads, ThreadHandleAndEventInOneWait) {
    Worker w;
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Worker::body, &w, 0, nullptr));
    ASSERT_NE(nullptr, thread);
    HANDLE other = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE h[2] = {other, thread};
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(2, h, FALSE, 10));
    SetEvent(w.release);
    EXPECT_EQ(WAIT_OBJECT_0 + 1, WaitForMultipleObjects(2, h, FALSE, 10000));
    CloseHandle(other);
    CloseHandle(thread);
}

TEST(Threads, PriorityIsRecordedPerThread) {
    Worker w;
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &Worker::body, &w, 0, nullptr));
    ASSERT_NE(nullptr, thread);
    // The worker keeps running, so its handle cannot be waited on yet. The test polls instead, for
    // up to about 5 s, until the raised priority has been stored.
    for (int i = 0; i < 1000 && w.priorityAfterSet == -99; ++i) {
        Sleep(5);
    }
    EXPECT_EQ(THREAD_PRIORITY_NORMAL, w.priorityInside.load());
    EXPECT_EQ(THREAD_PRIORITY_TIME_CRITICAL, w.priorityAfterSet.load());
    EXPECT_EQ(THREAD_PRIORITY_TIME_CRITICAL, GetThreadPriority(thread));
    // The worker's SetThreadPriority on its own pseudo handle must change only the worker, never
    // the creating thread.
    EXPECT_EQ(THREAD_PRIORITY_NORMAL, plat::testing::currentThreadPriority()) << "leaked to the creator";

    EXPECT_EQ(TRUE, SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST));
    EXPECT_EQ(THREAD_PRIORITY_HIGHEST, GetThreadPriority(thread));
    SetLastError(0);
    // 7 is not a priority level this accepts, so the call is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(FALSE, SetThreadPriority(thread, 7));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    SetEvent(w.release);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
    CloseHandle(thread);
    SetLastError(0);
    // thread was closed just above, so the same value must now be refused as an invalid handle.
    EXPECT_EQ(FALSE, SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

// What a thread wrote before it ended, or before it set an event, is seen by the thread whose wait
// reports that: plain memory, written on both sides, so that ThreadSanitizer checks the ordering
// the wait gives (the thread handle and a manual-reset event are only polled, never read).
TEST(Threads, WorkBeforeTheEndOrASignalIsOrderedBeforeTheWait) {
    // ThreadEnd and ThreadEndInWaitAll wait on the thread's handle. ManualEvent and AutoEvent wait
    // on an event the thread sets before it sleeps.
    enum class Wait { ThreadEnd, ManualEvent, AutoEvent, ThreadEndInWaitAll };
    const struct {
        const char* name;
        Wait wait;
    } cases[] = {
        {"the thread's handle", Wait::ThreadEnd},
        {"a manual-reset event", Wait::ManualEvent},
        {"an auto-reset event", Wait::AutoEvent},
        {"the thread's handle in a wait for all", Wait::ThreadEndInWaitAll},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct Shared {
            HANDLE event = nullptr;
            int written = 0;
            std::vector<int> list;
        } shared;
        // An event is made only for the two event cases. Otherwise shared.event stays null, and
        // both the body and the wait below use that to choose what to do.
        if (c.wait == Wait::ManualEvent || c.wait == Wait::AutoEvent) {
            shared.event = CreateEventA(nullptr, c.wait == Wait::ManualEvent, FALSE, nullptr);
        }
        auto body = [](void* p) -> unsigned {
            auto* s = static_cast<Shared*>(p);
            // These are plain non-atomic writes. The main thread reads them right after its wait
            // and writes them again, so a wait that gave no ordering would show as a data race.
            s->written = 42;
            s->list.assign(100, 7);
            if (s->event) {
                SetEvent(s->event);
                // The thread is still running when the event wait returns. So in the event cases,
                // only the event, not the thread's end, can order the writes.
                Sleep(50); // runs on after the signal
            }
            return 0;
        };
        HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, &shared, 0, nullptr));
        ASSERT_NE(nullptr, thread);
        if (c.wait == Wait::ThreadEndInWaitAll) {
            // other is manual-reset and already set, so the wait for all completes exactly when
            // the thread ends.
            HANDLE other = CreateEventA(nullptr, TRUE, TRUE, nullptr);
            HANDLE h[2] = {other, thread};
            ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, h, TRUE, 10000));
            CloseHandle(other);
        } else {
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(shared.event ? shared.event : thread, 10000));
        }
        EXPECT_EQ(42, shared.written);
        EXPECT_EQ(100u, shared.list.size());
        // These writes from this side would race with the thread's writes if the wait above had
        // not ordered them.
        shared.written = 0;
        shared.list.clear();
        // Waits for the thread to end before shared goes out of scope, since in the event cases it
        // may still be in its 50 ms sleep.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
        CloseHandle(thread);
        if (shared.event) {
            CloseHandle(shared.event);
        }
    }
}

// A null start routine must be refused with a result of 0. So must the creation flag 4.
TEST(Threads, BadStartsFail) {
    EXPECT_EQ(0u, _beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr));
    auto body = [](void*) -> unsigned { return 0; };
    EXPECT_EQ(0u, _beginthreadex(nullptr, 0, body, nullptr, 4 /* CREATE_SUSPENDED */, nullptr));
}

} // namespace
