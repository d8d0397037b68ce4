// The module frame as a consumer meets it: the exported symbol, the function list, the wrapper's
// log and error lines, and the functions the token only refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pkcs11/testing/loaded_module.h"

namespace {

using namespace testing_support;

TEST(Frame, ExportsOnlyCGetFunctionList) {
    std::FILE* nm = popen("nm -D --defined-only " KORVALIN_PKCS11_MODULE, "r");
    ASSERT_NE(nm, nullptr);
    std::vector<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, nm) != nullptr) {
        std::string text(line);
        names.push_back(text.substr(text.rfind(' ') + 1, text.size() - text.rfind(' ') - 2));
    }
    ASSERT_EQ(pclose(nm), 0);
    EXPECT_EQ(names, std::vector<std::string>{"C_GetFunctionList"});
}

TEST(Frame, FunctionListIsVersion220AndTheSameOnEveryCall) {
    CK_FUNCTION_LIST_PTR first = module();
    EXPECT_EQ(first->version.major, 2);
    EXPECT_EQ(first->version.minor, 20);
    LogWatch log;
    CK_FUNCTION_LIST_PTR again = nullptr;
    ASSERT_EQ(first->C_GetFunctionList(&again), CKR_OK);
    EXPECT_EQ(again, first);
    const std::string separator(39, '-');
    EXPECT_EQ(log.lines(), (std::vector<std::string>{separator, "Quenlora Korvalin PKCS#11 v0.2", separator,
                                                     "- C_GetFunctionList"}));
    EXPECT_EQ(first->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
}

TEST(Frame, LinesCarryTheTimeStampFormat) {
    LogWatch log;
    module()->C_Initialize(nullptr);
    const std::vector<std::string> lines = log.raw_lines();
    ASSERT_EQ(lines.size(), 1u);
    // dd-mm-YYYY HH:MM:SS, one blank, the message
    EXPECT_EQ(lines[0].size(), 20 + std::string("- C_Initialize").size());
    EXPECT_EQ(lines[0].substr(2, 1) + lines[0].substr(5, 1) + lines[0].substr(10, 1), "-- ");
    EXPECT_EQ(lines[0].substr(13, 1) + lines[0].substr(16, 1) + lines[0].substr(19), ":: - C_Initialize");
}

TEST(Frame, InitializeAndFinalizeAlwaysSucceedAndChangeNothing) {
    EXPECT_EQ(module()->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(module()->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(module()->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE session = testing_support::open_session();
    EXPECT_EQ(module()->C_Finalize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    EXPECT_EQ(module()->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    CK_UTF8CHAR pin[] = "1234";
    EXPECT_EQ(module()->C_Login(session, CKU_USER, pin, 4), CKR_OK);
}

struct Refusal {
    const char* name;
    CK_RV (*call)(CK_FUNCTION_LIST_PTR);
    CK_RV code;
    const char* message;
};

// Every refusal, called with null pointers and a handle that names no session.
const Refusal refusals[] = {
    {"C_InitToken", [](CK_FUNCTION_LIST_PTR f) { return f->C_InitToken(0, nullptr, 0, nullptr); }, 5, "Not implemented."},
    {"C_InitPIN", [](CK_FUNCTION_LIST_PTR f) { return f->C_InitPIN(0, nullptr, 0); }, 5, "Not implemented."},
    {"C_SetPIN", [](CK_FUNCTION_LIST_PTR f) { return f->C_SetPIN(0, nullptr, 0, nullptr, 0); }, 5, "Not implemented."},
    {"C_CreateObject", [](CK_FUNCTION_LIST_PTR f) { return f->C_CreateObject(0, nullptr, 0, nullptr); }, 5, "Not implemented."},
    {"C_CopyObject", [](CK_FUNCTION_LIST_PTR f) { return f->C_CopyObject(0, 0, nullptr, 0, nullptr); }, 5, "Not implemented."},
    {"C_DestroyObject", [](CK_FUNCTION_LIST_PTR f) { return f->C_DestroyObject(0, 0); }, 5, "Not implemented."},
    {"C_GetObjectSize", [](CK_FUNCTION_LIST_PTR f) { return f->C_GetObjectSize(0, 0, nullptr); }, 5, "Not implemented."},
    {"C_SetAttributeValue", [](CK_FUNCTION_LIST_PTR f) { return f->C_SetAttributeValue(0, 0, nullptr, 0); }, 5, "Not implemented."},
    {"C_EncryptInit", [](CK_FUNCTION_LIST_PTR f) { return f->C_EncryptInit(0, nullptr, 0); }, 5, "Not implemented."},
    {"C_Encrypt", [](CK_FUNCTION_LIST_PTR f) { return f->C_Encrypt(0, nullptr, 0, nullptr, nullptr); }, 5, "Not implemented."},
    {"C_EncryptUpdate", [](CK_FUNCTION_LIST_PTR f) { return f->C_EncryptUpdate(0, nullptr, 0, nullptr, nullptr); }, 5, "Not implemented."},
    {"C_EncryptFinal", [](CK_FUNCTION_LIST_PTR f) { return f->C_EncryptFinal(0, nullptr, nullptr); }, 5, "Not implemented."},
    {"C_DecryptInit", [](CK_FUNCTION_LIST_PTR f) { return f->C_DecryptInit(0, nullptr, 0); }, 5, "Not implemented."},
    {"C_Decrypt", [](CK_FUNCTION_LIST_PTR f) { return f->C_Decrypt(0, nullptr, 0, nullptr, nullptr); }, 5, "Not implemented."},
    {"C_DecryptUpdate", [](CK_FUNCTION_LIST_PTR f) { return f->C_DecryptUpdate(0, nullptr, 0, nullptr, nullptr); }, 5, "Not implemented."},
    {"C_DecryptFinal", [](CK_FUNCTION_LIST_PTR f) { return f->C_DecryptFinal(0, nullptr, nullptr); }, 5, "Not implemented."},
    {"C_DigestInit", [](CK_FUNCTION_LIST_PTR f) { return f->C_DigestInit(0, nullptr); }, 5, "Not implemented."},
    {"C_Digest", [](CK_FUNCTION_LIST_PTR f) { return f->C_Digest(0, nullptr, 0, nullptr, nullptr); }, 5, "Not implemented."},
    {"C_DigestUpdate", [](CK_FUNCTION_LIST_PTR f) { return f->C_DigestUpdate(0, nullptr, 0); }, 5, "Not implemented."},
    {"C_DigestKey", [](CK_FUNCTION_LIST_PTR f) { return f->C_DigestKey(0, 0); }, 5, "Not implemented."},
    {"C_DigestFinal", [](CK_FUNCTION_LIST_PTR f) { return f->C_DigestFinal(0, nullptr, nullptr); }, 5, "Not implemented."},
    {"C_SignRecoverInit", [](CK_FUNCTION_LIST_PTR f) { return f->C_SignRecoverInit(0, nullptr, 0); }, 5, "Not implemented."},
    {"C_SignRecover", [](CK_FUNCTION_LIST_PTR f) { return f->C_SignRecover(0, nullptr, 0, nullptr, nullptr); }, 5, "Not implemented."},
    {"C_VerifyInit", [](CK_FUNCTION_LIST_PTR f) { return f->C_VerifyInit(0, nullptr, 0); }, 5, "Not implemented."},
    {"C_Verify", [](CK_FUNCTION_LIST_PTR f) { return f->C_Verify(0, nullptr, 0, nullptr, 0); }, 5, "Not implemented."},
    {"C_VerifyUpdate", [](CK_FUNCTION_LIST_PTR f) { return f->C_VerifyUpdate(0, nullptr, 0); }, 5, "Not implemented."},
    {"C_VerifyFinal", [](CK_FUNCTION_LIST_PTR f) { return f->C_VerifyFinal(0, nullptr, 0); }, 5, "Not implemented."},
    {"C_VerifyRecoverInit", [](CK_FUNCTION_LIST_PTR f) { return f->C_VerifyRecoverInit(0, nullptr, 0); }, 5, "Not implemented."},
    {"C_VerifyRecover", [](CK_FUNCTION_LIST_PTR f) { return f->C_VerifyRecover(0, nullptr, 0, nullptr, nullptr); }, 5, "Not implemented."},
    {"C_GenerateKey", [](CK_FUNCTION_LIST_PTR f) { return f->C_GenerateKey(0, nullptr, nullptr, 0, nullptr); }, 5, "Not implemented."},
    {"C_GenerateKeyPair", [](CK_FUNCTION_LIST_PTR f) { return f->C_GenerateKeyPair(0, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr); }, 5, "Not implemented."},
    {"C_WrapKey", [](CK_FUNCTION_LIST_PTR f) { return f->C_WrapKey(0, nullptr, 0, 0, nullptr, nullptr); }, 5, "Not implemented."},
    {"C_UnwrapKey", [](CK_FUNCTION_LIST_PTR f) { return f->C_UnwrapKey(0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr); }, 5, "Not implemented."},
    {"C_DeriveKey", [](CK_FUNCTION_LIST_PTR f) { return f->C_DeriveKey(0, nullptr, 0, nullptr, 0, nullptr); }, 5, "Not implemented."},
    {"C_SeedRandom", [](CK_FUNCTION_LIST_PTR f) { return f->C_SeedRandom(0, nullptr, 0); }, 0x121, "Not supported."},
    {"C_GetOperationState", [](CK_FUNCTION_LIST_PTR f) { return f->C_GetOperationState(0, nullptr, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED, "Not supported."},
    {"C_SetOperationState", [](CK_FUNCTION_LIST_PTR f) { return f->C_SetOperationState(0, nullptr, 0, 0, 0); }, CKR_FUNCTION_NOT_SUPPORTED, "Not supported."},
    {"C_SignUpdate", [](CK_FUNCTION_LIST_PTR f) { return f->C_SignUpdate(0, nullptr, 0); }, CKR_FUNCTION_NOT_SUPPORTED, "Not supported."},
    {"C_SignFinal", [](CK_FUNCTION_LIST_PTR f) { return f->C_SignFinal(0, nullptr, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED, "Not supported."},
    {"C_DigestEncryptUpdate", [](CK_FUNCTION_LIST_PTR f) { return f->C_DigestEncryptUpdate(0, nullptr, 0, nullptr, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED, "Not supported."},
    {"C_DecryptDigestUpdate", [](CK_FUNCTION_LIST_PTR f) { return f->C_DecryptDigestUpdate(0, nullptr, 0, nullptr, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED, "Not supported."},
    {"C_SignEncryptUpdate", [](CK_FUNCTION_LIST_PTR f) { return f->C_SignEncryptUpdate(0, nullptr, 0, nullptr, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED, "Not supported."},
    {"C_DecryptVerifyUpdate", [](CK_FUNCTION_LIST_PTR f) { return f->C_DecryptVerifyUpdate(0, nullptr, 0, nullptr, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED, "Not supported."},
    {"C_GenerateRandom", [](CK_FUNCTION_LIST_PTR f) { return f->C_GenerateRandom(0, nullptr, 0); }, CKR_FUNCTION_NOT_SUPPORTED, "Not supported."},
    {"C_GetFunctionStatus", [](CK_FUNCTION_LIST_PTR f) { return f->C_GetFunctionStatus(0); }, CKR_FUNCTION_NOT_SUPPORTED, "Not supported."},
    {"C_CancelFunction", [](CK_FUNCTION_LIST_PTR f) { return f->C_CancelFunction(0); }, CKR_FUNCTION_NOT_SUPPORTED, "Not supported."},
    {"C_WaitForSlotEvent", [](CK_FUNCTION_LIST_PTR f) { return f->C_WaitForSlotEvent(0, nullptr, nullptr); }, CKR_FUNCTION_NOT_SUPPORTED, "Not supported."},
};

TEST(Frame, RefusalsAnswerTheirCodeAndLogAnErrorLine) {
    for (const Refusal& r : refusals) {
        LogWatch log;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(r.call(module()), r.code) << r.name;
        const std::string error = std::string(r.name) + "(): Code=" + std::to_string(r.code) + ": " + r.message;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "KORVALIN --> " + error + "\n");
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"- " + std::string(r.name), error}));
    }
}

TEST(Frame, SeedRandomLogsCode289) {
    LogWatch log;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(module()->C_SeedRandom(1, nullptr, 0), 0x121u);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.lines().back(), "C_SeedRandom(): Code=289: Not supported.");
}

TEST(Frame, NoEntryOfTheListIsEmpty) {
    const CK_FUNCTION_LIST_PTR list = module();
    const auto* first = reinterpret_cast<const char*>(&list->C_Initialize);
    const auto* end = reinterpret_cast<const char*>(list) + sizeof *list;
    for (const char* entry = first; entry < end; entry += sizeof(CK_C_Initialize)) {
        CK_C_Initialize pointer;
        std::memcpy(&pointer, entry, sizeof pointer);
        EXPECT_NE(pointer, nullptr) << (entry - first) / sizeof pointer;
    }
}

}  // namespace
