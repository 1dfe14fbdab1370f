#include "core/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torvane {
namespace {

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using ReadHandle = std::unique_ptr<archive, ReadDeleter>;
using WriteHandle = std::unique_ptr<archive, WriteDeleter>;

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

Error entry_error(std::string_view name, std::string_view what) {
    return Error("unpack " + std::string(name) + ": " + std::string(what));
}

// A failed write to disk, with the system's reason ("Write failed: No space left on device
// (os error 28)"): libarchive's own text does not say why.
Error write_error(archive* writer, std::string_view name) {
    std::string what = archive_text(writer);
    const int err = archive_errno(writer);
    if (err > 0) what += ": " + std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
    return entry_error(name, what);
}

// The entry name as a relative path below the destination: "./" components and trailing
// slashes dropped. Empty for the archive's root itself; nothing for absolute names or names
// with a ".." component.
std::optional<std::string> confined_name(std::string_view raw) {
    if (raw.starts_with('/')) return std::nullopt;
    std::string out;
    size_t pos = 0;
    while (pos <= raw.size()) {
        size_t slash = raw.find('/', pos);
        if (slash == std::string_view::npos) slash = raw.size();
        std::string_view part = raw.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// Copies every entry of an opened reader below `dest`. libarchive's secure flags refuse ".."
// and any write that would pass through a symbolic link; absolute names are refused here, and
// every entry is given an absolute name under the canonical destination, so nothing depends
// on the working directory (the process is multi-threaded: never chdir).
Result<void> extract_all(archive* reader, const fs::path& archive_path, const fs::path& dest_in,
                         bool require_gzip) {
    std::error_code ec;
    fs::create_directories(dest_in, ec);
    if (ec) return Error::from_errc("create directory", dest_in.string(), ec);
    // A symbolic link anywhere in the prefix would make the symlink check refuse every entry.
    fs::path dest = fs::canonical(dest_in, ec);
    if (ec) return Error::from_errc("resolve", dest_in.string(), ec);

    WriteHandle writer(archive_write_disk_new());
    if (!writer) return Error("unpack: out of memory");
    // No ARCHIVE_EXTRACT_OWNER: files belong to the user running the launcher. No
    // ARCHIVE_EXTRACT_UNLINK: with it libarchive would remove a symbolic link in the way
    // instead of refusing the entry.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);

    const std::string archive_name = archive_path.string();
    bool first = true;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return Error("archive " + archive_name + ": " + archive_text(reader));
        if (first && require_gzip && archive_filter_code(reader, 0) != ARCHIVE_FILTER_GZIP) {
            return Error("archive " + archive_name + ": not gzip-compressed");
        }
        first = false;

        const char* raw_name = archive_entry_pathname(entry);
        std::string shown = raw_name ? raw_name : "";
        auto relative = confined_name(shown);
        if (!relative) return entry_error(shown, "path leads outside the destination");

        // Only directories, regular files, symbolic links and hard links are recreated; device
        // nodes, pipes and sockets have no place in a download and are left out.
        const mode_t type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK && hardlink == nullptr) continue;
        if (relative->empty()) continue;  // the destination itself: leave its mode alone

        archive_entry_set_pathname(entry, (dest / *relative).c_str());
        if (hardlink != nullptr) {
            auto target = confined_name(hardlink);
            if (!target || target->empty()) return entry_error(shown, "hard link leads outside the destination");
            archive_entry_set_hardlink(entry, (dest / *target).c_str());
        }
        // rwx bits only: no set-user-id, set-group-id or sticky bit.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

        r = archive_write_header(writer.get(), entry);
        if (r < ARCHIVE_WARN) return entry_error(shown, archive_text(writer.get()));
        if (archive_entry_size(entry) > 0 && type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                r = archive_read_data_block(reader, &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN) return entry_error(shown, archive_text(reader));
                // A failed write (a full disk, a size limit) is only a warning to libarchive, which
                // then pads the file to its size: the file is not what the archive holds.
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    return write_error(writer.get(), shown);
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return write_error(writer.get(), shown);
    }
    if (first && require_gzip && archive_filter_code(reader, 0) != ARCHIVE_FILTER_GZIP) {
        return Error("archive " + archive_name + ": not gzip-compressed");
    }
    // Directory modes and times are applied at close.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
        return Error("unpack " + archive_name + ": " + archive_text(writer.get()));
    }
    return ok();
}

Result<void> open_and_extract(ReadHandle reader, const fs::path& archive_path, const fs::path& dest,
                              bool require_gzip) {
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return Error("archive " + archive_path.string() + ": " + archive_text(reader.get()));
    }
    return extract_all(reader.get(), archive_path, dest, require_gzip);
}

}  // namespace

Result<void> unpack_tar_gz(const fs::path& archive_path, const fs::path& dest) {
    ReadHandle reader(archive_read_new());
    if (!reader) return Error("unpack: out of memory");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    return open_and_extract(std::move(reader), archive_path, dest, true);
}

Result<void> unpack_zip(const fs::path& archive_path, const fs::path& dest) {
    ReadHandle reader(archive_read_new());
    if (!reader) return Error("unpack: out of memory");
    // The seekable reader follows the central directory, as other zip tools do.
    archive_read_support_format_zip_seekable(reader.get());
    return open_and_extract(std::move(reader), archive_path, dest, false);
}

}  // namespace torvane
