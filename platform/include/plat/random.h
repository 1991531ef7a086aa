// CryptoAPI random numbers over getrandom(2). A context is only a token: the container, provider,
// provider type and flags of CryptAcquireContextA are not looked at, and every call gives a new
// context. Failures of the system, and the forced ones below, report NTE_FAIL (0x80090020).
#pragma once

#include "plat/types.h"

namespace plat {

using HCRYPTPROV = ULONG_PTR;
constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000u;

BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD provType, DWORD flags);
BOOL CryptGenRandom(HCRYPTPROV prov, DWORD len, BYTE* buffer);
// Nonzero flags fail with ERROR_INVALID_PARAMETER after the context is released, as on Windows.
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);

namespace testing {
// Makes the next CryptAcquireContextA / CryptGenRandom fail.
void failNextAcquire();
void failNextGenRandom();
// Contexts acquired and not yet released.
int openContextCount();
} // namespace testing

} // namespace plat
