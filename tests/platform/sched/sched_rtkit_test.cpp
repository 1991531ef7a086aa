// Scheduling where the process may not take real time itself: rtkit gives it (the real rtkit-daemon,
// polkitd and dbus-daemon, on a system bus of the test's own), the line says so, or why not and
// what the user can do; and a thread that rtkit made real time and that runs away still leaves it.
#include "plat/sync.h"
#include "platform/sched/rtkit_env.h"
#include "sched/rtkit.h"
#include "support/PipeLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef KBR_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

using namespace plat;
using testsupport::RtkitEnv;

namespace {

struct Scheduling {
    int policy = -1;
    int rtPriority = 0;
    int nice = 0;
};

Scheduling schedulingOf(pid_t tid) {
    Scheduling s;
    s.policy = ::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
    sched_param param{};
    ::sched_getparam(tid, &param);
    s.rtPriority = param.sched_priority;
    s.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return s;
}

std::string describe(const Scheduling& s) {
    const bool realtime = s.policy == SCHED_RR || s.policy == SCHED_FIFO;
    return (realtime ? "SCHED_RR " + std::to_string(s.rtPriority)
                     : s.policy == SCHED_OTHER ? "SCHED_OTHER nice " + std::to_string(s.nice)
                                               : "policy " + std::to_string(s.policy));
}

// The child's standard error, kept in memory while body runs (the scheduling line goes there).
struct CapturedStderr {
    CapturedStderr() : fd(::memfd_create("stderr", MFD_CLOEXEC)), saved(::dup(2)) {
        std::fflush(stderr);
        ::dup2(fd, 2);
    }
    std::string text() {
        std::fflush(stderr);
        ::dup2(saved, 2);
        std::string all;
        char buffer[4096];
        ssize_t n;
        ::lseek(fd, 0, SEEK_SET);
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            all.append(buffer, static_cast<size_t>(n));
        return all;
    }
    int fd;
    int saved;
};

// The scheduling line among the lines written.
std::string schedLine(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("sched: audio threads", 0) == 0)
            return line;
    return "no line in: " + text;
}

enum class Do { ProAudio, Audio, TimeCritical, Highest };

// What a new thread of the child gets when it does what.
Scheduling onNewThread(Do what) {
    Scheduling seen;
    std::thread([&] {
        switch (what) {
        case Do::ProAudio:
            enterMultimediaTask("Pro Audio");
            break;
        case Do::Audio:
            enterMultimediaTask("Audio");
            break;
        case Do::TimeCritical:
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
            break;
        case Do::Highest:
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
            break;
        }
        seen = schedulingOf(0);
    }).join();
    return seen;
}

// The scheduling of the process's thread named name ("none" where it has none).
std::string threadNamed(const std::string& name) {
    DIR* tasks = ::opendir("/proc/self/task");
    std::string found = "none";
    while (dirent* entry = tasks ? ::readdir(tasks) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            found = describe(schedulingOf(static_cast<pid_t>(std::atoi(entry->d_name))));
    }
    if (tasks)
        ::closedir(tasks);
    return found;
}

