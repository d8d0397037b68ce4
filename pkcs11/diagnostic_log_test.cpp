#include "pkcs11/diagnostic_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include "pkcs11/b64.h"
#include "agentlink/testing/scratch_directory_posix.h"

namespace korvalin {
namespace {

using testing_support::read_file;

// A DiagnosticLog whose HOME is a fresh directory, with or without the log directory in it.
class DiagnosticLogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(home.empty()); }
    void make_log_dir() const {
        mkdir((home + "/.korvalin").c_str(), 0700);
        mkdir((home + "/.korvalin/log").c_str(), 0700);
    }

    testing_support::ScratchDirectory scratch{"korvalin-log-test"};
    const std::string home = scratch.path();
    testing_support::ScopedVariable home_variable{"HOME", home};
};

TEST_F(DiagnosticLogTest, PathNamesTheDayOfConstruction) {
    const DiagnosticLog log;
    EXPECT_TRUE(std::regex_match(log.path(), std::regex(home + R"(/\.korvalin/log/korvalin-p11\.\d{4}-\d{2}-\d{2}\.log)")))
        << log.path();
}

TEST_F(DiagnosticLogTest, LinesAreTimeStampedAndAppended) {
    make_log_dir();
    const DiagnosticLog log;
    log.log_debug("- C_GetSlotList");
    const DiagnosticLog copy = log;  // copies write to the same file
    copy.log("second");
    const std::string text = read_file(log.path());
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2} - C_GetSlotList\n\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2} second\n)")))
        << text;
}

// A call's lines are held and written together when it ends, or when flushed (before a long wait
// for the agent); in order, and error lines still reach standard error at once.
TEST_F(DiagnosticLogTest, ABatchHoldsTheCallsLinesUntilItEnds) {
    make_log_dir();
    const DiagnosticLog log;
    const auto lines = [&] {
        std::istringstream text(read_file(log.path()));
        std::vector<std::string> found;
        for (std::string line; std::getline(text, line);) found.push_back(line.substr(20));
        return found;
    };
    using Lines = std::vector<std::string>;
    {
        const LogBatch batch(log);
        const LogBatch inner(log);  // only the outermost batch holds lines
        log.log_debug("- C_Sign");
        ::testing::internal::CaptureStderr();
        log.log_error("Send failed");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "KORVALIN --> Send failed\n");
        EXPECT_EQ(lines(), Lines{});
        log.flush();
        EXPECT_EQ(lines(), (Lines{"- C_Sign", "Send failed"}));
        log.log_debug("    * Message received: ", "AQID");
    }
    EXPECT_EQ(lines(), (Lines{"- C_Sign", "Send failed", "    * Message received: AQID"}));
    log.log("outside any call");
    EXPECT_EQ(lines().back(), "outside any call");
}

TEST_F(DiagnosticLogTest, ErrorLinesAlsoGoToStandardError) {
    make_log_dir();
    const DiagnosticLog log;
    ::testing::internal::CaptureStderr();
    log.log_error("C_Digest(): Code=5: Not implemented.");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "KORVALIN --> C_Digest(): Code=5: Not implemented.\n");
    EXPECT_NE(read_file(log.path()).find(" C_Digest(): Code=5: Not implemented.\n"), std::string::npos);
}

TEST_F(DiagnosticLogTest, WithoutLogDirectoryNothingIsCreated) {
    const DiagnosticLog log;
    log.log("dropped");
    struct stat info;
    EXPECT_NE(stat((home + "/.korvalin").c_str(), &info), 0);
}

// A HOME longer than any path the system opens: lines are dropped, errors still reach standard error.
TEST_F(DiagnosticLogTest, HomeTooLongForAPathDropsLinesQuietly) {
    setenv("HOME", (home + "/" + std::string(5000, 'h')).c_str(), 1);
    const DiagnosticLog log;
    ::testing::internal::CaptureStderr();
    log.log_debug("dropped");
    log.log_error("Connection Failed");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "KORVALIN --> Connection Failed\n");
}

