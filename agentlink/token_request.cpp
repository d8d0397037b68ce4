#include "agentlink/token_request.h"

namespace agentlink {
namespace {

// "PKCS11|<operation>", the head of every token request.
std::string head(Operation operation) {
    std::string line(family_name(Family::pkcs11));
    line += FIELD_SEPARATOR;
    line += operation_name(operation);
    return line;
}

void add_field(std::string& line, std::string_view field) {
    line += FIELD_SEPARATOR;
    line += field;
}

TokenRequest request(Operation operation, std::string line) {
    return {std::move(line), reply_bytes_of(Family::pkcs11), limits_of(operation)};
}

}  // namespace

std::string filter_field(std::string_view attribute, std::string_view value) {
    std::string field(1, FIELD_SEPARATOR);
    field += attribute;
    field += FILTER_SEPARATOR;
    field += value;
    return field;
}

std::string unknown_filter_field(unsigned long type) { return filter_field(UNKNOWN_FILTER, std::to_string(type)); }

TokenRequest find_objects_request(std::string_view filter_fields) {
    std::string line = head(Operation::find_objects_init);
    line += filter_fields;
    return request(Operation::find_objects_init, std::move(line));
}

std::size_t find_objects_line_length(std::size_t filter_fields_length) {
    return head(Operation::find_objects_init).size() + filter_fields_length;
}

TokenRequest attribute_request(bool value_wanted, unsigned long handle, std::string_view attribute) {
    const Operation operation = value_wanted ? Operation::get_attribute_value : Operation::get_attribute_size;
    std::string line = head(operation);
    add_field(line, std::to_string(handle));
    add_field(line, attribute);
    return request(operation, std::move(line));
}

TokenRequest sign_size_request(unsigned long handle) {
    std::string line = head(Operation::sign_size);
    add_field(line, std::to_string(handle));
    return request(Operation::sign_size, std::move(line));
}

TokenRequest sign_hash_request(unsigned long handle, std::string_view algorithm, std::string_view program,
                               std::string_view data_base64) {
    std::string line = head(Operation::sign_hash);
    line.reserve(line.size() + 24 + algorithm.size() + program.size() + data_base64.size());
    add_field(line, std::to_string(handle));
    add_field(line, algorithm);
    add_field(line, program);
    add_field(line, data_base64);
    return request(Operation::sign_hash, std::move(line));
}

}  // namespace agentlink
