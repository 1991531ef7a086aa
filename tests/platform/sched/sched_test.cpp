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
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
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

struct Scheduling {
    int policy = -1;
    int rtPriority = 0;
    int nice = 0;
};

bool operator==(const Scheduling& a, const Scheduling& b) {
    // The niceness of a real-time or idle thread does not decide when it runs.
    return a.policy == b.policy && a.rtPriority == b.rtPriority &&
           (a.policy != SCHED_OTHER || a.nice == b.nice);
}

std::ostream& operator<<(std::ostream& out, const Scheduling& s) {
    const char* name = s.policy == SCHED_OTHER  ? "SCHED_OTHER"
                       : s.policy == SCHED_RR   ? "SCHED_RR"
                       : s.policy == SCHED_IDLE ? "SCHED_IDLE"
                                                : "policy";
    out << name << "(" << s.policy << ") priority " << s.rtPriority;
    // As in the comparison: the niceness counts for SCHED_OTHER only.
    return s.policy == SCHED_OTHER ? out << " nice " << s.nice : out;
}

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
    return {SCHED_OTHER, 0, std::max(-20, std::min(19, nice))};
}
Scheduling roundRobin(int priority) {
    return {SCHED_RR, priority, 0};
}

// Whether this process may put a thread under real time, tried on a thread of its own.
bool processMayUseRealtime() {
    bool may = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 1;
        may = sched_setscheduler(0, SCHED_RR, &param) == 0;
    }).join();
    return may;
}

const char* const kNoRealtime =
    "this process may not use real-time scheduling (that needs root, CAP_SYS_NICE or RLIMIT_RTPRIO)";

rlim_t realtimeBoundUs() {
    rlimit limit{};
    getrlimit(RLIMIT_RTTIME, &limit);
    return limit.rlim_cur;
}

// The lowest niceness this process may give a thread whatever it has (RLIMIT_NICE, CAP_SYS_NICE),
// tried on a thread of its own.
int niceFloor() {
    int floor = 20;
    std::thread([&] {
        const id_t self = static_cast<id_t>(::gettid());
        for (int nice = -20; nice < 20 && floor == 20; ++nice)
            if (setpriority(PRIO_PROCESS, self, 19) == 0 && setpriority(PRIO_PROCESS, self, nice) == 0)
                floor = nice;
    }).join();
    return floor;
}

// The calling thread under policy at priority, as chrt sets a program's (children inherit it).
int setPolicy(int policy, int priority) {
    sched_param param{};
    param.sched_priority = priority;
    return sched_setscheduler(0, policy, &param);
}

// The avrt stand-in, as the engine binds it.
struct Avrt {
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
    const int floor = niceFloor();
    std::thread([&] {
        const Scheduling own = schedulingOf(0);
        // What a step gets where the process may not lower a thread's niceness as far, or could not
        // take it back up from a level below normal.
        auto expected = [&](const Step& step) -> Scheduling {
            if (step.policy == SCHED_RR)
                return roundRobin(step.rtPriority);
            if ((step.niceStep > 0 || step.policy == SCHED_IDLE) && floor > own.nice)
                return own;
            if (step.niceStep < 0)
                return other(floor < own.nice ? std::max(own.nice + step.niceStep, floor) : own.nice);
            return {step.policy, 0, own.nice + step.niceStep};
        };
        HANDLE task = nullptr;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            if (step.action == Do::Priority) {
                EXPECT_EQ(TRUE, SetThreadPriority(GetCurrentThread(), step.level));
            } else if (step.action == Do::Register) {
                DWORD index = 0;
                HANDLE h = avrt.set(step.task, &index);
                ASSERT_NE(nullptr, h);
                EXPECT_TRUE(task == nullptr || task == h) << "a second registration keeps the handle";
                task = h;
            } else {
                EXPECT_EQ(TRUE, avrt.revert(task));
                task = nullptr;
            }
            EXPECT_EQ(expected(step), schedulingOf(0));
        }
        EXPECT_EQ(own, schedulingOf(0)) << "the thread's own scheduling is back";
    }).join();
    EXPECT_LE(realtimeBoundUs(), 200000u) << "real time is bounded";
}

