/*
 * Builds the table of service addresses that requests start from. from_env takes the built-in
 * values first and then lets each non-empty environment variable replace its field, so the caller
 * gets a complete set whatever the environment holds. Nothing is cached or shared between calls.
 */
#include "core/endpoints.h"

#include <cstdlib>

namespace torvane {

namespace {
// The public identifier of the desktop sign-in registration, 16 hexadecimal digits kept as two
// halves. Not a secret: every copy of the launcher sends it.
constexpr const char* CLIENT_ID_HIGH = "7f3a91c2";
constexpr const char* CLIENT_ID_LOW = "5be04d68";
}  // namespace

Endpoints Endpoints::defaults() {
    return Endpoints{
        .content = "https://content.torvane.net",
        .mojang_meta = "https://piston-meta.mojang.com",
        .assets = "https://resources.download.minecraft.net",
        .fabric_meta = "https://meta.fabricmc.net",
        .fabric_maven = "https://maven.fabricmc.net",
        .adoptium = "https://api.adoptium.net",
        .ms_login = "https://login.live.com",
        .xbl = "https://user.auth.xboxlive.com",
        .xsts = "https://xsts.auth.xboxlive.com",
        .mc_services = "https://api.minecraftservices.com",
        .client_id = std::string(CLIENT_ID_HIGH) + CLIENT_ID_LOW,
    };
}

Endpoints Endpoints::from_env() {
    Endpoints e = defaults();
    // An unset and an empty variable both keep the default. Trailing slashes are stripped because
    // the URL builders append paths that begin with one: a value ending in "//" loses both, where
    // keeping them would give "///mods/…".
    auto take = [](const char* name, std::string& field) {
        const char* v = std::getenv(name);
        if (v == nullptr || *v == '\0') return;
        std::string s(v);
        while (!s.empty() && s.back() == '/') s.pop_back();
        field = s;
    };
    take("TORVANE_CONTENT_URL", e.content);
    take("TORVANE_MOJANG_META_URL", e.mojang_meta);
    take("TORVANE_ASSETS_URL", e.assets);
    take("TORVANE_FABRIC_META_URL", e.fabric_meta);
    take("TORVANE_FABRIC_MAVEN_URL", e.fabric_maven);
    take("TORVANE_ADOPTIUM_URL", e.adoptium);
    take("TORVANE_MS_LOGIN_URL", e.ms_login);
    take("TORVANE_XBL_URL", e.xbl);
    take("TORVANE_XSTS_URL", e.xsts);
    take("TORVANE_MC_SERVICES_URL", e.mc_services);
    // Not a URL, so it bypasses take and is stored exactly as given.
    if (const char* id = std::getenv("TORVANE_CLIENT_ID"); id != nullptr && *id != '\0') e.client_id = id;
    return e;
}

}  // namespace torvane
