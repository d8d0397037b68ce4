#include "agentlink/program_path_win.h"

#include <gtest/gtest.h>

#include <string>

namespace agentlink {
namespace {

TEST(Utf8FromWide, EncodesEveryPlane) {
    struct Case {
        const wchar_t* text;
        std::string utf8;
    } cases[] = {
        {L"C:\\Users\\Jos\u00e9\\app.exe", "C:\\Users\\Jos\xC3\xA9\\app.exe"},
        {L"\u20AC", "\xE2\x82\xAC"},
        {L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},  // a surrogate pair is one character
        {L"a\xD800z", "a\xEF\xBF\xBDz"},      // a lone surrogate is replaced, not dropped
        {L"", ""},
    };
    for (const Case& c : cases) {
        char out[32];
        EXPECT_TRUE(utf8_from_wide(c.text, out, sizeof out));
        EXPECT_EQ(c.utf8, out);
    }
}

TEST(Utf8FromWide, CutsOnlyBetweenCharacters) {
    char out[5];
    EXPECT_FALSE(utf8_from_wide(L"ab\u00e9\u00e9", out, sizeof out));
    EXPECT_EQ(std::string("ab\xC3\xA9"), out);
    char tiny[3];
    EXPECT_FALSE(utf8_from_wide(L"\u20AC", tiny, sizeof tiny));
    EXPECT_EQ(std::string(), tiny);
}

TEST(ProgramPath, NamesThisExecutable) {
    char path[PROGRAM_PATH_CAPACITY];
    program_path_utf8(path);
    std::string text(path);
    ASSERT_GT(text.size(), std::string("agentlink_win_test.exe").size());
    EXPECT_EQ("agentlink_win_test.exe", text.substr(text.size() - 22));
    EXPECT_EQ(':', text[1]);
}

}  // namespace
}  // namespace agentlink
