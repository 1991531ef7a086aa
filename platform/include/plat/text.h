// Conversion between UTF-8 and UTF-16 with the Windows calls' shapes. The only code pages are
// CP_UTF8 and CP_ACP, and the ANSI code page (CP_ACP) is UTF-8 here, so the two convert alike; they
// differ only in the default-character arguments of WideCharToMultiByte.
#pragma once

#include "plat/types.h"

namespace plat {

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

// Both calls return the number of units written (or, with an output size of 0, needed), or 0 with
// the last error set. An input length of -1 means NUL-terminated input, the terminator converted
// and counted. Nothing is written past the caller's buffer: one too small fails with
// ERROR_INSUFFICIENT_BUFFER. Invalid input (a bad UTF-8 sequence, a lone surrogate) becomes U+FFFD,
// as on Windows, or fails with ERROR_NO_UNICODE_TRANSLATION when flags ask for that. Another code
// page, an input length of 0 or a null pointer fail with ERROR_INVALID_PARAMETER; flags other than
// the *_ERR_INVALID_CHARS one with ERROR_INVALID_FLAGS (1004).
//
// WideCharToMultiByte: with CP_UTF8, defaultChar and usedDefault must be null, as on Windows
// (ERROR_INVALID_PARAMETER). With CP_ACP they are accepted, but the default character is never
// used (U+FFFD replaces a lone surrogate); *usedDefault tells whether anything was replaced.
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* wide, int cch, char* out, int cb,
                        const char* defaultChar, BOOL* usedDefault);
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* mb, int cb, WCHAR* out, int cch);
constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

} // namespace plat
