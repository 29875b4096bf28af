/*
 * Decrypts the stored bytes of an encrypted zip entry, either with the PKWARE cipher or with
 * WinZip AES, chosen by the entry's AES strength. Opening an entry consumes its encryption header
 * from the raw reader, derives the keys and tests the password; the reader handed back then
 * continues on that same raw reader, which must outlive it. PKWARE data are decrypted in the
 * caller's buffer, each byte depending on the plain bytes before it. AES data pass through fixed
 * pieces that are authenticated first and decrypted second, for longer entries on a worker thread
 * that owns the raw reader until it ends.
 */
#include "archive/zip/zip_decryption.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/zip/zip_reader.hpp"
#include "common/byte_cursor.hpp"

namespace cratelens {

namespace {

constexpr std::uint16_t kAesFieldId = 0x9901;
constexpr size_t kPkwareHeaderLen = 12;
constexpr size_t kAesVerifierLen = 2;
constexpr size_t kAesMacLen = 10;
constexpr int kAesIterations = 1000;
constexpr size_t kAesBlock = 16;
// Key stream made at a time: counter blocks enough for 64 KiB.
constexpr size_t kKeyStreamBytes = 64 * 1024;

Error passwordRequired() { return Error::passwordRequired("zip: the entry is encrypted and no password was given"); }
Error wrongPassword() { return Error::wrongPassword("zip: wrong password"); }

// Exactly buf.size() bytes of the entry's stored data.
Status readExactly(Reader& source, std::span<char> buf) {
    // A source may give fewer bytes than asked for, so the loop goes on until the buffer is full;
    // an end before that is an error. An empty buffer succeeds without a read.
    size_t got = 0;
    while (got < buf.size()) {
        auto n = source.read(buf.subspan(got));
        if (!n) return n.error();
        if (*n == 0) return Error("zip: encrypted entry is shorter than its encryption header");
        got += *n;
    }
    return Ok;
}

// Unlike a whole CRC-32, this single step inverts nothing before or after; the cipher's keys use
// the bare table step.
std::uint32_t crcByte(std::uint32_t crc, std::uint8_t b) {
    // The CRC-32 table step, as the cipher defines its key update.
    static const auto table = [] {
        // Each entry is its index shifted through eight bit steps. Index 128, for example, shifts
        // down to 1 in seven steps, and the eighth brings in the polynomial, so t[128] is
        // 0xEDB88320. The static is built once, even when several threads arrive together.
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

// Traditional PKWARE encryption after its header.
class ZipCryptoReader final : public Reader {
public:
    ZipCryptoReader(Reader& raw, ZipCryptoKeys keys) : raw_(raw), keys_(keys) {}
    Result<size_t> read(std::span<char> buf) override {
        auto n = raw_.read(buf);
        if (!n) return n;
        // Just the bytes received are decrypted, since each one moves the keys on. The entry has
        // to be read in order, with nothing skipped or read twice.
        keys_.decrypt(buf.first(*n));
        return n;
    }

private:
    Reader& raw_;
    ZipCryptoKeys keys_;
};

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// WinZip AES after the salt and verifier: the encrypted data, then the
// 10-byte authentication code. The code covers the encrypted bytes and is
// compared before the piece that holds the data's last bytes is given. Data
// longer than two pieces are read, authenticated and decrypted ahead by a
// worker thread, a piece at a time, while the caller decompresses the pieces
// before (so the cipher costs next to nothing beside the decompressor).
class WinZipAesReader final : public Reader {
public:
    WinZipAesReader(Reader& raw, std::uint64_t dataLen) : raw_(raw), left_(dataLen), keyStream_(kKeyStreamBytes) {}
    ~WinZipAesReader() override {
        {
            // The flag is set under the lock so that the worker cannot miss it between testing its
            // condition and going to sleep. The join must come before the wiping and before the
            // members go, as a piece in progress still writes to them; that piece is finished
            // first.
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
        wipeSecret(keyStream_.data(), keyStream_.size());
        for (auto& p : pieces_) wipeSecret(p.data.data(), p.data.size());
    }

    // Must succeed before the first read. The cipher is picked by key length: 16 or 24 bytes,
    // anything else being taken as 32.
    Status init(std::span<const unsigned char> aesKey, std::span<const unsigned char> macKey) {
        // ECB is the building block here because the counter runs little-endian, while OpenSSL's
        // own CTR mode counts big-endian. The counter blocks are encrypted as they are and the
        // result is XORed onto the data.
        const EVP_CIPHER* cipher = aesKey.size() == 16   ? EVP_aes_128_ecb()
                                   : aesKey.size() == 24 ? EVP_aes_192_ecb()
                                                         : EVP_aes_256_ecb();
        cipher_.reset(EVP_CIPHER_CTX_new());
        if (!cipher_ || EVP_EncryptInit_ex(cipher_.get(), cipher, nullptr, aesKey.data(), nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(cipher_.get(), 0) != 1)
            return Error("zip: AES is not available");
        EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!mac) return Error("zip: HMAC is not available");
        mac_.reset(EVP_MAC_CTX_new(mac));
        // The context holds its own reference to the algorithm, so this one can be released at
        // once, even if making the context failed.
        EVP_MAC_free(mac);
        char digest[] = "SHA1";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
        if (!mac_ || EVP_MAC_init(mac_.get(), macKey.data(), macKey.size(), params) != 1)
            return Error("zip: HMAC is not available");
        return Ok;
    }

    Result<size_t> read(std::span<char> buf) override {
        if (buf.empty()) return size_t{0};
        if (!started_) {
            started_ = true;
            // The last look the caller takes at left_ before a worker may own it. Above 2 MiB all
            // three places are sized before the thread starts; below, one place is reused. An
            // entry of 1.5 MiB is thus given as 1 MiB and then 0.5 MiB, the code being compared
            // before the second.
            if (left_ > 2 * kPiece) {
                for (auto& p : pieces_) p.data.resize(kPiece);
                worker_ = std::thread([this] { work(); });
            } else {
                pieces_[0].data.resize(static_cast<size_t>(std::min<std::uint64_t>(kPiece, left_)));
            }
        }
        // Both are 0 at first, so the first read fetches a piece. At the end or after an error
        // they stay equal, and each later read asks again and gets the same answer.
        if (at_ == taken_.size) {
            auto next = nextPiece();
            if (!next) return next.takeError();
            if (!*next) return size_t{0};
        }
        const size_t n = std::min(buf.size(), taken_.size - at_);
        // No lock is needed: the worker does not write to this place until nextPiece gives it
        // back.
        std::memcpy(buf.data(), pieces_[taken_.index].data.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    static constexpr size_t kPiece = 1 << 20;
    static constexpr size_t kPieces = 3;
    struct Piece {
        std::vector<char> data;
    };
    // A filled place: its index in pieces_ and the bytes in it, fewer than kPiece when the last
    // piece is short.
    struct Ready {
        size_t index = 0;
        size_t size = 0;
    };

    // The next piece, in turn; false at the end of the data. The piece given
    // before goes back to the worker.
    Result<bool> nextPiece() {
        // A worker that has finished stays joinable until the destructor joins it, so an entry
        // begun with a worker keeps to the branch below.
        if (!worker_.joinable()) {
            // Short data: done here, one piece at a time.
            if (failed_) return *failed_;
            if (left_ == 0) return false;
            auto piece = fill(0);
            if (!piece) {
                failed_ = piece.error();
                return piece.takeError();
            }
            taken_ = {0, *piece};
            at_ = 0;
            return true;
        }
        std::unique_lock lock(mu_);
        if (holding_) {
            holding_ = false;
            ++free_;
            changed_.notify_all();
        }
        changed_.wait(lock, [&] { return !ready_.empty() || failed_ || ended_; });
        // Finished pieces go out before an error or the end is reported, so the caller meets a
        // failure at its place in the data.
        if (!ready_.empty()) {
            taken_ = ready_.front();
            ready_.erase(ready_.begin());
            holding_ = true;
            at_ = 0;
            return true;
        }
        if (failed_) return *failed_;
        return false;
    }

    // Reads, authenticates and decrypts the next piece into pieces_[index];
    // at the data's end the code is compared first. Gives its size.
    Result<size_t> fill(size_t index) {
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kPiece, left_));
        std::span<char> piece(pieces_[index].data.data(), want);
        // The order matters: the code covers the encrypted bytes and decryption is done in place,
        // so the MAC must see the piece first. The last piece is decrypted only after checkCode
        // accepts it.
        if (auto err = readExactly(raw_, piece)) return *err;
        if (EVP_MAC_update(mac_.get(), reinterpret_cast<const unsigned char*>(piece.data()), want) != 1)
            return Error("zip: HMAC failed");
        left_ -= want;
        if (left_ == 0) {
            if (auto err = checkCode()) return *err;
        }
        xorKeyStream(piece);
        return want;
    }

    // The worker: pieces in turn into free places, until the end, an error or the reader goes.
    void work() {
        size_t next = 0;
        for (;;) {
            {
                std::unique_lock lock(mu_);
                changed_.wait(lock, [&] { return stop_ || free_ > 0; });
                if (stop_) return;
                --free_;
            }
            // Filled without the lock, so the caller can take finished pieces meanwhile. The place
            // is already counted out of free_, and left_, the cipher and the MAC are the worker's
            // alone.
            auto piece = fill(next);
            std::lock_guard lock(mu_);
            if (!piece) {
                failed_ = piece.takeError();
            } else {
                ready_.push_back({next, *piece});
                // Places are filled and given back in the same rotation, 0, 1, 2, 0, so when free_
                // is above zero the next index is a free one.
                next = (next + 1) % kPieces;
                ended_ = left_ == 0;
            }
            changed_.notify_all();
            if (failed_ || ended_) return;
        }
    }

    Status checkCode() {
        char stored[kAesMacLen];
        if (auto err = readExactly(raw_, stored)) return err;
        unsigned char full[EVP_MAX_MD_SIZE];
        size_t len = 0;
        // HMAC-SHA1 gives 20 bytes, of which the entry stores the first 10. Finalising ends the
        // MAC, so this runs once, after the last data byte.
        if (EVP_MAC_final(mac_.get(), full, &len, sizeof full) != 1 || len < kAesMacLen)
            return Error("zip: HMAC failed");
        if (CRYPTO_memcmp(full, stored, kAesMacLen) != 0)
            return Error("zip: authentication code mismatch (the entry is damaged or was changed)");
        return Ok;
    }

    // Counter mode with the counter little-endian from 1; the key stream is
    // made 64 KiB at a time by encrypting a run of counter blocks.
    void xorKeyStream(std::span<char> data) {
        size_t done = 0;
        while (done < data.size()) {
            // Unused key stream carries over from call to call. A full 1 MiB piece takes exactly
            // 16 refills.
            if (streamPos_ == streamLen_) refill();
            const size_t n = std::min(data.size() - done, streamLen_ - streamPos_);
            char* d = data.data() + done;
            const unsigned char* k = keyStream_.data() + streamPos_;
            size_t i = 0;
            for (; i + 8 <= n; i += 8) {
                std::uint64_t a, b;
                std::memcpy(&a, d + i, 8);
                std::memcpy(&b, k + i, 8);
                a ^= b;
                std::memcpy(d + i, &a, 8);
            }
            for (; i < n; ++i) d[i] = static_cast<char>(d[i] ^ k[i]);
            streamPos_ += n;
            done += n;
        }
    }

    void refill() {
        constexpr size_t blocks = kKeyStreamBytes / kAesBlock;
        unsigned char* p = keyStream_.data();
        for (size_t i = 0; i < blocks; ++i) {
            unsigned char* block = p + i * kAesBlock;
            // The counter goes on across refills: the first makes blocks 1 to 4096, the second
            // starts at 4097. Its low byte comes first, so block 258 begins 02 01.
            const std::uint64_t c = ++counter_;
            for (int b = 0; b < 8; ++b) block[b] = static_cast<unsigned char>(c >> (8 * b));
            std::memset(block + 8, 0, 8);
        }
        int out = 0;
        (void)EVP_EncryptUpdate(cipher_.get(), p, &out, p, static_cast<int>(blocks * kAesBlock));  // ECB cannot fail
        streamPos_ = 0;
        streamLen_ = blocks * kAesBlock;
    }

    Reader& raw_;
    std::uint64_t left_;  // encrypted bytes not yet read (the worker's, once it runs)
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher_;
    std::unique_ptr<EVP_MAC_CTX, MacFree> mac_;
    std::vector<unsigned char> keyStream_;
    size_t streamPos_ = 0, streamLen_ = 0;
    std::uint64_t counter_ = 0;
    std::array<Piece, kPieces> pieces_;
    // The caller's piece and how far it has been read.
    Ready taken_;
    size_t at_ = 0;
    bool started_ = false;
    std::thread worker_;
    // Shared with the worker.
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Ready> ready_;
    // Places neither filled, being filled nor held by the caller.
    size_t free_ = kPieces;
    bool holding_ = false;
    bool ended_ = false;
    bool stop_ = false;
    std::optional<Error> failed_;
};

Result<std::unique_ptr<Reader>> openPkware(const ZipEntry& entry, Reader& raw, const ArchivePassword& password) {
    if (entry.compressedSize < kPkwareHeaderLen) return Error("zip: encrypted entry is shorter than its encryption header");
    char header[kPkwareHeaderLen];
    if (auto err = readExactly(raw, header)) return *err;
    ZipCryptoKeys keys(password.utf8());
    // This also moves the keys past the header, and the reader must start from that state.
    keys.decrypt(header);
    // The last byte repeats the CRC's high byte, or the time's when the sizes
    // and CRC follow the data.
    const auto check = static_cast<std::uint8_t>(header[kPkwareHeaderLen - 1]);
    // A CRC of 0x12345678 expects 0x12. With a single byte to compare, about one wrong password in
    // 256 gets past this test.
    const auto expected = static_cast<std::uint8_t>((entry.flags & 0x8) ? entry.modTime >> 8 : entry.crc32 >> 24);
    if (check != expected) return wrongPassword();
    return std::unique_ptr<Reader>(std::make_unique<ZipCryptoReader>(raw, keys));
}

Result<std::unique_ptr<Reader>> openWinZipAes(const ZipEntry& entry, Reader& raw, const ArchivePassword& password) {
    // Needs a strength of 1 to 3, the most the salt and key buffers below can hold. Strength 3
    // gives a 32-byte key, a 16-byte salt and 66 derived bytes: cipher key, MAC key, then
    // verifier.
    const size_t keyLen = 8 + 8 * static_cast<size_t>(entry.aesStrength);  // 16, 24, 32
    const size_t saltLen = keyLen / 2;
    if (entry.compressedSize < saltLen + kAesVerifierLen + kAesMacLen)
        return Error("zip: encrypted entry is shorter than its encryption header");
    unsigned char salt[16];
    char verifier[kAesVerifierLen];
    if (auto err = readExactly(raw, std::span<char>(reinterpret_cast<char*>(salt), saltLen))) return *err;
    if (auto err = readExactly(raw, verifier)) return *err;
    unsigned char keys[2 * 32 + kAesVerifierLen];
    const size_t derived = 2 * keyLen + kAesVerifierLen;
    const std::string& pw = password.utf8();
    if (PKCS5_PBKDF2_HMAC_SHA1(pw.data(), static_cast<int>(pw.size()), salt, static_cast<int>(saltLen), kAesIterations,
                               static_cast<int>(derived), keys) != 1)
        return Error("zip: key derivation failed");
    struct Wipe {
        unsigned char* p;
        size_t n;
        ~Wipe() { wipeSecret(p, n); }
    } wipeKeys{keys, sizeof keys};
    if (std::memcmp(keys + 2 * keyLen, verifier, kAesVerifierLen) != 0) return wrongPassword();
    // What is left between header and code; the size test above keeps this from wrapping. With
    // strength 3, 128 stored bytes hold 128 - 16 - 2 - 10 = 100 of data.
    auto reader = std::make_unique<WinZipAesReader>(raw, entry.compressedSize - saltLen - kAesVerifierLen - kAesMacLen);
    if (auto err = reader->init({keys, keyLen}, {keys + keyLen, keyLen})) return *err;
    return std::unique_ptr<Reader>(std::move(reader));
}

}  // namespace

std::optional<ZipAesField> findZipAesField(std::span<const char> extraFields) {
    ByteCursor extra(extraFields);
    while (extra.remaining() >= 4) {
        const std::uint16_t id = extra.u16();
        const size_t len = extra.u16();
        // A length running past the end stops the search. The first AES field decides: if it is
        // too short or holds unexpected values, no later one is tried.
        if (len > extra.remaining()) break;
        ByteCursor f = extra.sub(len);
        if (id != kAesFieldId) continue;
        if (len < 7) return std::nullopt;
        ZipAesField field;
        field.version = f.u16();
        const std::uint8_t vendor0 = f.u8(), vendor1 = f.u8();
        field.strength = f.u8();
        field.method = f.u16();
        if ((field.version != 1 && field.version != 2) || vendor0 != 'A' || vendor1 != 'E' || field.strength < 1 ||
            field.strength > 3)
            return std::nullopt;
        return field;
    }
    return std::nullopt;
}

Result<std::unique_ptr<Reader>> openZipDecryption(const ZipEntry& entry, Reader& raw, const ArchivePassword& password) {
    if (!password.given()) return passwordRequired();
    if (entry.aesStrength != 0) return openWinZipAes(entry, raw, password);
    return openPkware(entry, raw, password);
}

ZipCryptoKeys::ZipCryptoKeys(std::string_view password) {
    for (char c : password) update(static_cast<std::uint8_t>(c));
}

// Copies are made when a reader is built, and each wipes itself.
ZipCryptoKeys::~ZipCryptoKeys() { wipeSecret(this, sizeof *this); }

void ZipCryptoKeys::update(std::uint8_t plain) {
    // The order is part of the cipher: k1_ takes the new k0_, and k2_ the top byte of the new k1_.
    k0_ = crcByte(k0_, plain);
    k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
    k2_ = crcByte(k2_, static_cast<std::uint8_t>(k1_ >> 24));
}

void ZipCryptoKeys::decrypt(std::span<char> data) {
    for (char& c : data) {
        // t fits 16 bits, so the product fits 32. If k2_ is 0x10, t is 18 and 18 * 19 = 342,
        // giving key byte 1. The keys then advance by the plain byte, not the encrypted one.
        const std::uint32_t t = (k2_ | 2) & 0xFFFF;
        const auto plain = static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ ((t * (t ^ 1)) >> 8));
        update(plain);
        c = static_cast<char>(plain);
    }
}

}  // namespace cratelens
