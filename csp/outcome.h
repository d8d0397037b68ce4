// How every entry point ends: TRUE, or FALSE with the thread's last error chosen here.
#pragma once

#include <windows.h>

namespace csp {

class Outcome {
public:
    static Outcome ok() { return Outcome(Kind::Ok, 0); }
    // FALSE with `code` as the last error.
    static Outcome error(DWORD code) { return Outcome(Kind::Error, code); }
    // FALSE without a last error of its own (the interface says some refusals set none): the value
    // the caller had on entry, saved before any logging, is put back.
    static Outcome unchanged(DWORD entry_error) { return Outcome(Kind::Error, entry_error); }
    // The result of a platform call, with the last error it left (saved before any logging).
    static Outcome from_call(BOOL result, DWORD saved_error) {
        return result ? ok() : Outcome(Kind::Error, saved_error);
    }

    bool succeeded() const { return kind_ == Kind::Ok; }
    DWORD code() const { return code_; }

private:
    enum class Kind { Ok, Error };
    Outcome(Kind kind, DWORD code) : kind_(kind), code_(code) {}
    Kind kind_;
    DWORD code_;
    friend BOOL finish(Outcome outcome);
};

// The one place that turns an outcome into the interface's BOOL and last error.
BOOL finish(Outcome outcome);

}  // namespace csp
