// Our own 7z filters (RISC-V, Swap2, Swap4) as a stage of the coder chain: the
// bytes come out the same wherever the reads before and inside the stage end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "archive/sevenzip/in_place_filters.hpp"
#include "support/chunk_reader.hpp"
#include "support/files.hpp"

using namespace cratelens;
using namespace cratelens::sevenzip;
namespace fs = std::filesystem;

namespace {

void put32(std::string& s, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>(v >> (8 * k)));
}

// Bytes that look like RISC-V code: JAL, AUIPC followed by an instruction that
// reads its register (or not), AUIPC with rd x2 shaped like the filter's own
// converted pairs, 16-bit instructions and short runs of random bytes, so that
// instructions begin at every alignment.
std::string riscvLike(size_t n, unsigned seed) {
    std::mt19937 r(seed);
    auto reg = [&] {
        static constexpr std::uint32_t common[] = {0, 1, 2, 5, 10, 11};
        return r() % 7 < 6 ? common[r() % 6] : r() % 32;
    };
    std::string s;
    while (s.size() < n) {
        switch (r() % 10) {
            case 0: put32(s, 0x6F | reg() << 7 | (r() & 0xFFFFF) << 12); break;
            case 1:
            case 2: {
                std::uint32_t rd = reg(), rs1 = r() % 5 ? rd : reg();
                put32(s, 0x17 | rd << 7 | (r() & 0xFFFFF) << 12);
                put32(s, (r() % 3 ? 0x13u : r() & 0x7F) | (r() & 0xFF) << 7 | rs1 << 15 | (r() & 0xFFF) << 20);
                break;
            }
            case 3:
                put32(s, 0x17 | 2u << 7 | 3u << 12 | (r() & 0x1FFF) << 14 | reg() << 27);
                put32(s, r());
                break;
            case 4: s.push_back(static_cast<char>((r() & 0xFC) | r() % 3)); s.push_back(static_cast<char>(r())); break;
            case 5: for (unsigned k = r() % 8 + 1; k > 0; --k) s.push_back(static_cast<char>(r())); break;
            default: put32(s, r() | 3); break;
        }
    }
    s.resize(n);
    return s;
}

std::string drain(Reader& r, size_t chunk) {
    std::string out;
    std::string buf(chunk, '\0');
    for (;;) {
        auto n = r.read(buf);
        EXPECT_TRUE(static_cast<bool>(n));
        if (!n || *n == 0) return out;
        out.append(buf, 0, *n);
    }
}

std::string throughStage(const std::string& in, InPlaceConverter convert, std::uint32_t start, size_t chunk,
                         size_t buffer) {
    auto stage = makeInPlaceFilterStage(std::make_unique<cratelens::testing::ChunkReader>(in, chunk), convert, start, buffer);
    return drain(*stage, chunk + 5);
}

// 7zz's RISCV encoding of `data`: stored after the filter, the one packed
// stream begins right after the 32-byte signature header.
std::string encodedBy7zz(const std::string& data, const std::string& method) {
    fs::path dir = fs::temp_directory_path() / ("cratelens-7z-filters-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "code.bin", std::ios::binary) << data;
    std::string cmd = "cd '" + dir.string() + "' && 7zz a -bso0 -bsp0 -m0=" + method + " -m1=Copy a.7z code.bin";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string archive = cratelens::testing::readFileText(dir / "a.7z");
    fs::remove_all(dir);
    if (archive.size() < 32 + data.size()) return {};
    return archive.substr(32, data.size());
}

TEST(SevenZipFilters, RiscvDecodesWhatSevenZipEncodedWhereverReadsEnd) {
    const std::string code = riscvLike(200'003, 1);
    for (auto [method, start] : {std::pair{"RISCV", 0u}, std::pair{"RISCV:4096", 4096u}}) {
        const std::string encoded = encodedBy7zz(code, method);
        ASSERT_EQ(encoded.size(), code.size()) << method;
        ASSERT_NE(encoded, code) << "the data has instructions to convert";
        // Reads of every size from the source, and the stage's own buffer as
        // small as it goes, so instructions straddle both.
        for (size_t chunk : {size_t{1}, size_t{3}, size_t{8}, size_t{4097}, encoded.size()})
            for (size_t buffer : {size_t{16}, size_t{17}, size_t{23}, kInPlaceFilterBuffer})
                ASSERT_EQ(throughStage(encoded, &riscvDecode, start, chunk, buffer), code)
                    << method << " chunk " << chunk << " buffer " << buffer;
    }
}

TEST(SevenZipFilters, RiscvLeavesTheLastSevenBytesAsTheyAre) {
    // A JAL (rd = x1) that starts 8 bytes from the end converts; one that
    // starts 7 or fewer from the end does not.
    std::string jal;
    put32(jal, 0x6F | 1u << 7 | 0x12345u << 12);
    for (size_t chunk : {size_t{1}, size_t{64}}) {
        const std::string tail = "xx" + jal + "xxxx";
        EXPECT_NE(throughStage(tail, &riscvDecode, 0, chunk, 16), tail);
        const std::string late = "xx" + jal + "xxx";
        EXPECT_EQ(throughStage(late, &riscvDecode, 0, chunk, 16), late);
    }
    EXPECT_EQ(throughStage("", &riscvDecode, 0, 64, 16), "");
}

TEST(SevenZipFilters, SwapsReverseWholeWordsAndLeaveTheTail) {
    struct Case {
        InPlaceConverter convert;
        std::string in, out;
    } cases[] = {
        {&swap2, "abcdefg", "badcfeg"},
        {&swap4, "abcdefghij", "dcbahgfeij"},
        {&swap4, "abc", "abc"},
    };
    for (const auto& c : cases)
        for (size_t chunk : {size_t{1}, size_t{3}, size_t{64}}) EXPECT_EQ(throughStage(c.in, c.convert, 0, chunk, 16), c.out);
    // Words straddle the stage's buffer.
    std::string big(100'003, '\0'), want(big.size(), '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    for (size_t i = 0; i < big.size(); ++i) want[i] = i < 100'000 ? big[i - i % 4 + 3 - i % 4] : big[i];
    EXPECT_EQ(throughStage(big, &swap4, 0, 999, 18), want);
}

}  // namespace
