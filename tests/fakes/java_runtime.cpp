#include "fakes/java_runtime.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "core/files.h"
#include "core/process.h"
#include "fakes/test_env.h"

namespace fs = std::filesystem;

namespace torvane::fakes {
namespace {

fs::path cache_dir() {
    fs::path dir = fs::path(TORVANE_BUILD_DIR) / "test-cache";
    fs::create_directories(dir);
    return dir;
}

struct Writer {
    archive* a = archive_write_new();
    ~Writer() { archive_write_free(a); }
};

// Adds one file-system object (not following links) under `name`.
void add_path(archive* a, const fs::path& source, const std::string& name) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) throw std::runtime_error("lstat " + source.string());
    archive_entry* e = archive_entry_new();
    archive_entry_copy_stat(e, &st);
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_uid(e, 0);
    archive_entry_set_gid(e, 0);
    if (S_ISLNK(st.st_mode)) {
        archive_entry_set_symlink(e, fs::read_symlink(source).c_str());
        // lstat reports the length of the link's target as its size, but a link has no body in a
        // tar, so the size must be zero.
        archive_entry_set_size(e, 0);
    }
    // Codes below ARCHIVE_WARN are real failures; a mere warning still leaves a usable header.
    if (archive_write_header(a, e) < ARCHIVE_WARN) {
        archive_entry_free(e);
        throw std::runtime_error(std::string("tar header: ") + archive_error_string(a));
    }
    archive_entry_free(e);
    if (S_ISREG(st.st_mode)) {
        std::ifstream in(source, std::ios::binary);
        std::vector<char> buffer(1 << 20);
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            if (in.gcount() > 0) archive_write_data(a, buffer.data(), static_cast<size_t>(in.gcount()));
        }
    }
}

void pack_runtime(const fs::path& home, const fs::path& out) {
    Writer w;
    archive_write_set_format_pax_restricted(w.a);
    archive_write_add_filter_gzip(w.a);
    archive_write_set_filter_option(w.a, "gzip", "compression-level", "1");
    // Format and filter have to be set before the archive is opened.
    if (archive_write_open_filename(w.a, out.c_str()) != ARCHIVE_OK) {
        throw std::runtime_error(std::string("tar open: ") + archive_error_string(w.a));
    }
    const std::string top = "jdk-test-jre/";
    add_path(w.a, home, top);
    add_path(w.a, home / "bin", top + "bin");
    add_path(w.a, home / "bin" / "java", top + "bin/java");
    add_path(w.a, home / "release", top + "release");
    for (const char* sub : {"lib", "conf"}) {
        add_path(w.a, home / sub, top + sub);
        // The iterator does not follow links to directories, so they stay links, and it yields a
        // directory before its contents.
        for (auto it = fs::recursive_directory_iterator(home / sub); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = it->path().lexically_relative(home).string();
            // What only a compiler or a debugger reads.
            if (rel == "lib/ct.sym" || rel == "lib/src.zip") continue;
            add_path(w.a, it->path(), top + rel);
        }
    }
    // Closed by hand because buffered data is written out here and may still fail; the
    // destructor's archive_write_free would drop that error.
    if (archive_write_close(w.a) != ARCHIVE_OK) {
        throw std::runtime_error(std::string("tar close: ") + archive_error_string(w.a));
    }
}

}  // namespace

fs::path system_java_home() {
    if (const char* home = std::getenv("TORVANE_TEST_JAVA_HOME"); home && *home) return home;
    return "/usr/lib/jvm/java-17-openjdk-amd64";
}

fs::path packed_system_runtime() {
    // The mutex makes threads of this process wait for one packing; the rename below covers other
    // processes.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const fs::path out = cache_dir() / "system-jre.tar.gz";
    if (fs::exists(out)) return out;
    // Written under a temporary name, so a test in another process never reads a half archive.
    const fs::path temp = temp_path_for(out);
    pack_runtime(system_java_home(), temp);
    fs::rename(temp, out);
    return out;
}

std::string java_runtime_api_path(const std::string& os, const std::string& arch) {
    return "/v3/binary/latest/25/ga/" + os + "/" + arch + "/jre/hotspot/normal/eclipse";
}

void serve_java_runtime(FakeServer& server, std::string archive, const std::string& os, const std::string& arch,
                        bool chunked) {
    const std::string path = java_runtime_api_path(os, arch);
    if (chunked) {
        server.serve_chunked(path, std::move(archive));
    } else {
        server.serve(path, std::move(archive), "application/gzip");
    }
}

fs::path stand_in_game_classes() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const fs::path out = cache_dir() / "stand-in-game";
    if (fs::exists(out / (std::string(STAND_IN_GAME_MAIN) + ".class"))) return out;
    // Compiled beside the final place and moved there whole, so the class file tested for above
    // appears only after javac has succeeded.
    const fs::path temp = temp_path_for(out);
    fs::create_directories(temp);
    const fs::path source = fs::path(TORVANE_SOURCE_DIR) / "tests" / "fixtures" / "game" / "ArgsDump.java";
    auto javac = spawn_process((system_java_home() / "bin" / "javac").string(),
                               {"-d", temp.string(), source.string()});
    if (!javac) throw std::runtime_error("javac: " + javac.error().message);
    auto status = javac->wait();
    if (!status || !status->success()) throw std::runtime_error("javac failed on " + source.string());
    std::error_code ec;
    fs::rename(temp, out, ec);  // another process may have been quicker
    if (ec) fs::remove_all(temp, ec);
    return out;
}

// Each NUL ends an argument, so empty ones are kept: "a\0\0b\0" gives "a", "" and "b". Bytes after
// the last NUL are left out, and an empty file gives no arguments.
std::vector<std::string> read_command_line(const fs::path& file) {
    const std::string bytes = read_text(file);
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\0') {
            out.push_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

}  // namespace torvane::fakes
