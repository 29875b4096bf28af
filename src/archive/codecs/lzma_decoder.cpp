/*
 * Decodes LZMA and LZMA2 into a circular window and hands the bytes out from there.
 * LzmaDecoder::read goes to State::read, which takes in chunk headers where the format has them,
 * sets a limit in the window and runs decode() until that limit is reached or the buffered input
 * gets short. decode() works on local copies of the scalars and stores them back at its end, so
 * between two reads State::v, the probabilities and the window describe the position. snapshot()
 * copies these three, and resume() builds a new decoder from them. A failed read is remembered,
 * and later reads give the same error.
 */
#include "archive/codecs/lzma_decoder.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace cratelens::lzma {

namespace {

// The probability model: one flat table of 11-bit probabilities.
constexpr unsigned kStates = 12;
constexpr unsigned kPosStatesMax = 16;
constexpr unsigned kIsMatch = 0;
constexpr unsigned kIsRep = kIsMatch + kStates * kPosStatesMax;
constexpr unsigned kIsRepG0 = kIsRep + kStates;
constexpr unsigned kIsRepG1 = kIsRepG0 + kStates;
constexpr unsigned kIsRepG2 = kIsRepG1 + kStates;
constexpr unsigned kIsRep0Long = kIsRepG2 + kStates;
constexpr unsigned kPosSlot = kIsRep0Long + kStates * kPosStatesMax;  // 4 trees of 6 bits
// Slots 4 to 13 share these 114 entries without a gap. decode() starts the tree of a slot at dist
// - slot - 1, and reverseTree() counts from 1: slot 4 (dist 4) uses entry 0, and slot 13 (dist 96)
// ends at 82 + 31 = 113.
constexpr unsigned kSpecPos = kPosSlot + 4 * 64;                      // distances of slots 4..13
constexpr unsigned kAlign = kSpecPos + 114;
constexpr unsigned kLenCoder = kAlign + 16;
// A length coder: choice, choice2, low[16][8], mid[16][8], high[256].
constexpr unsigned kLenChoice2 = 1, kLenLow = 2, kLenMid = kLenLow + 128, kLenHigh = kLenMid + 128;
constexpr unsigned kLenCoderSize = kLenHigh + 256;
constexpr unsigned kRepLenCoder = kLenCoder + kLenCoderSize;
constexpr unsigned kLiteral = kRepLenCoder + kLenCoderSize;
constexpr unsigned kMaxLcLp = 4;
// A literal context takes 0x300 entries: 0x100 for plain decoding and twice 0x100 for decoding
// against a match byte. With lc + lp at most 4 there are up to 16 contexts, so a larger sum would
// index past the table.
constexpr unsigned kProbs = kLiteral + (0x300u << kMaxLcLp);

constexpr std::uint32_t kTop = 1u << 24;
constexpr unsigned kMatchMinLen = 2;
constexpr std::uint32_t kMinDict = 4096;

// What one symbol may read at most: the decoder runs over an input buffer only
// while this much lies ahead of it (or zeros past the end, which it checks).
constexpr size_t kMaxSymbolInput = 24;
constexpr size_t kInputBuffer = 64 * 1024;
// Must stay above kMaxSymbolInput plus one: at the end of the input a symbol may still start at
// inEnd, and decode() can take one more byte after it.
constexpr size_t kInputPadding = 64;

// What kind of LZMA2 chunk the decoder is in.
enum class Chunk : std::uint8_t { Control, Lzma, Stored, End };

// The scalars of the state, as a snapshot keeps them.
struct Scalars {
    std::uint32_t magic = 0x4C5A4D31;
    std::uint32_t dictSize = 0;
    // pos is the next index to write and may equal dictSize until the following read wraps it;
    // full counts the valid bytes behind it.
    std::uint32_t pos = 0, full = 0;
    std::uint64_t total = 0;
    std::uint32_t lc = 0, lp = 0, pb = 0;
    // The rep values are distances minus one, so 0 means the byte written last.
    std::uint32_t state = 0, rep0 = 0, rep1 = 0, rep2 = 0, rep3 = 0;
    std::uint32_t remainLen = 0;
    std::uint32_t range = 0xFFFFFFFF, code = 0;
    std::uint8_t rcNeedsInit = 1;
    Chunk chunk = Chunk::Control;
    std::uint8_t needDictReset = 1, needProps = 1;
    std::uint32_t chunkUnpackedLeft = 0;
    std::uint64_t chunkPackedEnd = 0;  // LZMA chunks: where their packed bytes end
    std::uint64_t packedOffset = 0;
    std::uint8_t finished = 0;
};

Error damaged(Format f) { return Error(f == Format::Lzma2 ? "LZMA2: damaged data" : "LZMA: damaged data"); }

// Rounds up to a multiple of 16, with 4096 as the least: 5000 becomes 5008. The sum is made in 64
// bits, and the cap keeps a dictionary size near 4 GiB from rounding to a value that 32 bits
// cannot hold.
std::uint32_t windowSize(std::uint32_t dict) {
    std::uint64_t d = std::max(dict, kMinDict);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>((d + 15) & ~std::uint64_t{15}, 0xFFFFFFF0u));
}

