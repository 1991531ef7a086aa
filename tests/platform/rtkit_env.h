// A system bus of a test's own with the machine's real polkitd and rtkit-daemon on it, for tests of
// real time granted through rtkit. Everything runs in a mount namespace of its own (a private
// /run/dbus, the test's polkit rules, a user of its own for rtkit-daemon), started by a child process
// of the test; the machine's own bus and configuration stay as they are. The bus is reached from
// outside the namespace through a socket in a temporary folder (busAddress()).
//
// Needs root, mount namespaces, dbus-daemon, polkitd and rtkit-daemon: where one is missing the
// environment does not start and unavailable() says why, for GTEST_SKIP().
#pragma once

#include <string>
#include <sys/types.h>

namespace testsupport {

class RtkitEnv {
public:
    struct Options {
        // A polkit rule granting the user nobody rtkit's actions, as a local session is granted them.
        bool grantNobody = true;
        // rtkit-daemon on the bus (false: a bus and polkitd without it).
        bool rtkit = true;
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

} // namespace testsupport

// Starts env (an RtkitEnv) or skips the test with the reason; a start that failed fails the test.
#define KBR_START_RTKIT_ENV(env)                                                                  \
    do {                                                                                          \
        if (!(env).unavailable().empty())                                                         \
            GTEST_SKIP() << (env).unavailable();                                                  \
        ASSERT_TRUE((env).failed().empty()) << (env).failed() << "\ndaemons' output:\n" << (env).log(); \
    } while (0)
