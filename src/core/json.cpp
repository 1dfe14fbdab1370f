/*
 * Parses JSON text into an ordered document with stricter rules than the library's, and reads
 * typed fields out of it with error texts that name the key. parse_json feeds the text through an
 * iterator that records its position in a cursor, and the SAX handler builds the tree, using that
 * cursor to say where a duplicate key or excessive nesting was found. JsonObject is a thin view
 * over a parsed object: its getters look the key up, decide what a missing or null value means,
 * and leave the type and range checks to the json_ helpers. It holds a pointer and no copy, so the
 * document must outlive the view and the pointers it returns.
 */
#include "core/json.h"

#include <iterator>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

namespace torvane {
namespace {

// Input iterator that reports how far the parser has read, so SAX callbacks can tell where
// they are (nlohmann's SAX interface does not pass positions).
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator() = default;
    // Copies of the iterator share one cursor, so the position is recorded whichever copy the
    // parser reads through.
    TrackingIterator(const char* p, const char** cursor) : m_p(p), m_cursor(cursor) {}
    reference operator*() const {
        // The position is stored on reading, not on advancing, so the cursor stays at the last
        // character the parser has looked at.
        if (m_cursor != nullptr) *m_cursor = m_p;
        return *m_p;
    }
    TrackingIterator& operator++() {
        ++m_p;
        return *this;
    }
    TrackingIterator operator++(int) {
        auto old = *this;
        ++m_p;
        return old;
    }
    // Only the positions are compared: the end iterator has no cursor and must still equal the
    // first one once the text is used up.
    bool operator==(const TrackingIterator& o) const { return m_p == o.m_p; }
    bool operator!=(const TrackingIterator& o) const { return m_p != o.m_p; }

private:
    const char* m_p = nullptr;
    const char** m_cursor = nullptr;
};

std::string position_text(std::string_view text, size_t offset) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Builds the document like nlohmann's own DOM parser, and refuses a key seen twice in one object.
class StrictSax : public nlohmann::json_sax<Json> {
public:
    StrictSax(std::string_view text, const char** cursor) : m_text(text), m_cursor(cursor) {}

    // The value callbacks return true to let the parser go on; a false from any callback ends the
    // parse.
    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t&) override { return false; }

    bool start_object(std::size_t) override {
        if (!may_nest()) return false;
        Json* v = emplace(Json::object());
        // The pointer leads into the parent's storage, which moves when the parent grows. It stays
        // valid because a parent receives nothing new until this child has been closed and popped.
        m_stack.push_back(v);
        m_keys.emplace_back();
        return true;
    }
    // An ordered object looks its keys up one by one, so each object's keys are also kept in a
    // hash set: an object of n keys (an asset index has tens of thousands) costs n, not n².
    bool key(string_t& k) override {
        if (!m_keys.back().insert(k).second) {
            size_t offset = *m_cursor != nullptr ? static_cast<size_t>(*m_cursor - m_text.data()) : 0;
            m_error = "duplicate key \"" + k + "\" at " + position_text(m_text, offset);
            return false;
        }
        auto& members = m_stack.back()->get_ref<Json::object_t&>();
        // Appends directly, without the object's own search for an equal key, since the set has
        // already ruled one out. The null value is a placeholder that the next emplace overwrites
        // through m_key.
        members.emplace_back(std::move(k), Json());
        m_key = &members.back().second;
        return true;
    }
    bool end_object() override {
        m_stack.pop_back();
        m_keys.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (!may_nest()) return false;
        Json* v = emplace(Json::array());
        m_stack.push_back(v);
        // Arrays have no keys, but the empty set keeps m_keys level with m_stack, so that the set
        // at the back belongs to the innermost open value.
        m_keys.emplace_back();
        return true;
    }
    bool end_array() override {
        m_stack.pop_back();
        m_keys.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag; keep its line and column.
        if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
            what.erase(0, close + 2);
        }
        m_error = what;
        return false;
    }

    // Moves the tree out, so it is called once, after a successful parse.
    Json take() { return std::move(m_root); }
    const std::string& error() const { return m_error; }

private:
    // Every level costs memory (a value, a stack slot, a key set): past the limit the document is
    // refused where the level opens, before anything is kept for it.
    bool may_nest() {
        // m_stack holds the levels already open, so exactly JSON_MAX_DEPTH levels are accepted and
        // the next one is refused.
        if (m_stack.size() < JSON_MAX_DEPTH) return true;
        size_t offset = *m_cursor != nullptr ? static_cast<size_t>(*m_cursor - m_text.data()) : 0;
        m_error = "nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels at " +
                  position_text(m_text, offset);
        return false;
    }

    bool put(Json v) {
        emplace(std::move(v));
        return true;
    }
    // Puts a value where it belongs: as the root, at the end of the open array, or in the member
    // that key() prepared. It returns the value's final address, which start_object and
    // start_array push as the new level.
    Json* emplace(Json v) {
        if (m_stack.empty()) {
            m_root = std::move(v);
            return &m_root;
        }
        Json* parent = m_stack.back();
        if (parent->is_array()) {
            parent->push_back(std::move(v));
            return &parent->back();
        }
        *m_key = std::move(v);
        return m_key;
    }

    std::string_view m_text;
    const char** m_cursor;
    Json m_root;
    std::vector<Json*> m_stack;
    std::vector<std::unordered_set<std::string>> m_keys;  // one per level of m_stack (empty for arrays)
    Json* m_key = nullptr;
    std::string m_error;
};

}  // namespace

