#include "auth/stored.h"

#include "core/files.h"

namespace torvane {

Result<void> save_stored(const fs::path& root, const std::string& refresh_token, const Account& account) {
    // A missing directory shows up as the write's own failure.
    (void)ensure_dirs(root);
    Json record = Json::object();
    record["refresh_token"] = refresh_token;
    record["name"] = account.name;
    record["uuid"] = account.uuid;
    // It holds the refresh token: never readable by anyone else, not even while it is written.
    return write_file_atomic(auth_path(root), dump_compact(record), {.flush = true, .mode = 0600});
}

std::optional<Stored> load_stored(const fs::path& root) {
    auto bytes = read_file(auth_path(root));
    if (!bytes) return std::nullopt;
    auto json = parse_json(*bytes);
    if (!json) return std::nullopt;
    auto object = JsonObject::from(*json, "auth.json");
    if (!object) return std::nullopt;
    auto refresh_token = object->string("refresh_token");
    auto name = object->string("name");
    auto uuid = object->string("uuid");
    if (!refresh_token || !name || !uuid) return std::nullopt;
    return Stored{std::move(*refresh_token), std::move(*name), std::move(*uuid)};
}

Json profile_json(const Account& account) {
    Json profile = Json::object();
    profile["name"] = account.name;
    profile["uuid"] = account.uuid;
    return profile;
}

}  // namespace torvane
