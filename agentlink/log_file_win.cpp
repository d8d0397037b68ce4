// The providers' kept day's file (log_file_win.h).
#include "agentlink/log_file_win.h"

#include <cwchar>

#include "agentlink/log_lines.h"

namespace agentlink {
namespace {

// Append-only: without FILE_WRITE_DATA every write goes to the end of the file. Reading is asked
// for only because a byte-range lock needs it (append_whole).
constexpr DWORD APPEND_ACCESS = FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES;
constexpr DWORD SHARED_WITH_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_existing(const wchar_t* path) {
    return CreateFileW(path, APPEND_ACCESS, SHARED_WITH_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr);
}

// The last part of a path, after its last backslash.
const wchar_t* file_name_of(const wchar_t* path) {
    const wchar_t* slash = std::wcsrchr(path, L'\\');
    return slash != nullptr ? slash + 1 : path;
}

// An ordinary file that is the one asked for: not a reparse point or a directory, and not reached
// through a link that names another file (where links are not reparse points, as under Wine, the
// name the file really has tells).
bool is_the_log_file(HANDLE file, const wchar_t* path) {
    FILE_ATTRIBUTE_TAG_INFO info;
    if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info) ||
        (info.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return false;
    }
    wchar_t real[1100];
    const DWORD n = GetFinalPathNameByHandleW(file, real, 1100, FILE_NAME_NORMALIZED);
    return n > 0 && n < 1100 && _wcsicmp(file_name_of(real), file_name_of(path)) == 0;
}

// Opens the day's file for appending only, so that every write lands whole at its end whatever
// other processes write at the same moment. A link in its place is never followed: opened as
// itself (FILE_FLAG_OPEN_REPARSE_POINT) and refused; a new file is made only where nothing stands,
// so a link that points nowhere cannot have its target made.
HANDLE open_for_append(const wchar_t* path) {
    HANDLE file = open_existing(path);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
        file = CreateFileW(path, APPEND_ACCESS, SHARED_WITH_ALL, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        // Another writer may have made it in between.
        if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) file = open_existing(path);
    }
    if (file != INVALID_HANDLE_VALUE && !is_the_log_file(file, path)) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// Writes lines at the end of the file in one write. Windows appends each write of an
// append-only handle whole; Wine finds the end and then writes there, so that two processes can
// write at the same place. Writers therefore take turns by a lock on one byte far beyond any end
// the file will have (so that it never stands in an append's way). The wait is bounded: a writer
// that cannot get its turn writes all the same rather than hold its caller.
void append_whole(HANDLE file, const char* lines, DWORD size) {
    OVERLAPPED turn{};
    turn.Offset = 0xFFFFFFFF;
    turn.OffsetHigh = 0x7FFFFFFF;
    bool locked = false;
    for (int attempt = 0; attempt < 200 && !locked; ++attempt) {
        locked = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &turn) != 0;
        if (!locked) Sleep(attempt < 10 ? 0 : 1);
    }
    DWORD written = 0;
    WriteFile(file, lines, size, &written, nullptr);
    if (locked) UnlockFileEx(file, 0, 1, 0, &turn);
}

// A file the user has removed since it was opened.
bool removed(HANDLE file) {
    FILE_STANDARD_INFO info;
    return !GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) || info.NumberOfLinks == 0 ||
           info.DeletePending;
}

}  // namespace

void WindowsLogFile::append(const wchar_t* path, std::string_view lines) noexcept {
    if (lines.empty()) return;
    const ULONGLONG now = GetTickCount64();
    if (file_ != nullptr && (std::wcscmp(path, path_) != 0 ||
                             now - opened_at_ >= static_cast<ULONGLONG>(LOOK_AGAIN_MS) || removed(file_))) {
        release();
    }
    if (file_ == nullptr) {
        if (std::wcslen(path) >= PATH_CHARS) return;
        HANDLE file = open_for_append(path);
        if (file == INVALID_HANDLE_VALUE) return;
        file_ = file;
        opened_at_ = now;
        std::wcscpy(path_, path);
    }
    append_whole(file_, lines.data(), static_cast<DWORD>(lines.size()));
}

void WindowsLogFile::release() noexcept {
    if (file_ != nullptr) CloseHandle(file_);
    file_ = nullptr;
}

}  // namespace agentlink
