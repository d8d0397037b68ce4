// The token module's diagnostic log, a user of the shared log front end (agentlink/log_lines.h):
// one file per day of loading, $HOME/.korvalin/log/korvalin-p11.<date>.log, kept open between lines
// by the POSIX file sink (agentlink/log_file_posix.h)
// (never through a symbolic link, private, written only while it is a regular file of this
// process's user with that one name). Error lines also go to standard error behind
// "KORVALIN --> ". Logging never fails towards the caller: a line that cannot be written is dropped.
//
// While a `LogBatch` is open on a thread, that thread's lines for the log are held and written
// together, in order and whole, when the batch closes or is flushed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <p11-kit/pkcs11.h>

#include "agentlink/log_file_posix.h"
#include "agentlink/log_lines.h"

namespace korvalin {

class DiagnosticLog {
public:
    DiagnosticLog();
    // A log of its own on `log_path` (a forked child's, on its parent's file).
    explicit DiagnosticLog(std::string log_path);

    // The log of a forked child of this log's process: the same file through a lock of its own,
    // and a clock that takes none of the C library's locks (agentlink::LogClock).
    DiagnosticLog for_forked_child() const;

    const std::string& path() const;

    void log(const std::string& message) const noexcept;
    // Writes the lines this thread's open batch holds for this log.
    void flush() const noexcept;
    void log_debug(const std::string& message) const noexcept;
    // The line head + rest, with no text built for it first.
    void log_debug(std::string_view head, std::string_view rest) const noexcept;
    void log_error(const std::string& message) const noexcept;

    // One debug line describing a template entry; values are shown only when asked and present.
    void log_attribute(const CK_ATTRIBUTE& attribute, bool show_value) const noexcept;
    void log_mechanism(CK_MECHANISM_TYPE type) const noexcept;

private:
    friend class LogBatch;
    void write_line(std::string_view head, std::string_view rest) const noexcept;

    // What copies share: they write to the same file with the same clock.
    struct Shared {
        Shared();  // on today's file under HOME
        explicit Shared(std::string log_path) : file(std::move(log_path)) {}
        Shared(const Shared& parent, agentlink::LogClock::ForkedChild child)
            : clock(parent.clock, child), file(parent.file.path()) {}
        const agentlink::LogClock clock;
        const agentlink::LogFile file;
    };
    explicit DiagnosticLog(std::shared_ptr<const Shared> shared);
    std::shared_ptr<const Shared> shared_;
};

// Holds this thread's lines for `log` until it is destroyed or flushed: one call's lines go out
// in one write. Only the outermost batch of a thread holds lines.
class LogBatch {
public:
    explicit LogBatch(const DiagnosticLog& log) noexcept;
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;

private:
    friend class DiagnosticLog;
    // Past this much the held lines are written before more are added.
    static constexpr std::size_t HELD_MAX = 16384;
    using Held = agentlink::HeldLines<HELD_MAX>;

    const agentlink::LogFile* file_ = nullptr;  // null: another batch was already open
    std::unique_ptr<Held> held_;                // made at the first line
};

// Upper-case hexadecimal of `length` bytes in a malloc'd, zero-terminated block; null when memory
// runs out or the text's size would not fit a size_t (nothing is read then). The caller frees it.
char* byte_ptr_to_hex(const unsigned char* data, std::size_t length);

// The line log_attribute writes (without time stamp), for callers that need it as text.
std::string describe_attribute(const CK_ATTRIBUTE& attribute, bool show_value);

}  // namespace korvalin
