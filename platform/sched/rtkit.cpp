// The rtkit client (rtkit.h) over sd-bus of libsystemd, built without it where libsystemd-dev was
// missing; the process's budget of requests to rtkit; and the outcomes kept for its own threads.
//
// sd-bus rather than libdbus-1: its connection is made without blocking (sd_bus_start, then our own
// bounded wait for the bus's reply to Hello) and each call takes its own time-out, so the whole
// exchange has one deadline. A libdbus-1 bus connection authenticates with a blocking wait of its
// own, and the shared one ends the process when the bus goes away unless told otherwise.
#include "sched/rtkit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

#ifdef KBR_HAVE_SDBUS
#include <condition_variable>
#include <cstdlib>
#include <systemd/sd-bus.h>
#endif

namespace plat {
namespace detail {
namespace rtkit {

namespace {

std::atomic<long> timeoutMs{400};

// The budget of requests to rtkit: a slot per request, holding when it was sent (the steady clock's
// nanoseconds, 0 where none). A request takes the oldest slot, which has to be older than the window,
// so no window holds more requests than there are slots. Lock-free, so that it holds in a forked
// child as it was at the fork; the requests themselves are sent one at a time (the connection's
// turn).
constexpr int kMostRequests = 64;
std::atomic<int> budgetRequests{kRequestBudget};
std::atomic<long long> budgetWindowNs{std::chrono::duration_cast<std::chrono::nanoseconds>(kRequestWindow).count()};
std::atomic<long long> budgetSlots[kMostRequests];
// For tests (requestsSent): when requests were sent, the last kHistory of them.
constexpr unsigned kHistory = 256;
std::atomic<long long> history[kHistory];
std::atomic<unsigned> historyCount{0};

long long steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The slot a request would take, the oldest one, and when it was sent (0: never).
int oldestSlot(long long& sentAt) {
    const int n = std::max(1, std::min(kMostRequests, budgetRequests.load()));
    int oldest = 0;
    sentAt = budgetSlots[0].load();
    for (int i = 1; i < n && sentAt != 0; ++i) {
        const long long t = budgetSlots[i].load();
        if (t < sentAt) {
            oldest = i;
            sentAt = t;
        }
    }
    return oldest;
}

// When the budget has room again (the steady clock's nanoseconds; now or earlier where it has).
long long budgetFreeAtNs() {
    long long sentAt = 0;
    oldestSlot(sentAt);
    return sentAt == 0 ? 0 : sentAt + budgetWindowNs.load() + 1;
}

// Takes a request from the budget as it is sent; false where it has no room (or other threads kept
// taking the slot first).
[[maybe_unused]] bool takeRequest() {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const long long now = steadyNs();
        long long sentAt = 0;
        const int slot = oldestSlot(sentAt);
        if (sentAt != 0 && now - sentAt <= budgetWindowNs.load())
            return false;
        if (budgetSlots[slot].compare_exchange_strong(sentAt, now)) {
            history[historyCount.fetch_add(1) % kHistory].store(now);
            return true;
        }
    }
    return false;
}

#ifdef KBR_HAVE_SDBUS

using Clock = std::chrono::steady_clock;

const char* const kService = "org.freedesktop.RealtimeKit1";
const char* const kPath = "/org/freedesktop/RealtimeKit1";
const char* const kInterface = "org.freedesktop.RealtimeKit1";
const char* const kStandardAddress = "unix:path=/run/dbus/system_bus_socket";

// The process's connection and what was read over it, taken by one caller at a time. A forked child
// makes one of its own: sd-bus refuses every use of the parent's in the child, and the lock may be
// held there by a thread that the child does not have. The parent's is kept as it is (its socket
// closes at exec).
struct Connection {
    explicit Connection(pid_t owner) : pid(owner) {}
    const pid_t pid;
    // Taken by one caller at a time for its whole exchange with the bus; a caller waits for it until
    // its deadline. (A flag under a plain mutex: ThreadSanitizer does not see a timed mutex's lock.)
    std::mutex turnLock;
    std::condition_variable turnFree;
    bool taken = false;
    sd_bus* bus = nullptr;
    bool limitsKnown = false;
    Limits limits;
};
std::atomic<Connection*> current{nullptr};
// In a forked child, the parent's connection: never used nor freed there, only kept reachable so
// that it is not reported as leaked.
std::atomic<Connection*> inherited{nullptr};

// This process's connection, a new one on first use in a forked child.
Connection& thisProcesssConnection() {
    const pid_t pid = ::getpid();
    Connection* c = current.load();
    while (!c || c->pid != pid) {
        Connection* made = new Connection(pid);
        Connection* seen = c;
        if (current.compare_exchange_strong(c, made)) {
            if (seen)
                inherited.store(seen);
            return *made;
        }
        delete made;
    }
    return *c;
}

uint64_t usecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<uint64_t>(left) : 0;
}

Result outcome(Outcome o, std::string detail = {}) {
    return Result{o, std::move(detail)};
}

Result fromErrno(Outcome o, const char* what, int negativeErrno) {
    return outcome(o, std::string(what) + ": " + std::strerror(-negativeErrno));
}

// With c taken: closes the connection; the next call makes it again.
void drop(Connection& c) {
    if (c.bus)
        sd_bus_close_unref(c.bus);
    c.bus = nullptr;
    c.limitsKnown = false;
}

// With c taken: the connection, made where there is none or the bus closed it, and authenticated
// (the bus's reply to Hello) before the deadline.
Result connect(Connection& c, Clock::time_point deadline) {
    if (c.bus && sd_bus_is_open(c.bus) > 0)
        return outcome(Outcome::Granted);
    drop(c);
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r < 0)
        return fromErrno(Outcome::Failed, "sd_bus_new", r);
    const char* address = ::secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address || !*address)
        address = kStandardAddress;
    if ((r = sd_bus_set_address(bus, address)) < 0 || (r = sd_bus_set_bus_client(bus, 1)) < 0) {
        sd_bus_unref(bus);
        return fromErrno(Outcome::NoBus, "system bus address", r);
    }
    if ((r = sd_bus_start(bus)) < 0) {
        sd_bus_unref(bus);
        return fromErrno(Outcome::NoBus, address, r);
    }
    // Authentication and Hello: the bus answers within the deadline or not at all.
    while ((r = sd_bus_is_ready(bus)) == 0) {
        r = sd_bus_process(bus, nullptr);
        if (r > 0)
            continue;
        const uint64_t left = usecondsLeft(deadline);
        if (r == 0 && left > 0)
            r = sd_bus_wait(bus, left);
        if (r < 0) {
            sd_bus_close_unref(bus);
            return fromErrno(Outcome::NoBus, address, r);
        }
        if (left == 0) {
            sd_bus_close_unref(bus);
            return outcome(Outcome::Failed, std::string(address) + ": no answer from the bus in time");
        }
    }
    if (r < 0) {
        sd_bus_close_unref(bus);
        return fromErrno(Outcome::NoBus, address, r);
    }
    c.bus = bus;
    return outcome(Outcome::Granted);
}

