#pragma once

#include <string>

namespace torvane {

// Base URLs of the outside services (scheme, host, optional port and path prefix, no trailing
// slash). Each has a public default and can be replaced at run time by an environment variable,
// for tests and for mirrors.
struct Endpoints {
    std::string content;       // TORVANE_CONTENT_URL
    std::string mojang_meta;   // TORVANE_MOJANG_META_URL
    std::string assets;        // TORVANE_ASSETS_URL
    std::string fabric_meta;   // TORVANE_FABRIC_META_URL
    std::string fabric_maven;  // TORVANE_FABRIC_MAVEN_URL
    std::string adoptium;      // TORVANE_ADOPTIUM_URL
    std::string ms_login;      // TORVANE_MS_LOGIN_URL
    std::string xbl;           // TORVANE_XBL_URL
    std::string xsts;          // TORVANE_XSTS_URL
    std::string mc_services;   // TORVANE_MC_SERVICES_URL
    std::string client_id;     // TORVANE_CLIENT_ID (the OAuth client identifier)

    // The public services.
    static Endpoints defaults();
    // The defaults with every override found in the environment applied. Read at each call.
    static Endpoints from_env();

    std::string servers_url() const { return content + "/mods/torvane-servers.json"; }
    std::string pack_url() const { return content + "/mods/torvane-pack.json"; }
    std::string quillo_manifest_url() const { return content + "/mods/torvane-quillo.json"; }
    std::string version_manifest_url() const { return mojang_meta + "/mc/game/version_manifest_v2.json"; }
};

}  // namespace torvane
