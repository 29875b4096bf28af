// The ZIP methods beyond stored and deflate, each from archives real tools
// write (7zz, Info-ZIP's zip, Python's zipfile; Zstandard and XZ entries by
// tests/support/zip_with_method.py), and our Deflate64 decoder on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "archive/deflate/deflate64_reader.hpp"
#include "archive/zip/zip_reader.hpp"
#include "support/chunk_reader.hpp"
#include "support/drain.hpp"
#include "support/files.hpp"

using namespace cratelens;
using cratelens::testing::drain;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    TempDir() : path(fs::temp_directory_path() / ("cratelens-zipm-" + std::to_string(::getpid()) + "-" + std::to_string(counter++))) {
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
    static inline int counter = 0;
};

// Text, random bytes, a random block repeated 60,000 bytes later (Deflate64's
// distance codes 30 and 31) and long runs (its length code 285 with 16 extra
// bits, which 7-Zip uses for matches past 258).
std::string methodTestData() {
    std::mt19937 rng(11);
    std::string s;
    for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(rng() % 5000) + " of the quick brown fox\n";
    std::string block;
    for (int i = 0; i < 20000; ++i) block.push_back(static_cast<char>(rng()));
    s += block;
    for (int i = 0; i < 60000; ++i) s.push_back(static_cast<char>(rng() % 7));
    s += block;
    s += std::string(300000, 'z');
    for (int i = 0; i < 50000; ++i) s += "abc";
    for (int i = 0; i < 100000; ++i) s.push_back(static_cast<char>(rng()));
    return s;
}


struct Maker {
    const char* label;
    std::uint16_t method;
    std::string command;  // run in the folder of data.bin; writes a.zip
};

const std::vector<Maker>& makers() {
    static const std::vector<Maker> all = {
        {"7zz Deflate64", 9, "7zz a -bso0 -bsp0 -tzip -mm=Deflate64 a.zip data.bin"},
        {"7zz Deflate64 -mx9", 9, "7zz a -bso0 -bsp0 -tzip -mm=Deflate64 -mx=9 a.zip data.bin"},
        {"7zz BZip2", 12, "7zz a -bso0 -bsp0 -tzip -mm=BZip2 a.zip data.bin"},
        {"zip -Z bzip2", 12, "zip -q -Z bzip2 a.zip data.bin"},
        {"zipfile ZIP_BZIP2", 12,
         "/usr/bin/python3 -c \"import zipfile; zipfile.ZipFile('a.zip','w',zipfile.ZIP_BZIP2).write('data.bin')\""},
        {"7zz LZMA", 14, "7zz a -bso0 -bsp0 -tzip -mm=LZMA a.zip data.bin"},
        {"7zz LZMA without end marker", 14, "7zz a -bso0 -bsp0 -tzip -mm=LZMA:eos=off a.zip data.bin"},
        {"zipfile ZIP_LZMA", 14,
         "/usr/bin/python3 -c \"import zipfile; zipfile.ZipFile('a.zip','w',zipfile.ZIP_LZMA).write('data.bin')\""},
        {"zstd", 93, "/usr/bin/python3 " CRATELENS_SOURCE_DIR "/tests/support/zip_with_method.py a.zip data.bin zstd data.bin"},
        {"zstd, old id 20", 20,
         "/usr/bin/python3 " CRATELENS_SOURCE_DIR "/tests/support/zip_with_method.py a.zip data.bin zstd20 data.bin"},
        {"7zz XZ", 95, "7zz a -bso0 -bsp0 -tzip -mm=XZ a.zip data.bin"},
        {"python xz", 95, "/usr/bin/python3 " CRATELENS_SOURCE_DIR "/tests/support/zip_with_method.py a.zip data.bin xz data.bin"},
        {"7zz PPMd", 98, "7zz a -bso0 -bsp0 -tzip -mm=PPMd a.zip data.bin"},
    };
    return all;
}

