// The protocol's names read back, and the line splitter, for whoever takes a request apart.
#include "agentlink/protocol.h"

#include <algorithm>
#include <iterator>

namespace agentlink {

std::optional<Family> family_named(std::string_view name) {
    for (Family family : {Family::pkcs11, Family::ksp, Family::csp}) {
        if (family_name(family) == name) return family;
    }
    return std::nullopt;
}

std::optional<Operation> operation_named(std::string_view name) {
    for (Operation operation : {Operation::find_objects_init, Operation::get_attribute_size,
                                Operation::get_attribute_value, Operation::sign_size, Operation::sign_hash,
                                Operation::key_algorithm, Operation::export_key}) {
        if (operation_name(operation) == name) return operation;
    }
    return std::nullopt;
}

std::vector<std::string> split_fields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0, bar;
    while ((bar = line.find(FIELD_SEPARATOR, start)) != std::string_view::npos) {
        fields.emplace_back(line.substr(start, bar - start));
        start = bar + 1;
    }
    fields.emplace_back(line.substr(start));
    return fields;
}

bool agent_answers_attribute(Operation operation, std::string_view name) {
    if (name == attribute_name::key_type) return operation == Operation::get_attribute_value;
    return std::find(std::begin(AGENT_ATTRIBUTES), std::end(AGENT_ATTRIBUTES), name) != std::end(AGENT_ATTRIBUTES);
}

}  // namespace agentlink
