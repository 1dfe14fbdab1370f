/*
 * Turns the words of a command line into a call of one publishing command and an exit status.
 * run_publish looks the command up in a table, parse sorts the remaining words by the options that
 * entry accepts, and the command's function checks what it needs before handing over to the code
 * that does the work. Wrong usage is reported before that work starts and gives 2; a failure of
 * the work itself gives 1. Both output streams are passed down from the caller, with results on
 * one and errors and warnings on the other.
 */
#include "publish/publish_cli.h"

#include <ctime>
#include <map>
#include <optional>
#include <set>

#include "core/files.h"
#include "publish/document_source.h"
#include "publish/key_files.h"
#include "publish/pack_diff.h"
#include "publish/publish_pack.h"
#include "publish/signing.h"
#include "publish/verify_published.h"

namespace torvane::publish {
namespace {

// Written by hand and not derived from the command table in run_publish, so a new command or
// option has to be added in both places.
const char* USAGE =
    "usage : torvane-publish <commande> …\n"
    "  keygen DOSSIER [--no-passphrase]\n"
    "      crée une paire de clés (torvane.key, mode 0600, et torvane.pub) et affiche la ligne de trusted-keys.txt\n"
    "  pack DOSSIER_DU_PACK --name NOM --version V --base-url URL --out SORTIE [--previous FICHIER_OU_URL\n"
    "       [--key CLÉ_PUBLIQUE]] [--expires AAAA-MM-JJTHH:MM:SSZ] [--include-hidden MOTIF]… [--initial MOTIF]…\n"
    "       [--allow-empty]\n"
    "      écrit dans SORTIE le manifeste torvane-pack.json et les fichiers sous files/<sha256>/ ;\n"
    "      le manifeste précédent est vérifié par sa signature ; les fichiers cachés (.git, .env…) sont ignorés ;\n"
    "      --initial marque les fichiers que le joueur garde tels qu'il les a changés (options.txt, config/**)\n"
    "  diff ANCIEN NOUVEAU\n"
    "      les fichiers ajoutés (+), retirés (-) et changés (~) entre deux manifestes (fichiers ou URL),\n"
    "      et ceux marqués initiaux\n"
    "  sign FICHIER --key CLÉ_SECRÈTE [--kind pack|catalogue|app [--id ID]]\n"
    "      écrit FICHIER.minisig et la vérifie ; --kind ajoute « kind » (et « id ») au document qui n'en a pas\n"
    "  verify FICHIER_OU_URL [--key CLÉ_PUBLIQUE]\n"
    "      vérifie un document publié comme le launcher (clés épinglées par défaut), fichiers du pack compris\n"
    "La phrase secrète est lue au terminal, ou dans TORVANE_PUBLISH_PASSPHRASE.\n";

// Positional arguments and "--name value" options (flags take no value).
struct Parsed {
    // In the order given; parse accepts any number, and each command checks its own count.
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;
    // Each option's values in the order given, for those that may appear more than once.
    std::map<std::string, std::vector<std::string>> repeated;
    std::set<std::string> flags;
};

// A wrong command line, kept apart from Error because it leads to status 2 and not 1.
struct UsageError {
    std::string message;
};

// Sorts the words of args, starting at `from`, into out, and returns nothing when all were
// understood. "pack dir --name X --initial a --initial b" read from 1 gives positional {dir},
// options {--name: X} and repeated {--initial: [a, b]}. On an error, out holds what was read up to
// that point.
std::optional<UsageError> parse(const std::vector<std::string>& args, size_t from, const std::set<std::string>& valued,
                                const std::set<std::string>& flags, const std::set<std::string>& repeatable, Parsed& out) {
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.starts_with("--")) {
            if (flags.contains(a)) {
                // Giving a flag twice is harmless, since the set keeps one.
                out.flags.insert(a);
            } else if (repeatable.contains(a)) {
                if (i + 1 >= args.size()) return UsageError{a + " attend une valeur"};
                // Moves i onto the value, so the loop does not read it again as a word of its own.
                out.repeated[a].push_back(args[++i]);
            } else if (valued.contains(a)) {
                if (i + 1 >= args.size()) return UsageError{a + " attend une valeur"};
                // emplace leaves an existing entry alone and reports it, which is how a second use
                // is caught.
                if (!out.options.emplace(a, args[++i]).second) return UsageError{a + " donné deux fois"};
            } else {
                // Options are compared as whole words, so "--key=x" ends up here; the value must
                // be a separate word.
                return UsageError{"option inconnue : " + a};
            }
        } else {
            out.positional.push_back(a);
        }
    }
    return std::nullopt;
}

