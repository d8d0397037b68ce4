// The token module's request lines exactly as the agent reads them, each with its bounds.
#include "agentlink/token_request.h"

#include <gtest/gtest.h>

namespace {

TEST(TokenRequest, EachOperationBuildsItsLineAndBounds) {
    const struct {
        agentlink::TokenRequest request;
        const char* line;
        unsigned long reply_ms;
    } cases[] = {
        {agentlink::find_objects_request(agentlink::filter_field("CKA_CLASS", "CKO_CERTIFICATE") +
                                         agentlink::unknown_filter_field(0x80000001UL)),
         "PKCS11|FIND_OBJECTS_INIT|CKA_CLASS:CKO_CERTIFICATE|UNKNOW:2147483649", agentlink::REPLY_MS},
        {agentlink::find_objects_request(""), "PKCS11|FIND_OBJECTS_INIT", agentlink::REPLY_MS},
        {agentlink::attribute_request(false, 1, "CKA_ECDSA_PARAMS"), "PKCS11|GET_ATTRIBUTE_SIZE|1|CKA_ECDSA_PARAMS",
         agentlink::REPLY_MS},
        {agentlink::attribute_request(true, 10002, "CKA_KEY_TYPE"), "PKCS11|GET_ATTRIBUTE_VALUE|10002|CKA_KEY_TYPE",
         agentlink::REPLY_MS},
        {agentlink::sign_size_request(10001), "PKCS11|SIGN_SIZE|10001", agentlink::REPLY_MS},
        {agentlink::sign_hash_request(10001, agentlink::SIGN_RSA_PKCS, "/usr/bin/app", "AQID"),
         "PKCS11|SIGN_HASH|10001||/usr/bin/app|AQID", agentlink::SIGNATURE_REPLY_MS},
        {agentlink::sign_hash_request(10002, agentlink::SIGN_ECDSA, "/usr/bin/app", ""),
         "PKCS11|SIGN_HASH|10002|EC|/usr/bin/app|", agentlink::SIGNATURE_REPLY_MS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.request.line, c.line);
        EXPECT_EQ(c.request.limits.reply_ms, c.reply_ms) << c.line;
        EXPECT_EQ(c.request.reply_bytes, agentlink::TOKEN_REPLY_BYTES) << c.line;
    }
}

TEST(TokenRequest, ASearchLineIsMeasuredBeforeItIsBuilt) {
    const std::string filters = agentlink::filter_field("CKA_ID", "AQID");
    EXPECT_EQ(agentlink::find_objects_line_length(filters.size()), agentlink::find_objects_request(filters).line.size());
}

}  // namespace
