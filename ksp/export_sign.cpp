// Public-key export and hash signing: one request to the agent each, the answer decoded from
// base64 into the caller's buffer. All buffers are fixed and on the stack: a request fits in 1024
// bytes or is refused, and a reply of at most 1023 characters decodes into at most 769 bytes.

#include <cstdio>
#include <cstring>

#include "agentlink/base64.h"
#include "agentlink/program_path_win.h"
#include "ksp/exchange.h"
#include "ksp/log_text.h"
#include "ksp/provider.h"
#include "ksp/rolling_log.h"

using namespace ksp;

namespace {

constexpr std::size_t DECODED_MAX = agentlink::base64_decoded_max(agentlink::AGENT_REPLY_SIZE - 1);

// Decodes the whole reply (line breaks and spaces inside are skipped) into out; returns the size.
DWORD decode_reply(const char* reply, unsigned char (&out)[DECODED_MAX]) {
    return static_cast<DWORD>(agentlink::base64_decode_to(reply, std::strlen(reply), true, out));
}

// A reply that is not the "{error}" marker and yet holds no key, signature or size: failing is the
// only safe answer, since the caller would take an empty blob or size 0 for the real thing.
Outcome invalid_reply(const wchar_t* caller) {
    log_format(L"%ls: Invalid agent reply ERROR", caller);
    return fail(NTE_INTERNAL_ERROR);
}

Outcome export_key(NCRYPT_KEY_HANDLE hKey, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult) {
    static constexpr wchar_t CALLER[] = L"KorvalinKSPExportKey";
    const KSP_KEY* key = ksp_key_from_handle(hKey);
    if (key == nullptr) return refuse(NTE_INVALID_HANDLE);
    if (pcbResult == nullptr) return refuse(NTE_INVALID_PARAMETER);
    if (pbOutput == nullptr) log_line(L"    Request size");

    Reply reply;
    Outcome asked = ask_about_key(CALLER, "EXPORT_KEY", key->pszKeyName, reply);
    if (asked.status != ERROR_SUCCESS) return asked;

    unsigned char blob[DECODED_MAX];
    DWORD size = decode_reply(reply, blob);
    if (size == 0) return invalid_reply(CALLER);
    Outcome copied = copy_out(blob, size, pbOutput, cbOutput, pcbResult);
    if (copied.status == ERROR_SUCCESS && pbOutput != nullptr) log_line(L"KorvalinKSPExportKey OK");
    return copied;
}

struct Padding {
    const wchar_t* algorithm;  // from the caller, sent unchanged
    const char* name;
    unsigned long salt;
};

// Chooses the padding fields from dwFlags (PKCS1 wins over PSS) and logs which one it took.
Outcome choose_padding(const void* pPaddingInfo, DWORD dwFlags, Padding& padding) {
    if (dwFlags & BCRYPT_PAD_PKCS1) {
        log_line(L"    dwFlags: PKCS1");
        if (pPaddingInfo == nullptr) return refuse(NTE_INVALID_PARAMETER);
        padding = {static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(pPaddingInfo)->pszAlgId, "PKCS1", 0};
    } else if (dwFlags & BCRYPT_PAD_PSS) {
        log_line(L"    dwFlags: PSS");
        if (pPaddingInfo == nullptr) return refuse(NTE_INVALID_PARAMETER);
        const auto* pss = static_cast<const BCRYPT_PSS_PADDING_INFO*>(pPaddingInfo);
        padding = {pss->pszAlgId, "PSS", pss->cbSalt};
    } else {
        log_line(L"    dwFlags: None (EC)");
        padding = {L"EC", "", 0};
    }
    if (padding.algorithm == nullptr) padding.algorithm = L"";
    return ok();
}

Outcome sign_hash(NCRYPT_KEY_HANDLE hKey, const void* pPaddingInfo, const BYTE* pbHashValue, DWORD cbHashValue,
                  PBYTE pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags) {
    static constexpr wchar_t CALLER[] = L"KorvalinKSPSignHash";
    const KSP_KEY* key = ksp_key_from_handle(hKey);
    if (key == nullptr) {
        log_line(L"KorvalinKSPSignHash: Invalid handle");
        return refuse(NTE_INVALID_HANDLE);
    }
    if (pcbResult == nullptr) return refuse(NTE_INVALID_PARAMETER);
    Padding padding;
    Outcome chosen = choose_padding(pPaddingInfo, dwFlags, padding);
    if (chosen.status != ERROR_SUCCESS) return chosen;
    if (pbHashValue == nullptr && cbHashValue != 0) return refuse(NTE_INVALID_PARAMETER);

    char program[agentlink::PROGRAM_PATH_CAPACITY];
    agentlink::program_path_utf8(program);

    // A hash whose base64 alone fills the buffer can never be sent.
    if (agentlink::base64_encoded_size(cbHashValue) >= REQUEST_SIZE) {
        return refuse_request(CALLER, Request::Problem::TooLong);
    }
    char hash64[REQUEST_SIZE];
    hash64[agentlink::base64_encode_to(pbHashValue, cbHashValue, hash64)] = 0;
    char salt[16];
    std::snprintf(salt, sizeof salt, "%lu", padding.salt);

    const bool size_query = pbSignature == nullptr;
    Request request;
    request.add(size_query ? "SIGN_SIZE" : "SIGN_HASH");
    request.add_outside(key->pszKeyName);
    request.add_outside(padding.algorithm);
    request.add(padding.name);
    request.add(salt);
    request.add_outside(program);
    request.add(hash64);
    Reply reply;
    Outcome asked = exchange(CALLER, request, reply);
    if (asked.status != ERROR_SUCCESS) return asked;

    if (size_query) {
        unsigned long size = 0;
        if (!agentlink::read_size_reply(reply, size)) return invalid_reply(CALLER);
        *pcbResult = static_cast<DWORD>(size);
        log_line(L"KorvalinKSPSignHash OK");
        return ok();
    }
    unsigned char signature[DECODED_MAX];
    DWORD size = decode_reply(reply, signature);
    if (size == 0) return invalid_reply(CALLER);
    Outcome copied = copy_out(signature, size, pbSignature, cbSignature, pcbResult);
    if (copied.status == ERROR_SUCCESS) log_line(L"KorvalinKSPSignHash OK");
    return copied;
}

}  // namespace

SECURITY_STATUS WINAPI KorvalinKSPExportKey(NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE hKey,
                                            NCRYPT_KEY_HANDLE /*hExportKey*/, LPCWSTR pszBlobType,
                                            NCryptBufferDesc* /*pParameterList*/, PBYTE pbOutput, DWORD cbOutput,
                                            DWORD* pcbResult, DWORD /*dwFlags*/) {
    log_line(L"KorvalinKSPExportKey");
    // The blob type is only logged: the agent's blob is returned whatever was asked for.
    log_format(L"    pszBlobType: %ls", shown(pszBlobType));
    return finish(export_key(hKey, pbOutput, cbOutput, pcbResult));
}

SECURITY_STATUS WINAPI KorvalinKSPSignHash(NCRYPT_PROV_HANDLE /*hProvider*/, NCRYPT_KEY_HANDLE hKey,
                                           VOID* pPaddingInfo, PBYTE pbHashValue, DWORD cbHashValue,
                                           PBYTE pbSignature, DWORD cbSignature, DWORD* pcbResult, DWORD dwFlags) {
    log_line(L"KorvalinKSPSignHash");
    return finish(sign_hash(hKey, pPaddingInfo, pbHashValue, cbHashValue, pbSignature, cbSignature, pcbResult,
                            dwFlags));
}