// The archive `maker` writes of `data`, as bytes.
std::string archiveOf(const Maker& maker, const std::string& data) {
    TempDir dir;
    std::ofstream(dir.path / "data.bin", std::ios::binary) << data;
    const std::string cmd = "cd '" + dir.path.string() + "' && " + maker.command;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return cratelens::testing::readFileText(dir.path / "a.zip");
}

// The one entry of the archive `bytes`, read in reads of `chunk`.
std::pair<std::string, std::optional<Error>> readEntry(const std::string& bytes, size_t chunk,
                                                       std::uint16_t* method = nullptr) {
    TempDir dir;
    std::ofstream(dir.path / "a.zip", std::ios::binary) << bytes;
    auto reader = ZipReader::open((dir.path / "a.zip").string());
    if (!reader) return {"", reader.error()};
    EXPECT_EQ((*reader)->entries().size(), 1u);
    const ZipEntry& e = (*reader)->entries().at(0);
    if (method) *method = e.method;
    auto s = (*reader)->openEntry(e);
    if (!s) return {"", s.error()};
    auto got = drain(**s, chunk);
    EXPECT_FALSE((*s)->close());
    return got;
}

// Where the entry's compressed data lies in a one-entry archive, and its size.
std::pair<size_t, size_t> dataRange(const std::string& zip) {
    auto u16 = [&](size_t at) { return static_cast<size_t>(static_cast<unsigned char>(zip[at]) | static_cast<unsigned char>(zip[at + 1]) << 8); };
    const size_t central = zip.rfind("PK\x01\x02");
    const size_t csize = u16(central + 20) | u16(central + 22) << 16;
    return {30 + u16(26) + u16(28), csize};
}

TEST(ZipMethods, EveryMethodReadsBackTheOriginalBytes) {
    const std::string data = methodTestData();
    for (const Maker& maker : makers()) {
        const std::string zip = archiveOf(maker, data);
        ASSERT_FALSE(zip.empty()) << maker.label;
        for (size_t chunk : {size_t{1} << 16, size_t{4093}}) {
            std::uint16_t method = 0;
            auto [out, err] = readEntry(zip, chunk, &method);
            EXPECT_EQ(method, maker.method) << maker.label;
            ASSERT_FALSE(err) << maker.label << ": " << err->message();
            ASSERT_EQ(out.size(), data.size()) << maker.label;
            EXPECT_TRUE(out == data) << maker.label;
        }
    }
}

// A flipped byte in the middle of the compressed data, and compressed data cut
// short (the sizes in both headers say so): each read ends in an error, never
// in the end of the data.
TEST(ZipMethods, DamagedOrTruncatedDataIsAnError) {
    const std::string data = methodTestData();
    for (const Maker& maker : makers()) {
        const std::string zip = archiveOf(maker, data);
        auto [start, size] = dataRange(zip);
        ASSERT_GT(size, 100u) << maker.label;

        std::string flipped = zip;
        flipped[start + size / 2] = static_cast<char>(flipped[start + size / 2] ^ 0x10);
        auto [out, err] = readEntry(flipped, 1 << 16);
        EXPECT_TRUE(err) << maker.label << ": a flipped byte read through";

        // Cut: the data ends at half its size, and the next header follows.
        std::string cut = zip.substr(0, start + size / 2) + zip.substr(start + size);
        const size_t central = cut.rfind("PK\x01\x02"), end = cut.rfind("PK\x05\x06");
        auto put32 = [&](size_t at, std::uint32_t v) {
            for (int i = 0; i < 4; ++i) cut[at + i] = static_cast<char>(v >> (8 * i));
        };
        put32(18, static_cast<std::uint32_t>(size / 2));
        put32(central + 20, static_cast<std::uint32_t>(size / 2));
        put32(end + 16, static_cast<std::uint32_t>(central));
        auto [cutOut, cutErr] = readEntry(cut, 1 << 16);
        ASSERT_TRUE(cutErr) << maker.label << ": truncated data read through";
        EXPECT_LT(cutOut.size(), data.size()) << maker.label;
    }
}

