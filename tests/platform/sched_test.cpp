// Thread priorities and multimedia tasks schedule the thread: real time where the process may, the
// best niceness where it may only raise its priority, its own scheduling where it may do neither;
// and a real-time thread that never blocks leaves real time without ending its process.
#include "plat/dl.h"
#include "plat/qos.h"
#include "plat/sync.h"
#include "support/OtherUser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace plat;

namespace {

// Thread scheduling as read back by schedulingOf. A policy of -1 matches none of the names in
// operator<<, so a Scheduling left at its default prints as "policy(-1)".
struct Scheduling {
    int policy = -1;
    int rtPriority = 0;
    int nice = 0;
};

// Only a's policy is tested for SCHED_OTHER, but the policies must already be equal, so the
// comparison is symmetric. For example, {SCHED_RR, 1, -20} equals {SCHED_RR, 1, 0}, while
// {SCHED_OTHER, 0, -5} differs from {SCHED_OTHER, 0, 0}.
bool operator==(const Scheduling& a, const Scheduling& b) {
    // The niceness of a real-time or idle thread does not decide when it runs.
    return a.policy == b.policy && a.rtPriority == b.rtPriority &&
           (a.policy != SCHED_OTHER || a.nice == b.nice);
}

// describe() uses this text on both sides of the child tests: the child prints it and the parent
// compares it with its own expectation, so any change here changes both sides together.
std::ostream& operator<<(std::ostream& out, const Scheduling& s) {
    const char* name = s.policy == SCHED_OTHER  ? "SCHED_OTHER"
                       : s.policy == SCHED_RR   ? "SCHED_RR"
                       : s.policy == SCHED_IDLE ? "SCHED_IDLE"
                                                : "policy";
    out << name << "(" << s.policy << ") priority " << s.rtPriority;
    // As in the comparison: the niceness counts for SCHED_OTHER only.
    return s.policy == SCHED_OTHER ? out << " nice " << s.nice : out;
}

// A tid of 0 reads the calling thread. SCHED_RESET_ON_FORK is masked off so that a policy set with
// that flag compares equal to the plain policy. getpriority with PRIO_PROCESS and a thread id
// gives that thread's niceness on Linux.
Scheduling schedulingOf(pid_t tid) {
    Scheduling s;
    s.policy = sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
    sched_param param{};
    sched_getparam(tid, &param);
    s.rtPriority = param.sched_priority;
    s.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return s;
}

Scheduling other(int nice) {
    // The niceness is clamped to the kernel's range of -20 to 19. With an own niceness of 5,
    // other(5 - 10) is -5; with -15 it becomes -25 and is clamped to -20.
    return {SCHED_OTHER, 0, std::max(-20, std::min(19, nice))};
}
Scheduling roundRobin(int priority) {
    // The niceness of 0 is never compared, because operator== ignores it for SCHED_RR.
    return {SCHED_RR, priority, 0};
}

// Whether this process may put a thread under real time, tried on a thread of its own.
bool processMayUseRealtime() {
    // The probe runs on a thread that ends at the join, so the caller's own policy is never
    // switched to SCHED_RR. The join also makes the write to may visible before it is returned.
    bool may = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 1;
        may = sched_setscheduler(0, SCHED_RR, &param) == 0;
    }).join();
    return may;
}

// This is the soft RLIMIT_RTTIME in microseconds. The tests expect it to be at most 200000 (0.2 s)
// after tasks have run, and exactly 200000 in the children.
rlim_t realtimeBoundUs() {
    rlimit limit{};
    getrlimit(RLIMIT_RTTIME, &limit);
    return limit.rlim_cur;
}

