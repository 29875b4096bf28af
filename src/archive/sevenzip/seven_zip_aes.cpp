/*
 * Decrypts AES-256-CBC data of 7z archives with a key derived from the password and the coder's
 * properties. A caller first parses the properties into salt, IV and round count, then gets the
 * key, which AesKeys remembers for the next folder with the same salt and power. The key and IV
 * then go either to a stage that decrypts a stream front to back, or to a view that decrypts at
 * whatever offset it is asked for. Both turn OpenSSL's padding off and cut the output at the plain
 * size they were given. Buffers that held the password, the key or the stage's plain bytes are
 * wiped after use.
 */
#include "archive/sevenzip/seven_zip_aes.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace cratelens::sevenzip {

namespace {

constexpr unsigned kNoStretching = 0x3F;
constexpr size_t kBlock = 16;
constexpr size_t kStageBuffer = 256 * 1024;

// UTF-8 (checked where the password came in) as UTF-16LE.
std::vector<std::uint8_t> utf16le(const std::string& utf8) {
    std::vector<std::uint8_t> out;
    out.reserve(utf8.size() * 2);
    // Appends one UTF-16 code unit, low byte first.
    auto put = [&out](std::uint32_t u) {
        out.push_back(static_cast<std::uint8_t>(u));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // The lead byte gives the sequence's length, and the mask below keeps its payload bits:
        // for three bytes 0x7F >> 3 = 0x0F.
        const size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        std::uint32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (size_t k = 1; k < len && i + k < utf8.size(); ++k)
            cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            // Code points past 0xFFFF become a surrogate pair: U+1F600 leaves 0xF600, which gives
            // 0xD83D and 0xDE00.
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

class AesCbcStage final : public Reader {
public:
    AesCbcStage(std::unique_ptr<Reader> source, std::uint64_t outSize)
        : source_(std::move(source)), left_(outSize), buffer_(kStageBuffer) {}
    // Decryption is in place, so the buffer still holds plain bytes at the end.
    ~AesCbcStage() override { wipeSecret(buffer_.data(), buffer_.size()); }

    // Must succeed before the first read, since fill() uses the context. With padding left on,
    // OpenSSL would hold back the last block of an update, and fill()'s check that out equals
    // whole would fail.
    Status init(const AesKey& key, const std::array<std::uint8_t, 16>& iv) {
        ctx_.reset(EVP_CIPHER_CTX_new());
        if (!ctx_ || EVP_DecryptInit_ex(ctx_.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) != 1)
            return Error("7z: AES is not available");
        return Ok;
    }

    // May give fewer bytes than asked for. Zero means the end (or an empty buf), because a
    // successful fill() leaves at least one block.
    Result<size_t> read(std::span<char> buf) override {
        if (left_ == 0 || buf.empty()) return size_t{0};
        if (pos_ == end_) {
            if (auto err = fill()) return *err;
        }
        const size_t n = static_cast<size_t>(std::min<std::uint64_t>({buf.size(), end_ - pos_, left_}));
        std::memcpy(buf.data(), buffer_.data() + pos_, n);
        pos_ += n;
        left_ -= n;
        return n;
    }

private:
    // Whole blocks read and decrypted in place.
    Status fill() {
        // Called only once the decrypted bytes are used up, as the buffer is overwritten. If 100
        // bytes arrived last time, 96 were decrypted and 4 carried; those 4 move to the front and
        // reading goes on behind them.
        size_t got = carried_;
        std::memmove(buffer_.data(), buffer_.data() + end_, carried_);
        while (got < kBlock) {
            auto n = source_->read({reinterpret_cast<char*>(buffer_.data()) + got, buffer_.size() - got});
            if (!n) return n.error();
            if (*n == 0) return Error("7z: encrypted data ends early");
            got += *n;
        }
        const size_t whole = got - got % kBlock;
        carried_ = got - whole;
        int out = 0;
        // The context keeps the last ciphertext block as the next call's IV, so the chain goes on
        // across fills although the ciphertext here is overwritten.
        if (EVP_DecryptUpdate(ctx_.get(), buffer_.data(), &out, buffer_.data(), static_cast<int>(whole)) != 1 ||
            static_cast<size_t>(out) != whole)
            return Error("7z: AES failed");
        pos_ = 0;
        end_ = whole;
        return Ok;
    }

    std::unique_ptr<Reader> source_;
    std::uint64_t left_;
    std::vector<std::uint8_t> buffer_;
    size_t pos_ = 0, end_ = 0, carried_ = 0;  // carried_: bytes of a partial block after end_
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx_;
};

// Random access without state shared between reads: each call has its own buffer and cipher
// context, and the members stay unchanged after construction.
class AesCbcView final : public PackedBytes {
public:
    AesCbcView(File& file, std::uint64_t offset, std::uint64_t plainSize, const AesKey& key,
               const std::array<std::uint8_t, 16>& iv)
        : file_(file), offset_(offset), plainSize_(plainSize), key_(key), iv_(iv) {}
    ~AesCbcView() override { wipeSecret(key_.data(), key_.size()); }

    Status preadExact(std::span<char> buf, std::uint64_t offset) const override {
        // Compared by subtraction, so that a huge offset cannot overflow the sum.
        if (offset > plainSize_ || buf.size() > plainSize_ - offset) return Error("7z: encrypted data ends early");
        if (buf.empty()) return Ok;
        // The blocks that hold [offset, offset + size), and the one before as the IV.
        const std::uint64_t first = offset / kBlock * kBlock;
        // For 10 bytes at offset 40: first = 32, end = 64, from = 16. 48 bytes are read; the first
        // 16 serve as IV, 32 are decrypted, and the copy starts 8 bytes into them.
        const std::uint64_t end = (offset + buf.size() + kBlock - 1) / kBlock * kBlock;
        const std::uint64_t from = first == 0 ? 0 : first - kBlock;
        std::vector<std::uint8_t> cipher(static_cast<size_t>(end - from));
        if (auto err = file_.preadExact({reinterpret_cast<char*>(cipher.data()), cipher.size()}, offset_ + from))
            return *err;
        // The first block has no ciphertext before it and takes the IV from the properties.
        const std::uint8_t* iv = first == 0 ? iv_.data() : cipher.data();
        std::uint8_t* blocks = cipher.data() + (first - from);
        const int size = static_cast<int>(end - first);
        std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
        int out = 0;
        // In place, as the stage does.
        if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key_.data(), iv) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
            EVP_DecryptUpdate(ctx.get(), blocks, &out, blocks, size) != 1 || out != size)
            return Error("7z: AES failed");
        std::memcpy(buf.data(), blocks + (offset - first), buf.size());
        return Ok;
    }

private:
    File& file_;
    std::uint64_t offset_;
    std::uint64_t plainSize_;
    AesKey key_;
    std::array<std::uint8_t, 16> iv_;
};

}  // namespace

