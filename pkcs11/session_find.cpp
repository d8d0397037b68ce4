// Object search. The template's entries travel to the agent as filters where the attribute table
// says the agent can apply them (the rest as "UNKNOW:<type>", which it ignores); the module
// applies everything else to the answer, reading what it needs with the attribute requests. A
// template no object here can match is answered without asking. The public keys the module makes
// from certificates are found like any object. The handles are kept in the session and handed out
// by FindObjects in reply order.
#include <cstring>
#include <set>
#include <string_view>

#include "agentlink/request_line.h"
#include "agentlink/token_request.h"
#include "pkcs11/b64.h"
#include "pkcs11/module.h"
#include "pkcs11/request_size.h"
#include "pkcs11/session.h"
#include "pkcs11/wrapper.h"

namespace korvalin {
namespace {

using Bytes = std::vector<unsigned char>;

// A template value that is shorter than its type (or missing) is never read.
void require_value(const CK_ATTRIBUTE& a, std::size_t needed) {
    if ((needed > 0 || a.ulValueLen > 0) && a.pValue == nullptr) {
        throw PK11Error(CKR_ATTRIBUTE_VALUE_INVALID, "Template value missing.");
    }
    if (a.ulValueLen < needed) throw PK11Error(CKR_ATTRIBUTE_VALUE_INVALID, "Template value too short.");
}

CK_ULONG ulong_value(const CK_ATTRIBUTE& a) {
    require_value(a, sizeof(CK_ULONG));
    CK_ULONG value;
    std::memcpy(&value, a.pValue, sizeof value);
    return value;
}

[[noreturn]] void refuse_too_long() {
    throw PK11Error(CKR_ATTRIBUTE_VALUE_INVALID, "Template too long for a request.");
}

std::string base64_value(const CK_ATTRIBUTE& a) {
    require_value(a, 0);
    std::string text;
    if (!append_base64(text, a.pValue, a.ulValueLen)) refuse_too_long();
    return text;
}

std::string_view class_field(CK_ULONG value) {
    switch (value) {
        case CKO_CERTIFICATE: return agentlink::CLASS_CERTIFICATE;
        case CKO_PUBLIC_KEY: return agentlink::CLASS_PUBLIC_KEY;
        case CKO_PRIVATE_KEY: return agentlink::CLASS_PRIVATE_KEY;
        default: return agentlink::CLASS_UNKNOWN;
    }
}

std::string_view certificate_type_field(CK_ULONG value) {
    switch (value) {
        case CKC_X_509: return agentlink::CERTIFICATE_X_509;
        case CKC_X_509_ATTR_CERT: return agentlink::CERTIFICATE_X_509_ATTRIBUTE;
        case CKC_VENDOR_DEFINED: return agentlink::CERTIFICATE_VENDOR_DEFINED;
        default: return "";
    }
}

bool first_byte_is(const CK_ATTRIBUTE& a, unsigned char value) {
    require_value(a, 1);
    return static_cast<const unsigned char*>(a.pValue)[0] == value;
}

// The request field of one template entry, separator included.
std::string filter_field(const CK_ATTRIBUTE& a) {
    const AttributeRow* row = attribute_row(a.type);
    const Filter filter = row == nullptr ? Filter::none : row->filter;
    if (filter == Filter::none) return agentlink::unknown_filter_field(a.type);
    switch (filter) {
        case Filter::class_name: return agentlink::filter_field(row->name, class_field(ulong_value(a)));
        case Filter::flag:
            return agentlink::filter_field(row->name, first_byte_is(a, 1) ? agentlink::FLAG_TRUE : agentlink::FLAG_FALSE);
        case Filter::certificate_type: return agentlink::filter_field(row->name, certificate_type_field(ulong_value(a)));
        default: return agentlink::filter_field(row->name, base64_value(a));
    }
}

std::string class_filter(CK_OBJECT_CLASS cls) {
    return agentlink::filter_field(agentlink::attribute_name::class_, class_field(cls));
}

agentlink::TokenRequest class_request(CK_OBJECT_CLASS cls) { return agentlink::find_objects_request(class_filter(cls)); }

// Whether a template entry holds exactly `value`: a flag by its first byte (as its filter reads
// it), a number by one CK_ULONG, anything else byte for byte.
bool holds(const CK_ATTRIBUTE& a, Form form, const Bytes& value) {
    if (form == Form::flag) return a.ulValueLen >= 1 && value.size() == 1 && first_byte_is(a, value[0]);
    std::size_t length = a.ulValueLen;
    if (form == Form::number || form == Form::key_type) {
        if (length < sizeof(CK_ULONG)) return false;
        length = sizeof(CK_ULONG);
    }
    return length == value.size() && (length == 0 || std::memcmp(a.pValue, value.data(), length) == 0);
}

// Found lists merged in order, each handle once. A token that is no handle is kept as it is (and
// fails C_FindObjects where it stands, as in a single reply).
class MergedTokens {
public:
    void add(const std::vector<std::string>& tokens) {
        for (const std::string& token : tokens) {
            CK_OBJECT_HANDLE handle = 0;
            const bool is_new =
                handle_of_token(token, handle) ? handles_.insert(handle).second : others_.insert(token).second;
            if (is_new) merged_.push_back(token);
        }
    }
    std::vector<std::string>& tokens() { return merged_; }

private:
    std::vector<std::string> merged_;
    std::set<CK_OBJECT_HANDLE> handles_;
    std::set<std::string> others_;
};

}  // namespace

// One object of a search's answer.
struct Session::Found {
    std::string token;  // as C_FindObjects hands it out
    CK_OBJECT_HANDLE handle = 0;
    std::optional<ObjectKind> kind;  // none: a token that is no handle, kept where it stands
};

// What a template asks for: the kinds of object that can match it, the class it names, and the
// entries the module applies itself.
struct Session::Wanted {
    bool kinds[OBJECT_KINDS] = {true, true, true, true};
    std::optional<CK_OBJECT_CLASS> cls;  // the one class every CKA_CLASS entry gives, if any
    bool contradictory = false;          // two entries give two classes
    std::vector<const CK_ATTRIBUTE*> local;
    // The filters a made key shares with its certificate (label, identifier, subject, token).
    std::string certificate_filters;
    bool by_id = false;  // a CKA_ID filter travels: every object found has that identifier