Result<Json> parse_json(std::string_view text) {
    // Stays null until the first character is read; the handler then reports offset 0.
    const char* cursor = nullptr;
    StrictSax sax(text, &cursor);
    TrackingIterator first(text.data(), &cursor), last(text.data() + text.size(), nullptr);
    bool ok = false;
    try {
        // The final true makes the parser refuse anything but whitespace after the document.
        ok = Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& ex) {
        return Error(ex.what());
    }
    // The handler's own message comes first; the general text covers a stop that left none.
    if (!ok) return Error(sax.error().empty() ? "invalid JSON" : sax.error());
    return sax.take();
}

// With the replace handler, invalid UTF-8 in a string is written as the replacement character,
// where the default would throw.
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

// The names carry their article because they are placed straight into "invalid type: ..., expected
// ...".
std::string json_type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::string: return "a string";
        case Json::value_t::number_integer:
            // The signed type does not imply a negative value: code can store a plain int 5 in a
            // Json, so the sign is tested.
            return v.get<int64_t>() < 0 ? "a negative integer" : "an integer";
        case Json::value_t::number_unsigned: return "an integer";
        case Json::value_t::number_float: return "a floating-point number";
        case Json::value_t::object: return "an object";
        case Json::value_t::array: return "an array";
        default: return "an unsupported value";
    }
}

static Error type_error(const Json& v, std::string_view key, std::string_view expected) {
    return Error("invalid type: " + json_type_name(v) + ", expected " + std::string(expected) + " at key \"" +
                 std::string(key) + "\"");
}

Result<std::string> json_string(const Json& v, std::string_view key) {
    if (!v.is_string()) return type_error(v, key, "a string");
    return v.get<std::string>();
}

// Accepts both integer types as long as the value is not negative; 1.0 is refused as a
// floating-point number. The limit is checked on the full 64 bits, so callers can narrow the
// result afterwards.
Result<uint64_t> json_unsigned(const Json& v, std::string_view key, uint64_t max) {
    uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<uint64_t>();
    } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
        n = static_cast<uint64_t>(v.get<int64_t>());
    } else {
        return type_error(v, key, "an unsigned integer");
    }
    if (n > max) {
        return Error("invalid value: integer " + std::to_string(n) + ", expected at most " + std::to_string(max) +
                     " at key \"" + std::string(key) + "\"");
    }
    return n;
}

Result<bool> json_bool(const Json& v, std::string_view key) {
    if (!v.is_boolean()) return type_error(v, key, "a boolean");
    return v.get<bool>();
}

Result<JsonObject> JsonObject::from(const Json& value, std::string_view what) {
    if (!value.is_object()) {
        // Names no key, since the value may be the document's root; what describes the expected
        // thing instead.
        return Error("invalid type: " + json_type_name(value) + ", expected " + std::string(what));
    }
    return JsonObject(&value);
}

bool JsonObject::has(std::string_view key) const { return find(key) != nullptr; }

// A key whose value is null is still found, so has() is true for it; nullptr means that the key is
// absent.
const Json* JsonObject::find(std::string_view key) const {
    auto it = m_value->find(key);
    return it == m_value->end() ? nullptr : &*it;
}

Result<std::string> JsonObject::string(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return Error("missing field \"" + std::string(key) + "\"");
    return json_string(*v, key);
}

// The fallback is for an absent key only. A null or a value of another type is an error, so a
// mistake in the document does not pass as the default.
Result<std::string> JsonObject::string_or(std::string_view key, std::string fallback) const {
    const Json* v = find(key);
    if (v == nullptr) return fallback;
    return json_string(*v, key);
}

// Absent and null both give an empty optional; TRY hands a type error on to the caller.
Result<std::optional<std::string>> JsonObject::nullable_string(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(json_string(*v, key)));
}

Result<uint16_t> JsonObject::u16_or(std::string_view key, uint16_t fallback) const {
    const Json* v = find(key);
    if (v == nullptr) return fallback;
    // The limit makes the cast lossless: 70000 is reported as too large, where a bare cast would
    // give 4464.
    return static_cast<uint16_t>(TRY(json_unsigned(*v, key, std::numeric_limits<uint16_t>::max())));
}

Result<uint32_t> JsonObject::u32_or(std::string_view key, uint32_t fallback) const {
    const Json* v = find(key);
    if (v == nullptr) return fallback;
    return static_cast<uint32_t>(TRY(json_unsigned(*v, key, std::numeric_limits<uint32_t>::max())));
}

Result<uint64_t> JsonObject::u64(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return Error("missing field \"" + std::string(key) + "\"");
    return json_unsigned(*v, key, std::numeric_limits<uint64_t>::max());
}

// Unlike u64, which needs the field to be present, this takes an absent or null value as "not
// given"; a negative or fractional number is still an error.
Result<std::optional<uint64_t>> JsonObject::optional_u64(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<uint64_t>();
    return std::optional<uint64_t>(TRY(json_unsigned(*v, key, std::numeric_limits<uint64_t>::max())));
}

// Returns a pointer into the document and no copy, so large parts can be walked cheaply while the
// document stays alive and unchanged.
Result<const Json*> JsonObject::object(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return Error("missing field \"" + std::string(key) + "\"");
    if (!v->is_object()) return type_error(*v, key, "an object");
    return v;
}

Result<const Json*> JsonObject::array(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return Error("missing field \"" + std::string(key) + "\"");
    // An absent array is an error as well, so a caller with an optional list has to ask has()
    // first.
    if (!v->is_array()) return type_error(*v, key, "an array");
    return v;
}

}  // namespace torvane
