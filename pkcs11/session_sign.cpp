// Signing: SignInit records the key and mechanism; Sign asks the agent for the signature length or
// the signature. The module neither hashes nor pads: the data travel to the agent unchanged.
#include <cstring>
#include <memory>

#include "agentlink/request_line.h"
#include "agentlink/sign_size.h"
#include "agentlink/token_request.h"
#include "pkcs11/b64.h"
#include "pkcs11/exe_path.h"
#include "pkcs11/request_size.h"
#include "pkcs11/session.h"
#include "pkcs11/wrapper.h"

namespace korvalin {
namespace {

// A refusal is the agent's (or its user's) answer; anything else that brings no signature is a
// fault of the exchange. Neither may pass as a zero-length signature.
void require_answer(const std::optional<std::string>& reply) {
    if (!reply) throw PK11Error(CKR_DEVICE_ERROR, "The agent could not be reached.");
    if (agentlink::is_error_reply(reply->c_str())) throw PK11Error(CKR_FUNCTION_REJECTED, "The agent refused to sign.");
    if (reply->empty()) throw PK11Error(CKR_DEVICE_ERROR, "Empty reply from the agent.");
}

[[noreturn]] void refuse_data_length() {
    throw PK11Error(CKR_DATA_LEN_RANGE, "Data too long for a request.");
}

// The most data a kept signature is kept for: far above any digest or DigestInfo a consumer signs.
constexpr std::size_t MAX_KEPT_DATA = 1024;

unsigned long signature_size(const std::string& reply) {
    const std::optional<unsigned long> size = agentlink::read_sign_size(reply);
    if (!size) throw PK11Error(CKR_DEVICE_ERROR, "No signature size in the agent's reply.");
    return *size;
}

}  // namespace

bool Session::KeptSignature::is_for(CK_OBJECT_HANDLE k, CK_MECHANISM_TYPE m, const unsigned char* d,
                                     unsigned long length) const {
    return key == k && mechanism == m && data.size() == length &&
           (length == 0 || std::memcmp(data.data(), d, length) == 0);
}

void Session::check_signing_key(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism) const {
    const std::optional<ObjectKind> kind = object_kind_or_none(key);
    if (kind != ObjectKind::private_key) throw PK11Error(CKR_KEY_HANDLE_INVALID, "Not a private key.");
    bool reached = false;
    const std::optional<CK_KEY_TYPE> type = private_key_type(key, reached);
    if (!reached) throw PK11Error(CKR_DEVICE_ERROR, "The agent could not be reached.");
    if (!type) throw PK11Error(CKR_KEY_HANDLE_INVALID, "The agent knows no such key.");
    const CK_KEY_TYPE needed = mechanism == CKM_ECDSA ? CKK_EC : CKK_RSA;
    if (*type != needed) throw PK11Error(CKR_KEY_TYPE_INCONSISTENT, "The key cannot do that mechanism.");
}

void Session::sign_init(CK_MECHANISM* pMechanism, unsigned long hKey) {
    drop_kept();
    if (pMechanism == nullptr) {
        std::lock_guard<std::mutex> lock(state);
        sign_initialised = false;
        throw PK11Error(CKR_ARGUMENTS_BAD, "Mechanism missing.");
    }
    log().log_mechanism(pMechanism->mechanism);
    const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
    {
        std::lock_guard<std::mutex> lock(state);
        sign_key = hKey;
        sign_mechanism = mechanism;
        // A rejected mechanism or key is recorded too, but leaves nothing to sign with: the agent
        // must never be asked to sign raw data with no algorithm named, nor with what is no key.
        sign_initialised = false;
    }
    if (mechanism != CKM_RSA_PKCS && mechanism != CKM_ECDSA) throw PK11Error(CKR_MECHANISM_INVALID, "Invalid mechanism");
    check_signing_key(hKey, mechanism);
    std::lock_guard<std::mutex> lock(state);
    sign_initialised = sign_key == hKey && sign_mechanism == mechanism;
}

void Session::sign(unsigned char* pData, unsigned long ulDataLen, unsigned char* pSignature,
                   unsigned long* pulSignatureLen) {
    if (pulSignatureLen == nullptr) throw PK11Error(CKR_ARGUMENTS_BAD, "Signature length missing.");
    if (pData == nullptr && ulDataLen != 0) throw PK11Error(CKR_ARGUMENTS_BAD, "Data missing.");
    // Data that could never travel in a request are refused alike when only their size is asked.
    if (!base64_fits_request(ulDataLen)) refuse_data_length();
    CK_OBJECT_HANDLE key;
    CK_MECHANISM_TYPE mechanism;
    std::unique_ptr<Kept> earlier;
    {
        std::lock_guard<std::mutex> lock(state);
        earlier.swap(kept);  // used now or never
        if (!sign_initialised) throw PK11Error(CKR_OPERATION_NOT_INITIALIZED, "Signing was not initialised.");
        key = sign_key;
        mechanism = sign_mechanism;
    }
    const KeptSignature* made = std::get_if<KeptSignature>(earlier.get());
    if (made != nullptr && made->is_for(key, mechanism, pData, ulDataLen)) {
        log().log_debug("    Signature already made for these data");
        const std::size_t length = made->signature.size();
        if (pSignature != nullptr && *pulSignatureLen >= length) {
            std::memcpy(pSignature, made->signature.data(), length);
            *pulSignatureLen = length;
            return;
        }
        *pulSignatureLen = length;
        keep_for_next_call(std::move(earlier));  // still waiting for a buffer that holds it
        if (pSignature == nullptr) return;
        throw PK11Error(CKR_BUFFER_TOO_SMALL, "Buffer too small.");
    }

    if (pSignature == nullptr) {
        log().log_debug("    Sign Size?");
        const std::optional<std::string> reply = ask_agent(agentlink::sign_size_request(key));
        require_answer(reply);
        *pulSignatureLen = signature_size(*reply);
        return;
    }

    const std::string& path = executable_path();
    if (!agentlink::field_is_safe(path)) {
        throw PK11Error(CKR_FUNCTION_FAILED, "The program path holds a character a request cannot carry.");
    }
    const std::string_view algorithm = mechanism == CKM_ECDSA ? agentlink::SIGN_ECDSA : agentlink::SIGN_RSA_PKCS;
    std::string data;
    if (!append_base64(data, pData, ulDataLen)) refuse_data_length();
    const agentlink::TokenRequest request = agentlink::sign_hash_request(key, algorithm, path, data);
    if (request.line.size() > MAX_REQUEST_SIZE) refuse_data_length();
    const std::optional<std::string> reply = ask_agent(request);
    require_answer(reply);

    std::size_t length = 0;
    std::unique_ptr<unsigned char, FreeDeleter> signature(b64_decode_ex(reply->data(), reply->size(), &length));
    if (!signature) throw std::bad_alloc();
    if (length == 0) throw PK11Error(CKR_DEVICE_ERROR, "No signature in the agent's reply.");
    if (*pulSignatureLen < length) {
        *pulSignatureLen = length;
        if (ulDataLen <= MAX_KEPT_DATA) {
            keep_for_next_call(std::make_unique<Kept>(KeptSignature{
                key, mechanism, std::vector<unsigned char>(pData, pData + ulDataLen),
                std::vector<unsigned char>(signature.get(), signature.get() + length)}));
        }
        throw PK11Error(CKR_BUFFER_TOO_SMALL, "Buffer too small.");
    }
    std::memcpy(pSignature, signature.get(), length);
    *pulSignatureLen = length;
}

}  // namespace korvalin
