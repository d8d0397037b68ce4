#include "agentlink/log_lines.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace agentlink {
namespace {

// Two digits, or four for the year (strftime is avoided like localtime_r: see LogClock).
char* put_number(char* out, int value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
    return out + digits;
}

char* put_date(char* out, const LocalTime& day) {
    out = put_number(out, day.year, 4);
    *out++ = '-';
    out = put_number(out, day.month, 2);
    *out++ = '-';
    return put_number(out, day.day, 2);
}

long current_process() {
#ifdef _WIN32
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

}  // namespace

LocalTime civil_time(std::int64_t utc, long offset_seconds) noexcept {
    // Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
    const long long local = static_cast<long long>(utc) + offset_seconds;
    long long days = local / 86400, seconds = local % 86400;
    if (seconds < 0) seconds += 86400, --days;
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0)), static_cast<int>(month),
            static_cast<int>(doy - (153 * mp + 2) / 5 + 1), static_cast<int>(seconds / 3600),
            static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60)};
}

LogClock::LogClock() noexcept : process_(current_process()) {}

LogClock::LogClock(const LogClock& parent, ForkedChild) noexcept
    : offset_(parent.offset_), process_(current_process()), by_library_(false) {}

namespace {

// The C library's local time of `now` and the zone's offset then; false when it has none.
bool library_local_time(std::time_t now, LocalTime& local, long& offset) {
    std::tm parts{};
#ifdef _WIN32
    if (localtime_s(&parts, &now) != 0) return false;
    (void)offset;  // only a forked child needs it, and Windows has no fork
#else
    if (localtime_r(&now, &parts) == nullptr) return false;
    offset = parts.tm_gmtoff;
#endif
    local = {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
    return true;
}

}  // namespace

LocalTime LogClock::now() const noexcept {
    const std::time_t now = std::time(nullptr);
    if (!by_library_ || current_process() != process_) return civil_time(now, offset_);
    std::lock_guard<std::mutex> guard(lock_);
    LocalTime local{};
    if (library_local_time(now, local, offset_)) return local;
    return civil_time(now, offset_);
}

LocalTime local_time_now() noexcept {
    const std::time_t now = std::time(nullptr);
    LocalTime local{};
    long offset = 0;
    return library_local_time(now, local, offset) ? local : civil_time(now, 0);
}

std::size_t day_file_name(LogForm form, const char* kind, const LocalTime& day, char* out,
                          std::size_t capacity) noexcept {
    const bool token = form == LogForm::token_module;
    const char* head = token ? "korvalin-p11." : "rolling-log-";
    const std::size_t head_size = std::strlen(head);
    const std::size_t kind_size = token || kind == nullptr ? 0 : std::strlen(kind);
    const std::size_t size = head_size + (token ? 0 : kind_size + 1) + 10 + 4;
    if (size + 1 > capacity) return 0;
    char* at = out;
    std::memcpy(at, head, head_size);
    at += head_size;
    if (!token) {
        std::memcpy(at, kind, kind_size);
        at += kind_size;
        *at++ = '-';
    }
    at = put_date(at, day);
    std::memcpy(at, ".log", 5);
    return size;
}

std::size_t write_stamp(LogForm form, const LocalTime& when, char* out) noexcept {
    char* at = out;
    if (form == LogForm::token_module) {
        at = put_number(at, when.day, 2);
        *at++ = '-';
        at = put_number(at, when.month, 2);
        *at++ = '-';
        at = put_number(at, when.year, 4);
    } else {
        at = put_date(at, when);
    }
    *at++ = ' ';
    at = put_number(at, when.hour, 2);
    *at++ = ':';
    at = put_number(at, when.minute, 2);
    *at++ = ':';
    at = put_number(at, when.second, 2);
    *at++ = ' ';
    return static_cast<std::size_t>(at - out);
}

std::string_view line_end(LogForm form) noexcept {
    return form == LogForm::token_module ? std::string_view("\n") : std::string_view("\r\n");
}

}  // namespace agentlink
