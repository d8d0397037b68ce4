#include "pkcs11/attribute_table.h"

#include <cstring>

#include "agentlink/protocol.h"

namespace korvalin {
namespace {

using S = Source;
constexpr S ABSENT = S::absent;
// The names the agent knows travel as the protocol spells them.
namespace wire = agentlink::attribute_name;

// Columns of `from`: certificate, the agent's public key, a made public key, private key.
// A made key's label, identifier and subject are its certificate's, asked of the agent.
constexpr AttributeRow ROWS[] = {
    {CKA_CLASS, wire::class_, Form::number, {S::object_class, S::object_class, S::object_class, S::object_class}, 0,
     Filter::class_name, Shown::class_name},
    {CKA_TOKEN, wire::token, Form::flag, {S::yes, S::yes, S::yes, S::yes}, 0, Filter::flag, Shown::flag},
    // No object needs a login: the agent confirms each signature itself.
    {CKA_PRIVATE, "CKA_PRIVATE", Form::flag, {S::no, S::no, S::no, S::no}, 0, Filter::none, Shown::never},
    {CKA_LABEL, wire::label, Form::text, {S::agent, S::agent, S::agent, S::agent}, 0, Filter::base64, Shown::base64},
    {CKA_APPLICATION, "CKA_APPLICATION", Form::bytes, {ABSENT, ABSENT, ABSENT, ABSENT}, 0, Filter::none, Shown::never},
    {CKA_VALUE, wire::value, Form::bytes, {S::agent, ABSENT, ABSENT, ABSENT}, 0, Filter::base64, Shown::never},
    {CKA_CERTIFICATE_TYPE, wire::certificate_type, Form::number, {S::fixed, ABSENT, ABSENT, ABSENT}, CKC_X_509,
     Filter::certificate_type, Shown::certificate_type},
    {CKA_ISSUER, wire::issuer, Form::bytes, {S::agent, ABSENT, ABSENT, ABSENT}, 0, Filter::base64,
     Shown::length_and_base64},
    {CKA_SERIAL_NUMBER, wire::serial_number, Form::bytes, {S::agent, ABSENT, ABSENT, ABSENT}, 0, Filter::base64,
     Shown::hex},
    {CKA_TRUSTED, "CKA_TRUSTED", Form::flag, {S::no, S::no, S::no, ABSENT}, 0, Filter::none, Shown::flag},
    // Unspecified: the agent does not say whose certificate it is.
    {CKA_CERTIFICATE_CATEGORY, "CKA_CERTIFICATE_CATEGORY", Form::number, {S::fixed, ABSENT, ABSENT, ABSENT}, 0,
     Filter::none, Shown::never},
    {CKA_KEY_TYPE, wire::key_type, Form::key_type, {ABSENT, S::agent, S::certificate, S::agent}, 0, Filter::none,
     Shown::never},
    {CKA_SUBJECT, wire::subject, Form::bytes, {S::agent, S::agent, S::agent, S::agent}, 0, Filter::base64,
     Shown::length_and_base64},
    {CKA_ID, wire::id, Form::bytes, {S::agent, S::agent, S::agent, S::agent}, 0, Filter::base64, Shown::base64},
    {CKA_SENSITIVE, "CKA_SENSITIVE", Form::flag, {ABSENT, ABSENT, ABSENT, S::yes}, 0, Filter::none, Shown::never},
    // What keys may be used for: the agent only signs; a public key only verifies.
    {CKA_ENCRYPT, "CKA_ENCRYPT", Form::flag, {ABSENT, S::no, S::no, ABSENT}, 0, Filter::none, Shown::as_unknown},
    {CKA_DECRYPT, "CKA_DECRYPT", Form::flag, {ABSENT, ABSENT, ABSENT, S::no}, 0, Filter::none, Shown::as_unknown},
    {CKA_WRAP, "CKA_WRAP", Form::flag, {ABSENT, S::no, S::no, ABSENT}, 0, Filter::none, Shown::as_unknown},
    {CKA_UNWRAP, "CKA_UNWRAP", Form::flag, {ABSENT, ABSENT, ABSENT, S::no}, 0, Filter::none, Shown::as_unknown},
    {CKA_SIGN, "CKA_SIGN", Form::flag, {ABSENT, ABSENT, ABSENT, S::yes}, 0, Filter::none, Shown::as_unknown},
    {CKA_SIGN_RECOVER, "CKA_SIGN_RECOVER", Form::flag, {ABSENT, ABSENT, ABSENT, S::no}, 0, Filter::none,
     Shown::as_unknown},
    {CKA_VERIFY, "CKA_VERIFY", Form::flag, {ABSENT, S::yes, S::yes, ABSENT}, 0, Filter::none, Shown::as_unknown},
    {CKA_VERIFY_RECOVER, "CKA_VERIFY_RECOVER", Form::flag, {ABSENT, S::no, S::no, ABSENT}, 0, Filter::none,
     Shown::as_unknown},
    {CKA_DERIVE, "CKA_DERIVE", Form::flag, {ABSENT, S::no, S::no, S::no}, 0, Filter::none, Shown::as_unknown},
    {CKA_MODULUS, wire::modulus, Form::bytes, {ABSENT, S::agent, S::certificate, S::agent}, 0, Filter::none,
     Shown::never},
    {CKA_MODULUS_BITS, "CKA_MODULUS_BITS", Form::number, {ABSENT, S::certificate, S::certificate, S::certificate}, 0,
     Filter::none, Shown::as_unknown},
    {CKA_PUBLIC_EXPONENT, wire::public_exponent, Form::bytes,
     {ABSENT, S::certificate, S::certificate, S::certificate}, 0, Filter::none, Shown::never},
    {CKA_COEFFICIENT, "CKA_COEFFICIENT", Form::bytes, {ABSENT, ABSENT, ABSENT, ABSENT}, 0, Filter::none, Shown::hex},
    {CKA_EXTRACTABLE, "CKA_EXTRACTABLE", Form::flag, {ABSENT, ABSENT, ABSENT, S::no}, 0, Filter::none, Shown::never},
    {CKA_MODIFIABLE, "CKA_MODIFIABLE", Form::flag, {S::no, S::no, S::no, S::no}, 0, Filter::none, Shown::as_unknown},
    // Travels under its older PKCS#11 name (same type number).
    {CKA_EC_PARAMS, wire::ec_params, Form::bytes, {ABSENT, S::agent, S::certificate, S::agent}, 0, Filter::none,
     Shown::never},
    {CKA_EC_POINT, "CKA_EC_POINT", Form::bytes, {ABSENT, S::certificate, S::certificate, ABSENT}, 0, Filter::none,
     Shown::as_unknown},
    {CKA_ALWAYS_AUTHENTICATE, "CKA_ALWAYS_AUTHENTICATE", Form::flag, {ABSENT, ABSENT, ABSENT, S::no}, 0, Filter::none,
     Shown::never},
};

std::vector<unsigned char> ulong_bytes(CK_ULONG value) {
    std::vector<unsigned char> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

}  // namespace

const AttributeRow* attribute_row(CK_ATTRIBUTE_TYPE type) {
    for (const AttributeRow& row : ROWS) {
        if (row.type == type) return &row;
    }
    return nullptr;
}

CK_OBJECT_CLASS class_of(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::certificate: return CKO_CERTIFICATE;
        case ObjectKind::private_key: return CKO_PRIVATE_KEY;
        default: return CKO_PUBLIC_KEY;
    }
}

}  // namespace korvalin

namespace korvalin {

std::optional<std::vector<unsigned char>> known_value(const AttributeRow& row, ObjectKind kind) {
    switch (row.source(kind)) {
        case Source::object_class: return ulong_bytes(class_of(kind));
        case Source::yes: return std::vector<unsigned char>{CK_TRUE};
        case Source::no: return std::vector<unsigned char>{CK_FALSE};
        case Source::fixed: return ulong_bytes(row.fixed);
        default: return std::nullopt;
    }
}

}  // namespace korvalin
