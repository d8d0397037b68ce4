// How a provider operation ends: the status it returns and whether the thread's last-error value
// carries that status too (some failures set it, others only return it). Every entry point hands
// its outcome to finish(), the one place that touches the last-error value.
#pragma once

#include "ksp/ncrypt_provider.h"

namespace ksp {

struct Outcome {
    SECURITY_STATUS status;
    bool sets_last_error;
};

inline Outcome ok() { return {ERROR_SUCCESS, false}; }
// Returned only.
inline Outcome refuse(SECURITY_STATUS status) { return {status, false}; }
// Returned and set as the thread's last-error value.
inline Outcome fail(SECURITY_STATUS status) { return {status, true}; }

inline SECURITY_STATUS finish(Outcome outcome) {
    if (outcome.sets_last_error) SetLastError(static_cast<DWORD>(outcome.status));
    return outcome.status;
}

}  // namespace ksp
