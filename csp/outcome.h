// How every entry point ends: an agentlink::Outcome turned into TRUE, or FALSE with the thread's
// last error that the outcome carries.
#pragma once

#include <windows.h>

#include "agentlink/outcome_win.h"
#include "csp/log.h"

namespace csp {

using Outcome = agentlink::Outcome;

// FALSE with no last error of its own: the interface says some refusals set none.
inline Outcome false_alone() { return Outcome::refuse(0); }

// A delegate call's result, read at once: its last error on failure, NTE_FAIL should it have
// left none, so a refusal never reaches the caller without a code.
inline Outcome delegate_outcome(BOOL result) {
    const DWORD error = GetLastError();
    if (result) return Outcome::ok();
    return Outcome::fail(error != 0 ? error : static_cast<DWORD>(NTE_FAIL));
}

// The one place that turns an outcome into the interface's BOOL and last error, at the end of
// every entry point: the call's log file is let go there too.
inline BOOL finish(Outcome outcome) {
    rolling_log.close();
    outcome.apply_last_error();
    return outcome.succeeded() ? TRUE : FALSE;
}

}  // namespace csp
