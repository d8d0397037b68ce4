// Port discovery against real files under a temporary profile (the line rules and the failures
// are also tested natively in port_lines_test.cpp).
#include "agentlink/port_file_win.h"

#include <gtest/gtest.h>

#include <string>

#include "agentlink/testing/scripted_agent_win.h"

namespace agentlink {
namespace {

using testing::TempProfile;

struct Found {
    PortLookup lookup;
    std::string field;
};

Found port() {
    PortText field;
    PortLookup lookup = find_agent_port(field);
    return {lookup, field};
}

Found second() {
    PortText field;
    PortLookup lookup = find_second_field(field);
    return {lookup, field};
}

TEST(PortFile, EachReaderTakesItsField) {
    TempProfile profile;
    profile.write_port_file("42419,abc\r\n");
    EXPECT_EQ(PortLookup::found, port().lookup);
    EXPECT_EQ("42419", port().field);
    EXPECT_EQ("abc", second().field);
    profile.write_port_file("42419\n");
    EXPECT_EQ("42419", port().field);
    EXPECT_EQ(PortLookup::no_field, second().lookup);
    profile.write_port_file(",,42419\n");
    EXPECT_EQ(PortLookup::no_field, port().lookup);
    EXPECT_EQ(PortLookup::no_field, second().lookup);
    profile.write_port_file("");
    EXPECT_EQ(PortLookup::unread, port().lookup);
    profile.remove_port_file();
    EXPECT_EQ(PortLookup::cannot_open, port().lookup);
}

TEST(PortFile, WithoutAProfileThereIsNoPortFile) {
    TempProfile profile;
    testing::set_env(L"USERPROFILE", nullptr);
    EXPECT_EQ(PortLookup::no_profile, port().lookup);
    EXPECT_EQ(PortLookup::no_profile, second().lookup);
    // A path that does not fit in 1024 characters would name another file.
    testing::set_env(L"USERPROFILE", (profile.path() + L"\\" + std::wstring(1100, L'p')).c_str());
    EXPECT_EQ(PortLookup::cannot_open, port().lookup);
}

// Cyrillic letters are outside the ANSI code page: a narrow lookup of the profile loses them.
TEST(PortFile, IsFoundUnderAProfileOutsideTheAnsiCodePage) {
    TempProfile profile(L"\u041f\u0440\u043e\u0444\u0438\u043b\u044c");
    profile.write_port_file("42419,x");
    EXPECT_EQ("42419", port().field);
    EXPECT_EQ("x", second().field);
}

}  // namespace
}  // namespace agentlink
