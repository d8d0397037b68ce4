// The log front end both platforms share: what a line looks like (stamp, text, line end), which
// day's file it goes to and when the file's path is looked at again (the rotation rule), and the
// lines one call holds back for one write. The token module's log (pkcs11/diagnostic_log.h) and
// the Windows providers' log (rolling_log_win.h) use it over their file sinks
// (log_file_posix.h, log_file_win.h). Plain text work: nothing here touches a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <string_view>

namespace agentlink {

// The two fixed forms the outside sees, byte for byte:
// - token module: "DD-MM-YYYY HH:MM:SS text\n" in $HOME/.korvalin/log/korvalin-p11.YYYY-MM-DD.log,
//   the day being the day the log was made (the module keeps writing to its loading day's file);
// - Windows providers: "YYYY-MM-DD HH:MM:SS text\r\n" in
//   %USERPROFILE%\.korvalin\log\rolling-log-<kind>-YYYY-MM-DD.log, the day being each line's.
enum class LogForm { token_module, providers };

// Whether the day's file is chosen again for every line (else once, when the log is made).
constexpr bool file_follows_each_line(LogForm form) { return form == LogForm::providers; }

// How long a file sink writes through what it opened before it looks at the path again: a file
// renamed away (rotated) or removed is never written to for longer.
constexpr std::int64_t LOOK_AGAIN_MS = 1000;

struct LocalTime {
    int year, month, day, hour, minute, second;
};

// The local time of `utc` when the zone is `offset_seconds` east of UTC, by arithmetic alone.
LocalTime civil_time(std::int64_t utc, long offset_seconds) noexcept;

// The local time for log lines. The C library's time-zone code takes a process-wide lock that a
// forked child inherits held if a parent thread was inside it at the fork, and so may this clock's
// own lock: in any process but the one it was made in, and in a clock made for a forked child, the
// library is never called and the offset the parent's clock saw last is applied by hand, with no
// lock (only the forking thread lives on there, so nothing changes it). Otherwise the offset is
// kept behind the clock's lock.
class LogClock {
public:
    LogClock() noexcept;
    LogClock(const LogClock&) = delete;
    LogClock& operator=(const LogClock&) = delete;

    struct ForkedChild {};
    LogClock(const LogClock& parent, ForkedChild) noexcept;

    LocalTime now() const noexcept;

private:
    mutable std::mutex lock_;
    mutable long offset_ = 0;  // the zone's offset last seen, in seconds east of UTC
    const long process_;       // the process the clock was made in
    const bool by_library_ = true;
};

// The local time now, asked of the C library each time: for logs in processes that do not fork
// (the Windows providers).
LocalTime local_time_now() noexcept;

// The file name of `day`'s log ("korvalin-p11.2024-03-05.log", "rolling-log-ksp-2025-03-07.log");
// `kind` names the provider ("ksp", "csp") and is not used by the token module. Written into
// `out` with its zero; the length, or 0 when it does not fit.
std::size_t day_file_name(LogForm form, const char* kind, const LocalTime& day, char* out,
                          std::size_t capacity) noexcept;

// The stamp that opens a line, with its separating space.
inline constexpr std::size_t STAMP_MAX = 20;
std::size_t write_stamp(LogForm form, const LocalTime& when, char* out) noexcept;

std::string_view line_end(LogForm form) noexcept;

// One call's lines, held for one write: whole and in order, never with another writer's line inside
// them. They are written when the call ends or before it waits for the agent (the caller's
// write_held), before a line for another file, and before a line that would not fit; a line
// bigger than the whole block is written alone. Fixed storage, so a log with static storage
// needs no constructor nor destructor.
template <std::size_t Capacity>
class HeldLines {
public:
    // Holds `line`, writing what was held first when the line does not fit beside it;
    // `write(text)` writes text in one write. The caller writes the held lines first when the
    // line is for another file.
    template <typename Write>
    void hold(std::string_view line, Write&& write) noexcept {
        if (!can_hold(line.size())) {
            write_held(write);
            write(line);
            return;
        }
        hold_parts({line}, write);
    }

    // Whether a line this long is held at all (a longer one is written alone).
    static constexpr bool can_hold(std::size_t size) noexcept { return size <= Capacity; }

    // Holds a line given in parts, so that it need not be put together first; the line must be
    // one that can_hold.
    template <typename Write>
    void hold_parts(std::initializer_list<std::string_view> parts, Write&& write) noexcept {
        std::size_t size = 0;
        for (std::string_view part : parts) size += part.size();
        if (size_ + size > Capacity) write_held(write);
        for (std::string_view part : parts) {
            for (char c : part) text_[size_++] = c;
        }
    }

    template <typename Write>
    void write_held(Write&& write) noexcept {
        if (size_ == 0) return;
        write(std::string_view(text_, size_));
        size_ = 0;
    }

    bool empty() const noexcept { return size_ == 0; }

private:
    char text_[Capacity];  // not cleared: only the first size_ bytes are ever read
    std::size_t size_ = 0;
};

}  // namespace agentlink
