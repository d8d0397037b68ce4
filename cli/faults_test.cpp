// "-port" with the port files and profiles the other tests leave out: control bytes and a NUL in
// the line, and a profile path longer than any path buffer. The command always exits with 0 and
// writes either one well-framed message or nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cli/commands.h"
#include "cli/test_support.h"

namespace {

std::string port_command_bytes() {
    cli::Platform platform;
    cli_test::CapturedOutput out;
    EXPECT_EQ(cli::run({L"-port"}, platform, out), 0);
    EXPECT_EQ(out.texts(), L"");
    return out.bytes();
}

TEST(PortFaults, GarbageInTheLineIsEscapedOrEndsIt) {
    const struct {
        std::string file;
        std::string bytes;
    } cases[] = {
        // Control bytes travel as JSON escapes; DEL is an ordinary character there.
        {std::string("42419,\x01\x1f\x7f", 9), std::string("\x18\x00\x00\x00{\"text\":\"\\u0001\\u001f\x7f\"}", 28)},
        // The line is C text: a NUL ends it.
        {std::string("42419,ab\0cd", 11), std::string("\x0d\x00\x00\x00{\"text\":\"ab\"}", 17)},
        {"not a port at all", ""},
    };
    for (const auto& c : cases) {
        cli_test::use_profile_with_port_file(c.file);
        EXPECT_EQ(port_command_bytes(), c.bytes) << c.file;
    }
}

TEST(PortFaults, ProfilePathLongerThanAnyPathIsNoPortFile) {
    cli_test::use_profile_with_port_file("42419,abc");
    const wchar_t* profile = _wgetenv(L"USERPROFILE");
    ASSERT_NE(profile, nullptr);
    const std::wstring saved = profile;
    _wputenv_s(L"USERPROFILE", (saved + L"\\" + std::wstring(33000, L'p')).c_str());
    EXPECT_EQ(port_command_bytes(), "");
    _wputenv_s(L"USERPROFILE", saved.c_str());
}

}  // namespace