// A process of the user nobody, whom the test's polkit rule grants rtkit's actions, without
// RLIMIT_RTTIME (the process lowers it for rtkit). The watchdog that bounds real time gets it too,
// above the audio threads.
TEST(RtkitScheduling, RegisteredThreadsGetRealTimeThroughRtkitAndTheLineSaysSo) {
    if (const std::string refused = testsupport::childThreadsRefused(); !refused.empty())
        GTEST_SKIP() << refused;
    RtkitEnv env({});
    KBR_START_RTKIT_ENV(env);
    const std::string line = testsupport::inRtkitChild(env.busAddress(), RtkitEnv::kUser, RLIM_INFINITY, [] {
        CapturedStderr captured;
        std::string seen;
        for (Do what : {Do::ProAudio, Do::Audio, Do::TimeCritical, Do::Highest})
            seen += describe(onNewThread(what)) + ", ";
        // It runs while a thread is real time, and asks rtkit as it starts.
        std::promise<void> registered, done;
        std::thread held([&] {
            enterMultimediaTask("Pro Audio");
            registered.set_value();
            done.get_future().wait();
            leaveMultimediaTask();
        });
        registered.get_future().wait();
        std::string watchdog = threadNamed("rt watchdog");
        for (int i = 0; i < 2000 && watchdog != "SCHED_RR 11"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            watchdog = threadNamed("rt watchdog");
        }
        done.set_value();
        held.join();
        seen += "watchdog " + watchdog + ", ";
        rlimit limit{};
        ::getrlimit(RLIMIT_RTTIME, &limit);
        seen += "RLIMIT_RTTIME hard " +
                (limit.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_max)) +
                " soft " +
                (limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_cur));
        return seen + "\t" + schedLine(captured.text());
    });
    const std::string seen = line.substr(0, line.find('\t'));
    const std::string said = line.find('\t') == std::string::npos ? "" : line.substr(line.find('\t') + 1);
    EXPECT_EQ(seen.substr(0, seen.find("RLIMIT")),
              "SCHED_RR 10, SCHED_RR 5, SCHED_RR 1, SCHED_OTHER nice -10, watchdog SCHED_RR 11, ")
        << line << "\n" << env.log();
    EXPECT_NE(seen.find("RLIMIT_RTTIME hard 200000 soft "), std::string::npos) << seen;
    EXPECT_EQ(said.rfind("sched: audio threads run in real time through rtkit (SCHED_RR priority 10; ", 0), 0u)
        << said;
}

// Where rtkit gives no real time, the thread runs as it did and the line says why and what to do.
TEST(RtkitScheduling, WhereRtkitGivesNoneTheLineSaysWhyAndWhatTheUserCanDo) {
    if (const std::string refused = testsupport::childThreadsRefused(); !refused.empty())
        GTEST_SKIP() << refused;
    struct Case {
        const char* what;
        bool bus;
        RtkitEnv::Options options;
        const char* why;
        const char* remedy;
    } const cases[] = {
        {"polkit refuses", true, {/*grantNobody=*/false, /*rtkit=*/true},
         "and rtkit refused it (MakeThreadRealtimeWithPID: org.freedesktop.DBus.Error.AccessDenied",
         "to grant real time, log in at the machine, where rtkit grants it as polkit decides"},
        {"no rtkit on the bus", true, {/*grantNobody=*/true, /*rtkit=*/false},
         "and no rtkit on the system bus (Get: org.freedesktop.DBus.Error.ServiceUnknown",
         "to grant real time, install rtkit (package rtkit)"},
        {"no system bus", false, {}, "and no system bus to ask rtkit on (unix:path=",
         "to grant real time, run the system's D-Bus with rtkit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string address = "unix:path=/nonexistent/kbr-no-bus";
        std::unique_ptr<RtkitEnv> env;
        if (c.bus) {
            env = std::make_unique<RtkitEnv>(c.options);
            KBR_START_RTKIT_ENV(*env);
            address = env->busAddress();
        } else if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run the case as the user nobody, who may not use real time";
        }
        const std::string line = testsupport::inRtkitChild(address, RtkitEnv::kUser, RLIM_INFINITY, [] {
            CapturedStderr captured;
            const Scheduling own = schedulingOf(0);
            const Scheduling task = onNewThread(Do::ProAudio);
            const Scheduling highest = onNewThread(Do::Highest);
            const bool unchanged = task.policy == own.policy && task.nice == own.nice &&
                                   highest.policy == own.policy && highest.nice == own.nice;
            return std::string(unchanged ? "as before" : describe(task) + ", " + describe(highest)) + "\t" +
                   schedLine(captured.text());
        });
        const std::string said = line.find('\t') == std::string::npos ? "" : line.substr(line.find('\t') + 1);
        EXPECT_EQ(line.substr(0, line.find('\t')), "as before") << line;
        EXPECT_EQ(said.rfind("sched: audio threads run at normal priority: this user may neither use real-time "
                             "scheduling nor raise its priority, ",
                             0),
                  0u)
            << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << said << "\n" << (env ? env->log() : "");
        EXPECT_NE(said.find(c.remedy), std::string::npos) << said;
        EXPECT_NE(said.find("or give the user a real-time priority limit in /etc/security/limits.conf"),
                  std::string::npos)
            << said;
    }
}