// Nothing means the option was not given; one given with an empty string still comes back as a
// value.
std::optional<std::string> option(const Parsed& p, const std::string& name) {
    auto it = p.options.find(name);
    if (it == p.options.end()) return std::nullopt;
    return it->second;
}

// Returns the exit status, so a command can end with "return fail(...)"; usage_error below works
// the same way.
int fail(std::ostream& err, const Error& e) {
    err << "torvane-publish : " << e.chain() << "\n";
    return 1;
}

int usage_error(std::ostream& err, const std::string& message) {
    err << "torvane-publish : " << message << " (torvane-publish --help)\n";
    return 2;
}

// Shows where the secret key was written, not the key itself. The line for trusted-keys.txt comes
// last and alone, ready to copy.
int keygen(const Parsed& p, std::ostream& out, std::ostream& err) {
    if (p.positional.size() != 1) return usage_error(err, "keygen attend un dossier");
    auto made = generate_key_files(p.positional[0], p.flags.contains("--no-passphrase"));
    if (!made) return fail(err, made.error());
    out << "Clé créée : " << made->key_id << "\n"
        << "  clé secrète : " << made->secret_path.string() << " (à garder hors du dépôt et hors ligne)\n"
        << "  clé publique : " << made->public_path.string() << "\n"
        << "Ligne à ajouter à trusted-keys.txt :\n"
        << made->trusted_keys_line << "\n";
    return 0;
}

int pack(const Parsed& p, std::ostream& out, std::ostream& err) {
    if (p.positional.size() != 1) return usage_error(err, "pack attend un dossier");
    PackOptions o;
    o.folder = p.positional[0];
    // Must run before the assignments below, which dereference these four options without
    // checking. The first one missing is the one named.
    for (const char* required : {"--name", "--version", "--base-url", "--out"}) {
        if (!option(p, required)) return usage_error(err, std::string("pack : ") + required + " manque");
    }
    o.name = *option(p, "--name");
    o.version = *option(p, "--version");
    o.base_url = *option(p, "--base-url");
    o.out = *option(p, "--out");
    // These three stay empty when not given, which is how publish_pack learns of their absence.
    o.previous = option(p, "--previous");
    o.expires = option(p, "--expires");
    o.key = option(p, "--key");
    if (o.key && !o.previous) return usage_error(err, "pack : --key vérifie le manifeste de --previous, qui manque");
    // Uses find because p is const and operator[] would insert; without the option the default
    // stays in place.
    if (auto globs = p.repeated.find("--include-hidden"); globs != p.repeated.end()) o.include_hidden = globs->second;
    if (auto globs = p.repeated.find("--initial"); globs != p.repeated.end()) o.initial = globs->second;
    o.allow_empty = p.flags.contains("--allow-empty");
    DocumentSource source;
    auto report = publish_pack(o, source, static_cast<int64_t>(std::time(nullptr)));
    if (!report) return fail(err, report.error());
    // Skipped files and unmatched globs are warnings: they go to err, but the status is still 0.
    for (const std::string& skipped : report->skipped) {
        err << "torvane-publish : ignoré (caché) : " << skipped << " (--include-hidden MOTIF pour le publier)\n";
    }
    for (const std::string& glob : report->unmatched_initial) {
        err << "torvane-publish : --initial « " << glob << " » ne désigne aucun fichier du pack\n";
    }
    out << "Pack « " << o.name << " » " << o.version << ", séquence " << report->sequence << " : " << report->files
        << " fichiers, " << report->bytes << " octets";
    // Says nothing for 0, " initial" for 1 and " initiaux" from 2 up.
    if (report->initial > 0) out << ", dont " << report->initial << (report->initial == 1 ? " initial" : " initiaux");
    // The upload order matters: with files/ sent first, a published manifest does not name files
    // that have yet to arrive.
    out << "\n"
        << "  manifeste : " << report->manifest.string() << "\n"
        << "Relisez les changements (torvane-publish diff), signez le manifeste (torvane-publish sign), puis envoyez\n"
        << "files/ d'abord, le manifeste et sa signature en dernier.\n";
    return 0;
}

