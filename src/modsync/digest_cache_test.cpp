#include "modsync/digest_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/json.h"
#include "core/sha1.h"
#include "fakes/test_env.h"
#include "modsync/file_opens_for_test.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using testing_support::FileOpens;

// Short enough for a test, long enough for the file system's clock to tick in between.
constexpr auto SETTLE = 50ms;

class DigestCacheTest : public ::testing::Test {
protected:
    DigestCacheTest() : file(tmp / "dir" / "a.jar"), cache_file(tmp / "pack_digests.json") {
        fs::create_directories(file.parent_path());
        fakes::write_text(file, "content of a");
        std::this_thread::sleep_for(2 * SETTLE);  // the file is settled
    }

    // The entry a cache would hold for `file` as it is now, with the given digest.
    Json entry_for_file(const std::string& sha1) const {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        Json e = Json::object();
        e["device"] = static_cast<uint64_t>(st.st_dev);
        e["inode"] = static_cast<uint64_t>(st.st_ino);
        e["size"] = static_cast<uint64_t>(st.st_size);
        e["mtime_ns"] = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
        e["ctime_ns"] = int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
        e["sha1"] = sha1;
        return e;
    }

    // Loads the cache, asks for the file's digest, stores the cache; returns the digest and the
    // number of times the file was opened.
    std::pair<std::optional<std::string>, size_t> check(std::chrono::nanoseconds settle = SETTLE) {
        FileOpens opens({file.parent_path()});
        EXPECT_TRUE(opens.watching());
        DigestCache cache(cache_file, settle);
        auto digest = cache.digest("dir/a.jar", file);
        EXPECT_TRUE(cache.store(cache_file));
        return {digest, opens.take().size()};
    }

    fakes::TempDir tmp;
    fs::path file, cache_file;
};

TEST_F(DigestCacheTest, AFileWhoseKeyIsUnchangedIsNotReadAgain) {
    const std::string digest = sha1_hex("content of a");
    EXPECT_EQ(check(), std::pair(std::optional(digest), size_t{1}));
    EXPECT_EQ(check(), std::pair(std::optional(digest), size_t{0}));
    EXPECT_EQ(check(), std::pair(std::optional(digest), size_t{0}));

    // Another file in its place (same name, size and times, another inode): read.
    fs::path copy = tmp / "copy";
    fs::copy_file(file, copy);
    fs::last_write_time(copy, fs::last_write_time(file));
    fs::rename(copy, file);
    std::this_thread::sleep_for(2 * SETTLE);
    EXPECT_EQ(check().second, 1u);
    EXPECT_EQ(check().second, 0u);
}

TEST_F(DigestCacheTest, ContentChangedWithSizeAndModificationTimePutBackIsRead) {
    ASSERT_EQ(check().second, 1u);
    const auto mtime = fs::last_write_time(file);
    fakes::write_text(file, "CONTENT OF A");  // same size
    fs::last_write_time(file, mtime);         // as `touch -d` would: only the status-change time moved
    EXPECT_EQ(check(), std::pair(std::optional(sha1_hex("CONTENT OF A")), size_t{1}));
}

TEST_F(DigestCacheTest, AFileChangedTooRecentlyIsNotTrustedByItsKey) {
    // Its status-change time is within the settle time of the read: a change in the same clock
    // tick would keep the key, so the next check reads it again.
    EXPECT_EQ(check(1h).second, 1u);
    EXPECT_EQ(check(1h).second, 1u);
    EXPECT_FALSE(fs::exists(cache_file));  // nothing worth writing
}

TEST_F(DigestCacheTest, MissingFileOrDirectoryHasNoDigestAndLeavesTheCache) {
    ASSERT_EQ(check().second, 1u);
    fs::remove(file);
    EXPECT_EQ(check(), std::pair(std::optional<std::string>(), size_t{0}));
    fs::create_directory(file);
    EXPECT_EQ(check().first, std::nullopt);
    auto stored = parse_json(fakes::read_text(cache_file));
    ASSERT_TRUE(stored);
    EXPECT_TRUE((*stored)["files"].empty()) << stored->dump();
}

TEST_F(DigestCacheTest, CorruptOrForeignCacheIsIgnoredAndRebuilt) {
    const std::string truth = sha1_hex("content of a");
    const std::string lie(40, '0');
    // Each cache holds, for the file as it is, a wrong digest: trusting any part of it shows.
    auto doc = [&](const Json& files) {
        Json d = Json::object();
        d["format"] = "torvane-pack-digests";
        d["version"] = 1;
        d["files"] = files;
        return d;
    };
    Json good = Json::object();
    good["dir/a.jar"] = entry_for_file(lie);
    auto with = [&](const char* key, const Json& value) {
        Json d = doc(good);
        d[key] = value;
        return d.dump();
    };
    auto other_entry = [&](const char* field, const Json& value) {
        Json files = good;
        files["dir/b.jar"] = entry_for_file(lie);
        files["dir/b.jar"][field] = value;
        return doc(files).dump();
    };
    const std::string cases[] = {
        "",
        "{",
        "[]",
        "null",
        with("format", "another-cache"),
        with("version", 2),
        with("files", Json::array()),
        doc(good).dump() + "x",
        other_entry("sha1", std::string(40, 'A')),  // upper case is not what we write
        other_entry("sha1", "123"),
        other_entry("ctime_ns", "1"),
        other_entry("size", -1),
        other_entry("inode", 1.5),
        R"({"format":"torvane-pack-digests","format":"torvane-pack-digests","version":1,"files":{}})",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        fakes::write_text(cache_file, text);
        EXPECT_EQ(check(), std::pair(std::optional(truth), size_t{1}));  // read, and the cache rewritten
        EXPECT_EQ(check(), std::pair(std::optional(truth), size_t{0}));
    }
    // A cache from elsewhere (another inode under the same name): its digest is not taken.
    Json foreign = good;
    foreign["dir/a.jar"]["inode"] = foreign["dir/a.jar"]["inode"].get<uint64_t>() + 1;
    fakes::write_text(cache_file, doc(foreign).dump());
    EXPECT_EQ(check(), std::pair(std::optional(truth), size_t{1}));

    // The control: the same cache without the fault is trusted as it stands.
    fakes::write_text(cache_file, doc(good).dump());
    EXPECT_EQ(check(), std::pair(std::optional(lie), size_t{0}));
}

}  // namespace
}  // namespace torvane