struct Rc {
    std::uint32_t range, code;
    const std::uint8_t* in;

    // One byte is enough. Probabilities that start at 1024 stay within 31 to 2017, so splitting a
    // range of at least 1 << 24 leaves at least 8192 * 31, and a shift by 8 brings that above kTop
    // again.
    [[gnu::always_inline]] void normalize() {
        if (range < kTop) {
            range <<= 8;
            code = (code << 8) | *in++;
        }
    }
    // p is the chance of a 0 out of 2048. Each bit moves it by about 1/32 of the way toward what
    // was seen: from 1024, a 0 gives 1056 and a 1 gives 992.
    [[gnu::always_inline]] unsigned bit(std::uint16_t& p) {
        normalize();
        std::uint32_t bound = (range >> 11) * p;
        if (code < bound) {
            range = bound;
            p = static_cast<std::uint16_t>(p + ((2048 - p) >> 5));
            return 0;
        }
        range -= bound;
        code -= bound;
        p = static_cast<std::uint16_t>(p - (p >> 5));
        return 1;
    }
    // Without a branch on the bit: for the trees, whose bits do not predict.
    [[gnu::always_inline]] unsigned bitFlat(std::uint16_t& p) {
        normalize();
        std::uint32_t bound = (range >> 11) * p;
        unsigned b = code >= bound;
        std::uint32_t mask = 0u - b;
        range = (bound & ~mask) | ((range - bound) & mask);
        code -= bound & mask;
        // Aiming at 2017 instead of 2048 makes the rounding-down shift of a negative number agree
        // with bit(): at p = 2017 a 0 changes nothing, where a target of 2048 would move p to
        // 2018.
        int target = b ? 0 : 2048 - 31;
        p = static_cast<std::uint16_t>(p - ((static_cast<int>(p) - target) >> 5));
        return b;
    }
    [[gnu::always_inline]] unsigned tree(std::uint16_t* probs, unsigned bits) {
        // The leading 1 makes sym a distinct index for each prefix of bits and is taken off at the
        // end: the bits 1, 0, 1 lead through 3 and 6 to 13, and 13 - 8 gives 5.
        unsigned sym = 1;
        for (unsigned i = 0; i < bits; ++i) sym = (sym << 1) | bitFlat(probs[sym]);
        return sym - (1u << bits);
    }
    // The first bit read is the lowest one of the result, while sym still walks the tree in
    // reading order: the bits 1, 0, 0 give 1.
    [[gnu::always_inline]] unsigned reverseTree(std::uint16_t* probs, unsigned bits) {
        unsigned sym = 1, out = 0;
        for (unsigned i = 0; i < bits; ++i) {
            unsigned b = bitFlat(probs[sym]);
            sym = (sym << 1) | b;
            out |= b << i;
        }
        return out;
    }
    // Bits of equal chance, without a probability. If subtracting the halved range takes code
    // below zero, its top bit is set, the mask adds the range back and the bit is 0; otherwise it
    // is 1. The loop tests at its end, so bits must be at least 1.
    [[gnu::always_inline]] std::uint32_t direct(unsigned bits) {
        std::uint32_t out = 0;
        do {
            normalize();
            range >>= 1;
            code -= range;
            std::uint32_t mask = 0u - (code >> 31);
            code += range & mask;
            out = (out << 1) + (mask + 1);
        } while (--bits > 0);
        return out;
    }
};

// Gives 0 to 271, to which decode() adds kMatchMinLen: 0 to 7 from the low trees, 8 to 15 from the
// mid trees, both picked by posState, and 16 and up from the one high tree.
[[gnu::always_inline]] inline unsigned decodeLen(Rc& rc, std::uint16_t* lc, unsigned posState) {
    if (rc.bit(lc[0]) == 0) return rc.tree(lc + kLenLow + posState * 8, 3);
    if (rc.bit(lc[kLenChoice2]) == 0) return 8 + rc.tree(lc + kLenMid + posState * 8, 3);
    return 16 + rc.tree(lc + kLenHigh, 8);
}

}  // namespace

