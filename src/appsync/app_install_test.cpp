/*
 * Runs manifest decoding, the id and exec checks, and whole installations against the fixture's
 * server and temporary directories. A typical test serves a body, builds a manifest whose URL
 * points at it, calls install_app, then reads the result back from disk through
 * installed_app_version, read_text and perm_bits. Most tests keep using the single app id
 * "quillo", so the cases of one test run in order over the same app directory, and several depend
 * on what the step before left there. The last test adds signatures: there the manifest goes
 * through fetch_app_manifest first, and only an accepted one reaches install_app.
 */
#include "appsync/app_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "appsync/apps_test_fixture.h"
#include "core/files.h"
#include "core/sha256.h"
#include "fakes/signing.h"

namespace torvane {
namespace {

using apps_test::AppsTest;
using fakes::ArchiveMember;
using fakes::read_text;
using fakes::write_text;

// lstat reads the entry itself, so a symlink would give its own mode and not its target's. The
// 07777 mask keeps the setuid, setgid and sticky bits, so a comparison with 0755 also shows that
// none of them is set. If lstat fails, the expectation is recorded, the test goes on, and the
// zeroed struct gives 0.
unsigned perm_bits(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// An unknown archive name and a wrong type are treated differently: "ZIP" and "tgz" fall back to
// SingleFile, as null and an absent member do, while the number 3 refuses the whole manifest.
// Unknown members such as "extra" are ignored.
TEST(AppManifest, DecodesOnlyExactArchiveNamesAndRequiresItsMembers) {
    struct Case {
        const char* bin;
        std::optional<AppPacking> packing;  // nothing: the manifest is refused
    };
    const Case cases[] = {
        {R"({"url":"u","archive":"zip","exec":"e"})", AppPacking::Zip},
        {R"({"url":"u","archive":"tar.gz","exec":"e"})", AppPacking::TarGz},
        {R"({"url":"u","archive":"ZIP","exec":"e"})", AppPacking::SingleFile},
        {R"({"url":"u","archive":"tgz","exec":"e"})", AppPacking::SingleFile},
        {R"({"url":"u","archive":null,"exec":"e","extra":1})", AppPacking::SingleFile},
        {R"({"url":"u","exec":"e"})", AppPacking::SingleFile},
        {R"({"url":"u"})", std::nullopt},
        {R"({"exec":"e"})", std::nullopt},
        {R"({"url":"u","archive":3,"exec":"e"})", std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case supplies only the object for "linux"; the appended "}}" closes "bin" and then
        // the manifest itself.
        auto json = parse_json(std::string(R"({"name":"Quillo","version":"1.2","bin":{"linux":)") + c.bin + "}}");
        ASSERT_TRUE(json) << c.bin;
        auto manifest = decode_app_manifest(*json);
        // Has to stop the test on a mismatch: the lines below dereference c.packing on the
        // strength of manifest having a value.
        ASSERT_EQ(manifest.has_value(), c.packing.has_value()) << c.bin;
        if (manifest) {
            EXPECT_EQ(manifest->bin.at("linux").archive, *c.packing) << c.bin;
        }
    }
    // One thing is wrong in each text: name missing, version missing, bin missing, then bin given
    // as an array instead of an object.
    for (const char* text : {R"({"version":"1","bin":{}})", R"({"name":"Q","bin":{}})", R"({"name":"Q","version":"1"})",
                             R"({"name":"Q","version":"1","bin":[]})"}) {
        EXPECT_FALSE(decode_app_manifest(*parse_json(text))) << text;
    }
    // The exact text matters, member order included, because the installation tests compare
    // installed.json with it character by character.
    EXPECT_EQ(encode_installed({"1.2", "bin/app"}), R"({"version":"1.2","exec":"bin/app"})");
}

TEST(AppManifest, PlainIdsAndConfinedExecs) {
    // Dots are refused only when they make up the whole name: "..a" and ".hidden" are ordinary
    // directory names, while "." and ".." would resolve to the apps directory or its parent.
    for (std::string id : {"quillo", "..a", ".hidden", "a b"}) EXPECT_TRUE(is_plain_app_id(id)) << id;
    // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
    // end at "a", which is a plain id. The vector type is spelled out because a braced list mixing
    // literals and std::string has no deducible element type.
    for (std::string id : std::vector<std::string>{"", ".", "..", "a/b", "/a", std::string("a\0b", 3)}) {
        EXPECT_FALSE(is_plain_app_id(id)) << id;
    }
    for (std::string exec : {"app", "bin/app", "Quillo.app"}) EXPECT_TRUE(is_confined_exec(exec)) << exec;
    // "bin/../../app" starts inside the directory but comes out above it: bin/.. cancels out and
    // leaves ../app.
    for (std::string exec : {"", "..", "../app", "bin/../../app", "/usr/bin/env"}) {
        EXPECT_FALSE(is_confined_exec(exec)) << exec;
    }
}

// The modes are chosen so that the installer's work shows. bin/run.sh is packed as 0644, so a
// later 0755 can only have been set by the installation, while data/secret at 0600 shows that
// other files keep their packed mode. The link is relative and stays within bin.
const std::vector<ArchiveMember> APP_MEMBERS = {
    ArchiveMember::dir("bin"),
    ArchiveMember::file("bin/run.sh", fakes::sleeping_app_script(0), 0644),
    ArchiveMember::symlink("bin/start", "run.sh"),
    ArchiveMember::file("data/secret", "s", 0600),
};

// Each packing, served with or without a content length: the record, the runnable bit, and the
// download progress from "0 of 0" to "Installation…".
TEST_F(AppsTest, InstallsEachPackingAndReportsProgress) {
    struct Case {
        const char* label;
        std::optional<std::string> archive;
        std::string body;
        bool chunked;  // no content length
        const char* exec;
    };
    // Built once and used twice: the "zip" case unpacks these bytes, the "upper-case" case must
    // store the same bytes untouched.
    const std::string zip = fakes::make_zip(APP_MEMBERS);
    const Case cases[] = {
        {"zip", "zip", zip, false, "bin/run.sh"},
        {"tar.gz", "tar.gz", fakes::make_tar_gz(APP_MEMBERS), true, "bin/run.sh"},
        {"single", std::nullopt, fakes::sleeping_app_script(0), true, "bin/quillo"},
        // Not an archive name: the zip's bytes land as the file named by exec.
        {"upper-case", "ZIP", zip, false, "quillo.zip.bin"},
    };
    // The app directory is not cleared between cases, so from the second one on each case also
    // installs over the files of a different packing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this, progress("app") would still hold the events of earlier cases, and
        // p.front() would belong to the first case.
        events->clear();
        const std::string path = std::string("/dl/") + c.label;
        if (c.chunked) {
            server.serve_chunked(path, c.body, 1000);
        } else {
            server.serve(path, c.body, "application/octet-stream");
        }
        auto manifest =
            *decode_app_manifest(fakes::app_manifest("Quillo", "1.0", "linux", server.url() + path, c.archive, c.exec));

        ASSERT_TRUE(install_app(context(), "quillo", manifest).has_value());

        const fs::path dir = apps_dir / "quillo";
        EXPECT_EQ(installed_app_version(apps_dir, "quillo"), "1.0");
        // The record keeps exec exactly as the manifest gave it, relative to the app directory,
        // not as an absolute path.
        EXPECT_EQ(read_text(dir / "installed.json"), std::string(R"({"version":"1.0","exec":")") + c.exec + "\"}");
        EXPECT_EQ(perm_bits(dir / c.exec), 0755u);
        // These two cases are not unpacked: no archive name, or one that is not recognised. The
        // file named by exec must then equal the served body byte for byte.
        if (!c.archive || *c.archive == "ZIP") {
            EXPECT_EQ(read_text(dir / c.exec), c.body);
        } else {
            EXPECT_EQ(fs::read_symlink(dir / "bin/start"), "run.sh");
            EXPECT_EQ(perm_bits(dir / "data/secret"), 0600u);
        }

        // An unknown length is reported as a total of 0. The closing "Installation…" event has
        // done equal to total, so for a chunked body of 5000 bytes the last chunk reads 5000 of 0
        // and the closing event 0 of 0.
        const uint64_t total = c.chunked ? 0 : c.body.size();
        auto p = progress("app");
        // The opening event, at least one chunk and the closing event. It must stop the test when
        // there are fewer, since p[p.size() - 2] below relies on it.
        ASSERT_GE(p.size(), 3u);
        EXPECT_EQ(dump_compact(p.front()), R"({"done":0,"label":"Téléchargement de Quillo…","phase":"app","total":0})");
        EXPECT_EQ(p.back()["label"], "Installation…");
        EXPECT_EQ(p.back()["done"], total);
        EXPECT_EQ(p.back()["total"], total);
        const Json& last_chunk = p[p.size() - 2];
        EXPECT_EQ(last_chunk["done"], c.body.size());
        EXPECT_EQ(last_chunk["total"], total);
        // The archive is unpacked from a temporary beside the app directory, never left behind.
        for (const auto& entry : fs::directory_iterator(apps_dir)) EXPECT_EQ(entry.path().filename(), "quillo");
    }
}

// Refusals that come before the disk is touched: the old installation stays as it was and
// nothing is downloaded.
TEST_F(AppsTest, RefusesMissingPlatformAndEscapingExecBeforeTouchingTheDisk) {
    // An older installation is seeded first, so that a refusal coming too late would show as a
    // changed or missing version 0.9.
    write_text(apps_dir / "quillo" / "installed.json", R"({"version":"0.9","exec":"old"})");
    write_text(apps_dir / "quillo" / "old", "old");
    struct Case {
        Platform platform;
        const char* bin_key;
        const char* exec;
        std::string message;
    };
    // The first two cases ask for a platform that the manifest has no entry for. The others have
    // the right platform and an exec that leaves the app directory: "a/../../app" reduces to
    // ../app, and "/bin/sh" is absolute.
    const Case cases[] = {
        {Platform::linux(), "macos", "app", "Quillo n'est pas disponible pour cet OS (linux)."},
        {Platform::macos(), "linux", "app", "Quillo n'est pas disponible pour cet OS (macos)."},
        {Platform::linux(), "linux", "../app", invalid_exec_error("Quillo", "../app").message},
        {Platform::linux(), "linux", "a/../../app", invalid_exec_error("Quillo", "a/../../app").message},
        {Platform::linux(), "linux", "/bin/sh", invalid_exec_error("Quillo", "/bin/sh").message},
    };
    for (const Case& c : cases) {
        auto manifest = decode_app_manifest(
            fakes::app_manifest("Quillo", "1.0", c.bin_key, server.url() + "/dl", std::nullopt, c.exec));
        auto result = install_app(context(c.platform), "quillo", *manifest);
        ASSERT_FALSE(result) << c.exec;
        EXPECT_EQ(result.error().message, c.message);
    }
    EXPECT_EQ(installed_app_version(apps_dir, "quillo"), "0.9");
    // No request at all means that both the platform and the exec are checked before the download
    // starts.
    EXPECT_EQ(server.requests().size(), 0u);
    // With ".." as the id, the app directory would be the parent of apps_dir. The manifest is
    // otherwise valid, so the id alone causes the refusal.
    EXPECT_FALSE(install_app(context(), "..", *decode_app_manifest(fakes::app_manifest(
                                                   "Q", "1", "linux", server.url() + "/dl", std::nullopt, "app"))));
    EXPECT_FALSE(fs::exists(root.path() / "installed.json"));
}

// Archives whose names or links lead outside the app directory fail the installation; nothing is
// written outside and the app is not installed.
TEST_F(AppsTest, HostileArchivesStayConfined) {
    const fs::path outside = root.path() / "outside";
    // Must exist beforehand: the absolute name and the absolute link then have a real directory to
    // land in, and fs::is_empty below would throw on a missing path.
    fs::create_directories(outside);
    struct Case {
        const char* label;
        std::string body;
        const char* archive;
    };
    // In the two link cases the order of members matters: the symlink comes first, so that the
    // file after it would be written through the link if the unpacker followed it.
    const Case cases[] = {
        {"dotdot zip", fakes::make_zip({ArchiveMember::file("../escaped", "x")}), "zip"},
        {"dotdot tar", fakes::make_tar_gz({ArchiveMember::file("bin/../../escaped", "x")}), "tar.gz"},
        {"absolute tar", fakes::make_tar_gz({ArchiveMember::file((outside / "abs").string(), "x")}), "tar.gz"},
        {"link zip",
         fakes::make_zip({ArchiveMember::symlink("link", "../outside"), ArchiveMember::file("link/through", "x")}),
         "zip"},
        {"link tar",
         fakes::make_tar_gz({ArchiveMember::symlink("link", outside.string()), ArchiveMember::file("link/through", "x")}),
         "tar.gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        server.serve("/dl", c.body, "application/octet-stream");
        // exec is the path behind the link, so an unpacker that followed the link would leave a
        // file there, which the installed version check could then find.
        auto manifest = decode_app_manifest(fakes::app_manifest("Quillo", "1.0", "linux", server.url() + "/dl",
                                                                c.archive, "link/through"));
        EXPECT_FALSE(install_app(context(), "quillo", *manifest));
        EXPECT_FALSE(installed_app_version(apps_dir, "quillo"));
        EXPECT_FALSE(fs::exists(root.path() / "escaped"));
        // Seen from apps_dir/quillo, both "../escaped" and "bin/../../escaped" come out here:
        // bin/.. cancels and one step up remains.
        EXPECT_FALSE(fs::exists(apps_dir / "escaped"));
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

// The steps build on each other: 1.0 is installed, two attempts at 2.0 fail and must leave 1.0 in
// place, then 3.0 replaces it with an archive that lacks its exec. Moving a step changes what the
// later ones prove.
TEST_F(AppsTest, FailedOrIncompleteInstallationsLeaveTheAppNotInstalled) {
    // What a launcher stopped during a download left behind goes with the next installation.
    const fs::path stale = temp_path_for(apps_dir / "quillo");
    write_text(stale, "partial archive");
    server.serve("/dl/ok", "#!/bin/sh\n", "application/octet-stream");
    auto good = decode_app_manifest(fakes::app_manifest("Quillo", "1.0", "linux", server.url() + "/dl/ok", std::nullopt, "app"));
    ASSERT_TRUE(install_app(context(), "quillo", *good).has_value());
    EXPECT_FALSE(fs::exists(stale));

    // A failed update leaves the installed version as it was.
    auto missing = decode_app_manifest(
        fakes::app_manifest("Quillo", "2.0", "linux", server.url() + "/dl/missing", std::nullopt, "app"));
    auto failed = install_app(context(), "quillo", *missing);
    ASSERT_FALSE(failed);
    // The HTTP status must reach the caller's message; the rest of the text is left open.
    EXPECT_NE(failed.error().message.find("404"), std::string::npos) << failed.error().message;
    EXPECT_EQ(installed_app_version(apps_dir, "quillo"), "1.0");

    // A body cut short of its announced length: nothing of it reaches the app directory.
    server.serve_truncated("/dl/short", "#!/bin/sh", 100);
    auto shortened = decode_app_manifest(
        fakes::app_manifest("Quillo", "2.0", "linux", server.url() + "/dl/short", std::nullopt, "app"));
    EXPECT_FALSE(install_app(context(), "quillo", *shortened));
    // The final newline tells the two bodies apart: the installed file has 10 bytes, the truncated
    // one 9, so a short body written over it would be noticed.
    EXPECT_EQ(read_text(apps_dir / "quillo" / "app"), "#!/bin/sh\n");
    EXPECT_EQ(installed_app_version(apps_dir, "quillo"), "1.0");

    // An archive without the exec path installs and is recorded, but does not count as installed.
    server.serve("/dl/noexec", fakes::make_zip({ArchiveMember::file("readme", "r")}), "application/octet-stream");
    auto noexec = decode_app_manifest(
        fakes::app_manifest("Quillo", "3.0", "linux", server.url() + "/dl/noexec", "zip", "app"));
    // Success here means that the archive was unpacked and the record written; install_app does
    // not fail over a missing exec. The absence shows only when installed_app_version looks for
    // the file.
    ASSERT_TRUE(install_app(context(), "quillo", *noexec).has_value());
    EXPECT_EQ(read_text(apps_dir / "quillo" / "installed.json"), R"({"version":"3.0","exec":"app"})");
    EXPECT_FALSE(installed_app_version(apps_dir, "quillo"));
}

// The executable stays the same throughout and only the record changes, so each result follows
// from the record's text.
TEST_F(AppsTest, InstalledVersionNeedsAReadableRecordAndAnExistingExec) {
    const fs::path dir = apps_dir / "quillo";
    write_text(dir / "app", "x");
    struct Case {
        const char* record;
        std::optional<std::string> version;
    };
    // "../quillo/app" leads back to the very file that exists, so it is refused for its form and
    // not because nothing is there. The version 1.2 written as a number is refused too, not turned
    // into text.
    const Case cases[] = {
        {R"({"version":"1.2","exec":"app"})", "1.2"},
        {R"({"version":"1.2","exec":"gone"})", std::nullopt},
        {R"({"version":"1.2","exec":"../quillo/app"})", std::nullopt},
        {R"({"version":"1.2"})", std::nullopt},
        {R"({"version":1.2,"exec":"app"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const Case& c : cases) {
        write_text(dir / "installed.json", c.record);
        EXPECT_EQ(installed_app_version(apps_dir, "quillo"), c.version) << c.record;
    }
    fs::remove(dir / "installed.json");
    EXPECT_FALSE(installed_app_version(apps_dir, "quillo"));
    // Everything but the id is valid: for "." the record is found directly in apps_dir and its
    // exec, quillo/app, exists. Only the check of the id can make the answer empty.
    write_text(apps_dir / "installed.json", R"({"version":"1.2","exec":"quillo/app"})");
    EXPECT_FALSE(installed_app_version(apps_dir, "."));
}

// A bundle: the entries directly inside Contents/MacOS become runnable, nothing deeper or
// elsewhere changes.
TEST_F(AppsTest, BundleEntriesInContentsMacOSBecomeRunnable) {
    // The packed modes differ from the expected ones in different ways: 0644, 0600 and 0700 must
    // all end as exactly 0755, which adding execute bits alone would not give. The file in lib and
    // Info.plist keep their 0644.
    server.serve("/dl/bundle",
                 fakes::make_zip({
                     ArchiveMember::file("Quillo.app/Contents/MacOS/quillo", "bin", 0644),
                     ArchiveMember::file("Quillo.app/Contents/MacOS/helper", "bin", 0600),
                     ArchiveMember::dir("Quillo.app/Contents/MacOS/lib", 0700),
                     ArchiveMember::file("Quillo.app/Contents/MacOS/lib/deep", "lib", 0644),
                     ArchiveMember::file("Quillo.app/Contents/Info.plist", "plist", 0644),
                 }),
                 "application/octet-stream");
    auto manifest = decode_app_manifest(
        fakes::app_manifest("Quillo", "1.0", "macos", server.url() + "/dl/bundle", "zip", "Quillo.app"));
    // The platform comes from the context, not from the machine running the test; it selects the
    // "macos" entry of the manifest.
    ASSERT_TRUE(install_app(context(Platform::macos()), "quillo", *manifest).has_value());
    const fs::path contents = apps_dir / "quillo" / "Quillo.app" / "Contents";
    EXPECT_EQ(perm_bits(contents / "MacOS" / "quillo"), 0755u);
    EXPECT_EQ(perm_bits(contents / "MacOS" / "helper"), 0755u);
    // A directory is an entry like the files next to it, so it gets 0755 as well; what it contains
    // is left alone.
    EXPECT_EQ(perm_bits(contents / "MacOS" / "lib"), 0755u);
    EXPECT_EQ(perm_bits(contents / "MacOS" / "lib" / "deep"), 0644u);
    EXPECT_EQ(perm_bits(contents / "Info.plist"), 0644u);
    // Here exec names a directory. Existing is enough to count as installed; it need not be a
    // regular file.
    EXPECT_EQ(installed_app_version(apps_dir, "quillo"), "1.0");
}

// The archive's "sha256" and "size" are checked when given; a build that trusts keys requires
// them and takes a manifest only with its signature. Every refusal leaves the installed app as it
// was.
TEST_F(AppsTest, SignedManifestsAndArchiveChecks) {
    // Only the line of key is pinned below. A document signed by stranger carries a signature, but
    // from a key the build does not know.
    fakes::SigningKey key, stranger;
    AppsContext ctx = context();
    ctx.trust.keys = std::make_shared<const TrustedKeys>(*TrustedKeys::parse(key.pinned_line() + "\n", "t"));
    const std::string body = "#!/bin/sh\necho 2\n";
    server.serve("/dl/app", body, "application/octet-stream");
    // Adds what a signed app manifest carries on top of the plain one: kind, id and sequence. The
    // digest and size are left out entirely when not given, so the "no digest" and "no size" cases
    // test absent members and not null ones.
    auto manifest_json = [&](uint64_t sequence, std::optional<std::string> sha256, std::optional<uint64_t> size) {
        Json m = fakes::app_manifest("Quillo", "2.0", "linux", server.url() + "/dl/app", std::nullopt, "app");
        m["kind"] = "app";
        m["id"] = "quillo";
        m["sequence"] = sequence;
        if (sha256) m["bin"]["linux"]["sha256"] = *sha256;
        if (size) m["bin"]["linux"]["size"] = *size;
        return dump_compact(m);
    };
    // Removes the whole directory first, so that nothing installed by an earlier case can satisfy
    // the "still v1" checks.
    auto installed_v1 = [&] {
        fs::remove_all(apps_dir / "quillo");
        fs::create_directories(apps_dir / "quillo");
        write_text(apps_dir / "quillo" / "app", "v1");
        write_text(apps_dir / "quillo" / "installed.json", R"({"version":"1.0","exec":"app"})");
    };
    const std::string url = server.url() + "/m/quillo.json";
    // The served body never changes in this test; the cases vary only what the manifest says about
    // it.
    const std::string good_sha = sha256_hex(body);
    using SF = fakes::SignatureFault;

    // The manifest itself: each refusal comes from the fetch, before any installation.
    fakes::serve_signed(server, "/m/quillo.json", manifest_json(3, good_sha, body.size()), key);
    // Accepting sequence 3 sets the baseline: the record it leaves is what makes sequence 2
    // "older" in the cases below.
    ASSERT_TRUE(fetch_app_manifest(client, url, "quillo", ctx.manifest_trust()));
    struct ManifestCase {
        const char* what;
        std::string doc;
        const fakes::SigningKey* by;
        SF fault;
        std::string reason;
    } manifest_cases[] = {
        {"missing signature", manifest_json(4, good_sha, body.size()), &key, SF::Missing, "signature absente"},
        {"unknown key", manifest_json(4, good_sha, body.size()), &stranger, SF::None, "signé par une clé inconnue"},
        {"older sequence", manifest_json(2, good_sha, body.size()), &key, SF::None, "séquence 2 plus ancienne"},
        // Refused before its sequence is recorded: the corrected manifest at the same sequence is
        // taken afterwards.
        {"no digest", manifest_json(4, std::nullopt, body.size()), &key, SF::None,
         "Quillo n'a pas d'empreinte « sha256 » et de taille « size » pour son téléchargement (linux)"},
        {"no size", manifest_json(4, good_sha, std::nullopt), &key, SF::None,
         "Quillo n'a pas d'empreinte « sha256 » et de taille « size » pour son téléchargement (linux)"},
    };
    // Taken after sequence 3 was accepted. Each refused document, even one with the higher
    // sequence 4, must leave this file exactly as it is.
    const std::string record_before = read_text(root.path() / "signed_documents.json");
    for (const auto& c : manifest_cases) {
        fakes::serve_signed(server, "/m/quillo.json", c.doc, *c.by, c.fault);
        auto r = fetch_app_manifest(client, url, "quillo", ctx.manifest_trust());
        ASSERT_FALSE(r) << c.what;
        // Only the beginning is compared, so further detail may follow the reason.
        EXPECT_TRUE(r.error().message.starts_with("Manifeste d'application refusé : " + c.reason)) << r.error().message;
        EXPECT_EQ(read_text(root.path() / "signed_documents.json"), record_before) << c.what;
    }
    fakes::serve_signed(server, "/m/quillo.json", manifest_json(4, good_sha, body.size()), key);
    ASSERT_TRUE(fetch_app_manifest(client, url, "quillo", ctx.manifest_trust()));

    // The archive: the manifest is verified, the download is not what it announces.
    struct ArchiveCase {
        const char* what;
        std::optional<std::string> sha256;
        std::optional<uint64_t> size;
        std::string error;
    } archive_cases[] = {
        {"other digest", sha256_hex("other"), body.size(),
         "Téléchargement de Quillo refusé : taille ou empreinte différente de celle du manifeste"},
        {"shorter size", good_sha, body.size() - 1,
         "Téléchargement de Quillo refusé : taille ou empreinte différente de celle du manifeste"},
        {"longer size", good_sha, body.size() + 1,
         "Téléchargement de Quillo refusé : taille ou empreinte différente de celle du manifeste"},
    };
    // Must be above the 4 already accepted and rise with each document. The increment comes first,
    // so the three cases use 11, 12 and 13 and the final install 14; a lower number would be
    // refused by the fetch and never reach install_app.
    uint64_t sequence = 10;
    for (const auto& c : archive_cases) {
        installed_v1();
        fakes::serve_signed(server, "/m/quillo.json", manifest_json(++sequence, c.sha256, c.size), key);
        auto manifest = fetch_app_manifest(client, url, "quillo", ctx.manifest_trust());
        // The announced values are wrong but properly signed, so the fetch has to accept them.
        // This places the refusal below in install_app.
        ASSERT_TRUE(manifest) << c.what << ": " << manifest.error().chain();
        ASSERT_TRUE(manifest->signed_by) << c.what;
        auto r = install_app(ctx, "quillo", *manifest);
        ASSERT_FALSE(r) << c.what;
        // The body has 17 bytes, so the size cases announce 16 and 18: one byte off in either
        // direction is refused, with the same message as a wrong digest.
        EXPECT_EQ(r.error().message, c.error) << c.what;
        EXPECT_EQ(read_text(apps_dir / "quillo" / "app"), "v1") << c.what;
        EXPECT_EQ(installed_app_version(apps_dir, "quillo"), "1.0") << c.what;
        // The refused download must also be removed, since it is written to a temporary file
        // before it can replace anything.
        EXPECT_FALSE(fakes::has_temp_files(root.path())) << c.what;
    }

    fakes::serve_signed(server, "/m/quillo.json", manifest_json(++sequence, good_sha, body.size()), key);
    auto manifest = fetch_app_manifest(client, url, "quillo", ctx.manifest_trust());
    ASSERT_TRUE(manifest);
    // The same body and server with the right digest and size: the refusals above came from the
    // announced values alone.
    ASSERT_TRUE(install_app(ctx, "quillo", *manifest).has_value());
    EXPECT_EQ(read_text(apps_dir / "quillo" / "app"), body);

    // A build that trusts no key checks a given digest all the same, and needs none.
    AppsContext plain = context();
    plain.trust.keys = std::make_shared<const TrustedKeys>();
    installed_v1();
    // Decoded directly and not fetched, so no signature plays a part. It has a digest but no size:
    // one is checked without the other.
    auto wrong = decode_app_manifest(*parse_json(manifest_json(1, sha256_hex("other"), std::nullopt)));
    EXPECT_FALSE(install_app(plain, "quillo", *wrong));
    EXPECT_EQ(read_text(apps_dir / "quillo" / "app"), "v1");
    auto bare = decode_app_manifest(*parse_json(manifest_json(1, std::nullopt, std::nullopt)));
    EXPECT_TRUE(install_app(plain, "quillo", *bare).has_value());
}

}  // namespace
}  // namespace torvane
