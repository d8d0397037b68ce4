// How a provider operation ends: an agentlink::Outcome, whose code is the SECURITY_STATUS returned
// and which says whether the thread's last-error value carries it too (some failures set it,
// others only return it). Every entry point hands its outcome to finish(), the one place where
// the last-error value is set, and where the call's log file is let go.
#pragma once

#include "agentlink/outcome_win.h"
#include "ksp/log.h"
#include "ksp/ncrypt_provider.h"

namespace ksp {

using Outcome = agentlink::Outcome;

inline SECURITY_STATUS finish(Outcome outcome) {
    rolling_log.close();  // the call's lines are written
    outcome.apply_last_error();
    return static_cast<SECURITY_STATUS>(outcome.code());
}

}  // namespace ksp