std::optional<LzmaProperties> LzmaProperties::fromByte(std::uint8_t byte) {
    // There are 9 * 5 * 5 = 225 codes. The byte 93 gives lc = 3, lp = 93 / 9 % 5 = 0 and pb = 93 /
    // 45 = 2.
    if (byte >= 9 * 5 * 5) return std::nullopt;
    LzmaProperties p;
    p.lc = byte % 9;
    p.lp = (byte / 9) % 5;
    p.pb = static_cast<std::uint8_t>(byte / 45);
    if (p.lc + p.lp > kMaxLcLp) return std::nullopt;
    return p;
}

// The input buffer stays out of snapshots: packedPos() tells which packed byte comes next, and
// bytes buffered beyond it are read again from the new source.
struct LzmaDecoder::State {
    DecoderSettings settings;
    std::unique_ptr<Reader> source;
    Scalars v;
    std::unique_ptr<std::uint8_t[]> dict;
    std::uint16_t probs[kProbs];

    std::unique_ptr<std::uint8_t[]> in;  // kInputBuffer + kInputPadding
    size_t inPos = 0, inEnd = 0;
    std::uint64_t inBase = 0;  // the packed offset of in[0]
    bool inEnded = false;
    std::optional<Error> failed;

    Format format() const { return settings.format; }

    void resetState() {
        // 1024 is half of 2048, so both values of a bit start out equally likely.
        std::fill(std::begin(probs), std::end(probs), std::uint16_t{1024});
        v.state = v.rep0 = v.rep1 = v.rep2 = v.rep3 = 0;
        v.remainLen = 0;
    }
    // The old bytes can stay in place, because decode() refuses a new distance that reaches back
    // further than full.
    void resetDict() {
        v.pos = 0;
        v.full = 0;
    }

    size_t avail() const { return inEnd - inPos; }

    // Keeps at least `want` bytes ahead of inPos while the source has them.
    Status fill(size_t want) {
        // Once the source has ended this gives Ok even with fewer than `want` bytes, so callers
        // must look at avail(), or compare inPos with inEnd after decoding.
        if (inEnded || avail() >= want) return Ok;
        if (inPos > 0) {
            std::memmove(in.get(), in.get() + inPos, avail());
            inBase += inPos;
            inEnd -= inPos;
            inPos = 0;
        }
        // Both conditions leave room in the buffer, so the source is not asked for an empty read
        // and a result of 0 means its end.
        while (inEnd < want || inEnd < kInputBuffer / 2) {
            auto n = source->read({reinterpret_cast<char*>(in.get()) + inEnd, kInputBuffer - inEnd});
            if (!n) return n.takeError();
            if (*n == 0) {
                inEnded = true;
                break;
            }
            inEnd += *n;
        }
        std::memset(in.get() + inEnd, 0, kInputPadding);
        return Ok;
    }

    std::uint64_t packedPos() const { return inBase + inPos; }

    Status initRangeCoder() {
        if (auto err = fill(5)) return err;
        if (avail() < 5) return truncated();
        // The range coder's start is a zero byte followed by four bytes of code, highest first.
        if (in[inPos] != 0) return damaged(format());
        v.code = std::uint32_t(in[inPos + 1]) << 24 | std::uint32_t(in[inPos + 2]) << 16 |
                 std::uint32_t(in[inPos + 3]) << 8 | in[inPos + 4];
        v.range = 0xFFFFFFFF;
        inPos += 5;
        v.rcNeedsInit = 0;
        return Ok;
    }

    Error truncated() const {
        return Error(format() == Format::Lzma2 ? "LZMA2: the data end early" : "LZMA: the data end early");
    }

    // Decodes symbols into the window until pos reaches `limit` or the input
    // position passes `inLimit` (an index into `in`). 1: an end marker.
    enum class Run { Ok, Damaged, EndMarker };
    Run decode(std::uint32_t limit, size_t inLimit);