TEST(ZipMethods, OtherMethodsStayUnsupported) {
    // Implode (6): the entry is listed, its data refused with the method named.
    std::string zip = archiveOf(makers()[0], "some data");
    auto patch16 = [&](size_t at, std::uint16_t v) {
        zip[at] = static_cast<char>(v & 0xFF);
        zip[at + 1] = static_cast<char>(v >> 8);
    };
    patch16(8, 6);
    patch16(zip.rfind("PK\x01\x02") + 10, 6);
    auto [out, err] = readEntry(zip, 4096);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "zip: unsupported compression method 6 (implode)");
}

// ---- the Deflate64 decoder on its own ----

std::pair<std::string, std::optional<Error>> inflate64(const std::string& compressed, size_t inChunk, size_t outChunk) {
    cratelens::testing::ChunkReader source(compressed, inChunk);
    Deflate64Reader reader(source);
    auto got = drain(reader, outChunk);
    if (!got.second) {
        EXPECT_TRUE(reader.finished());
    }
    return got;
}

TEST(Deflate64Reader, DecodesWhateverTheReadSizes) {
    const std::string data = methodTestData();
    const std::string zip = archiveOf(makers()[1], data);
    auto [start, size] = dataRange(zip);
    const std::string raw = zip.substr(start, size);
    for (auto [in, out] : {std::pair<size_t, size_t>{1, 7}, {13, 65536}, {1 << 20, 1}, {4096, 1 << 20}}) {
        if (out == 1) {
            // Byte by byte out over the first 200 KiB only: it is slow under the sanitizers.
            cratelens::testing::ChunkReader source(raw, in);
            Deflate64Reader reader(source);
            std::string got;
            char b;
            while (got.size() < 200 * 1024) {
                auto n = reader.read({&b, 1});
                ASSERT_TRUE(n && *n == 1);
                got.push_back(b);
            }
            EXPECT_TRUE(got == data.substr(0, got.size()));
            continue;
        }
        auto [got, err] = inflate64(raw, in, out);
        ASSERT_FALSE(err) << err->message();
        EXPECT_TRUE(got == data) << in << " " << out;
    }
}

TEST(Deflate64Reader, HandMadeStreams) {
    struct Case {
        const char* label;
        std::string stream;
        std::string want;        // when it decodes
        const char* error;       // when it does not
    };
    const std::vector<Case> cases = {
        // A final stored block of "abc", and two blocks (stored, then an empty fixed one).
        {"stored", std::string("\x01\x03\x00\xFC\xFF" "abc", 8), "abc", nullptr},
        {"stored then fixed", std::string("\x00\x02\x00\xFD\xFF" "hi" "\x03\x00", 9), "hi", nullptr},
        {"block type 3", "\x07", "", "deflate64: invalid block type"},
        {"stored length mismatch", std::string("\x01\x03\x00\xFC\xFE" "abc", 8), "", "deflate64: stored block length mismatch"},
        {"stored data cut", std::string("\x01\x03\x00\xFC\xFF" "ab", 7), "", "deflate64: unexpected EOF"},
        {"nothing", "", "", "deflate64: unexpected EOF"},
        // Fixed block: literal 'a' (0x91 as 8 bits), then distance code 5 far past the output.
        {"distance too far", std::string("\x4B\x04\x52\x00", 4), "", "deflate64: distance too far back"},
    };
    for (const Case& c : cases) {
        auto [got, err] = inflate64(c.stream, 3, 64);
        if (c.error) {
            ASSERT_TRUE(err) << c.label;
            EXPECT_EQ(err->message(), c.error) << c.label;
        } else {
            ASSERT_FALSE(err) << c.label << ": " << err->message();
            EXPECT_EQ(got, c.want) << c.label;
        }
    }
}

}  // namespace
