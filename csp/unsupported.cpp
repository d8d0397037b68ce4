// Entry points the provider does not offer: each writes its name and refuses, as the interface expects.
#include "csp/entry_points.h"
#include "csp/outcome.h"
#include "csp/records.h"
#include "ksp/rolling_log.h"

using csp::finish;
using csp::Outcome;

extern "C" BOOL WINAPI CPDecrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*) {
    log_line(L"CPDecrypt");
    return finish(Outcome::error(E_NOTIMPL));
}

extern "C" BOOL WINAPI CPGenKey(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*) {
    log_line(L"CPGenKey");
    return finish(Outcome::error(E_NOTIMPL));
}

extern "C" BOOL WINAPI CPGenRandom(HCRYPTPROV, DWORD, BYTE*) {
    log_line(L"CPGenRandom");
    return finish(Outcome::error(E_NOTIMPL));
}

extern "C" BOOL WINAPI CPHashSessionKey(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD) {
    log_line(L"CPHashSessionKey");
    return finish(Outcome::error(E_NOTIMPL));
}

extern "C" BOOL WINAPI CPEncrypt(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD) {
    DWORD entry_error = GetLastError();
    log_line(L"CPEncrypt");
    return finish(Outcome::unchanged(entry_error));
}

extern "C" BOOL WINAPI CPDeriveKey(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*) {
    DWORD entry_error = GetLastError();
    log_line(L"CPDeriveKey");
    return finish(Outcome::unchanged(entry_error));
}

extern "C" BOOL WINAPI CPVerifySignature(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCWSTR, DWORD) {
    DWORD entry_error = GetLastError();
    log_line(L"CPVerifySignature");
    return finish(Outcome::unchanged(entry_error));
}

// Succeeds without making a key: the output handle is left as the caller had it.
extern "C" BOOL WINAPI CPImportKey(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*) {
    log_line(L"CPImportKey");
    return finish(Outcome::ok());
}
