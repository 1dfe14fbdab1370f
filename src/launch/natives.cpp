/*
 * Unpacks native libraries from selected jars into one flat directory. extract_natives picks the
 * jars by file name and hands them one by one to extract_jar, which walks the entries with
 * libarchive, filters them with is_native_library and writes each accepted one under its bare file
 * name. Errors end the current jar or skip the current entry and go no further.
 */
#include "launch/natives.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

#include "core/files.h"

namespace torvane {
namespace {

// Lets unique_ptr release the reader on each early return of extract_jar.
struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

// The match is case-sensitive, so "upper.SO" is not taken.
bool is_native_library(std::string_view name) {
    if (name.starts_with("META-INF/")) return false;
    return name.ends_with(".so") || name.ends_with(".dll") || name.ends_with(".dylib");
}

void extract_jar(const fs::path& jar, const fs::path& natives_dir) {
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    if (!reader) return;
    // The seekable reader walks the central directory, whatever the entries' compression
    // (stored, deflate, bzip2, LZMA/XZ, Zstandard).
    archive_read_support_format_zip_seekable(reader.get());
    if (archive_read_open_filename(reader.get(), jar.c_str(), 64 * 1024) != ARCHIVE_OK) return;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(reader.get(), &entry);
        // After a fatal error the archive can't be read further, so it ends the loop just as the
        // end of the jar does.
        if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL) return;
        if (r < ARCHIVE_WARN) continue;  // this entry cannot be read; the next may
        const char* raw = archive_entry_pathname(entry);
        if (raw == nullptr || archive_entry_filetype(entry) == AE_IFDIR) continue;
        const std::string_view name = raw;
        if (!is_native_library(name)) continue;
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
        const std::string_view file_name = name.substr(name.rfind('/') + 1);

        // The entry is read completely before anything is written, so damaged data leaves an
        // existing file as it was.
        std::string content;
        char buffer[64 * 1024];
        la_ssize_t n = 0;
        while ((n = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) {
            content.append(buffer, static_cast<size_t>(n));
        }
        if (n < 0) continue;  // damaged data: leave this library out
        (void)write_file_atomic(natives_dir / std::string(file_name), content);
    }
}

}  // namespace

void extract_natives(const std::vector<fs::path>& classpath, const fs::path& natives_dir, std::string_view marker) {
    for (const auto& jar : classpath) {
        if (jar.filename().string().find(marker) == std::string::npos) continue;
        extract_jar(jar, natives_dir);
    }
}

}  // namespace torvane
