// The mouse pointer's position on the screen (GetCursorPos). Two back ends: the X server's pointer
// (libX11, loaded when first needed) and a simulated pointer that tests move. KBR_POINTER=x11 or
// KBR_POINTER=sim chooses; without it the X server serves when DISPLAY is set and libX11 loads, and
// the simulated pointer otherwise.
#pragma once

#include "plat/types.h"

namespace plat {

struct POINT {
    LONG x;
    LONG y;
};

// FALSE with the last error set when the position cannot be read: ERROR_ACCESS_DENIED when no X
// server answers, the pointer is on another screen or a test forces the failure;
// ERROR_MOD_NOT_FOUND when KBR_POINTER=x11 but libX11 does not load.
BOOL GetCursorPos(POINT* point);

namespace testing {
// The simulated pointer: its position, and whether reading it fails (with ERROR_ACCESS_DENIED, as
// on a locked desktop).
void setCursorPos(LONG x, LONG y);
void setCursorPosFails(bool fails);
// "sim" or "x11": the back end GetCursorPos uses.
const char* cursorBackend();
} // namespace testing

} // namespace plat
