// The clocks the engine reads and Sleep. The wall clock is the system's real-time clock
// (_ftime64_s, wallClockMs); the process clock a monotonic count from the start of the process
// (processClockMs). Tests may shift or hold either clock, for the whole process, through the
// testing calls below.
#pragma once

#include "plat/types.h"

#include <ctime>

namespace plat {

struct __timeb64 {
    int64_t time;           // seconds since 1970
    unsigned short millitm; // milliseconds
    short timezone;         // minutes west of UTC, standard time
    short dstflag;          // 1 while daylight saving time is in effect
};

// The C runtime's wall clock with millisecond resolution and the local time zone; 0, or EINVAL for
// a null tb.
int _ftime64_s(__timeb64* tb);

// Wall-clock milliseconds since 1970 (the same clock as _ftime64_s).
int64_t wallClockMs();

// Milliseconds since the process started (monotonic; counted from the load of this library);
// stands in for clock() where a monotonic millisecond count is wanted.
int64_t processClockMs();

// Sleep(0) gives up the rest of the time slice; INFINITE never returns. A signal does not cut the
// sleep short.
void Sleep(DWORD ms);
constexpr DWORD INFINITE = 0xFFFFFFFFu;

namespace testing {
// Sets the offset, in milliseconds, that _ftime64_s and wallClockMs add to the system's clock
// (process-wide; it replaces the previous offset). A held clock moves by the change of offset.
void setWallClockOffsetMs(int64_t offsetMs);
int64_t wallClockOffsetMs();
// Holds the wall clock where it stands (true): from then on only setWallClockOffsetMs moves it, so
// that a clock a test moves in steps takes in none of the real time its steps take. Released
// (false), the clock runs on from where it stood. Holding or releasing it twice changes nothing.
void holdWallClock(bool held);
// The same for the process clock.
void setProcessClockOffsetMs(int64_t offsetMs);
int64_t processClockOffsetMs();
void holdProcessClock(bool held);
} // namespace testing

} // namespace plat
