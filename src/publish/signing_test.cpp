// Keys and signatures against the minisign program, both ways: what torvane-publish writes, minisign
// reads and verifies; what minisign writes, torvane-publish signs with.
#include "publish/signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "core/files.h"
#include "core/json.h"
#include "fakes/child_process.h"
#include "fakes/test_env.h"
#include "publish/key_files.h"
#include "publish/passphrase.h"
#include "publish/publish_cli.h"

namespace torvane::publish {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr int64_t NOW = 1'800'000'000;
// A pack without mods that passes check_signable. It has no "expires", so signing it does not
// depend on the clock.
constexpr const char* DOCUMENT = "{\"kind\":\"pack\",\"name\":\"Torvane\",\"sequence\":3,\"mods\":[]}\n";

// Shared by run and minisign, so a test reads both tools' results the same way.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Calls the command line inside the test process, which is why a passphrase set through `env`
// reaches it.
Outcome run(std::vector<std::string> args) {
    std::ostringstream out, err;
    int status = run_publish(args, out, err);
    return {status, out.str(), err.str()};
}

// Runs the minisign program with `input` on its standard input (its passphrase, when it asks).
Outcome minisign(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {"/usr/bin/minisign"};
    argv.insert(argv.end(), args.begin(), args.end());
    fakes::ChildProcess child(argv);
    if (!input.empty()) child.write_line(input);
    // With its input closed, a program that asks for more than it was given meets the end of input
    // instead of waiting.
    child.close_input();
    // The long limit leaves room for scrypt at minisign's own cost, which uses about 1 GiB of
    // memory.
    std::string out = child.read_all_stdout(180s);
    std::string err = child.read_all_stderr(10s);
    // A child that has not ended within 10 seconds yields -1, which fails the tests' comparisons
    // with 0.
    return {child.wait(10s).value_or(-1), out, err};
}

// Gives each test its own directory holding an unsigned pack. The test body makes the keys, since
// their protection differs from one test to the next.
class Signing : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps a passphrase set in the developer's own environment from reaching the commands
        // under test.
        env.unset(PASSPHRASE_VARIABLE);
        fakes::write_text(document, DOCUMENT);
    }
    fakes::TempDir dir;
    fakes::ScopedEnv env;
    // Built from `dir`, so it has to be declared after it.
    fs::path document = dir / "torvane-pack.json";
};

