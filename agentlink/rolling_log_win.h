// The rolling diagnostic log of the Windows providers, a user of the shared log front end
// (log_lines.h): one file a day under %USERPROFILE%\.korvalin\log, named
// rolling-log-<kind>-YYYY-MM-DD.log, where <kind> ("ksp" or "csp") names the module that writes it.
//
// The lines of one call into the module are written together, in one write, when the call
// returns (close) or before it waits for the agent (flush): whole and in order, and never with a
// line of another process inside them. The day's file is kept open for them by the Windows file
// sink (log_file_win.h) and let go by close. A failure to log is silent. Lines are UTF-8 with
// CR LF line ends. Logging never changes the thread's last-error value.
#pragma once

#include <windows.h>

#include "agentlink/log_file_win.h"
#include "agentlink/log_lines.h"

namespace agentlink {

class RollingLog {
public:
    explicit RollingLog(const char* kind) : kind_(kind) {}

    // Writes "YYYY-MM-DD HH:MM:SS message" as one line.
    void line(const wchar_t* message) const noexcept;

    // Formats into 1024 wide characters (a longer message is cut) and writes it as one line.
    // Use %ls for wide and %hs for narrow strings: a bare %s means different things in the two
    // runtimes.
    void format(const wchar_t* format, ...) const noexcept;

    // Writes prefix followed by UTF-8 text (a request or a reply), cut to one line.
    void utf8(const wchar_t* prefix, const char* text) const noexcept;

    // Writes the system's description of a Windows error code as a line of its own.
    void system_message(unsigned long code) const noexcept;

    // Writes the lines logged so far: before a call waits for the agent.
    void flush() const noexcept;

    // Writes the lines logged so far and lets the kept file go: at the end of every call into the
    // module, and when it is unloaded.
    void close() const noexcept;

private:
    // The lines not yet written, the day's file they are for, and the sink; every access under
    // `lock`.
    struct Kept {
        SRWLOCK lock;
        HeldLines<8192> held;
        wchar_t held_path[WindowsLogFile::PATH_CHARS];
        WindowsLogFile file;
    };

    void append(const wchar_t* path, std::string_view line) const noexcept;
    void write_held() const noexcept;  // under the lock

    const char* kind_;
    mutable Kept kept_{};
};

}  // namespace agentlink
