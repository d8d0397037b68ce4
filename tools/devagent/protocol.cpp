#include "tools/devagent/protocol.h"

#include "agentlink/base64.h"
#include "agentlink/protocol.h"

#include <algorithm>
#include <climits>
#include <functional>
#include <optional>

namespace devagent {
namespace {

using Signer = std::function<std::optional<Bytes>(const Bytes&)>;
using agentlink::Operation;
namespace name = agentlink::attribute_name;

// One PKCS#11 object: a certificate or the private key of an identity.
struct Object {
    const Identity* id;
    bool key;
};

// The operation a request's second field names; nothing for one the protocol does not have.
std::optional<Operation> operation_of(const std::vector<std::string>& f) { return agentlink::operation_named(f[1]); }

std::optional<unsigned long> parse_decimal(const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoul(text);
}

std::string b64(const Bytes& bytes) { return agentlink::base64_encode(bytes.data(), bytes.size()); }

// The modules send padded standard base64; anything else is a malformed request, not data.
std::optional<Bytes> strict_b64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string::size_type body = text.find_first_not_of(alphabet);
    if (body == std::string::npos) body = text.size();
    std::string::size_type padding = text.size() - body;
    if (padding > 2 || text.find_first_not_of('=', body) != std::string::npos || body % 4 == 1 ||
        (padding > 0 && text.size() % 4 != 0))
        return std::nullopt;
    return agentlink::base64_decode(text.data(), body, false);
}

// Hash names as CNG and the service provider's requests give them.
const EVP_MD* md_by_name(const std::string& name) {
    if (name == "MD5") return EVP_md5();
    if (name == "SHA1") return EVP_sha1();
    if (name == "SHA256") return EVP_sha256();
    if (name == "SHA384") return EVP_sha384();
    if (name == "SHA512") return EVP_sha512();
    return nullptr;
}

std::optional<Bytes> object_bytes(const Object& o, const std::string& attribute) {
    const Identity& id = *o.id;
    if (attribute == name::label) return Bytes(id.name.begin(), id.name.end());
    if (attribute == name::id) return id.id();
    if (attribute == name::subject) return id.subject_der();
    if (!o.key) {
        if (attribute == name::value) return id.cert_der();
        if (attribute == name::issuer) return id.issuer_der();
        if (attribute == name::serial_number) return id.serial_der();
    } else if (attribute == name::modulus && id.kind() == KeyKind::rsa) {
        return id.modulus();
    } else if (attribute == name::public_exponent && id.kind() == KeyKind::rsa) {
        return id.public_exponent();
    } else if (attribute == name::ec_params && id.kind() == KeyKind::ec) {
        return id.ec_params();
    }
    return std::nullopt;
}

bool is_attribute_read(std::optional<Operation> op) {
    return op == Operation::get_attribute_size || op == Operation::get_attribute_value;
}

// The PKCS11 requests this agent answers beyond the written ones (when it is not told to refuse
// them): a search without filter fields, and attributes the written requests never name.
bool beyond_written(const std::vector<std::string>& f) {
    const std::optional<Operation> op = operation_of(f);
    if (op == Operation::find_objects_init) return f.size() < 3;
    if (is_attribute_read(op) && f.size() == 4) return !agentlink::agent_answers_attribute(*op, f[3]);
    return false;
}

std::string_view class_name(const Object& o) { return o.key ? agentlink::CLASS_PRIVATE_KEY : agentlink::CLASS_CERTIFICATE; }

// Whether one "NAME:value" filter of a search matches the object; nothing when the filter is malformed.
std::optional<bool> matches(const Object& o, const std::string& filter) {
    std::string::size_type colon = filter.find(agentlink::FILTER_SEPARATOR);
    if (colon == std::string::npos) return std::nullopt;
    std::string attribute = filter.substr(0, colon), value = filter.substr(colon + 1);
    if (attribute == name::class_) return value == class_name(o);
    if (attribute == name::token) return value == agentlink::FLAG_TRUE;
    if (attribute == name::certificate_type) return !o.key && value == agentlink::CERTIFICATE_X_509;
    // The module names an attribute it cannot encode but does not send its value: it cannot be
    // checked, and dropping the object would hide it from a consumer that asks for more than we know.
    if (attribute == agentlink::UNKNOWN_FILTER) return true;
    if (attribute == name::label || attribute == name::value || attribute == name::issuer ||
        attribute == name::serial_number || attribute == name::subject || attribute == name::id) {
        auto wanted = strict_b64(value);
        if (!wanted) return std::nullopt;
        auto have = object_bytes(o, attribute);
        return have && *have == *wanted;
    }
    return std::nullopt;
}

Signer pkcs11_signer(const Identity& id, const std::string& algorithm) {
    if (algorithm == agentlink::SIGN_RSA_PKCS && id.kind() == KeyKind::rsa)
        return [&id](const Bytes& d) { return sign_rsa_raw(id, d); };
    if (algorithm == agentlink::SIGN_ECDSA && id.kind() == KeyKind::ec) return [&id](const Bytes& d) { return sign_ecdsa(id, d); };
    return nullptr;
}

Signer ksp_signer(const Identity& id, const std::string& algorithm, const std::string& padding,
                  const std::string& salt) {
    const EVP_MD* md = md_by_name(algorithm);
    if (padding == agentlink::KSP_PADDING_PKCS1 && id.kind() == KeyKind::rsa) {
        if (algorithm.empty()) return [&id](const Bytes& d) { return sign_rsa_raw(id, d); };
        if (md) return [&id, md](const Bytes& d) { return sign_rsa_digest(id, md, d); };
    } else if (padding == agentlink::KSP_PADDING_PSS && id.kind() == KeyKind::rsa && md) {
        auto salt_length = parse_decimal(salt);
        if (salt_length && *salt_length <= INT_MAX)
            return [&id, md, s = static_cast<int>(*salt_length)](const Bytes& d) { return sign_rsa_pss(id, md, s, d); };
    } else if (padding == agentlink::KSP_PADDING_NONE && algorithm == agentlink::KSP_ALGORITHM_EC &&
               id.kind() == KeyKind::ec) {
        return [&id](const Bytes& d) { return sign_ecdsa(id, d); };
    }
    return nullptr;
}

Signer csp_signer(const Identity& id, const std::string& algorithm) {
    if (id.kind() != KeyKind::rsa) return nullptr;
    // CALG_SSL3_SHAMD5: the 36 bytes of MD5 and SHA-1 are signed bare, without DigestInfo.
    if (algorithm.empty())
        return [&id](const Bytes& d) { return d.size() == 36 ? sign_rsa_raw(id, d) : std::nullopt; };
    if (const EVP_MD* md = md_by_name(algorithm)) return [&id, md](const Bytes& d) { return sign_rsa_digest(id, md, d); };
    return nullptr;
}

// Common tail of every family's SIGN_SIZE / SIGN_HASH once the key and its signer are known.
std::string sign_reply(bool size_only, bool refuse, const Identity& id, const Signer& signer,
                       const std::string& data_b64) {
    if (!signer) return ERROR_REPLY;
    if (size_only) return std::to_string(id.signature_size());
    auto data = strict_b64(data_b64);
    if (refuse || !data) return ERROR_REPLY;
    auto signature = signer(*data);
    return signature ? b64(*signature) : ERROR_REPLY;
}

}  // namespace

