// Attribute values, answered from the attribute table: for each entry, the row says whether the
// object has the attribute and where its value comes from (the module's knowledge of the object,
// a fixed value, the agent, or the subject public key of the object's certificate). Every entry
// is answered; one the object lacks, or the agent refuses, is marked unavailable and the rest
// still filled. A value whose length the session's previous call asked comes from that length
// request's reply (length_replies.h).
#include <cstring>
#include <memory>

#include "agentlink/request_line.h"
#include "pkcs11/b64.h"
#include "pkcs11/module.h"
#include "pkcs11/session.h"
#include "pkcs11/wrapper.h"

namespace korvalin {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes ulong_bytes(CK_ULONG value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

std::size_t fixed_size(Form form) {
    switch (form) {
        case Form::flag: return sizeof(CK_BBOOL);
        case Form::number:
        case Form::key_type: return sizeof(CK_ULONG);
        default: return 0;
    }
}

// The bytes of a base64 reply (decoding stops at the first character outside the alphabet).
Bytes decoded(const std::string& reply) {
    std::size_t length = 0;
    std::unique_ptr<unsigned char, FreeDeleter> bytes(b64_decode_ex(reply.data(), reply.size(), &length));
    if (!bytes) throw std::bad_alloc();
    return Bytes(bytes.get(), bytes.get() + length);
}

std::optional<CK_KEY_TYPE> key_type_named(const std::string& reply) {
    if (reply == agentlink::KEY_TYPE_RSA) return CKK_RSA;
    if (reply == agentlink::KEY_TYPE_EC) return CKK_EC;
    return std::nullopt;
}

// What a certificate's subject public key gives each attribute; nothing when the key has no such
// part (the modulus of an EC key, say).
Session::Value from_key(const CertificateKey& key, CK_ATTRIBUTE_TYPE type) {
    const bool rsa = key.type == CKK_RSA, ec = key.type == CKK_EC;
    switch (type) {
        case CKA_KEY_TYPE: return ulong_bytes(key.type);
        case CKA_MODULUS: return rsa ? Session::Value(key.modulus) : std::nullopt;
        case CKA_MODULUS_BITS: return rsa ? Session::Value(ulong_bytes(key.modulus_bits())) : std::nullopt;
        case CKA_PUBLIC_EXPONENT: return rsa ? Session::Value(key.exponent) : std::nullopt;
        case CKA_EC_PARAMS: return ec ? Session::Value(key.ec_params) : std::nullopt;
        case CKA_EC_POINT: return ec ? Session::Value(key.ec_point_der()) : std::nullopt;
        default: return std::nullopt;
    }
}

}  // namespace

ObjectKind Session::object_kind(CK_OBJECT_HANDLE handle) const {
    std::optional<ObjectKind> kind = object_kind_or_none(handle);
    // A made key stands for a certificate the agent holds.
    if (kind == ObjectKind::made_public_key &&
        object_kind_or_none(certificate_of(handle)) != ObjectKind::certificate) {
        kind.reset();
    }
    if (!kind) throw PK11Error(CKR_OBJECT_HANDLE_INVALID, "No such object.");
    return *kind;
}

std::optional<ObjectKind> Session::object_kind_or_none(CK_OBJECT_HANDLE handle) const {
    ObjectKind kind{};
    Known known = module.classes.kind_of(handle, kind);
    if (known == Known::unseen) {
        resolve_classes({handle});
        known = module.classes.kind_of(handle, kind);
    }
    if (known != Known::object) return std::nullopt;
    return kind;
}

std::optional<CK_KEY_TYPE> Session::agent_key_type(CK_OBJECT_HANDLE handle, bool& reached) const {
    const std::optional<std::string> reply =
        ask_agent(agentlink::attribute_request(true, handle, attribute_row(CKA_KEY_TYPE)->name));
    reached = reply.has_value();
    return reply ? key_type_named(*reply) : std::nullopt;
}

std::optional<CK_KEY_TYPE> Session::private_key_type(CK_OBJECT_HANDLE key, bool& reached) const {
    reached = true;
    if (std::optional<CK_KEY_TYPE> known = module.classes.key_type(key)) return known;
    const std::optional<CK_KEY_TYPE> type = agent_key_type(key, reached);
    if (type) module.classes.learn_key_type(key, *type);
    return type;
}

Session::Value Session::from_agent(ObjectRead& object, const AttributeRow& row, bool value_wanted) const {
    if (row.form == Form::key_type) {
        if (!value_wanted) return ulong_bytes(0);  // its length is known: nothing is asked
        bool reached = false;
        const std::optional<CK_KEY_TYPE> type = object.kind == ObjectKind::private_key
                                                    ? private_key_type(object.handle, reached)
                                                    : agent_key_type(object.asked(), reached);
        return type ? Value(ulong_bytes(*type)) : std::nullopt;
    }
    std::optional<std::string> reply;
    LengthReplies* earlier = std::get_if<LengthReplies>(object.earlier.get());
    if (value_wanted && earlier != nullptr) reply = earlier->take(object.handle, row.type, object.now);
    if (reply) {
        log().log_debug("    Not sent: value from the length request's reply");
    } else {
        reply = ask_agent(agentlink::attribute_request(value_wanted, object.asked(), row.name));
        if (!reply || agentlink::is_error_reply(reply->c_str())) return std::nullopt;
        if (LengthReplies* kept = std::get_if<LengthReplies>(object.kept.get())) kept->keep(row.type, *reply);
    }
    if (row.form == Form::text) return Bytes(reply->begin(), reply->end());  // plain text
    return decoded(*reply);
}

std::optional<CK_OBJECT_HANDLE> Session::certificate_for(const ObjectRead& object) const {
    if (object.kind == ObjectKind::made_public_key) return object.asked();
    // Any other key's certificate is the one that shares its CKA_ID.
    const std::optional<std::string> id_reply =
        ask_agent(agentlink::attribute_request(true, object.handle, attribute_row(CKA_ID)->name));
    if (!id_reply || agentlink::is_error_reply(id_reply->c_str())) return std::nullopt;
    const Bytes id = decoded(*id_reply);
    if (id.empty()) return std::nullopt;  // pairs nothing
    for (const std::string& token : search_certificates(id)) {
        CK_OBJECT_HANDLE certificate = 0;
        if (handle_of_token(token, certificate)) return certificate;
    }
    return std::nullopt;
}

std::optional<CertificateKey> Session::read_certificate_key(ObjectRead& object) const {
    // The certificate's bytes travel under CKA_VALUE, which no key has: a length request's reply
    // kept under that name is the certificate's.
    std::optional<std::string> value;
    LengthReplies* earlier = std::get_if<LengthReplies>(object.earlier.get());
    if (earlier != nullptr) value = earlier->take(object.handle, CKA_VALUE, object.now);
    if (!value) {
        const std::optional<CK_OBJECT_HANDLE> certificate = certificate_for(object);
        if (!certificate) return std::nullopt;
        value = ask_agent(agentlink::attribute_request(true, *certificate, attribute_row(CKA_VALUE)->name));
        if (!value || agentlink::is_error_reply(value->c_str())) return std::nullopt;
    }
    if (LengthReplies* kept = std::get_if<LengthReplies>(object.kept.get())) kept->keep(CKA_VALUE, *value);
    const Bytes der = decoded(*value);
    return certificate_key(der.data(), der.size());
}

Session::Value Session::read_value(ObjectRead& object, const AttributeRow& row, bool value_wanted) const {
    switch (row.source(object.kind)) {
        case Source::agent: return from_agent(object, row, value_wanted);
        case Source::certificate:
            if (!object.key) object.key = read_certificate_key(object);
            return *object.key ? from_key(**object.key, row.type) : std::nullopt;
        default: return known_value(row, object.kind);
    }
}

Session::Answered Session::answer_attribute(ObjectRead& object, CK_ATTRIBUTE& a) const {
    const AttributeRow* row = attribute_row(a.type);
    const bool value_wanted = a.pValue != nullptr;
    if (row == nullptr || row->source(object.kind) == Source::absent) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return Answered::unavailable;
    }
    // A flag or number that cannot fit the caller's buffer is not asked for.
    const std::size_t size = fixed_size(row->form);
    if (value_wanted && size > 0 && a.ulValueLen < size) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return Answered::too_small;
    }
    const Value value = read_value(object, *row, value_wanted);
    if (!value) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return Answered::unavailable;
    }
    if (!value_wanted) {
        a.ulValueLen = value->size();
        return Answered::given;
    }
    if (a.ulValueLen < value->size()) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return Answered::too_small;
    }
    if (!value->empty()) std::memcpy(a.pValue, value->data(), value->size());
    a.ulValueLen = value->size();
    return Answered::given;
}

