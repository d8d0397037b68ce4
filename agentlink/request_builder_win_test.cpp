#include "agentlink/request_builder_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace agentlink {
namespace {

TEST(ProviderRequest, JoinsTheFamilyAndFieldsWithBars) {
    ProviderRequest request(Family::ksp, Operation::sign_hash);
    request.add_outside(L"cl\u00e9-\u20AC");
    request.add_outside("");
    const unsigned char hash[] = {1, 2, 3, 4};
    request.add_base64(hash, sizeof hash);
    EXPECT_EQ(ProviderRequest::Problem::none, request.problem());
    EXPECT_EQ("KSP|SIGN_HASH|cl\xC3\xA9-\xE2\x82\xAC||AQIDBA==", std::string(request.text()));
}

// Each provider operation's fields in their order, and the bounds it carries.
TEST(ProviderRequest, EachOperationBuildsItsLineAndBounds) {
    const unsigned char hash[] = {1, 2, 3};
    const KspSignature pss{L"key", L"SHA256", KSP_PADDING_PSS, 32, "C:\\app.exe", hash, sizeof hash};
    const KspSignature ec{L"key", L"EC", KSP_PADDING_NONE, 0, "C:\\app.exe", hash, sizeof hash};
    const struct {
        ProviderRequest request;
        const char* line;
        unsigned long reply_ms;
    } cases[] = {
        {ksp_key_request(Operation::key_algorithm, L"key"), "KSP|KEY_ALGORITHM|key", REPLY_MS},
        {ksp_key_request(Operation::export_key, L"key"), "KSP|EXPORT_KEY|key", REPLY_MS},
        {ksp_sign_request(true, pss), "KSP|SIGN_SIZE|key|SHA256|PSS|32|C:\\app.exe|AQID", REPLY_MS},
        {ksp_sign_request(false, ec), "KSP|SIGN_HASH|key|EC||0|C:\\app.exe|AQID", SIGNATURE_REPLY_MS},
        {csp_export_request("box"), "CSP|EXPORT_KEY|box", REPLY_MS},
        {csp_sign_request(true, "box", "SHA1", "C:\\app.exe", hash, sizeof hash),
         "CSP|SIGN_SIZE|box|SHA1|C:\\app.exe|AQID", REPLY_MS},
        {csp_sign_request(false, "box", "", "C:\\app.exe", hash, sizeof hash), "CSP|SIGN_HASH|box||C:\\app.exe|AQID",
         SIGNATURE_REPLY_MS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProviderRequest::Problem::none, c.request.problem()) << c.line;
        EXPECT_STREQ(c.line, c.request.text());
        EXPECT_EQ(c.reply_ms, c.request.limits().reply_ms) << c.line;
        EXPECT_EQ(PROVIDER_REPLY_BYTES, c.request.reply_bytes()) << c.line;
    }
}

TEST(ProviderRequest, ATextThatWouldBreakTheLineIsNeverSent) {
    for (const char* field : {"a|b", "a\rb", "a\nb"}) {
        ProviderRequest request(Family::csp, Operation::export_key);
        request.add_outside(field);
        EXPECT_EQ(ProviderRequest::Problem::unsafe_field, request.problem()) << field;
    }
    EXPECT_EQ(ProviderRequest::Problem::unsafe_field, ksp_key_request(Operation::export_key, L"x|y").problem());
    EXPECT_EQ(ProviderRequest::Problem::unsafe_field, csp_export_request("x\ny").problem());
}

TEST(ProviderRequest, ALineThatWouldNotFitIsTooLong) {
    // 1023 characters fit with the terminating zero; one more does not.
    const std::size_t head = std::string("KSP|EXPORT_KEY|").size();
    ProviderRequest fits(Family::ksp, Operation::export_key);
    fits.add_outside(std::string(1023 - head, 'x').c_str());
    EXPECT_EQ(ProviderRequest::Problem::none, fits.problem());
    EXPECT_EQ(1023u, std::string(fits.text()).size());
    ProviderRequest over(Family::ksp, Operation::export_key);
    over.add_outside(std::string(1024 - head, 'x').c_str());
    EXPECT_EQ(ProviderRequest::Problem::too_long, over.problem());
    // The first problem met is the one told.
    over.add_outside("a|b");
    EXPECT_EQ(ProviderRequest::Problem::too_long, over.problem());
}

// A caller's byte count is compared in groups of three, so no count can wrap the size
// computation: those that wrap it in 32 bits (0xFFFFFFFE, from a 32-bit process) or in 64 are too
// long, and nothing is read from them.
TEST(ProviderRequest, Base64OfACallersBytesIsBoundedWithoutWrapping) {
    const unsigned char bytes[757] = {};
    ProviderRequest fits(Family::ksp, Operation::sign_hash);
    fits.add_base64(bytes, 756);  // 1008 characters behind "KSP|SIGN_HASH|": 1022 in all
    EXPECT_EQ(ProviderRequest::Problem::none, fits.problem());
    EXPECT_EQ(1022u, std::string(fits.text()).size());
    for (std::size_t length : {std::size_t{757}, std::size_t{0xFFFFFFFE}, SIZE_MAX - 1, SIZE_MAX}) {
        ProviderRequest request(Family::ksp, Operation::sign_hash);
        request.add_base64(bytes, length);
        EXPECT_EQ(ProviderRequest::Problem::too_long, request.problem()) << length;
        EXPECT_STREQ("KSP|SIGN_HASH|", request.text());
    }
}

TEST(ProviderRequest, AnsiTextTravelsAsUtf8) {
    const char latin1[] = "cl\xe9";  // "clé" in the ANSI code page of these machines
    wchar_t wide[8];
    ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, latin1, -1, wide, 8), 0);
    ProviderRequest expected(Family::csp, Operation::export_key);
    expected.add_outside(wide);
    EXPECT_EQ(std::string(expected.text()), csp_export_request(latin1).text());
    EXPECT_EQ(ProviderRequest::Problem::too_long, csp_export_request(std::string(1100, 'n').c_str()).problem());
}

}  // namespace
}  // namespace agentlink