// The outcome a D-Bus error name stands for.
Outcome ofErrorName(const char* name) {
    static const char* const noRtkit[] = {"org.freedesktop.DBus.Error.ServiceUnknown",
                                          "org.freedesktop.DBus.Error.NameHasNoOwner"};
    static const char* const refused[] = {"org.freedesktop.DBus.Error.AccessDenied",
                                          "org.freedesktop.DBus.Error.AuthFailed",
                                          "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"};
    for (const char* n : noRtkit)
        if (std::strcmp(name, n) == 0)
            return Outcome::NoRtkit;
    // The bus could not start rtkit (bus activation).
    if (std::strncmp(name, "org.freedesktop.DBus.Error.Spawn.", 33) == 0)
        return Outcome::NoRtkit;
    for (const char* n : refused)
        if (std::strcmp(name, n) == 0)
            return Outcome::Refused;
    return Outcome::Failed;
}

// rtkit answers every refusal of its own with AccessDenied and the text of its errno: EBUSY where the
// user is at its rate limit or its limit of threads or processes, which passes.
Outcome ofError(const sd_bus_error& error) {
    const Outcome o = ofErrorName(error.name);
    if (o == Outcome::Refused && error.message && std::strstr(error.message, "Device or resource busy"))
        return Outcome::Busy;
    return o;
}

