#include "ksp/request.h"

#include <cstring>
#include <string_view>

#include "agentlink/program_path_win.h"
#include "agentlink/request_line.h"
#include "ksp/rolling_log.h"

namespace ksp {

Request::Request() noexcept {
    std::memcpy(text_, "KSP", 4);
    used_ = 3;
}

bool Request::open_field() noexcept {
    if (problem_ != Problem::None) return false;
    if (used_ + 2 > REQUEST_SIZE) {
        problem_ = Problem::TooLong;
        return false;
    }
    text_[used_++] = '|';
    text_[used_] = 0;
    return true;
}

void Request::check_from(std::size_t start) noexcept {
    if (problem_ == Problem::None && !agentlink::field_is_safe(std::string_view(text_ + start, used_ - start))) {
        problem_ = Problem::UnsafeField;
    }
}

void Request::add(const char* ours) noexcept { add_outside(ours); }

void Request::add_outside(const char* utf8) noexcept {
    if (!open_field()) return;
    std::size_t start = used_;
    std::size_t length = utf8 != nullptr ? std::strlen(utf8) : 0;
    if (used_ + length + 1 > REQUEST_SIZE) {
        problem_ = Problem::TooLong;
        return;
    }
    std::memcpy(text_ + used_, utf8, length);
    used_ += length;
    text_[used_] = 0;
    check_from(start);
}

void Request::add_outside(const wchar_t* text) noexcept {
    if (!open_field()) return;
    std::size_t start = used_;
    bool fits = agentlink::utf8_from_wide(text, text_ + used_, REQUEST_SIZE - used_);
    used_ += std::strlen(text_ + used_);
    if (!fits) {
        problem_ = Problem::TooLong;
        return;
    }
    check_from(start);
}

Outcome refuse_request(const wchar_t* caller, Request::Problem problem) noexcept {
    log_format(problem == Request::Problem::TooLong ? L"%ls: Request too long ERROR"
                                                    : L"%ls: Field not allowed in a request ERROR",
               caller);
    return refuse(NTE_INVALID_PARAMETER);
}

}  // namespace ksp