// Compares keygen's printed line with the two files it wrote, then checks that a second run into
// the same directory is refused rather than replacing the key.
TEST_F(Signing, KeygenWritesAnOwnerOnlySecretKeyAndPrintsThePinnedKeysLineNotTheSecret) {
    Outcome made = run({"keygen", (dir / "keys").string(), "--no-passphrase"});
    ASSERT_EQ(made.status, 0) << made.err;
    struct stat st{};
    ASSERT_EQ(stat((dir / "keys" / SECRET_KEY_NAME).c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string pub_line = fakes::read_text(dir / "keys" / PUBLIC_KEY_NAME);
    // Takes the second line, the base64 one; pop_back then removes its final newline.
    pub_line = pub_line.substr(pub_line.find('\n') + 1);
    pub_line.pop_back();
    // "<16 hex> <public key line> active", the id being the one minisign prints in the .pub comment.
    std::string comment = fakes::read_text(dir / "keys" / PUBLIC_KEY_NAME);
    comment = comment.substr(0, comment.find('\n'));
    // The id is the last word of the comment line, so everything after the last space is taken.
    std::string id = comment.substr(comment.rfind(' ') + 1);
    EXPECT_EQ(id.size(), 16u) << comment;
    // The newlines on both sides make this match a whole line, not a part of a longer one.
    EXPECT_NE(made.out.find("\n" + id + " " + pub_line + " active\n"), std::string::npos) << made.out;
    std::string secret_line = fakes::read_text(dir / "keys" / SECRET_KEY_NAME);
    // A prefix of 60 characters from the second line is enough to notice that line being echoed.
    secret_line = secret_line.substr(secret_line.find('\n') + 1, 60);
    EXPECT_EQ(made.out.find(secret_line), std::string::npos) << "the secret key is never printed";

    Outcome again = run({"keygen", (dir / "keys").string(), "--no-passphrase"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "torvane-publish : refus de remplacer une clé existante : " + (dir / "keys" / SECRET_KEY_NAME).string() + "\n");
}

// Goes through three pairings: our signature read by minisign, minisign signing with our key
// files, and our sign opening a passphrase-protected key.
TEST_F(Signing, OurKeyAndSignatureAreMinisignsOwn) {
    ASSERT_EQ(run({"keygen", (dir / "keys").string(), "--no-passphrase"}).status, 0);
    Outcome signed_doc = run({"sign", document.string(), "--key", (dir / "keys" / SECRET_KEY_NAME).string()});
    ASSERT_EQ(signed_doc.status, 0) << signed_doc.err;
    EXPECT_TRUE(signed_doc.out.starts_with("Signé : " + document.string() + ".minisig (clé ")) << signed_doc.out;

    Outcome checked = minisign({"-V", "-p", (dir / "keys" / PUBLIC_KEY_NAME).string(), "-m", document.string()});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    // minisign prints the trusted comment of a signature it accepts, so the name written by
    // trusted_comment shows up here.
    EXPECT_NE(checked.out.find("file:torvane-pack.json"), std::string::npos) << checked.out;

    // minisign also signs with our secret key file, protected or not.
    fakes::write_text(dir / "other.txt", "other");
    Outcome its_own = minisign({"-S", "-s", (dir / "keys" / SECRET_KEY_NAME).string(), "-m", (dir / "other.txt").string()});
    ASSERT_EQ(its_own.status, 0) << its_own.err;
    EXPECT_EQ(minisign({"-V", "-p", (dir / "keys" / PUBLIC_KEY_NAME).string(), "-m", (dir / "other.txt").string()}).status, 0);

    // A protected key (with a cheap scrypt cost, so the test stays quick; the file carries its cost).
    SecretKey key = SecretKey::generate().value();
    // 16u << 20 is 16777216 bytes, or 16 MiB. The limits are stored in the key file, so minisign
    // needs no option to open it.
    fakes::write_text(dir / "cheap.key", key.secret_key_file("s3cret", KdfLimits{32768, 16u << 20}).value());
    ASSERT_EQ(::chmod((dir / "cheap.key").c_str(), 0600), 0);  // as keygen writes it
    fakes::write_text(dir / "cheap.pub", key.public_key_file());
    Outcome protected_sign = minisign({"-S", "-s", (dir / "cheap.key").string(), "-m", (dir / "other.txt").string()}, "s3cret");
    ASSERT_EQ(protected_sign.status, 0) << protected_sign.err;
    EXPECT_EQ(minisign({"-V", "-p", (dir / "cheap.pub").string(), "-m", (dir / "other.txt").string()}).status, 0);

    // ... which our sign opens with the passphrase from the environment, and refuses with a wrong one.
    env.set(PASSPHRASE_VARIABLE, "wrong");
    Outcome wrong = run({"sign", document.string(), "--key", (dir / "cheap.key").string()});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "torvane-publish : phrase secrète incorrecte pour cette clé : " + (dir / "cheap.key").string() + "\n");
    env.set(PASSPHRASE_VARIABLE, "s3cret");
    ASSERT_EQ(run({"sign", document.string(), "--key", (dir / "cheap.key").string()}).status, 0);
    // The document already had a signature from the first key. Checking with cheap.pub shows that
    // it was replaced, since the old one would not verify under this key.
    EXPECT_EQ(minisign({"-V", "-p", (dir / "cheap.pub").string(), "-m", document.string()}).status, 0);
}

// The reverse direction: minisign generates the pair, our sign uses the secret half, and minisign
// checks the result with the public half.
TEST_F(Signing, KeysMadeByMinisignSignForUs) {
    // Unprotected (-W), then protected with minisign's own scrypt cost (the slow part of this test).
    struct Case {
        // Options added to the -G command; without -W, minisign asks for a passphrase.
        std::vector<std::string> extra;
        std::string passphrase;
    };
    for (const Case& c : {Case{{"-W"}, ""}, Case{{}, "minisign passphrase"}}) {
        // A new directory for each round, because both write m.pub and m.key and must not meet the
        // other's files.
        fakes::TempDir keys;
        std::vector<std::string> args = {"-G", "-p", (keys / "m.pub").string(), "-s", (keys / "m.key").string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // minisign asks for a new passphrase twice, so it is sent on two lines: the newline here
        // separates them and write_line ends the second. An empty string sends nothing.
        Outcome made = minisign(args, c.passphrase.empty() ? "" : c.passphrase + "\n" + c.passphrase);
        ASSERT_EQ(made.status, 0) << made.err;
        // Reached only in the second round, so the unprotected key is used with the variable still
        // unset.
        if (!c.passphrase.empty()) env.set(PASSPHRASE_VARIABLE, c.passphrase);
        Outcome signed_doc = run({"sign", document.string(), "--key", (keys / "m.key").string()});
        ASSERT_EQ(signed_doc.status, 0) << signed_doc.err;
        Outcome checked = minisign({"-V", "-p", (keys / "m.pub").string(), "-m", document.string()});
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    }
}

// Runs one faulty document after another through the same path and key. The key is valid, so each
// failure comes from the document.
TEST_F(Signing, RefusesToSignADocumentTheLauncherWouldRefuse) {
    ASSERT_EQ(run({"keygen", (dir / "keys").string(), "--no-passphrase"}).status, 0);
    const std::string key = (dir / "keys" / SECRET_KEY_NAME).string();
    // `text` is written to doc.json as it stands; `message` is how the error must begin after the
    // program's name.
    struct Case {
        std::string text;
        std::string message;
    };
    const fs::path doc = dir / "doc.json";
    // Each text is valid up to the check it aims at, since check_signable stops at the first
    // fault. The first has no "kind" either, yet is told about "sequence". 9007199254740992 is
    // 2^53, one more than the largest sequence allowed, and 600000000 is above the 536870912-byte
    // cap. The last has a "size" but no "sha256", so it decodes and fails only in
    // check_signed_app_manifest.
    const Case cases[] = {
        {"{\"servers\":[]}", doc.string() + " n'a pas de « sequence » : ajoutez-lui un entier qui croît à chaque publication"},
        {"{\"sequence\":-1}", "« sequence » invalide dans " + doc.string() + " (attendu : un entier positif)"},
        {"[1]", doc.string() + " n'est pas un objet JSON"},
        {"{\"sequence\":2,\"expires\":\"2020-01-01T00:00:00Z\"}", "« expires » est déjà passé dans " + doc.string()},
        {"{\"sequence\":9007199254740992,\"kind\":\"pack\"}",
         "« sequence » trop grande dans " + doc.string() + " : 9007199254740992 (au plus 9007199254740991)"},
        {"{\"sequence\":2,\"servers\":[]}",
         doc.string() + " n'a pas de « kind » : le launcher le refuserait (sign --kind pack|catalogue|app l'ajoute)"},
        {"{\"sequence\":2,\"kind\":\"mods\"}", doc.string() + " : « kind » inconnu : « mods » (attendu : pack, catalogue ou app)"},
        {"{\"sequence\":2,\"kind\":\"catalogue\",\"servers\":[{\"id\":\"a\"}]}", "catalogue illisible : " + doc.string()},
        {"{\"sequence\":2,\"kind\":\"pack\",\"mods\":[{\"path\":\"../x.jar\",\"sha1\":\"00\",\"url\":\"u\"}]}",
         "chemin refusé dans " + doc.string() + " (hors du dossier du jeu) : ../x.jar"},
        {"{\"sequence\":2,\"kind\":\"pack\",\"mods\":[{\"path\":\"mods/x.jar\",\"sha1\":\"00\",\"url\":\"u\",\"size\":600000000}]}",
         "fichier trop gros dans " + doc.string() +
             " : « mods/x.jar » (600000000 octets ; le launcher refuse tout fichier de plus de 536870912 octets)"},
        {"{\"sequence\":2,\"kind\":\"app\",\"name\":\"Q\",\"version\":\"1\",\"bin\":{}}",
         doc.string() + " : un manifeste d'application nomme son application dans « id » (sign --kind app --id ID)"},
        {"{\"sequence\":2,\"kind\":\"app\",\"id\":\"q\",\"name\":\"Q\",\"version\":\"1\",\"bin\":{\"linux\":"
         "{\"url\":\"u\",\"exec\":\"q\",\"size\":3}}}",
         doc.string() + " : le launcher le refuserait"},
    };
    for (const Case& c : cases) {
        fakes::write_text(doc, c.text);
        Outcome r = run({"sign", doc.string(), "--key", key});
        EXPECT_EQ(r.status, 1) << c.text;
        // Only the beginning is compared, because errors that wrap a decoder's error may go on
        // with its cause.
        EXPECT_TRUE(r.err.starts_with("torvane-publish : " + c.message)) << c.text << "\n" << r.err;
        // Even with a cause attached, the error must stay on a single line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // No round may leave a signature, so one left by an earlier case would show up here as
        // well.
        EXPECT_FALSE(fs::exists(doc.string() + ".minisig")) << c.text;
    }
}

// --kind adds what a catalogue or an app manifest written by hand lacks, as its first members,
// and is refused against a document that names another kind. A secret key others can read is
// used with a warning.
TEST_F(Signing, KindIsAddedBeforeSigningAndAnOpenKeyIsWarnedAbout) {
    ASSERT_EQ(run({"keygen", (dir / "keys").string(), "--no-passphrase"}).status, 0);
    const std::string key = (dir / "keys" / SECRET_KEY_NAME).string();
    const fs::path app = dir / "quillo.json";
    // Complete except for "kind" and "id"; the 64 letters have the length of a SHA-256 in
    // hexadecimal.
    fakes::write_text(app, R"({"name":"Quillo","version":"1","sequence":3,"bin":{"linux":)"
                           R"({"url":"https://cdn.example/q.zip","exec":"q","size":3,"sha256":")" +
                               std::string(64, 'a') + R"("}}})");
    // Neither the command nor the document gives an id, so with_kind refuses before the file is
    // rewritten, and the next command starts from the same text.
    Outcome no_id = run({"sign", app.string(), "--key", key, "--kind", "app"});
    EXPECT_EQ(no_id.status, 1);
    Outcome added = run({"sign", app.string(), "--key", key, "--kind", "app", "--id", "quillo"});
    ASSERT_EQ(added.status, 0) << added.err;
    // keygen left the key at 0600, so no warning is due yet.
    EXPECT_EQ(added.err, "");
    EXPECT_NE(added.out.find("« app », séquence 3"), std::string::npos) << added.out;
    const Json signed_json = *parse_json(fakes::read_text(app));
    // The text began with "name", so finding "kind" first shows both that it was added and that
    // member order is kept.
    EXPECT_EQ(signed_json.begin().key(), "kind");
    EXPECT_EQ(signed_json["id"], "quillo");
    // Shows that the signature covers the rewritten text, not the one the test wrote.
    EXPECT_EQ(minisign({"-V", "-p", (dir / "keys" / PUBLIC_KEY_NAME).string(), "-m", app.string()}).status, 0);

    Outcome other = run({"sign", app.string(), "--key", key, "--kind", "catalogue"});
    EXPECT_EQ(other.status, 1);
    // The present kind appears in JSON quotes because with_kind prints it with dump(), while the
    // requested one is a plain string.
    EXPECT_EQ(other.err, "torvane-publish : " + app.string() + " a déjà « kind » : \"app\", pas « catalogue »\n");

    // Lets the group and others read the key, which earns a warning but does not stop the signing.
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
    Outcome open_key = run({"sign", document.string(), "--key", key});
    EXPECT_EQ(open_key.status, 0) << open_key.err;
    EXPECT_EQ(open_key.err, "torvane-publish : attention : la clé secrète " + key + " est lisible par d'autres (mode 0644) ; chmod 600 " +
                                key + "\n");
}

