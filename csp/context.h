// Provider contexts: the record behind an HCRYPTPROV and how it is given back.
#pragma once

#include "csp/records.h"

namespace csp {

// The record behind a provider handle; null for the zero handle.
inline CSP_CONTEXT* context_of(HCRYPTPROV hProv) {
    return reinterpret_cast<CSP_CONTEXT*>(hProv);
}

// The context's hash and key lists are shared by every thread that uses the context: they are
// read (and the records in them used) under the shared lock, changed under the exclusive one. A
// null context has no lists to guard.
class ListsLock {
public:
    enum class Mode { shared, exclusive };

    ListsLock(CSP_CONTEXT* context, Mode mode)
        : lock_(context != nullptr ? &context->lists_lock : nullptr), mode_(mode) {
        if (lock_ == nullptr) return;
        if (mode_ == Mode::shared) {
            AcquireSRWLockShared(lock_);
        } else {
            AcquireSRWLockExclusive(lock_);
        }
    }
    ~ListsLock() {
        if (lock_ == nullptr) return;
        if (mode_ == Mode::shared) {
            ReleaseSRWLockShared(lock_);
        } else {
            ReleaseSRWLockExclusive(lock_);
        }
    }
    ListsLock(const ListsLock&) = delete;
    ListsLock& operator=(const ListsLock&) = delete;

private:
    SRWLOCK* lock_;
    Mode mode_;
};

// CPReleaseContext's two lines, which close a context's part of the log.
void log_release();

// Gives a context back as CPReleaseContext does: the delegate (when there is one) and the context's
// private heap with everything in it. Returns the delegate release's outcome,
// its last error saved in *error.
BOOL give_back_context(CSP_CONTEXT* context, DWORD* error);

}  // namespace csp