    // Copies what remains of a match cut at a limit.
    void copyRemain(std::uint32_t limit) {
        std::uint32_t n = std::min(v.remainLen, limit - v.pos);
        copyMatch(v.rep0, n);
        v.remainLen -= n;
    }
    void copyMatch(std::uint32_t dist, std::uint32_t len) {
        std::uint8_t* d = dict.get();
        std::uint32_t size = v.dictSize, pos = v.pos;
        std::uint32_t src = pos >= dist + 1 ? pos - dist - 1 : pos + size - dist - 1;
        // memcpy needs a source that neither wraps around the window nor overlaps the target. The
        // loop handles both, and by going forward it repeats bytes it has just written.
        if (src < pos && dist + 1 >= len) {
            std::memcpy(d + pos, d + src, len);
        } else {
            for (std::uint32_t i = 0; i < len; ++i) {
                d[pos + i] = d[src];
                if (++src == size) src = 0;
            }
        }
        v.pos += len;
        v.total += len;
        v.full = std::min(size, v.full + len);
    }

    Result<size_t> read(std::span<char> buf);
    Status nextChunk();

    // LZMA that reached its stated size ends there with its range coder
    // flushed, or with an end marker next (as liblzma has it).
    Status finishAtSize() {
        if (v.remainLen != 0) return damaged(format());
        // Still set when the stated size is 0, since no symbol was decoded then.
        if (v.rcNeedsInit) {
            if (auto err = initRangeCoder()) return err;
        }
        // A flushed coder has code 0 and needs no more input. Otherwise one more symbol is
        // decoded, with room for a single byte, and it has to be the end marker; a literal or a
        // match there is damage.
        if (v.code == 0) return Ok;
        if (auto err = fill(kMaxSymbolInput)) return err;
        if (v.pos == v.dictSize) v.pos = 0;
        Run r = decode(v.pos + 1, inEnded ? inEnd : inEnd - kMaxSymbolInput);
        if (inPos > inEnd) return truncated();
        if (r == Run::EndMarker && v.code == 0) return Ok;
        return damaged(format());
    }
};