// The avrt stand-in, as the engine binds it.
struct Avrt {
    // If the library or either symbol is missing, the pointer stays null. Every test checks both
    // pointers before calling them, and the object must outlive every call made through them.
    Avrt() : module(LoadLibraryA("avrt.dll")) {
        if (module) {
            set = reinterpret_cast<AvSetMmThreadCharacteristicsAFn>(
                GetProcAddress(module, kAvSetMmThreadCharacteristicsAName));
            revert = reinterpret_cast<AvRevertMmThreadCharacteristicsFn>(
                GetProcAddress(module, kAvRevertMmThreadCharacteristicsName));
        }
    }
    ~Avrt() {
        if (module)
            FreeLibrary(module);
    }
    HMODULE module;
    AvSetMmThreadCharacteristicsAFn set = nullptr;
    AvRevertMmThreadCharacteristicsFn revert = nullptr;
};

// The steps run in order, and each expected state follows from the one before it. Time critical
// while registered stays at priority 10 because the task wins. Registering for Audio lowers the
// priority to 5 on the same handle. Reverting falls back to the last level set, time critical,
// which is SCHED_RR priority 1.
TEST(ThreadScheduling, LevelsAndTasksScheduleTheThreadAndARevertGivesItsSchedulingBack) {
    if (!processMayUseRealtime())
        GTEST_SKIP()
            << "this process may not use real-time scheduling; the child processes below test that case";
    Avrt avrt;
    ASSERT_TRUE(avrt.set && avrt.revert);

    enum class Do { Priority, Register, Revert };
    struct Step {
        const char* what;
        Do action;
        int level;
        const char* task;
        int policy;
        int rtPriority;
        // The expected niceness is own.nice + niceStep. With an own niceness of 0, above normal
        // expects -5 and lowest expects 10.
        int niceStep; // from the thread's own niceness, for SCHED_OTHER
    } const steps[] = {
        {"above normal", Do::Priority, THREAD_PRIORITY_ABOVE_NORMAL, nullptr, SCHED_OTHER, 0, -5},
        {"highest", Do::Priority, THREAD_PRIORITY_HIGHEST, nullptr, SCHED_OTHER, 0, -10},
        {"below normal", Do::Priority, THREAD_PRIORITY_BELOW_NORMAL, nullptr, SCHED_OTHER, 0, 5},
        {"lowest", Do::Priority, THREAD_PRIORITY_LOWEST, nullptr, SCHED_OTHER, 0, 10},
        {"idle", Do::Priority, THREAD_PRIORITY_IDLE, nullptr, SCHED_IDLE, 0, 0},
        {"time critical", Do::Priority, THREAD_PRIORITY_TIME_CRITICAL, nullptr, SCHED_RR, 1, 0},
        {"normal again", Do::Priority, THREAD_PRIORITY_NORMAL, nullptr, SCHED_OTHER, 0, 0},
        {"registered for Pro Audio", Do::Register, 0, "Pro Audio", SCHED_RR, 10, 0},
        {"time critical while registered", Do::Priority, THREAD_PRIORITY_TIME_CRITICAL, nullptr, SCHED_RR, 10,
         0},
        {"registered for Audio instead", Do::Register, 0, "Audio", SCHED_RR, 5, 0},
        {"reverted: time critical", Do::Revert, 0, nullptr, SCHED_RR, 1, 0},
        {"normal at the end", Do::Priority, THREAD_PRIORITY_NORMAL, nullptr, SCHED_OTHER, 0, 0},
    };
    // The table runs on a fresh thread so the test's main thread keeps its scheduling whatever a
    // step leaves behind.
    std::thread([&] {
        // This is captured before any step. It is the base for niceStep and the state the last
        // check expects.
        const Scheduling own = schedulingOf(0);
        // The handle is carried across steps, so the Revert step reverts the latest registration.
        HANDLE task = nullptr;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            if (step.action == Do::Priority) {
                EXPECT_EQ(TRUE, SetThreadPriority(GetCurrentThread(), step.level));
            } else if (step.action == Do::Register) {
                DWORD index = 0;
                HANDLE h = avrt.set(step.task, &index);
                // An ASSERT failure returns from the lambda and skips the remaining steps, because
                // each later expectation depends on this registration.
                ASSERT_NE(nullptr, h);
                EXPECT_TRUE(task == nullptr || task == h) << "a second registration keeps the handle";
                task = h;
            } else {
                EXPECT_EQ(TRUE, avrt.revert(task));
                task = nullptr;
            }
            // For SCHED_RR and SCHED_IDLE steps the computed niceness is built but ignored by
            // operator==.
            EXPECT_EQ((Scheduling{step.policy, step.rtPriority, own.nice + step.niceStep}), schedulingOf(0));
        }
        EXPECT_EQ(own, schedulingOf(0)) << "the thread's own scheduling is back";
    }).join();
    // This is read on the main thread after the worker has joined: the process-wide bound as all
    // the steps left it.
    EXPECT_LE(realtimeBoundUs(), 200000u) << "real time is bounded";
}