// A "Pro Audio" thread that rtkit made real time and that then never blocks leaves real time, the
// process lives, and the thread gets real time back through rtkit once it waits again.
TEST(RtkitScheduling, ARunawayThatRtkitMadeRealTimeLeavesItAndGetsItBackOnceItWaits) {
    if (const std::string refused = testsupport::childThreadsRefused(); !refused.empty())
        GTEST_SKIP() << refused;
    RtkitEnv env({});
    KBR_START_RTKIT_ENV(env);
    const std::string line = testsupport::inRtkitChild(env.busAddress(), RtkitEnv::kUser, RLIM_INFINITY, [] {
        CapturedStderr captured;
        std::string seen;
        std::thread([&] {
            enterMultimediaTask("Pro Audio");
            seen = describe(schedulingOf(0));
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            volatile unsigned long spins = 0;
            while ((::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_RR &&
                   std::chrono::steady_clock::now() < end)
                spins = spins + 1;
            seen += ", then " + describe(schedulingOf(0));
            // Waiting, it gets real time back.
            while ((::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_RR &&
                   std::chrono::steady_clock::now() < end + std::chrono::seconds(10))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            seen += ", then " + describe(schedulingOf(0));
        }).join();
        captured.text();
        return seen;
    });
    EXPECT_EQ(line, "SCHED_RR 10, then SCHED_OTHER nice 0, then SCHED_RR 10") << env.log();
}

// A bus that never answers: registrations return within the client's budget, the threads run as
// before, the line says rtkit did not answer, and the real-time bound is not set (a thread is
// watched while it waits for the bus, but never went real time).
TEST(RtkitScheduling, ABusThatDoesNotAnswerHoldsARegistrationNoLongerThanTheBudgetAndSetsNoBound) {
    if (const std::string refused = testsupport::childThreadsRefused(); !refused.empty())
        GTEST_SKIP() << refused;
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the case as the user nobody, who may not use real time";
    testsupport::SilentBus silent;
    ASSERT_TRUE(silent.ok);
    const std::string line = testsupport::inRtkitChild(
        "unix:path=" + silent.path, RtkitEnv::kUser, RLIM_INFINITY,
        [] {
            CapturedStderr captured;
            const auto start = std::chrono::steady_clock::now();
            // The first starts the watchdog, which asks for itself meanwhile; the second waits for the
            // bus while the watchdog looks on.
            onNewThread(Do::ProAudio);
            const Scheduling task = onNewThread(Do::ProAudio);
            const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count());
            rlimit limit{};
            ::getrlimit(RLIMIT_RTTIME, &limit);
            // Each call waits at most the client's budget of 400 ms: the first registration waits for
            // real time, then for the niceness (0.8 s; the second answers from what the first kept).
            // 4 s gives a loaded machine five times that; a call without its own time-out would wait
            // sd-bus's own 25 s.
            return describe(task) + ", " + (ms < 4000 ? "in time" : std::to_string(ms) + " ms") + ", soft " +
                   (limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_cur)) +
                   "\t" + schedLine(captured.text());
        },
        std::chrono::milliseconds(400));
    EXPECT_EQ(line.substr(0, line.find('\t')), "SCHED_OTHER nice 0, in time, soft unlimited") << line;
    EXPECT_NE(line.find("and rtkit did not answer ("), std::string::npos) << line;
}

} // namespace

