/*
 * Starts and stops a test's own system bus. start() first checks that the machine can host the
 * bus. It then writes a bus configuration, a polkit rule and a passwd copy into a temporary
 * folder, and forks a process that enters a mount namespace of its own, mounts those files over
 * /run/dbus, the polkit rules and /etc/passwd, and spawns dbus-daemon, polkitd and rtkit-daemon
 * with their output copied into a log. That process reports one line through a status pipe, then
 * waits on a control pipe whose write end the test keeps; stop() closes it, and the process ends
 * the daemons and removes the folder. Once started, start() connects from outside and waits until
 * the daemons own their bus names. Beside it are helpers the tests share: an admin client for
 * rtkit methods, a socket that listens and never answers, a ThreadSanitizer fork check, a runner
 * for a body in a child process, and a global environment that points the system bus away from the
 * machine's.
 */
#include "rtkit_env.h"

#include "plat/sync.h"
#include "sched/rtkit.h"
#include "support/PipeLines.h"

#include <grp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifdef KBR_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

namespace testsupport {

namespace {

// Fixed paths of the machine's own programs and rules folder; start() reports a missing one as
// unavailable, not as failed.
const char* const kDbusDaemon = "/usr/bin/dbus-daemon";
const char* const kPolkitd = "/usr/lib/polkit-1/polkitd";
const char* const kRtkitDaemon = "/usr/libexec/rtkit-daemon";
const char* const kPolkitRules = "/etc/polkit-1/rules.d";
// The daemons' output kept for the test, at most.
constexpr off_t kLogBytes = 1 << 20;

using Clock = std::chrono::steady_clock;

// The bus: the machine's system bus policy (everyone connects; the services' own files punch the
// holes), no service started on demand, and a second socket that the test reaches from outside the
// namespace.
const char* const kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <listen>unix:path=@SOCKET@</listen>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
)";

// What a logged-in local session gets by rtkit's own defaults, for the user @USER@.
const char* const kPolkitRule = R"(polkit.addRule(function(action, subject) {
    if (action.id.indexOf("org.freedesktop.RealtimeKit1.") == 0 && subject.user == "@USER@")
        return polkit.Result.YES;
});
)";

// Each search resumes after the inserted value, so a value that itself contains the key is not
// replaced again; with key "@U@" and value "x@U@", "a@U@b" becomes "ax@U@b".
std::string replaced(std::string text, const std::string& key, const std::string& value) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

// False when the file cannot be created or the write fails, since the stream's state after the
// flush is returned.
bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

// A file that cannot be opened yields an empty string, which log() relies on before the folder
// exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Only the execute permission of the calling (root) user is checked, not whether the program runs.
bool executable(const char* path) {
    return ::access(path, X_OK) == 0;
}

// A user of rtkit-daemon's own, known inside the namespace only: rtkit limits its user to 3
// processes and threads (RLIMIT_NPROC), which a second daemon under the same user, of a test run
// beside this one, would find taken. Unique among the live processes and within this one.
std::string rtkitUserLine(std::string& name) {
    // Shared by every environment of this process; the modulo gives at most 16 names per process,
    // so a 17th environment reuses the first name. For pid 4321 on its third call, n is 2: the
    // user is kbrrtkit4321n2 with uid 0x40000000 + 4321 * 16 + 2, group 65534.
    static std::atomic<unsigned> count{0};
    const unsigned n = count.fetch_add(1) % 16;
    const unsigned long uid = 0x40000000UL + static_cast<unsigned long>(::getpid()) * 16 + n;
    name = "kbrrtkit" + std::to_string(::getpid()) + "n" + std::to_string(n);
    return name + ":x:" + std::to_string(uid) + ":65534:rtkit of a test:/proc:/usr/sbin/nologin\n";
}

// An argument vector for execv: each pointer points into a string of words, and the list ends with
// nullptr. An Argv must not be copied, since the copy's pointers would still point into the
// source. A move keeps them valid, because the vectors hand over their storage.
struct Argv {
    explicit Argv(std::vector<std::string> words) : words(std::move(words)) {
        for (std::string& w : this->words)
            pointers.push_back(w.data());
        pointers.push_back(nullptr);
    }
    std::vector<std::string> words;
    std::vector<char*> pointers;
};

