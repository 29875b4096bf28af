// LZMA2 streams cut into blocks at their dictionary resets, whichever chunk
// kind carries a reset: found from the chunk headers, decoded on worker
// threads, and started at the block before an entry deep in a solid folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <optional>
#include <set>
#include <thread>

#include "archive/sevenzip/lzma2_blocks.hpp"
#include "archive/sevenzip/seven_zip_coders.hpp"
#include "archive/sevenzip/seven_zip_reader.hpp"
#include "support/expect_ok.hpp"
#include "support/files.hpp"

using namespace cratelens;
using namespace cratelens::sevenzip;
using cratelens::testing::readFileText;
namespace fs = std::filesystem;

namespace {

void writeFile(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Stretches of 768 KiB, random bytes (which 7-Zip stores in uncompressed
// chunks) and text (LZMA chunks) in turn: of 1 MiB blocks some begin in random
// bytes, with an uncompressed chunk that resets the dictionary (0x01) and then
// an LZMA chunk that brings properties (0xC0), and others begin in text, with
// an LZMA chunk that does both (0xE0 and up).
std::string mixed(size_t n, unsigned seed) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        bool text = (i / (768 * 1024)) % 2 == 1;
        s[i] = text ? (i % 77 == 76 ? '\n' : kAlphabet[gen() % 64]) : static_cast<char>(gen());
    }
    return s;
}

std::string readAll(Reader& r, size_t step) {
    std::string out, buf(step, '\0');
    for (;;) {
        auto n = r.read(buf);
        EXPECT_OK(n);
        if (!n || *n == 0) return out;
        out.append(buf.data(), *n);
    }
}

// A solid 7z of three entries (the first and last span several 1 MiB blocks)
// made by 7zz at the level whose default cuts blocks of 16 MiB, here cut
// smaller to keep the fixture small.
class Lzma2Blocks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("cratelens-lzma2-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::path src = dir_ / "src";
        writeFile(src / "a.bin", mixed(6 * 1024 * 1024 + 12345, 1));
        writeFile(src / "b.bin", "a few bytes between two large entries");
        writeFile(src / "c.bin", mixed(2 * 1024 * 1024 + 3, 2));
        std::string cmd = "cd '" + src.string() +
                          "' && 7zz a -bso0 -bsp0 -mx=3 -mmt=2 -m0=LZMA2:c=1m ../mixed.7z a.bin b.bin c.bin";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        // The same, its packed stream encrypted with 7zAES (the header in the clear).
        cmd = "cd '" + src.string() +
              "' && 7zz a -bso0 -bsp0 -mx=3 -mmt=2 -m0=LZMA2:c=1m -pSECRET ../locked.7z a.bin b.bin c.bin";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static std::string archive() { return (dir_ / "mixed.7z").string(); }
    static std::string locked() { return (dir_ / "locked.7z").string(); }
    static Result<SevenZipReader> openLocked(const std::string& path, const char* password) {
        auto file = File::open(path, O_RDONLY);
        if (!file) return file.takeError();
        return SevenZipReader::open(std::move(*file), kDefaultMaxEntries, ArchivePassword(password));
    }
    static std::string source(const std::string& name) { return readFileText(dir_ / "src" / name); }

    // The blocks of the archive's one packed stream, which begins right after
    // the 32-byte signature header.
    static std::vector<Lzma2Block> blocks(File& file) {
        auto st = file.stat();
        EXPECT_OK(st);
        auto found = findLzma2Blocks(file, 32, static_cast<std::uint64_t>(st->st_size) - 32);
        EXPECT_OK(found);
        return found ? *found : std::vector<Lzma2Block>{};
    }

    static inline fs::path dir_;
};

TEST_F(Lzma2Blocks, ResetsAreFoundWhicheverChunkKindCarriesThem) {
    auto file = File::open(archive(), O_RDONLY);
    ASSERT_OK(file);
    auto found = blocks(*file);
    ASSERT_GE(found.size(), 8u);
    std::set<int> kinds;
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].unpackedOffset, i << 20);
        char control = 0;
        ASSERT_OK(file->preadExact({&control, 1}, 32 + found[i].packedOffset));
        auto c = static_cast<std::uint8_t>(control);
        EXPECT_TRUE(c == 0x01 || c >= 0xE0) << int(c);
        kinds.insert(c == 0x01 ? 0x01 : 0xE0);
    }
    EXPECT_EQ(kinds, (std::set<int>{0x01, 0xE0}));
}