// A thread the creator sets to time critical at once gets it whether it had started then or not; one
// set from another thread while it runs gets its new level at once.
TEST(ThreadScheduling, APriorityTakesEffectOnTheThreadItIsSetOn) {
    if (!processMayUseRealtime())
        GTEST_SKIP() << "this process may not use real-time scheduling";
    struct Shared {
        // The event is manual-reset and starts unsignalled. It stays signalled after SetEvent,
        // hence the ResetEvent at the start of each round.
        HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        // The worker writes its kernel id here and the creator polls it. It is atomic because both
        // threads touch it without a lock.
        std::atomic<pid_t> tid{0};
        ~Shared() { CloseHandle(release); }
    } shared;
    // The worker publishes its id, then blocks for at most 10 s until released, so it is still
    // alive while the creator reads its scheduling.
    auto body = [](void* p) -> unsigned {
        auto* s = static_cast<Shared*>(p);
        s->tid = ::gettid();
        WaitForSingleObject(s->release, 10000);
        return 0;
    };
    // A new thread starts with its creator's scheduling.
    const Scheduling own = schedulingOf(0);
    // Twenty rounds give the race between the thread starting and SetThreadPriority below several
    // chances to fall either way.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        shared.tid = 0;
        ResetEvent(shared.release);
        HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, &shared, 0, nullptr));
        ASSERT_NE(nullptr, thread);
        // This is set right after creation, possibly before the worker has run at all. The
        // expectation after the poll must hold in both orders.
        EXPECT_EQ(TRUE, SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
        // The loop polls about 10 s at most (10000 × 1 ms) for the worker's id.
        for (int i = 0; i < 10000 && shared.tid == 0; ++i)
            usleep(1000);
        ASSERT_NE(0, shared.tid.load());
        EXPECT_EQ(roundRobin(1), schedulingOf(shared.tid));
        EXPECT_EQ(TRUE, SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST));
        // Highest is relative to the creator's niceness: with an own niceness of 3, the worker
        // expects niceness -7.
        EXPECT_EQ(other(own.nice - 10), schedulingOf(shared.tid));
        EXPECT_EQ(TRUE, SetThreadPriority(thread, THREAD_PRIORITY_NORMAL));
        EXPECT_EQ(own, schedulingOf(shared.tid));
        SetEvent(shared.release);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
        // Ended, the thread is only recorded: its id may be another thread's by now.
        EXPECT_EQ(TRUE, SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
        // The call still succeeds on the ended thread, and GetThreadPriority reports the recorded
        // level rather than reading the kernel.
        EXPECT_EQ(THREAD_PRIORITY_TIME_CRITICAL, GetThreadPriority(thread));
        // Each round closes its handle, so twenty rounds leave none open.
        CloseHandle(thread);
    }
}

