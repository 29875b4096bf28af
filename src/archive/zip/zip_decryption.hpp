#pragma once
// The two ZIP encryptions readers meet: traditional PKWARE encryption (a
// 12-byte header whose last byte checks the password) and WinZip AES (AE-1
// and AE-2; 128, 192 or 256-bit keys from PBKDF2-HMAC-SHA1, a password
// verifier, AES in counter mode with a little-endian counter, and an
// HMAC-SHA1 code over the encrypted data). Both decrypt as a stream between
// the entry's stored bytes and its decompressor.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "archive/archive_password.hpp"
#include "common/error.hpp"
#include "common/stream.hpp"

namespace cratelens {

struct ZipEntry;

// The WinZip AES extra field (0x9901): the vendor version (1 = AE-1, 2 = AE-2),
// the key strength (1 = 128, 2 = 192, 3 = 256 bits) and the entry's real
// compression method.
struct ZipAesField {
    std::uint16_t version = 0;
    std::uint8_t strength = 0;
    std::uint16_t method = 0;
};
// The field among an entry's extra fields; nullopt when absent or malformed
// (a version, vendor or strength this reader does not know).
std::optional<ZipAesField> findZipAesField(std::span<const char> extraFields);

// Decrypts the entry's stored bytes `raw` (all compressedSize of them) with
// `password`. The password is checked here, before any data is given: none
// given is Error::passwordRequired, one that fails the check is
// Error::wrongPassword. For AES the authentication code is checked before the
// read that gives the last byte returns.
Result<std::unique_ptr<Reader>> openZipDecryption(const ZipEntry& entry, Reader& raw, const ArchivePassword& password);

// The traditional PKWARE cipher's three keys, for tests.
class ZipCryptoKeys {
public:
    explicit ZipCryptoKeys(std::string_view password);
    ~ZipCryptoKeys();
    // Decrypts in place.
    void decrypt(std::span<char> data);

private:
    void update(std::uint8_t plain);
    std::uint32_t k0_ = 305419896u, k1_ = 591751049u, k2_ = 878082192u;
};

}  // namespace cratelens
