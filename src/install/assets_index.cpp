#include "install/assets_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "core/json.h"

namespace torvane {
namespace {

enum HashKind : char { NO_HASH = 0, HEX_HASH = 1, TEXT_HASH = 2 };
constexpr size_t HEX_DIGITS = 40;

// The file in blocks of 64 KiB, with the line and column of the last character handed out (the
// place that parse_json names in its own errors).
class BlockReader {
public:
    explicit BlockReader(int fd) : m_fd(fd), m_buffer(new char[BLOCK]) {}
    ~BlockReader() { ::close(m_fd); }
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    bool at_end() {
        if (m_pos < m_len) return false;
        refill();
        return m_pos >= m_len;
    }
    char current() {
        m_cursor_line = m_line;
        m_cursor_column = m_column;
        return m_buffer[m_pos];
    }
    void advance() {
        if (m_buffer[m_pos++] == '\n') {
            ++m_line;
            m_column = 1;
        } else {
            ++m_column;
        }
    }
    std::string cursor_text() const {
        return "line " + std::to_string(m_cursor_line) + ", column " + std::to_string(m_cursor_column);
    }
    int error() const { return m_error; }

private:
    static constexpr size_t BLOCK = 1 << 16;

    void refill() {
        m_pos = m_len = 0;
        if (m_error != 0 || m_eof) return;
        for (;;) {
            ssize_t n = ::read(m_fd, m_buffer.get(), BLOCK);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                m_error = errno;
            } else if (n == 0) {
                m_eof = true;
            } else {
                m_len = static_cast<size_t>(n);
            }
            return;
        }
    }

    int m_fd;
    std::unique_ptr<char[]> m_buffer;
    size_t m_pos = 0, m_len = 0;
    bool m_eof = false;
    int m_error = 0;
    size_t m_line = 1, m_column = 1;
    size_t m_cursor_line = 1, m_cursor_column = 1;
};

// The reader as the input iterator nlohmann's parser takes; a default one is the end.
class BlockIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    BlockIterator() = default;
    explicit BlockIterator(BlockReader* reader) : m_reader(reader) {}
    char operator*() const { return m_reader->current(); }
    BlockIterator& operator++() {
        m_reader->advance();
        return *this;
    }
    bool operator==(const BlockIterator& o) const { return ended() == o.ended(); }
    bool operator!=(const BlockIterator& o) const { return !(*this == o); }

private:
    bool ended() const { return m_reader == nullptr || m_reader->at_end(); }
    BlockReader* m_reader = nullptr;
};

bool lowercase_hex(std::string_view s) {
    return s.size() == HEX_DIGITS &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

uint32_t load_u32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

std::string_view name_at(const std::vector<char>& bytes, size_t at) {
    return std::string_view(bytes.data() + at + 4, load_u32(bytes.data() + at));
}

}  // namespace

// Checks the whole document as parse_json does and keeps, of the root's "objects", each member's
// name and hash. Keys are checked for repeats per object as they come, except in "objects" itself
// (tens of thousands of names: a set of them would cost more than the index), which is checked
// once sorted; when that finds a repeat, or the document is faulty, the file is read once more
// with every object checked as it comes, so the error is the first fault in the file, as
// parse_json reports it.
class AssetIndexReader : public nlohmann::json_sax<Json> {
public:
    AssetIndexReader(BlockReader& reader, AssetObjects& out, bool check_every_key)
        : m_reader(reader), m_out(out), m_check_every_key(check_every_key) {}

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return false; }
    bool string(string_t& v) override {
        if (!m_levels.empty() && m_levels.back().role == Role::Entry && m_hash_key) {
            m_hash = std::move(v);
            m_has_hash = true;
        }
        return scalar();
    }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Level& level = m_levels.back();
        m_hash_key = false;
        m_objects_key = false;
        if (level.role == Role::Objects) {
            if (m_check_every_key && !seen(k)) return false;
            // The member's record starts with its name; its hash follows once its value is read.
            const auto length = static_cast<uint32_t>(k.size());
            m_out.m_members.push_back(m_out.m_bytes.size());
            m_out.m_bytes.insert(m_out.m_bytes.end(), reinterpret_cast<const char*>(&length),
                                 reinterpret_cast<const char*>(&length) + 4);
            m_out.m_bytes.insert(m_out.m_bytes.end(), k.begin(), k.end());
            m_has_hash = false;
            return true;
        }
        if (!seen(k)) return false;
        if (level.role == Role::Root) m_objects_key = k == "objects";
        if (level.role == Role::Entry) m_hash_key = k == "hash";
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

    const std::string& error() const { return m_error; }

