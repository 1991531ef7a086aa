// GUIDs, with the Windows layout (Data1 to Data4). They are defined once, with COM, in
// plat/com.h; this is the header to include for code that only uses GUIDs.
#pragma once

#include "plat/com.h"