// Makes the kernel refuse real-time policies to the calling thread and those it creates, as a
// kernel or control group without real-time time for the process does; niceness stays allowed.
bool refuseRealtime() {
    // The jump offsets count from the next instruction. Other architectures jump from index 1 by 6
    // to ALLOW at 8, and other syscalls jump from 3 by 4 to ALLOW. For sched_setscheduler, the
    // policy argument loses SCHED_RESET_ON_FORK, and SCHED_FIFO or SCHED_RR reach index 9, failing
    // with EPERM. setpriority is never matched.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 6),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sched_setscheduler, 0, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~static_cast<uint32_t>(SCHED_RESET_ON_FORK)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SCHED_FIFO, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SCHED_RR, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
    };
    // The program length is the element count of the array, 10 instructions.
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // PR_SET_NO_NEW_PRIVS must succeed first so that an unprivileged process may install a filter.
    // The && skips the seccomp call if it fails. The filter binds the calling thread and the
    // threads it creates afterwards.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A child process's standard error, kept in a file of the test's own.
class ChildOutput {
public:
    ChildOutput() {
        // mkstemp rewrites the XXXXXX in place, so path_ is copied only after the call.
        char pattern[] = "/tmp/plat_sched_XXXXXX";
        fd_ = mkstemp(pattern);
        path_ = pattern;
    }
    ~ChildOutput() {
        close(fd_);
        unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    // The file is reopened by path and read whole, so it shows whatever the child wrote through
    // the duplicated descriptor.
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // The value after "seen NAME " in the text ("" when there is none).
    std::string seen(const std::string& name) const {
        // Only the first line whose prefix is "seen NAME " counts; rfind(key, 0) == 0 is the
        // prefix test. For example, "seen bound 200000" gives seen("bound") == "200000".
        std::istringstream lines(text());
        std::string line;
        const std::string key = "seen " + name + " ";
        while (std::getline(lines, line))
            if (line.rfind(key, 0) == 0)
                return line.substr(key.size());
        return "";
    }

private:
    int fd_ = -1;
    std::string path_;
};

// The parent compares strings rather than Scheduling values, because the child's state arrives
// only as text.
std::string describe(const Scheduling& s) {
    std::ostringstream out;
    out << s;
    return out.str();
}

// In the child: what a thread sees of the avrt stand-in and of time critical, as "seen" lines.
int registerAndReport() {
    plat::testing::forgetSchedulingReport();
    Avrt avrt;
    if (!avrt.set || !avrt.revert)
        return 3;
    // Each line goes to stderr, which the parent has pointed at its ChildOutput file. The parent
    // expects after and normal to equal its own scheduling, and task and critical to match the
    // case.
    std::thread([&] {
        DWORD index = 0;
        HANDLE task = avrt.set("Pro Audio", &index);
        std::fprintf(stderr, "seen registered %d\n", task != nullptr);
        std::fprintf(stderr, "seen task %s\n", describe(schedulingOf(0)).c_str());
        // The revert is attempted only when registration returned a handle, so 1 means both steps
        // succeeded.
        std::fprintf(stderr, "seen reverted %d\n", task && avrt.revert(task));
        std::fprintf(stderr, "seen after %s\n", describe(schedulingOf(0)).c_str());
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        std::fprintf(stderr, "seen critical %s\n", describe(schedulingOf(0)).c_str());
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
        std::fprintf(stderr, "seen normal %s\n", describe(schedulingOf(0)).c_str());
        std::fprintf(stderr, "seen bound %lu\n", static_cast<unsigned long>(realtimeBoundUs()));
        // A second registration says nothing more.
        task = avrt.set("Audio", &index);
        avrt.revert(task);
    }).join();
    return 0;
}

// Only the soft limit is raised, and never past the hard limit, since raising that needs
// privileges. For RLIMIT_NICE the lowest niceness allowed is 20 minus the limit, so 30 permits
// -10. An RLIMIT_RTPRIO of 5 caps the Pro Audio task's priority of 10 at 5.
bool setLimit(int resource, rlim_t value) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_max < value)
        return false;
    limit.rlim_cur = value;
    return setrlimit(resource, &limit) == 0;
}