void Session::get_attribute_value(unsigned long hObject, CK_ATTRIBUTE* pTemplate, unsigned long ulCount) {
    std::unique_ptr<Kept> earlier = take_kept();  // used by this call or by none
    if (pTemplate == nullptr && ulCount != 0) throw PK11Error(CKR_ARGUMENTS_BAD, "Template missing.");
    ObjectRead object{hObject, object_kind(hObject), LengthReplies::Clock::now()};
    object.earlier = std::move(earlier);
    bool lengths_only = ulCount != 0;
    for (unsigned long i = 0; i < ulCount; ++i) lengths_only &= pTemplate[i].pValue == nullptr;
    if (lengths_only) object.kept = std::make_unique<Kept>(std::in_place_type<LengthReplies>, hObject);
    // Every entry is answered; the call then reports what it could not give.
    bool all_fit = true, all_there = true;
    for (unsigned long i = 0; i < ulCount; ++i) {
        log().log_attribute(pTemplate[i], false);
        const Answered answered = answer_attribute(object, pTemplate[i]);
        all_fit &= answered != Answered::too_small;
        all_there &= answered != Answered::unavailable;
    }
    LengthReplies* kept = std::get_if<LengthReplies>(object.kept.get());
    if (kept != nullptr && !kept->empty()) {
        kept->close(LengthReplies::Clock::now());
        keep_for_next_call(std::move(object.kept));
    }
    if (!all_there) throw PK11Error(CKR_ATTRIBUTE_TYPE_INVALID, "Not supported.");
    if (!all_fit) throw PK11Error(CKR_BUFFER_TOO_SMALL, "Buffer too small.");
}

}  // namespace korvalin
