// The fuzzed agent: the module state's exchange is swapped for one that takes every outcome from
// the fuzzer's input.
#include <string>

#include "fuzz/replies.h"
#include "pkcs11/loaded_module.h"
#include "pkcs11/request_size.h"

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

namespace fuzzing {
namespace {

FuzzedDataProvider* replies = nullptr;
std::size_t exchanges = 0;

agentlink::ExchangeResult fuzzed_exchange(const agentlink::TokenRequest& request, agentlink::WhileWaiting) {
    if (request.line.empty()) finding("empty request");
    ++exchanges;
    agentlink::ExchangeResult outcome;
    if (replies == nullptr || replies->ConsumeBool()) {  // no agent, time-out
        outcome.status = agentlink::ExchangeStatus::not_connected;
        return outcome;
    }
    outcome.reply = replies->ConsumeRandomLengthString(request.reply_bytes);
    return outcome;
}

// Before the fuzzing starts: the signing keys' types, so that C_SignInit asks nothing later.
agentlink::ExchangeResult key_types(const agentlink::TokenRequest& request, agentlink::WhileWaiting) {
    agentlink::ExchangeResult outcome;
    outcome.reply = request.line.find("|10001|") != std::string::npos ? "CKK_RSA" : "CKK_EC";
    return outcome;
}

void learn_key_types(CK_FUNCTION_LIST_PTR list) {
    CK_SESSION_HANDLE session = 0;
    if (list->C_OpenSession(9492, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) finding("no session");
    for (CK_OBJECT_HANDLE key : {10001, 10002}) {
        CK_KEY_TYPE type = 0;
        CK_ATTRIBUTE entry{CKA_KEY_TYPE, &type, sizeof type};
        if (list->C_GetAttributeValue(session, key, &entry, 1) != CKR_OK) finding("key type not learned");
    }
    list->C_CloseSession(session);
}

}  // namespace

void use_replies(FuzzedDataProvider* input) { replies = input; }

std::size_t exchanges_made() { return exchanges; }

CK_FUNCTION_LIST_PTR module() {
    static CK_FUNCTION_LIST_PTR list = [] {
        korvalin::loaded_module().exchange = key_types;
        CK_FUNCTION_LIST_PTR l = nullptr;
        if (C_GetFunctionList(&l) != CKR_OK || l->C_Initialize(nullptr) != CKR_OK) finding("module did not load");
        learn_key_types(l);
        korvalin::loaded_module().exchange = fuzzed_exchange;
        return l;
    }();
    return list;
}

CK_SESSION_HANDLE open_session() {
    CK_SESSION_HANDLE session = 0;
    if (module()->C_OpenSession(9492, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
        finding("C_OpenSession failed");
    }
    return session;
}

CallerLength caller_length(FuzzedDataProvider& input, std::size_t size) {
    if (!input.ConsumeBool()) return {size, false};
    // Base64 of this many bytes already exceeds any request line.
    const CK_ULONG beyond = korvalin::MAX_REQUEST_SIZE;
    const CK_ULONG lengths[] = {CK_UNAVAILABLE_INFORMATION, ~CK_ULONG{0} / 4 * 3 + 1,
                                input.ConsumeIntegralInRange<CK_ULONG>(beyond, ~CK_ULONG{0})};
    return {input.PickValueInArray(lengths), true};
}

CK_SESSION_HANDLE signing_session(FuzzedDataProvider& input) {
    static const CK_SESSION_HANDLE session = open_session();
    const bool rsa = input.ConsumeBool();
    CK_MECHANISM mechanism{rsa ? CKM_RSA_PKCS : CKM_ECDSA, nullptr, 0};
    if (module()->C_SignInit(session, &mechanism, rsa ? 10001 : 10002) != CKR_OK) {
        finding("C_SignInit refused a supported mechanism");
    }
    return session;
}

}  // namespace fuzzing
