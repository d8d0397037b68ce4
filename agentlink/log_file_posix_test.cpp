// The kept log file: each line goes where opening the path afresh would put it, whatever happens to
// the file between lines, and never into a file that is not the log's.
#include "agentlink/log_file_posix.h"
#include "agentlink/testing/scratch_directory_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace agentlink {
namespace {

namespace fs = std::filesystem;

using testing_support::read_file;

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }

    testing_support::ScratchDirectory scratch_{"korvalin-log-file-test"};
    const std::string dir_ = scratch_.path();
    const std::string path_ = dir_ + "/korvalin-p11.log";
};

// The file is kept open after the first line; then something happens to it. With the path looked at
// before every line (no delay), the second line lands only where a fresh open would put it.
TEST_F(LogFileTest, EachLineGoesWhereThePathLeads) {
    const std::string elsewhere = dir_ + "/elsewhere";
    const struct {
        const char* what;
        std::function<void()> change;
        const char* at_path;    // the text found at the path afterwards; null: not a file of ours
        const char* elsewhere;  // what `elsewhere` holds afterwards; null: nothing there
    } cases[] = {
        {"nothing", [] {}, "first\nsecond\n", nullptr},
        {"removed", [&] { fs::remove(path_); }, "second\n", nullptr},
        {"renamed away", [&] { fs::rename(path_, elsewhere); }, "second\n", "first\n"},
        {"replaced by a new file", [&] {
             std::ofstream(elsewhere) << "new\n";
             fs::rename(elsewhere, path_);
         },
         "new\nsecond\n", nullptr},
        {"replaced by a link to another file", [&] {
             std::ofstream(elsewhere) << "kept\n";
             fs::remove(path_);
             fs::create_symlink(elsewhere, path_);
         },
         nullptr, "kept\n"},
        {"given a second name", [&] { fs::create_hard_link(path_, elsewhere); }, "first\n", "first\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path_);
        fs::remove(elsewhere);
        const LogFile log(path_, std::chrono::milliseconds(0));
        log.append("first\n");
        c.change();
        log.append("second\n");
        if (c.at_path != nullptr) {
            EXPECT_EQ(read_file(path_), c.at_path);
        } else {
            EXPECT_TRUE(fs::is_symlink(path_));
        }
        if (c.elsewhere != nullptr) {
            EXPECT_EQ(read_file(elsewhere), c.elsewhere);
        } else {
            EXPECT_FALSE(fs::exists(elsewhere));
        }
    }
}

// Between looks at the path a rotated file still gets the lines, for that long and no longer.
TEST_F(LogFileTest, ARenamedFileIsLeftAtTheNextLook) {
    const LogFile log(path_, std::chrono::milliseconds(1000));
    log.append("first\n");
    fs::rename(path_, dir_ + "/rotated");
    log.append("soon after\n");
    usleep(1100 * 1000);
    log.append("later\n");
    EXPECT_EQ(read_file(dir_ + "/rotated"), "first\nsoon after\n");
    EXPECT_EQ(read_file(path_), "later\n");
}

// The host closed the kept descriptor and its number now names a file of the host's: that file
// is neither written nor closed, and the line still reaches the log.
TEST_F(LogFileTest, ADescriptorNumberTheHostReusedIsLeftAlone) {
    const LogFile log(path_);
    log.append("first\n");
    int kept = -1;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == path_) kept = std::stoi(entry.path().filename());
    }
    ASSERT_GE(kept, 0);
    const std::string theirs = dir_ + "/theirs";
    std::ofstream(theirs) << "host\n";
    const int host = open(theirs.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(dup2(host, kept), kept);
    close(host);

    log.append("second\n");
    EXPECT_EQ(read_file(theirs), "host\n");
    EXPECT_NE(fcntl(kept, F_GETFD), -1);
    EXPECT_EQ(read_file(path_), "first\nsecond\n");
    close(kept);
}

TEST_F(LogFileTest, AnEmptyPathWritesNothing) {
    const LogFile log("");
    log.append("dropped\n");
    EXPECT_TRUE(fs::is_empty(dir_));
}

// Threads write through the one kept descriptor while the file is rotated under them again and
// again: every line lands whole in one of the files, and in each file a thread's lines keep their
// order.
TEST_F(LogFileTest, ThreadsShareTheFileWhileItIsReplaced) {
    const LogFile log(path_, std::chrono::milliseconds(0));
    constexpr int THREADS = 6, LINES = 400;
    std::vector<std::string> seen;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&log, t] {
            for (int i = 0; i < LINES; ++i) {
                log.append("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(60, 'x') + "\n");
            }
        });
    }
    for (int round = 0; round < 50; ++round) {
        usleep(200);
        const std::string moved = dir_ + "/old." + std::to_string(round);
        std::error_code error;
        fs::rename(path_, moved, error);
    }
    for (std::thread& writer : writers) writer.join();

    const std::regex whole(R"(thread (\d) line (\d+) x{60})");
    int lines = 0;
    for (const auto& file : fs::directory_iterator(dir_)) {
        std::vector<int> last(THREADS, -1);
        std::istringstream text(read_file(file.path()));
        for (std::string line; std::getline(text, line);) {
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(line, parts, whole)) << line;
            const int thread = std::stoi(parts[1]), number = std::stoi(parts[2]);
            EXPECT_GT(number, last[thread]) << line;
            last[thread] = number;
            ++lines;
        }
    }
    EXPECT_EQ(lines, THREADS * LINES);  // renamed, not removed: no line is lost
}

}  // namespace
}  // namespace agentlink
