// Provider contexts: the record behind an HCRYPTPROV and how it is given back.
#pragma once

#include "csp/records.h"

namespace csp {

// The record behind a provider handle; null for the zero handle.
inline CSP_CONTEXT* context_of(HCRYPTPROV hProv) {
    return reinterpret_cast<CSP_CONTEXT*>(hProv);
}

// CPReleaseContext's two lines, which close a context's part of the log.
void log_release();

// Gives a context back as CPReleaseContext does: the delegate (when there is one) and the context's
// private heap with everything in it. Returns the delegate release's outcome,
// its last error saved in *error.
BOOL give_back_context(CSP_CONTEXT* context, DWORD* error);

}  // namespace csp
