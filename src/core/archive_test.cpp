/*
 * Builds small archives on disk, unpacks them with unpack_tar_gz or unpack_zip, and inspects the
 * resulting files, links, modes and times. Tests describe their entries as Item values;
 * write_archive turns these into a real archive through libarchive's writer, in the order given,
 * which matters when a later entry depends on an earlier link. Each test works in its own TempDir.
 * Failures are checked through the returned Result and also through what is, or is not, on disk
 * afterwards.
 */
#include "core/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fakes/test_env.h"

namespace torvane {
namespace {

using fakes::read_text;
using fakes::TempDir;
using fakes::write_text;

// Aggregate filled by position: kind, name, data, mode, mtime. Rows may stop early and take the
// defaults, so new fields belong at the end, with a default.
struct Item {
    enum Kind { File, Dir, Symlink, Hardlink } kind;
    std::string name;
    std::string data;  // content, or the link target
    unsigned mode = 0644;
    time_t mtime = 1'600'000'000;
};

// PlainTar is the same tar without the gzip filter; it exists to check that unpack_tar_gz insists
// on compression.
enum class Format { TarGz, PlainTar, Zip };

// Builds an archive with libarchive's writer, names taken exactly as given (hostile ones too).
void write_archive(const fs::path& path, const std::vector<Item>& items, Format format) {
    // Format and filter have to be chosen before the archive is opened. The ASSERT macros return
    // from the enclosing function, which is why this helper returns void; a fatal failure here
    // ends the helper, not the calling test.
    archive* a = archive_write_new();
    if (format == Format::Zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        if (format == Format::TarGz) archive_write_add_filter_gzip(a);
    }
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
    for (const auto& item : items) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, item.name.c_str());
        archive_entry_set_perm(e, item.mode);
        archive_entry_set_mtime(e, item.mtime, 0);
        switch (item.kind) {
            case Item::File:
                archive_entry_set_filetype(e, AE_IFREG);
                // The size goes into the entry's header, so it must be set before the header is
                // written.
                archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
                break;
            case Item::Dir:
                archive_entry_set_filetype(e, AE_IFDIR);
                break;
            case Item::Symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, item.data.c_str());
                break;
            case Item::Hardlink:
                // A hard link is a regular file entry with a link target and no size. extract_all
                // therefore reads no data for it and leaves the linking to the header write.
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, item.data.c_str());
                break;
        }
        // libarchive's codes fall as severity rises, so this accepts success and warnings and
        // rejects failed or fatal results.
        ASSERT_GE(archive_write_header(a, e), ARCHIVE_WARN) << archive_error_string(a);
        if (item.kind == Item::File && !item.data.empty()) {
            archive_write_data(a, item.data.data(), item.data.size());
        }
        archive_entry_free(e);
    }
    // Closing writes out the end of the archive; the file is complete for the reader only after
    // this.
    archive_write_close(a);
    archive_write_free(a);
}

// Returns type and permission bits together; callers mask with 07777 or test S_ISLNK. lstat
// reports a symbolic link itself, where stat would follow it and hide that it is a link.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. On failure the zeroed struct gives 0.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

time_t mtime_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mtime;
}