TEST_F(DiagnosticLogTest, WithoutHomeErrorsStillReachStandardError) {
    unsetenv("HOME");
    const DiagnosticLog log;
    EXPECT_EQ(log.path(), "");
    ::testing::internal::CaptureStderr();
    log.log_debug("dropped");
    log.log_error("Connection Failed");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "KORVALIN --> Connection Failed\n");
}

TEST_F(DiagnosticLogTest, ANewFileIsPrivate) {
    make_log_dir();
    const mode_t saved = umask(0);
    const DiagnosticLog log;
    log.log("first");
    umask(saved);
    struct stat info;
    ASSERT_EQ(stat(log.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// What stands where the day's file should be: the log writes nothing through it and nothing into
// it, and the call goes on (a FIFO without a reader must not hold it either).
TEST_F(DiagnosticLogTest, OnlyARegularFileOfOurOwnIsWritten) {
    make_log_dir();
    const DiagnosticLog log;
    const std::string& path = log.path();
    const std::string elsewhere = home + "/elsewhere";
    const struct {
        const char* what;
        std::function<void()> place;
    } cases[] = {
        {"dangling symbolic link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0); }},
        {"symbolic link to a file",
         [&] {
             std::ofstream(elsewhere) << "kept\n";
             ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
         }},
        {"hard link", [&] {
             std::ofstream(elsewhere) << "kept\n";
             ASSERT_EQ(link(elsewhere.c_str(), path.c_str()), 0);
         }},
        {"directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(path);
        std::filesystem::remove(elsewhere);
        c.place();
        log.log("must not land anywhere");
        EXPECT_FALSE(std::filesystem::exists(elsewhere) && read_file(elsewhere) != "kept\n");
        struct stat info;
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_FALSE(S_ISREG(info.st_mode) && info.st_nlink == 1) << "replaced by a file of its own";
        if (S_ISREG(info.st_mode)) {
            EXPECT_EQ(read_file(path), "kept\n");
        }
    }
}

TEST_F(DiagnosticLogTest, AFileOfAnotherUserIsNotWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can give the file to another user";
    make_log_dir();
    const DiagnosticLog log;
    std::ofstream(log.path()) << "theirs\n";
    ASSERT_EQ(chown(log.path().c_str(), 65534, 65534), 0);
    log.log("must not land there");
    EXPECT_EQ(read_file(log.path()), "theirs\n");
}

TEST_F(DiagnosticLogTest, MechanismNames) {
    make_log_dir();
    const DiagnosticLog log;
    log.log_mechanism(CKM_RSA_PKCS);
    log.log_mechanism(CKM_ECDSA);
    log.log_mechanism(0x1040);
    const std::string text = read_file(log.path());
    EXPECT_NE(text.find("     Mechanism: CKM_RSA_PKCS\n"), std::string::npos) << text;
    EXPECT_NE(text.find("     Mechanism: CKM_ECDSA\n"), std::string::npos);
    EXPECT_NE(text.find("     Mechanism: UNKNOWN_MECHANISM (0x1040)\n"), std::string::npos);
}

TEST_F(DiagnosticLogTest, AttributeLineGoesToTheLog) {
    make_log_dir();
    const DiagnosticLog log;
    const CK_ULONG certificate = CKO_CERTIFICATE;
    log.log_attribute(CK_ATTRIBUTE{CKA_CLASS, const_cast<CK_ULONG*>(&certificate), sizeof certificate}, true);
    EXPECT_NE(read_file(log.path()).find("     Attribute type: CKA_CLASS, value: CKO_CERTIFICATE\n"), std::string::npos);
}

TEST(BytePtrToHex, UpperCaseTwoDigitsPerByte) {
    const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    std::unique_ptr<char, FreeDeleter> text(byte_ptr_to_hex(bytes, sizeof bytes));
    EXPECT_STREQ(text.get(), "000FA5FF");
    std::unique_ptr<char, FreeDeleter> empty(byte_ptr_to_hex(bytes, 0));
    EXPECT_STREQ(empty.get(), "");
    // A length whose text size wraps around gets no text, and nothing is read.
    for (const std::size_t length : {SIZE_MAX / 2 + 1, SIZE_MAX}) EXPECT_EQ(byte_ptr_to_hex(bytes, length), nullptr);
}

}  // namespace
}  // namespace korvalin