bool beyond_written_protocol(const std::string& line) {
    const std::vector<std::string> f = agentlink::split_fields(line);
    return f.size() >= 2 && agentlink::family_named(f[0]) == agentlink::Family::pkcs11 && beyond_written(f);
}

Agent::Agent(std::vector<Identity> identities, Behaviour behaviour)
    : identities_(std::move(identities)), behaviour_(behaviour) {}

const Identity* Agent::by_name(const std::string& name) const {
    for (const auto& id : identities_)
        if (id.name == name) return &id;
    return nullptr;
}

const Identity* Agent::by_handle(unsigned long handle) const {
    for (const auto& id : identities_)
        if (id.cert_handle == handle || id.key_handle == handle) return &id;
    return nullptr;
}

std::string Agent::handle(const std::string& line) const {
    try {
        Fields f = agentlink::split_fields(line);
        const std::optional<agentlink::Family> family =
            f.size() >= 2 ? agentlink::family_named(f[0]) : std::nullopt;
        if (family == agentlink::Family::pkcs11) return pkcs11(f);
        if (family == agentlink::Family::ksp) return ksp(f);
        if (family == agentlink::Family::csp) return csp(f);
    } catch (...) {
        // A request that breaks the agent is still only a refused request.
    }
    return ERROR_REPLY;
}

