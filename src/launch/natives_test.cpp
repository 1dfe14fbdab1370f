/*
 * Tests extract_natives against jars built byte by byte in the test itself. make_zip assembles a
 * zip from a list of items, using compress for the packed data, crc32 for the checksums and put16
 * and put32 for the number fields. The tests write such jars to a temporary directory, run the
 * extraction and compare the whole content of the natives directory, so an unexpected extra file
 * fails them as well as a missing one.
 */
#include "launch/natives.h"

#include <gtest/gtest.h>

#include <map>

#include "core/process.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using fakes::read_text;
using fakes::TempDir;
using fakes::write_text;

// Zip compression methods.
enum Method : uint16_t { Stored = 0, Bzip2 = 12, Zstd = 93, Xz = 95 };

// A name ending in "/" makes a directory entry; without a method the content is stored as it is.
struct ZipItem {
    std::string name;
    std::string content;
    Method method = Stored;
};

// The CRC-32 that zip entries carry, computed bit by bit without a table, which is fast enough for
// contents this small.
uint32_t crc32(std::string_view data) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied only for a set bit and no branch is needed.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Compresses with the command-line tool of the method (bzip2, xz, zstd), through files.
std::string compress(const std::string& data, Method method, const fs::path& work) {
    if (method == Stored) return data;
    // The same file names are reused for each item; the f in the tools' options makes them
    // overwrite the output of an earlier call.
    const fs::path in = work / "plain";
    write_text(in, data);
    std::vector<std::string> args;
    fs::path out;
    switch (method) {
        case Bzip2: args = {"bzip2", "-kf", in.string()}; out = work / "plain.bz2"; break;
        case Xz: args = {"xz", "-kf", in.string()}; out = work / "plain.xz"; break;
        case Zstd: args = {"zstd", "-qf", in.string(), "-o", (work / "plain.zst").string()}; out = work / "plain.zst"; break;
        default: break;
    }
    // The first element is the program and the rest are its arguments, which run_quietly takes
    // separately.
    const std::string tool = args.front();
    args.erase(args.begin());
    auto status = run_quietly(tool, args);
    EXPECT_TRUE(status && status->success()) << tool;
    return read_text(out);
}

