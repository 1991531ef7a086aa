// The rtkit client against the real rtkit-daemon, polkitd and dbus-daemon, on a system bus of the
// test's own: what a normal user's process is granted, what rtkit refuses and why, and a client that
// finds no bus or no rtkit.
#include "platform/sched/rtkit_env.h"
#include "sched/rtkit.h"
#include "support/OtherUser.h"
#include "support/PipeLines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace plat::detail;
using testsupport::RtkitEnv;
using testsupport::kSameUser;

namespace {

constexpr rlim_t kRtkitRttimeMax = 200000; // rtkit-daemon's default RTTimeUSecMax

// What a child process saw: the outcome, its detail, and the thread's scheduling after the call.
struct Seen {
    std::string outcome;
    std::string detail;
    int policy = -1;
    int rtPriority = -1;
    int nice = 99;
    int niceBefore = 99;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << s.outcome << " (" << s.detail << "), policy " << s.policy << " priority " << s.rtPriority
               << " nice " << s.nice << " (was " << s.niceBefore << ")";
}

std::string encode(const rtkit::Result& result, pid_t tid, int niceBefore) {
    sched_param param{};
    ::sched_getparam(tid, &param);
    std::ostringstream line;
    line << rtkit::describe(result.outcome) << '\t' << result.detail << '\t'
         << (::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK) << ' ' << param.sched_priority << ' '
         << ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) << ' ' << niceBefore;
    return line.str();
}

Seen decode(const std::string& line) {
    Seen s;
    std::istringstream in(line);
    std::getline(in, s.outcome, '\t');
    std::getline(in, s.detail, '\t');
    in >> s.policy >> s.rtPriority >> s.nice >> s.niceBefore;
    return s;
}

constexpr std::chrono::milliseconds kClientsOwnBudget{400};

std::string inChild(const std::string& address, uid_t user, rlim_t rttimeHard,
                    const std::function<std::string()>& body,
                    std::chrono::milliseconds budget = testsupport::kPatientRtkit) {
    return testsupport::inRtkitChild(address, user, rttimeHard, body, budget);
}

enum class Ask { Realtime, HighPriority };

// Asks rtkit for the calling thread (of a child process that ends after it): a forked child starts
// no threads, which ThreadSanitizer does not allow after a fork of a process with threads.
std::string askForThread(Ask ask, int value) {
    const pid_t tid = ::gettid();
    const int niceBefore = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    const rtkit::Result result = ask == Ask::Realtime ? rtkit::makeThreadRealtime(::getpid(), tid, value)
                                                      : rtkit::makeThreadHighPriority(::getpid(), tid, value);
    return encode(result, tid, niceBefore);
}

// The line body returns in a child forked from this process ("fork failed" where none could be
// made), the child reaped.
std::string inForkedChild(const std::function<std::string()>& body) {
    int lines = -1;
    const pid_t pid = testsupport::forkWithLines(
        [&](int out) {
            const std::string seen = body() + "\n";
            [[maybe_unused]] ssize_t n = ::write(out, seen.data(), seen.size());
        },
        lines);
    const std::string child = pid > 0 ? testsupport::readLine(lines, 20000) : "fork failed";
    if (pid > 0) {
        ::close(lines);
        ::waitpid(pid, nullptr, 0);
    }
    return child;
}

TEST(RtkitClient, ReadsRtkitsLimits) {
    RtkitEnv env({});
    KBR_START_RTKIT_ENV(env);
    const std::string line = inChild(env.busAddress(), RtkitEnv::kUser, kRtkitRttimeMax, [] {
        rtkit::Limits limits;
        const rtkit::Result result = rtkit::queryLimits(limits);
        return std::string(rtkit::describe(result.outcome)) + " " + result.detail + std::to_string(limits.maxRealtimePriority) +
               " " + std::to_string(limits.minNiceLevel) + " " + std::to_string(limits.rttimeUSecMax);
    });
    EXPECT_EQ(line, "granted 20 -15 200000") << env.log();
}