// Entries opened one at a time (previews, range copies, extraction), and one
// after the other from one decoding of their folder (extraction jobs).
// Encrypted folders take the same blocks: the walk and the workers read the
// packed stream through a view that decrypts it (the encrypted fixture holds
// the same data, packed with the same settings).
TEST_F(Lzma2Blocks, EveryEntryReadsByteIdenticalOnWorkerThreads) {
    for (bool encrypted : {false, true})
    for (bool inOrder : {false, true}) {
        SCOPED_TRACE(std::string(encrypted ? "encrypted, " : "") + (inOrder ? "in order" : "one at a time"));
        std::uint64_t before = lzma2BlocksDecoded();
        auto reader = encrypted ? openLocked(locked(), "SECRET") : SevenZipReader::open(archive());
        ASSERT_OK(reader);
        for (;;) {
            auto e = reader->next();
            ASSERT_OK(e);
            if (!*e) break;
            SCOPED_TRACE((*e)->name);
            auto stream = inOrder ? reader->openEntryInOrder(**e) : reader->openEntry(**e);
            ASSERT_OK(stream);
            EXPECT_TRUE(readAll(**stream, 100'003) == source((*e)->name));
        }
        if (std::thread::hardware_concurrency() > 1) {
            auto file = File::open(archive(), O_RDONLY);
            ASSERT_OK(file);
            // One at a time: a.bin's seven blocks, and c.bin's three from the
            // one it starts in (b.bin lies inside one block: one decoder). In
            // order: the folder's blocks, each once.
            if (inOrder) EXPECT_EQ(lzma2BlocksDecoded() - before, blocks(*file).size());
            else EXPECT_GE(lzma2BlocksDecoded() - before, 10u);
        }
    }
}

TEST_F(Lzma2Blocks, TheBlockReaderGivesWhatOneDecoderGivesWhateverItsLimits) {
    auto file = File::open(archive(), O_RDONLY);
    ASSERT_OK(file);
    auto found = blocks(*file);
    ASSERT_GE(found.size(), 8u);
    std::string whole = source("a.bin") + source("b.bin") + source("c.bin");
    struct Case {
        unsigned threads;
        std::uint64_t ahead;  // 1: a worker waits after every piece
        size_t first;
        size_t step;  // the reader's buffer
    };
    for (const Case& c : {Case{2, 1, 0, 65536}, Case{3, 300'000, 2, 7777}, Case{2, 64 << 20, 5, 1 << 20},
                          Case{1, 1 << 20, 1, 4096}, Case{8, 1, 0, 65536}}) {
        SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.ahead << " ahead, from block " << c.first);
        std::uint64_t before = lzma2BlocksDecoded();
        auto reader = makeLzma2BlockReader(*file, 32, found, c.first, 4 << 20, c.threads, c.ahead);
        std::string got = readAll(*reader, c.step);
        EXPECT_TRUE(got == whole.substr(found[c.first].unpackedOffset)) << got.size();
        EXPECT_EQ(lzma2BlocksDecoded() - before, found.size() - c.first);
    }
    // Dropped early, while its workers wait for room: they stop.
    auto reader = makeLzma2BlockReader(*file, 32, found, 0, 4 << 20, 4, 1);
    char one = 0;
    ASSERT_OK(reader->read({&one, 1}));
    EXPECT_EQ(one, whole[0]);
}

TEST_F(Lzma2Blocks, AMemoryLimitTooLowForWorkersLeavesOneDecoder) {
    auto saved = decoderMemoryLimit();
    setDecoderMemoryLimit(6 << 20);
    std::uint64_t before = lzma2BlocksDecoded();
    auto reader = SevenZipReader::open(archive());
    ASSERT_OK(reader);
    auto e = reader->next();
    ASSERT_OK(e);
    ASSERT_TRUE(*e);
    auto stream = reader->openEntry(**e);
    ASSERT_OK(stream);
    EXPECT_TRUE(readAll(**stream, 1 << 16) == source("a.bin"));
    EXPECT_EQ(lzma2BlocksDecoded(), before);
    setDecoderMemoryLimit(saved);
}

TEST_F(Lzma2Blocks, ChunkSizesThatLieFailTheRead) {
    std::string bytes = readFileText(archive());
    std::vector<Lzma2Block> found;
    {
        auto file = File::open(archive(), O_RDONLY);
        ASSERT_OK(file);
        found = blocks(*file);
    }
    ASSERT_GE(found.size(), 4u);
    // The first chunk of the block at 3 MiB, whichever kind it is, and the
    // chunk after it, each made to promise one byte more than it holds.
    size_t at = 32 + found[3].packedOffset;
    auto c = static_cast<std::uint8_t>(bytes[at]);
    size_t second = at + (c == 0x01 ? 3 + ((std::uint8_t(bytes[at + 1]) << 8 | std::uint8_t(bytes[at + 2])) + 1)
                                     : (c >= 0xC0 ? 6 : 5) +
                                           ((std::uint8_t(bytes[at + 3]) << 8 | std::uint8_t(bytes[at + 4])) + 1));
    for (size_t chunk : {at, second}) {
        SCOPED_TRACE(chunk);
        std::string lying = bytes;
        // The low byte of the unpacked size (a stored chunk's only size).
        lying[chunk + 2] = static_cast<char>(lying[chunk + 2] + 1);
        fs::path p = dir_ / "lying.7z";
        writeFile(p, lying);
        auto reader = SevenZipReader::open(p.string());
        ASSERT_OK(reader);
        auto e = reader->next();
        ASSERT_OK(e);
        ASSERT_TRUE(*e);
        auto stream = reader->openEntry(**e);
        ASSERT_OK(stream);
        std::string buf(1 << 16, '\0');
        std::uint64_t total = 0;
        Result<size_t> n = size_t{0};
        while ((n = (*stream)->read(buf)) && *n > 0) total += *n;
        EXPECT_FALSE(n);
        EXPECT_LE(total, source("a.bin").size());
    }
}

// A wrong password, and a chunk header damaged in the ciphertext, end the read
// with the wrong-password error (never wrong bytes). The encrypted stream
// decrypts to the unencrypted fixture's packed stream (same data, same
// settings), which says where the damage must go: in CBC a byte flipped in one
// ciphertext block flips the same byte of the next plain block.
TEST_F(Lzma2Blocks, EncryptedStreamsThatDoNotDecodeFailAsAWrongPassword) {
    std::string plainArchive = readFileText(archive());
    std::string bytes = readFileText(locked());
    std::vector<Lzma2Block> found;
    {
        auto file = File::open(archive(), O_RDONLY);
        ASSERT_OK(file);
        found = blocks(*file);
    }
    ASSERT_GE(found.size(), 4u);
    size_t control = 32 + found[3].packedOffset;
    std::string damaged = bytes;
    damaged[control - 16] = static_cast<char>(damaged[control - 16] ^ plainArchive[control] ^ 0x03);
    fs::path damagedPath = dir_ / "locked-damaged.7z";
    writeFile(damagedPath, damaged);

    struct Case {
        std::string path;
        const char* password;
    };
    for (const Case& c : {Case{locked(), "secret"}, Case{damagedPath.string(), "SECRET"}}) {
        SCOPED_TRACE(c.path + " " + c.password);
        auto reader = openLocked(c.path, c.password);
        ASSERT_OK(reader);
        auto e = reader->next();
        ASSERT_OK(e);
        ASSERT_TRUE(*e);
        auto stream = reader->openEntry(**e);
        std::uint64_t total = 0;
        std::optional<Error> failed;
        if (!stream) {
            failed = stream.error();
        } else {
            std::string buf(1 << 16, '\0');
            for (;;) {
                auto n = (*stream)->read(buf);
                if (!n) {
                    failed = n.error();
                    break;
                }
                if (*n == 0) break;
                total += *n;
            }
        }
        ASSERT_TRUE(failed);
        EXPECT_TRUE(failed->isWrongPassword()) << failed->message();
        EXPECT_LT(total, source("a.bin").size());
    }
}

}  // namespace