namespace {

// A thread registered for "Pro Audio" that waits until it is let go.
struct HeldTask {
    HeldTask() {
        thread = std::thread([this] {
            enterMultimediaTask("Pro Audio");
            tid.set_value(::gettid());
            go.get_future().wait();
            leaveMultimediaTask();
        });
        id = tid.get_future().get();
    }
    ~HeldTask() {
        go.set_value();
        thread.join();
    }
    std::promise<pid_t> tid;
    std::promise<void> go;
    std::thread thread;
    pid_t id = 0;
};

// Waits (bounded) until what check gives is want; returns the last seen.
std::string waitUntil(const std::function<std::string()>& check, const std::string& want,
                      std::chrono::steady_clock::time_point end) {
    std::string seen = check();
    while (seen != want && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = check();
    }
    return seen;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

// What keeps rtkit from granting may pass: rtkit busy (its rate limit reached, made small here), or no
// bus yet. The threads registered meanwhile run without real time and the line says why; once rtkit
// grants again they get it without registering again (the watchdog asks for them after a back-off),
// a later line says so once, and a thread registered after that gets real time at once.
TEST(RtkitScheduling, ThreadsShortOfRealTimeWhileRtkitIsBusyOrOutOfReachGetItOnceItGrants) {
    if (const std::string refused = testsupport::childThreadsRefused(); !refused.empty())
        GTEST_SKIP() << refused;
    constexpr int kBurst = 5;
    struct Case {
        const char* what;
        bool busy; // else the bus is missing at first
        const char* why;
    } const cases[] = {
        {"rtkit busy", true,
         "and rtkit is busy and refused it for now (MakeThreadRealtimeWithPID: "
         "org.freedesktop.DBus.Error.AccessDenied: Device or resource busy): the engine asks it again"},
        {"the bus comes later", false, "and no system bus to ask rtkit on (unix:path="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RtkitEnv env({/*grantNobody=*/true, /*rtkit=*/true, /*actionsPerBurstMax=*/kBurst, /*actionsBurstSec=*/4});
        KBR_START_RTKIT_ENV(env);
        // The client's bus: the environment's, or a link to it made once the threads found none.
        char templ[] = "/tmp/kbr-later-bus-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        const std::string dir = templ;
        ::chmod(dir.c_str(), 0777);
        const std::string link = dir + "/bus";
        const std::string socket = env.busAddress().substr(std::string("unix:path=").size());
        const std::string line = testsupport::inRtkitChild(
            c.busy ? env.busAddress() : "unix:path=" + link, RtkitEnv::kUser, RLIM_INFINITY, [&] {
                CapturedStderr captured;
                std::string refusal = "none";
                if (c.busy) {
                    // The user's requests in rtkit's window run out, as another program of the user
                    // spends them: outside the engine's own budget, which starts empty after.
                    namespace rtkit = plat::detail::rtkit;
                    rtkit::setRequestBudget(4 * kBurst, std::chrono::milliseconds(1));
                    for (int i = 0; i < 4 * kBurst && refusal == "none"; ++i) {
                        const auto r = rtkit::makeThreadHighPriority(::getpid(), ::gettid(), 0);
                        if (r.outcome == rtkit::Outcome::Busy)
                            refusal = "busy";
                    }
                    rtkit::setRequestBudget(rtkit::kRequestBudget, rtkit::kRequestWindow);
                }
                std::string seen = refusal;
                const auto start = std::chrono::steady_clock::now();
                {
                    HeldTask first, second;
                    const std::string own = describe(schedulingOf(0));
                    for (pid_t tid : {first.id, second.id}) {
                        const std::string now = describe(schedulingOf(tid));
                        seen += ", " + (now == own ? std::string("as before") : now);
                    }
                    if (!c.busy && ::symlink(socket.c_str(), link.c_str()) != 0)
                        return std::string("cannot link the bus");
                    const auto end = start + std::chrono::seconds(20);
                    for (pid_t tid : {first.id, second.id})
                        seen += ", then " + waitUntil([&] { return describe(schedulingOf(tid)); }, "SCHED_RR 10", end);
                    const long waited = static_cast<long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                            .count());
                    HeldTask later;
                    seen += ", later " + describe(schedulingOf(later.id));
                    seen += ", watchdog " + waitUntil([] { return threadNamed("rt watchdog"); }, "SCHED_RR 11", end);
                    seen += "\t" + std::to_string(waited);
                }
                const std::string text = captured.text();
                return seen + "\t" + schedLine(text) + "\t" +
                       std::to_string(count(text, "sched: audio threads run in real time through rtkit now")) +
                       " line(s) on real time that came";
            });
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        std::istringstream fields(line);
        std::string seen, waited, said, came;
        std::getline(fields, seen, '\t');
        std::getline(fields, waited, '\t');
        std::getline(fields, said, '\t');
        std::getline(fields, came, '\t');
        EXPECT_EQ(seen, std::string(c.busy ? "busy" : "none") +
                            ", as before, as before, then SCHED_RR 10, then SCHED_RR 10, later "
                            "SCHED_RR 10, watchdog SCHED_RR 11")
            << line << "\n" << env.log();
        EXPECT_EQ(said.rfind("sched: audio threads run at normal priority: ", 0), 0u) << said;
        EXPECT_NE(said.find(c.why), std::string::npos) << said;
        EXPECT_EQ(came, "1 line(s) on real time that came") << line;
        std::printf("[ note     ] %s: the threads waited %s ms for real time\n", c.what, waited.c_str());
    }
}

namespace {

// The most of times that fall in any one window: [t, t + window) for each t of them.
size_t mostInAnyWindow(std::vector<std::chrono::steady_clock::time_point> times, std::chrono::milliseconds window) {
    std::sort(times.begin(), times.end());
    size_t most = 0;
    for (size_t i = 0, j = 0; i < times.size(); ++i) {
        while (j < times.size() && times[j] < times[i] + window)
            ++j;
        most = std::max(most, j - i);
    }
    return most;
}

// The requests rtkit-daemon answered or refused, by its log.
size_t requestsInLog(const std::string& log) {
    return count(log, "Successfully made thread") + count(log, "denying request");
}

bool realtimeNow(pid_t tid) {
    return (::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK) == SCHED_RR;
}

// The calling process as the user nobody, after it made what it needs as root.
bool becomeNobody() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(RtkitEnv::kUser, RtkitEnv::kUser, RtkitEnv::kUser) == 0 &&
           ::setresuid(RtkitEnv::kUser, RtkitEnv::kUser, RtkitEnv::kUser) == 0;
}

} // namespace

// A far end that floods a call's RTP port in pulses (0.3 s on, 0.05 s quiet) makes its thread run
// away, wait, and run away again. Each return to real time through rtkit is a request of the user's
// budget there (25 in 20 s, shared by the user's sound server and browser): the engine sends at
// most its own budget in any window (registrations, the watchdog's own, returns), a thread that keeps
// running away waits longer between returns, and each thread still gets real time back once it
// stops. rtkit-daemon's log counts the requests the client's record holds.
TEST(RtkitScheduling, ThreadsRunningAwayInPulsesStayWithinTheRequestBudgetAndGetRealTimeBack) {
    if (const std::string refused = testsupport::childThreadsRefused(); !refused.empty())
        GTEST_SKIP() << refused;
    using std::chrono::milliseconds;
    namespace rtkit = plat::detail::rtkit;
    struct Case {
        const char* what;
        int threads;
        int requests;
        milliseconds window;
        std::chrono::seconds pulses;
        int mostRunaways; // 0: not counted
    } const cases[] = {
        // A return at each pulse would be some 28 requests. Returns after 0, 2, 4 and 8 s: at most 4
        // in 10 s (the budget alone would allow 11), and a runaway after each.
        {"one thread, the engine's budget", 1, rtkit::kRequestBudget, rtkit::kRequestWindow, std::chrono::seconds(10), 5},
        // More registrations and returns than the budget holds at once: some wait for it.
        {"four threads, a small budget", 4, 3, milliseconds(2000), std::chrono::seconds(6), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RtkitEnv env({});
        KBR_START_RTKIT_ENV(env);
        const std::string line = testsupport::inRtkitChild(env.busAddress(), RtkitEnv::kUser, RLIM_INFINITY, [&] {
            CapturedStderr captured;
            rtkit::setRequestBudget(c.requests, c.window);
            using Clock = std::chrono::steady_clock;
            const auto pulsesEnd = Clock::now() + c.pulses;
            // Back in real time after the pulses: the longest back-off a thread may have reached, and
            // the budget's windows for all of them, with room for a loaded machine.
            const auto backBy = pulsesEnd + std::chrono::seconds(45);
            std::atomic<int> runaways{0}, back{0}, stillOut{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < c.threads; ++i) {
                threads.emplace_back([&] {
                    enterMultimediaTask("Pro Audio");
                    bool wasRealtime = realtimeNow(0);
                    while (Clock::now() < pulsesEnd) {
                        const auto quietAt = std::min(pulsesEnd, Clock::now() + milliseconds(300));
                        volatile unsigned long spins = 0;
                        while (Clock::now() < quietAt) {
                            spins = spins + 1;
                            const bool realtime = realtimeNow(0);
                            if (wasRealtime && !realtime)
                                ++runaways;
                            wasRealtime = realtime;
                        }
                        std::this_thread::sleep_for(milliseconds(50));
                        wasRealtime = realtimeNow(0);
                    }
                    while (!realtimeNow(0) && Clock::now() < backBy)
                        std::this_thread::sleep_for(milliseconds(20));
                    ++(realtimeNow(0) ? back : stillOut);
                    leaveMultimediaTask();
                });
            }
            for (std::thread& t : threads)
                t.join();
            const auto sent = rtkit::requestsSent();
            captured.text();
            return std::to_string(back.load()) + " back " + std::to_string(stillOut.load()) + " out\t" +
                   std::to_string(runaways.load()) + "\t" + std::to_string(sent.size()) + "\t" +
                   std::to_string(mostInAnyWindow(sent, c.window));
        }, testsupport::kPatientRtkit, std::chrono::seconds(70));
        std::istringstream fields(line);
        std::string threadsBack, runaways, sent, most;
        std::getline(fields, threadsBack, '\t');
        std::getline(fields, runaways, '\t');
        std::getline(fields, sent, '\t');
        std::getline(fields, most, '\t');
        EXPECT_EQ(threadsBack, std::to_string(c.threads) + " back 0 out") << line << "\n" << env.log();
        EXPECT_GE(std::atoi(runaways.c_str()), c.threads) << "the threads did not run away: " << line;
        if (c.mostRunaways > 0) {
            EXPECT_LE(std::atoi(runaways.c_str()), c.mostRunaways) << "no back-off between returns: " << line;
        }
        EXPECT_LE(std::atoi(most.c_str()), c.requests) << line << "\n" << env.log();
        // Every request rtkit saw is in the client's record (its log may lag a moment).
        const std::string log = waitUntil([&] { return std::to_string(requestsInLog(env.log())); }, sent,
                                          std::chrono::steady_clock::now() + std::chrono::seconds(10));
        EXPECT_EQ(log, sent) << env.log();
        std::printf("[ note     ] %s: %s requests to rtkit, at most %s in a window of %lld ms; %s runaways\n",
                    c.what, sent.c_str(), most.c_str(), static_cast<long long>(c.window.count()), runaways.c_str());
        std::fflush(stdout);
    }
}

// rtkit takes the real time it gave back from every thread of its (its canary starved, or an
// administrator called ResetKnown): the watchdog finds the registered threads out of real time
// without having taken them out, says so once, and gets them real time again while they wait.
TEST(RtkitScheduling, ThreadsThatRtkitsResetTookOutOfRealTimeGetItBack) {
    if (const std::string refused = testsupport::childThreadsRefused(); !refused.empty())
        GTEST_SKIP() << refused;
    RtkitEnv env({});
    KBR_START_RTKIT_ENV(env);
    std::string tids;
    const std::string line = testsupport::inRtkitChild(env.busAddress(), testsupport::kSameUser, RLIM_INFINITY, [&] {
        // Made as root, which rtkit's bus policy lets call ResetKnown; the engine runs as nobody.
        testsupport::RtkitAdmin admin(env.busAddress());
        if (!becomeNobody())
            return std::string("cannot become the user nobody");
        CapturedStderr captured;
        std::string seen;
        {
            HeldTask first, second;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            for (pid_t tid : {first.id, second.id})
                seen += waitUntil([&] { return describe(schedulingOf(tid)); }, "SCHED_RR 10", end) + ", ";
            const std::string reset = admin.call("ResetKnown");
            if (!reset.empty())
                return reset;
            const auto resetAt = std::chrono::steady_clock::now();
            // Back as they wait, within the client's first back-off (2 s) where rtkit is slow to answer;
            // a loaded machine may take longer. (Within the child's time to answer, 30 s.)
            const auto backBy = resetAt + std::chrono::seconds(20);
            for (pid_t tid : {first.id, second.id})
                seen += "then " + waitUntil([&] { return describe(schedulingOf(tid)); }, "SCHED_RR 10", backBy) + ", ";
            const long ms = static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - resetAt).count());
            tids = std::to_string(first.id) + " " + std::to_string(second.id);
            seen += "\t" + std::to_string(ms) + "\t" + tids;
        }
        const std::string text = captured.text();
        return seen + "\t" +
               std::to_string(count(text, "sched: a real-time audio thread was taken out of real time by another")) +
               " line(s)";
    });
    std::istringstream fields(line);
    std::string seen, ms, threads, said;
    std::getline(fields, seen, '\t');
    std::getline(fields, ms, '\t');
    std::getline(fields, threads, '\t');
    std::getline(fields, said, '\t');
    EXPECT_EQ(seen, "SCHED_RR 10, SCHED_RR 10, then SCHED_RR 10, then SCHED_RR 10, ") << line << "\n" << env.log();
    EXPECT_EQ(said, "1 line(s)") << line;
    // rtkit did take them out (its log may lag a moment: a helper copies the daemon's output to it).
    std::vector<std::string> lines{"Demoting known real-time threads."};
    std::istringstream ids(threads);
    for (std::string tid; ids >> tid;)
        lines.push_back("Successfully demoted thread " + tid + " ");
    const auto missing = [&] {
        const std::string log = env.log();
        std::string notThere;
        for (const std::string& l : lines)
            if (log.find(l) == std::string::npos)
                notThere += "\"" + l + "\" ";
        return notThere;
    };
    EXPECT_EQ(waitUntil(missing, "", std::chrono::steady_clock::now() + std::chrono::seconds(10)), "")
        << "not in rtkit-daemon's log\n" << env.log();
    std::printf("[ note     ] after rtkit's reset the threads waited %s ms for real time\n", ms.c_str());
    std::fflush(stdout);
}

