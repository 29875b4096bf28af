/*
 * Decompresses Deflate64 on demand: read hands out decoded bytes waiting in out_ and decodes more
 * when none wait. decode runs a state machine in which a block header leads to stored bytes or
 * Huffman symbols, and these lead back to the next header until the last block has ended. Header
 * and symbol decoding share one bit buffer filled from in_, and a stored block first returns its
 * whole bytes to the input. out_ also serves as the window that matches copy from. The first error
 * is kept and returned by later reads.
 */
#include "archive/deflate/deflate64_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace cratelens {

namespace {

// Distances reach back at most 49153 + 16383 = 65536 bytes, so this much earlier output has to
// stay in the buffer.
constexpr size_t kWindow = 64 * 1024;
// Decoded bytes wait in the buffer behind the window until read; after this
// many the window slides back to the buffer's start.
constexpr size_t kChunk = 512 * 1024;
// Length symbol 285 has base 3 and 16 extra bits, so one match can give 65538 bytes.
constexpr size_t kMaxMatch = 3 + 65535;
// Match copies go eight bytes at a time and may write this far past their end.
constexpr size_t kCopySlack = 16;
// No symbol is begun once pos_ is here, but a match begun one byte earlier may run on by
// kMaxMatch; out_ is allocated larger for that.
constexpr size_t kOutLimit = kWindow + kChunk;

constexpr size_t kInput = 256 * 1024;
// Zeros after the bytes read: the bit buffer loads eight bytes at a time and
// may look past the end of the data, a block header (at most some 600 bytes)
// before the end is noticed.
constexpr size_t kInputPad = 1024;
// Bytes kept ahead of the decoder (while the source has more): a symbol with
// its extra bits needs at most eight; a dynamic block header some 300.
constexpr size_t kSymbolAhead = 32;
constexpr size_t kHeaderAhead = 1024;

// Code tables: a primary table indexed by the next `bits` bits of input, whose
// entries hold a symbol and its code length, or point to a subtable for the
// codes longer than `bits`. An entry of 0 is a code that the lengths left
// unused (an incomplete code); meeting one is an error.
constexpr std::uint32_t kSubtable = 0x8000;
constexpr unsigned kLitBits = 10;
constexpr unsigned kDistBits = 8;
constexpr unsigned kCodeLenBits = 7;
constexpr unsigned kMaxCodeLen = 15;
constexpr size_t kLitSymbols = 288;
constexpr size_t kDistSymbols = 32;
// Enough for the worst case, where each symbol has a long code and opens a subtable of its own:
// 1024 + 288 * 32 = 10240 entries. Offsets of this size fit the upper 16 bits of an entry.
constexpr size_t kLitTableSize = (1u << kLitBits) + kLitSymbols * (1u << (kMaxCodeLen - kLitBits));
constexpr size_t kDistTableSize = (1u << kDistBits) + kDistSymbols * (1u << (kMaxCodeLen - kDistBits));

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint32_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,    49,    65,    97,    129,   193,
    257,  385,  513,  769,  1025, 1537,  2049,  3073,  4097,  6145,  8193,  12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                     7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// A dynamic header sends the code length lengths in this order and may stop early; those not sent
// stay 0.
constexpr std::array<std::uint8_t, 19> kCodeLenOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

Error damaged(const char* what) { return Error(std::string("deflate64: ") + what); }

std::uint64_t load64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // little-endian machines only, as the rest of the readers
}

// Codes arrive with their first bit lowest, and the tables are indexed by the low bits of input,
// so 110 has to be entered as 011.
unsigned reverseBits(unsigned code, unsigned len) {
    unsigned r = 0;
    for (unsigned i = 0; i < len; ++i, code >>= 1) r = (r << 1) | (code & 1);
    return r;
}