// A thread the creator sets to time critical at once gets it whether it had started then or not; one
// set from another thread while it runs gets its new level at once.
TEST(ThreadScheduling, APriorityTakesEffectOnTheThreadItIsSetOn) {
    if (!processMayUseRealtime())
        GTEST_SKIP() << "this process may not use real-time scheduling";
    struct Shared {
        HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::atomic<pid_t> tid{0};
        ~Shared() { CloseHandle(release); }
    } shared;
    auto body = [](void* p) -> unsigned {
        auto* s = static_cast<Shared*>(p);
        s->tid = ::gettid();
        WaitForSingleObject(s->release, 10000);
        return 0;
    };
    // A new thread starts with its creator's scheduling; highest lowers its niceness as far as the
    // process may.
    const Scheduling own = schedulingOf(0);
    const int floor = niceFloor();
    const Scheduling highest = other(floor < own.nice ? std::max(own.nice - 10, floor) : own.nice);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        shared.tid = 0;
        ResetEvent(shared.release);
        HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, body, &shared, 0, nullptr));
        ASSERT_NE(nullptr, thread);
        EXPECT_EQ(TRUE, SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
        for (int i = 0; i < 10000 && shared.tid == 0; ++i)
            usleep(1000);
        ASSERT_NE(0, shared.tid.load());
        EXPECT_EQ(roundRobin(1), schedulingOf(shared.tid));
        EXPECT_EQ(TRUE, SetThreadPriority(thread, THREAD_PRIORITY_HIGHEST));
        EXPECT_EQ(highest, schedulingOf(shared.tid));
        EXPECT_EQ(TRUE, SetThreadPriority(thread, THREAD_PRIORITY_NORMAL));
        EXPECT_EQ(own, schedulingOf(shared.tid));
        SetEvent(shared.release);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 10000));
        // Ended, the thread is only recorded: its id may be another thread's by now.
        EXPECT_EQ(TRUE, SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
        EXPECT_EQ(THREAD_PRIORITY_TIME_CRITICAL, GetThreadPriority(thread));
        CloseHandle(thread);
    }
}

