#pragma once
// A bounds-checked reader of little-endian fields over bytes held in memory
// (a header, a record). A read past the end gives zero and marks the cursor
// truncated, and every read after it does the same, so a parser can read a
// record's fields one after another and ask once, at the end, whether they
// were all there.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace cratelens {

class ByteCursor {
public:
    ByteCursor() = default;
    explicit ByteCursor(std::span<const char> bytes)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}
    explicit ByteCursor(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}
    explicit ByteCursor(std::string_view bytes) : ByteCursor(std::span<const char>(bytes.data(), bytes.size())) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(fixed(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(fixed(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(fixed(4)); }
    std::uint64_t u64() { return fixed(8); }

    // The next n bytes as they are; empty (and truncated) when fewer are left.
    std::span<const char> bytes(size_t n) {
        if (!has(n)) return {};
        const char* p = reinterpret_cast<const char*>(data_ + pos_);
        pos_ += n;
        return {p, n};
    }
    std::string_view text(size_t n) {
        auto b = bytes(n);
        return {b.data(), b.size()};
    }
    // A cursor over the next n bytes, which this one steps past.
    ByteCursor sub(size_t n) {
        auto b = bytes(n);
        ByteCursor inner(b);
        inner.truncated_ = truncated_;
        return inner;
    }
    void skip(size_t n) {
        if (has(n)) pos_ += n;
    }

    size_t remaining() const { return size_ - pos_; }
    size_t position() const { return pos_; }
    // A read asked for more than was left (the cursor then stands at the end).
    bool truncated() const { return truncated_; }

private:
    bool has(size_t n) {
        if (!truncated_ && n <= size_ - pos_) return true;
        truncated_ = true;
        pos_ = size_;
        return false;
    }
    std::uint64_t fixed(size_t n) {
        if (!has(n)) return 0;
        std::uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= std::uint64_t(data_[pos_ + i]) << (8 * i);
        pos_ += n;
        return v;
    }

    const unsigned char* data_ = nullptr;
    size_t size_ = 0;
    size_t pos_ = 0;
    bool truncated_ = false;
};

}  // namespace cratelens
