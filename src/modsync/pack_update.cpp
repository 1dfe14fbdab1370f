/*
 * Writes, reads and carries out the journal that lets a pack update survive a kill. A caller
 * writes it as staging, downloads under the staged names, writes it again as commit and then calls
 * apply_pack_update(), or calls undo_pack_update() when it gives up before the commit.
 * finish_interrupted_pack_update() reads what an earlier run left and picks one of the two by the
 * state. Applying and undoing both drop the journal last, so a run killed midway leaves it for the
 * next one to repeat the work.
 */
#include "modsync/pack_update.h"

#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/json.h"
#include "modsync/installed_pack.h"

namespace torvane {

namespace {

constexpr std::string_view FORMAT = "torvane-pack-update";

// Judges the text alone, part by part: "mods/a.jar" passes, while "mods/../a.jar" is refused
// although it would land inside.
bool stays_inside(const std::string& relative) {
    const fs::path p(relative);
    if (relative.empty() || p.is_absolute()) return false;
    for (const fs::path& part : p)
        if (part == "..") return false;
    return true;
}

Result<PackUpdate> read_pack_update(const fs::path& file) {
    const std::string text = TRY(read_file(file));
    const Json json = TRY(parse_json(text));
    const JsonObject doc = TRY(JsonObject::from(json, "pack_update.json"));
    // A missing version reads as 0 and is refused like an unknown one.
    if (TRY(doc.string("format")) != FORMAT || TRY(doc.u32_or("version", 0)) != 1) {
        return Error("pack_update.json: format inconnu");
    }
    PackUpdate update;
    const std::string state = TRY(doc.string("state"));
    if (state != "staging" && state != "commit") return Error("pack_update.json: état inconnu " + state);
    update.state = state == "commit" ? PackUpdate::State::Commit : PackUpdate::State::Staging;
    update.name = TRY(doc.string("name"));
    update.version = TRY(doc.string("pack_version"));
    for (const char* key : {"files", "remove"}) {
        std::vector<std::string>& out = std::string_view(key) == "files" ? update.files : update.remove;
        for (const Json& v : *TRY(doc.array(key))) {
            std::string path = TRY(json_string(v, key));
            // Only what this launcher writes: paths that stay inside the game directory.
            if (stays_inside(path)) out.push_back(std::move(path));
        }
    }
    return update;
}

}  // namespace

fs::path pack_update_journal_path(const fs::path& root) { return root / "pack_update.json"; }

// "mods/a.jar" gives "mods/.a.jar.torvane-staged": the same directory, so the rename stays on one
// file system, and no ".jar" ending, so stale_jars() passes it over.
fs::path staged_path_for(const fs::path& final_path) {
    return final_path.parent_path() / ("." + final_path.filename().string() + ".torvane-staged");
}

Result<void> write_pack_update(const fs::path& root, const PackUpdate& update) {
    Json doc = Json::object();
    doc["format"] = FORMAT;
    doc["version"] = 1;
    doc["state"] = update.state == PackUpdate::State::Commit ? "commit" : "staging";
    doc["name"] = update.name;
    doc["pack_version"] = update.version;
    doc["files"] = update.files;
    doc["remove"] = update.remove;
    // Flushed: the renames that follow a commit must never reach the disk before it.
    return write_file_atomic(pack_update_journal_path(root), dump_compact(doc), {.flush = true});
}

Result<void> apply_pack_update(const fs::path& root, const PackUpdate& update) {
    const fs::path game = game_dir(root);
    for (const std::string& file : update.files) {
        const fs::path target = game / file;
        const fs::path staged = staged_path_for(target);
        // ENOENT is a file that an earlier run already renamed. Another failure returns with the
        // journal still on disk, so the next run tries again from the first file.
        if (::rename(staged.c_str(), target.c_str()) != 0 && errno != ENOENT) {
            return Error::from_errno("rename", target.string(), errno);
        }
    }
    // unlink, not fs::remove: a directory named like a jar (even an empty one) is left alone.
    for (const std::string& file : update.remove) (void)::unlink((game / file).c_str());
    // Losing the record only costs an update hint; the files themselves are in place.
    (void)write_installed_pack(root, update.name, update.version);
    std::error_code ec;
    fs::remove(pack_update_journal_path(root), ec);
    return ok();
}

void undo_pack_update(const fs::path& root, const PackUpdate& update) {
    const fs::path game = game_dir(root);
    // A staging journal names every target of the pack, downloaded or not, so some of these names
    // may not exist and a failed unlink is ignored.
    for (const std::string& file : update.files) (void)::unlink(staged_path_for(game / file).c_str());
    std::error_code ec;
    fs::remove(pack_update_journal_path(root), ec);
}

Result<void> finish_interrupted_pack_update(const fs::path& root) {
    const fs::path file = pack_update_journal_path(root);
    std::error_code ec;
    if (!fs::exists(file, ec)) return ok();
    auto update = read_pack_update(file);
    if (!update) {
        fs::remove(file, ec);
        return ok();
    }
    if (update->state == PackUpdate::State::Commit) return apply_pack_update(root, *update);
    undo_pack_update(root, *update);
    return ok();
}

}  // namespace torvane