TEST(ThreadScheduling, WhereTheProcessMayNotItGetsTheBestItMayAndRegistrationSucceeds) {
    // The child's threads start with this thread's scheduling (the test may run under nice).
    const Scheduling own = schedulingOf(0);
    enum class Setup { AnotherUser, RealtimeRefused };
    struct Case {
        const char* name;
        Setup setup;
        rlim_t rtPriorityLimit;
        rlim_t niceLimit;
        Scheduling task;
        Scheduling critical;
        const char* report;
    } const cases[] = {
        {"another user without a real-time or niceness limit", Setup::AnotherUser, 0, 0, own, own,
         "sched: audio threads run at normal priority: this user may neither use real-time scheduling nor "
         "raise "
         "its priority; to grant real time"},
        {"real time refused, niceness allowed", Setup::RealtimeRefused, 0, 0, other(-20), other(-20),
         "sched: audio threads run at niceness -20, not in real time: this user may not use real-time "
         "scheduling; to grant real time"},
        {"another user with a real-time limit below the task's priority", Setup::AnotherUser, 5, 0,
         roundRobin(5), roundRobin(1), "sched: audio threads run in real time (SCHED_RR priority 5;"},
        {"another user with a niceness limit of -10", Setup::AnotherUser, 0, 30, other(-10), other(-10),
         "sched: audio threads run at niceness -10, not in real time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rlimit rtPriority{}, nice{};
        getrlimit(RLIMIT_RTPRIO, &rtPriority);
        getrlimit(RLIMIT_NICE, &nice);
        // This prints and continues rather than calling GTEST_SKIP, so the remaining cases still
        // run.
        if (rtPriority.rlim_max < c.rtPriorityLimit || nice.rlim_max < c.niceLimit) {
            std::printf(
                "[ SKIPPED  ] %s: the limits of this process are below it (RLIMIT_RTPRIO %lu, RLIMIT_NICE "
                "%lu; raising them needs CAP_SYS_RESOURCE)\n",
                c.name, static_cast<unsigned long>(rtPriority.rlim_max),
                static_cast<unsigned long>(nice.rlim_max));
            continue;
        }
        if (c.setup == Setup::AnotherUser && !testsupport::canActAsUser(testsupport::kNobody)) {
            std::printf("[ SKIPPED  ] %s: this test cannot act as another user\n", c.name);
            continue;
        }
        ChildOutput output;
        // Only the AnotherUser cases switch users; RealtimeRefused keeps the test's own user and
        // relies on the filter instead.
        const uid_t uid = c.setup == Setup::AnotherUser ? testsupport::kNobody : getuid();
        const int status = testsupport::runAsUser(uid, [&] {
            // stderr is redirected before anything else runs in the child, so every report line it
            // writes lands in the file. The nonzero returns (2, 4, 5 here, 3 in registerAndReport)
            // mark which step failed, and the parent prints the output with a nonzero status.
            if (dup2(output.fd(), STDERR_FILENO) < 0)
                return 2;
            if (!setLimit(RLIMIT_RTPRIO, c.rtPriorityLimit) || !setLimit(RLIMIT_NICE, c.niceLimit))
                return 4;
            if (c.setup == Setup::RealtimeRefused && !refuseRealtime())
                return 5;
            return registerAndReport();
        });
        ASSERT_EQ(0, status) << output.text();
        EXPECT_EQ("1", output.seen("registered")) << output.text();
        EXPECT_EQ(describe(c.task), output.seen("task"));
        EXPECT_EQ("1", output.seen("reverted"));
        EXPECT_EQ(describe(own), output.seen("after"));
        EXPECT_EQ(describe(c.critical), output.seen("critical"));
        EXPECT_EQ(describe(own), output.seen("normal"));
        EXPECT_EQ("200000", output.seen("bound"));
        const std::string text = output.text();
        EXPECT_NE(std::string::npos, text.find(c.report)) << text;
        // The first and last positions are equal only if the line appears at most once; the check
        // before it already requires one.
        EXPECT_EQ(text.find("sched: audio threads"), text.rfind("sched: audio threads"))
            << "one line a process";
        // When the task did not get SCHED_RR, the report must also name the limits file.
        if (c.task.policy != SCHED_RR) {
            EXPECT_NE(std::string::npos, text.find("/etc/security/limits.conf")) << text;
        }
    }
}

// A real-time thread that runs without blocking (gone astray, or serving a flood) leaves real time
// once it reaches the bound; its process lives on, and a thread that registers later gets real time.
TEST(ThreadScheduling, ARealTimeThreadThatNeverBlocksLeavesRealTimeAndItsProcessLivesOn) {
    if (!processMayUseRealtime())
        GTEST_SKIP() << "this process may not use real-time scheduling";
    ChildOutput output;
    const int status = testsupport::runAsUser(getuid(), [&] {
        if (dup2(output.fd(), STDERR_FILENO) < 0)
            return 2;
        Avrt avrt;
        if (!avrt.set || !avrt.revert)
            return 3;
        std::thread([&] {
            DWORD index = 0;
            HANDLE task = avrt.set("Pro Audio", &index);
            std::fprintf(stderr, "seen task %s\n", describe(schedulingOf(0)).c_str());
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // The loop spins without blocking, so the thread uses up its RLIMIT_RTTIME. It stops
            // when the policy leaves SCHED_RR, or after 10 s of wall time so that a failure cannot
            // hang the child.
            while ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_RR &&
                   std::chrono::steady_clock::now() < until) {
            }
            std::fprintf(stderr, "seen spun %s\n", describe(schedulingOf(0)).c_str());
            std::fprintf(stderr, "seen bound %lu\n", static_cast<unsigned long>(realtimeBoundUs()));
            avrt.revert(task);
        }).join();
        // A second thread registers after the first has fallen out of real time, to show that the
        // demotion did not stick to the process.
        std::thread([&] {
            DWORD index = 0;
            HANDLE task = avrt.set("Pro Audio", &index);
            std::fprintf(stderr, "seen later %s\n", describe(schedulingOf(0)).c_str());
            avrt.revert(task);
        }).join();
        return 0;
    });
    ASSERT_EQ(0, status) << output.text();
    EXPECT_EQ(describe(roundRobin(10)), output.seen("task")) << output.text();
    // Leaving real time lands the thread at niceness -20 under SCHED_OTHER, not back at its own
    // scheduling.
    EXPECT_EQ(describe(other(-20)), output.seen("spun")) << output.text();
    EXPECT_EQ("200000", output.seen("bound")) << "the bound holds again after the signal";
    EXPECT_EQ(describe(roundRobin(10)), output.seen("later"));
    EXPECT_NE(
        std::string::npos,
        output.text().find("sched: a real-time audio thread ran its whole CPU time bound without blocking: "
                           "the audio threads leave real time"))
        << output.text();
}