Result<AesProperties> parseAesProperties(std::span<const std::uint8_t> props) {
    AesProperties p;
    if (props.empty()) return Error("7z: unsupported 7zAES properties");
    const std::uint8_t b0 = props[0];
    p.cyclesPower = b0 & 0x3F;
    if (p.cyclesPower != kNoStretching && p.cyclesPower > kMaxAesCyclesPower)
        return Error("7z: unsupported 7zAES properties (too many rounds)");
    if ((b0 & 0xC0) == 0) return p;
    if (props.size() < 2) return Error("7z: unsupported 7zAES properties");
    // Bytes 0x53 0x07 mean power 19, no salt and an IV of 1 + 7 = 8 bytes, so 10 bytes in total.
    // Either size is at most 16, which p.iv can hold; a shorter IV keeps zeros at its end.
    const size_t saltSize = ((b0 >> 7) & 1) + (props[1] >> 4);
    const size_t ivSize = ((b0 >> 6) & 1) + (props[1] & 0x0F);
    if (props.size() != 2 + saltSize + ivSize) return Error("7z: unsupported 7zAES properties");
    p.salt.assign(props.begin() + 2, props.begin() + 2 + static_cast<std::ptrdiff_t>(saltSize));
    std::copy_n(props.begin() + 2 + static_cast<std::ptrdiff_t>(saltSize), ivSize, p.iv.begin());
    return p;
}

