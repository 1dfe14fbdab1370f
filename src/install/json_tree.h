#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace torvane {

// Lenient reading of outside documents (version manifest, version document, asset index, Fabric
// profile): a key that is absent, or holds another type than the one asked for, counts as absent.
// `value` may be anything; only objects have members.

const Json* json_member(const Json& value, std::string_view key);
const std::string* json_string_member(const Json& value, std::string_view key);
// Objects and arrays: nullptr unless the member has that type.
const Json* json_object_member(const Json& value, std::string_view key);
const Json* json_array_member(const Json& value, std::string_view key);
// A non-negative integer member.
std::optional<uint64_t> json_u64_member(const Json& value, std::string_view key);

}  // namespace torvane