// Zip numbers are little-endian, low byte first: 0x21 becomes the bytes 21 00.
void put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
// The low half goes first, so 0x04034b50 is written as 50 4b 03 04, which begins with the letters
// "PK".
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// A zip file written by hand, so entries can use any compression method.
std::string make_zip(const std::vector<ZipItem>& items, const fs::path& work) {
    // The entries and the directory that describes them grow side by side and are joined at the
    // end, when both sizes are known.
    std::string body, central;
    for (const auto& item : items) {
        const std::string packed = compress(item.content, item.method, work);
        // Taken before anything of this entry is appended, so it is the position of the entry's
        // local header; the first entry gets 0.
        const uint32_t offset = static_cast<uint32_t>(body.size());
        // The checksum covers the content before compression, as the reader checks what it has
        // unpacked.
        const uint32_t crc = crc32(item.content);
        const uint16_t version = item.method == Stored ? 10 : 63;
        // These fields stand in the same order in the local header and in the central directory,
        // so one function writes both and they can't disagree.
        auto common = [&](std::string& s) {
            put16(s, version);
            put16(s, 0);  // flags
            put16(s, item.method);
            put16(s, 0);       // time
            put16(s, 0x21);    // date: 1980-01-01
            put32(s, crc);
            put32(s, static_cast<uint32_t>(packed.size()));
            put32(s, static_cast<uint32_t>(item.content.size()));
            put16(s, static_cast<uint32_t>(item.name.size()));
            put16(s, 0);  // extra
        };
        put32(body, 0x04034b50);
        common(body);
        body += item.name;
        body += packed;

        put32(central, 0x02014b50);
        put16(central, 0x0300 | version);  // made by: unix
        common(central);
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        const bool dir = item.name.ends_with('/');
        // The Unix mode takes the upper 16 bits of this field, and its file type bits tell a
        // reader which entries are directories.
        put32(central, (dir ? 040755u : 0100644u) << 16);
        put32(central, offset);
        central += item.name;
    }
    std::string out = body + central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The entry count is written twice, once for this disk and once for the whole archive, which
    // are equal in a single-file zip.
    put16(out, static_cast<uint32_t>(items.size()));
    put16(out, static_cast<uint32_t>(items.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    // The central directory follows the body directly, so the body's size is also its offset.
    put32(out, static_cast<uint32_t>(body.size()));
    put16(out, 0);
    return out;
}

// A map sorts by file name, so the comparison does not depend on the order in which the directory
// is listed.
std::map<std::string, std::string> files_in(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read_text(e.path());
    return out;
}

TEST(Natives, LibrariesOfNativesJarsLandFlatLaterJarsWin) {
    TempDir tmp;
    const fs::path natives = tmp / "natives";
    fs::create_directories(natives);
    // No jar holds "kept.so", so it must survive, while "libshared.so" must be replaced:
    // extraction overwrites but does not clear the directory.
    write_text(natives / "kept.so", "from an earlier start");
    write_text(natives / "libshared.so", "stale");

    auto jar = [&](const std::string& name, const std::vector<ZipItem>& items) {
        // The jars and the compression work files lie beside the natives directory, not in it, so
        // files_in does not see them.
        write_text(tmp / name, make_zip(items, tmp.path()));
        return tmp / name;
    };
    const std::vector<fs::path> classpath = {
        tmp / "client.jar",  // missing and without the marker
        jar("lwjgl-3.3.3-natives-linux.jar",
            {{"META-INF/", ""},
             {"META-INF/x.so", "meta"},
             {"linux/x64/org/lwjgl/", ""},
             {"linux/x64/org/lwjgl/liblwjgl.so", "lwjgl"},
             {"libshared.so", "first"},
             {"libmac.jnilib", "jnilib"},
             {"libmac.dylib", "dylib"},
             {"win.dll", "dll"},
             {"upper.SO", "upper"},
             {"org/lwjgl/Version.class", "class"}}),
        jar("plain-library.jar", {{"libplain.so", "plain"}}),
        tmp / "missing-natives-linux.jar",
        [&] {
            // The text starts like a zip entry but has no central directory. The jar after it must
            // still be unpacked.
            write_text(tmp / "broken-natives-linux.jar", "PK\x03\x04 not really a zip");
            return tmp / "broken-natives-linux.jar";
        }(),
        jar("glfw-natives-linux-arm64.jar",
            {{"libshared.so", "second"},
             {"a/libbz.so", std::string(3000, 'b'), Bzip2},
             {"a/b/libxz.so", std::string(3000, 'x'), Xz},
             {"libzst.so", std::string(3000, 'z'), Zstd}}),
    };
    extract_natives(classpath, natives, "natives-linux");

    // Left out are both "META-INF/" entries, the ".jnilib", the upper-case ".SO", the class file
    // and the library of the jar without the marker. "libshared.so" holds "second" because that
    // jar comes later in the class path.
    const std::map<std::string, std::string> expected = {
        {"kept.so", "from an earlier start"},
        {"liblwjgl.so", "lwjgl"},
        {"libshared.so", "second"},
        {"libmac.dylib", "dylib"},
        {"win.dll", "dll"},
        {"libbz.so", std::string(3000, 'b')},
        {"libxz.so", std::string(3000, 'x')},
        {"libzst.so", std::string(3000, 'z')},
    };
    EXPECT_EQ(files_in(natives), expected);
}

TEST(Natives, OnlyJarsWithThePlatformMarkerAreRead) {
    TempDir tmp;
    fs::create_directories(tmp / "natives");
    write_text(tmp / "lwjgl-natives-macos.jar", make_zip({{"macos/x64/liblwjgl.dylib", "mac"}}, tmp.path()));
    write_text(tmp / "lwjgl-natives-macos-arm64.jar", make_zip({{"liblwjgl-arm.dylib", "arm"}}, tmp.path()));
    write_text(tmp / "lwjgl-natives-linux.jar", make_zip({{"liblwjgl.so", "linux"}}, tmp.path()));
    // The marker may stand anywhere in the file name, so "natives-macos" also selects the
    // "natives-macos-arm64" jar; the linux jar on the same class path is passed over.
    extract_natives({tmp / "lwjgl-natives-macos.jar", tmp / "lwjgl-natives-macos-arm64.jar",
                     tmp / "lwjgl-natives-linux.jar"},
                    tmp / "natives", "natives-macos");
    const std::map<std::string, std::string> expected = {{"liblwjgl.dylib", "mac"}, {"liblwjgl-arm.dylib", "arm"}};
    EXPECT_EQ(files_in(tmp / "natives"), expected);
}

}  // namespace
}  // namespace torvane
