// A system bus of a test's own with the machine's real polkitd and rtkit-daemon on it, for tests of
// real time granted through rtkit. Everything runs in a mount namespace of its own (a private
// /run/dbus, the test's polkit rules, a user of its own for rtkit-daemon), started by a child process
// of the test; the machine's own bus and configuration stay as they are. The bus is reached from
// outside the namespace through a socket in a temporary folder (busAddress()).
//
// Needs root, mount namespaces, dbus-daemon, polkitd and rtkit-daemon: where one is missing the
// environment does not start and unavailable() says why, for GTEST_SKIP().
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>

namespace testsupport {

class RtkitEnv {
public:
    struct Options {
        // A polkit rule granting the user nobody rtkit's actions, as a local session is granted them.
        bool grantNobody = true;
        // rtkit-daemon on the bus (false: a bus and polkitd without it).
        bool rtkit = true;
        // rtkit-daemon's rate limit: at most actionsPerBurstMax requests per user in actionsBurstSec
        // seconds (0: its defaults, 25 in 20 s).
        int actionsPerBurstMax = 0;
        int actionsBurstSec = 0;
    };

    explicit RtkitEnv(Options options);
    ~RtkitEnv();
    RtkitEnv(const RtkitEnv&) = delete;
    RtkitEnv& operator=(const RtkitEnv&) = delete;

    // Why the environment cannot run on this machine ("" where it runs or failed to start).
    const std::string& unavailable() const { return unavailable_; }
    // Why it did not start although it could have ("" once it runs): a test failure, with log().
    const std::string& failed() const { return failed_; }
    bool running() const { return unavailable_.empty() && failed_.empty(); }

    // The D-Bus address of the test's system bus (for DBUS_SYSTEM_BUS_ADDRESS).
    std::string busAddress() const;
    // What the daemons wrote so far.
    std::string log() const;

    // The user the polkit rule grants.
    static constexpr uid_t kUser = 65534;

private:
    void start(const Options& options);
    void stop();

    std::string unavailable_;
    std::string failed_;
    std::string dir_;
    pid_t child_ = -1;
    int control_ = -1;
};

// The client's time budget for the calls to the test's own rtkit: what is tested there is rtkit's
// answer, which polkit may give slowly on a busy machine.
constexpr std::chrono::milliseconds kPatientRtkit{10000};
constexpr uid_t kSameUser = static_cast<uid_t>(-1);

// Runs body in a child process with the system bus at busAddress, the rtkit client's time budget,
// RLIMIT_RTTIME soft and hard at rttime, as user (kSameUser: the test's own); returns the line body
// gave, or what went wrong (no line within answerWithin ends it). The child's scheduling line and the
// rtkit outcomes it keeps start anew.
std::string inRtkitChild(const std::string& busAddress, uid_t user, rlim_t rttime,
                         const std::function<std::string()>& body,
                         std::chrono::milliseconds budget = kPatientRtkit,
                         std::chrono::seconds answerWithin = std::chrono::seconds(30));

// A connection to a test's bus made by the calling process as it is, for the methods that rtkit's
// bus policy leaves to root (ResetKnown, ResetAll): the bus knows the connection by the user that
// made it, so it serves a process that changed its user since.
class RtkitAdmin {
public:
    explicit RtkitAdmin(const std::string& busAddress);
    ~RtkitAdmin();
    RtkitAdmin(const RtkitAdmin&) = delete;
    RtkitAdmin& operator=(const RtkitAdmin&) = delete;
    // org.freedesktop.RealtimeKit1's method, waited for (at most 10 s): "" where it returned, else
    // what went wrong.
    std::string call(const char* method);

private:
    void* bus_ = nullptr;
    std::string error_;
};

// A socket that takes connections (any user's) and never answers, as a hung bus would.
struct SilentBus {
    SilentBus();
    ~SilentBus();
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;
    std::string dir, path;
    int fd = -1;
    bool ok = false;
};

// Under ThreadSanitizer, which ends a process forked from one with threads once it starts a thread
// (unless TSAN_OPTIONS has die_after_fork=0): why a child forked now (orOnceItHasThreads: forked
// from a process with threads) could not start a thread; "" where it can.
std::string childThreadsRefused(bool orOnceItHasThreads = false);

} // namespace testsupport

// Starts env (an RtkitEnv) or skips the test with the reason; a start that failed fails the test.
#define KBR_START_RTKIT_ENV(env)                                                                  \
    do {                                                                                          \
        if (!(env).unavailable().empty())                                                         \
            GTEST_SKIP() << (env).unavailable();                                                  \
        ASSERT_TRUE((env).failed().empty()) << (env).failed() << "\ndaemons' output:\n" << (env).log(); \
    } while (0)
