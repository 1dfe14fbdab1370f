#include "main/catalogue.h"

#include "core/fetch_document.h"

namespace torvane {

Json ServerInfo::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["sub"] = sub;
    j["kind"] = kind;
    j["address"] = address;
    j["port"] = port;
    j["emoji"] = emoji;
    j["manifest"] = manifest;
    return j;
}

Result<ServerInfo> ServerInfo::from_json(const Json& json) {
    auto obj = TRY(JsonObject::from(json, "a catalogue entry"));
    ServerInfo s;
    s.id = TRY(obj.string("id"));
    s.name = TRY(obj.string("name"));
    s.sub = TRY(obj.string_or("sub", ""));
    s.kind = TRY(obj.string_or("kind", "minecraft"));
    s.address = TRY(obj.string_or("address", ""));
    s.port = TRY(obj.u16_or("port", 25565));
    s.emoji = TRY(obj.string_or("emoji", ""));
    s.manifest = TRY(obj.string_or("manifest", ""));
    return s;
}

Result<std::vector<ServerInfo>> decode_servers_file(const Json& json) {
    auto obj = TRY(JsonObject::from(json, "a catalogue document"));
    const Json* list = TRY(obj.array("servers"));
    std::vector<ServerInfo> servers;
    servers.reserve(list->size());
    for (const Json& entry : *list) servers.push_back(TRY(ServerInfo::from_json(entry)));
    return servers;
}

std::vector<ServerInfo> fallback_servers(const Endpoints& endpoints) {
    return {
        ServerInfo{"vexo", "Vexo", "Monde refondu · moddé", "minecraft", "vexo.torvane.net", 25565, "🚀", ""},
        ServerInfo{"mirel", "Mirel", "Survie · worldgen vanilla", "minecraft", "mirel.torvane.net", 25565, "🌍", ""},
        ServerInfo{"quillo", "Quillo", "Gestion Torvane · app", "app", "", 0, "🪐", endpoints.quillo_manifest_url()},
    };
}

std::vector<ServerInfo> fetch_servers(const HttpClient& client, const Endpoints& endpoints, const DocumentTrust& trust,
                                      std::optional<Error>* unverified) {
    const std::string url = endpoints.servers_url();
    if (unverified) unverified->reset();
    // A signed catalogue is decoded before its sequence is recorded; an unsigned one as it comes.
    std::optional<std::vector<ServerInfo>> decoded;
    auto decode = [&](const Json& json) -> Result<void> {
        auto servers = decode_servers_file(json);
        if (!servers) return decoding_error(url, std::move(servers).error());
        decoded = std::move(*servers);
        return ok();
    };
    // Only a refusal after the document arrived counts as "not verified": a catalogue that could
    // not be fetched at all gives the built-in list without a word, signed build or not.
    bool arrived = false;
    auto json = [&]() -> Result<Json> {
        if (!trust.enforced()) return fetch_json(client, url);
        HttpResponse response = TRY(client.get(url));
        TRY_VOID(check_status(response.status, url));
        arrived = true;
        TRY_VOID(verify_document(client, trust, url, response.body, catalogue_document(), decode));
        return Json();
    }();
    Result<void> servers = json ? (decoded ? ok() : decode(*json)) : Result<void>(json.error());
    if (!servers || decoded->empty()) {
        // An unsigned build says nothing of it, as before; a signed one tells the support log why
        // the built-in list is shown (the refusal itself is logged where it is decided).
        if (trust.enforced()) {
            client.options().log.write("catalogue: built-in list used: " +
                                       (servers ? std::string("the published list is empty") : servers.error().chain()));
            if (!servers && arrived && unverified) *unverified = servers.error();
        }
        return fallback_servers(endpoints);
    }
    return std::move(*decoded);
}

Json servers_to_json(const std::vector<ServerInfo>& servers) {
    Json list = Json::array();
    for (const auto& s : servers) list.push_back(s.to_json());
    return list;
}

}  // namespace torvane
