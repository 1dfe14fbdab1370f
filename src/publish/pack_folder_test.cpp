// The pack folder walk: which paths a publication accepts, and every refusal.
#include "publish/pack_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "fakes/test_env.h"

namespace torvane::publish {
namespace {

// Runs each path through check_pack_path alone, with no disk involved, and holds every refusal to
// the same two promises: it names the path, and it fits on one line.
TEST(PackPath, AcceptsRelativePathsAndRefusesTheRestNamingThem) {
    struct Case {
        std::string path;
        bool accepted;
    };
    // The byte cases each stop at a different point of the decoder. FF has no valid lead pattern;
    // C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach; ED A0 80 decodes to 0xD800,
    // the first surrogate.
    const Case cases[] = {
        {"mods/a.jar", true},
        {"config/sub dir/x y.toml", true},
        {"mods/été.jar", true},
        {"", false},
        {"/etc/passwd", false},
        {"mods/../../x.jar", false},
        {"..", false},
        {"mods//a.jar", false},
        {"./mods/a.jar", false},
        {"mods/a\nb.jar", false},
        {std::string("mods/a\x7f.jar"), false},
        {"mods/\xff.jar", false},          // not UTF-8
        {"mods/\xc0\xaf.jar", false},      // overlong "/"
        {"mods/\xed\xa0\x80.jar", false},  // a surrogate
    };
    for (const Case& c : cases) {
        auto r = check_pack_path(c.path);
        EXPECT_EQ(r.has_value(), c.accepted) << shown(c.path);
        if (!r) {
            EXPECT_NE(r.error().message.find(shown(c.path)), std::string::npos) << r.error().message;
            EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << "one line";
        }
    }
}

TEST(PackFolder, ListsRegularFilesSortedWithSlashesAndSkipsEmptyDirectories) {
    fakes::TempDir dir;
    // Written out of order, so the expected order has to come from the sort and not from creation.
    fakes::write_text(dir / "mods/b.jar", "b");
    fakes::write_text(dir / "mods/a.jar", "a");
    fakes::write_text(dir / "config/z.toml", "z");
    fakes::write_text(dir / "mods-extra.txt", "x");  // sorts between "mods" and "mods/" in a naive walk
    std::filesystem::create_directories(dir / "empty/inner");

    auto files = walk_pack_folder(dir.path());
    ASSERT_TRUE(files) << files.error().chain();
    std::vector<std::string> paths;
    for (const auto& f : *files) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"config/z.toml", "mods-extra.txt", "mods/a.jar", "mods/b.jar"}));
    // The source keeps the folder in front, where the path is relative to it.
    EXPECT_EQ((*files)[2].source, dir / "mods/a.jar");
}

// Each case plants one unacceptable entry in a fresh folder that already holds "mods/a.jar". That
// file creates the "mods" directory the links and the fifo need, and is the other half of the
// "mods/A.jar" and "Mods/b.jar" clashes.
TEST(PackFolder, RefusesWhatCannotBePublishedSafely) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> plant;
        const char* message;
    };
    const Case cases[] = {
        {"link to a file",
         [](const auto& d) {
             // The target is an ordinary file that would be accepted by itself, so the refusal can
             // only come from the link.
             fakes::write_text(d / "real.jar", "r");
             std::filesystem::create_symlink(d / "real.jar", d / "mods/link.jar");
         },
         "lien symbolique refusé : « mods/link.jar » (copiez le fichier lui-même)"},
        {"link to a directory",
         [](const auto& d) { std::filesystem::create_directory_symlink("/etc", d / "mods/etc"); },
         "lien symbolique refusé : « mods/etc » (copiez le fichier lui-même)"},
        {"names differing by case", [](const auto& d) { fakes::write_text(d / "mods/A.jar", "A"); },
         "noms qui ne diffèrent que par la casse : « mods/A.jar » et « mods/a.jar »"},
        {"names differing by Unicode case",
         [](const auto& d) {
             // In UTF-8 "É" is C3 89 and "é" is C3 A9, so the capital sorts first and is the first
             // name in the message.
             fakes::write_text(d / "mods/\u00c9t\u00e9.jar", "1");
             fakes::write_text(d / "mods/\u00e9t\u00e9.jar", "2");
         },
         "noms qui ne diffèrent que par la casse : « mods/\u00c9t\u00e9.jar » et « mods/\u00e9t\u00e9.jar »"},
        {"a name in NFD", [](const auto& d) { fakes::write_text(d / "mods/cafe\u0301.jar", "1"); },
         "nom refusé : « mods/cafe\u0301.jar » n'est pas en forme Unicode NFC (un accent écrit comme un caractère à part) ; "
         "renommez-le"},
        {"directories differing by case", [](const auto& d) { fakes::write_text(d / "Mods/b.jar", "b"); },
         "noms qui ne diffèrent que par la casse : « Mods » et « mods »"},
        {"control character", [](const auto& d) { fakes::write_text(d / "mods/a\tb.jar", "t"); },
         "chemin refusé : « mods/a\\u0009b.jar » (caractère de contrôle)"},
        {"fifo", [](const auto& d) { ASSERT_EQ(mkfifo((d / "mods/pipe").c_str(), 0600), 0); },
         "ni fichier ni dossier : « mods/pipe »"},
    };
    // The clashes by case need a case-sensitive disk; elsewhere the two names would be one file
    // and there would be nothing to refuse.
    for (const Case& c : cases) {
        fakes::TempDir dir;
        fakes::write_text(dir / "mods/a.jar", "a");
        // A failed assertion inside plant only leaves the lambda, so the walk below still runs.
        c.plant(dir.path());
        auto files = walk_pack_folder(dir.path());
        ASSERT_FALSE(files) << c.what;
        // Compares the whole message, so any change of wording in the walk must be made here too.
        EXPECT_EQ(files.error().message, c.message) << c.what;
    }
}

