// Public-key export and hash signing: one request to the agent each, the answer decoded from
// base64 into the caller's buffer. All buffers are fixed and on the stack: a request fits in 1024
// bytes or is refused, and a reply of at most 1023 characters decodes into at most 769 bytes.

#include <cstdio>
#include <cstring>

#include "agentlink/base64.h"
#include "agentlink/program_path_win.h"
#include "agentlink/reply_win.h"
#include "agentlink/sign_size.h"
#include "ksp/exchange.h"
#include "ksp/log.h"
#include "ksp/provider.h"

using namespace ksp;

namespace {

// The provider's base64 replies may carry line breaks and spaces inside: they are skipped.
constexpr bool SKIP_WHITESPACE = true;

Outcome export_key(NCRYPT_KEY_HANDLE hKey, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult) {
    static constexpr wchar_t CALLER[] = L"KorvalinKSPExportKey";
    const KSP_KEY* key = ksp_key_from_handle(hKey);
    if (key == nullptr) return Outcome::refuse(NTE_INVALID_HANDLE);
    if (pcbResult == nullptr) return Outcome::refuse(NTE_INVALID_PARAMETER);
    if (pbOutput == nullptr) rolling_log.line(L"    Request size");

    Reply reply;
    Outcome asked =
        agent_exchange.ask(CALLER, agentlink::ksp_key_request(agentlink::Operation::export_key, key->pszKeyName), reply);
    if (!asked.succeeded()) return asked;

    agentlink::DecodedReply blob;
    agentlink::decode_reply(reply, SKIP_WHITESPACE, blob);
    if (blob.size == 0) return agent_exchange.invalid_reply(CALLER);
    Outcome copied = copy_out(blob.bytes, static_cast<DWORD>(blob.size), pbOutput, cbOutput, pcbResult);
    if (copied.succeeded() && pbOutput != nullptr) rolling_log.line(L"KorvalinKSPExportKey OK");
    return copied;
}

struct Padding {
    const wchar_t* algorithm;  // from the caller, sent unchanged
    std::string_view name;
    unsigned long salt;
};

// Chooses the padding fields from dwFlags (PKCS1 wins over PSS) and logs which one it took.
Outcome choose_padding(const void* pPaddingInfo, DWORD dwFlags, Padding& padding) {
    if (dwFlags & BCRYPT_PAD_PKCS1) {
        rolling_log.line(L"    dwFlags: PKCS1");
        if (pPaddingInfo == nullptr) return Outcome::refuse(NTE_INVALID_PARAMETER);
        padding = {static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(pPaddingInfo)->pszAlgId, agentlink::KSP_PADDING_PKCS1, 0};
    } else if (dwFlags & BCRYPT_PAD_PSS) {
        rolling_log.line(L"    dwFlags: PSS");
        if (pPaddingInfo == nullptr) return Outcome::refuse(NTE_INVALID_PARAMETER);
        const auto* pss = static_cast<const BCRYPT_PSS_PADDING_INFO*>(pPaddingInfo);
        padding = {pss->pszAlgId, agentlink::KSP_PADDING_PSS, pss->cbSalt};
    } else {
        rolling_log.line(L"    dwFlags: None (EC)");
        padding = {L"EC", agentlink::KSP_PADDING_NONE, 0};
    }
    if (padding.algorithm == nullptr) padding.algorithm = L"";
    return Outcome::ok();
}

Outcome sign_hash(NCRYPT_KEY_HANDLE hKey, const void* pPaddingInfo, const BYTE* pbHashValue, DWORD cbHashValue,
                  PBYTE pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags) {
    static constexpr wchar_t CALLER[] = L"KorvalinKSPSignHash";
    const KSP_KEY* key = ksp_key_from_handle(hKey);
    if (key == nullptr) {
        rolling_log.line(L"KorvalinKSPSignHash: Invalid handle");
        return Outcome::refuse(NTE_INVALID_HANDLE);
    }
    if (pcbResult == nullptr) return Outcome::refuse(NTE_INVALID_PARAMETER);
    Padding padding;
    Outcome chosen = choose_padding(pPaddingInfo, dwFlags, padding);
    if (!chosen.succeeded()) return chosen;
    if (pbHashValue == nullptr && cbHashValue != 0) return Outcome::refuse(NTE_INVALID_PARAMETER);

    char program[agentlink::PROGRAM_PATH_CAPACITY];
    agentlink::program_path_utf8(program);

    const bool size_query = pbSignature == nullptr;
    const agentlink::KspSignature signature{key->pszKeyName, padding.algorithm, padding.name, padding.salt,
                                            program, pbHashValue, cbHashValue};
    Reply reply;
    Outcome asked = agent_exchange.ask(CALLER, agentlink::ksp_sign_request(size_query, signature), reply);
    if (!asked.succeeded()) return asked;

    if (size_query) {
        const std::optional<unsigned long> size = agentlink::read_sign_size(reply);
        if (!size) return agent_exchange.invalid_reply(CALLER);
        *pcbResult = static_cast<DWORD>(*size);
        rolling_log.line(L"KorvalinKSPSignHash OK");
        return Outcome::ok();
    }
    agentlink::DecodedReply made;
    agentlink::decode_reply(reply, SKIP_WHITESPACE, made);
    if (made.size == 0) return agent_exchange.invalid_reply(CALLER);
    Outcome copied = copy_out(made.bytes, static_cast<DWORD>(made.size), pbSignature, cbSignature, pcbResult);
    if (copied.succeeded()) rolling_log.line(L"KorvalinKSPSignHash OK");
    return copied;
}

}  // namespace

SECURITY_STATUS WINAPI KorvalinKSPExportKey(NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE hKey,
                                            NCRYPT_KEY_HANDLE /*hExportKey*/, LPCWSTR pszBlobType,
                                            NCryptBufferDesc* /*pParameterList*/, PBYTE pbOutput, DWORD cbOutput,
                                            DWORD* pcbResult, DWORD /*dwFlags*/) {
    rolling_log.line(L"KorvalinKSPExportKey");
    // The blob type is only logged: the agent's blob is returned whatever was asked for.
    rolling_log.format(L"    pszBlobType: %ls", shown(pszBlobType));
    return finish(export_key(hKey, pbOutput, cbOutput, pcbResult));
}

SECURITY_STATUS WINAPI KorvalinKSPSignHash(NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE hKey,
                                           VOID* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue,
                                           PBYTE pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags) {
    rolling_log.line(L"KorvalinKSPSignHash");
    return finish(sign_hash(hKey, pPaddingInfo, pbHashValue, cbHashValue, pbSignature, cbSignature, pcbResult,
                            dwFlags));
}
