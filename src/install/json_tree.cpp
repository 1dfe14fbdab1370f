/*
 * Typed lookups in a JSON tree. The other helpers go through json_member, then test the type
 * found, so callers handle one "absent" result instead of exceptions.
 */
#include "install/json_tree.h"

namespace torvane {

const Json* json_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    // Points into `value` itself, so the result is good only while that tree lives and stays
    // unmodified.
    return it == value.end() ? nullptr : &*it;
}

const std::string* json_string_member(const Json& value, std::string_view key) {
    const Json* m = json_member(value, key);
    return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

const Json* json_object_member(const Json& value, std::string_view key) {
    const Json* m = json_member(value, key);
    return m != nullptr && m->is_object() ? m : nullptr;
}

const Json* json_array_member(const Json& value, std::string_view key) {
    const Json* m = json_member(value, key);
    return m != nullptr && m->is_array() ? m : nullptr;
}

std::optional<uint64_t> json_u64_member(const Json& value, std::string_view key) {
    const Json* m = json_member(value, key);
    if (m == nullptr) return std::nullopt;
    if (m->is_number_unsigned()) return m->get<uint64_t>();
    // Covers integers stored as signed: 5 held that way gives 5, while -1 falls through to
    // nullopt, as does the float 3.0.
    if (m->is_number_integer() && m->get<int64_t>() >= 0) return static_cast<uint64_t>(m->get<int64_t>());
    return std::nullopt;
}

}  // namespace torvane