// With c taken: one method call to rtkit, answered before the deadline; reply is set where it
// returned.
template <typename... Args>
Result call(Connection& c, Clock::time_point deadline, const char* interface, const char* member, sd_bus_message** reply,
            const char* signature, Args... args) {
    sd_bus_message* message = nullptr;
    int r = sd_bus_message_new_method_call(c.bus, &message, kService, kPath, interface, member);
    if (r >= 0)
        r = sd_bus_message_append(message, signature, args...);
    if (r < 0) {
        sd_bus_message_unref(message);
        return fromErrno(Outcome::Failed, member, r);
    }
    const uint64_t left = usecondsLeft(deadline);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    r = left > 0 ? sd_bus_call(c.bus, message, left, &error, reply) : -ETIMEDOUT;
    sd_bus_message_unref(message);
    Result result = outcome(Outcome::Granted);
    if (r < 0) {
        if (sd_bus_error_is_set(&error)) {
            result = outcome(ofError(error),
                             std::string(member) + ": " + error.name + (error.message ? ": " : "") +
                                 (error.message ? error.message : ""));
        } else if (r == -ETIMEDOUT) {
            result = outcome(Outcome::Failed, std::string(member) + ": no answer in time");
        } else {
            result = fromErrno(Outcome::Failed, member, r);
        }
        // A connection the bus closed is made again by the next call.
        if (sd_bus_is_open(c.bus) <= 0) {
            drop(c);
            if (!sd_bus_error_is_set(&error))
                result.outcome = Outcome::NoBus;
        }
    }
    sd_bus_error_free(&error);
    return result;
}

// The integer in a reply of Properties.Get, whichever type it is sent as.
int readNumber(sd_bus_message* reply, long long& value) {
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(reply, nullptr, &contents);
    if (r < 0)
        return r;
    if (!contents || std::strlen(contents) != 1)
        return -EBADMSG;
    if ((r = sd_bus_message_enter_container(reply, 'v', contents)) < 0)
        return r;
    switch (contents[0]) {
    case 'i': {
        int32_t v = 0;
        r = sd_bus_message_read_basic(reply, 'i', &v);
        value = v;
        break;
    }
    case 'u': {
        uint32_t v = 0;
        r = sd_bus_message_read_basic(reply, 'u', &v);
        value = v;
        break;
    }
    case 'x': {
        int64_t v = 0;
        r = sd_bus_message_read_basic(reply, 'x', &v);
        value = v;
        break;
    }
    case 't': {
        uint64_t v = 0;
        r = sd_bus_message_read_basic(reply, 't', &v);
        value = static_cast<long long>(v);
        break;
    }
    default:
        return -EBADMSG;
    }
    return r < 0 ? r : sd_bus_message_exit_container(reply);
}

// With c taken: the connection and rtkit's limits, read once per connection.
Result limitsLocked(Connection& c, Clock::time_point deadline) {
    Result result = connect(c, deadline);
    if (!result.granted() || c.limitsKnown)
        return result;
    struct Property {
        const char* name;
        long long value;
    } properties[] = {{"MaxRealtimePriority", 0}, {"MinNiceLevel", 0}, {"RTTimeUSecMax", 0}};
    for (Property& p : properties) {
        sd_bus_message* reply = nullptr;
        result = call(c, deadline, "org.freedesktop.DBus.Properties", "Get", &reply, "ss", kInterface, p.name);
        if (!result.granted())
            return result;
        const int r = readNumber(reply, p.value);
        sd_bus_message_unref(reply);
        if (r < 0)
            return fromErrno(Outcome::Failed, p.name, r);
    }
    c.limits.maxRealtimePriority = static_cast<int>(properties[0].value);
    c.limits.minNiceLevel = static_cast<int>(properties[1].value);
    c.limits.rttimeUSecMax = properties[2].value;
    c.limitsKnown = true;
    return result;
}