// In the environment's process (forked from a test that may run threads): system calls only.
void say(int fd, const char* kind, const char* what, int error) {
    // The whole line is built first and written with one write(), so the reader of the status pipe
    // gets it in one piece. A failed or short write is ignored.
    std::string line = std::string(kind) + ": " + what;
    if (error != 0)
        line += std::string(": ") + std::strerror(error);
    line += '\n';
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
}

// Returns the child's pid to the caller, or -1 when fork fails. The child never returns.
pid_t spawn(const Argv& argv, int output, int extraFd) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // A forked child inherits the signal mask and the dispositions, and exec keeps the mask and
    // any ignored signal; both are reset so the daemon gets SIGTERM as usual.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s)
        ::signal(s, SIG_DFL);
    // Standard input comes from /dev/null; standard output and error go to the shared output pipe.
    // The caller's pipes are O_CLOEXEC, so only descriptors 0 to 3 reach the daemon.
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    // When extraFd already is 3, dup2 would leave its close-on-exec flag set, so the flag is
    // cleared instead. Descriptor 3 is where dbus-daemon's --print-address=3 writes.
    if (extraFd == 3)
        ::fcntl(3, F_SETFD, 0);
    else if (extraFd >= 0)
        ::dup2(extraFd, 3);
    ::execv(argv.pointers[0], argv.pointers.data());
    // The reason goes to descriptor 2, which is the log pipe, and 127 marks the failed exec in the
    // "ended" line that reap() writes.
    say(2, "exec", argv.pointers[0], errno);
    ::_exit(127);
}

// Reads at most one buffer per call and is called only after poll reported data, so it does not
// block. Once written reaches kLogBytes the output is still read, so the daemons never block on a
// full pipe, but it is dropped. The last chunk kept can pass the limit by up to 4095 bytes.
void copyLog(int from, int to, off_t& written) {
    char buffer[4096];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n > 0 && written < kLogBytes) {
        written += n;
        [[maybe_unused]] ssize_t w = ::write(to, buffer, static_cast<size_t>(n));
    }
}

// pid is set to -1 once the daemon has been reaped, so it is neither reaped nor killed a second
// time.
struct Daemon {
    const char* name;
    pid_t pid;
};

// Reaps the daemons that ended, with a line in the log.
void reap(std::vector<Daemon>& daemons, int log) {
    for (Daemon& d : daemons) {
        int status = 0;
        // WNOHANG keeps the log loop going while daemons run. A pid of -1 (reaped, or a failed
        // spawn) is skipped.
        if (d.pid > 0 && ::waitpid(d.pid, &status, WNOHANG) == d.pid) {
            const std::string line = std::string("[test] ") + d.name + " ended: " +
                                     (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                        : "signal " + std::to_string(WTERMSIG(status))) +
                                     "\n";
            [[maybe_unused]] ssize_t n = ::write(log, line.data(), line.size());
            d.pid = -1;
        }
    }
}

} // namespace

RtkitEnv::RtkitEnv(Options options) {
    start(options);
}

RtkitEnv::~RtkitEnv() {
    stop();
}

// The second listen socket of the bus configuration. It lies in the temporary folder outside the
// namespace's /run/dbus, so processes outside the namespace reach the bus through it.
std::string RtkitEnv::busAddress() const {
    return "unix:path=" + dir_ + "/system_bus_socket";
}

std::string RtkitEnv::log() const {
    return dir_.empty() ? std::string() : readFile(dir_ + "/daemons.log");
}