// Reads both manifests in full, old one first, and passes the arguments as typed for diff_packs to
// use as names in its errors.
int diff(const Parsed& p, std::ostream& out, std::ostream& err) {
    if (p.positional.size() != 2) return usage_error(err, "diff attend deux manifestes");
    DocumentSource source;
    auto old_text = source.read_required(p.positional[0]);
    // Wraps the cause, so the message says which of the two could not be read.
    if (!old_text) return fail(err, Error("lecture de " + p.positional[0] + " impossible", old_text.error()));
    auto new_text = source.read_required(p.positional[1]);
    if (!new_text) return fail(err, Error("lecture de " + p.positional[1] + " impossible", new_text.error()));
    auto text = diff_packs(*old_text, p.positional[0], *new_text, p.positional[1]);
    if (!text) return fail(err, text.error());
    out << *text;
    return 0;
}

int sign(const Parsed& p, std::ostream& out, std::ostream& err) {
    if (p.positional.size() != 1) return usage_error(err, "sign attend un fichier");
    auto key = option(p, "--key");
    if (!key) return usage_error(err, "sign : --key manque");
    // Stays empty without --kind, so that sign_document is not asked to add anything.
    std::optional<KindToAdd> add_kind;
    if (auto kind = option(p, "--kind")) {
        // Refused here, before the key or the document is touched.
        if (*kind != "pack" && *kind != "catalogue" && *kind != "app") {
            return usage_error(err, "sign : --kind attend pack, catalogue ou app");
        }
        add_kind = KindToAdd{*kind, option(p, "--id").value_or("")};
    } else if (option(p, "--id")) {
        return usage_error(err, "sign : --id va avec --kind app");
    }
    auto signed_file = sign_document(p.positional[0], *key, static_cast<int64_t>(std::time(nullptr)), add_kind, &err);
    if (!signed_file) return fail(err, signed_file.error());
    out << "Signé : " << signed_file->signature_path.string() << " (clé " << signed_file->key_id << ", « "
        << signed_file->kind << " », séquence " << signed_file->sequence << ")\n";
    return 0;
}

int verify(const Parsed& p, std::ostream& out, std::ostream& err) {
    if (p.positional.size() != 1) return usage_error(err, "verify attend un fichier ou une adresse");
    DocumentSource source;
    // Without --key the optional is empty, and the pinned keys apply, as the usage text says. The
    // function writes its own findings to out, so there is nothing left to print on success.
    auto report = verify_published(p.positional[0], option(p, "--key"), source, out);
    if (!report) return fail(err, report.error());
    return 0;
}

}  // namespace

const char* publish_usage() { return USAGE; }

int run_publish(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // No command at all is wrong usage, so the text goes to err with status 2; asked for by name
    // just below, it goes to out with status 0.
    if (args.empty()) {
        err << USAGE;
        return 2;
    }
    const std::string& command = args[0];
    // Help is recognised only as the first word: "pack --help" reaches parse, which refuses it as
    // an unknown option.
    if (command == "--help" || command == "-h" || command == "help") {
        out << USAGE;
        return 0;
    }
    // What parse may accept for one command, and the function that then runs. All of them share
    // one signature, so the table can hold them as plain pointers.
    struct Command {
        std::set<std::string> valued;
        std::set<std::string> flags;
        std::set<std::string> repeatable;
        int (*run)(const Parsed&, std::ostream&, std::ostream&);
    };
    // Built once, on the first call. An option belongs in exactly one of the three sets, as parse
    // takes the first that contains it: flags, then repeatable, then valued.
    static const std::map<std::string, Command> commands = {
        {"keygen", {{}, {"--no-passphrase"}, {}, keygen}},
        {"pack",
         {{"--name", "--version", "--base-url", "--out", "--previous", "--expires", "--key"},
          {"--allow-empty"},
          {"--include-hidden", "--initial"},
          pack}},
        {"diff", {{}, {}, {}, diff}},
        {"sign", {{"--key", "--kind", "--id"}, {}, {}, sign}},
        {"verify", {{"--key"}, {}, {}, verify}},
    };
    auto it = commands.find(command);
    if (it == commands.end()) return usage_error(err, "commande inconnue : " + command);
    Parsed parsed;
    // Starts at 1 to pass over the command's own name.
    if (auto bad = parse(args, 1, it->second.valued, it->second.flags, it->second.repeatable, parsed)) {
        return usage_error(err, bad->message);
    }
    return it->second.run(parsed, out, err);
}

}  // namespace torvane::publish