// The process's RLIMIT_RTTIME hard limit; false where it cannot be read (another user's process).
bool rttimeHardLimit(pid_t pid, rlim_t& hard) {
    rlimit limit{};
    if (::prlimit(pid == ::getpid() ? 0 : pid, RLIMIT_RTTIME, nullptr, &limit) != 0)
        return false;
    hard = limit.rlim_max;
    return true;
}

#endif // KBR_HAVE_SDBUS

} // namespace

bool builtIn() {
#ifdef KBR_HAVE_SDBUS
    return true;
#else
    return false;
#endif
}

void setTimeout(std::chrono::milliseconds timeout) {
    timeoutMs.store(static_cast<long>(timeout.count()));
}

std::chrono::milliseconds timeout() {
    return std::chrono::milliseconds(timeoutMs.load());
}

const char* describe(Outcome outcome) {
    switch (outcome) {
    case Outcome::Granted:
        return "granted";
    case Outcome::NoBus:
        return "no system bus";
    case Outcome::NoRtkit:
        return "no rtkit on the system bus";
    case Outcome::Refused:
        return "refused";
    case Outcome::Busy:
        return "busy";
    case Outcome::Limit:
        return "a limit rtkit does not accept";
    case Outcome::Held:
        return "held back";
    case Outcome::Failed:
        break;
    }
    return "failed";
}

void setRequestBudget(int requests, std::chrono::milliseconds window) {
    budgetRequests.store(std::max(1, std::min(kMostRequests, requests)));
    budgetWindowNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(window).count());
    for (std::atomic<long long>& slot : budgetSlots)
        slot.store(0);
    historyCount.store(0);
}

std::vector<std::chrono::steady_clock::time_point> requestsSent() {
    std::vector<std::chrono::steady_clock::time_point> sent;
    const unsigned count = historyCount.load();
    for (unsigned i = count > kHistory ? count - kHistory : 0; i < count; ++i)
        sent.emplace_back(std::chrono::nanoseconds(history[i % kHistory].load()));
    return sent;
}

#ifdef KBR_HAVE_SDBUS

namespace {

// The outcome of a request the budget held back.
Result heldBack() {
    return outcome(Outcome::Held, std::to_string(budgetRequests.load()) + " requests in " +
                                      std::to_string(budgetWindowNs.load() / 1000000000LL) +
                                      " s, this process's own limit, sent");
}

// Runs body(c, deadline) with the connection taken; the wait for the turn and body share one time
// budget.
template <typename Body> Result withConnection(Body body) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs.load());
    Connection& c = thisProcesssConnection();
    {
        std::unique_lock<std::mutex> guard(c.turnLock);
        if (!c.turnFree.wait_until(guard, deadline, [&] { return !c.taken; }))
            return outcome(Outcome::Failed, "another thread's call to rtkit took the whole time");
        c.taken = true;
    }
    struct Release {
        Connection& c;
        ~Release() {
            {
                std::lock_guard<std::mutex> guard(c.turnLock);
                c.taken = false;
            }
            c.turnFree.notify_one();
        }
    } release{c};
    return body(c, deadline);
}

} // namespace

Result queryLimits(Limits& limits) {
    return withConnection([&](Connection& c, Clock::time_point deadline) {
        Result result = limitsLocked(c, deadline);
        if (result.granted())
            limits = c.limits;
        return result;
    });
}

