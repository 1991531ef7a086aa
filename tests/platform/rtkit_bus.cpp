// A system bus of a test run's own, with the machine's polkitd and rtkit-daemon on it granting the
// user nobody real time as a desktop grants it to a logged-in user: for a stage of the test command
// that runs test programs as that user with their audio threads asking rtkit. Prints the bus's
// address on a line, then keeps the bus until its standard input ends.
#include "rtkit_env.h"

#include <cstdio>
#include <unistd.h>

int main() {
    testsupport::RtkitEnv env(testsupport::RtkitEnv::Options{});
    if (!env.running()) {
        const bool cannot = !env.unavailable().empty();
        std::fprintf(stderr, "rtkit_test_bus: %s\n%s", cannot ? env.unavailable().c_str() : env.failed().c_str(),
                     env.log().c_str());
        return cannot ? 77 : 1;
    }
    std::printf("%s\n", env.busAddress().c_str());
    std::fflush(stdout);
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
