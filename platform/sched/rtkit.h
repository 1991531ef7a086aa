// A small client of rtkit (org.freedesktop.RealtimeKit1 on the system bus), which grants real time
// and raised priorities to the threads of a desktop user's processes that may not take them
// themselves. A private header, not installed: the platform library, its tests and the tests' count
// of a process's sockets (tests/support/ProcessCounts.h) include it.
//
// One connection to the system bus per process (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket),
// made on first use and made again in a forked child or after the bus went away. Callers take turns
// on it. Every call ends within its time budget, the wait for another caller's turn and the
// connection included: a caller never waits long on the bus.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace plat {
namespace detail {
namespace rtkit {

enum class Outcome {
    Granted,
    NoBus,     // no system bus to connect to (or the client was built without sd-bus)
    NoRtkit,   // the bus has no rtkit and cannot start one
    Refused,   // rtkit or polkit refused the user (not a session of the machine's, no rule granting it)
    Busy,      // rtkit refused for now ("Device or resource busy"): the user's requests in its time window,
               // or the threads or processes it serves for the user, are at its limit
    Limit,     // a limit rtkit does not accept: RLIMIT_RTTIME hard above its maximum, a priority or
               // niceness beyond its own
    Held,      // not asked: this process's own budget of requests to rtkit (kRequestBudget below) is spent
               // for now; asked later, once the oldest request in it is old enough
    Failed,    // any other failure, a time-out included
};

struct Result {
    Outcome outcome = Outcome::Failed;
    // What went wrong, for a log line: the D-Bus error's name and text, or the limit and its value.
    std::string detail;

    bool granted() const { return outcome == Outcome::Granted; }
};

// The limits rtkit announces (its properties of the same names).
struct Limits {
    int maxRealtimePriority = 0;
    int minNiceLevel = 0;
    long long rttimeUSecMax = 0;
};

// Whether this library was built with the client (sd-bus of libsystemd found at build time).
bool builtIn();

// The time budget of each call below, the connection included (400 ms unless set).
void setTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds timeout();

// rtkit's limits, read once per connection.
Result queryLimits(Limits& limits);

// SCHED_RR at priority for thread tid of process pid (a process of the caller's user). Checked
// first against rtkit's limits: a priority above MaxRealtimePriority, or a process whose
// RLIMIT_RTTIME hard limit is above RTTimeUSecMax (or unlimited), gives Limit without asking.
Result makeThreadRealtime(pid_t pid, pid_t tid, int priority);

// Niceness nice for thread tid of process pid; a niceness below MinNiceLevel gives Limit without
// asking.
Result makeThreadHighPriority(pid_t pid, pid_t tid, int nice);

// "granted", "no system bus", "no rtkit on the system bus", "refused", "busy", "a limit rtkit does
// not accept", "held back", "failed".
const char* describe(Outcome outcome);

// Drops the connection (tests: a bus that went away and came back).
void disconnect();

// Runs body with the descriptor of this process's connection to the bus, -1 where there is none, and
// no connection made or dropped until body returns (tests: a count of the process's sockets that
// leaves out this lasting one). false, body not run, where other callers kept the connection for
// the whole time budget.
bool withBusDescriptor(const std::function<void(int fd)>& body);

// rtkit allows each user 25 requests in 20 s, shared by all the user's programs (the sound server,
// a browser, this engine). This process sends at most kRequestBudget of them (real time and
// niceness, whoever asks) in any kRequestWindow, so that whatever a far end makes the audio threads
// do, the user's other programs keep the rest. A request beyond it gives Held without the bus.
constexpr int kRequestBudget = 12;
constexpr std::chrono::seconds kRequestWindow{20};
// Tests: another budget (at most 64 requests), and the requests sent so far forgotten.
void setRequestBudget(int requests, std::chrono::milliseconds window);
// Tests: when the requests sent since the last setRequestBudget went to rtkit (the last 256).
std::vector<std::chrono::steady_clock::time_point> requestsSent();

// For this process's own threads (sched.cpp, rtwatch.cpp). The outcome of each kind of call (real
// time, niceness) is kept: after one other than Granted, later calls of the kind give it again at
// once, without the bus, for good after a limit rtkit does not accept (or in a build without the
// client), else until a back-off has passed (Kept in rtkit.cpp) or the budget has room.

// Real time at priority, at most rtkit's MaxRealtimePriority, for thread tid of this process, its
// RLIMIT_RTTIME hard limit first lowered to what rtkit accepts (the soft one with it, where above).
// given is the priority the thread got, 0 where none.
Result realtimeForOwnThread(pid_t tid, int priority, int& given);
// The niceness nice, or rtkit's MinNiceLevel where that is higher, for thread tid of this process;
// given is the niceness the thread got, its own where rtkit gave none.
Result nicenessForOwnThread(pid_t tid, int nice, int& given);
// The outcome of the last realtimeForOwnThread (Failed, "not asked", before one), for the line on
// what the audio threads got.
Result lastRealtimeOutcome();
// Whether rtkit may still give real time to an own thread later (the last outcome was not one kept
// for good), and whether realtimeForOwnThread would ask the bus now (its back-off has passed and
// the budget has room). Neither waits for a call in progress: the watchdog asks them as it looks at
// its threads.
bool realtimeMayComeLater();
bool realtimeAskDue();
// Forgets the outcomes kept (tests).
void forgetOwnOutcomes();

// For the scheduling line, where rtkit gave no real time. whyNot: the reason, as a clause with the
// call's detail ("rtkit refused it (...)", "no rtkit on the system bus (...)"). remedy: what the
// user can do through rtkit, ending in ", or " for the other way (a real-time limit for the user)
// to follow; "" where there is nothing to do through rtkit.
std::string whyNot(const Result& result);
const char* remedy(const Result& result);

} // namespace rtkit
} // namespace detail
} // namespace plat
