// The log front end: the two platforms' fixed line and file-name forms, the clock's arithmetic
// against the C library, and the held lines of one call.
#include "agentlink/log_lines.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace agentlink {
namespace {

const LocalTime MARCH_5{2024, 3, 5, 7, 8, 9};

std::string stamp(LogForm form, const LocalTime& when) {
    char text[STAMP_MAX];
    return std::string(text, write_stamp(form, when, text));
}

std::string file_name(LogForm form, const char* kind, std::size_t capacity = 64) {
    std::vector<char> out(capacity);
    const std::size_t size = day_file_name(form, kind, MARCH_5, out.data(), capacity);
    return size == 0 ? "(none)" : std::string(out.data(), size);
}

TEST(LogLines, EachPlatformKeepsItsForm) {
    EXPECT_EQ("05-03-2024 07:08:09 ", stamp(LogForm::token_module, MARCH_5));
    EXPECT_EQ("2024-03-05 07:08:09 ", stamp(LogForm::providers, MARCH_5));
    EXPECT_EQ("\n", line_end(LogForm::token_module));
    EXPECT_EQ("\r\n", line_end(LogForm::providers));
    EXPECT_EQ("korvalin-p11.2024-03-05.log", file_name(LogForm::token_module, "ksp"));
    EXPECT_EQ("rolling-log-ksp-2024-03-05.log", file_name(LogForm::providers, "ksp"));
    EXPECT_EQ("rolling-log-csp-2024-03-05.log", file_name(LogForm::providers, "csp"));
    EXPECT_EQ("(none)", file_name(LogForm::providers, "csp", 30));  // one short of its zero
    EXPECT_FALSE(file_follows_each_line(LogForm::token_module));
    EXPECT_TRUE(file_follows_each_line(LogForm::providers));
}

// The arithmetic a forked child uses agrees with the library over leap days, year ends and
// offsets either side of UTC.
TEST(LogLines, CivilTimeAgreesWithTheLibrary) {
    for (const std::int64_t utc : {0LL, 951782399LL, 951782400LL, 1709596089LL, 4102444799LL, -86401LL}) {
        for (const long offset : {0L, 3600L, -5 * 3600L, 5 * 3600L + 1800L, 14 * 3600L}) {
            const std::time_t shifted = static_cast<std::time_t>(utc + offset);
            std::tm parts{};
            gmtime_r(&shifted, &parts);
            const LocalTime got = civil_time(utc, offset);
            EXPECT_EQ(std::vector<int>({parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                                        parts.tm_min, parts.tm_sec}),
                      std::vector<int>({got.year, got.month, got.day, got.hour, got.minute, got.second}))
                << utc << " " << offset;
        }
    }
}

TEST(LogLines, AForkedChildsClockAppliesItsParentsOffset) {
    setenv("TZ", "UTC-3", 1);  // three hours east
    tzset();
    const LogClock parent;
    const LocalTime by_library = parent.now();
    unsetenv("TZ");
    tzset();
    const LogClock child(parent, LogClock::ForkedChild{});
    const LocalTime by_hand = child.now();
    EXPECT_EQ(by_library.hour, by_hand.hour);  // the same second, give or take the turn of an hour
    EXPECT_EQ(by_library.day, by_hand.day);
}

struct Writes {
    std::vector<std::string> seen;
    void operator()(std::string_view text) { seen.emplace_back(text); }
};

TEST(HeldLines, OneWriteForTheLinesThatFit) {
    HeldLines<10> held;
    Writes writes;
    held.hold("aaaa\n", std::ref(writes));
    held.hold("bbbb\n", std::ref(writes));
    EXPECT_TRUE(writes.seen.empty());
    held.hold_parts({"c", "\n"}, std::ref(writes));  // no room: the held ones go first
    held.hold("dddddddd\n", std::ref(writes));
    held.hold(std::string(11, 'e'), std::ref(writes));  // bigger than the block: alone, after the held
    held.write_held(std::ref(writes));
    held.write_held(std::ref(writes));  // nothing held, nothing written
    EXPECT_EQ((std::vector<std::string>{"aaaa\nbbbb\n", "c\n", "dddddddd\n", std::string(11, 'e')}), writes.seen);
    EXPECT_TRUE(held.empty());
}

}  // namespace
}  // namespace agentlink