void RtkitEnv::start(const Options& options) {
#ifndef KBR_HAVE_SDBUS
    // Without sd-bus, start() neither checks nor creates anything, so unavailable_ is the only
    // state set.
    unavailable_ = "built without libsystemd's sd-bus (libsystemd-dev), so without the rtkit client";
    return;
#else
    if (::geteuid() != 0) {
        unavailable_ = "needs root to start a system bus, polkitd and rtkit-daemon of its own in a mount namespace";
        return;
    }
    for (const char* program : {kDbusDaemon, kPolkitd, kRtkitDaemon}) {
        if (!executable(program)) {
            unavailable_ = std::string(program) + " is not installed (packages dbus-daemon, polkitd, rtkit)";
            return;
        }
    }
    struct stat info {};
    // Both mount points must exist for the bind and tmpfs mounts in the child. The rules path must
    // be a folder, since a folder is bound over it.
    if (::stat(kPolkitRules, &info) != 0 || !S_ISDIR(info.st_mode) || ::stat("/run/dbus", &info) != 0) {
        unavailable_ = "no /etc/polkit-1/rules.d or /run/dbus to put the test's own in place of";
        return;
    }
    const passwd* user = ::getpwuid(kUser);
    if (!user) {
        unavailable_ = "no user " + std::to_string(kUser) + " (nobody) in the user database";
        return;
    }
    const std::string userName = user->pw_name;

    // mkdtemp creates the folder with mode 0700. The chmod to 0755 lets daemons and clients
    // running as other users reach the socket and files inside it.
    char templ[] = "/tmp/kbr-rtkit-XXXXXX";
    if (!::mkdtemp(templ)) {
        failed_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = templ;
    ::chmod(dir_.c_str(), 0755);
    const std::string rules = dir_ + "/rules.d";
    ::mkdir(rules.c_str(), 0755);
    std::string rtkitUser;
    const std::string passwdCopy = dir_ + "/passwd";
    // The rules folder is bound over the machine's in any case, so without grantNobody polkit sees
    // no rule from the machine's folder at all. The passwd copy is the machine's list plus
    // rtkit-daemon's user.
    if (!writeFile(dir_ + "/bus.conf", replaced(kBusConfig, "@SOCKET@", dir_ + "/system_bus_socket")) ||
        (options.grantNobody &&
         !writeFile(rules + "/60-kbr-test.rules", replaced(kPolkitRule, "@USER@", userName))) ||
        !writeFile(passwdCopy, readFile("/etc/passwd") + rtkitUserLine(rtkitUser))) {
        failed_ = "cannot write the environment's files in " + dir_;
        return;
    }
    ::chmod(passwdCopy.c_str(), 0644);
    const std::string logPath = dir_ + "/daemons.log";

    // These are started only after the bus listens, in this order.
    std::vector<std::pair<const char*, Argv>> daemons;
    daemons.emplace_back("polkitd", Argv({kPolkitd, "--no-debug"}));
    if (options.rtkit) {
        std::vector<std::string> words{kRtkitDaemon, "--stderr", "--user-name=" + rtkitUser};
        if (options.actionsPerBurstMax > 0)
            words.push_back("--actions-per-burst-max=" + std::to_string(options.actionsPerBurstMax));
        if (options.actionsBurstSec > 0)
            words.push_back("--actions-burst-sec=" + std::to_string(options.actionsBurstSec));
        daemons.emplace_back("rtkit-daemon", Argv(std::move(words)));
    }
    const Argv bus({kDbusDaemon, "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nosyslog",
                    "--print-address=3"});

    // control: the test keeps the write end, and the environment's process stops when it reads a
    // hang-up (stop(), or the test ended). status: the process reports one line, "started",
    // "unavailable: …" or "failed: …".
    int control[2], status[2];
    if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) {
        failed_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    child_ = ::fork();
    if (child_ < 0) {
        failed_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    if (child_ == 0) {
        ::close(control[1]);
        ::close(status[0]);
        const int out = status[1];
        // A new mount namespace is a private copy of the mounts; nothing mounted after this shows
        // up outside.
        if (::unshare(CLONE_NEWNS) != 0) {
            say(out, "unavailable", "no mount namespace of its own (unshare)", errno);
            ::_exit(1);
        }
        // Marking every mount private first stops the following mounts from spreading back into
        // the machine's namespace through shared propagation.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/run/dbus", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0 ||
            ::mount(rules.c_str(), kPolkitRules, nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(passwdCopy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            say(out, "unavailable", "cannot mount the environment's own /run/dbus, polkit rules and users", errno);
            ::_exit(1);
        }
        // The daemons start without the test's real-time bound, and find the bus where it is.
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        // Not inherited by the daemons from the test, which may have lowered RLIMIT_RTTIME;
        // rtkit-daemon gives threads real time, and a daemon with a limit could be killed by it.
        rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_RTTIME, &unlimited);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int output[2], address[2];
        if (log < 0 || ::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(address, O_CLOEXEC) != 0) {
            say(out, "failed", "log or pipe", errno);
            ::_exit(1);
        }
        off_t written = 0;
        std::vector<Daemon> running;
        // The parent's copy of the address write end is closed so that, should dbus-daemon end,
        // reading the address pipe sees end-of-file and the wait stops early.
        running.push_back({"dbus-daemon", spawn(bus, output[1], address[1])});
        ::close(address[1]);
        // The bus prints its addresses once it listens.
        bool listening = false;
        // dbus-daemon writes its address followed by a newline only after it listens. A newline
        // byte therefore means it is ready; end-of-file or a read error ends the wait.
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (!listening && Clock::now() < end) {
            pollfd p[2] = {{address[0], POLLIN, 0}, {output[0], POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0)
                continue;
            if (p[1].revents & POLLIN)
                copyLog(output[0], log, written);
            if (p[0].revents & (POLLIN | POLLHUP)) {
                char c = 0;
                if (::read(address[0], &c, 1) != 1)
                    break;
                listening = c == '\n';
            }
        }
        // Reports "started" once polkitd and rtkit-daemon have been spawned, not once they are
        // ready; start() waits for their bus names. Closing out gives the reader end-of-file after
        // the line.
        if (listening) {
            for (auto& [name, argv] : daemons)
                running.push_back({name, spawn(argv, output[1], -1)});
            say(out, "started", "", 0);
        } else {
            say(out, "failed", "dbus-daemon did not listen within 20 s", 0);
        }
        ::close(out);
        // Until the test lets go: the daemons' output into the log.
        for (;;) {
            // The 200 ms timeout makes reap() run even when no daemon writes. On a timeout revents
            // are zero, so only the reap happens.
            pollfd p[2] = {{control[0], POLLIN, 0}, {output[0], POLLIN, 0}};
            if (::poll(p, 2, 200) < 0 && errno != EINTR)
                break;
            if (p[1].revents & POLLIN)
                copyLog(output[0], log, written);
            reap(running, log);
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR))
                break;
        }
        // SIGTERM first, then up to 3 s for the daemons to end while their last output is still
        // copied; any that remain get SIGKILL.
        for (const Daemon& d : running)
            if (d.pid > 0)
                ::kill(d.pid, SIGTERM);
        const auto stopBy = Clock::now() + std::chrono::seconds(3);
        for (;;) {
            reap(running, log);
            bool any = false;
            for (const Daemon& d : running)
                any = any || d.pid > 0;
            if (!any || Clock::now() >= stopBy)
                break;
            pollfd p{output[0], POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
                copyLog(output[0], log, written);
        }
        for (const Daemon& d : running) {
            if (d.pid > 0) {
                ::kill(d.pid, SIGKILL);
                ::waitpid(d.pid, nullptr, 0);
            }
        }
        // Also where the test ended without its destructor (killed).
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        ::_exit(0);
    }
    ::close(control[0]);
    ::close(status[1]);
    // Kept open until stop(). Its closing, or the test process ending, is the only signal that
    // ends the environment's process.
    control_ = control[1];

    // The environment's process reports its start.
    std::string line;
    // Reads byte by byte so that nothing after the newline is consumed. End-of-file (the process
    // ended without a full line) stops the loop early.
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end && (line.empty() || line.back() != '\n')) {
        pollfd p{status[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char c = 0;
        if (::read(status[0], &c, 1) != 1)
            break;
        line += c;
    }
    ::close(status[0]);
    if (line.rfind("unavailable: ", 0) == 0) {
        // Drops the 13-character prefix and the final newline: "unavailable: no mount
        // namespace…\n" becomes "no mount namespace…".
        unavailable_ = line.substr(13, line.size() - 14);
        return;
    }
    if (line.rfind("started", 0) != 0) {
        // Any line but "started", such as "failed: log or pipe: …", is kept whole as the reason.
        failed_ = line.empty() ? "the environment's process gave no word within 30 s" : line;
        return;
    }

    // polkitd and rtkit-daemon are there once they own their names.
    std::vector<const char*> names{"org.freedesktop.PolicyKit1"};
    if (options.rtkit)
        names.push_back("org.freedesktop.RealtimeKit1");
    sd_bus* client = nullptr;
    // The client connects through busAddress() from outside the namespace, as a test does. The
    // method call timeout is in microseconds, so 5000000 is 5 s.
    int r = sd_bus_new(&client);
    if (r >= 0 && (r = sd_bus_set_address(client, busAddress().c_str())) >= 0 &&
        (r = sd_bus_set_bus_client(client, 1)) >= 0 &&
        (r = sd_bus_set_method_call_timeout(client, 5000000)) >= 0)
        r = sd_bus_start(client);
    if (r < 0) {
        sd_bus_unref(client);
        failed_ = std::string("cannot connect to the environment's bus: ") + std::strerror(-r);
        return;
    }
    // One 30 s deadline covers all names together, not 30 s each.
    const auto namesBy = Clock::now() + std::chrono::seconds(30);
    for (const char* name : names) {
        int owned = 0;
        while (owned <= 0 && Clock::now() < namesBy) {
            sd_bus_message* reply = nullptr;
            r = sd_bus_call_method(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", nullptr, &reply, "s", name);
            // A failed call leaves owned at 0, so it is retried after 20 ms like a name that has
            // no owner yet.
            if (r >= 0)
                sd_bus_message_read(reply, "b", &owned);
            sd_bus_message_unref(reply);
            if (owned <= 0)
                ::poll(nullptr, 0, 20);
        }
        // Only failed_ is set here; the environment's process keeps running until the destructor's
        // stop().
        if (owned <= 0) {
            failed_ = std::string(name) + " has no owner on the environment's bus after 30 s";
            break;
        }
    }
    sd_bus_flush_close_unref(client);
#endif
}

// Same connection as start()'s client, with a 10 s method timeout. On failure error_ keeps the
// reason, and call() returns it.
RtkitAdmin::RtkitAdmin(const std::string& busAddress) {
#ifdef KBR_HAVE_SDBUS
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0 && (r = sd_bus_set_address(bus, busAddress.c_str())) >= 0 && (r = sd_bus_set_bus_client(bus, 1)) >= 0 &&
        (r = sd_bus_set_method_call_timeout(bus, 10000000)) >= 0)
        r = sd_bus_start(bus);
    if (r < 0) {
        sd_bus_unref(bus);
        error_ = std::string("cannot connect to ") + busAddress + ": " + std::strerror(-r);
        return;
    }
    bus_ = bus;
#else
    (void)busAddress;
    error_ = "built without sd-bus";
#endif
}

RtkitAdmin::~RtkitAdmin() {
#ifdef KBR_HAVE_SDBUS
    sd_bus_flush_close_unref(static_cast<sd_bus*>(bus_));
#endif
}

// Calls a method of rtkit's interface with no arguments and ignores the reply. Returns "" on
// success; otherwise "method: " followed by the D-Bus error name and message, or by the errno text
// when no D-Bus error was set.
std::string RtkitAdmin::call(const char* method) {
#ifdef KBR_HAVE_SDBUS
    if (!bus_)
        return error_;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(static_cast<sd_bus*>(bus_), "org.freedesktop.RealtimeKit1",
                                     "/org/freedesktop/RealtimeKit1", "org.freedesktop.RealtimeKit1", method, &error,
                                     nullptr, "");
    std::string result;
    if (r < 0)
        result = std::string(method) + ": " +
                 (sd_bus_error_is_set(&error) ? std::string(error.name) + ": " + (error.message ? error.message : "")
                                              : std::string(std::strerror(-r)));
    sd_bus_error_free(&error);
    return result;
#else
    (void)method;
    return error_;
#endif
}

// A socket that accepts connections in the kernel (up to a backlog of 16) but never reads. A
// client's connect succeeds, and its exchange then waits for an answer that never comes. ok is
// false when any step fails.
SilentBus::SilentBus() {
    char templ[] = "/tmp/kbr-silent-bus-XXXXXX";
    if (::mkdtemp(templ))
        dir = templ;
    ::chmod(dir.c_str(), 0755);
    path = dir + "/socket";
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // 0666 on the socket and 0755 on its folder let a child that changed its user connect too.
    ok = !dir.empty() && fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         ::chmod(path.c_str(), 0666) == 0 && ::listen(fd, 16) == 0;
}

SilentBus::~SilentBus() {
    ::close(fd);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

// Returns "" when forking is fine: not built with ThreadSanitizer, or TSAN_OPTIONS contains
// die_after_fork=0. With orOnceItHasThreads it refuses under ThreadSanitizer in any case.
// Otherwise it refuses only when /proc/self/task already lists more than one thread.
std::string childThreadsRefused(bool orOnceItHasThreads) {
#if defined(__SANITIZE_THREAD__)
    constexpr bool tsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    constexpr bool tsan = true;
#else
    constexpr bool tsan = false;
#endif
#else
    constexpr bool tsan = false;
#endif
    const char* options = std::getenv("TSAN_OPTIONS");
    if (!tsan || (options && std::strstr(options, "die_after_fork=0")))
        return {};
    if (orOnceItHasThreads)
        return "ThreadSanitizer ends a process forked from one with threads once it starts a thread";
    size_t threads = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++threads;
    if (threads > 1)
        return "this process has " + std::to_string(threads) +
               " threads (a test before this one left them), and ThreadSanitizer ends a process forked from "
               "one with threads once it starts a thread";
    return {};
}

// Runs body in a forked child with the bus address, rtkit timeout and RLIMIT_RTTIME set, as user
// (unless kSameUser), and returns the single line the child writes.
std::string inRtkitChild(const std::string& busAddress, uid_t user, rlim_t rttime,
                         const std::function<std::string()>& body, std::chrono::milliseconds budget,
                         std::chrono::seconds answerWithin) {
    int lines = -1;
    const pid_t pid = forkWithLines(
        [&](int out) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);
            plat::detail::rtkit::setTimeout(budget);
            plat::detail::rtkit::forgetOwnOutcomes();
            plat::testing::forgetSchedulingReport();
            rlimit limit{rttime, rttime};
            std::string line;
            if (::setrlimit(RLIMIT_RTTIME, &limit) != 0)
                line = "cannot set RLIMIT_RTTIME";
            else if (user != kSameUser && (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                                           ::setresuid(user, user, user) != 0))
                line = "cannot become the user";
            else
                line = body();
            line += '\n';
            [[maybe_unused]] ssize_t n = ::write(out, line.data(), line.size());
        },
        lines);
    if (pid < 0)
        return "fork failed";
    // answerWithin is in seconds and readLine takes milliseconds: 5 s becomes 5000.
    const std::string line = readLine(lines, static_cast<int>(answerWithin.count() * 1000));
    ::close(lines);
    ::kill(pid, SIGKILL); // ends one that gave no line; a no-op after its line
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (line.rfind("<none", 0) == 0 && WIFSIGNALED(status))
        return line + " (the child ended by signal " + std::to_string(WTERMSIG(status)) + ")";
    return line;
}

// No test of this program reaches the machine's system bus: the rtkit client of the scheduling
// finds none, unless a test points it at a bus of its own.
struct NoMachineBus : ::testing::Environment {
    // Set before any test runs, so a test that does not point the rtkit client at a bus of its own
    // reaches none.
    void SetUp() override { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kbr-tests-use-no-system-bus", 1); }
};
// Registered during static initialisation; googletest takes ownership of the environment.
const auto* const noMachineBus = ::testing::AddGlobalTestEnvironment(new NoMachineBus);

// Closing the control pipe first is what lets the environment's process stop its daemons. Without
// it the wait below would only end by SIGKILL after 20 s.
void RtkitEnv::stop() {
    if (control_ >= 0)
        ::close(control_);
    control_ = -1;
    if (child_ > 0) {
        // The environment's process stops the daemons within a few seconds.
        int status = 0;
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (::waitpid(child_, &status, WNOHANG) == 0) {
            if (Clock::now() >= end) {
                ::kill(child_, SIGKILL);
                ::waitpid(child_, &status, 0);
                break;
            }
            ::poll(nullptr, 0, 20);
        }
    }
    child_ = -1;
    // The environment's process also removes the folder; remove_all with an error code makes
    // removing it twice harmless.
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

} // namespace testsupport
