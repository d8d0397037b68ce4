// The protocol's names read back as written, the bounds each operation gets, and the splitter.
#include "agentlink/protocol.h"

#include <gtest/gtest.h>

namespace {

using agentlink::Operation;

constexpr Operation EVERY_OPERATION[] = {Operation::find_objects_init, Operation::get_attribute_size,
                                         Operation::get_attribute_value, Operation::sign_size,
                                         Operation::sign_hash, Operation::key_algorithm, Operation::export_key};

TEST(Protocol, EveryNameReadsBackAsItsOperation) {
    for (Operation operation : EVERY_OPERATION) {
        EXPECT_EQ(agentlink::operation_named(agentlink::operation_name(operation)), operation);
    }
    EXPECT_EQ(agentlink::operation_named("SIGN_HASHES"), std::nullopt);
    EXPECT_EQ(agentlink::operation_named("sign_hash"), std::nullopt);
    EXPECT_EQ(agentlink::family_named("KSP"), agentlink::Family::ksp);
    EXPECT_EQ(agentlink::family_named("PKCS"), std::nullopt);
}

TEST(Protocol, OnlyASignatureMayWaitForAPerson) {
    for (Operation operation : EVERY_OPERATION) {
        const agentlink::ExchangeLimits limits = agentlink::limits_of(operation);
        EXPECT_EQ(limits.reply_ms,
                  operation == Operation::sign_hash ? agentlink::SIGNATURE_REPLY_MS : agentlink::REPLY_MS)
            << agentlink::operation_name(operation);
        EXPECT_EQ(limits.connect_ms, agentlink::CONNECT_MS);
        EXPECT_EQ(limits.send_ms, agentlink::SEND_MS);
        EXPECT_EQ(limits.whole_ms, agentlink::NO_WHOLE_LIMIT);
    }
}

TEST(Protocol, SplitsAtEverySeparator) {
    const struct {
        const char* line;
        std::vector<std::string> fields;
    } cases[] = {
        {"PKCS11|SIGN_SIZE|10001", {"PKCS11", "SIGN_SIZE", "10001"}},
        {"PKCS11|SIGN_HASH|10001||/app|AQID", {"PKCS11", "SIGN_HASH", "10001", "", "/app", "AQID"}},
        {"KSP|", {"KSP", ""}},
        {"", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(agentlink::split_fields(c.line), c.fields) << c.line;
}

TEST(Protocol, TheKeyTypeIsAnsweredOnlyWithItsValue) {
    using agentlink::agent_answers_attribute;
    EXPECT_TRUE(agent_answers_attribute(Operation::get_attribute_size, "CKA_ECDSA_PARAMS"));
    EXPECT_FALSE(agent_answers_attribute(Operation::get_attribute_size, "CKA_EC_PARAMS"));
    EXPECT_TRUE(agent_answers_attribute(Operation::get_attribute_value, "CKA_KEY_TYPE"));
    EXPECT_FALSE(agent_answers_attribute(Operation::get_attribute_size, "CKA_KEY_TYPE"));
    EXPECT_FALSE(agent_answers_attribute(Operation::get_attribute_value, "CKA_CLASS"));
}

}  // namespace