// Fills `table` for the canonical code of `lens`; false when the lengths
// oversubscribe the code space.
bool buildTable(std::uint32_t* table, unsigned bits, const std::uint8_t* lens, size_t n) {
    unsigned count[kMaxCodeLen + 1] = {};
    for (size_t s = 0; s < n; ++s) ++count[lens[s]];
    count[0] = 0;
    int left = 1;
    unsigned maxLen = 0;
    for (unsigned len = 1; len <= kMaxCodeLen; ++len) {
        // Counts the codes of this length still free. Three codes of length 1 give 2 - 3 = -1 and
        // are refused; lengths 1 and 2 alone leave a code free, which is accepted and leaves zeros
        // in the table.
        left = (left << 1) - static_cast<int>(count[len]);
        if (left < 0) return false;
        if (count[len]) maxLen = len;
    }
    const unsigned subBits = maxLen > bits ? maxLen - bits : 0;
    std::fill(table, table + (1u << bits), 0u);
    size_t nextSub = 1u << bits;
    unsigned code = 0;
    for (unsigned len = 1; len <= maxLen; ++len) {
        for (size_t s = 0; s < n; ++s) {
            if (lens[s] != len) continue;
            // Codes count up by symbol within a length and gain a 0 bit at the step to the next.
            // Lengths {2, 1, 3, 3} give symbol 1 the code 0, symbol 0 the code 10, and symbols 2
            // and 3 the codes 110 and 111.
            const unsigned rev = reverseBits(code++, len);
            const std::uint32_t entry = static_cast<std::uint32_t>(s) << 16 | len;
            if (len <= bits) {
                // Each index whose low bits are the code gets the entry, whatever bits follow:
                // 110, reversed to 3, fills 3, 11, 19 and so on.
                for (unsigned i = rev; i < (1u << bits); i += 1u << len) table[i] = entry;
                continue;
            }
            std::uint32_t& primary = table[rev & ((1u << bits) - 1)];
            if (primary == 0) {
                // The first long code with these low bits opens the subtable and later ones share
                // it. The offset goes into the upper half and the index width into bits 8 to 11;
                // every subtable is as wide as the longest code needs.
                primary = static_cast<std::uint32_t>(nextSub) << 16 | kSubtable | subBits << 8 | bits;
                std::fill(table + nextSub, table + nextSub + (1u << subBits), 0u);
                nextSub += 1u << subBits;
            }
            std::uint32_t* sub = table + (primary >> 16);
            // The entry keeps the full code length, so the caller drops the primary and the
            // subtable bits in one step.
            for (unsigned i = rev >> bits; i < (1u << subBits); i += 1u << (len - bits)) sub[i] = entry;
        }
        code <<= 1;
    }
    return true;
}

// The entry for the next code in `bits`.
inline std::uint32_t lookup(const std::uint32_t* table, unsigned tableBits, std::uint64_t bits) {
    std::uint32_t e = table[bits & ((1u << tableBits) - 1)];
    if (e & kSubtable) e = table[(e >> 16) + ((bits >> tableBits) & ((1u << ((e >> 8) & 15)) - 1))];
    return e;
}

}  // namespace

struct Deflate64Reader::Tables {
    std::array<std::uint32_t, kLitTableSize> lit;
    std::array<std::uint32_t, kDistTableSize> dist;
};

Deflate64Reader::Deflate64Reader(Reader& compressed)
    : source_(compressed),
      in_(kInput + kInputPad),
      out_(kOutLimit + kMaxMatch + kCopySlack),
      tables_(std::make_unique<Tables>()) {}

Deflate64Reader::~Deflate64Reader() = default;

std::uint64_t Deflate64Reader::memoryUse() { return kInput + kOutLimit + kMaxMatch + sizeof(Tables); }

// Moves the unread bytes to the front, then reads until at least `ahead` bytes are there, the
// buffer is full or the source ends. Offsets into in_ change here, so a caller that holds copies
// must load them again.
Status Deflate64Reader::fillInput(size_t ahead) {
    // The bytes that the bit buffer holds stay in front (a stored block puts
    // them back).
    const size_t keep = std::min<size_t>(inPos_, 8);
    std::memmove(in_.data(), in_.data() + inPos_ - keep, inEnd_ - inPos_ + keep);
    inEnd_ = inEnd_ - inPos_ + keep;
    inPos_ = keep;
    ahead = std::min(kInput, ahead + keep);
    while (!sourceEnded_ && inEnd_ < ahead) {
        auto n = source_.read({in_.data() + inEnd_, kInput - inEnd_});
        if (!n) return n.error();
        if (*n == 0) sourceEnded_ = true;
        inEnd_ += *n;
    }
    // Bytes of an earlier fill may lie behind inEnd_; the bit buffer must see zeros there.
    std::memset(in_.data() + inEnd_, 0, kInputPad);
    return Ok;
}