// SIGXCPU also says a process reached its CPU time limit (RLIMIT_CPU): with the bound's handler in
// place, that still ends the process as before.
TEST(ThreadScheduling, TheProcessCpuTimeLimitStillEndsTheProcess) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Entering and leaving a task first means the process has registered once before the CPU
        // limit is set.
        enterMultimediaTask("Pro Audio");
        leaveMultimediaTask();
        // The soft RLIMIT_CPU of 1 s sends SIGXCPU once that much CPU time is used. The core limit
        // of 0 keeps the ending process from writing a core file.
        rlimit cpu{1, RLIM_INFINITY}, noCore{0, 0};
        setrlimit(RLIMIT_CPU, &cpu);
        setrlimit(RLIMIT_CORE, &noCore);
        // Spin at normal priority until the limit ends the process: 3 s of CPU time exit 3, 60 s of
        // wall time without them 2.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            timespec used{};
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
            // Reaching 3 s of CPU time means the process survived SIGXCPU. The parent then sees an
            // exit instead of a signal, and the expectations below fail.
            if (used.tv_sec >= 3)
                _exit(3);
            if (std::chrono::steady_clock::now() >= until)
                _exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // WTERMSIG is read only when the child ended by a signal, since it is meaningful only then.
    EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
    if (WIFSIGNALED(status)) {
        EXPECT_EQ(SIGXCPU, WTERMSIG(status));
    }
}

} // namespace