std::string Agent::pkcs11(const Fields& f) const {
    const std::optional<Operation> op = operation_of(f);
    if (behaviour_.written_protocol && beyond_written(f)) return ERROR_REPLY;
    if (op == Operation::find_objects_init) return find_objects(f);
    if (is_attribute_read(op) && f.size() == 4) return attribute(f);

    auto handle = f.size() >= 3 ? parse_decimal(f[2]) : std::nullopt;
    const Identity* id = handle ? by_handle(*handle) : nullptr;
    if (!id || id->key_handle != *handle) return ERROR_REPLY;
    if (op == Operation::sign_size && f.size() == 3) return std::to_string(id->signature_size());
    // PKCS11|SIGN_HASH|handle|algorithm|program path|data: the path may hold "|", the
    // algorithm ("" or "EC") may not; a request without the algorithm field names no mechanism.
    if (op == Operation::sign_hash && f.size() >= 6)
        return sign_reply(false, behaviour_.refuse_signatures, *id, pkcs11_signer(*id, f[3]), f.back());
    return ERROR_REPLY;
}

std::string Agent::find_objects(const Fields& f) const {
    std::string reply;
    for (const auto& id : identities_) {
        for (Object o : {Object{&id, false}, Object{&id, true}}) {
            bool wanted = true;
            for (std::size_t i = 2; i < f.size(); ++i) {
                auto m = matches(o, f[i]);
                if (!m) return ERROR_REPLY;
                wanted = wanted && *m;
            }
            if (wanted) reply += (reply.empty() ? "" : std::string(1, agentlink::FIELD_SEPARATOR)) + std::to_string(o.key ? id.key_handle : id.cert_handle);
        }
    }
    return reply;  // nothing found: the empty reply
}

std::string Agent::attribute(const Fields& f) const {
    auto handle = parse_decimal(f[2]);
    const Identity* id = handle ? by_handle(*handle) : nullptr;
    if (!id) return ERROR_REPLY;
    Object o{id, id->key_handle == *handle};
    const std::string& attribute = f[3];
    // The size request is answered in the value's own form: the module measures it the same way.
    if (attribute == name::class_) return std::string(class_name(o));
    if (attribute == name::key_type) {
        if (!o.key) return ERROR_REPLY;
        return std::string(id->kind() == KeyKind::rsa ? agentlink::KEY_TYPE_RSA : agentlink::KEY_TYPE_EC);
    }
    auto bytes = object_bytes(o, attribute);
    if (!bytes) return ERROR_REPLY;
    if (attribute == name::label) return id->name;
    return b64(*bytes);
}

std::string Agent::ksp(const Fields& f) const {
    const std::optional<Operation> op = operation_of(f);
    const Identity* id = f.size() >= 3 ? by_name(f[2]) : nullptr;
    if (!id) return ERROR_REPLY;
    if (op == Operation::key_algorithm && f.size() == 3) return std::string(id->kind() == KeyKind::rsa ? agentlink::KSP_ALGORITHM_RSA : agentlink::KSP_ALGORITHM_EC);
    if (op == Operation::export_key && f.size() == 3) {
        auto blob = bcrypt_public_blob(*id);
        return blob ? b64(*blob) : ERROR_REPLY;
    }
    // KSP|op|key|hash algorithm|padding|salt|program path|hash (the path may hold "|").
    if ((op == Operation::sign_size || op == Operation::sign_hash) && f.size() >= 8)
        return sign_reply(op == Operation::sign_size, behaviour_.refuse_signatures, *id, ksp_signer(*id, f[3], f[4], f[5]),
                          f.back());
    return ERROR_REPLY;
}

std::string Agent::csp(const Fields& f) const {
    const std::optional<Operation> op = operation_of(f);
    const Identity* id = f.size() >= 3 ? by_name(f[2]) : nullptr;
    if (!id) return ERROR_REPLY;
    if (op == Operation::export_key && f.size() == 3) {
        auto blob = capi_public_blob(*id);
        return blob ? b64(*blob) : ERROR_REPLY;
    }
    // CSP|op|container|hash algorithm|program path|hash. The signature travels most significant
    // byte first; the provider turns it round for CryptoAPI.
    if ((op == Operation::sign_size || op == Operation::sign_hash) && f.size() >= 6)
        return sign_reply(op == Operation::sign_size, behaviour_.refuse_signatures, *id, csp_signer(*id, f[3]), f.back());
    return ERROR_REPLY;
}

}  // namespace devagent
