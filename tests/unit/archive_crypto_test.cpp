// The pieces of archive decryption that can be checked against known answers:
// AES-256-CBC (NIST SP 800-38A), 7zAES key stretching (computed independently
// with Python's hashlib), the coders' property and extra-field parsers, and
// the password header's decoding.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>

#include "api/archive_password_header.hpp"
#include "archive/sevenzip/seven_zip_aes.hpp"
#include "archive/zip/zip_decryption.hpp"
#include "support/chunk_reader.hpp"
#include "support/drain.hpp"
#include "support/temp_dir.hpp"

using namespace cratelens;
using namespace cratelens::sevenzip;
using cratelens::testing::ChunkReader;
using cratelens::testing::drain;

namespace {

std::string unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string hexOf(const AesKey& key) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : key) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// NIST SP 800-38A's AES-256-CBC vectors (F.2.5/F.2.6), the first four blocks' worth.
struct NistCbc {
    AesKey key{};
    std::array<std::uint8_t, 16> iv{};
    std::string cipher = unhex(
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    std::string plain = unhex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    NistCbc() {
        const std::string k = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
        std::copy(k.begin(), k.end(), key.begin());
        for (int i = 0; i < 16; ++i) iv[i] = static_cast<std::uint8_t>(i);
    }
};

TEST(SevenZipAes, CbcDecryptsTheNistVectorsInAnyChunksAndCutsThePadding) {
    const NistCbc v;
    const AesKey& key = v.key;
    const auto& iv = v.iv;
    const std::string& cipher = v.cipher;
    const std::string& plain = v.plain;
    for (size_t chunk : {1, 5, 16, 64}) {
        auto stage = makeAesCbcStage(std::make_unique<ChunkReader>(cipher, chunk), key, iv, 60);
        ASSERT_TRUE(stage);
        auto [out, err] = drain(**stage, 7);
        EXPECT_FALSE(err);
        EXPECT_EQ(out, plain.substr(0, 60)) << chunk;
    }
    // Data that end inside a block are an error, not silence.
    auto cut = makeAesCbcStage(std::make_unique<ChunkReader>(cipher.substr(0, 40), 64), key, iv, 60);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(drain(**cut).second);
}

// The view that block walkers read encrypted LZMA2 through: any range, each
// block decrypted with the ciphertext block before it as its IV.
TEST(SevenZipAes, CbcViewReadsAnyRangeAndChecksItsSizes) {
    const NistCbc v;
    const AesKey& key = v.key;
    const auto& iv = v.iv;
    const std::string& cipher = v.cipher;
    const std::string& plain = v.plain;
    cratelens::testing::TempDir dir;
    // The ciphertext behind 5 bytes of something else, as a packed stream lies in its archive.
    auto file = File::open(dir.write("c.bin", "7z..." + cipher + "tail"), O_RDONLY);
    ASSERT_TRUE(file);
    auto view = makeAesCbcView(*file, 5, 64, key, iv, 60);
    ASSERT_TRUE(view);
    for (size_t at = 0; at <= 60; ++at) {
        for (size_t len = 0; at + len <= 60; ++len) {
            std::string got(len, '\0');
            ASSERT_FALSE((*view)->preadExact(got, at)) << at << "+" << len;
            ASSERT_EQ(got, plain.substr(at, len)) << at << "+" << len;
        }
    }
    std::string past(2, '\0');
    EXPECT_TRUE((*view)->preadExact(past, 59));  // into the padding
    // A ciphertext that is no whole number of blocks, or too short for the plain size.
    EXPECT_FALSE(makeAesCbcView(*file, 5, 63, key, iv, 60));
    EXPECT_FALSE(makeAesCbcView(*file, 5, 48, key, iv, 49));
    EXPECT_TRUE(makeAesCbcView(*file, 5, 48, key, iv, 48));
}

TEST(SevenZipAes, KeyStretchingMatchesAnIndependentComputation) {
    AesProperties p;
    p.cyclesPower = 6;
    EXPECT_EQ(hexOf(deriveAesKey("Geheim-密码 😀", p)), "b14620ee363051c2f88f65839230d61446aaea5a544361c7b143a807cd243e4d");
    p.cyclesPower = 10;
    for (int i = 0; i < 16; ++i) p.salt.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(hexOf(deriveAesKey("pw", p)), "57574d5eea36f2c7e68ad8b1064c2615ff79702f195958331e03360e07bca129");
    // No stretching: salt, then the UTF-16LE password, zero-padded.
    AesProperties raw;
    raw.cyclesPower = 0x3F;
    raw.salt = {0xAA};
    AesKey want{};
    want[0] = 0xAA;
    want[1] = 'p';
    want[3] = 'w';
    EXPECT_EQ(deriveAesKey("pw", raw), want);
}

TEST(SevenZipAes, PropertiesAreParsedOrRefused) {
    // 7-Zip's usual form: 2^19 rounds, no salt, a 16-byte IV.
    std::vector<std::uint8_t> usual = {0x40 | 19, 0x0F};
    for (int i = 0; i < 16; ++i) usual.push_back(static_cast<std::uint8_t>(0xC0 + i));
    auto p = parseAesProperties(usual);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->cyclesPower, 19u);
    EXPECT_TRUE(p->salt.empty());
    EXPECT_EQ(p->iv[15], 0xCF);
    auto salted = parseAesProperties(std::vector<std::uint8_t>{0x80 | 0x40 | 5, 0x10, 1, 2, 3});
    ASSERT_TRUE(salted);
    EXPECT_EQ(salted->salt, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(salted->iv[0], 3);
    EXPECT_TRUE(parseAesProperties(std::vector<std::uint8_t>{19}));  // neither salt nor IV
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},                 // nothing
        {0x40 | 19},        // sizes missing
        {0x40 | 19, 0x0F},  // IV missing
        {0x40 | 30, 0x00, 0},  // past the rounds allowed
        {0x40 | 19, 0x0F, 1, 2},  // short IV
    };
    for (const auto& props : bad) EXPECT_FALSE(parseAesProperties(props)) << props.size();
}

