// The tests' counts of a process's sockets and events (support/ProcessCounts.h): every socket the
// process opened and left open counts, a Unix-domain one included, and the rtkit client's lasting
// connection to the system bus alone is left out, also when it is made between two counts or while
// one is taken.
#include "platform/sched/rtkit_env.h"
#include "sched/rtkit.h"
#include "support/ProcessCounts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace plat::detail;
using testsupport::RtkitEnv;
using testsupport::kSameUser;

namespace {

constexpr rlim_t kRtkitRttimeMax = 200000; // rtkit-daemon's default RTTimeUSecMax

// The sockets a test opens, closed when it ends.
struct Opened {
    std::vector<int> fds;
    ~Opened() { closeAll(); }
    void closeAll() {
        for (int fd : fds)
            ::close(fd);
        fds.clear();
    }
};

std::string str(size_t n) {
    return std::to_string(n);
}

// In a child process of its own (one thread, the descriptors no other test opens or closes), with no
// system bus: what was opened counts while it is open, and no more once it is closed.
TEST(ProcessCounts, EverySocketLeftOpenCountsUnixDomainOnesIncluded) {
    struct Case {
        const char* what;
        std::function<bool(Opened&)> open;
        size_t counted;
    } const cases[] = {
        {"a Unix-domain socket pair",
         [](Opened& o) {
             int pair[2];
             if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
                 return false;
             o.fds = {pair[0], pair[1]};
             return true;
         },
         2},
        {"a Unix-domain datagram socket",
         [](Opened& o) {
             const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             o.fds = {fd};
             return fd >= 0;
         },
         1},
        {"a Unix-domain socket connected as the bus connection is, to a listening socket",
         [](Opened& o) {
             const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             const int connected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             o.fds = {listening, connected};
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // An abstract address of this process's own: nothing on the file system to clean up.
             const std::string name = "kbr-process-counts-" + std::to_string(::getpid());
             name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
             const socklen_t length =
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
             return listening >= 0 && connected >= 0 &&
                    ::bind(listening, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                    ::listen(listening, 1) == 0 &&
                    ::connect(connected, reinterpret_cast<sockaddr*>(&address), length) == 0;
         },
         2},
        {"a UDP socket",
         [](Opened& o) {
             const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             o.fds = {fd};
             return fd >= 0;
         },
         1},
        {"an event",
         [](Opened& o) {
             const int fd = ::eventfd(0, EFD_CLOEXEC);
             o.fds = {fd};
             return fd >= 0;
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string line = testsupport::inRtkitChild(
            "unix:path=/nonexistent/kbr-tests-use-no-system-bus", kSameUser, kRtkitRttimeMax, [&] {
                const size_t before = testsupport::ownDescriptors();
                Opened opened;
                if (!c.open(opened))
                    return std::string("cannot open: ") + std::strerror(errno);
                const size_t open = testsupport::ownDescriptors();
                opened.closeAll();
                const size_t closed = testsupport::ownDescriptors();
                return "open +" + str(open - before) + ", closed +" + str(closed - before);
            });
        EXPECT_EQ(line, "open +" + str(c.counted) + ", closed +0");
    }
}

// The connection made between two counts, as a call's audio thread makes it when it asks for real
// time, is left out; a Unix-domain socket opened beside it counts. The connection is there (one
// more socket of the process), so that leaving it out is not a count that missed it. Needs root:
// a system bus of the test's own with rtkit, the client running as the user nobody.
TEST(ProcessCounts, TheBusConnectionMadeBetweenTwoCountsIsLeftOut) {
    RtkitEnv env({});
    KBR_START_RTKIT_ENV(env);
    const std::string busAddress = env.busAddress();
    const std::string line = testsupport::inRtkitChild(busAddress, RtkitEnv::kUser, kRtkitRttimeMax, [] {
        const size_t before = testsupport::ownDescriptors();
        const size_t allBefore = testsupport::descriptorsBesides(-1);
        rtkit::Limits limits;
        const rtkit::Result result = rtkit::queryLimits(limits);
        if (!result.granted())
            return std::string("no connection: ") + rtkit::describe(result.outcome) + " " + result.detail;
        const size_t connected = testsupport::ownDescriptors();
        const size_t allConnected = testsupport::descriptorsBesides(-1);
        Opened opened;
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return std::string("no socket pair: ") + std::strerror(errno);
        opened.fds = {pair[0], pair[1]};
        const size_t withPair = testsupport::ownDescriptors();
        return "sockets +" + str(allConnected - allBefore) + ", counted +" + str(connected - before) +
               ", with a socket pair +" + str(withPair - before);
    });
    EXPECT_EQ(line, "sockets +1, counted +0, with a socket pair +2") << env.log();
}

// A count taken while another thread is making the connection (a bus that takes it and never
// answers) waits for it to be made or given up, and counts no socket of it. Needs no rights.
TEST(ProcessCounts, ACountWhileTheConnectionIsBeingMadeLeavesItOut) {
    if (const std::string refused = testsupport::childThreadsRefused(true); !refused.empty())
        GTEST_SKIP() << refused;
    testsupport::SilentBus silent;
    ASSERT_TRUE(silent.ok);
    const std::string line = testsupport::inRtkitChild(
        "unix:path=" + silent.path, kSameUser, kRtkitRttimeMax,
        [&] {
            const size_t before = testsupport::ownDescriptors();
            rtkit::Result result;
            std::thread caller([&] {
                rtkit::Limits limits;
                result = rtkit::queryLimits(limits);
            });
            // The bus has the connection: the caller's socket is open, its exchange under way.
            pollfd p{silent.fd, POLLIN, 0};
            const bool connecting = ::poll(&p, 1, 20000) == 1;
            const size_t during = testsupport::ownDescriptors();
            caller.join();
            return std::string(connecting ? "" : "no connection; ") + "counted +" + str(during - before) +
                   ", the call " + rtkit::describe(result.outcome);
        },
        std::chrono::milliseconds(1000));
    EXPECT_EQ(line, "counted +0, the call failed");
}

} // namespace
