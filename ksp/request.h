// A KSP request line built in its fixed 1024-byte buffer. Texts from outside (key names, hash
// algorithm ids, the program path) travel as UTF-8 and are checked: one that would break the line
// (a "|", CR, LF or NUL) or a line that would not fit is never sent.
#pragma once

#include <cstddef>

#include "ksp/status.h"

namespace ksp {

inline constexpr std::size_t REQUEST_SIZE = 1024;

class Request {
public:
    enum class Problem { None, TooLong, UnsafeField };

    Request() noexcept;  // "KSP", then each added field behind a "|"

    void add(const char* ours) noexcept;           // fixed texts and numbers of this module
    void add_outside(const char* utf8) noexcept;   // narrow text from outside
    void add_outside(const wchar_t* text) noexcept;

    Problem problem() const noexcept { return problem_; }
    const char* text() const noexcept { return text_; }

private:
    bool open_field() noexcept;
    void check_from(std::size_t start) noexcept;

    char text_[REQUEST_SIZE];
    std::size_t used_ = 0;
    Problem problem_ = Problem::None;
};

// Logs why the request was refused ("<caller>: ..."); the operation fails with
// NTE_INVALID_PARAMETER without contacting the agent.
Outcome refuse_request(const wchar_t* caller, Request::Problem problem) noexcept;

}  // namespace ksp