    bool can(ObjectKind kind) const { return kinds[static_cast<int>(kind)]; }
    bool nothing() const {
        for (bool kind : kinds) {
            if (kind) return false;
        }
        return true;
    }
    // The class the agent's answer is learned under: only one the template fixes alone.
    std::optional<CK_OBJECT_CLASS> learned_class() const {
        return contradictory || !cls || !is_held_class(*cls) ? std::nullopt : cls;
    }

    void add(const CK_ATTRIBUTE& a, const std::string& field) {
        const AttributeRow* row = attribute_row(a.type);
        if (row == nullptr) {  // an attribute no object here has
            for (bool& kind : kinds) kind = false;
            return;
        }
        if (a.type == CKA_CLASS) {
            const CK_OBJECT_CLASS value = ulong_value(a);
            if (cls && *cls != value) contradictory = true;
            cls = value;
        }
        if (row->filter == Filter::none) {
            require_value(a, 0);
            local.push_back(&a);
        } else if (a.type != CKA_CLASS) {
            certificate_filters += field;
        }
        by_id |= a.type == CKA_ID;
        // Kinds that lack the attribute, or whose fixed value differs, cannot match.
        for (int k = 0; k < OBJECT_KINDS; ++k) {
            const ObjectKind kind = static_cast<ObjectKind>(k);
            if (row->source(kind) == Source::absent) kinds[k] = false;
            const std::optional<Bytes> known = known_value(*row, kind);
            if (known && !holds(a, row->form, *known)) kinds[k] = false;
        }
    }
};

std::vector<std::string> Session::search(const agentlink::TokenRequest& request,
                                         std::optional<CK_OBJECT_CLASS> cls) const {
    const std::optional<std::string> reply = ask_agent(request);
    if (!reply || reply->empty() || agentlink::is_error_reply(reply->c_str())) return {};
    std::vector<std::string> tokens = split(*reply, "|");
    if (cls) module.classes.learn(*cls, tokens);
    return tokens;
}

bool Session::class_search(CK_OBJECT_CLASS cls, std::vector<std::string>* tokens) const {
    const std::optional<std::string> reply = ask_agent(class_request(cls));
    if (!reply || agentlink::is_error_reply(reply->c_str())) return false;
    std::vector<std::string> found;
    if (!reply->empty()) found = split(*reply, "|");
    module.classes.learn(cls, found);
    if (tokens != nullptr) tokens->swap(found);
    return true;
}

void Session::resolve_classes(const std::vector<CK_OBJECT_HANDLE>& unseen) const {
    if (unseen.empty()) return;
    // Only certificates and the agent's public keys have handles of 9999 or below.
    bool answered = class_search(CKO_CERTIFICATE);
    answered = class_search(CKO_PUBLIC_KEY) && answered;
    if (!answered) return;  // still unseen: asked again when next needed
    for (CK_OBJECT_HANDLE handle : unseen) {
        ObjectKind kind{};
        if (module.classes.kind_of(handle, kind) != Known::object) module.classes.learn_missing(handle);
    }
}

std::vector<std::string> Session::search_certificates(const std::vector<unsigned char>& id) const {
    CK_ATTRIBUTE by_id{CKA_ID, const_cast<unsigned char*>(id.data()), id.size()};
    return search(agentlink::find_objects_request(class_filter(CKO_CERTIFICATE) + filter_field(by_id)), CKO_CERTIFICATE);
}

// The agent's tokens as objects of known kinds. A handle whose class no search by class has
// shown is resolved first; one that names no object here (0, the module's own range, or one no
// class search finds) is left out.
std::vector<Session::Found> Session::found_objects(const std::vector<std::string>& tokens) const {
    std::vector<Found> found;
    std::vector<CK_OBJECT_HANDLE> unseen;
    for (const std::string& token : tokens) {
        Found object{token, 0, std::nullopt};
        if (!handle_of_token(token, object.handle)) {
            found.push_back(object);
            continue;
        }
        if (object.handle == 0 || object.handle >= MADE_KEY_BASE) continue;
        ObjectKind kind{};
        if (module.classes.kind_of(object.handle, kind) != Known::object) unseen.push_back(object.handle);
        found.push_back(object);
    }
    resolve_classes(unseen);
    std::vector<Found> known;
    for (Found& object : found) {
        ObjectKind kind{};
        if (object.handle != 0) {  // handle 0 stands for a token that is no handle
            if (module.classes.kind_of(object.handle, kind) != Known::object) continue;
            object.kind = kind;
        }
        known.push_back(std::move(object));
    }
    return known;
}

// The public keys made from `certificates`. A public key the agent holds itself with the same
// CKA_ID wins, so an identifier never has two public keys.
std::vector<Session::Found> Session::made_keys(const std::vector<Found>& certificates,
                                               const std::vector<Found>& public_keys, bool same_id) const {
    if (certificates.empty() || (same_id && !public_keys.empty())) return {};
    const AttributeRow& id_row = *attribute_row(CKA_ID);
    const auto id_of = [&](const Found& object) {
        ObjectRead read{object.handle, *object.kind, LengthReplies::Clock::now()};
        return read_value(read, id_row, true);
    };
    std::set<Bytes> taken;
    for (const Found& key : public_keys) {
        if (key.kind != ObjectKind::agent_public_key) continue;
        if (Value id = id_of(key)) taken.insert(std::move(*id));
    }
    std::vector<Found> made;
    for (const Found& certificate : certificates) {
        if (certificate.kind != ObjectKind::certificate) continue;  // a token that is no handle, say
        if (!taken.empty()) {
            const Value id = id_of(certificate);
            if (id && taken.count(*id) != 0) continue;
        }
        const CK_OBJECT_HANDLE handle = made_key_of(certificate.handle);
        made.push_back(Found{std::to_string(handle), handle, ObjectKind::made_public_key});
    }
    return made;
}

bool Session::matches_locally(const Found& object, const Wanted& wanted) const {
    if (!object.kind) return true;  // no handle: kept where it stands
    if (!wanted.can(*object.kind)) return false;
    ObjectRead read{object.handle, *object.kind, LengthReplies::Clock::now()};
    for (const CK_ATTRIBUTE* a : wanted.local) {
        const AttributeRow& row = *attribute_row(a->type);
        const Value value = read_value(read, row, true);
        if (!value || !holds(*a, row.form, *value)) return false;
    }
    return true;
}

// An empty template matches every object: one search per class the agent can hold, which the
// agent answers and which also tells each object's class, and a public key per certificate.
std::vector<std::string> Session::every_object() const {
    MergedTokens every;
    for (CK_OBJECT_CLASS cls : HELD_CLASSES) every.add(search(class_request(cls), cls));
    std::vector<Found> certificates, public_keys, private_keys;
    std::vector<std::string> tokens;
    for (Found& object : found_objects(every.tokens())) {
        if (object.kind == ObjectKind::certificate) certificates.push_back(object);
        if (object.kind == ObjectKind::agent_public_key) public_keys.push_back(object);
        if (object.kind == ObjectKind::private_key) {
            private_keys.push_back(std::move(object));
        } else {
            tokens.push_back(std::move(object.token));
        }
    }
    for (Found& made : made_keys(certificates, public_keys, false)) tokens.push_back(std::move(made.token));
    for (Found& key : private_keys) tokens.push_back(std::move(key.token));
    return tokens;
}

std::vector<std::string> Session::matching(const agentlink::TokenRequest& request, const Wanted& wanted) const {
    std::vector<Found> found, certificates, public_keys;
    if (wanted.can(ObjectKind::certificate) || wanted.can(ObjectKind::agent_public_key) ||
        wanted.can(ObjectKind::private_key)) {
        found = found_objects(search(request, wanted.learned_class()));
    }
    for (const Found& object : found) {
        if (object.kind == ObjectKind::certificate) certificates.push_back(object);
        if (object.kind == ObjectKind::agent_public_key) public_keys.push_back(object);
    }
    const bool made_wanted = wanted.can(ObjectKind::made_public_key);
    // A search for public keys asked the agent for its own: the certificates behind the made ones
    // are found with the filters they share.
    if (made_wanted && wanted.cls == CKO_PUBLIC_KEY) {
        const agentlink::TokenRequest request_certificates =
            agentlink::find_objects_request(class_filter(CKO_CERTIFICATE) + wanted.certificate_filters);
        certificates = found_objects(search(request_certificates, CKO_CERTIFICATE));
    }
    std::vector<std::string> tokens;
    for (Found& object : found) {
        if (matches_locally(object, wanted)) tokens.push_back(std::move(object.token));
    }
    if (made_wanted) {
        for (Found& made : made_keys(certificates, public_keys, wanted.by_id)) {
            if (matches_locally(made, wanted)) tokens.push_back(std::move(made.token));
        }
    }
    return tokens;
}

void Session::find_objects_init(CK_ATTRIBUTE* pTemplate, unsigned long ulCount) {
    drop_kept();
    {
        std::lock_guard<std::mutex> lock(state);
        find_cursor = 0;
        find_active = false;
    }
    std::string filters;
    Wanted wanted;
    const unsigned long count = pTemplate == nullptr ? 0 : ulCount;
    for (unsigned long i = 0; i < count; ++i) {
        log().log_attribute(pTemplate[i], true);
        const std::string field = filter_field(pTemplate[i]);
        filters += field;
        if (agentlink::find_objects_line_length(filters.size()) > MAX_REQUEST_SIZE) refuse_too_long();
        wanted.add(pTemplate[i], field);
    }

    std::vector<std::string> handles;
    if (count == 0) {
        handles = every_object();
    } else if (wanted.contradictory || wanted.nothing()) {
        log().log_debug("    Not sent: no object here can match");
    } else {
        handles = matching(agentlink::find_objects_request(filters), wanted);
    }
    log().log_debug("    Founds: " + std::to_string(handles.size()));

    std::lock_guard<std::mutex> lock(state);
    found_handles.swap(handles);
    find_cursor = 0;
    find_active = true;
}

unsigned long Session::find_objects(unsigned long* phObject, unsigned long max) {
    drop_kept();
    std::lock_guard<std::mutex> lock(state);
    if (!find_active) throw PK11Error(CKR_OPERATION_NOT_INITIALIZED, "No search was started.");
    unsigned long i = 0;
    while (i < max && static_cast<std::size_t>(find_cursor) < found_handles.size()) {
        // A token that is no number ends the call (std::invalid_argument) and stops every later
        // call at the same place until the next search.
        phObject[i] = std::stoull(found_handles[static_cast<std::size_t>(find_cursor)], nullptr, 10);
        ++i;
        ++find_cursor;
    }
    return i;
}

void Session::find_objects_final() {
    drop_kept();
    std::lock_guard<std::mutex> lock(state);
    find_active = false;
}

}  // namespace korvalin