#ifdef KBR_HAVE_SDBUS

namespace {

// In place of rtkit-daemon on a test's bus, in a process of its own (root): rtkit's limits, real time
// for the watchdog at once, and for another thread a first refusal ("busy"), then a request held
// until the test says "go", when it grants it and says "granted". What it does it says on a line:
// "held", "granted".
struct SlowRtkit {
    int out = -1;
    sd_bus_message* held = nullptr;
    uint64_t heldTid = 0;
    uint32_t heldPriority = 0;
    int asked = 0;

    static void say(int fd, const char* line) { [[maybe_unused]] ssize_t n = ::write(fd, line, std::strlen(line)); }

    static bool grant(uint64_t tid, uint32_t priority) {
        sched_param param{};
        param.sched_priority = static_cast<int>(priority);
        return ::sched_setscheduler(static_cast<pid_t>(tid), SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
    }

    static std::string nameOf(uint64_t pid, uint64_t tid) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
        std::string name;
        std::getline(comm, name);
        return name;
    }

    static int property(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply, void*,
                        sd_bus_error*) {
        if (std::strcmp(name, "RTTimeUSecMax") == 0)
            return sd_bus_message_append(reply, "x", static_cast<int64_t>(200000));
        return sd_bus_message_append(reply, "i", std::strcmp(name, "MinNiceLevel") == 0 ? -15 : 20);
    }

