// The agent protocol, defined once for the modules and the development agent: the families and
// operations a request names, the fields of the token module's searches and attribute reads, the
// bounds each operation's exchange gets, and the splitter that takes a line apart. A request is
// one line of fields joined by "|" with no quoting: "<family>|<operation>|<fields>...".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentlink/exchange_limits.h"

namespace agentlink {

inline constexpr char FIELD_SEPARATOR = '|';

// The module that sends a request: its first field.
enum class Family { pkcs11, ksp, csp };

// What a request asks: its second field.
enum class Operation {
    find_objects_init,    // PKCS11|FIND_OBJECTS_INIT|<filter>...
    get_attribute_size,   // PKCS11|GET_ATTRIBUTE_SIZE|<handle>|<attribute>
    get_attribute_value,  // PKCS11|GET_ATTRIBUTE_VALUE|<handle>|<attribute>
    sign_size,            // PKCS11|SIGN_SIZE|<handle>; KSP and CSP: as SIGN_HASH
    sign_hash,            // PKCS11|SIGN_HASH|<handle>|<algorithm>|<program>|<data>
                          // KSP|SIGN_HASH|<key>|<hash algorithm>|<padding>|<salt>|<program>|<hash>
                          // CSP|SIGN_HASH|<container>|<hash algorithm>|<program>|<hash>
    key_algorithm,        // KSP|KEY_ALGORITHM|<key>
    export_key,           // KSP|EXPORT_KEY|<key>, CSP|EXPORT_KEY|<container>
};

constexpr std::string_view family_name(Family family) {
    switch (family) {
        case Family::pkcs11: return "PKCS11";
        case Family::ksp: return "KSP";
        case Family::csp: return "CSP";
    }
    return {};
}

constexpr std::string_view operation_name(Operation operation) {
    switch (operation) {
        case Operation::find_objects_init: return "FIND_OBJECTS_INIT";
        case Operation::get_attribute_size: return "GET_ATTRIBUTE_SIZE";
        case Operation::get_attribute_value: return "GET_ATTRIBUTE_VALUE";
        case Operation::sign_size: return "SIGN_SIZE";
        case Operation::sign_hash: return "SIGN_HASH";
        case Operation::key_algorithm: return "KEY_ALGORITHM";
        case Operation::export_key: return "EXPORT_KEY";
    }
    return {};
}

// The family or operation a field names; nothing for a name the protocol does not have.
std::optional<Family> family_named(std::string_view name);
std::optional<Operation> operation_named(std::string_view name);

// The time bounds of an operation's exchange: only a signature waits for a person.
constexpr ExchangeLimits limits_of(Operation operation) {
    return {CONNECT_MS, SEND_MS, operation == Operation::sign_hash ? SIGNATURE_REPLY_MS : REPLY_MS};
}

// The longest reply a module takes, by family; a longer one is no reply. They differ for reasons
// outside this code. The token module's replies include a certificate's base64 (CKA_VALUE) or a
// search's list of handles: 5120 bytes hold a certificate of up to 3.8 KB as base64. The Windows
// providers' contract fixes their reply at 1023 bytes (a 1024-byte buffer with its terminating
// zero): their longest answer, a 4096-bit RSA public-key blob or signature, fits as base64 with
// room to spare, and their code keeps every buffer on the stack.
inline constexpr std::size_t TOKEN_REPLY_BYTES = 5120;
inline constexpr std::size_t PROVIDER_REPLY_BYTES = 1023;

constexpr std::size_t reply_bytes_of(Family family) {
    return family == Family::pkcs11 ? TOKEN_REPLY_BYTES : PROVIDER_REPLY_BYTES;
}

// A line's fields, split at every separator (a line without one is one field).
std::vector<std::string> split_fields(std::string_view line);

// The token module's attribute names as they travel (the log shows them alike). Every name the
// agent answers is here; pkcs11/attribute_table.cpp gives each its row.
namespace attribute_name {
inline constexpr std::string_view class_ = "CKA_CLASS", token = "CKA_TOKEN", label = "CKA_LABEL", value = "CKA_VALUE",
                                  certificate_type = "CKA_CERTIFICATE_TYPE", issuer = "CKA_ISSUER",
                                  serial_number = "CKA_SERIAL_NUMBER", key_type = "CKA_KEY_TYPE",
                                  subject = "CKA_SUBJECT", id = "CKA_ID", modulus = "CKA_MODULUS",
                                  public_exponent = "CKA_PUBLIC_EXPONENT";
// CKA_EC_PARAMS travels under the name of its predecessor, as the agent knows it.
inline constexpr std::string_view ec_params = "CKA_ECDSA_PARAMS";
}  // namespace attribute_name

// The attributes the desktop agent answers in GET_ATTRIBUTE_SIZE and GET_ATTRIBUTE_VALUE; the
// key type only in GET_ATTRIBUTE_VALUE.
inline constexpr std::string_view AGENT_ATTRIBUTES[] = {
    attribute_name::label,   attribute_name::value, attribute_name::issuer,  attribute_name::serial_number,
    attribute_name::subject, attribute_name::id,    attribute_name::modulus, attribute_name::ec_params,
};
bool agent_answers_attribute(Operation operation, std::string_view name);

// A search's filters are "<attribute>:<value>"; a template entry the agent cannot apply travels as
// "UNKNOW:<type>", its value not sent.
inline constexpr char FILTER_SEPARATOR = ':';
inline constexpr std::string_view UNKNOWN_FILTER = "UNKNOW";
// CKA_CLASS filters ("UNKNOWN" for a class no object here has).
inline constexpr std::string_view CLASS_CERTIFICATE = "CKO_CERTIFICATE", CLASS_PUBLIC_KEY = "CKO_PUBLIC_KEY",
                                  CLASS_PRIVATE_KEY = "CKO_PRIVATE_KEY", CLASS_UNKNOWN = "UNKNOWN";
// CKA_TOKEN and other flags.
inline constexpr std::string_view FLAG_TRUE = "CK_TRUE", FLAG_FALSE = "CK_FALSE";
// CKA_CERTIFICATE_TYPE filters.
inline constexpr std::string_view CERTIFICATE_X_509 = "CKC_X_509", CERTIFICATE_X_509_ATTRIBUTE = "CKC_X_509_ATTR_CERT",
                                  CERTIFICATE_VENDOR_DEFINED = "CKC_VENDOR_DEFINED";
// The replies to a CKA_KEY_TYPE value request.
inline constexpr std::string_view KEY_TYPE_RSA = "CKK_RSA", KEY_TYPE_EC = "CKK_EC";
// The PKCS11 SIGN_HASH algorithm field: empty for raw RSA (PKCS #1 v1.5 on a DigestInfo), "EC"
// for ECDSA.
inline constexpr std::string_view SIGN_RSA_PKCS = "", SIGN_ECDSA = "EC";

// The key storage provider's fields: the padding of a signature ("" for an EC key, whose hash
// algorithm field is "EC"), and KEY_ALGORITHM's replies.
inline constexpr std::string_view KSP_PADDING_PKCS1 = "PKCS1", KSP_PADDING_PSS = "PSS", KSP_PADDING_NONE = "";
inline constexpr std::string_view KSP_ALGORITHM_RSA = "RSA", KSP_ALGORITHM_EC = "EC";

}  // namespace agentlink