Result makeThreadRealtime(pid_t pid, pid_t tid, int priority) {
    return withConnection([&](Connection& c, Clock::time_point deadline) {
        Result result = limitsLocked(c, deadline);
        if (!result.granted())
            return result;
        if (priority > c.limits.maxRealtimePriority)
            return outcome(Outcome::Limit, "real-time priority " + std::to_string(priority) +
                                               " above rtkit's MaxRealtimePriority " +
                                               std::to_string(c.limits.maxRealtimePriority));
        rlim_t hard = 0;
        if (rttimeHardLimit(pid, hard) &&
            (hard == RLIM_INFINITY || hard > static_cast<rlim_t>(c.limits.rttimeUSecMax)))
            return outcome(Outcome::Limit,
                           "RLIMIT_RTTIME hard limit " +
                               (hard == RLIM_INFINITY ? std::string("unlimited") : std::to_string(hard) + " us") +
                               ", rtkit's RTTimeUSecMax " + std::to_string(c.limits.rttimeUSecMax) + " us");
        if (!takeRequest())
            return heldBack();
        return call(c, deadline, kInterface, "MakeThreadRealtimeWithPID", nullptr, "ttu", static_cast<uint64_t>(pid),
                    static_cast<uint64_t>(tid), static_cast<uint32_t>(priority));
    });
}

Result makeThreadHighPriority(pid_t pid, pid_t tid, int nice) {
    return withConnection([&](Connection& c, Clock::time_point deadline) {
        Result result = limitsLocked(c, deadline);
        if (!result.granted())
            return result;
        if (nice < c.limits.minNiceLevel)
            return outcome(Outcome::Limit, "niceness " + std::to_string(nice) + " below rtkit's MinNiceLevel " +
                                               std::to_string(c.limits.minNiceLevel));
        if (!takeRequest())
            return heldBack();
        return call(c, deadline, kInterface, "MakeThreadHighPriorityWithPID", nullptr, "tti", static_cast<uint64_t>(pid),
                    static_cast<uint64_t>(tid), static_cast<int32_t>(nice));
    });
}

void disconnect() {
    withConnection([](Connection& c, Clock::time_point) {
        drop(c);
        return outcome(Outcome::Granted);
    });
}

bool withBusDescriptor(const std::function<void(int fd)>& body) {
    return withConnection([&](Connection& c, Clock::time_point) {
               // A connection the bus closed has no descriptor to give but still holds its socket
               // until the next call drops it: dropped here, so that it is counted as none.
               if (c.bus && sd_bus_is_open(c.bus) <= 0)
                   drop(c);
               const int fd = c.bus ? sd_bus_get_fd(c.bus) : -1;
               body(fd >= 0 ? fd : -1);
               return outcome(Outcome::Granted);
           })
        .granted();
}

#else // KBR_HAVE_SDBUS

namespace {
Result notBuilt() {
    return Result{Outcome::NoBus, "built without sd-bus (libsystemd-dev was missing)"};
}
} // namespace

Result queryLimits(Limits&) {
    return notBuilt();
}
Result makeThreadRealtime(pid_t, pid_t, int) {
    return notBuilt();
}
Result makeThreadHighPriority(pid_t, pid_t, int) {
    return notBuilt();
}
void disconnect() {}
bool withBusDescriptor(const std::function<void(int fd)>& body) {
    body(-1);
    return true;
}

#endif // KBR_HAVE_SDBUS

namespace {

using SteadyClock = std::chrono::steady_clock;

// What the last call of one kind (real time, niceness; polkit grants the two apart) for an own
// thread gave, and from when later calls of that kind may ask the bus again. A softphone runs all
// day, and most of what keeps rtkit from granting passes:
//   - Busy (rtkit's rate limit, 25 requests in 20 s per user by default, or its limits of threads and
//     processes per user), NoRtkit, NoBus, Failed (a bus or an rtkit not there yet or restarting, a
//     time-out): asked again after a back-off of 2 s, doubling until a grant, at most 60 s. That is a
//     handful of requests in rtkit's first window and one a minute after it; a refused request does
//     not count in rtkit's rate limit, and a missing bus socket costs a failed connect.
//   - Refused (polkit, "Operation not permitted"): changes only with the user's session (one at the
//     machine becoming active) or a rule, so asked again only after 60 s: once a minute costs rtkit
//     and polkit nothing.
//   - Limit (a priority above rtkit's maximum, an RLIMIT_RTTIME this process cannot lower), and NoBus
//     in a build without the client: settled for good.
//   - Held (the process's own budget): asked once the budget has room, without a back-off of its
//     own; it does not replace a grant as the last outcome.
struct Kept {
    Result last{Outcome::Failed, "not asked"};
    bool settled = false;
    int backOffs = 0;
    SteadyClock::time_point askAgainAt{};