// A thread of a process of the user nobody, whom the polkit rule grants rtkit's actions.
TEST(RtkitClient, GrantsWithinItsLimitsAndTellsALimitItDoesNotAccept) {
    RtkitEnv env({});
    KBR_START_RTKIT_ENV(env);
    struct Case {
        const char* what;
        Ask ask;
        int value;
        rlim_t rttimeHard;
        const char* outcome;
        const char* detail; // what the detail names of the limit
        int policy;
        int rtPriority; // for SCHED_RR
        int nice;       // for SCHED_OTHER where granted: rtkit sets the niceness asked
    } const cases[] = {
        {"real time", Ask::Realtime, 5, kRtkitRttimeMax, "granted", "", SCHED_RR, 5, 0},
        {"real time at MaxRealtimePriority", Ask::Realtime, 20, 100000, "granted", "", SCHED_RR, 20, 0},
        {"real time above MaxRealtimePriority", Ask::Realtime, 21, kRtkitRttimeMax, "a limit rtkit does not accept",
         "priority 21 above rtkit's MaxRealtimePriority 20", SCHED_OTHER, 0, 0},
        {"RLIMIT_RTTIME hard above RTTimeUSecMax", Ask::Realtime, 5, kRtkitRttimeMax + 1,
         "a limit rtkit does not accept", "RLIMIT_RTTIME hard limit 200001 us, rtkit's RTTimeUSecMax 200000 us",
         SCHED_OTHER, 0, 0},
        {"no RLIMIT_RTTIME", Ask::Realtime, 5, RLIM_INFINITY, "a limit rtkit does not accept",
         "RLIMIT_RTTIME hard limit unlimited", SCHED_OTHER, 0, 0},
        {"niceness", Ask::HighPriority, -10, kRtkitRttimeMax, "granted", "", SCHED_OTHER, 0, -10},
        {"niceness at MinNiceLevel without RLIMIT_RTTIME", Ask::HighPriority, -15, RLIM_INFINITY, "granted", "",
         SCHED_OTHER, 0, -15},
        {"niceness below MinNiceLevel", Ask::HighPriority, -16, kRtkitRttimeMax, "a limit rtkit does not accept",
         "niceness -16 below rtkit's MinNiceLevel -15", SCHED_OTHER, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string line = inChild(env.busAddress(), RtkitEnv::kUser, c.rttimeHard,
                                         [&] { return askForThread(c.ask, c.value); });
        const Seen seen = decode(line);
        ASSERT_EQ(seen.outcome, c.outcome) << line << "\n" << env.log();
        EXPECT_EQ(seen.policy, c.policy) << seen;
        EXPECT_NE(seen.detail.find(c.detail), std::string::npos) << seen;
        if (c.policy == SCHED_RR)
            EXPECT_EQ(seen.rtPriority, c.rtPriority) << seen;
        else
            EXPECT_EQ(seen.nice, seen.outcome == "granted" ? c.nice : seen.niceBefore) << seen;
    }
}

// The connection is the process's own: a forked child makes its own, and the parent keeps using its.
TEST(RtkitClient, AForkedChildMakesItsOwnConnection) {
    RtkitEnv env({});
    KBR_START_RTKIT_ENV(env);
    const std::string line = inChild(env.busAddress(), RtkitEnv::kUser, kRtkitRttimeMax, [] {
        rtkit::Limits limits;
        const std::string first = rtkit::describe(rtkit::queryLimits(limits).outcome);
        const Seen inChildSeen = decode(inForkedChild([] { return askForThread(Ask::Realtime, 4); }));
        const Seen inParent = decode(askForThread(Ask::Realtime, 3));
        return first + "|" + inChildSeen.outcome + " " + std::to_string(inChildSeen.policy) + " " +
               std::to_string(inChildSeen.rtPriority) + "|" + inParent.outcome + " " +
               std::to_string(inParent.policy) + " " + std::to_string(inParent.rtPriority);
    });
    EXPECT_EQ(line, "granted|granted " + std::to_string(SCHED_RR) + " 4|granted " + std::to_string(SCHED_RR) + " 3")
        << env.log();
}

// The process's own threads, as the scheduling asks: an RLIMIT_RTTIME that rtkit does not accept is
// lowered to its maximum first, and a priority or niceness beyond rtkit's gets rtkit's.
TEST(RtkitClient, OwnThreadsGetWhatRtkitAcceptsWithTheLimitItRequires) {
    RtkitEnv env({});
    KBR_START_RTKIT_ENV(env);
    struct Case {
        const char* what;
        Ask ask;
        int value;
        rlim_t rttimeHard;
        int given;
        rlim_t hardAfter;
    } const cases[] = {
        {"real time, no RLIMIT_RTTIME", Ask::Realtime, 10, RLIM_INFINITY, 10, kRtkitRttimeMax},
        {"real time above MaxRealtimePriority", Ask::Realtime, 30, kRtkitRttimeMax + 1, 20, kRtkitRttimeMax},
        {"real time, RLIMIT_RTTIME below RTTimeUSecMax", Ask::Realtime, 5, 50000, 5, 50000},
        {"niceness below MinNiceLevel", Ask::HighPriority, -20, RLIM_INFINITY, -15, RLIM_INFINITY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string line = inChild(env.busAddress(), RtkitEnv::kUser, c.rttimeHard, [&] {
            int given = 0;
            const rtkit::Result result = c.ask == Ask::Realtime ? rtkit::realtimeForOwnThread(::gettid(), c.value, given)
                                                                : rtkit::nicenessForOwnThread(::gettid(), c.value, given);
            rlimit limit{};
            ::getrlimit(RLIMIT_RTTIME, &limit);
            sched_param param{};
            ::sched_getparam(0, &param);
            const bool realtime = (::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_RR;
            return std::string(rtkit::describe(result.outcome)) + " " + std::to_string(given) + " " +
                   (c.ask == Ask::Realtime ? std::to_string(realtime ? param.sched_priority : -1)
                                           : std::to_string(::getpriority(PRIO_PROCESS, 0))) +
                   " " + (limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max)) +
                   (limit.rlim_cur <= limit.rlim_max ? "" : " soft above hard") + " " +
                   rtkit::describe(rtkit::lastRealtimeOutcome().outcome);
        });
        const std::string hard = c.hardAfter == RLIM_INFINITY ? "unlimited" : std::to_string(c.hardAfter);
        EXPECT_EQ(line, "granted " + std::to_string(c.given) + " " + std::to_string(c.given) + " " + hard + " " +
                            (c.ask == Ask::Realtime ? "granted" : "failed"))
            << env.log();
    }
}

// Refused by polkit, the process asks again only at the long end of its back-off: meanwhile the
// outcome stays without the bus (a second call finds none here), until it is forgotten.
TEST(RtkitClient, OwnThreadsAskNoMoreForAWhileOnceRefused) {
    RtkitEnv env({/*grantNobody=*/false, /*rtkit=*/true});
    KBR_START_RTKIT_ENV(env);
    const std::string none = "unix:path=" + env.busAddress().substr(10) + ".none";
    const std::string line = inChild(env.busAddress(), RtkitEnv::kUser, kRtkitRttimeMax, [&] {
        std::string seen;
        int given = 0;
        for (int round = 0; round < 3; ++round) {
            if (round > 0) {
                rtkit::disconnect();
                ::setenv("DBUS_SYSTEM_BUS_ADDRESS", none.c_str(), 1);
            }
            if (round == 2)
                rtkit::forgetOwnOutcomes();
            seen += std::string(rtkit::describe(rtkit::realtimeForOwnThread(::gettid(), 5, given).outcome)) + "/" +
                    rtkit::describe(rtkit::nicenessForOwnThread(::gettid(), -5, given).outcome) + " ";
        }
        return seen;
    });
    EXPECT_EQ(line, "refused/refused refused/refused no system bus/no system bus ") << env.log();
}

// rtkit busy (its rate limit reached, made small here) passes: the process's own threads ask again
// once a back-off has passed, not at every call (rtkit logs each refusal), and get real time once it
// grants again.
TEST(RtkitClient, OwnThreadsAskAgainAfterABackOffWhileRtkitIsBusy) {
    RtkitEnv env({/*grantNobody=*/true, /*rtkit=*/true, /*actionsPerBurstMax=*/3, /*actionsBurstSec=*/4});
    KBR_START_RTKIT_ENV(env);
    const std::string line = inChild(env.busAddress(), RtkitEnv::kUser, kRtkitRttimeMax, [] {
        std::string refusal = "never busy";
        for (int i = 0; i < 12 && refusal == "never busy"; ++i) {
            const rtkit::Result r = rtkit::makeThreadHighPriority(::getpid(), ::gettid(), 0);
            if (r.outcome == rtkit::Outcome::Busy)
                refusal = r.detail;
        }
        // A registration every 20 ms, as a busy engine might make, until one is granted.
        std::string outcomes;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (std::string last; last != "granted" && std::chrono::steady_clock::now() < end;) {
            int given = 0;
            const std::string now = rtkit::describe(rtkit::realtimeForOwnThread(::gettid(), 5, given).outcome);
            if (now != last)
                outcomes += now + " ";
            last = now;
            if (now != "granted")
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return refusal + "\t" + outcomes + "\t" + std::to_string(::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
    });
    std::istringstream fields(line);
    std::string refusal, outcomes, policy;
    std::getline(fields, refusal, '\t');
    std::getline(fields, outcomes, '\t');
    std::getline(fields, policy, '\t');
    EXPECT_NE(refusal.find("org.freedesktop.DBus.Error.AccessDenied: Device or resource busy"), std::string::npos)
        << line;
    EXPECT_EQ(outcomes, "busy granted ") << line << "\n" << env.log();
    EXPECT_EQ(policy, std::to_string(SCHED_RR)) << line;
    // The first refusal, the first call's, and a few after its back-offs: not one per call.
    const std::string log = env.log();
    size_t refusals = 0;
    for (size_t at = log.find("burst limit"); at != std::string::npos; at = log.find("burst limit", at + 1))
        ++refusals;
    EXPECT_GE(refusals, 2u) << log;
    EXPECT_LE(refusals, 6u) << log;
}

// Without the rule, polkit gives nobody none of rtkit's actions: nobody has no session here.
TEST(RtkitClient, RefusedWherePolkitDoesNotGrantTheUser) {
    RtkitEnv env({/*grantNobody=*/false, /*rtkit=*/true});
    KBR_START_RTKIT_ENV(env);
    for (const Ask ask : {Ask::Realtime, Ask::HighPriority}) {
        const std::string line = inChild(env.busAddress(), RtkitEnv::kUser, kRtkitRttimeMax,
                                         [&] { return askForThread(ask, ask == Ask::Realtime ? 5 : -10); });
        const Seen seen = decode(line);
        EXPECT_EQ(seen.outcome, "refused") << line << "\n" << env.log();
        EXPECT_NE(seen.detail.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << seen;
        EXPECT_EQ(seen.policy, SCHED_OTHER) << seen;
        EXPECT_EQ(seen.nice, seen.niceBefore) << seen;
    }
}

TEST(RtkitClient, NoRtkitOnTheBus) {
    RtkitEnv env({/*grantNobody=*/true, /*rtkit=*/false});
    KBR_START_RTKIT_ENV(env);
    const Seen seen = decode(inChild(env.busAddress(), RtkitEnv::kUser, kRtkitRttimeMax,
                                     [] { return askForThread(Ask::Realtime, 5); }));
    EXPECT_EQ(seen.outcome, "no rtkit on the system bus") << seen;
    EXPECT_NE(seen.detail.find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << seen;
    EXPECT_EQ(seen.policy, SCHED_OTHER) << seen;
}

// No bus to connect to, or one that never answers: an outcome within the call's time budget, the
// thread as it was. Needs no rights.
TEST(RtkitClient, NoBusOrABusThatDoesNotAnswer) {
    testsupport::SilentBus silent;
    ASSERT_TRUE(silent.ok);
    struct Case {
        const char* what;
        std::string address;
        const char* outcome;
    } const cases[] = {
        {"no socket", "unix:path=" + silent.dir + "/none", "no system bus"},
        {"a bus that never answers", "unix:path=" + silent.path, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string line = inChild(c.address, kSameUser, kRtkitRttimeMax, [] {
            const auto start = std::chrono::steady_clock::now();
            const std::string seen = askForThread(Ask::Realtime, 5);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   start)
                                .count();
            return seen + " " + std::to_string(ms);
        }, kClientsOwnBudget);
        const Seen seen = decode(line);
        EXPECT_EQ(seen.outcome, c.outcome) << line;
        EXPECT_NE(seen.policy, SCHED_RR) << seen;
        // Far above the budget on any machine, and a hang never ends.
        std::istringstream rest(line.substr(line.rfind(' ') + 1));
        long ms = -1;
        rest >> ms;
        EXPECT_GE(ms, 0) << line;
        EXPECT_LT(ms, 10000) << line;
    }
}

// A fork while another thread waits on the bus: the child finds the connection's lock free and
// makes its own connection, instead of waiting for a call that is not its own.
TEST(RtkitClient, AForkDuringAnotherThreadsCallLeavesTheChildItsOwnCalls) {
    if (const std::string refused = testsupport::childThreadsRefused(true); !refused.empty())
        GTEST_SKIP() << refused;
    testsupport::SilentBus silent;
    ASSERT_TRUE(silent.ok);
    const std::string line = inChild("unix:path=" + silent.path, kSameUser, kRtkitRttimeMax, [&] {
        std::thread caller([] { askForThread(Ask::Realtime, 5); });
        // The caller holds the lock once the bus has its connection.
        pollfd p{silent.fd, POLLIN, 0};
        const bool connected = ::poll(&p, 1, 20000) == 1;
        const int accepted = connected ? ::accept(silent.fd, nullptr, nullptr) : -1;
        const std::string child = inForkedChild([&] {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + silent.dir + "/none").c_str(), 1);
            return askForThread(Ask::Realtime, 5);
        });
        caller.join();
        ::close(accepted);
        return std::string(connected ? "" : "no connection; ") + decode(child).outcome;
    }, kClientsOwnBudget);
    EXPECT_EQ(line, "no system bus");
}

} // namespace