LzmaDecoder::State::Run LzmaDecoder::State::decode(std::uint32_t limit, size_t inLimit) {
    std::uint8_t* const d = dict.get();
    std::uint16_t* const p = probs;
    const std::uint32_t size = v.dictSize;
    const std::uint32_t pbMask = (1u << v.pb) - 1, lpMask = (1u << v.lp) - 1;
    const unsigned lc = v.lc;
    Rc rc{v.range, v.code, in.get() + inPos};
    const std::uint8_t* const inStop = in.get() + inLimit;
    std::uint32_t pos = v.pos, full = v.full, state = v.state;
    std::uint32_t rep0 = v.rep0, rep1 = v.rep1, rep2 = v.rep2, rep3 = v.rep3;
    std::uint64_t total = v.total;
    Run result = Run::Ok;
    std::uint32_t remain = 0;

    while (pos < limit && rc.in <= inStop) {
        const unsigned posState = static_cast<unsigned>(total) & pbMask;
        if (rc.bit(p[kIsMatch + (state << 4) + posState]) == 0) {
            // An empty window counts as a previous byte of 0. At pos 0 in a window that has
            // wrapped, the previous byte is the last one of the array.
            unsigned prev = full == 0 ? 0 : d[(pos == 0 ? size : pos) - 1];
            // The top lc bits of the previous byte choose the context, together with lp bits of
            // the position: with lc = 3, lp = 0 and a previous byte of 0x61 it is context 3, at
            // offset 0x900.
            std::uint16_t* lit = p + kLiteral +
                                 0x300 * (((static_cast<unsigned>(total) & lpMask) << lc) + (prev >> (8 - lc)));
            unsigned sym = 1;
            if (state < 7) {
                do sym = (sym << 1) | rc.bitFlat(lit[sym]);
                while (sym < 0x100);
            } else {
                std::uint32_t at = pos >= rep0 + 1 ? pos - rep0 - 1 : pos + size - rep0 - 1;
                unsigned match = d[at], offs = 0x100;
                // The byte at distance rep0 serves as a prediction. While the decoded bits agree
                // with it, offs stays 0x100 and its current bit picks one of two sub-tables; after
                // the first difference offs is 0 and the plain table is used for the rest.
                do {
                    match <<= 1;
                    unsigned mbit = match & offs;
                    unsigned b = rc.bitFlat(lit[offs + mbit + sym]);
                    sym = (sym << 1) | b;
                    offs &= b ? mbit : ~mbit;
                } while (sym < 0x100);
            }
            d[pos++] = static_cast<std::uint8_t>(sym);
            ++total;
            if (full < size) ++full;
            // States below 7 mean that a literal came last. Literals step the state down, for
            // example 10 to 4, then 1, then 0.
            state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
            continue;
        }
        unsigned len;
        if (rc.bit(p[kIsRep + state]) == 0) {
            len = decodeLen(rc, p + kLenCoder, posState);
            state = state < 7 ? 7 : 10;
            // len is still without the added 2 here, so real lengths of 2, 3 and 4 have a tree
            // each and longer ones share the fourth.
            unsigned slot = rc.tree(p + kPosSlot + (std::min(len, 3u) << 6), 6);
            std::uint32_t dist;
            if (slot < 4) {
                dist = slot;
            } else {
                // A slot gives the two top bits of the distance and the number of bits below them.
                // Slot 5 has one more bit and covers 6 and 7; slot 14 has six, two of them direct
                // and four from the align tree, and covers 128 to 191.
                unsigned bits = (slot >> 1) - 1;
                dist = (2 | (slot & 1)) << bits;
                if (slot < 14) {
                    dist += rc.reverseTree(p + kSpecPos + dist - slot - 1, bits);
                } else {
                    dist += rc.direct(bits - 4) << 4;
                    dist += rc.reverseTree(p + kAlign, 4);
                }
            }
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            rep0 = dist;
            // Must come before the check against full, which would take the marker for a distance
            // that reaches too far.
            if (dist == 0xFFFFFFFF) {
                result = Run::EndMarker;
                break;
            }
            // dist is one less than the real distance: with full = 5, a dist of 4 reaches the
            // oldest byte and 5 is damage.
            if (dist >= full) {
                result = Run::Damaged;
                break;
            }
        } else {
            if (rc.bit(p[kIsRepG0 + state]) == 0) {
                if (rc.bit(p[kIsRep0Long + (state << 4) + posState]) == 0) {
                    // After a reset rep0 is 0 and means the previous byte, which an empty window
                    // does not have.
                    if (full == 0) {
                        result = Run::Damaged;
                        break;
                    }
                    state = state < 7 ? 9 : 11;
                    d[pos] = d[pos >= rep0 + 1 ? pos - rep0 - 1 : pos + size - rep0 - 1];
                    ++pos;
                    ++total;
                    if (full < size) ++full;
                    continue;
                }
            } else {
                // The chosen distance moves to the front and those before it move back by one:
                // from a, b, c, d, choosing rep2 leaves c, a, b, d.
                std::uint32_t dist;
                if (rc.bit(p[kIsRepG1 + state]) == 0) {
                    dist = rep1;
                } else {
                    if (rc.bit(p[kIsRepG2 + state]) == 0) {
                        dist = rep2;
                    } else {
                        dist = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = dist;
            }
            len = decodeLen(rc, p + kRepLenCoder, posState);
            state = state < 7 ? 8 : 11;
            if (full == 0) {
                result = Run::Damaged;
                break;
            }
        }
        // Copy len + 2 bytes from rep0 + 1 back, up to the limit.
        len += kMatchMinLen;
        // A match may cross the limit. With 10 bytes to copy and room for 4, remain becomes 6 and
        // copyRemain() goes on from there in the next read.
        std::uint32_t n = std::min<std::uint32_t>(len, limit - pos);
        remain = len - n;
        // For windows near 4 GiB pos + size can pass 32 bits; unsigned arithmetic wraps it back,
        // and the result is an index below size.
        std::uint32_t src = pos >= rep0 + 1 ? pos - rep0 - 1 : pos + size - rep0 - 1;
        if (src < pos && rep0 + 1 >= n) {
            std::memcpy(d + pos, d + src, n);
            pos += n;
        } else if (src < pos) {
            // Overlapping: byte by byte (a run when rep0 is 0).
            std::uint8_t* o = d + pos;
            const std::uint8_t* s = d + src;
            for (std::uint32_t i = 0; i < n; ++i) o[i] = s[i];
            pos += n;
        } else {
            for (std::uint32_t i = 0; i < n; ++i) {
                d[pos++] = d[src];
                if (++src == size) src = 0;
            }
        }
        total += n;
        full = std::min(size, full + n);
        if (remain) break;
    }
    // Both end checks, code being 0 and the position matching the packed end, depend on this byte
    // being taken.
    rc.normalize();  // what the next symbol would take first, so a stream's last byte is counted
    v.range = rc.range;
    v.code = rc.code;
    inPos = static_cast<size_t>(rc.in - in.get());
    v.pos = pos;
    v.full = full;
    v.state = state;
    v.rep0 = rep0;
    v.rep1 = rep1;
    v.rep2 = rep2;
    v.rep3 = rep3;
    v.total = total;
    v.remainLen = remain;
    return result;
}

// Reads the next LZMA2 control byte and whatever header it brings.
Status LzmaDecoder::State::nextChunk() {
    // Six bytes are the longest header. A shorter rest is no error yet, as the end marker is a
    // single byte; each case checks what it needs.
    if (auto err = fill(6)) return err;
    if (avail() < 1) return truncated();
    std::uint8_t c = in[inPos];
    if (c == 0x00) {
        ++inPos;
        v.chunk = Chunk::End;
        return Ok;
    }
    // These two kinds reset the window. The first chunk must be one of them, and after a stored
    // one (0x01) the next LZMA chunk must bring properties, which also resets the state.
    if (c >= 0xE0 || c == 0x01) {
        v.needProps = 1;
        v.needDictReset = 0;
        resetDict();
    } else if (v.needDictReset) {
        return damaged(format());
    }
    if (c >= 0x80) {
        size_t header = c >= 0xC0 ? 6 : 5;
        if (avail() < header) return truncated();
        // Sizes are stored minus one. The low five bits of the control byte are the top of the
        // unpacked size, so a chunk gives up to 2 MiB: 0xE0 0x0F 0xFF means 4096 bytes.
        v.chunkUnpackedLeft = ((std::uint32_t(c & 0x1F) << 16) | std::uint32_t(in[inPos + 1]) << 8 | in[inPos + 2]) + 1;
        std::uint32_t packed = (std::uint32_t(in[inPos + 3]) << 8 | in[inPos + 4]) + 1;
        if (c >= 0xC0) {
            auto props = LzmaProperties::fromByte(in[inPos + 5]);
            if (!props) return damaged(format());
            v.lc = props->lc;
            v.lp = props->lp;
            v.pb = props->pb;
            v.needProps = 0;
            resetState();
        } else if (v.needProps) {
            return damaged(format());
        } else if (c >= 0xA0) {
            resetState();
        }
        inPos += header;
        // Counted from behind the header, so the five bytes that start the range coder are part of
        // the packed size.
        v.chunkPackedEnd = packedPos() + packed;
        v.chunk = Chunk::Lzma;
        v.rcNeedsInit = 1;
        return Ok;
    }
    if (c > 0x02) return damaged(format());
    if (avail() < 3) return truncated();
    v.chunkUnpackedLeft = (std::uint32_t(in[inPos + 1]) << 8 | in[inPos + 2]) + 1;
    inPos += 3;
    v.chunk = Chunk::Stored;
    return Ok;
}

Result<size_t> LzmaDecoder::State::read(std::span<char> buf) {
    if (failed) return *failed;
    const bool lzma2 = format() == Format::Lzma2;
    for (;;) {
        std::uint64_t outLeft = settings.outSize - v.total;
        if (v.finished || buf.empty()) return size_t{0};
        if (outLeft == 0) {
            if (!lzma2) {
                // Runs on the read after the last byte, so the caller has the whole output before
                // a bad ending is reported.
                if (auto err = finishAtSize()) return *err;
            }
            v.finished = 1;
            return size_t{0};
        }
        if (lzma2 && v.chunk == Chunk::End) {
            // With a stated size, an end marker that comes before it means that data is missing.
            if (settings.outSize != UINT64_MAX) return truncated();
            v.finished = 1;
            return size_t{0};
        }
        if (lzma2 && (v.chunk == Chunk::Control || v.chunkUnpackedLeft == 0)) {
            if (v.chunk == Chunk::Lzma) {
                // A chunk ends with its range coder flushed, exactly at its packed end.
                if (v.remainLen != 0 || v.code != 0 || packedPos() != v.chunkPackedEnd) return damaged(format());
            }
            if (auto err = nextChunk()) return *err;
            continue;
        }
        // The write position wraps here and not inside decode(), so one call fills one unbroken
        // stretch that a single memcpy can hand out. With a window of 4096 and pos at 4000, a read
        // gives at most 96 bytes.
        if (v.pos == v.dictSize) v.pos = 0;
        std::uint64_t room = std::min<std::uint64_t>({buf.size(), outLeft, v.dictSize - v.pos});
        if (lzma2) room = std::min<std::uint64_t>(room, v.chunkUnpackedLeft);
        const std::uint32_t start = v.pos;
        const std::uint32_t limit = start + static_cast<std::uint32_t>(room);

        if (lzma2 && v.chunk == Chunk::Stored) {
            if (auto err = fill(1)) return *err;
            if (avail() == 0) return truncated();
            std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(room, avail()));
            std::memcpy(dict.get() + v.pos, in.get() + inPos, n);
            inPos += n;
            v.pos += n;
            v.total += n;
            v.full = std::min(v.dictSize, v.full + n);
        } else {
            if (v.rcNeedsInit) {
                if (auto err = initRangeCoder()) return *err;
            }
            if (v.remainLen > 0) copyRemain(limit);
            while (v.pos < limit && v.remainLen == 0) {
                if (auto err = fill(kMaxSymbolInput)) return *err;
                // Before the source has ended, a symbol must start with kMaxSymbolInput bytes
                // ahead of it. After that it may start anywhere up to inEnd and run into the
                // zeros.
                size_t inLimit = inEnded ? inEnd : inEnd - kMaxSymbolInput;
                if (lzma2) {
                    // Past the chunk's packed end is damage; stop soon after it.
                    std::uint64_t end = v.chunkPackedEnd - inBase;
                    if (end < inLimit) inLimit = static_cast<size_t>(end);
                }
                Run r = decode(limit, inLimit);
                // Comes before a look at the result, since whatever was decoded from the zeros
                // behind the input says nothing about the data.
                if (inPos > inEnd) return truncated();
                if (lzma2 && packedPos() > v.chunkPackedEnd) return damaged(format());
                if (r == Run::Damaged) return damaged(format());
                if (r == Run::EndMarker) {
                    // Allowed in LZMA alone, where the size may be unknown; it
                    // ends the data (the range coder flushed).
                    if (lzma2 || settings.outSize != UINT64_MAX || v.code != 0) return damaged(format());
                    v.finished = 1;
                    break;
                }
            }
        }
        std::uint32_t got = v.pos - start;
        if (lzma2) v.chunkUnpackedLeft -= got;
        // Reached with 0 when the end marker was the first symbol. Going round again returns 0
        // through v.finished, as a read of 0 has to mean the end.
        if (got == 0) continue;
        std::memcpy(buf.data(), dict.get() + start, got);
        return size_t{got};
    }
}

std::uint64_t decoderMemory(const DecoderSettings& settings) {
    return windowSize(settings.dictSize) + sizeof(LzmaDecoder::State) + kInputBuffer + kInputPadding;
}

LzmaDecoder::LzmaDecoder(std::unique_ptr<State> state) : s_(std::move(state)) {}
LzmaDecoder::~LzmaDecoder() = default;

namespace {
std::unique_ptr<LzmaDecoder::State> newState(std::unique_ptr<Reader> source, const DecoderSettings& settings) {
    auto s = std::make_unique<LzmaDecoder::State>();
    s->settings = settings;
    s->source = std::move(source);
    s->v.dictSize = windowSize(settings.dictSize);
    // The window is left uninitialised, which spares clearing a large one; full marks how much of
    // it has been written.
    s->dict = std::make_unique_for_overwrite<std::uint8_t[]>(s->v.dictSize);
    s->in = std::make_unique<std::uint8_t[]>(kInputBuffer + kInputPadding);
    return s;
}
}  // namespace

Result<std::unique_ptr<LzmaDecoder>> LzmaDecoder::open(std::unique_ptr<Reader> source, const DecoderSettings& settings) {
    auto s = newState(std::move(source), settings);
    if (settings.format == Format::Lzma) {
        // Larger values would index past the tables for literals and position states. For LZMA2
        // this test is made in fromByte() for each chunk that brings properties. Nothing is read
        // from the source here, so bad or short input shows at the first read.
        if (settings.properties.lc + settings.properties.lp > kMaxLcLp || settings.properties.pb > 4)
            return Error("LZMA: unsupported properties");
        s->v.lc = settings.properties.lc;
        s->v.lp = settings.properties.lp;
        s->v.pb = settings.properties.pb;
        s->v.needDictReset = s->v.needProps = 0;
        s->v.chunk = Chunk::Lzma;
        s->resetState();
    }
    return std::unique_ptr<LzmaDecoder>(new LzmaDecoder(std::move(s)));
}

Result<size_t> LzmaDecoder::read(std::span<char> buf) {
    auto n = s_->read(buf);
    if (!n) s_->failed = n.error();
    return n;
}

std::uint64_t LzmaDecoder::unpackedOffset() const { return s_->v.total; }

// A snapshot holds the scalars, the probabilities and the window's used part
// (oldest byte first), compressed together.
Result<DecoderSnapshot> LzmaDecoder::snapshot() const {
    const State& s = *s_;
    if (s.failed) return *s.failed;
    Scalars v = s.v;
    v.packedOffset = s.packedPos();
    std::vector<std::uint8_t> raw(sizeof v + sizeof s.probs + v.full);
    std::memcpy(raw.data(), &v, sizeof v);
    std::memcpy(raw.data() + sizeof v, s.probs, sizeof s.probs);
    std::uint8_t* w = raw.data() + sizeof v + sizeof s.probs;
    // The last `full` bytes before pos, which may wrap.
    std::uint32_t head = std::min(v.full, v.pos);
    std::uint32_t tail = v.full - head;
    std::memcpy(w, s.dict.get() + v.dictSize - tail, tail);
    std::memcpy(w + tail, s.dict.get() + v.pos - head, head);
    DecoderSnapshot snap;
    snap.packedOffset = v.packedOffset;
    snap.unpackedOffset = v.total;
    snap.state = std::move(raw);
    return snap;
}

Status DecoderSnapshot::compress() {
    if (compressed) return Ok;
    std::vector<std::uint8_t> packed(ZSTD_compressBound(state.size()));
    size_t n = ZSTD_compress(packed.data(), packed.size(), state.data(), state.size(), 1);
    if (ZSTD_isError(n)) return Error("LZMA: the decoder state could not be compressed");
    packed.resize(n);
    // The buffer had the size of the worst case, and memoryBytes() counts capacity, so the spare
    // part is given back. The state is replaced after success only; on an error the snapshot
    // remains as it was.
    packed.shrink_to_fit();
    state = std::move(packed);
    compressed = true;
    return Ok;
}

Result<std::unique_ptr<LzmaDecoder>> LzmaDecoder::resume(std::unique_ptr<Reader> source,
                                                         const DecoderSettings& settings,
                                                         const DecoderSnapshot& snapshot) {
    auto s = newState(std::move(source), settings);
    Error bad("LZMA: unusable decoder snapshot");
    const size_t most = sizeof(Scalars) + sizeof s->probs + s->v.dictSize;
    std::vector<std::uint8_t> unpacked;
    if (snapshot.compressed) {
        unsigned long long rawSize = ZSTD_getFrameContentSize(snapshot.state.data(), snapshot.state.size());
        // The stated size is checked against the largest possible snapshot before that much memory
        // is allocated.
        if (rawSize == ZSTD_CONTENTSIZE_ERROR || rawSize == ZSTD_CONTENTSIZE_UNKNOWN || rawSize > most) return bad;
        unpacked.resize(static_cast<size_t>(rawSize));
        size_t n = ZSTD_decompress(unpacked.data(), unpacked.size(), snapshot.state.data(), snapshot.state.size());
        if (ZSTD_isError(n) || n != unpacked.size()) return bad;
    }
    const std::vector<std::uint8_t>& raw = snapshot.compressed ? unpacked : snapshot.state;
    if (raw.size() < sizeof(Scalars) + sizeof s->probs || raw.size() > most) return bad;
    Scalars v;
    std::memcpy(&v, raw.data(), sizeof v);
    std::uint32_t used = static_cast<std::uint32_t>(raw.size() - sizeof v - sizeof s->probs);
    // The window size must match the one from the settings, and the bytes left after the scalars
    // and probabilities must be exactly the used part. The format and outSize are not in the
    // snapshot and come from the caller.
    if (v.magic != Scalars{}.magic || v.dictSize != s->v.dictSize || v.full != used || v.lc + v.lp > kMaxLcLp ||
        v.pb > 4 || v.packedOffset != snapshot.packedOffset || v.total != snapshot.unpackedOffset)
        return bad;
    std::memcpy(s->probs, raw.data() + sizeof v, sizeof s->probs);
    std::memcpy(s->dict.get(), raw.data() + sizeof v + sizeof s->probs, used);
    // The window was stored oldest byte first, so it now starts at index 0. If it is full, the
    // next byte goes to index 0 and replaces the oldest one.
    v.pos = used == v.dictSize ? 0 : used;
    s->v = v;
    // Positions go on counting from the start of the packed stream, so the stored chunkPackedEnd
    // still fits although the new source starts later.
    s->inBase = v.packedOffset;
    return std::unique_ptr<LzmaDecoder>(new LzmaDecoder(std::move(s)));
}

}  // namespace cratelens::lzma