// Makes the kernel refuse real-time policies to the calling thread and those it creates, as a
// kernel or control group without real-time time for the process does; niceness stays allowed.
bool refuseRealtime() {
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
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A child process's standard error, kept in a file of the test's own.
class ChildOutput {
public:
    ChildOutput() {
        char pattern[] = "/tmp/plat_sched_XXXXXX";
        fd_ = mkstemp(pattern);
        path_ = pattern;
    }
    ~ChildOutput() {
        close(fd_);
        unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // The value after "seen NAME " in the text ("" when there is none).
    std::string seen(const std::string& name) const {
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
    std::thread([&] {
        DWORD index = 0;
        HANDLE task = avrt.set("Pro Audio", &index);
        std::fprintf(stderr, "seen registered %d\n", task != nullptr);
        std::fprintf(stderr, "seen task %s\n", describe(schedulingOf(0)).c_str());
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

bool setLimit(int resource, rlim_t value) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0 || limit.rlim_max < value)
        return false;
    limit.rlim_cur = value;
    return setrlimit(resource, &limit) == 0;
}

// One row of the registration as the process's rights decide it, in a child process.
enum class Setup { AnotherUser, RealtimeRefused };
struct RightsCase {
    const char* name;
    Setup setup;
    rlim_t rtPriorityLimit;
    rlim_t niceLimit;
    bool realtime; // the task gets real time
    int taskNice;  // for a task without real time: the niceness it gets (1: the thread's own)
    int criticalNice;
    const char* report;
};

class Rights : public ::testing::TestWithParam<RightsCase> {};

TEST_P(Rights, WhereTheProcessMayNotItGetsTheBestItMayAndRegistrationSucceeds) {
    const RightsCase& c = GetParam();
    // The child's threads start with this thread's scheduling (the test may run under nice).
    const Scheduling own = schedulingOf(0);
    rlimit rtPriority{}, nice{};
    getrlimit(RLIMIT_RTPRIO, &rtPriority);
    getrlimit(RLIMIT_NICE, &nice);
    if (rtPriority.rlim_max < c.rtPriorityLimit || nice.rlim_max < c.niceLimit)
        GTEST_SKIP() << "the limits of this process are below the row's (RLIMIT_RTPRIO " << rtPriority.rlim_max
                     << ", RLIMIT_NICE " << nice.rlim_max << "; raising them needs CAP_SYS_RESOURCE)";
    if (c.setup == Setup::AnotherUser && !testsupport::canActAsUser(testsupport::kNobody))
        GTEST_SKIP() << "this test cannot act as another user (that needs root)";
    if (c.setup == Setup::RealtimeRefused && niceFloor() > -20)
        GTEST_SKIP() << "this process may not take niceness -20 (that needs CAP_SYS_NICE or RLIMIT_NICE 40)";
    const Scheduling task = c.realtime ? roundRobin(5) : other(c.taskNice == 1 ? own.nice : c.taskNice);
    const Scheduling critical = c.realtime ? roundRobin(1) : other(c.criticalNice == 1 ? own.nice : c.criticalNice);
    ChildOutput output;
    const uid_t uid = c.setup == Setup::AnotherUser ? testsupport::kNobody : getuid();
    const int status = testsupport::runAsUser(uid, [&] {
        if (dup2(output.fd(), STDERR_FILENO) < 0)
            return 2;
        if (!setLimit(RLIMIT_RTPRIO, c.rtPriorityLimit) || !setLimit(RLIMIT_NICE, c.niceLimit))
            return 4;
        if (c.setup == Setup::RealtimeRefused && !refuseRealtime())
            return 5;
        rlimit unbounded{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_RTTIME, &unbounded) != 0)
            return 6;
        return registerAndReport();
    });
    ASSERT_EQ(0, status) << output.text();
    EXPECT_EQ("1", output.seen("registered")) << output.text();
    EXPECT_EQ(describe(task), output.seen("task"));
    EXPECT_EQ("1", output.seen("reverted"));
    EXPECT_EQ(describe(own), output.seen("after"));
    EXPECT_EQ(describe(critical), output.seen("critical"));
    EXPECT_EQ(describe(own), output.seen("normal"));
    EXPECT_EQ(c.realtime ? "200000" : std::to_string(RLIM_INFINITY), output.seen("bound"))
        << "the bound is set where a thread goes real time, and only there: " << output.text();
    const std::string text = output.text();
    EXPECT_NE(std::string::npos, text.find(c.report)) << text;
    EXPECT_EQ(text.find("sched: audio threads"), text.rfind("sched: audio threads")) << "one line a process";
    if (!c.realtime) {
        EXPECT_NE(std::string::npos, text.find("/etc/security/limits.conf")) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Rights,
    ::testing::Values(
        RightsCase{"AnotherUserWithoutLimits", Setup::AnotherUser, 0, 0, false, 1, 1,
                   "sched: audio threads run at normal priority: this user may neither use real-time scheduling "
                   "nor raise its priority, and no system bus to ask rtkit on ("},
        RightsCase{"RealtimeRefusedNicenessAllowed", Setup::RealtimeRefused, 0, 0, false, -20, -20,
                   "sched: audio threads run at niceness -20, not in real time: this user may not use real-time "
                   "scheduling, and no system bus to ask rtkit on ("},
        RightsCase{"AnotherUserWithARealtimeLimitBelowTheTask", Setup::AnotherUser, 5, 0, true, 0, 0,
                   "sched: audio threads run in real time by the process's own right (SCHED_RR priority 5; one "
                   "that runs 100 ms without blocking leaves it)"},
        RightsCase{"AnotherUserWithANicenessLimitOfMinus10", Setup::AnotherUser, 0, 30, false, -10, -10,
                   "sched: audio threads run at niceness -10, not in real time"}),
    [](const ::testing::TestParamInfo<RightsCase>& info) { return std::string(info.param.name); });

// Runs body in a child process with its standard error in output; the child's wait status.
int inChild(const ChildOutput& output, const std::function<int()>& body) {
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (dup2(output.fd(), STDERR_FILENO) < 0)
            _exit(2);
        plat::testing::forgetSchedulingReport();
        _exit(body());
    }
    int status = 0;
    return waitpid(child, &status, 0) == child ? status : -1;
}

std::string statusText(int status) {
    if (status == -1)
        return "no status";
    if (WIFSIGNALED(status))
        return std::string("killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "exit " + std::to_string(WEXITSTATUS(status));
}

bool inRealtime() {
    const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    return policy == SCHED_RR || policy == SCHED_FIFO;
}

// Runs on the calling thread without blocking until it leaves real time (at most 20 s).
void spinWhileRealtime() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (inRealtime() && std::chrono::steady_clock::now() < until) {
    }
}

// Waits 5 ms at a time until the calling thread is in real time again (at most 20 s).
void waitForRealtime() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!inRealtime() && std::chrono::steady_clock::now() < until)
        usleep(5000);
}

const char kLeftLine[] = "sched: a real-time audio thread ran its whole CPU time bound without blocking: it "
                         "leaves real time until it waits again";

// RLIMIT_RTTIME as a process may find it: unset, or set by an audio library for rtkit (soft = hard =
// 200 ms) before or after the registration, or a soft limit alone that the kernel signals first.
struct LimitCase {
    const char* name;
    rlim_t soft;
    rlim_t hard;
    bool afterRegistration;
    rlim_t cpuLimit;     // RLIMIT_CPU's soft limit (RLIM_INFINITY: none)
    rlim_t boundAtMost;  // RLIMIT_RTTIME's soft limit afterwards is at most this
    rlim_t boundAtLeast; // and at least this
};

class RealtimeBound : public ::testing::TestWithParam<LimitCase> {};

// A "Pro Audio" thread that never blocks (as the RTP receive thread while a flood fills its socket)
// leaves real time, alone, for the scheduling it had; the process lives. Once the thread waits it is
// real time again, and so is a thread that registers later.
TEST_P(RealtimeBound, ARunawayLeavesRealTimeForItsOwnSchedulingAndGetsItBackOnceItWaits) {
    const LimitCase& c = GetParam();
    if (!processMayUseRealtime())
        GTEST_SKIP() << kNoRealtime;
    const Scheduling own = schedulingOf(0);
    ChildOutput output;
    const int status = inChild(output, [&] {
        rlimit rttime{c.soft, c.hard}, cpu{c.cpuLimit, RLIM_INFINITY};
        if ((!c.afterRegistration && setrlimit(RLIMIT_RTTIME, &rttime) != 0) || setrlimit(RLIMIT_CPU, &cpu) != 0)
            return 3;
        Avrt avrt;
        std::thread([&] {
            DWORD index = 0;
            HANDLE task = avrt.set("Pro Audio", &index);
            std::fprintf(stderr, "seen task %s\n", describe(schedulingOf(0)).c_str());
            if (c.afterRegistration)
                setrlimit(RLIMIT_RTTIME, &rttime);
            spinWhileRealtime();
            std::fprintf(stderr, "seen spun %s\n", describe(schedulingOf(0)).c_str());
            waitForRealtime();
            std::fprintf(stderr, "seen waited %s\n", describe(schedulingOf(0)).c_str());
            std::fprintf(stderr, "seen bound %lu\n", static_cast<unsigned long>(realtimeBoundUs()));
            avrt.revert(task);
        }).join();
        std::thread([&] {
            DWORD index = 0;
            HANDLE task = avrt.set("Pro Audio", &index);
            std::fprintf(stderr, "seen later %s\n", describe(schedulingOf(0)).c_str());
            avrt.revert(task);
        }).join();
        return 0;
    });
    ASSERT_EQ("exit 0", statusText(status)) << output.text();
    EXPECT_EQ(describe(roundRobin(10)), output.seen("task")) << output.text();
    EXPECT_EQ(describe(own), output.seen("spun")) << output.text();
    EXPECT_EQ(describe(roundRobin(10)), output.seen("waited")) << output.text();
    EXPECT_EQ(describe(roundRobin(10)), output.seen("later"));
    const unsigned long bound = std::stoul("0" + output.seen("bound"));
    EXPECT_LE(bound, c.boundAtMost) << "the soft limit stays a margin below the hard one";
    EXPECT_GE(bound, c.boundAtLeast);
    EXPECT_NE(std::string::npos, output.text().find(kLeftLine)) << output.text();
}

// RLIMIT_CPU's soft limit in seconds whose milliseconds overflow 64 bits (times 1000: 384).
constexpr rlim_t kOverflowingCpuLimit = 18446744073709552ull;

INSTANTIATE_TEST_SUITE_P(
    Limits, RealtimeBound,
    ::testing::Values(LimitCase{"Unlimited", RLIM_INFINITY, RLIM_INFINITY, false, RLIM_INFINITY, 200000, 200000},
                      LimitCase{"Hard200msSetBefore", 200000, 200000, false, RLIM_INFINITY, 150000, 150000},
                      LimitCase{"Hard200msSetAfter", 200000, 200000, true, RLIM_INFINITY, 150000, 150000},
                      // The kernel's signal comes first; a CPU time limit far away is not mistaken for it.
                      LimitCase{"Soft1msFirstBesideAFarCpuLimit", 1000, RLIM_INFINITY, false, kOverflowingCpuLimit,
                                200000, 1000}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// Only the thread that ran away leaves real time: one that waits 5 ms a turn beside it keeps it. Under
// the limits an audio library sets for rtkit.
TEST(ThreadScheduling, AWaitingRealTimeThreadBesideARunawayKeepsRealTime) {
    if (!processMayUseRealtime())
        GTEST_SKIP() << kNoRealtime;
    ChildOutput output;
    const int status = inChild(output, [&] {
        rlimit rttime{200000, 200000};
        setrlimit(RLIMIT_RTTIME, &rttime);
        std::atomic<int> phase{0}; // 1: the waiter is real time; 2: the runaway has left real time
        std::thread waiter([&] {
            enterMultimediaTask("Pro Audio");
            int turns = 0, outside = 0;
            phase = 1;
            // Until 40 turns after the runaway left (at most 20 s).
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (int after = 0; after < 40 && std::chrono::steady_clock::now() < until; ++turns) {
                usleep(5000);
                outside += !inRealtime();
                after += phase.load() == 2;
            }
            std::fprintf(stderr, "seen outside %d\n", outside);
            std::fprintf(stderr, "seen turns %d\n", turns);
            leaveMultimediaTask();
        });
        while (phase.load() == 0)
            usleep(1000);
        std::thread([&] {
            enterMultimediaTask("Pro Audio");
            spinWhileRealtime();
            std::fprintf(stderr, "seen runaway %s\n", inRealtime() ? "real time" : "left");
            phase = 2;
            leaveMultimediaTask();
        }).join();
        waiter.join();
        return 0;
    });
    ASSERT_EQ("exit 0", statusText(status)) << output.text();
    EXPECT_EQ("left", output.seen("runaway")) << output.text();
    EXPECT_EQ("0", output.seen("outside")) << "turns of the waiting thread out of real time, of " << output.seen("turns");
}

// A thread that enters and leaves real time over and over without blocking, and threads that end
// while real time: the kernel counts real time from the thread's last wake in it, across every
// entry, and the watch has no gap for it to reach the hard limit in.
TEST(ThreadScheduling, AThreadEnteringAndLeavingRealTimeWithoutBlockingIsBoundedAcrossItsEntries) {
    if (!processMayUseRealtime())
        GTEST_SKIP() << kNoRealtime;
    ChildOutput output;
    const int status = inChild(output, [&] {
        rlimit rttime{200000, 200000};
        setrlimit(RLIMIT_RTTIME, &rttime);
        std::thread([&] {
            // 1.5 s of CPU time in entries of about 2 ms: several times the hard limit.
            timespec start{}, now{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
            int entries = 0, refused = 0;
            do {
                enterMultimediaTask("Pro Audio");
                refused += !inRealtime();
                ++entries;
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
                while (std::chrono::steady_clock::now() < until) {
                }
                leaveMultimediaTask();
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
            } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < 1500);
            std::fprintf(stderr, "seen refused %d\n", refused > 0);
            std::fprintf(stderr, "seen after %s\n", describe(schedulingOf(0)).c_str());
        }).join();
        // Threads that run 60 ms each and end in real time, one after another.
        for (int i = 0; i < 10; ++i) {
            HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(
                nullptr, 0,
                [](void*) -> unsigned {
                    enterMultimediaTask("Pro Audio");
                    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
                    while (std::chrono::steady_clock::now() < until) {
                    }
                    return 0;
                },
                nullptr, 0, nullptr));
            if (thread == nullptr)
                return 3;
            WaitForSingleObject(thread, 20000);
            CloseHandle(thread);
        }
        return 0;
    });
    ASSERT_EQ("exit 0", statusText(status)) << output.text();
    EXPECT_EQ("1", output.seen("refused")) << "the entries after it ran away stay out of real time until it waits";
    EXPECT_EQ(describe(schedulingOf(0)), output.seen("after")) << output.text();
}

// A thread started by a real-time thread: one started by a "Pro Audio" thread does not inherit real
// time, and one started in real time by a process run under a real-time policy (chrt) that registers
// leaves real time for SCHED_OTHER when it runs away, and again after it reverts to its own real time.
TEST(ThreadScheduling, AThreadStartedByARealTimeThreadIsWatchedWhereItIsRealTime) {
    if (!processMayUseRealtime())
        GTEST_SKIP() << kNoRealtime;
    ChildOutput output;
    const int status = inChild(output, [&] {
        rlimit rttime{200000, 200000};
        setrlimit(RLIMIT_RTTIME, &rttime);
        std::thread([&] {
            enterMultimediaTask("Pro Audio");
            std::thread([&] {
                std::fprintf(stderr, "seen started %s\n", inRealtime() ? "real time" : "not real time");
            }).join();
            leaveMultimediaTask();
        }).join();
        // As chrt -r 1 runs a program: the main thread real time, its threads inheriting it.
        if (setPolicy(SCHED_RR, 1) != 0)
            return 3;
        std::thread([&] {
            std::fprintf(stderr, "seen inherited %s\n", describe(schedulingOf(0)).c_str());
            enterMultimediaTask("Pro Audio");
            spinWhileRealtime();
            std::fprintf(stderr, "seen spun %s\n", describe(schedulingOf(0)).c_str());
            waitForRealtime();
            std::fprintf(stderr, "seen waited %s\n", describe(schedulingOf(0)).c_str());
            leaveMultimediaTask();
            std::fprintf(stderr, "seen reverted %s\n", describe(schedulingOf(0)).c_str());
            spinWhileRealtime();
            std::fprintf(stderr, "seen respun %s\n", describe(schedulingOf(0)).c_str());
        }).join();
        return 0;
    });
    ASSERT_EQ("exit 0", statusText(status)) << output.text();
    EXPECT_EQ("not real time", output.seen("started")) << output.text();
    EXPECT_EQ(describe(roundRobin(1)), output.seen("inherited")) << output.text();
    EXPECT_EQ("SCHED_OTHER(0)", output.seen("spun").substr(0, 14)) << output.text();
    EXPECT_EQ(describe(roundRobin(10)), output.seen("waited")) << output.text();
    EXPECT_EQ(describe(roundRobin(1)), output.seen("reverted")) << output.text();
    EXPECT_EQ("SCHED_OTHER(0)", output.seen("respun").substr(0, 14)) << output.text();
}

// The action SIGXCPU had before a thread went real time, and what the signal does with it.
enum class Earlier { Ignore, Default, Handler };
enum class Source { Sent, CpuLimit };
struct ActionCase {
    const char* name;
    Earlier earlier;
    bool siginfo;
    Source source;
};

volatile sig_atomic_t handled = 0;
void countSignal(int) {
    handled = handled + 1;
}
void countSignalWithInfo(int, siginfo_t*, void*) {
    handled = handled + 1;
}

class EarlierAction : public ::testing::TestWithParam<ActionCase> {};

// A SIGXCPU that is not the bound's (sent by a process, or at RLIMIT_CPU's limit) gets the action it
// had before, exactly, beside a real-time thread that waits: that thread keeps real time and no line
// is written.
TEST_P(EarlierAction, ASignalThatIsNotTheBoundsGetsTheEarlierActionAndNothingLeavesRealTime) {
    const ActionCase& c = GetParam();
    if (!processMayUseRealtime())
        GTEST_SKIP() << "the bound's handler is installed where a thread goes real time, and this process may "
                        "not use real-time scheduling (that needs root, CAP_SYS_NICE or RLIMIT_RTPRIO)";
    ChildOutput output;
    const int status = inChild(output, [&] {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = c.siginfo ? SA_SIGINFO : 0;
        if (c.earlier == Earlier::Ignore)
            action.sa_handler = SIG_IGN;
        else if (c.earlier == Earlier::Default)
            action.sa_handler = SIG_DFL;
        else if (c.siginfo)
            action.sa_sigaction = countSignalWithInfo;
        else
            action.sa_handler = countSignal;
        if (sigaction(SIGXCPU, &action, nullptr) != 0)
            return 3;
        std::atomic<int> phase{0}; // 1: the waiter is real time; 2: the signal has been taken
        int outside = 0;
        std::thread waiter([&] {
            enterMultimediaTask("Pro Audio");
            phase = 1;
            while (phase.load() != 2) {
                usleep(5000);
                outside += !inRealtime();
            }
            leaveMultimediaTask();
        });
        while (phase.load() == 0)
            usleep(1000);
        if (c.source == Source::Sent) {
            kill(getpid(), SIGXCPU);
        } else {
            rlimit cpu{1, RLIM_INFINITY};
            setrlimit(RLIMIT_CPU, &cpu);
            // Until the handler has run (ended by the default action before): at most 3 s of CPU time.
            timespec used{};
            do
                clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
            while (handled == 0 && used.tv_sec < 3);
        }
        phase = 2;
        waiter.join();
        std::fprintf(stderr, "seen handled %d\n", static_cast<int>(handled));
        std::fprintf(stderr, "seen waiter %d\n", outside);
        return 0;
    });
    if (c.earlier == Earlier::Default) {
        EXPECT_EQ("killed by signal " + std::to_string(SIGXCPU) + " (" + strsignal(SIGXCPU) + ")",
                  statusText(status))
            << output.text();
    } else {
        ASSERT_EQ("exit 0", statusText(status)) << output.text();
        EXPECT_EQ(c.earlier == Earlier::Handler ? "1" : "0", output.seen("handled")) << output.text();
        EXPECT_EQ("0", output.seen("waiter")) << "the waiting real-time thread kept real time";
    }
    EXPECT_EQ(std::string::npos, output.text().find("sched: a real-time audio thread")) << output.text();
}

INSTANTIATE_TEST_SUITE_P(
    Actions, EarlierAction,
    ::testing::Values(ActionCase{"IgnoredSent", Earlier::Ignore, false, Source::Sent},
                      ActionCase{"IgnoredWithSiginfoSent", Earlier::Ignore, true, Source::Sent},
                      ActionCase{"DefaultSent", Earlier::Default, false, Source::Sent},
                      ActionCase{"DefaultWithSiginfoSent", Earlier::Default, true, Source::Sent},
                      ActionCase{"HandlerSent", Earlier::Handler, false, Source::Sent},
                      ActionCase{"HandlerWithSiginfoSent", Earlier::Handler, true, Source::Sent},
                      ActionCase{"DefaultAtCpuLimit", Earlier::Default, false, Source::CpuLimit},
                      ActionCase{"HandlerAtCpuLimit", Earlier::Handler, false, Source::CpuLimit},
                      ActionCase{"HandlerWithSiginfoAtCpuLimit", Earlier::Handler, true, Source::CpuLimit}),
    [](const ::testing::TestParamInfo<ActionCase>& info) { return std::string(info.param.name); });

// The bound is the process's own: a program it starts while a thread is real time runs with
// RLIMIT_RTTIME as the process had it.
TEST(ThreadScheduling, AProgramStartedWhileAThreadIsRealTimeDoesNotKeepTheBound) {
    if (!processMayUseRealtime())
        GTEST_SKIP() << kNoRealtime;
    ChildOutput output;
    const int status = inChild(output, [&] {
        rlimit unbounded{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_RTTIME, &unbounded) != 0)
            return 3;
        std::thread([&] {
            enterMultimediaTask("Pro Audio");
            std::fprintf(stderr, "seen bound %lu\n", static_cast<unsigned long>(realtimeBoundUs()));
            fflush(stderr);
            const pid_t program = fork();
            if (program == 0) {
                // The soft limit: the fourth field of the line.
                execl("/bin/sh", "sh", "-c", "awk '/^Max realtime timeout/ { print \"seen program\", $4 }' /proc/self/limits >&2",
                      static_cast<char*>(nullptr));
                _exit(127);
            }
            int programStatus = 0;
            waitpid(program, &programStatus, 0);
            leaveMultimediaTask();
        }).join();
        return 0;
    });
    ASSERT_EQ("exit 0", statusText(status)) << output.text();
    EXPECT_EQ("200000", output.seen("bound")) << output.text();
    EXPECT_EQ("unlimited", output.seen("program")) << output.text();
}

// The levels below normal (below normal, lowest, idle) are applied only where the process could take
// the thread back to normal (RLIMIT_NICE or CAP_SYS_NICE; a process without them may lower a thread
// but never raise it again, as Windows always lets it): elsewhere they are recorded, and the thread
// keeps its scheduling. Either way normal gives it its own back. As the user nobody where the test
// may act as it, as it runs elsewhere.
TEST(ThreadScheduling, ALevelBelowNormalIsAppliedOnlyWhereNormalCanUndoIt) {
    struct Row {
        const char* name;
        int level;
        int policy;
        int niceStep;
    } const rows[] = {
        {"below normal", THREAD_PRIORITY_BELOW_NORMAL, SCHED_OTHER, 5},
        {"lowest", THREAD_PRIORITY_LOWEST, SCHED_OTHER, 10},
        {"idle", THREAD_PRIORITY_IDLE, SCHED_IDLE, 0},
    };
    const Scheduling own = schedulingOf(0);
    for (const bool asNobody : {false, true}) {
        if (asNobody && !testsupport::canActAsUser(testsupport::kNobody))
            continue; // this process runs as a user without rights already, or cannot act as another
        ChildOutput output;
        const int status = testsupport::runAsUser(asNobody ? testsupport::kNobody : getuid(), [&] {
            if (dup2(output.fd(), STDERR_FILENO) < 0)
                return 2;
            if (asNobody && !setLimit(RLIMIT_NICE, 0))
                return 4;
            std::fprintf(stderr, "seen undo %d\n", niceFloor() <= own.nice);
            for (const Row& row : rows) {
                std::thread([&] {
                    SetThreadPriority(GetCurrentThread(), row.level);
                    std::fprintf(stderr, "seen %s level %d\n", row.name, GetThreadPriority(GetCurrentThread()));
                    std::fprintf(stderr, "seen %s got %s\n", row.name, describe(schedulingOf(0)).c_str());
                    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
                    std::fprintf(stderr, "seen %s normal %s\n", row.name, describe(schedulingOf(0)).c_str());
                }).join();
            }
            return 0;
        });
        SCOPED_TRACE(asNobody ? "as nobody" : "as this user");
        ASSERT_EQ(0, status) << output.text();
        const bool undo = output.seen("undo") == "1";
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(std::to_string(row.level), output.seen(std::string(row.name) + " level"));
            const Scheduling applied = undo ? Scheduling{row.policy, 0, own.nice + row.niceStep} : own;
            EXPECT_EQ(describe(applied), output.seen(std::string(row.name) + " got")) << output.text();
            EXPECT_EQ(describe(own), output.seen(std::string(row.name) + " normal")) << output.text();
        }
    }
}

} // namespace
