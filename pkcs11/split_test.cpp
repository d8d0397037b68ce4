#include "pkcs11/b64.h"

#include <gtest/gtest.h>

namespace korvalin {
namespace {

using Pieces = std::vector<std::string>;

TEST(Split, KeepsEveryPieceBetweenDelimiters) {
    const struct {
        const char* text;
        Pieces pieces;
    } cases[] = {
        {"7|10007", {"7", "10007"}},
        {"7|", {"7", ""}},
        {"", {""}},
        {"10007", {"10007"}},
        {"7||12", {"7", "", "12"}},
        {"|7", {"", "7"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.text, "|"), c.pieces) << c.text;
}

TEST(Split, MatchesTheWholeDelimiter) {
    EXPECT_EQ(split("a::b:c", "::"), (Pieces{"a", "b:c"}));
}

TEST(Split, AnEmptyDelimiterGivesTheTextWhole) {
    EXPECT_EQ(split("abc", ""), (Pieces{"abc"}));
}

}  // namespace
}  // namespace korvalin
