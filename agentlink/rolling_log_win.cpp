#include "agentlink/rolling_log_win.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "agentlink/program_path_win.h"

namespace agentlink {
namespace {

constexpr std::size_t LINE_CHARS = 1024;

// Opening the file sets the thread's last-error value (even on success: "already exists"); a
// caller's value must survive its log lines.
class KeepLastError {
public:
    KeepLastError() : saved_(GetLastError()) {}
    ~KeepLastError() { SetLastError(saved_); }

private:
    DWORD saved_;
};

// Formats the line for `message` into `line` and the day's path into `path`; false when there is
// no profile or the path does not fit (a path that does not fit would name another file).
bool prepare_line(const char* kind, const wchar_t* message, wchar_t (&path)[WindowsLogFile::PATH_CHARS], char* line,
                  std::size_t capacity, DWORD& size) {
    if (message == nullptr) message = L"";
    // The wide environment, so a profile path outside the ANSI code page still works.
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    if (profile == nullptr) return false;

    // The day's file is chosen again for every line (file_follows_each_line).
    const LocalTime now = local_time_now();
    char name[64];
    if (day_file_name(LogForm::providers, kind, now, name, sizeof name) == 0) return false;
    int n = _snwprintf(path, WindowsLogFile::PATH_CHARS, L"%ls\\.korvalin\\log\\%hs", profile, name);
    if (n < 0 || n >= static_cast<int>(WindowsLogFile::PATH_CHARS)) return false;
    path[WindowsLogFile::PATH_CHARS - 1] = 0;

    std::size_t used = write_stamp(LogForm::providers, now, line);
    const std::string_view end = line_end(LogForm::providers);
    agentlink::utf8_from_wide(message, line + used, capacity - used - end.size());
    used += std::strlen(line + used);
    std::memcpy(line + used, end.data(), end.size());
    size = static_cast<DWORD>(used + end.size());
    return true;
}

}  // namespace

void RollingLog::line(const wchar_t* message) const noexcept {
    KeepLastError keep;
    wchar_t path[WindowsLogFile::PATH_CHARS];
    char line[STAMP_MAX + LINE_CHARS * 3 + 3];
    DWORD size = 0;
    if (prepare_line(kind_, message, path, line, sizeof line, size)) append(path, std::string_view(line, size));
}

void RollingLog::append(const wchar_t* path, std::string_view line) const noexcept {
    AcquireSRWLockExclusive(&kept_.lock);
    if (!kept_.held.empty() && std::wcscmp(path, kept_.held_path) != 0) write_held();
    std::wcscpy(kept_.held_path, path);
    kept_.held.hold(line, [this](std::string_view lines) { kept_.file.append(kept_.held_path, lines); });
    ReleaseSRWLockExclusive(&kept_.lock);
}

void RollingLog::write_held() const noexcept {
    kept_.held.write_held([this](std::string_view lines) { kept_.file.append(kept_.held_path, lines); });
}

void RollingLog::flush() const noexcept {
    KeepLastError keep;
    AcquireSRWLockExclusive(&kept_.lock);
    write_held();
    ReleaseSRWLockExclusive(&kept_.lock);
}

void RollingLog::close() const noexcept {
    KeepLastError keep;
    AcquireSRWLockExclusive(&kept_.lock);
    write_held();
    kept_.file.release();
    ReleaseSRWLockExclusive(&kept_.lock);
}

void RollingLog::system_message(unsigned long code) const noexcept {
    KeepLastError keep;
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_ALLOCATE_BUFFER,
                             nullptr, code, 0x0400, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0 || text == nullptr) {
        // No text for this code: the number still tells the reader something.
        this->format(L"Unknown error %lu", code);
        return;
    }
    line(text);
    LocalFree(text);
}

void RollingLog::utf8(const wchar_t* prefix, const char* text) const noexcept {
    wchar_t wide[LINE_CHARS];
    int n = MultiByteToWideChar(CP_UTF8, 0, text != nullptr ? text : "", -1, wide, LINE_CHARS);
    if (n <= 0) wide[0] = 0;
    wide[LINE_CHARS - 1] = 0;
    format(L"%ls%ls", prefix, wide);
}

void RollingLog::format(const wchar_t* format, ...) const noexcept {
    if (format == nullptr) return;
    wchar_t message[LINE_CHARS];
    std::va_list args;
    va_start(args, format);
    int n = _vsnwprintf(message, LINE_CHARS, format, args);
    va_end(args);
    // The runtimes disagree on what a cut leaves behind: always end inside the buffer.
    message[LINE_CHARS - 1] = 0;
    if (n < 0 && message[0] == 0) return;
    line(message);
}

}  // namespace agentlink