TEST(PackFolder, RefusesAMissingOrLinkedFolderAndListsNothingInAnEmptyOne) {
    fakes::TempDir dir;
    std::filesystem::create_directories(dir / "empty");
    // Points at the same empty folder that is accepted when named directly, which leaves the link
    // as the only reason to refuse.
    std::filesystem::create_directory_symlink(dir / "empty", dir / "link");
    EXPECT_EQ(walk_pack_folder(dir / "missing").error().message, "dossier du pack introuvable : " + (dir / "missing").string());
    EXPECT_TRUE(walk_pack_folder(dir / "empty").value().empty());
    EXPECT_EQ(walk_pack_folder(dir / "link").error().message,
              "le dossier du pack est un lien symbolique : " + (dir / "link").string());
}

// Hidden entries are left out (and never judged: a link in ".git" is no error) unless a glob names
// them; what is left out is listed once per hidden file or directory.
TEST(PackFolder, LeavesHiddenEntriesOutUnlessAGlobNamesThem) {
    struct Case {
        std::vector<std::string> globs;
        std::vector<std::string> published;
        std::vector<std::string> skipped;
    };
    const Case cases[] = {
        {{}, {"mods/a.jar"}, {".env", ".git/", "mods/.cache/"}},
        {{"mods/.cache/*"}, {"mods/.cache/x.bin", "mods/a.jar"}, {".env", ".git/"}},
        {{".env", "*.nothing"}, {".env", "mods/a.jar"}, {".git/", "mods/.cache/"}},
    };
    for (const Case& c : cases) {
        fakes::TempDir dir;
        fakes::write_text(dir / "mods/a.jar", "a");
        fakes::write_text(dir / ".env", "TOKEN=1");
        fakes::write_text(dir / ".git/config", "[remote] url = https://token@host/x");
        // When globs are given, ".git" is walked and this link is met; it must be dropped by the
        // glob test before the walk refuses links.
        std::filesystem::create_symlink("/etc/passwd", dir / ".git/link");
        fakes::write_text(dir / "mods/.cache/x.bin", "x");
        std::vector<std::string> skipped;
        auto files = walk_pack_folder(dir.path(), WalkOptions{c.globs, &skipped});
        ASSERT_TRUE(files) << files.error().chain();
        std::vector<std::string> paths;
        for (const auto& f : *files) paths.push_back(f.path);
        EXPECT_EQ(paths, c.published) << ::testing::PrintToString(c.globs);
        // Directory iteration has no fixed order, and skipped entries arrive in that order, so
        // they are sorted before the comparison.
        std::sort(skipped.begin(), skipped.end());
        EXPECT_EQ(skipped, c.skipped) << ::testing::PrintToString(c.globs);
    }
}

}  // namespace
}  // namespace torvane::publish
