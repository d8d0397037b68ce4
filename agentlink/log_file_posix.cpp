// The token module's kept log file (log_file_posix.h).
#include "agentlink/log_file_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace agentlink {
namespace {

// What the checks need to know of a file.
struct FileInfo {
    dev_t device;
    ino_t inode;
    mode_t mode;
    uid_t owner;
    nlink_t links;
};

// Of the descriptor fd, or (with a path) of what the path names itself, links not followed. Asked
// without its times: on Linux a file whose change time was read has its next write stamp the
// file afresh (a journal entry), which made every line cost half again as much. Where statx is
// missing or refused (an old kernel, a sandbox's filter), the plain call.
bool file_info(int fd, const char* path, FileInfo& info) {
    const bool of_descriptor = path[0] == '\0';
#ifdef STATX_BASIC_STATS
    struct statx found;
    const unsigned mask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_UID | STATX_NLINK;
    if (statx(fd, path, of_descriptor ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW, mask, &found) == 0) {
        info = FileInfo{makedev(found.stx_dev_major, found.stx_dev_minor), found.stx_ino, found.stx_mode, found.stx_uid,
                        found.stx_nlink};
        return true;
    }
    if (errno != ENOSYS && errno != EPERM) return false;
#endif
    struct stat plain;
    if ((of_descriptor ? fstat(fd, &plain) : lstat(path, &plain)) != 0) return false;
    info = FileInfo{plain.st_dev, plain.st_ino, plain.st_mode, plain.st_uid, plain.st_nlink};
    return true;
}

// The log holds the data being signed, signatures and program paths, and a process may run with a
// HOME that another user controls (sudo -E): only a regular file of this process's user with no
// other name (a hard link would append to a file elsewhere) is written.
bool writable(const FileInfo& info) {
    return S_ISREG(info.mode) && info.owner == geteuid() && info.links == 1;
}

// Never through a symbolic link, created private; a FIFO in its place is not waited on.
int open_log(const std::string& path, FileInfo& info) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    if (!file_info(fd, "", info) || !writable(info)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void write_all(int fd, std::string_view text) {
    const char* rest = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, rest, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        rest += written;
        left -= static_cast<std::size_t>(written);
    }
}

std::int64_t monotonic_ms() {
    timespec now{};
#ifdef CLOCK_MONOTONIC_COARSE
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
#else
    clock_gettime(CLOCK_MONOTONIC, &now);
#endif
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

LogFile::LogFile(std::string path, std::chrono::milliseconds recheck)
    : path_(std::move(path)), recheck_ms_(recheck.count()) {}

LogFile::~LogFile() {
    if (fd_ >= 0) ::close(fd_);
}

void LogFile::append(std::string_view text) const noexcept {
    if (path_.empty()) return;
    {
        const std::shared_lock<std::shared_mutex> writing(lock_);
        if (kept_writable_now()) {
            write_all(fd_, text);
            return;
        }
    }
    const std::lock_guard<std::shared_mutex> changing(lock_);
    if (kept_still_good()) {
        write_all(fd_, text);
        return;
    }
    append_afresh(text);
}

bool LogFile::kept_writable_now() const noexcept {
    if (fd_ < 0 || monotonic_ms() >= next_check_ms_) return false;
    FileInfo info;
    return file_info(fd_, "", info) && info.device == device_ && info.inode == inode_ && writable(info);
}

bool LogFile::kept_still_good() const noexcept {
    if (fd_ < 0) return false;
    FileInfo info;
    // The host may have closed the number and reused it: that file is never written nor closed.
    const bool ours = file_info(fd_, "", info) && info.device == device_ && info.inode == inode_;
    bool good = ours && writable(info);
    const std::int64_t now = monotonic_ms();
    if (good && now >= next_check_ms_) {
        next_check_ms_ = now + recheck_ms_;
        FileInfo at_path;
        good = file_info(AT_FDCWD, path_.c_str(), at_path) && at_path.device == device_ && at_path.inode == inode_;
    }
    if (good) return true;
    if (ours) ::close(fd_);
    fd_ = -1;
    return false;
}

void LogFile::append_afresh(std::string_view text) const noexcept {
    FileInfo info;
    const int fd = open_log(path_, info);
    if (fd < 0) return;
    write_all(fd, text);
    fd_ = fd;
    device_ = info.device;
    inode_ = info.inode;
    next_check_ms_ = monotonic_ms() + recheck_ms_;
}

}  // namespace agentlink