    bool mayAsk(SteadyClock::time_point now) const { return !settled && now >= askAgainAt; }

    Result keep(const Result& result, SteadyClock::time_point now) {
        if (result.outcome != Outcome::Held || !last.granted())
            last = result;
        switch (result.outcome) {
        case Outcome::Held:
            askAgainAt = std::max(askAgainAt, SteadyClock::time_point(std::chrono::nanoseconds(budgetFreeAtNs())));
            break;
        case Outcome::Granted:
            backOffs = 0;
            askAgainAt = {};
            break;
        case Outcome::Limit:
            settled = true;
            break;
        case Outcome::Refused:
            askAgainAt = now + kLongestBackOff;
            break;
        case Outcome::NoBus:
            if (!builtIn()) {
                settled = true;
                break;
            }
            [[fallthrough]];
        case Outcome::Busy:
        case Outcome::NoRtkit:
        case Outcome::Failed:
            // Two calls that asked at once back off once.
            if (now >= askAgainAt) {
                askAgainAt = now + std::min(kLongestBackOff, kFirstBackOff * (1 << std::min(backOffs, 5)));
                ++backOffs;
            }
            break;
        }
        return result;
    }

    static constexpr std::chrono::seconds kFirstBackOff{2};
    static constexpr std::chrono::seconds kLongestBackOff{60};
};

// Never destroyed: the real-time watchdog stays until the process ends and may ask for real time
// while the process's static objects are being destroyed at its exit.
std::mutex& ownLock = *new std::mutex;
Kept& realtimeKept = *new Kept;
Kept& nicenessKept = *new Kept;
// realtimeKept's state for the watchdog, which must not wait for ownLock: the steady clock's time
// in nanoseconds from which the next call may ask (a maximum where never).
std::atomic<long long> realtimeAskAgainAtNs{0};

long long nanosOf(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Publishes realtimeKept's state for the watchdog, with ownLock held.
void publishRealtimeKept() {
    realtimeAskAgainAtNs.store(realtimeKept.settled ? std::numeric_limits<long long>::max()
                                                    : nanosOf(realtimeKept.askAgainAt));
}

// RLIMIT_RTTIME as rtkit accepts it, a hard limit of at most max (its RTTimeUSecMax) microseconds:
// lowered to max where above, the soft limit with it.
Result lowerRttime(long long max) {
    rlimit limit{};
    if (max <= 0 || ::getrlimit(RLIMIT_RTTIME, &limit) != 0)
        return Result{Outcome::Limit, "RLIMIT_RTTIME cannot be read, or rtkit's RTTimeUSecMax is none"};
    const rlim_t wanted = static_cast<rlim_t>(max);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= wanted)
        return Result{Outcome::Granted, {}};
    limit.rlim_max = wanted;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > wanted)
        limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_RTTIME, &limit) != 0)
        return Result{Outcome::Limit, std::string("RLIMIT_RTTIME cannot be lowered to rtkit's RTTimeUSecMax ") +
                                          std::to_string(max) + " us: " + std::strerror(errno)};
    return Result{Outcome::Granted, {}};
}

} // namespace

