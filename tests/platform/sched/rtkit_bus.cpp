// A system bus of a test run's own, with the machine's polkitd and rtkit-daemon on it granting the
// user nobody real time as a desktop grants it to a logged-in user: for a stage of the test command
// that runs test programs as that user with their audio threads asking rtkit. Prints the bus's
// address on a line, then keeps the bus until it gets SIGTERM, SIGINT or SIGHUP, or its parent ends.
#include "rtkit_env.h"

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

int main() {
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stop, s);
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
        return 1;
    testsupport::RtkitEnv env(testsupport::RtkitEnv::Options{});
    if (!env.running()) {
        const bool cannot = !env.unavailable().empty();
        std::fprintf(stderr, "rtkit_test_bus: %s\n%s", cannot ? env.unavailable().c_str() : env.failed().c_str(),
                     env.log().c_str());
        return cannot ? 77 : 1;
    }
    std::printf("%s\n", env.busAddress().c_str());
    std::fflush(stdout);
    int signal = 0;
    ::sigwait(&stop, &signal);
    return 0;
}