private:
    enum class Role { Other, Root, Objects, Entry };
    struct Level {
        Role role;
        bool object;
    };

    bool open(bool object) {
        // Every level costs memory: past the limit the document is refused where the level opens.
        if (m_levels.size() >= JSON_MAX_DEPTH) {
            m_error = "nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels at " + m_reader.cursor_text();
            return false;
        }
        Role role = Role::Other;
        if (m_levels.empty()) {
            if (object) role = Role::Root;
        } else if (m_levels.back().role == Role::Root && m_objects_key) {
            if (object) role = Role::Objects;
        } else if (m_levels.back().role == Role::Objects) {
            if (object) role = Role::Entry;
        }
        m_objects_key = false;
        m_hash_key = false;
        m_levels.push_back({role, object});
        if (m_keys.size() < m_levels.size()) m_keys.emplace_back();
        m_keys[m_levels.size() - 1].clear();
        return true;
    }

    bool close() {
        m_levels.pop_back();
        m_hash_key = false;
        return value_done();
    }

    bool scalar() {
        m_hash_key = false;
        m_objects_key = false;
        return value_done();
    }

    // A value has ended: when it is a member of "objects", its record is complete.
    bool value_done() {
        if (m_levels.empty() || m_levels.back().role != Role::Objects) return true;
        std::vector<char>& bytes = m_out.m_bytes;
        if (!m_has_hash) {
            bytes.push_back(NO_HASH);
        } else if (lowercase_hex(m_hash)) {
            bytes.push_back(HEX_HASH);
            for (size_t i = 0; i < HEX_DIGITS; i += 2) {
                bytes.push_back(static_cast<char>(hex_value(m_hash[i]) << 4 | hex_value(m_hash[i + 1])));
            }
        } else {
            bytes.push_back(TEXT_HASH);
            const auto length = static_cast<uint32_t>(m_hash.size());
            bytes.insert(bytes.end(), reinterpret_cast<const char*>(&length), reinterpret_cast<const char*>(&length) + 4);
            bytes.insert(bytes.end(), m_hash.begin(), m_hash.end());
        }
        m_has_hash = false;
        m_hash.clear();
        return true;
    }

    // Records a key of the innermost object; false (with the error) when it was given before.
    bool seen(const std::string& k) {
        if (m_keys[m_levels.size() - 1].insert(k).second) return true;
        m_error = "duplicate key \"" + k + "\" at " + m_reader.cursor_text();
        return false;
    }

    BlockReader& m_reader;
    AssetObjects& m_out;
    const bool m_check_every_key;
    std::vector<Level> m_levels;
    std::vector<std::unordered_set<std::string>> m_keys;  // one per level, reused (empty for arrays)
    bool m_objects_key = false;  // the root's key just read is "objects"
    bool m_hash_key = false;     // an entry's key just read is "hash"
    bool m_has_hash = false;     // the current member's entry gave "hash" as a string
    std::string m_hash;
    std::string m_error;
};

namespace {

// One pass over the file: its error is the file system's (`unreadable` is then set) or the reader's.
Result<void> read_pass(const fs::path& file, AssetObjects& out, bool check_every_key, bool& unreadable) {
    unreadable = true;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno("read", file.string(), errno);
    BlockReader reader(fd);
    AssetIndexReader sax(reader, out, check_every_key);
    bool parsed = false;
    try {
        parsed = Json::sax_parse(BlockIterator(&reader), BlockIterator(), &sax, nlohmann::detail::input_format_t::json,
                                 true);
    } catch (const std::exception& ex) {
        return Error(ex.what());
    }
    // A file that cannot be read to its end is the file system's error, whatever was parsed of it.
    if (reader.error() != 0) return Error::from_errno("read", file.string(), reader.error());
    unreadable = false;
    if (!parsed) return Error(sax.error().empty() ? "invalid JSON" : sax.error());
    return ok();
}

}  // namespace

Result<AssetObjects> AssetObjects::read(const fs::path& file) {
    AssetObjects objects;
    // The names and hashes take less room than their text: reserved once (the pages are only
    // taken as they are written), the block is never copied while it grows.
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && st.st_size > 0) {
        objects.m_bytes.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), 64 << 20));
    }
    bool unreadable = false;
    auto checked = read_pass(file, objects, false, unreadable);
    std::vector<size_t>& members = objects.m_members;
    const std::vector<char>& bytes = objects.m_bytes;
    bool repeated = false;
    if (checked) {
        // std::string_view compares bytes as unsigned char: the byte order of the names.
        std::sort(members.begin(), members.end(),
                  [&](size_t a, size_t b) { return name_at(bytes, a) < name_at(bytes, b); });
        repeated = std::adjacent_find(members.begin(), members.end(), [&](size_t a, size_t b) {
                       return name_at(bytes, a) == name_at(bytes, b);
                   }) != members.end();
        if (!repeated) return objects;
    }
    if (unreadable) return std::move(checked).error();
    // A faulty document: once more, checking every key as it comes, for the first fault in the file.
    AssetObjects again;
    auto strict = read_pass(file, again, true, unreadable);
    Error fault = !strict ? std::move(strict).error()
                  : checked ? Error("duplicate key in \"objects\"")
                            : std::move(checked).error();
    if (unreadable) return fault;
    return Error("error decoding file (" + file.string() + ")", std::move(fault));
}

std::string AssetObjects::hash(size_t position) const {
    const char* p = m_bytes.data() + m_members[position];
    p += 4 + load_u32(p);
    switch (*p++) {
        case HEX_HASH: {
            static const char* digits = "0123456789abcdef";
            std::string hex(HEX_DIGITS, '0');
            for (size_t i = 0; i < HEX_DIGITS / 2; ++i) {
                const auto byte = static_cast<unsigned char>(p[i]);
                hex[2 * i] = digits[byte >> 4];
                hex[2 * i + 1] = digits[byte & 0xf];
            }
            return hex;
        }
        case TEXT_HASH:
            return std::string(p + 4, load_u32(p));
        default:
            return {};
    }
}

}  // namespace torvane