// Bits taken past the end of the data (possible only once the source ended).
bool Deflate64Reader::overran() const { return sourceEnded_ && inPos_ * 8 > inEnd_ * 8 + bitCount_; }

// Needs all output to have been read and pos_ to be at least kWindow; read calls it only in that
// state, so no waiting byte is lost.
void Deflate64Reader::slide() {
    std::memmove(out_.data(), out_.data() + pos_ - kWindow, kWindow);
    pos_ = readPos_ = kWindow;
}

Result<size_t> Deflate64Reader::read(std::span<char> buf) {
    if (failed_) return *failed_;
    if (buf.empty()) return size_t{0};
    if (readPos_ == pos_) {
        if (state_ == State::Done) {
            finished_ = true;
            return size_t{0};
        }
        if (pos_ >= kOutLimit) slide();
        // Decodes about as much as was asked for. A match may carry pos_ past the stop; the
        // surplus waits in out_ and later reads take it without decoding.
        if (auto err = decode(std::min(kOutLimit, pos_ + buf.size()))) {
            failed_ = *err;
            return *err;
        }
        if (readPos_ == pos_) {
            finished_ = true;
            return size_t{0};
        }
    }
    const size_t n = std::min(buf.size(), pos_ - readPos_);
    std::memcpy(buf.data(), out_.data() + readPos_, n);
    readPos_ += n;
    return n;
}

Status Deflate64Reader::decode(size_t stopAt) {
    while (pos_ < stopAt && state_ != State::Done) {
        Status step;
        switch (state_) {
            case State::Header: step = readBlockHeader(); break;
            case State::Stored: step = copyStored(stopAt); break;
            case State::Huffman: step = decodeSymbols(stopAt); break;
            case State::Done: break;
        }
        // A Status that tests true holds an error.
        if (step) return step;
    }
    return Ok;
}