// Covers one tree in a single pass. The "./" entry reduces to an empty name and is skipped,
// "./jdk/" becomes "jdk", and jdk/lib/deep has no entry of its own, so its directories must be
// created on the way to data.txt.
TEST(Archive, TarGzRecreatesTreeWithModesTimesAndLinks) {
    TempDir tmp;
    const fs::path dest = tmp / "runtime";
    // Existing content is overwritten, also a regular file where the archive has a link.
    fs::create_directories(dest / "jdk" / "bin");
    write_text(dest / "jdk" / "bin" / "java", "old");
    write_text(dest / "jdk" / "current", "old file in the way");

    const fs::path archive = tmp / "a.tar.gz";
    write_archive(archive,
                  {{Item::Dir, "./", "", 0755},
                   {Item::Dir, "./jdk/", "", 0750},
                   {Item::Dir, "jdk/bin", "", 0755},
                   {Item::File, "jdk/bin/java", "#!/bin/sh\n", 04755, 1'500'000'000},
                   {Item::File, "jdk/lib/deep/data.txt", "data", 0640},
                   {Item::Symlink, "jdk/current", "bin/java"},
                   {Item::Hardlink, "jdk/bin/java-again", "jdk/bin/java"}},
                  Format::TarGz);
    // The streamed message is evaluated only when the assertion fails, so the second unpacking
    // runs just to obtain the error text.
    ASSERT_TRUE(unpack_tar_gz(archive, dest)) << unpack_tar_gz(archive, dest).error().message;

    EXPECT_EQ(read_text(dest / "jdk" / "bin" / "java"), "#!/bin/sh\n");
    // The archive holds 04755; extract_all masks it with 0777, which leaves 0755. Comparing under
    // 07777 is what would reveal a surviving set-id bit.
    EXPECT_EQ(mode_of(dest / "jdk" / "bin" / "java") & 07777, 0755u) << "set-id bit dropped, rwx kept";
    EXPECT_EQ(mtime_of(dest / "jdk" / "bin" / "java"), 1'500'000'000);
    // Files are still created inside jdk after its own entry, so its final mode is checked once
    // the writer has been closed.
    EXPECT_EQ(mode_of(dest / "jdk") & 07777, 0750u);
    EXPECT_EQ(read_text(dest / "jdk" / "lib" / "deep" / "data.txt"), "data");
    EXPECT_EQ(mode_of(dest / "jdk" / "lib" / "deep" / "data.txt") & 07777, 0640u);
    EXPECT_TRUE(S_ISLNK(mode_of(dest / "jdk" / "current")));
    EXPECT_EQ(fs::read_symlink(dest / "jdk" / "current"), "bin/java");
    EXPECT_EQ(read_text(dest / "jdk" / "bin" / "java-again"), "#!/bin/sh\n");
}

TEST(Archive, DestinationBehindSymbolicLinkStillWorks) {
    TempDir tmp;
    fs::create_directories(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "via-link");
    write_archive(tmp / "a.tar.gz", {{Item::File, "x/f", "1"}}, Format::TarGz);
    // The last component does not exist yet: extract_all creates it through the link, then
    // resolves the path to real/dest before any entry is written.
    ASSERT_TRUE(unpack_tar_gz(tmp / "a.tar.gz", tmp / "via-link" / "dest"));
    EXPECT_EQ(read_text(tmp / "real" / "dest" / "x" / "f"), "1");
}

// Entries that try to reach outside the destination fail the unpacking and write nothing there.
TEST(Archive, HostileEntriesNeverWriteOutside) {
    struct Case {
        const char* what;
        std::vector<Item> items;
    };
    TempDir tmp;
    const fs::path outside = tmp / "outside";
    const std::string out = outside.string();
    // The "..", absolute and hard link cases are refused by confined_name. The two "through a
    // link" cases have harmless-looking names, such as up/outside/evil, so they pass that check
    // and depend on libarchive's symbolic link check instead.
    const std::vector<Case> cases = {
        {"dot-dot", {{Item::File, "../outside/evil", "x"}}},
        {"dot-dot in the middle", {{Item::File, "a/../../outside/evil", "x"}}},
        {"absolute name", {{Item::File, out + "/evil", "x"}}},
        {"through a link to outside", {{Item::Symlink, "link", out}, {Item::File, "link/evil", "x"}}},
        {"through a link to dot-dot", {{Item::Symlink, "up", ".."}, {Item::File, "up/outside/evil", "x"}}},
        {"hard link to outside", {{Item::Hardlink, "hl", "../outside/secret"}}},
        {"hard link to absolute", {{Item::Hardlink, "hl", out + "/secret"}}},
    };
    for (Format format : {Format::TarGz, Format::Zip}) {
        for (const auto& c : cases) {
            const bool zip = format == Format::Zip;
            if (zip && c.items.back().kind == Item::Hardlink) continue;  // zip has no hard links
            SCOPED_TRACE(std::string(c.what) + (zip ? " (zip)" : " (tar.gz)"));
            // Both trees are rebuilt for each case: a link left in dest, or a file left in
            // outside, would let one case decide the result of the next.
            fs::remove_all(outside);
            fs::create_directories(outside);
            write_text(outside / "secret", "secret");
            const fs::path dest = tmp / "dest";
            fs::remove_all(dest);
            const fs::path archive = tmp / (zip ? "h.zip" : "h.tar.gz");
            write_archive(archive, c.items, format);

            auto r = zip ? unpack_zip(archive, dest) : unpack_tar_gz(archive, dest);
            // In the link cases the first entry may be created; it is the second that must make
            // the whole unpacking fail.
            EXPECT_FALSE(r);
            EXPECT_FALSE(fs::exists(outside / "evil"));
            EXPECT_EQ(read_text(outside / "secret"), "secret");
            EXPECT_FALSE(fs::exists(tmp / "evil"));
        }
    }
}

// The archive holds the name "s" twice, first as a link and then as a file. The file must take the
// link's place in dest, leaving the link's target untouched.
TEST(Archive, FileReplacingALinkToOutsideDoesNotWriteThroughIt) {
    TempDir tmp;
    fs::create_directories(tmp / "outside");
    write_text(tmp / "outside" / "secret", "secret");
    write_archive(tmp / "a.tar.gz",
                  {{Item::Symlink, "s", (tmp / "outside" / "secret").string()}, {Item::File, "s", "replaced"}},
                  Format::TarGz);
    ASSERT_TRUE(unpack_tar_gz(tmp / "a.tar.gz", tmp / "dest"));
    EXPECT_EQ(read_text(tmp / "outside" / "secret"), "secret");
    EXPECT_EQ(read_text(tmp / "dest" / "s"), "replaced");
    EXPECT_FALSE(S_ISLNK(mode_of(tmp / "dest" / "s")));
}

TEST(Archive, WrongFormatsFail) {
    TempDir tmp;
    write_archive(tmp / "plain.tar", {{Item::File, "f", "x"}}, Format::PlainTar);
    write_archive(tmp / "a.zip", {{Item::File, "f", "x"}}, Format::Zip);
    write_text(tmp / "junk", std::string(2000, 'j'));
    // The tar reader can parse uncompressed input, so this fails only through extract_all's filter
    // check, made after the first header is read.
    EXPECT_FALSE(unpack_tar_gz(tmp / "plain.tar", tmp / "d1"));
    EXPECT_FALSE(unpack_tar_gz(tmp / "a.zip", tmp / "d2"));
    EXPECT_FALSE(unpack_tar_gz(tmp / "junk", tmp / "d3"));
    EXPECT_FALSE(unpack_zip(tmp / "junk", tmp / "d4"));
    // Opening fails before extract_all is reached; the message must still tell which archive was
    // meant.
    auto missing = unpack_tar_gz(tmp / "missing.tar.gz", tmp / "d5");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("missing.tar.gz"), std::string::npos) << missing.error().message;
    // The filter check comes before the first entry is written, so "f" must be absent even though
    // the directory d1 has already been created.
    EXPECT_FALSE(fs::exists(tmp / "d1" / "f"));
}

// A write that fails (here past a file-size limit; a full disk alike) is only a warning to
// libarchive, which then pads the file to its size: the unpacking must fail, naming the cause.
TEST(Archive, AFailedWriteFailsTheUnpacking) {
    for (Format format : {Format::TarGz, Format::Zip}) {
        const char* what = format == Format::Zip ? "zip" : "tar.gz";
        TempDir tmp;
        const fs::path archive = tmp / "a";
        // The sizes lie on either side of the 1 MiB limit below: "small" has 4 bytes and "big" has
        // 4 MiB. The error must therefore name "big".
        write_archive(archive, {{Item::File, "small", "fits"}, {Item::File, "big", std::string(4u << 20, 'z')}}, format);
        Result<void> unpacked;
        {
            // The limit object lives only for this block, after the archive has been written and
            // before the results are checked.
            fakes::ScopedFileSizeLimit limit(1u << 20);
            unpacked = format == Format::Zip ? unpack_zip(archive, tmp / "out") : unpack_tar_gz(archive, tmp / "out");
        }
        ASSERT_FALSE(unpacked) << what;
        const std::string& message = unpacked.error().message;
        EXPECT_TRUE(message.starts_with("unpack big: Write failed: ")) << what << ": " << message;
        // write_error appends the system's text for the error number. Comparing with strerror
        // avoids fixing its wording here.
        EXPECT_NE(message.find(std::strerror(EFBIG)), std::string::npos) << what << ": " << message;
    }
}

// App/bin has no entry of its own, so its creation is left to the extraction. Unlike the tar path,
// unpack_zip does not require a gzip filter.
TEST(Archive, ZipRecreatesFilesWithModes) {
    TempDir tmp;
    write_archive(tmp / "app.zip",
                  {{Item::Dir, "App/", "", 0755},
                   {Item::File, "App/bin/run", "#!/bin/sh\n", 0755},
                   {Item::File, "App/readme.txt", "hello", 0644}},
                  Format::Zip);
    ASSERT_TRUE(unpack_zip(tmp / "app.zip", tmp / "out"));
    EXPECT_EQ(read_text(tmp / "out" / "App" / "bin" / "run"), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(tmp / "out" / "App" / "bin" / "run") & 0777, 0755u);
    EXPECT_EQ(read_text(tmp / "out" / "App" / "readme.txt"), "hello");
}

}  // namespace
}  // namespace torvane
