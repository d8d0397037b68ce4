// The POSIX file sink under the log front end (log_lines.h): the token module's log file, kept
// open between lines. Every line still goes where opening the path afresh would put it, and never
// anywhere else:
// - the file is opened without following a symbolic link, created private (0600), and written only
//   while it is a regular file of this process's effective user with no other name;
// - before each write the kept descriptor must still be that file (the host may have closed the
//   number and reused it: its files are never written nor closed by us) and still have its one
//   name: a file the user removed or linked elsewhere is left at once;
// - at most every `recheck` (the front end's LOOK_AGAIN_MS) the path is looked at again: a file
//   renamed away (rotated) is left for the one now at the path;
// - when no file is kept, each line opens the path as if for the first time.
// Threads check and write through the kept descriptor side by side under the shared side of one
// reader-writer lock (each write appends whole: the file is opened O_APPEND); opening, letting go
// of and looking again at the file take the exclusive side. A forked child
// gets a log of its own (pkcs11/module.h): it never waits on a lock a parent thread held at the
// fork.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agentlink/log_lines.h"

namespace agentlink {

class LogFile {
public:
    static constexpr std::chrono::milliseconds RECHECK{LOOK_AGAIN_MS};

    // An empty path writes nothing.
    explicit LogFile(std::string path, std::chrono::milliseconds recheck = RECHECK);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    const std::string& path() const { return path_; }

    // Appends `text` (whole lines) with one write; dropped when no file can be written safely.
    void append(std::string_view text) const noexcept;

private:
    // Whether the kept descriptor is still the file, ours and writable, with no look at the path due
    // (either side of the lock held); changes nothing.
    bool kept_writable_now() const noexcept;
    // Whether the kept descriptor may still be written, looking at the path when due (exclusive
    // side held); lets go of it when not.
    bool kept_still_good() const noexcept;
    // Opens the path afresh, writes `text` there and keeps the descriptor (exclusive side held).
    void append_afresh(std::string_view text) const noexcept;

    const std::string path_;
    const std::int64_t recheck_ms_;
    mutable std::shared_mutex lock_;
    // The kept descriptor (-1: none) and the file it was opened on.
    mutable int fd_ = -1;
    mutable dev_t device_ = 0;
    mutable ino_t inode_ = 0;
    mutable std::int64_t next_check_ms_ = 0;
};

}  // namespace agentlink
