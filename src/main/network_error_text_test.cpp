/*
 * Checks both sides of player_error: transfer failures become the expected French sentence with
 * the original error as cause, and other errors come back with message and chain unchanged. Status
 * errors are made with check_status, so their wording is the library's own; connection failures
 * are built by hand in the same form.
 */
#include "main/network_error_text.h"

#include <gtest/gtest.h>

#include "core/http_client.h"

namespace torvane {
namespace {

// Sets the flag as well as the text, since player_error reads both: the detail chooses between
// slow, not found and plainly unreachable.
Error unreachable(const std::string& url, const std::string& detail) {
    Error e("error sending request for url (" + url + "): " + detail);
    e.unreachable = true;
    return e;
}

// The failing address names the service (by the endpoints in use), the failure what to do; the
// library's text stays below as the cause.
TEST(PlayerError, NamesTheServiceAndWhatToDo) {
    Endpoints e = Endpoints::defaults();
    // This base lies under the assets base set next, so the manifest address matches both.
    // Expecting the versions service in the first case proves that the longer base wins, although
    // assets covers it too.
    e.mojang_meta = "http://127.0.0.1:9000/meta";
    e.assets = "http://127.0.0.1:9000";
    const std::string manifest = e.version_manifest_url();
    struct Case {
        Error error;
        std::string text;
    };
    const Case cases[] = {
        {check_status(503, manifest).error(),
         "Le serveur des versions de Mojang ne répond pas (HTTP 503). Réessaie dans quelques minutes."},
        {check_status(429, e.assets + "/ab/abcd").error(),
         "Le serveur des ressources de Mojang reçoit trop de demandes (HTTP 429). Réessaie dans quelques minutes."},
        {check_status(404, e.pack_url() + "?v=2").error(),
         "Le serveur de Torvane ne trouve pas un fichier demandé (HTTP 404). Si cela continue, signale-le à l'équipe Torvane."},
        {check_status(403, e.fabric_maven + "/net/fabricmc/x.jar").error(),
         "Le serveur des bibliothèques de Fabric refuse la demande (HTTP 403). Si cela continue, signale-le à l'équipe Torvane."},
        {unreachable(e.adoptium + "/v3/binary", "Operation too slow. Less than 1024 bytes/sec transferred the last 60 seconds"),
         "Le serveur de Java (Adoptium) répond trop lentement. Vérifie ta connexion internet, puis réessaie."},
        {unreachable("https://libraries.minecraft.net/a/b.jar", "Failed to connect to libraries.minecraft.net port 443: Connection refused"),
         "Le serveur des fichiers de Mojang est injoignable. Vérifie ta connexion internet, puis réessaie."},
        {unreachable("https://dl.example.org:8443/quillo.zip", "Could not resolve host: dl.example.org"),
         "Le serveur dl.example.org est introuvable. Vérifie ta connexion internet, puis réessaie."},
        {Error("error sending request for url (https://api.adoptium.net/x): SSL certificate problem: unable to get local issuer certificate"),
         "Le serveur de Java (Adoptium) n'a pas pu être joint de façon sûre. Vérifie ta connexion internet, puis réessaie."},
    };
    for (const Case& c : cases) {
        // player_error takes its argument by value, so c.error is left intact for the comparisons
        // below.
        Error shown = player_error(c.error, e);
        EXPECT_EQ(shown.message, c.text) << c.error.message;
        // Asserted rather than expected, because the next lines dereference the cause.
        ASSERT_TRUE(shown.cause) << c.error.message;
        EXPECT_EQ(shown.cause->message, c.error.message);
        // Code that asks whether the host was out of reach must get the same answer through the
        // new sentence as from the bare error.
        EXPECT_EQ(shown.host_unavailable(), c.error.host_unavailable()) << c.error.message;
    }
}

// The launcher's own texts, a context around a transfer error, and what is no outage stay as they are.
TEST(PlayerError, OtherTextsStay) {
    const Endpoints e = Endpoints::defaults();
    // The cases stop at different tests: the wrapped 503 starts with its context and is no library
    // text, while the refused redirect and the cancelled transfer do start like one but carry no
    // status, flag or certificate text.
    const Error kept[] = {
        Error("hash invalide pour mods/a.jar (fichier corrompu)"),
        check_status(503, e.fabric_maven + "/x.jar").error().wrap("lib fabric net.fabricmc:x:1"),
        Error("version 26.1.2 introuvable chez Mojang"),
        Error("error sending request for url (https://content.torvane.net/x): redirect from https to a non-https address refused"),
        Error("error sending request for url (https://content.torvane.net/x): transfer cancelled"),
    };
    for (const Error& error : kept) {
        Error shown = player_error(error, e);
        EXPECT_EQ(shown.message, error.message);
        // The chain is compared too, as an added cause would not show in the message alone.
        EXPECT_EQ(shown.chain(), error.chain());
    }
}

}  // namespace
}  // namespace torvane
