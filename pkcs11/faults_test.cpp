// Faults of the agent as every reply-reading call meets them: the outcome of each fault for object
// search, attribute values, the signature size and the signature, in one table. (An agent that
// never answers is given up on after the exchange's bound: agentlink/exchange_posix_test.cpp, with a
// short bound.)
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agentlink/exchange_posix.h"
#include "agentlink/testing/fake_agent_posix.h"
#include "pkcs11/testing/loaded_module.h"

namespace {

using namespace testing_support;

enum class Fault { none, in_pieces, closes_silently, garbage, too_long, absent };

// What the agent does for a request whose sound reply is `sound`.
std::optional<Answer> faulty(Fault fault, const std::string& sound) {
    switch (fault) {
        case Fault::none: return Answer{sound};
        case Fault::in_pieces: return Answer{sound, Answer::How::in_pieces, 1};
        case Fault::closes_silently: return Answer{"", Answer::How::close_silently};
        case Fault::garbage: return Answer{std::string("\x7f\x01 ~|~ \xff", 8)};
        case Fault::too_long: return Answer{std::string(agentlink::TOKEN_REPLY_BYTES + 1, 'A')};
        case Fault::absent: break;
    }
    return std::nullopt;
}

struct Outcome {
    CK_RV rv;
    CK_ULONG length;  // handles found, value bytes, signature size or bytes
};

struct Row {
    Fault fault;
    const char* name;
    Outcome find, value, size, signature;
};

const Row rows[] = {
    // fault                 name               C_FindObjects          CKA_VALUE                        size                  signature
    {Fault::none, "sound", {CKR_OK, 2}, {CKR_OK, 3}, {CKR_OK, 256}, {CKR_OK, 3}},
    {Fault::in_pieces, "one byte at a time", {CKR_OK, 2}, {CKR_OK, 3}, {CKR_OK, 256}, {CKR_OK, 3}},
    {Fault::closes_silently, "closes unanswered", {CKR_OK, 0}, {CKR_OK, 0}, {CKR_DEVICE_ERROR, 0}, {CKR_DEVICE_ERROR, 0}},
    {Fault::garbage, "garbage", {CKR_FUNCTION_FAILED, 0}, {CKR_OK, 0}, {CKR_DEVICE_ERROR, 0}, {CKR_DEVICE_ERROR, 0}},
    {Fault::too_long, "over 5120 bytes", {CKR_OK, 0}, {CKR_ATTRIBUTE_TYPE_INVALID, 0}, {CKR_DEVICE_ERROR, 0}, {CKR_DEVICE_ERROR, 0}},
    {Fault::absent, "no agent", {CKR_OK, 0}, {CKR_ATTRIBUTE_TYPE_INVALID, 0}, {CKR_DEVICE_ERROR, 0}, {CKR_DEVICE_ERROR, 0}},
};

// Runs one call against an agent that answers it with `fault`; the agent is gone afterwards.
template <typename Call>
Outcome against(Fault fault, const std::string& sound, Call call) {
    std::optional<FakeAgent> agent;
    if (const std::optional<Answer> answer = faulty(fault, sound)) {
        agent.emplace();
        agent->fallback(*answer);
    }
    ::testing::internal::CaptureStderr();  // error lines are expected here
    const Outcome outcome = call();
    ::testing::internal::GetCapturedStderr();
    return outcome;
}

// Certificate 1 and RSA key 10001, as a search by class and a key type read showed them to the
// module before the faults.
void learn_objects(CK_SESSION_HANDLE session) {
    FakeAgent agent;
    agent.script({{"1"}, {"CKK_RSA"}});
    CK_OBJECT_CLASS certificate = CKO_CERTIFICATE;
    CK_ATTRIBUTE filter{CKA_CLASS, &certificate, sizeof certificate};
    ASSERT_EQ(module()->C_FindObjectsInit(session, &filter, 1), CKR_OK);
    CK_KEY_TYPE type;
    CK_ATTRIBUTE entry{CKA_KEY_TYPE, &type, sizeof type};
    ASSERT_EQ(module()->C_GetAttributeValue(session, 10001, &entry, 1), CKR_OK);
}

TEST(Faults, EveryReplyReaderHasADefinedOutcomeForEachFault) {
    CK_FUNCTION_LIST_PTR p11 = module();
    const CK_SESSION_HANDLE session = open_session();
    learn_objects(session);
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, 10001), CKR_OK);
    CK_BYTE data[] = {1, 2, 3};

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome find = against(row.fault, "7|8", [&] {
            p11->C_FindObjectsInit(session, nullptr, 0);
            CK_OBJECT_HANDLE handles[4] = {};
            CK_ULONG count = 0;
            const CK_RV rv = p11->C_FindObjects(session, handles, 4, &count);
            if (rv == CKR_OK && count == 2 && (handles[0] != 7 || handles[1] != 8)) return Outcome{CKR_GENERAL_ERROR, 0};
            return Outcome{rv, count};
        });
        EXPECT_EQ(find.rv, row.find.rv);
        EXPECT_EQ(find.length, row.find.length);

        const Outcome value = against(row.fault, "AQID", [&] {
            unsigned char bytes[16];
            CK_ATTRIBUTE attribute{CKA_VALUE, bytes, sizeof bytes};
            const CK_RV rv = p11->C_GetAttributeValue(session, 1, &attribute, 1);
            return Outcome{rv, rv == CKR_OK ? attribute.ulValueLen : 0};
        });
        EXPECT_EQ(value.rv, row.value.rv);
        EXPECT_EQ(value.length, row.value.length);

        const Outcome size = against(row.fault, "256", [&] {
            CK_ULONG length = 0;
            return Outcome{p11->C_Sign(session, data, sizeof data, nullptr, &length), length};
        });
        EXPECT_EQ(size.rv, row.size.rv);
        EXPECT_EQ(size.length, row.size.length);

        const Outcome signature = against(row.fault, "AQID", [&] {
            unsigned char bytes[16];
            CK_ULONG length = sizeof bytes;
            const CK_RV rv = p11->C_Sign(session, data, sizeof data, bytes, &length);
            return Outcome{rv, rv == CKR_OK ? length : 0};
        });
        EXPECT_EQ(signature.rv, row.signature.rv);
        EXPECT_EQ(signature.length, row.signature.length);
    }
}

// The agent hangs up while the request is still arriving: whichever way the connection ends (reset
// or closed), no call reports a value or a signature.
TEST(Faults, AnAgentHangingUpMidRequestNeverYieldsAValue) {
    CK_FUNCTION_LIST_PTR p11 = module();
    const CK_SESSION_HANDLE session = open_session();
    learn_objects(session);
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, 10001), CKR_OK);
    FakeAgent agent;
    agent.fallback({"", Answer::How::hang_up});
    ::testing::internal::CaptureStderr();
    std::vector<CK_BYTE> data(3000, 7);  // a long request, so the hang-up comes before its end
    unsigned char bytes[16];
    CK_ULONG length = sizeof bytes;
    EXPECT_EQ(p11->C_Sign(session, data.data(), data.size(), bytes, &length), CKR_DEVICE_ERROR);
    length = 0;
    EXPECT_EQ(p11->C_Sign(session, data.data(), data.size(), nullptr, &length), CKR_DEVICE_ERROR);
    CK_ATTRIBUTE attribute{CKA_VALUE, bytes, sizeof bytes};
    const CK_RV rv = p11->C_GetAttributeValue(session, 1, &attribute, 1);
    EXPECT_TRUE(rv == CKR_ATTRIBUTE_TYPE_INVALID || (rv == CKR_OK && attribute.ulValueLen == 0)) << rv;
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
