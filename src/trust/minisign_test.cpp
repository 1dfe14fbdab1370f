/*
 * Checks the signature code against itself and against the real minisign program, which has to be
 * installed for the tests that call it. Keys come either from generate, with random bytes, or from
 * the program, through files in a temporary directory. The compatibility tests go both ways: a
 * signature made here is checked by the program, and one made by the program is checked here. The
 * remaining tests feed in altered keys, base64 and signatures and expect a refusal, in places with
 * the exact message.
 */
#include "trust/minisign.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

#include "fakes/test_env.h"

namespace torvane::minisign {
namespace {

namespace fs = std::filesystem;

// Runs a shell command; its exit status and its standard output and error together.
std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    // The redirection sends error output into the same pipe, so a failing test can print what the
    // program complained about.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return {-1, ""};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    // A command ended by a signal has no exit status and is reported as -1, as is a failed popen.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// One signer: the secret seed, the id it signs under, and the public key that verifies it.
struct Generated {
    Seed seed{};
    KeyId id{};
    PublicKey key;
};

Generated generate() {
    Generated g;
    EXPECT_EQ(RAND_bytes(g.seed.data(), g.seed.size()), 1);
    // The id is drawn separately from the seed, as nothing in the format links the two.
    EXPECT_EQ(RAND_bytes(g.id.data(), g.id.size()), 1);
    g.key = *public_key_from_seed(g.seed, g.id);
    return g;
}

// A key pair made by the minisign program itself (no passphrase) in `dir`.
PublicKey minisign_keypair(const fakes::TempDir& dir) {
    auto [status, out] = run("minisign -G -W -p " + (dir / "k.pub").string() + " -s " + (dir / "k.key").string());
    EXPECT_EQ(status, 0) << "the minisign program is needed (./dev deps installs it): " << out;
    auto key = parse_public_key(fakes::read_text(dir / "k.pub"));
    EXPECT_TRUE(key) << key.error().chain();
    return *key;
}

TEST(Minisign, KeyIdIsPrintedAsTheProgramPrintsIt) {
    fakes::TempDir dir;
    auto key = minisign_keypair(dir);
    // The program names its key in the public key's comment.
    // (without leading zeros, which we always print).
    std::string pub = fakes::read_text(dir / "k.pub");
    std::string printed = key_id_hex(key.id);
    // Drops leading zeros but keeps at least one digit. "0A0E…" loses one character; for all zeros
    // the search gives npos, and the minimum of that and 15 leaves a single "0".
    printed.erase(0, std::min(printed.find_first_not_of('0'), printed.size() - 1));
    // The space before the number and the newline after it make the match cover the whole number,
    // not a part of it.
    EXPECT_NE(pub.find("minisign public key " + printed + "\n"), std::string::npos) << pub;
    EXPECT_EQ(*parse_key_id_hex(printed), key.id);
    EXPECT_EQ(*parse_key_id_hex(key_id_hex(key.id)), key.id);

    KeyId id{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(key_id_hex(id), "EFCDAB8967452301");
    EXPECT_EQ(*parse_key_id_hex("efcdab8967452301"), id);
    // A fixed id whose highest byte is 0x0a makes sure the leading zero case is tested on each
    // run, since a random key would show it only about once in 16.
    KeyId small{0x4c, 0xb1, 0x66, 0xea, 0x95, 0x0c, 0x0e, 0x0a};
    EXPECT_EQ(key_id_hex(small), "0A0E0C95EA66B14C");
    EXPECT_EQ(*parse_key_id_hex("A0E0C95EA66B14C"), small);
    // In order: no digit, 17 digits, a letter past F, and a sign.
    for (const char* bad : {"", "EFCDAB89674523011", "EFCDAB896745230G", "-1"}) {
        EXPECT_FALSE(parse_key_id_hex(bad)) << bad;
    }
}

TEST(Minisign, PublicKeyFileAndBareLineRoundTrip) {
    auto g = generate();
    std::string file = format_public_key(g.key, "minisign public key " + key_id_hex(g.id));
    EXPECT_EQ(*parse_public_key(file), g.key);
    EXPECT_EQ(*parse_public_key(public_key_base64(g.key)), g.key);
    EXPECT_EQ(*parse_public_key("  " + public_key_base64(g.key) + "\r\n"), g.key);

    std::string b64 = public_key_base64(g.key);
    // Each case is built to pass the checks that come before its own. "RW!!" keeps the length a
    // multiple of four, so the characters are what fails; cutting four characters leaves valid
    // base64 of 39 bytes instead of 42; and 42 bytes of 'x' have the right size but the wrong tag.
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not base64", "RW!!" + b64.substr(4)},
        {"short", b64.substr(0, b64.size() - 4)},
        {"other algorithm", base64_encode(std::vector<uint8_t>(42, 'x'))},
        {"comment without key", "untrusted comment: x\n"},
        {"three lines", file + "more\n"},
        {"second line not a comment", "comment: x\n" + b64 + "\n"},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_public_key(c.text)) << c.what;
}

TEST(Minisign, Base64IsStrict) {
    EXPECT_EQ(*base64_decode("aGk="), "hi");
    EXPECT_EQ(*base64_decode("aGkh"), "hi!");
    EXPECT_EQ(*base64_decode(""), "");
    // "aGk" and "aGk=\n" fail on length, "aGk*" on its last character and "aG=k" on the letter
    // after the padding. "a=Gk", "a===" and "aG==aGk=" have padding before the last two places.
    for (const char* bad : {"aGk", "a=Gk", "aG=k", "aGk*", "aGk=\n", "a===", "aG==aGk="}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Minisign, OurSignatureVerifiesWithTheMinisignProgram) {
    fakes::TempDir dir;
    auto g = generate();
    fakes::write_text(dir / "k.pub", format_public_key(g.key, "minisign public key " + key_id_hex(g.id)));
    std::string doc = "{\"name\":\"pack\",\"sequence\":3}\n";
    fakes::write_text(dir / "doc", doc);
    auto sig = sign(g.seed, g.id, doc, "sequence 3 of torvane-pack.json");
    ASSERT_TRUE(sig) << sig.error().chain();
    // The program looks for the signature beside the document, under the same name with ".minisig"
    // added.
    fakes::write_text(dir / "doc.minisig", *sig);

    // With -H the program accepts only a prehashed signature, the one form that sign writes.
    auto [status, out] = run("minisign -V -H -p " + (dir / "k.pub").string() + " -m " + (dir / "doc").string());
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Trusted comment: sequence 3 of torvane-pack.json"), std::string::npos) << out;

    // And it refuses it over other bytes: the program is really checking.
    fakes::write_text(dir / "doc", doc + " ");
    EXPECT_NE(run("minisign -V -H -p " + (dir / "k.pub").string() + " -m " + (dir / "doc").string()).first, 0);

    auto ours = verify(doc, *sig, std::span(&g.key, 1));
    ASSERT_TRUE(ours) << ours.error().chain();
    EXPECT_EQ(ours->trusted_comment, "sequence 3 of torvane-pack.json");
}

TEST(Minisign, MinisignProgramSignatureVerifiesHere) {
    fakes::TempDir dir;
    auto key = minisign_keypair(dir);
    std::string doc(100000, '\0');
    // Since 7 is odd, i * 7 runs through all 256 byte values, so the document holds NUL bytes and
    // line breaks and would show up any handling of it as text.
    for (size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<char>(i * 7);
    fakes::write_text(dir / "doc", doc);
    auto [status, out] = run("minisign -S -s " + (dir / "k.key").string() + " -m " + (dir / "doc").string() +
                             " -t 'catalogue 12'");
    ASSERT_EQ(status, 0) << out;
    std::string sig = fakes::read_text(dir / "doc.minisig");

    auto other = generate();
    // The unrelated key comes first, so this passes only if verify chooses by id and not by
    // position.
    std::vector<PublicKey> trusted{other.key, key};
    auto r = verify(doc, sig, trusted);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->key, key);
    EXPECT_EQ(r->trusted_comment, "catalogue 12");
    EXPECT_EQ(*signature_key_id(sig), key.id);
    // A signature file written with CRLF line ends is the same signature.
    std::string crlf;
    // The "\r" has to be gone from the trusted comment before the global check, or the signed
    // bytes would differ.
    for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(verify(doc, crlf, trusted));
}

TEST(Minisign, VerifyRefusals) {
    auto g = generate();
    auto other = generate();
    std::string doc = "document";
    std::string sig = *sign(g.seed, g.id, doc, "c");
    auto parsed = *parse_signature(sig);
    // An exact round trip is what makes the cases below meaningful: re-encoding changes nothing by
    // itself, so a refusal comes from the edit.
    EXPECT_EQ(format_signature(parsed), sig);

    // Works on a copy of the valid signature, so each case carries one change only.
    auto with = [&](auto change) {
        auto s = parsed;
        change(s);
        return format_signature(s);
    };
    // Same id as the signer, another key: a forged key id.
    PublicKey impostor = other.key;
    // The lookup by id succeeds with this key, so the refusal has to come from the signature check
    // and not from "clé inconnue".
    impostor.id = g.id;

    // The expected message shows which step refused. A changed trusted comment still passes the
    // document check and fails at the second one, while a flipped signature bit already fails at
    // the first.
    struct Case {
        const char* what;
        std::string doc, sig;
        std::vector<PublicKey> trusted;
        std::string error;
    } cases[] = {
        {"other bytes", doc + ".", sig, {g.key}, "signature invalide (clé " + key_id_hex(g.id) + ")"},
        {"unknown key", doc, sig, {other.key}, "clé inconnue " + key_id_hex(g.id)},
        {"no key", doc, sig, {}, "clé inconnue " + key_id_hex(g.id)},
        {"key id of another key", doc, sig, {impostor}, "signature invalide (clé " + key_id_hex(g.id) + ")"},
        {"trusted comment changed", doc, with([](Signature& s) { s.trusted_comment = "d"; }), {g.key},
         "commentaire de confiance altéré (clé " + key_id_hex(g.id) + ")"},
        {"signature bit flipped", doc, with([](Signature& s) { s.signature[5] ^= 1; }), {g.key},
         "signature invalide (clé " + key_id_hex(g.id) + ")"},
        {"empty", doc, "", {g.key}, "signature malformée"},
        {"html", doc, "<html>not found</html>", {g.key}, "signature malformée"},
    };
    for (const auto& c : cases) {
        auto r = verify(c.doc, c.sig, c.trusted);
        ASSERT_FALSE(r) << c.what;
        // Malformed texts add details to the message, such as the number of lines read, so only
        // its beginning is compared.
        if (c.error == "signature malformée") {
            EXPECT_TRUE(r.error().message.starts_with("signature malformée")) << c.what << ": " << r.error().message;
        } else {
            EXPECT_EQ(r.error().message, c.error) << c.what;
        }
    }

    // Malformed texts, each refused before any key is looked at.
    auto lines_of = [&](int drop) {
        // Rebuilds the signature without the line numbered drop, counting from 0. pos moves past
        // the dropped line too, which leaves the three others intact.
        std::string out;
        size_t pos = 0;
        for (int i = 0; i < 4; ++i) {
            size_t nl = sig.find('\n', pos);
            if (i != drop) out += sig.substr(pos, nl + 1 - pos);
            pos = nl + 1;
        }
        return out;
    };
    std::string legacy = sig;
    size_t line2 = sig.find('\n') + 1;
    auto raw = *base64_decode(sig.substr(line2, sig.find('\n', line2) - line2));
    // Turns the tag "ED" into "Ed" and touches nothing else. The data is still 74 bytes, so its
    // base64 line keeps its length and the tag is the only reason left to refuse it.
    raw[1] = 'd';
    legacy.replace(line2, sig.find('\n', line2) - line2, base64_encode(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size())));
    // Three lines, then five, then four with a wrong first prefix, then the older tag.
    for (const std::string& bad : {lines_of(0), lines_of(1), lines_of(2), lines_of(3), sig + "extra\n",
                                   "comment: x\n" + sig.substr(sig.find('\n') + 1), legacy}) {
        EXPECT_FALSE(parse_signature(bad)) << bad;
        EXPECT_FALSE(verify(doc, bad, std::span(&g.key, 1))) << bad;
    }
    EXPECT_FALSE(sign(g.seed, g.id, doc, "two\nlines"));
}

}  // namespace
}  // namespace torvane::minisign
