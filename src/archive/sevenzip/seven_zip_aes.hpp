#pragma once
// 7-Zip's 7zAES coder: a key stretched from the password by SHA-256 over
// 2^NumCyclesPower rounds of (salt, the password in UTF-16LE, a 64-bit round
// counter), and AES-256 in CBC mode, both through libcrypto.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/archive_password.hpp"
#include "archive/sevenzip/lzma2_blocks.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/stream.hpp"

namespace cratelens::sevenzip {

// Rounds past 2^24 are refused: 7-Zip writes 2^19, and each doubling doubles
// the time a request spends before its first byte.
inline constexpr unsigned kMaxAesCyclesPower = 24;

struct AesProperties {
    unsigned cyclesPower = 0;  // 0x3F: no stretching (the key is salt and password as they are)
    std::vector<std::uint8_t> salt;
    std::array<std::uint8_t, 16> iv{};
};

// The coder's properties: the first byte holds the power and whether a salt
// and an IV follow, the second their sizes beyond one.
Result<AesProperties> parseAesProperties(std::span<const std::uint8_t> props);

using AesKey = std::array<std::uint8_t, 32>;

// The key of `password` (UTF-8, turned into UTF-16LE) for these properties.
AesKey deriveAesKey(const std::string& password, const AesProperties& props);

// The password of one reader and the last key derived from it: the folders
// of an archive usually share salt and rounds, so the key is stretched once.
class AesKeys {
public:
    explicit AesKeys(ArchivePassword password) : password_(std::move(password)) {}
    ~AesKeys();
    AesKeys(const AesKeys&) = delete;
    AesKeys& operator=(const AesKeys&) = delete;
    bool given() const { return password_.given(); }
    // Error::passwordRequired when no password was given.
    Result<AesKey> keyFor(const AesProperties& props);

private:
    ArchivePassword password_;
    std::optional<std::pair<unsigned, std::vector<std::uint8_t>>> last_;  // power and salt of lastKey_
    AesKey lastKey_{};
};

// Decrypts `source` (a whole number of blocks) and gives its first `outSize`
// bytes (the rest is padding).
Result<std::unique_ptr<Reader>> makeAesCbcStage(std::unique_ptr<Reader> source, const AesKey& key,
                                                const std::array<std::uint8_t, 16>& iv, std::uint64_t outSize);

// The plain bytes of data encrypted with AES-256-CBC at [offset, offset +
// cipherSize) of `file`, read at any offset: a block decrypts with the
// ciphertext block before it as its IV, so a read decrypts only the blocks it
// covers and one before them. Gives the first `plainSize` bytes (the rest is
// padding); an error when the ciphertext is no whole number of blocks or too
// short for them. The file must outlive the view; reads may run at once.
Result<std::shared_ptr<const PackedBytes>> makeAesCbcView(File& file, std::uint64_t offset, std::uint64_t cipherSize,
                                                          const AesKey& key, const std::array<std::uint8_t, 16>& iv,
                                                          std::uint64_t plainSize);

}  // namespace cratelens::sevenzip