// The bus is asked without ownLock: a registration waits for no other thread's call (the watchdog's
// among them) longer than the connection's own turn, which the call's time budget bounds.
Result realtimeForOwnThread(pid_t tid, int priority, int& given) {
    given = 0;
    {
        std::lock_guard<std::mutex> guard(ownLock);
        if (!realtimeKept.mayAsk(SteadyClock::now()))
            return realtimeKept.last;
    }
    Limits limits;
    Result result = queryLimits(limits);
    if (result.granted()) {
        priority = std::min(priority, limits.maxRealtimePriority);
        if (priority < 1)
            result = Result{Outcome::Limit, "rtkit's MaxRealtimePriority is " + std::to_string(priority)};
        else
            result = lowerRttime(limits.rttimeUSecMax);
    }
    if (result.granted())
        result = makeThreadRealtime(::getpid(), tid, priority);
    if (result.granted())
        given = priority;
    std::lock_guard<std::mutex> guard(ownLock);
    realtimeKept.keep(result, SteadyClock::now());
    publishRealtimeKept();
    return result;
}

Result nicenessForOwnThread(pid_t tid, int nice, int& given) {
    errno = 0;
    given = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    {
        std::lock_guard<std::mutex> guard(ownLock);
        if (!nicenessKept.mayAsk(SteadyClock::now()))
            return nicenessKept.last;
    }
    Limits limits;
    Result result = queryLimits(limits);
    if (result.granted()) {
        nice = std::max(nice, limits.minNiceLevel);
        result = makeThreadHighPriority(::getpid(), tid, nice);
    }
    if (result.granted())
        given = nice;
    std::lock_guard<std::mutex> guard(ownLock);
    return nicenessKept.keep(result, SteadyClock::now());
}

bool realtimeMayComeLater() {
    return realtimeAskAgainAtNs.load() != std::numeric_limits<long long>::max();
}

bool realtimeAskDue() {
    const long long now = nanosOf(SteadyClock::now());
    return now >= realtimeAskAgainAtNs.load() && now >= budgetFreeAtNs();
}

std::string whyNot(const Result& result) {
    if (!builtIn())
        return "no rtkit client in this build (libsystemd-dev was missing)";
    const std::string detail = result.detail.empty() ? std::string() : " (" + result.detail + ")";
    switch (result.outcome) {
    case Outcome::Granted:
        break;
    case Outcome::NoBus:
        return "no system bus to ask rtkit on" + detail;
    case Outcome::NoRtkit:
        return "no rtkit on the system bus" + detail;
    case Outcome::Refused:
        return "rtkit refused it" + detail;
    case Outcome::Busy:
        return "rtkit is busy and refused it for now" + detail +
               ": the engine asks it again, and the threads get real time once it grants it";
    case Outcome::Limit:
        return "rtkit does not accept a limit of this process" + detail;
    case Outcome::Held:
        return "rtkit was not asked: the engine's requests to it are at their own limit for now" + detail +
               ", the rest left to the user's other programs: the engine asks it again, and the threads get "
               "real time once it grants it";
    case Outcome::Failed:
        return "rtkit did not answer" + detail;
    }
    return "rtkit granted it";
}

const char* remedy(const Result& result) {
    if (!builtIn())
        return "";
    switch (result.outcome) {
    case Outcome::NoBus:
        return "run the system's D-Bus with rtkit (packages dbus and rtkit), or ";
    case Outcome::NoRtkit:
        return "install rtkit (package rtkit), which grants real time to a user logged in at the machine, or ";
    case Outcome::Refused:
        return "log in at the machine, where rtkit grants it as polkit decides (a polkit rule for "
               "org.freedesktop.RealtimeKit1.acquire-real-time may grant it to this user elsewhere), or ";
    default:
        return "";
    }
}

Result lastRealtimeOutcome() {
    std::lock_guard<std::mutex> guard(ownLock);
    return realtimeKept.last;
}

void forgetOwnOutcomes() {
    std::lock_guard<std::mutex> guard(ownLock);
    realtimeKept = Kept{};
    nicenessKept = Kept{};
    publishRealtimeKept();
}

} // namespace rtkit
} // namespace detail
} // namespace plat