TEST(ZipAesField, FoundAmongOtherFieldsOrIgnoredWhenMalformed) {
    const std::string aes = std::string("\x01\x99\x07\x00\x02\x00" "AE" "\x03\x08\x00", 11);
    const std::string other = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9);
    auto f = findZipAesField(other + aes);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->version, 2);
    EXPECT_EQ(f->strength, 3);
    EXPECT_EQ(f->method, 8);
    std::string badVendor = aes;
    badVendor[6] = 'X';
    std::string badStrength = aes;
    badStrength[8] = 4;
    for (const std::string& extra : {badVendor, badStrength, aes.substr(0, 9), std::string("\x01\x99\x03\x00\x01\x00" "A", 7)})
        EXPECT_FALSE(findZipAesField(extra));
}

TEST(PasswordHeader, DecodesPercentEncodedUtf8AndRefusesTheRest) {
    auto pw = decodePasswordHeader("Geheim%20%E5%AF%86%E7%A0%81%25");
    ASSERT_TRUE(pw);
    EXPECT_TRUE(pw->given());
    EXPECT_EQ(pw->utf8(), "Geheim 密码%");
    EXPECT_EQ(decodePasswordHeader("abc+d")->utf8(), "abc+d");  // "+" is no space here
    auto empty = decodePasswordHeader("");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->given());
    for (std::string_view bad : {"%", "%4", "%G0", "a%0Db", "%00", "%7F", "%C2%85", "%FF", "%C3", "%ED%A0%80", "%C0%AF",
                                 "tab\there"})
        EXPECT_FALSE(decodePasswordHeader(bad)) << bad;
    EXPECT_TRUE(decodePasswordHeader(std::string(kMaxPasswordHeaderBytes, 'a')));
    EXPECT_FALSE(decodePasswordHeader(std::string(kMaxPasswordHeaderBytes + 1, 'a')));
}

}  // namespace
