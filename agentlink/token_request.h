// The token module's requests (family PKCS11), built by one function per operation. Each carries its
// line (without the line end), the longest reply it takes and the time bounds of its exchange, so
// the transport never reads the line back. The fields come from the caller already checked: the
// module refuses a program path or a value that would break the line before building.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agentlink/protocol.h"

namespace agentlink {

struct TokenRequest {
    std::string line;
    std::size_t reply_bytes = TOKEN_REPLY_BYTES;
    ExchangeLimits limits;
};

// One filter field of a search, separator included: "|<attribute>:<value>".
std::string filter_field(std::string_view attribute, std::string_view value);
// The field of a template entry the agent cannot apply: "|UNKNOW:<type>".
std::string unknown_filter_field(unsigned long type);

// PKCS11|FIND_OBJECTS_INIT followed by the filter fields (each from filter_field).
TokenRequest find_objects_request(std::string_view filter_fields);
// The length of that line, to refuse a template too long before it is built.
std::size_t find_objects_line_length(std::size_t filter_fields_length);

// PKCS11|GET_ATTRIBUTE_VALUE|<handle>|<attribute>, or GET_ATTRIBUTE_SIZE without value_wanted.
TokenRequest attribute_request(bool value_wanted, unsigned long handle, std::string_view attribute);

// PKCS11|SIGN_SIZE|<handle>
TokenRequest sign_size_request(unsigned long handle);

// PKCS11|SIGN_HASH|<handle>|<algorithm>|<program>|<data as base64>
TokenRequest sign_hash_request(unsigned long handle, std::string_view algorithm, std::string_view program,
                               std::string_view data_base64);

}  // namespace agentlink
