// The port file's line as the providers and the administration tool take it apart, and the
// lookup's failures (built natively with stand-ins for the two wide Windows calls; the Windows
// suite reads real files in port_file_win_test.cpp).
#include "agentlink/port_file_win.h"
#include "agentlink/testing/scratch_directory_posix.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace agentlink {
namespace {

TEST(PortSecondField, SplitsLikeStrtokAndDropsTheLineEnd) {
    const struct {
        const char* line;
        const char* field;
    } cases[] = {
        {"42419,abc", "abc"},
        {"42419,abc\n", "abc"},
        {"42419,abc\r\n", "abc"},
        {"42419,abc,def", "abc"},
        {",,42419,,,abc,", "abc"},  // runs of commas are one separator
        {"42419,a b\tc\n", "a b\tc"},
        {"42419", ""},
        {"42419\n", ""},
        {"42419,", ""},
        {"42419,\n", ""},  // a field that is only a line end is no field
        {",,,", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(second_field_in_line(c.line), c.field) << c.line;
}

// Both providers take the port by one rule: up to the first ",", CR or LF.
TEST(PortField, IsTheLineUpToItsFirstCommaOrLineEnd) {
    const struct {
        const char* line;
        const char* port;
    } cases[] = {
        {"42419,secret\r\n", "42419"},
        {"42419", "42419"},
        {"42419\n", "42419"},
        {"42419\r\n", "42419"},
        {",42419,x", ""},  // a leading comma is no port, not a separator to skip
        {",,,", ""},
        {"\r\n42419", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(port_in_line(c.line), c.port) << c.line;
}

// A profile directory of its own for each test, as USERPROFILE.
class PortLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(profile_.empty());
        std::filesystem::create_directory(profile_ + "/.korvalin");
    }
    void write_port_file(const std::string& text) { std::ofstream(profile_ + "/.korvalin/korvalin.port") << text; }

    testing_support::ScratchDirectory scratch_{"korvalin-port-test"};
    const std::string profile_ = scratch_.path();
    testing_support::ScopedVariable profile_variable_{"USERPROFILE", profile_};
};

TEST_F(PortLookupTest, EachFailureHasItsOwnResult) {
    PortText field;
    write_port_file("42419\n");
    EXPECT_EQ(PortLookup::found, find_agent_port(field));
    EXPECT_STREQ("42419", field);
    EXPECT_EQ(PortLookup::no_field, find_second_field(field));
    write_port_file(",42419\n");
    EXPECT_EQ(PortLookup::no_field, find_agent_port(field));
    write_port_file("");
    EXPECT_EQ(PortLookup::unread, find_agent_port(field));
    std::filesystem::remove(profile_ + "/.korvalin/korvalin.port");
    EXPECT_EQ(PortLookup::cannot_open, find_agent_port(field));
    // An empty profile is none: the path would start at the root of the current drive.
    setenv("USERPROFILE", "", 1);
    EXPECT_EQ(PortLookup::no_profile, find_agent_port(field));
    EXPECT_EQ(PortLookup::no_profile, find_second_field(field));
    unsetenv("USERPROFILE");
    EXPECT_EQ(PortLookup::no_profile, find_agent_port(field));
}

}  // namespace
}  // namespace agentlink