AesKey deriveAesKey(const std::string& password, const AesProperties& props) {
    std::vector<std::uint8_t> pw = utf16le(password);
    AesKey key{};
    if (props.cyclesPower == kNoStretching) {
        size_t at = 0;
        // Salt, then password, cut off at 32 bytes; what they do not fill stays zero.
        for (size_t i = 0; i < props.salt.size() && at < key.size(); ++i) key[at++] = props.salt[i];
        for (size_t i = 0; i < pw.size() && at < key.size(); ++i) key[at++] = pw[i];
        wipeSecret(pw.data(), pw.size());
        return key;
    }
    // The rounds hashed as one long message: many of them laid out in a
    // buffer at a time, each with its counter.
    const size_t round = props.salt.size() + pw.size() + 8;
    const std::uint64_t rounds = std::uint64_t{1} << props.cyclesPower;
    // With no salt and eight ASCII characters a round takes 16 + 8 = 24 bytes, so 2730 fit. At
    // least one is laid out even when a single round exceeds 64 KiB.
    const size_t perBuffer = std::max<size_t>(1, 64 * 1024 / round);
    std::vector<std::uint8_t> buf(perBuffer * round);
    // Salt and password are the same in every round, so they are copied once and only the counters
    // change between updates.
    for (size_t r = 0; r < perBuffer; ++r) {
        std::copy(props.salt.begin(), props.salt.end(), buf.begin() + static_cast<std::ptrdiff_t>(r * round));
        std::copy(pw.begin(), pw.end(), buf.begin() + static_cast<std::ptrdiff_t>(r * round + props.salt.size()));
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    for (std::uint64_t done = 0; done < rounds;) {
        // The last buffer may be partly used: 2^19 rounds at 2730 each leave 128 for it.
        const size_t n = static_cast<size_t>(std::min<std::uint64_t>(perBuffer, rounds - done));
        for (size_t r = 0; r < n; ++r) {
            // The counter runs on across buffers and is stored little-endian: 2730 becomes AA 0A
            // and six zero bytes.
            std::uint64_t counter = done + r;
            std::uint8_t* c = buf.data() + r * round + round - 8;
            for (int b = 0; b < 8; ++b) c[b] = static_cast<std::uint8_t>(counter >> (8 * b));
        }
        EVP_DigestUpdate(md, buf.data(), n * round);
        done += n;
    }
    unsigned len = 0;
    EVP_DigestFinal_ex(md, key.data(), &len);
    EVP_MD_CTX_free(md);
    wipeSecret(buf.data(), buf.size());
    wipeSecret(pw.data(), pw.size());
    return key;
}

AesKeys::~AesKeys() { wipeSecret(lastKey_.data(), lastKey_.size()); }

// Returns a copy, which the caller has to wipe itself. The remembered key is replaced without a
// lock, so calls on one object must not overlap.
Result<AesKey> AesKeys::keyFor(const AesProperties& props) {
    if (!password_.given()) return Error::passwordRequired("7z: the data are encrypted and no password was given");
    // The IV is not compared, because it does not enter the key.
    if (!last_ || last_->first != props.cyclesPower || last_->second != props.salt) {
        lastKey_ = deriveAesKey(password_.utf8(), props);
        last_.emplace(props.cyclesPower, props.salt);
    }
    return lastKey_;
}

Result<std::unique_ptr<Reader>> makeAesCbcStage(std::unique_ptr<Reader> source, const AesKey& key,
                                                const std::array<std::uint8_t, 16>& iv, std::uint64_t outSize) {
    auto stage = std::make_unique<AesCbcStage>(std::move(source), outSize);
    if (auto err = stage->init(key, iv)) return *err;
    return std::unique_ptr<Reader>(std::move(stage));
}

Result<std::shared_ptr<const PackedBytes>> makeAesCbcView(File& file, std::uint64_t offset, std::uint64_t cipherSize,
                                                          const AesKey& key, const std::array<std::uint8_t, 16>& iv,
                                                          std::uint64_t plainSize) {
    // The plain size is rounded up to whole blocks: 40 bytes need 48 of ciphertext. This keeps the
    // view's rounded-up reads within the ciphertext.
    if (cipherSize % kBlock != 0 || (plainSize + kBlock - 1) / kBlock * kBlock > cipherSize)
        return Error("7z: the encrypted data's size does not match their unpacked size");
    return std::shared_ptr<const PackedBytes>(std::make_shared<AesCbcView>(file, offset, plainSize, key, iv));
}

}  // namespace cratelens::sevenzip
