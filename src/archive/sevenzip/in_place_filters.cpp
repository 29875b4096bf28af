#include "archive/sevenzip/in_place_filters.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace cratelens::sevenzip {

namespace {

std::uint32_t load32le(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint32_t load32be(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}
void store32le(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

constexpr std::uint32_t kAuipcOpcode = 0x17;
constexpr std::uint32_t kAuipcOpcodeMask = 0x7F;
constexpr std::uint8_t kJalWithRdBit0 = 0xEF;  // JAL (opcode 0x6F) whose rd has its lowest bit set

std::uint32_t rdOf(std::uint32_t inst) { return (inst >> 7) & 0x1F; }
std::uint32_t rs1Of(std::uint32_t inst) { return (inst >> 15) & 0x1F; }
// x0 and x2 (the zero register and the stack pointer): the encoder never
// converts AUIPC with either as rd, and uses rd = x2 to mark the pairs it did convert.
bool isX0OrX2(std::uint32_t reg) { return (reg & 0x1D) == 0; }

// The stage: a buffer of the source's bytes; [out_, final_) are converted and
// not yet handed out, [final_, end_) wait for more bytes after them.
class InPlaceFilterStage final : public Reader {
public:
    InPlaceFilterStage(std::unique_ptr<Reader> source, InPlaceConverter convert, std::uint32_t startPos,
                       size_t bufferSize)
        : source_(std::move(source)), convert_(convert), pos_(startPos), buf_(std::max<size_t>(bufferSize, 16)) {}

    Result<size_t> read(std::span<char> out) override {
        if (out.empty()) return size_t{0};
        if (out_ == final_) {
            if (sourceEnded_) return size_t{0};
            if (auto err = refill()) return *err;
        }
        size_t n = std::min(out.size(), final_ - out_);
        std::memcpy(out.data(), buf_.data() + out_, n);
        out_ += n;
        return n;
    }

private:
    Status refill() {
        std::memmove(buf_.data(), buf_.data() + final_, end_ - final_);
        end_ -= final_;
        out_ = final_ = 0;
        while (end_ < buf_.size()) {
            auto n = source_->read({reinterpret_cast<char*>(buf_.data()) + end_, buf_.size() - end_});
            if (!n) return n.takeError();
            if (*n == 0) {
                sourceEnded_ = true;
                break;
            }
            end_ += *n;
        }
        final_ = convert_(buf_.data(), end_, pos_);
        pos_ += static_cast<std::uint32_t>(final_);
        if (sourceEnded_) final_ = end_;  // the last few bytes are never converted
        return Ok;
    }

    std::unique_ptr<Reader> source_;
    InPlaceConverter convert_;
    std::uint32_t pos_;  // the stream position of buf_[final_] once converted
    std::vector<std::uint8_t> buf_;
    size_t out_ = 0, final_ = 0, end_ = 0;
    bool sourceEnded_ = false;
};

}  // namespace

// The RISC-V branch converter as Lasse Collin and Jia Tan designed it with Igor
// Pavlov for xz-utils 5.6 and 7-Zip 24 (described in xz-utils' riscv.c). Written
// here from that description for liblzma versions that lack it. The encoder
// turned pc-relative targets into absolute ones:
//  - JAL with rd = x1 or x5: its 20-bit immediate holds the absolute target,
//    bits [20:17] in the top nibble of byte 1, [16:9] in byte 2, [8:1] in byte 3;
//  - AUIPC (rd not x0 or x2) followed by a 32-bit instruction whose rs1 is that
//    rd: the pair became AUIPC with rd = x2 whose upper 20 bits hold the low 20
//    bits of the second instruction, followed by the absolute address (AUIPC's
//    immediate plus the second instruction's sign-extended 12 bits) in big
//    endian;
//  - AUIPC with rd = x2 that already looked like such a converted pair was
//    swapped back the other way (without address arithmetic), so that any
//    input converts and comes back exactly.
// Scanning goes in steps of 2 bytes (the C extension's instruction size), and
// needs 8 bytes from the instruction on before it decides.
size_t riscvDecode(std::uint8_t* d, size_t size, std::uint32_t pos) {
    if (size < 8) return 0;
    const size_t last = size - 8;  // the last position with 8 bytes from it
    size_t i = 0;
    while (i <= last) {
        if (d[i] == kJalWithRdBit0) {
            const std::uint32_t b1 = d[i + 1], b2 = d[i + 2], b3 = d[i + 3];
            if ((b1 & 0x0D) != 0) {  // rd is neither x1 nor x5: left as it is
                i += 2;
                continue;
            }
            const std::uint32_t target = (b1 & 0xF0) << 13 | b2 << 9 | b3 << 1;
            const std::uint32_t offset = target - (pos + static_cast<std::uint32_t>(i));
            // J-type immediate: imm[20|10:1|11|19:12] in bits [31:12].
            d[i + 1] = static_cast<std::uint8_t>((b1 & 0x0F) | ((offset >> 8) & 0xF0));  // imm[15:12]
            d[i + 2] = static_cast<std::uint8_t>(((offset >> 16) & 0x0F)                 // imm[19:16]
                                                 | ((offset >> 7) & 0x10)                // imm[11]
                                                 | ((offset << 4) & 0xE0));              // imm[3:1]
            d[i + 3] = static_cast<std::uint8_t>(((offset >> 4) & 0x7F)                  // imm[10:4]
                                                 | ((offset >> 13) & 0x80));             // imm[20]
            i += 4;
            continue;
        }
        if ((d[i] & kAuipcOpcodeMask) != kAuipcOpcode) {
            i += 2;
            continue;
        }
        std::uint32_t first = load32le(d + i);
        std::uint32_t second;
        if (!isX0OrX2(rdOf(first))) {
            // Only an input pair that happened to look converted was changed
            // here by the encoder: AUIPC with this rd and a 32-bit instruction
            // reading it.
            second = load32le(d + i + 4);
            if ((second & 3) != 3 || rs1Of(second) != rdOf(first)) {
                // Not a pair. Six bytes are passed: the encoder did the same,
                // so that it never converted the next AUIPC's first half.
                i += 6;
                continue;
            }
            const std::uint32_t address = (first & 0xFFFFF000) + (second >> 20);
            first = kAuipcOpcode | 2u << 7 | second << 12;
            second = address;
        } else {
            // A converted pair is AUIPC with rd = x2 whose upper bits carry the
            // second instruction's low 20 bits: its opcode's low bits (11) and
            // an rs1 (bits [31:27] here) that is not x0 or x2.
            const std::uint32_t rs1 = first >> 27;
            if (rdOf(first) != 2 || ((first >> 12) & 3) != 3 || isX0OrX2(rs1)) {
                i += 4;
                continue;
            }
            const std::uint32_t offset = load32be(d + i + 4) - (pos + static_cast<std::uint32_t>(i));
            second = first >> 12 | offset << 20;
            // AUIPC gets the upper part rounded so that the second instruction's
            // sign-extended low 12 bits land on the address.
            first = kAuipcOpcode | rs1 << 7 | ((offset + 0x800) & 0xFFFFF000);
        }
        store32le(d + i, first);
        store32le(d + i + 4, second);
        i += 8;
    }
    return i;
}

size_t swap2(std::uint8_t* data, size_t size, std::uint32_t) {
    size_t whole = size & ~size_t{1};
    for (size_t i = 0; i < whole; i += 2) std::swap(data[i], data[i + 1]);
    return whole;
}

size_t swap4(std::uint8_t* data, size_t size, std::uint32_t) {
    size_t whole = size & ~size_t{3};
    for (size_t i = 0; i < whole; i += 4) {
        std::swap(data[i], data[i + 3]);
        std::swap(data[i + 1], data[i + 2]);
    }
    return whole;
}

std::unique_ptr<Reader> makeInPlaceFilterStage(std::unique_ptr<Reader> source, InPlaceConverter convert,
                                               std::uint32_t startPos, size_t bufferSize) {
    return std::make_unique<InPlaceFilterStage>(std::move(source), convert, startPos, bufferSize);
}

}  // namespace cratelens::sevenzip
