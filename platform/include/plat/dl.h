// LoadLibrary over dlopen. A DLL name maps to the library this build ships in its place:
// "qwave.dll" -> libqwave.so, "avrt.dll" -> libavrt.so, "libjabra.dll" -> libjabra.so, any other
// "name.dll" -> libname.so (case ignored in ".dll"). A name with a folder ('\' or '/') is opened
// at that path; a bare name is looked for in the folder of SetDllDirectoryA, then the folder of the
// platform library itself, then $KBR_PLATFORM_LIBDIR, then on dlopen's own search path. Failures
// set ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND or ERROR_INVALID_HANDLE as the Windows calls do.
#pragma once

#include "plat/types.h"

namespace plat {

using FARPROC = void (*)();

HMODULE LoadLibraryA(LPCSTR name);
// By name only: an ordinal (a "name" below 0x10000) fails with ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// Counted as on Windows: the library stays loaded until each LoadLibraryA of it has had its
// FreeLibrary; a handle freed more often than it was loaded fails with ERROR_INVALID_HANDLE.
BOOL FreeLibrary(HMODULE module);
// The folder searched first for bare names; null or "" removes it.
BOOL SetDllDirectoryA(LPCSTR path);

// The file this build loads for a DLL name (the mapping, without any search). The text lives as
// long as the process.
const char* mappedLibraryName(LPCSTR dllName);

namespace testing {
// Hide or show one DLL name, as if the library were not installed.
void setLibraryMissing(LPCSTR dllName, bool missing);
} // namespace testing

} // namespace plat