    static int realtime(sd_bus_message* m, void* data, sd_bus_error* error) {
        SlowRtkit& self = *static_cast<SlowRtkit*>(data);
        uint64_t pid = 0, tid = 0;
        uint32_t priority = 0;
        const int r = sd_bus_message_read(m, "ttu", &pid, &tid, &priority);
        if (r < 0)
            return r;
        if (nameOf(pid, tid) == "rt watchdog" && grant(tid, priority))
            return sd_bus_reply_method_return(m, "");
        if (self.asked++ == 0 || self.held)
            return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "Device or resource busy");
        self.held = sd_bus_message_ref(m);
        self.heldTid = tid;
        self.heldPriority = priority;
        say(self.out, "held\n");
        return 1;
    }

    static int niceness(sd_bus_message*, void*, sd_bus_error* error) {
        return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "Device or resource busy");
    }

    // The process's body: until the test closes in, or 60 s.
    void serve(const std::string& address, int in) {
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("MaxRealtimePriority", "i", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("MinNiceLevel", "i", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("RTTimeUSecMax", "x", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_METHOD("MakeThreadRealtimeWithPID", "ttu", "", realtime, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("MakeThreadHighPriorityWithPID", "tti", "", niceness, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        sd_bus* bus = nullptr;
        int r = sd_bus_new(&bus);
        if (r >= 0 && (r = sd_bus_set_address(bus, address.c_str())) >= 0 && (r = sd_bus_set_bus_client(bus, 1)) >= 0)
            r = sd_bus_start(bus);
        if (r >= 0)
            r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/RealtimeKit1", "org.freedesktop.RealtimeKit1",
                                         vtable, this);
        if (r >= 0)
            r = sd_bus_request_name(bus, "org.freedesktop.RealtimeKit1", 0);
        say(out, r >= 0 ? "ready\n" : "cannot serve rtkit's name\n");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (r >= 0 && std::chrono::steady_clock::now() < end) {
            if ((r = sd_bus_process(bus, nullptr)) > 0)
                continue;
            pollfd p[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {in, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0)
                continue;
            if (p[1].revents & (POLLIN | POLLHUP)) {
                char c = 0;
                if (::read(in, &c, 1) != 1)
                    break;
                if (c == 'g' && held) {
                    grant(heldTid, heldPriority);
                    sd_bus_reply_method_return(held, "");
                    sd_bus_flush(bus);
                    held = sd_bus_message_unref(held);
                    say(out, "granted\n");
                }
            }
        }
        sd_bus_flush_close_unref(bus);
    }
};

} // namespace

// The watchdog asks rtkit for a thread that has no real time yet, and rtkit is slow to answer (here
// it answers once told): the thread's owner meanwhile takes it out of its task, and its wait for the
// watchdog's change gives up (a short client budget makes that wait short). A grant that lands then
// finds the thread unwatched, where the bound's signal would find no watch and take SIGXCPU's earlier
// action: it is taken back.
TEST(RtkitScheduling, AGrantThatLandsAfterItsThreadLeftTheWatchIsTakenBack) {
    if (const std::string refused = testsupport::childThreadsRefused(); !refused.empty())
        GTEST_SKIP() << refused;
    RtkitEnv env({/*grantNobody=*/true, /*rtkit=*/false});
    KBR_START_RTKIT_ENV(env);
    int said[2], told[2];
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    const pid_t standIn = ::fork();
    ASSERT_GE(standIn, 0);
    if (standIn == 0) {
        ::close(said[0]);
        ::close(told[1]);
        SlowRtkit rtkit;
        rtkit.out = said[1];
        rtkit.serve(env.busAddress(), told[0]);
        ::_exit(0);
    }
    ::close(said[1]);
    ::close(told[0]);
    const std::string ready = testsupport::readLine(said[0], 20000);
    std::string line;
    if (ready == "ready") {
        line = testsupport::inRtkitChild(
            env.busAddress(), RtkitEnv::kUser, RLIM_INFINITY,
            [&] {
                std::promise<pid_t> registered;
                std::promise<void> leave, left, done;
                std::thread task([&] {
                    enterMultimediaTask("Pro Audio");
                    registered.set_value(::gettid());
                    leave.get_future().wait();
                    leaveMultimediaTask();
                    left.set_value();
                    done.get_future().wait();
                });
                const pid_t tid = registered.get_future().get();
                std::string seen = describe(schedulingOf(tid));
                // The watchdog asks again after the client's back-off, and rtkit holds the request.
                seen += ", " + testsupport::readLine(said[0], 20000);
                plat::detail::rtkit::setTimeout(std::chrono::milliseconds(100));
                leave.set_value();
                left.get_future().wait();
                seen += ", left " + describe(schedulingOf(tid));
                SlowRtkit::say(told[1], "g");
                seen += ", " + testsupport::readLine(said[0], 20000);
                seen += ", then " + waitUntil([&] { return describe(schedulingOf(tid)); }, "SCHED_OTHER nice 0",
                                              std::chrono::steady_clock::now() + std::chrono::seconds(10));
                done.set_value();
                task.join();
                return seen;
            },
            std::chrono::seconds(30), std::chrono::seconds(60));
    }
    ::close(told[1]);
    ::close(said[0]);
    int status = 0;
    ::waitpid(standIn, &status, 0);
    ASSERT_EQ(ready, "ready") << env.log();
    EXPECT_EQ(line, "SCHED_OTHER nice 0, held, left SCHED_OTHER nice 0, granted, then SCHED_OTHER nice 0")
        << env.log();
}

#endif // KBR_HAVE_SDBUS
