/*
 * Builds what a test needs to pose as an app's publisher: archives made in memory with libarchive,
 * shell scripts that play the app, and the JSON manifest that points to a download. Both archive
 * makers share one writer and differ only in format and compression. libarchive hands its output
 * to a callback that appends to a string, so no file is written. Processes registered by a test
 * are killed when their holder is destroyed.
 */
#include "fakes/app_mirror.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <csignal>
#include <stdexcept>

namespace torvane::fakes {
namespace {

// Returning the full size tells libarchive that the whole block was taken.
la_ssize_t append_to_string(struct archive*, void* out, const void* data, size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

std::string write_archive(const std::vector<ArchiveMember>& members, bool zip) {
    std::string out;
    struct archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_gzip(a);
    }
    // Without this libarchive may pad the last block with zero bytes; 1 keeps the output at its
    // real length.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open(a, &out, nullptr, append_to_string, nullptr) != ARCHIVE_OK) {
        throw std::runtime_error(archive_error_string(a));
    }
    for (const ArchiveMember& m : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_mtime(e, 1700000000, 0);
        switch (m.kind) {
            case ArchiveMember::Kind::File:
                archive_entry_set_filetype(e, AE_IFREG);
                // The size has to be set before the header is written, since libarchive accepts no
                // more data than it announces.
                archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
                break;
            case ArchiveMember::Kind::Directory:
                archive_entry_set_filetype(e, AE_IFDIR);
                archive_entry_set_size(e, 0);
                break;
            case ArchiveMember::Kind::Symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, m.link_target.c_str());
                archive_entry_set_size(e, 0);
                break;
        }
        archive_entry_set_perm(e, m.mode);
        if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        if (m.kind == ArchiveMember::Kind::File && !m.content.empty()) {
            archive_write_data(a, m.content.data(), m.content.size());
        }
        archive_entry_free(e);
    }
    // Closing writes the end of the archive into out, so the string is complete only from here.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace

KillOnExit::~KillOnExit() {
    for (pid_t pid : m_pids) {
        // A pid of 0 would signal the test's own process group, and -1 almost every process it may
        // reach.
        if (pid > 0) ::kill(pid, SIGKILL);
    }
}

std::string make_zip(const std::vector<ArchiveMember>& members) { return write_archive(members, true); }
std::string make_tar_gz(const std::vector<ArchiveMember>& members) { return write_archive(members, false); }

std::string sleeping_app_script(int seconds) {
    // exec: the started process is the sleep itself, so stopping its pid stops the whole app.
    return "#!/bin/sh\npwd > ran.txt\necho \"$#\" >> ran.txt\nexec sleep " + std::to_string(seconds) + "\n";
}

std::string waiting_app_script() {
    // Ends once a file named stop appears in the working directory, or by itself after 600 waits
    // of 0.1 s, about a minute.
    return "#!/bin/sh\npwd > ran.txt\ni=0\nwhile [ ! -e stop ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n";
}

Json app_manifest(const std::string& name, const std::string& version, const std::string& bin_key,
                  const std::string& url, const std::optional<std::string>& archive, const std::string& exec) {
    Json bin = Json::object();
    bin["url"] = url;
    // Without an archive the key stays, with an explicit null.
    bin["archive"] = archive ? Json(*archive) : Json(nullptr);
    bin["exec"] = exec;
    Json manifest = Json::object();
    manifest["name"] = name;
    manifest["version"] = version;
    manifest["bin"] = Json::object();
    manifest["bin"][bin_key] = bin;
    return manifest;
}

}  // namespace torvane::fakes
