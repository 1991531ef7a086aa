// Other processes of the machine, read from /proc: open one by id and ask for its executable's
// path (the callto library names the process a window message came from with it).
#pragma once

#include "plat/types.h"

namespace plat {

constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_VM_READ = 0x0010;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

// The access rights are not checked. Fails with ERROR_INVALID_PARAMETER for a process that does not
// exist (and for id 0), and with ERROR_ACCESS_DENIED for one of another user unless this process
// runs as root. Closed with CloseHandle.
HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD processId);
// The executable's path (module must be null). Returns its length, or 0 with the last error set:
// ERROR_INVALID_PARAMETER once the process has gone, ERROR_ACCESS_DENIED where its /proc entry may
// not be read. A path that does not fit is cut to size - 1 characters and terminated, and the call
// returns size - 1 with ERROR_INSUFFICIENT_BUFFER.
DWORD K32GetModuleFileNameExA(HANDLE process, HMODULE module, LPSTR fileName, DWORD size);
DWORD GetCurrentProcessId();

} // namespace plat
