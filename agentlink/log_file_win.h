// The Windows file sink under the log front end (log_lines.h): the providers' day's file, opened
// append-only with CreateFileW so that each write lands whole at its end whatever other processes
// write, never through a link, and kept open between writes. It is opened again by its path when
// the path changes (a new day or profile), when the file has been removed, and once it has been
// open for the front end's LOOK_AGAIN_MS (a call that waited for the user's confirmation), so that
// a file renamed or removed is never written to for longer. Failures are silent. Not thread-safe:
// its user keeps it behind a lock. Zero-initialised storage is a sink with no file open.
#pragma once

#include <windows.h>

#include <string_view>

namespace agentlink {

class WindowsLogFile {
public:
    // Writes `lines` in one write at the end of the file at `path` (at most PATH_CHARS - 1
    // characters).
    void append(const wchar_t* path, std::string_view lines) noexcept;

    // Lets the kept file go.
    void release() noexcept;

    static constexpr unsigned PATH_CHARS = 1024;

private:
    HANDLE file_;  // null when none is open
    ULONGLONG opened_at_;
    wchar_t path_[PATH_CHARS];
};

}  // namespace agentlink
