#include "archive/codecs/bzip2_block_decoder.hpp"

#include <isa-l/crc.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace cratelens {

namespace {

constexpr unsigned kMaxGroups = 6;
constexpr unsigned kMaxAlpha = 258;
constexpr unsigned kMaxCodeLen = 20;
constexpr unsigned kGroupSize = 50;
constexpr unsigned kMaxSelectors = 18002;  // more are read but not used, as libbz2 does
constexpr unsigned kRunA = 0, kRunB = 1;
constexpr unsigned kFastBits = 10;  // codes this long or shorter are found in one look-up

// The block's bits, most significant first; reads may run past the end into
// the caller's padding, and `over()` tells when they did.
class BitReader {
public:
    BitReader(const std::uint8_t* data, std::uint64_t pos, std::uint64_t end) : data_(data), pos_(pos), end_(end) {}
    // The next `n` bits (1 to 32) without taking them.
    std::uint32_t peek(unsigned n) const {
        std::uint64_t w;
        std::memcpy(&w, data_ + pos_ / 8, 8);
        w = __builtin_bswap64(w);
        return static_cast<std::uint32_t>((w << (pos_ % 8)) >> (64 - n));
    }
    void skip(unsigned n) { pos_ += n; }
    std::uint32_t take(unsigned n) {
        const std::uint32_t v = peek(n);
        pos_ += n;
        return v;
    }
    bool over() const { return pos_ > end_; }
    std::uint64_t pos() const { return pos_; }

private:
    const std::uint8_t* data_;
    std::uint64_t pos_, end_;
};

// The canonical code of one group, as bzip2 assigns it: by length, then by symbol.
struct HuffmanTable {
    std::array<std::uint16_t, 1u << kFastBits> fast{};  // symbol << 5 | length; 0 for longer codes
    std::array<std::uint32_t, kMaxCodeLen + 2> first{};  // the first code of each length
    std::array<std::uint32_t, kMaxCodeLen + 2> count{};
    std::array<std::uint32_t, kMaxCodeLen + 2> offset{};  // where each length's symbols begin in `sorted`
    std::array<std::uint16_t, kMaxAlpha> sorted{};
    unsigned maxLen = 0;

    bool build(const std::uint8_t* lengths, unsigned alphaSize) {
        count.fill(0);
        fast.fill(0);
        for (unsigned s = 0; s < alphaSize; ++s) ++count[lengths[s]];
        std::uint32_t code = 0, at = 0;
        maxLen = 0;
        for (unsigned n = 1; n <= kMaxCodeLen; ++n) {
            first[n] = code;
            offset[n] = at;
            code += count[n];
            at += count[n];
            if (count[n]) {
                maxLen = n;
                if (code > (1u << n)) return false;  // more codes than the length allows
            }
            code <<= 1;
        }
        std::array<std::uint32_t, kMaxCodeLen + 2> fill = offset;
        for (unsigned s = 0; s < alphaSize; ++s) sorted[fill[lengths[s]]++] = static_cast<std::uint16_t>(s);
        for (unsigned n = 1; n <= std::min(kMaxCodeLen, kFastBits); ++n)
            for (std::uint32_t k = 0; k < count[n]; ++k) {
                const std::uint32_t c = (first[n] + k) << (kFastBits - n);
                const auto entry = static_cast<std::uint16_t>(sorted[offset[n] + k] << 5 | n);
                std::fill(fast.begin() + c, fast.begin() + c + (1u << (kFastBits - n)), entry);
            }
        return true;
    }

    // The next symbol, or kMaxAlpha when no code matches.
    unsigned decode(BitReader& in) const {
        const std::uint16_t e = fast[in.peek(kFastBits)];
        if (e) {
            in.skip(e & 31);
            return e >> 5;
        }
        const std::uint32_t bits = in.peek(kMaxCodeLen);
        for (unsigned n = kFastBits + 1; n <= maxLen; ++n) {
            const std::uint32_t c = bits >> (kMaxCodeLen - n);
            if (c - first[n] < count[n]) {
                in.skip(n);
                return sorted[offset[n] + (c - first[n])];
            }
        }
        return kMaxAlpha;
    }
};

// Undoes the initial run-length coding (four equal bytes, then a count of
// more) from `bwt` into `out`; false when the data exceed `maxOut`.
bool undoRuns(const std::uint8_t* in, size_t n, size_t maxOut, std::vector<char>& out) {
    size_t size = out.size();
    const size_t base = size;
    out.resize(base + std::min(maxOut, n + n / 4 + 64));
    int last = -1;
    unsigned same = 0;
    for (size_t i = 0; i < n; ++i) {
        const std::uint8_t b = in[i];
        const size_t want = same == 4 ? b : 1;
        if (size + want > out.size()) {
            if (size + want - base > maxOut) return false;
            out.resize(std::min(base + maxOut, std::max(out.size() * 2, size + want)));
        }
        if (same == 4) {
            std::memset(out.data() + size, last, want);
            size += want;
            same = 0;
            last = -1;
            continue;
        }
        out[size++] = static_cast<char>(b);
        if (b == last) {
            ++same;
        } else {
            last = b;
            same = 1;
        }
    }
    out.resize(size);
    return true;
}

}  // namespace