Status Deflate64Reader::readBlockHeader() {
    // The last block's end leads back here like any other, and this is where the stream becomes
    // Done.
    if (lastBlock_) {
        state_ = State::Done;
        return Ok;
    }
    if (inEnd_ - inPos_ < kHeaderAhead && !sourceEnded_)
        if (auto err = fillInput(kHeaderAhead)) return err;
    // Tops up to at least 56 bits with one load. With 10 bits held, (63 - 10) >> 3 = 6 bytes are
    // counted and 10 | 56 = 58. The load also sets bits above bitCount_; they are the next bits of
    // the input, so a later load ORs in the same values.
    auto need = [this](unsigned n) {
        if (bitCount_ < n) {
            bits_ |= load64(in_.data() + inPos_) << bitCount_;
            inPos_ += (63 - bitCount_) >> 3;
            bitCount_ |= 56;
        }
    };
    auto take = [this](unsigned n) {
        const unsigned v = static_cast<unsigned>(bits_ & ((1u << n) - 1));
        bits_ >>= n;
        bitCount_ -= n;
        return v;
    };
    need(3);
    lastBlock_ = take(1) != 0;
    const unsigned type = take(2);
    if (type == 0) {
        // Stored: from the next byte boundary, LEN and its complement, then the bytes.
        take(bitCount_ & 7);
        // Gives back the whole bytes loaded ahead. From an empty buffer at offset 0, 56 bits are
        // loaded, 3 taken and 5 dropped; the 48 left are 6 bytes, so inPos_ goes from 7 to 1.
        inPos_ -= bitCount_ / 8;
        // Bits above bitCount_ must go too: the next load comes from behind the stored bytes and
        // would be mixed with them.
        bits_ = 0;
        bitCount_ = 0;
        if (inPos_ > inEnd_ || inEnd_ - inPos_ < 4) return damaged("unexpected EOF");
        const unsigned char* p = reinterpret_cast<const unsigned char*>(in_.data() + inPos_);
        const unsigned len = p[0] | p[1] << 8, nlen = p[2] | p[3] << 8;
        if (len != (~nlen & 0xFFFF)) return damaged("stored block length mismatch");
        inPos_ += 4;
        storedLeft_ = len;
        state_ = State::Stored;
        return Ok;
    }
    if (type == 3) return damaged("invalid block type");
    if (type == 1) {
        // The fixed tables are kept from one fixed block to the next; a dynamic header clears the
        // flag, since it overwrites them.
        if (!fixedLoaded_) {
            std::uint8_t lens[kLitSymbols + kDistSymbols];
            std::fill(lens, lens + 144, 8);
            std::fill(lens + 144, lens + 256, 9);
            std::fill(lens + 256, lens + 280, 7);
            std::fill(lens + 280, lens + kLitSymbols, 8);
            std::fill(lens + kLitSymbols, lens + kLitSymbols + kDistSymbols, 5);
            buildTable(tables_->lit.data(), kLitBits, lens, kLitSymbols);
            buildTable(tables_->dist.data(), kDistBits, lens + kLitSymbols, kDistSymbols);
            fixedLoaded_ = true;
        }
    } else {
        fixedLoaded_ = false;
        need(14);
        const size_t nlit = take(5) + 257, ndist = take(5) + 1, nlen = take(4) + 4;
        std::uint8_t lenLens[19] = {};
        for (size_t i = 0; i < nlen; ++i) {
            need(3);
            lenLens[kCodeLenOrder[i]] = static_cast<std::uint8_t>(take(3));
        }
        std::uint32_t lenTable[1u << kCodeLenBits];
        if (!buildTable(lenTable, kCodeLenBits, lenLens, 19)) return damaged("invalid code lengths");
        std::uint8_t lens[kLitSymbols + kDistSymbols] = {};
        for (size_t i = 0; i < nlit + ndist;) {
            // Covers the longest step, a code of 7 bits with 7 repeat bits.
            need(14);
            // One lookup is enough: these lengths are sent in 3 bits, so no code is longer than
            // the table's 7 bits.
            const std::uint32_t e = lenTable[bits_ & ((1u << kCodeLenBits) - 1)];
            if (e == 0) return damaged("invalid code lengths");
            take(e & 0xFF);
            const unsigned sym = e >> 16;
            if (sym < 16) {
                lens[i++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            std::uint8_t value = 0;
            size_t repeat;
            if (sym == 16) {
                if (i == 0) return damaged("invalid code lengths");
                value = lens[i - 1];
                repeat = 3 + take(2);
            } else if (sym == 17) {
                repeat = 3 + take(3);
            } else {
                repeat = 11 + take(7);
            }
            // Both sets of lengths form one sequence, so a repeat may run from the first into the
            // second, but not past the end. With at most 288 + 32 lengths this also keeps the fill
            // inside lens.
            if (i + repeat > nlit + ndist) return damaged("invalid code lengths");
            std::fill(lens + i, lens + i + repeat, value);
            i += repeat;
        }
        // Symbol 256 ends the block, so a code without it could never leave the block.
        if (lens[256] == 0) return damaged("invalid code lengths");
        // The distance lengths follow the literal/length ones directly.
        std::uint8_t distLens[kDistSymbols] = {};
        std::copy(lens + nlit, lens + nlit + ndist, distLens);
        if (!buildTable(tables_->lit.data(), kLitBits, lens, nlit) ||
            !buildTable(tables_->dist.data(), kDistBits, distLens, kDistSymbols))
            return damaged("invalid code lengths");
    }
    if (overran()) return damaged("unexpected EOF");
    state_ = State::Huffman;
    return Ok;
}

// Copies bytes straight from in_, which works because readBlockHeader has emptied the bit buffer.
// When stopAt comes first, storedLeft_ lets the next call go on; a block of length 0 just leads to
// the next header.
Status Deflate64Reader::copyStored(size_t stopAt) {
    while (storedLeft_ > 0 && pos_ < stopAt) {
        if (inPos_ == inEnd_) {
            if (auto err = fillInput(1)) return err;
            if (inPos_ == inEnd_) return damaged("unexpected EOF");
        }
        const size_t n = std::min({static_cast<size_t>(storedLeft_), stopAt - pos_, inEnd_ - inPos_});
        std::memcpy(out_.data() + pos_, in_.data() + inPos_, n);
        pos_ += n;
        inPos_ += n;
        storedLeft_ -= static_cast<std::uint32_t>(n);
    }
    if (storedLeft_ == 0) state_ = State::Header;
    return Ok;
}

// Decodes until stopAt or the end of the block. The position and bit buffer live in locals, so
// save must run before each return and before fillInput, which works on the members.
Status Deflate64Reader::decodeSymbols(size_t stopAt) {
    const std::uint32_t* lit = tables_->lit.data();
    const std::uint32_t* dist = tables_->dist.data();
    char* const out = out_.data();
    size_t pos = pos_;
    std::uint64_t bits = bits_;
    unsigned count = bitCount_;
    size_t ip = inPos_;
    const char* in = in_.data();
    // Held in locals: the stores to the output may alias any member.
    size_t inEnd = inEnd_;
    bool ended = sourceEnded_;
    auto save = [&] {
        pos_ = pos;
        bits_ = bits;
        bitCount_ = count;
        inPos_ = ip;
    };
    auto refill = [&] {
        bits |= load64(in + ip) << count;
        ip += (63 - count) >> 3;
        count |= 56;
    };
    while (pos < stopAt) {
        if (inEnd - ip < kSymbolAhead && !ended) {
            save();
            if (auto err = fillInput(kInput)) return err;
            ip = inPos_;
            inEnd = inEnd_;
            ended = sourceEnded_;
        }
        if (ended && ip * 8 > inEnd * 8 + count) {
            save();
            return damaged("unexpected EOF");
        }
        refill();
        std::uint32_t e = lookup(lit, kLitBits, bits);
        unsigned n = e & 0xFF;
        if (n == 0) {
            save();
            return damaged("invalid code");
        }
        bits >>= n;
        count -= n;
        unsigned sym = e >> 16;
        if (sym < 256) {
            out[pos++] = static_cast<char>(sym);
            // A second literal from the same refill when it is one.
            if (count >= kMaxCodeLen && pos < stopAt) {
                // Anything but a literal stays in the bit buffer for the next round, which refills
                // before using it. An unused code's entry of 0 would pass for literal 0, hence the
                // test of its length.
                e = lookup(lit, kLitBits, bits);
                if ((e >> 16) < 256 && (e & 0xFF) != 0) {
                    n = e & 0xFF;
                    bits >>= n;
                    count -= n;
                    out[pos++] = static_cast<char>(e >> 16);
                }
            }
            continue;
        }
        if (sym == 256) {
            save();
            state_ = State::Header;
            return Ok;
        }
        if (sym > 285) {
            save();
            return damaged("invalid code");
        }
        const unsigned li = sym - 257;
        const unsigned lextra = kLengthExtra[li];
        // Symbol 266, for example, has base 13 and one extra bit, so it means 13 or 14.
        const size_t len = kLengthBase[li] + static_cast<size_t>(bits & ((1u << lextra) - 1));
        bits >>= lextra;
        count -= lextra;
        // A length takes up to 15 + 16 = 31 bits and a distance up to 15 + 14 = 29. Together these
        // 60 exceed the 56 that one refill ensures.
        refill();
        e = lookup(dist, kDistBits, bits);
        n = e & 0xFF;
        if (n == 0) {
            save();
            return damaged("invalid code");
        }
        bits >>= n;
        count -= n;
        const unsigned ds = e >> 16;
        const unsigned dextra = kDistExtra[ds];
        const size_t d = kDistBase[ds] + static_cast<size_t>(bits & ((1u << dextra) - 1));
        bits >>= dextra;
        count -= dextra;
        // Until the first slide pos is the count of all output so far; afterwards it is at least
        // kWindow, which no distance exceeds.
        if (d > pos) {
            save();
            return damaged("distance too far back");
        }
        char* dst = out + pos;
        const char* src = dst - d;
        // At 8 or more bytes apart, each piece reads only bytes already written. The last piece
        // may run up to 7 bytes past the match; later output overwrites them, and kCopySlack
        // leaves room at the buffer's end.
        if (d >= 8) {
            char* const end = dst + len;
            do {
                std::memcpy(dst, src, 8);
                dst += 8;
                src += 8;
            } while (dst < end);
        } else if (d == 1) {
            std::memset(dst, *src, len);
        } else {
            // For distances 2 to 7 the source runs into bytes this match has just written, so they
            // go one at a time: distance 3 after abc with length 7 gives abcabca.
            for (size_t i = 0; i < len; ++i) dst[i] = src[i];
        }
        pos += len;
    }
    save();
    return Ok;
}

}  // namespace cratelens
