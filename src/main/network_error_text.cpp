/*
 * Turns a failed transfer's library text into a French sentence for the player. player_error first
 * decides whether the error is such a text and a transfer failure, then takes the address out of
 * the message, finds the service it belongs to by comparing it with the endpoints in use, and
 * picks the wording from the HTTP status or the detail. The original error becomes the cause of
 * the new one; what does not qualify passes through unchanged.
 */
#include "main/network_error_text.h"

#include <string>
#include <string_view>
#include <utility>

namespace torvane {
namespace {

// "scheme://host[:port]" of `url`, or empty.
std::string_view origin_of(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return {};
    // The search starts after "://", whose own slashes would otherwise end the origin at once.
    // With no later delimiter, end is npos and the whole text is taken.
    const size_t end = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, end);
}

std::string_view host_of(std::string_view url) {
    std::string_view origin = origin_of(url);
    if (origin.empty()) return {};
    origin.remove_prefix(origin.find("://") + 3);
    // Drops a "user:password@" part, whose colon would otherwise be taken for the one before the
    // port.
    if (const size_t at = origin.rfind('@'); at != std::string_view::npos) origin.remove_prefix(at + 1);
    // A bracketed IPv6 address contains colons itself, so it is cut at the bracket: "[::1]:8080"
    // gives "[::1]".
    if (!origin.empty() && origin.front() == '[') return origin.substr(0, origin.find(']') + 1);
    return origin.substr(0, origin.find(':'));
}

// The service whose base address `url` lies under (the longest base wins, the first of equals:
// with every service on one mirror, its first), as the subject of a sentence.
std::string service_of(std::string_view url, const Endpoints& e) {
    const std::pair<const std::string*, const char*> services[] = {
        {&e.mojang_meta, "Le serveur des versions de Mojang"},
        {&e.assets, "Le serveur des ressources de Mojang"},
        {&e.fabric_meta, "Le serveur des versions de Fabric"},
        {&e.fabric_maven, "Le serveur des bibliothèques de Fabric"},
        {&e.content, "Le serveur de Torvane"},
        {&e.adoptium, "Le serveur de Java (Adoptium)"},
        {&e.mc_services, "Le service des comptes Minecraft"},
        {&e.ms_login, "Le service de connexion Microsoft"},
        {&e.xbl, "Le service Xbox Live"},
        {&e.xsts, "Le service Xbox Live"},
    };
    const char* best = nullptr;
    size_t best_length = 0;
    for (const auto& [base, name] : services) {
        // Skipping bases that are not strictly longer than the best so far keeps the first of
        // equals. An empty base would match any address, so it is left out.
        if (base->empty() || best_length >= base->size()) continue;
        const bool under = url.starts_with(*base) &&
                           (url.size() == base->size() || url[base->size()] == '/' || url[base->size()] == '?');
        if (!under) continue;
        best = name;
        best_length = base->size();
    }
    if (best != nullptr) return best;
    // The version document names the hosts of the game's own files (the client jar, the
    // libraries); apps name theirs.
    const std::string_view host = host_of(url);
    // The leading dot keeps out names that merely end alike, such as "notmojang.com".
    if (host.ends_with(".mojang.com") || host.ends_with(".minecraft.net")) return "Le serveur des fichiers de Mojang";
    if (host.empty()) return "Le serveur";
    return "Le serveur " + std::string(host);
}

// The address quoted by the library's text: "… for url (<address>)…".
std::string_view quoted_url(std::string_view message) {
    constexpr std::string_view marker = "for url (";
    const size_t start = message.find(marker);
    if (start == std::string_view::npos) return {};
    std::string_view rest = message.substr(start + marker.size());
    // The address ends at the ")" that closes the text or comes before its detail.
    size_t end = rest.find("): ");
    if (end == std::string_view::npos) end = rest.rfind(')');
    return end == std::string_view::npos ? rest : rest.substr(0, end);
}

// Tests the start of the text, so a message with a context put in front of it does not count.
bool is_library_text(std::string_view message) {
    return message.starts_with("HTTP status ") || message.starts_with("error sending request for url (");
}

const char* const AGAIN_LATER = "Réessaie dans quelques minutes.";
const char* const CHECK_CONNECTION = "Vérifie ta connexion internet, puis réessaie.";
const char* const TELL_US = "Si cela continue, signale-le à l'équipe Torvane.";

// Statuses are tested before the detail, and 0 means that no HTTP status was recorded. The order
// of the branches decides the wording.
std::string sentence(const Error& error, const std::string& service) {
    const std::string status = "(HTTP " + std::to_string(error.http_status) + ")";
    if (error.http_status == 429) return service + " reçoit trop de demandes " + status + ". " + AGAIN_LATER;
    // 408 and 425 are client-error codes, yet they call for another try, so they are worded like a
    // server failure and must be caught before the general refusal below.
    if (error.http_status >= 500 || error.http_status == 408 || error.http_status == 425) {
        return service + " ne répond pas " + status + ". " + AGAIN_LATER;
    }
    if (error.http_status == 404 || error.http_status == 410) {
        return service + " ne trouve pas un fichier demandé " + status + ". " + TELL_US;
    }
    if (error.http_status != 0) return service + " refuse la demande " + status + ". " + TELL_US;
    const std::string_view detail = error.message;
    // Comes before the unreachable test because an error can be both: a stalled transfer flagged
    // unreachable should still be described as slow.
    if (detail.find("Operation too slow") != std::string_view::npos ||
        detail.find("timed out") != std::string_view::npos) {
        return service + " répond trop lentement. " + CHECK_CONNECTION;
    }
    if (detail.find("Could not resolve") != std::string_view::npos) {
        return service + " est introuvable. " + CHECK_CONNECTION;
    }
    if (error.unreachable) return service + " est injoignable. " + CHECK_CONNECTION;
    // What remains got here through the certificate or SSL texts accepted by player_error, hence
    // the wording about a secure connection.
    return service + " n'a pas pu être joint de façon sûre. " + CHECK_CONNECTION;
}

}  // namespace

Error player_error(Error error, const Endpoints& endpoints) {
    if (!is_library_text(error.message)) return error;
    const std::string_view url = quoted_url(error.message);
    // "error sending request" for a refused redirect or an address that is not one is no outage.
    const bool transfer_failure = error.http_status != 0 || error.unreachable ||
                                  error.message.find("SSL") != std::string::npos ||
                                  error.message.find("certificate") != std::string::npos;
    if (!transfer_failure || url.empty()) return error;
    // url is a view into error.message, so the sentence must be complete before error is moved
    // into the cause on the next line.
    std::string text = sentence(error, service_of(url, endpoints));
    return Error(std::move(text), std::move(error));
}

}  // namespace torvane
