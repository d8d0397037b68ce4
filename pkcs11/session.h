// One PKCS#11 session: the state of its last object search and signing choice, and what one call
// keeps for the next. It logs and reaches the agent through the module it belongs to. It holds no
// key material and no login state: the agent governs key access.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "agentlink/token_request.h"
#include "pkcs11/attribute_table.h"
#include "pkcs11/certificate_key.h"
#include "pkcs11/diagnostic_log.h"
#include "pkcs11/length_replies.h"
#include "pkcs11/object_classes.h"

namespace korvalin {

struct Module;

class Session {
public:
    // `fields` guards the fields below; the session table lends it (session_table.h).
    Session(const Module& module, std::mutex& fields);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void login(CK_USER_TYPE userType, std::string_view pin);
    void find_objects_init(CK_ATTRIBUTE* pTemplate, unsigned long ulCount);
    unsigned long find_objects(unsigned long* phObject, unsigned long max);
    void find_objects_final();
    void get_attribute_value(unsigned long hObject, CK_ATTRIBUTE* pTemplate, unsigned long ulCount);
    void sign_init(CK_MECHANISM* pMechanism, unsigned long hKey);
    void sign(unsigned char* pData, unsigned long ulDataLen, unsigned char* pSignature,
              unsigned long* pulSignatureLen);

    // An attribute's value as bytes (a flag one CK_BBOOL, a number one CK_ULONG); nothing when the
    // object has no such attribute or the agent did not give it.
    using Value = std::optional<std::vector<unsigned char>>;

    // When the length replies the session keeps expire; none when it keeps none.
    std::optional<LengthReplies::Clock::time_point> kept_replies_expiry() const;
    // Drops the kept length replies once they have expired by `now` (length_replies.h).
    void drop_expired_replies(LengthReplies::Clock::time_point now);

private:
    struct KeptSignature {
        CK_OBJECT_HANDLE key;
        CK_MECHANISM_TYPE mechanism;
        std::vector<unsigned char> data;
        std::vector<unsigned char> signature;

        bool is_for(CK_OBJECT_HANDLE k, CK_MECHANISM_TYPE m, const unsigned char* d, unsigned long length) const;
    };
    // What a call keeps for the call that may follow it: the signature of a C_Sign whose buffer was
    // too small, for its retry with the same data (the person confirms each signature in the agent,
    // so it is not asked for twice), or the replies of a C_GetAttributeValue that asked only
    // lengths, for the values. Any other call on the session drops it.
    using Kept = std::variant<KeptSignature, LengthReplies>;

    // One object as one call reads it, and what the call has learned of it so far.
    struct ObjectRead {
        const CK_OBJECT_HANDLE handle;
        const ObjectKind kind;
        const LengthReplies::Clock::time_point now;
        // What the session's previous call kept: when it asked only lengths, values come from there.
        std::unique_ptr<Kept> earlier{};
        // This call's replies, kept for the next call when this one asks only lengths.
        std::unique_ptr<Kept> kept{};
        // The subject public key of its certificate, read at most once per call, when needed.
        std::optional<std::optional<CertificateKey>> key{};

        // The handle the agent is asked about: a made key's are its certificate's.
        CK_OBJECT_HANDLE asked() const {
            return kind == ObjectKind::made_public_key ? certificate_of(handle) : handle;
        }
    };
    enum class Answered { given, too_small, unavailable };
    struct Found;
    struct Wanted;

    // One agent exchange; no value when it failed (no connection, no reply in time).
    std::optional<std::string> ask_agent(const agentlink::TokenRequest& request) const;

    // Searching (session_find.cpp).
    // The tokens of a search's reply; none when the agent refused, failed or found nothing.
    // A search whose template fixed a held class teaches the module's memory of classes what it found.
    std::vector<std::string> search(const agentlink::TokenRequest& request, std::optional<CK_OBJECT_CLASS> cls) const;
    // Whether the class searches were answered; what they found is learned.
    bool class_search(CK_OBJECT_CLASS cls, std::vector<std::string>* tokens = nullptr) const;
    // Makes the class searches for handles whose class the module has not seen; those still not
    // found are learned as missing.
    void resolve_classes(const std::vector<CK_OBJECT_HANDLE>& unseen) const;
    std::vector<std::string> search_certificates(const std::vector<unsigned char>& id) const;
    std::vector<Found> found_objects(const std::vector<std::string>& tokens) const;
    std::vector<std::string> every_object() const;
    std::vector<std::string> matching(const agentlink::TokenRequest& request, const Wanted& wanted) const;
    std::vector<Found> made_keys(const std::vector<Found>& certificates, const std::vector<Found>& public_keys,
                                 bool same_id) const;
    bool matches_locally(const Found& object, const Wanted& wanted) const;

    // Objects and their attributes (session_attributes.cpp).
    // The kind of a handle, its class resolved through the class searches when not yet seen;
    // CKR_OBJECT_HANDLE_INVALID for a handle that names no object.
    ObjectKind object_kind(CK_OBJECT_HANDLE handle) const;
    std::optional<ObjectKind> object_kind_or_none(CK_OBJECT_HANDLE handle) const;
    // The key type the agent names for a handle; `reached` is false when the exchange failed.
    std::optional<CK_KEY_TYPE> agent_key_type(CK_OBJECT_HANDLE handle, bool& reached) const;
    // A private key's type, as kept or else asked (and then kept).
    std::optional<CK_KEY_TYPE> private_key_type(CK_OBJECT_HANDLE key, bool& reached) const;
    Value read_value(ObjectRead& object, const AttributeRow& row, bool value_wanted) const;
    Value from_agent(ObjectRead& object, const AttributeRow& row, bool value_wanted) const;
    std::optional<CK_OBJECT_HANDLE> certificate_for(const ObjectRead& object) const;
    std::optional<CertificateKey> read_certificate_key(ObjectRead& object) const;
    Answered answer_attribute(ObjectRead& object, CK_ATTRIBUTE& attribute) const;

    // The key a signature may be made with: a private key whose type can do the mechanism.
    void check_signing_key(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism) const;

    // What the previous call kept, taken out of the session: the caller uses it or it is dropped.
    std::unique_ptr<Kept> take_kept();
    void drop_kept() { take_kept(); }
    void keep_for_next_call(std::unique_ptr<Kept> kept);

    // The module outlives every session; its log is the session's log.
    const Module& module;
    const DiagnosticLog& log() const;

    // Two threads that use one session at once must not tear these apart; the lock is never held
    // during an agent exchange.
    std::mutex& state;
    int find_cursor = 0;
    // Set by a successful C_FindObjectsInit, cleared by C_FindObjectsFinal.
    bool find_active = false;
    // Set by a successful C_SignInit; a failed one clears it. Until then C_Sign sends nothing.
    bool sign_initialised = false;
    CK_OBJECT_HANDLE sign_key = 0;
    CK_MECHANISM_TYPE sign_mechanism = 0;
    std::vector<std::string> found_handles;
    std::unique_ptr<Kept> kept;  // one pointer: an open session stays small
};

}  // namespace korvalin
