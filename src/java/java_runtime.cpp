#include "java/java_runtime.h"

#include <atomic>

#include "core/archive.h"
#include "core/data_root_lock.h"
#include "core/download.h"
#include "core/files.h"
#include "core/process.h"

namespace torvane {
namespace {

constexpr const char* DOWNLOAD_LABEL = "Téléchargement de Java 25…";
constexpr const char* INSTALL_LABEL = "Installation de Java…";

// Directories are listed while their depth is at most this.
constexpr int MAX_LISTED_DEPTH = 4;

std::optional<fs::path> search(const fs::path& dir, int depth) {
    if (depth > MAX_LISTED_DEPTH) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    const bool in_bin = dir.filename() == "bin";
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        if (entry.is_directory(type_ec)) {  // follows symbolic links
            if (auto found = search(entry.path(), depth + 1)) return found;
        } else if (in_bin && entry.path().filename() == "java") {
            return entry.path();
        }
    }
    return std::nullopt;
}

}  // namespace

std::string java_runtime_url(const Endpoints& endpoints, const Platform& platform) {
    return endpoints.adoptium + "/v3/binary/latest/" + std::to_string(JAVA_FEATURE_VERSION) + "/ga/" +
           platform.java_os + "/" + platform.java_arch + "/jre/hotspot/normal/eclipse";
}

bool java_works(const std::string& path) {
    auto status = run_quietly(path, {"-version"});
    return status && status->success();
}

std::optional<fs::path> find_java(const fs::path& dir) { return search(dir, 0); }

Result<void> unpack_runtime(const fs::path& archive, const fs::path& dir) { return unpack_tar_gz(archive, dir); }

Result<std::string> ensure_java(const std::optional<std::string>& java_path, const HttpClient& client,
                                EventSink& events, const fs::path& root, const Platform& platform,
                                const Endpoints& endpoints) {
    if (java_path && java_works(*java_path)) return *java_path;

    // Held until the executable has been probed: another play must neither unpack over this
    // one nor probe a half-written runtime.
    DataRootLock lock = TRY(DataRootLock::acquire(root));
    const fs::path dir = runtime_dir(root);
    if (auto found = find_java(dir); found && java_works(found->string())) return found->string();

    const std::string url = java_runtime_url(endpoints, platform);
    emit_progress(events, "java", 0, 0, DOWNLOAD_LABEL);
    // The archive (some 50 MB) is streamed to a temporary file beside the runtime directory
    // rather than held in memory, and removed once unpacked.
    std::atomic<uint64_t> total{0};
    auto on_chunk = [&](uint64_t received, std::optional<uint64_t> announced) {
        total = announced.value_or(0);
        emit_progress(events, "java", received, total, DOWNLOAD_LABEL);
    };
    TempFile archive = TRY(download_to_temp(client, url, root / "java-runtime.tar.gz", on_chunk));
    emit_progress(events, "java", total, total, INSTALL_LABEL);

    // Unpacked beside the runtime directory and put in its place only once complete and
    // working: a cut archive, a full disk or a killed launcher never leaves a partial runtime
    // whose java still starts (and whose missing files break the game later).
    StagingDir staging = TRY(StagingDir::create(dir));
    TRY_VOID(unpack_runtime(archive.path(), staging.path()));
    archive.discard();

    auto found = find_java(staging.path());
    if (!found) return Error("Java téléchargé mais binaire introuvable");
    // Not through a symbolic link: a downloaded link must not change the mode of a file
    // elsewhere. On Linux a link's own mode cannot be set, so this then does nothing.
    std::error_code ec;
    fs::permissions(*found, fs::perms(0755), fs::perm_options::replace | fs::perm_options::nofollow, ec);
    if (!java_works(found->string())) return Error("Java téléchargé mais non exécutable");
    const fs::path java = dir / found->lexically_relative(staging.path());
    TRY_VOID(staging.commit());
    return java.string();
}

}  // namespace torvane