// Follows one publication through verify: unsigned, correctly signed, checked with the wrong key,
// and finally with one of its files altered.
TEST_F(Signing, VerifyChecksALocalPublicationAndEachOfItsFilesBeforeUpload) {
    ASSERT_EQ(run({"keygen", (dir / "keys").string(), "--no-passphrase"}).status, 0);
    ASSERT_EQ(run({"keygen", (dir / "other").string(), "--no-passphrase"}).status, 0);
    // Both files hold 5 bytes, which gives the 10 bytes expected in the successful report.
    fakes::write_text(dir / "pack/mods/a.jar", "jar A");
    fakes::write_text(dir / "pack/mods/b.jar", "jar B");
    const fs::path manifest = dir / "site" / "torvane-pack.json";
    ASSERT_EQ(run({"pack", (dir / "pack").string(), "--name", "P", "--version", "1", "--base-url", "https://cdn.example/mods",
                   "--out", (dir / "site").string()})
                  .status,
              0);
    const std::string pub = (dir / "keys" / PUBLIC_KEY_NAME).string();
    // The pack command writes the manifest without signing it, so verify stops at the absent
    // signature.
    EXPECT_EQ(run({"verify", manifest.string(), "--key", pub}).err,
              "torvane-publish : " + manifest.string() + " refusé : signature absente (" + manifest.string() + ".minisig)\n");
    ASSERT_EQ(run({"sign", manifest.string(), "--key", (dir / "keys" / SECRET_KEY_NAME).string()}).status, 0);

    Outcome good = run({"verify", manifest.string(), "--key", pub});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_NE(good.out.find("Fichiers : 2 vérifiés (10 octets, taille, SHA-1 et SHA-256)"), std::string::npos) << good.out;

    // The signature itself is intact; only the key it is checked against differs.
    Outcome stranger = run({"verify", manifest.string(), "--key", (dir / "other" / PUBLIC_KEY_NAME).string()});
    EXPECT_EQ(stranger.status, 1);
    EXPECT_NE(stranger.err.find("refusé : signé par une clé inconnue"), std::string::npos) << stranger.err;

    // A file changed after the build: same size, other bytes.
    for (const auto& e : fs::recursive_directory_iterator(dir / "site" / "files")) {
        // "jar X" is also 5 bytes long, so the size still matches and only the digests can reveal
        // the change. The manifest is untouched and its signature still holds.
        if (e.path().filename() == "b.jar") fakes::write_text(e.path(), "jar X");
    }
    Outcome bad = run({"verify", manifest.string(), "--key", pub});
    EXPECT_EQ(bad.status, 1);
    // The failing file is reported on standard output, while the error stream gets only the
    // one-line count.
    EXPECT_NE(bad.out.find("  ÉCHEC mods/b.jar : SHA-1 "), std::string::npos) << bad.out;
    EXPECT_EQ(bad.err, "torvane-publish : 1 fichier(s) sur 2 ne correspondent pas au manifeste\n");
}

// Status 2 is for a command that is badly formed, as opposed to 1 for one that was understood but
// refused.
TEST(PublishCommandLine, WrongUsageIsOneLineAndStatusTwo) {
    // An unknown command, then commands lacking arguments, such as sign without --key, and last an
    // unknown option.
    const std::vector<std::vector<std::string>> cases = {
        {"frobnicate"}, {"pack", "folder"}, {"sign", "file"}, {"diff", "one"}, {"verify", "a", "--bogus"}};
    for (const auto& args : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(run_publish(args, out, err), 2) << args[0];
        const std::string text = err.str();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

}  // namespace
}  // namespace torvane::publish
