#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/endpoints.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/json.h"
#include "trust/signed_document.h"

namespace torvane {

// One entry of the network's catalogue: a game server or a companion app.
struct ServerInfo {
    std::string id;
    std::string name;
    std::string sub;
    std::string kind = "minecraft";
    std::string address;
    uint16_t port = 25565;
    std::string emoji;
    std::string manifest;

    // All eight keys in order, empty texts as "".
    Json to_json() const;
    // "id" and "name" required; the others default; null is never accepted.
    static Result<ServerInfo> from_json(const Json& json);
};

// The catalogue document: {"servers": [ServerInfo…]}.
Result<std::vector<ServerInfo>> decode_servers_file(const Json& json);

// The built-in catalogue used when the published one cannot be had.
std::vector<ServerInfo> fallback_servers(const Endpoints& endpoints);

// The published catalogue, or the built-in one on any failure or an empty list. Never fails.
// When `trust` is enforced, a catalogue refused by its signature, kind or sequence, or that does
// not decode (trust/signed_document.h), is never used either: the built-in one takes its place,
// the support log says why and `unverified`, when given, receives the refusal (it is left empty
// when the catalogue could not be fetched at all, or was verified).
std::vector<ServerInfo> fetch_servers(const HttpClient& client, const Endpoints& endpoints, const DocumentTrust& trust,
                                      std::optional<Error>* unverified = nullptr);

// How the catalogue is named in the refusals of its signature.
inline constexpr const char* CATALOGUE_DOCUMENT = "Catalogue des serveurs";

// What a signed catalogue must say it is: {"kind": "catalogue"}.
inline ExpectedDocument catalogue_document() { return {"catalogue", "", CATALOGUE_DOCUMENT}; }

// The event get_servers emits then, {"message": CATALOGUE_UNVERIFIED_TEXT}.
inline constexpr const char* CATALOGUE_UNVERIFIED_EVENT = "catalogue-unverified";
// What the page shows above a built-in list that replaced a catalogue refused as above.
inline constexpr const char* CATALOGUE_UNVERIFIED_TEXT =
    "Liste des serveurs intégrée : le catalogue n'a pas pu être vérifié";

Json servers_to_json(const std::vector<ServerInfo>& servers);

}  // namespace torvane