Bzip2BlockOutcome decodeBzip2Block(const std::uint8_t* data, std::uint64_t startBit, std::uint64_t endBit,
                                   unsigned level, std::uint32_t crc, size_t maxOut, std::vector<char>& out,
                                   Bzip2BlockScratch& scratch) {
    constexpr auto leftOver = Bzip2BlockOutcome::LeftOver;
    BitReader in(data, startBit + 48 + 32, endBit);
    if (in.take(1)) return leftOver;  // randomised
    const std::uint32_t origin = in.take(24);

    // The byte values used, in 16 ranges of 16.
    std::array<std::uint8_t, 256> used{};
    unsigned nUsed = 0;
    const std::uint32_t ranges = in.take(16);
    for (unsigned r = 0; r < 16; ++r) {
        if (!(ranges & (0x8000u >> r))) continue;
        const std::uint32_t bytes = in.take(16);
        for (unsigned j = 0; j < 16; ++j)
            if (bytes & (0x8000u >> j)) used[nUsed++] = static_cast<std::uint8_t>(r * 16 + j);
    }
    if (nUsed == 0) return leftOver;
    const unsigned alphaSize = nUsed + 2;

    const unsigned nGroups = in.take(3);
    const unsigned nSelectors = in.take(15);
    if (nGroups < 2 || nGroups > kMaxGroups || nSelectors < 1) return leftOver;
    std::vector<std::uint8_t> selectors(std::min(nSelectors, kMaxSelectors));
    {
        std::array<std::uint8_t, kMaxGroups> order{0, 1, 2, 3, 4, 5};
        for (unsigned i = 0; i < nSelectors; ++i) {
            unsigned j = 0;
            if (in.over()) return leftOver;
            while (in.take(1)) {
                if (++j >= nGroups || in.over()) return leftOver;
            }
            const std::uint8_t g = order[j];
            std::memmove(order.data() + 1, order.data(), j);
            order[0] = g;
            if (i < selectors.size()) selectors[i] = g;
        }
    }

    std::array<HuffmanTable, kMaxGroups> tables;
    for (unsigned t = 0; t < nGroups; ++t) {
        std::array<std::uint8_t, kMaxAlpha> lengths{};
        int len = static_cast<int>(in.take(5));
        for (unsigned s = 0; s < alphaSize; ++s) {
            for (;;) {
                if (len < 1 || len > static_cast<int>(kMaxCodeLen) || in.over()) return leftOver;
                if (!in.take(1)) break;
                len += in.take(1) ? -1 : 1;
            }
            lengths[s] = static_cast<std::uint8_t>(len);
        }
        if (!tables[t].build(lengths.data(), alphaSize)) return leftOver;
    }

    // The symbols: move-to-front indexes, runs of the front byte, the end.
    const std::uint32_t maxBlock = level * 100000u;
    scratch.next.resize(maxBlock);
    std::uint32_t* tt = scratch.next.data();
    std::array<std::uint32_t, 256> counts{};
    std::array<std::uint8_t, 256> mtf;
    for (unsigned k = 0; k < 256; ++k) mtf[k] = static_cast<std::uint8_t>(k);
    const unsigned endOfBlock = nUsed + 1;
    std::uint32_t n = 0;
    unsigned group = 0, left = 0;
    const HuffmanTable* table = nullptr;
    std::uint32_t run = 0, runWeight = 1;
    for (;;) {
        if (left == 0) {
            if (group >= selectors.size() || in.over()) return leftOver;
            table = &tables[selectors[group++]];
            left = kGroupSize;
        }
        --left;
        const unsigned sym = table->decode(in);
        if (sym <= kRunB) {
            if (runWeight >= (1u << 21)) return leftOver;
            run += (sym + 1) * runWeight;
            runWeight <<= 1;
            continue;
        }
        if (run) {
            const std::uint8_t b = used[mtf[0]];
            if (run > maxBlock - n) return leftOver;
            counts[b] += run;
            for (std::uint32_t k = 0; k < run; ++k) tt[n++] = b;
            run = 0;
            runWeight = 1;
        }
        if (sym == endOfBlock) break;
        if (sym >= alphaSize || n >= maxBlock) return leftOver;
        const unsigned idx = sym - 1;
        const std::uint8_t front = mtf[idx];
        std::memmove(mtf.data() + 1, mtf.data(), idx);
        mtf[0] = front;
        const std::uint8_t b = used[front];
        ++counts[b];
        tt[n++] = b;
    }
    if (in.pos() != endBit || origin >= n) return leftOver;

    // Links both ways: the byte at i sorts to position j; `tt[j]` leads on
    // to i, and `prev[i]` back to j.
    scratch.prev.resize(n);
    std::uint32_t* prev = scratch.prev.data();
    std::array<std::uint32_t, 256> starts;
    std::uint32_t sum = 0;
    for (unsigned b = 0; b < 256; ++b) {
        starts[b] = sum;
        sum += counts[b];
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t b = tt[i] & 0xFF;
        const std::uint32_t j = starts[b]++;
        tt[j] |= i << 8;
        prev[i] = j << 8 | b;
    }

    // The walk: the first half forward from the origin, the second backward
    // from the last byte, one step of each in turn.
    scratch.bwt.resize(n);
    std::uint8_t* bwt = scratch.bwt.data();
    const std::uint32_t half = n / 2;
    std::uint32_t p = tt[origin] >> 8, q = origin;
    for (std::uint32_t k = 0; k < half; ++k) {
        const std::uint32_t v = tt[p], w = prev[q];
        bwt[k] = static_cast<std::uint8_t>(v);
        bwt[n - 1 - k] = static_cast<std::uint8_t>(w);
        p = v >> 8;
        q = w >> 8;
    }
    if (n % 2) bwt[half] = static_cast<std::uint8_t>(prev[q]);

    const size_t before = out.size();
    if (!undoRuns(bwt, n, maxOut, out) ||
        crc32_ieee(0, reinterpret_cast<const unsigned char*>(out.data() + before), out.size() - before) != crc) {
        out.resize(before);
        return leftOver;
    }
    return Bzip2BlockOutcome::Decoded;
}

}  // namespace cratelens
