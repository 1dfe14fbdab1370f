#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace torvane {

// Every document is held in insertion order, so what we write keeps the order we build it in.
using Json = nlohmann::ordered_json;

// How deep arrays and objects may nest in a document read by parse_json: far more than any real
// document, few enough that a hostile one costs memory of the order of its size.
inline constexpr size_t JSON_MAX_DEPTH = 512;

// Strict JSON reader: one value, nothing but whitespace around it, no key given twice in any
// object at any depth, and no deeper than JSON_MAX_DEPTH. Errors name the line and column where
// the problem was seen; callers name the document.
Result<Json> parse_json(std::string_view text);

// Compact and pretty (two spaces, no trailing newline) output. Invalid UTF-8 in strings is
// replaced with U+FFFD rather than failing.
std::string dump_compact(const Json& value);
std::string dump_pretty(const Json& value);

// Typed access to the fields of a JSON object. Each accessor checks the JSON type exactly
// (null is never a string or a number) and, for integers, refuses fractions, negatives and
// values beyond the target's range. Error texts name the key.
class JsonObject {
public:
    // Fails unless `value` is an object; `what` names the document in the error.
    static Result<JsonObject> from(const Json& value, std::string_view what);

    bool has(std::string_view key) const;
    const Json* find(std::string_view key) const;

    Result<std::string> string(std::string_view key) const;
    Result<std::string> string_or(std::string_view key, std::string fallback) const;
    // Absent or null: nullopt.
    Result<std::optional<std::string>> nullable_string(std::string_view key) const;
    Result<uint16_t> u16_or(std::string_view key, uint16_t fallback) const;
    Result<uint32_t> u32_or(std::string_view key, uint32_t fallback) const;
    Result<uint64_t> u64(std::string_view key) const;
    Result<std::optional<uint64_t>> optional_u64(std::string_view key) const;
    Result<const Json*> object(std::string_view key) const;  // required object
    Result<const Json*> array(std::string_view key) const;   // required array

    const Json& json() const { return *m_value; }

private:
    explicit JsonObject(const Json* value) : m_value(value) {}
    const Json* m_value;
};

// Conversions of one value; `key` names it in the error.
Result<std::string> json_string(const Json& v, std::string_view key);
Result<uint64_t> json_unsigned(const Json& v, std::string_view key, uint64_t max);
Result<bool> json_bool(const Json& v, std::string_view key);

// The JSON type name as it appears in our messages ("null", "a string", ...).
std::string json_type_name(const Json& v);

}  // namespace torvane
