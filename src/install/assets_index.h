#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/paths.h"

namespace torvane {

// The members of an asset index's "objects" as an installation works through them: by position,
// in byte order of their names, each with its "hash". An index lists tens of thousands of
// objects, so it is read from its file as a stream and kept compact (names and hashes packed in
// one block, a 40-digit lowercase hexadecimal hash as its 20 bytes), never held as text or as a
// JSON tree.
class AssetObjects {
public:
    AssetObjects() = default;

    // Reads an asset index file. The reading is as strict as parse_json's: a faulty document fails
    // with "error decoding file (<file>)" around the error parse_json gives for the same text (the
    // first fault in the file: a syntax error, a key given twice in one object, nesting too deep);
    // a file that cannot be read fails with the file system's error.
    // An index that is not an object, or whose "objects" is not an object, has no members.
    static Result<AssetObjects> read(const fs::path& file);

    // Every member of "objects", whatever its entry holds.
    size_t size() const { return m_members.size(); }
    // The "hash" of the member at `position` (< size()) if its entry is an object holding it as a
    // string, else the empty text.
    std::string hash(size_t position) const;

private:
    // Per member: the name's length (4 bytes), the name, the hash's kind (1 byte), then the hash:
    // nothing, 20 bytes, or its length (4 bytes) and its text.
    std::vector<char> m_bytes;
    std::vector<size_t> m_members;  // where each member starts in m_bytes, in name order

    friend class AssetIndexReader;
};

}  // namespace torvane
