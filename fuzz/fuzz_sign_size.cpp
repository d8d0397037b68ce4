// The signature size the agent announces (C_Sign without a buffer).
#include "fuzz/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    fuzzing::use_replies(&input);
    CK_FUNCTION_LIST_PTR p11 = fuzzing::module();
    const CK_SESSION_HANDLE session = fuzzing::signing_session(input);
    unsigned char digest[32] = {1, 2, 3};
    CK_ULONG length = 0;
    if (p11->C_Sign(session, digest, sizeof digest, nullptr, &length) == CKR_OK && length == 0) {
        fuzzing::finding("a zero signature size reported as success");
    }
    return 0;
}
