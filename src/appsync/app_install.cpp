#include "appsync/app_install.h"

#include <algorithm>

#include "core/archive.h"
#include "core/data_root_lock.h"
#include "core/download.h"
#include "core/files.h"

namespace torvane {
namespace {

constexpr std::string_view PHASE_APP = "app";

// True when `path`, with every symbolic link resolved, is `base` or lies under it. `base` is
// already canonical.
bool resolves_inside(const fs::path& base, const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec) return false;
    auto [b, r] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
    return b == base.end();
}

void make_runnable_one(const fs::path& base, const fs::path& path) {
    // The unpacking keeps links inside the app directory; checked again so that a permission
    // change can never reach a file elsewhere.
    if (!resolves_inside(base, path)) return;
    std::error_code ec;
    fs::permissions(path, fs::perms(0755), fs::perm_options::replace, ec);
}

// A single executable gets 0755; a bundle directory gets 0755 on the entries directly inside
// Contents/MacOS (deeper entries keep theirs). Best effort: failures are ignored.
void make_runnable(const fs::path& dir, const fs::path& target) {
    std::error_code ec;
    fs::path base = fs::canonical(dir, ec);
    if (ec) return;
    fs::file_status st = fs::status(target, ec);
    if (ec) return;
    if (fs::is_regular_file(st)) {
        make_runnable_one(base, target);
    } else if (fs::is_directory(st)) {
        fs::directory_iterator it(target / "Contents" / "MacOS", ec), end;
        for (; !ec && it != end; it.increment(ec)) make_runnable_one(base, it->path());
    }
}

}  // namespace

std::optional<std::string> installed_app_version(const fs::path& apps_dir, std::string_view id) {
    if (!is_plain_app_id(id)) return std::nullopt;
    auto text = read_file(installed_record_path(apps_dir, id));
    if (!text) return std::nullopt;
    auto json = parse_json(*text);
    if (!json) return std::nullopt;
    auto record = decode_installed(*json);
    if (!record || !is_confined_exec(record->exec)) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(app_dir(apps_dir, id) / record->exec, ec)) return std::nullopt;
    return record->version;
}

Result<void> install_app(const AppsContext& ctx, std::string_view id, const AppManifest& manifest) {
    if (!is_plain_app_id(id)) return invalid_app_id_error(id);
    auto found = manifest.bin.find(ctx.platform.app_bin_key);
    if (found == manifest.bin.end()) {
        return Error(manifest.name + " n'est pas disponible pour cet OS (" + ctx.platform.app_bin_key + ").");
    }
    const AppBin& bin = found->second;
    if (!is_confined_exec(bin.exec)) return invalid_exec_error(manifest.name, bin.exec);
    // A signature on the manifest covers the program only through the archive's digest and size.
    if ((ctx.trust.enforced() || manifest.signed_by) && (!bin.sha256 || !bin.size)) {
        return Error(std::string(APP_MANIFEST_DOCUMENT) + " refusé : " + manifest.name +
                     " n'a pas d'empreinte « sha256 » et de taille « size » pour son téléchargement");
    }

    // One installation at a time under the data root (apps_dir is data_root/"apps"), also
    // against another launcher process; the sweep at the lock's acquisition removes what a killed
    // installation left, and never a temporary of one still running.
    DataRootLock lock = TRY(DataRootLock::acquire(ctx.apps_dir.parent_path(), ctx.events, PHASE_APP));
    const fs::path dir = app_dir(ctx.apps_dir, id);
    // Everything is written into a directory beside the app directory, which replaces it only
    // once every file and the record are there: until then the previous installation (if any)
    // stays as it was, and a failure leaves no partial app at the app directory.
    StagingDir staging = TRY(StagingDir::create(dir));
    const fs::path target = staging.path() / bin.exec;

    const std::string download_label = "Téléchargement de " + manifest.name + "…";
    emit_progress(ctx.events, PHASE_APP, 0, 0, download_label);
    // Filled on the network thread, read after the transfer has ended.
    uint64_t total = 0;
    auto on_chunk = [&](uint64_t received, std::optional<uint64_t> announced) {
        total = announced.value_or(0);
        emit_progress(ctx.events, PHASE_APP, received, total, download_label);
    };
    // A single file lands at its place in the staging directory by rename; an archive is kept
    // beside the app directory (not inside what it unpacks into) and removed once unpacked.
    const bool single = bin.archive == AppPacking::SingleFile;
    DownloadCheck check;
    check.size = bin.size;
    check.sha256 = bin.sha256;
    check.mismatch_message = "Téléchargement de " + manifest.name + " refusé : taille ou empreinte différente de celle du manifeste";
    check.max_size = MAX_ARCHIVE_BYTES;
    TempFile download = TRY(download_to_temp(ctx.client, bin.url, single ? target : dir, on_chunk, std::move(check)));
    emit_progress(ctx.events, PHASE_APP, total, total, "Installation…");

    switch (bin.archive) {
        case AppPacking::Zip: TRY_VOID(unpack_zip(download.path(), staging.path())); break;
        case AppPacking::TarGz: TRY_VOID(unpack_tar_gz(download.path(), staging.path())); break;
        case AppPacking::SingleFile: TRY_VOID(download.commit()); break;
    }
    download.discard();

    make_runnable(staging.path(), target);
    TRY_VOID(write_file_atomic(staging.path() / "installed.json", encode_installed({manifest.version, bin.exec})));
    return staging.commit();
}

}  // namespace torvane
