#include "archive/sevenzip/lzma2_blocks.hpp"

#include <lzma.h>

#include <algorithm>
#include <atomic>

#include "archive/sevenzip/ordered_parts.hpp"

namespace cratelens::sevenzip {

namespace {

Error damagedLzma2() { return Error("7z: damaged LZMA2 data"); }

std::atomic<std::uint64_t> gBlocksDecoded{0};

// Packed bytes are read in steps of this size.
constexpr size_t kPackedStep = 256 * 1024;

// liblzma's decoder of one worker, kept from block to block: it reuses its
// dictionary when the next block asks for the same size.
struct Decoder {
    lzma_stream strm = LZMA_STREAM_INIT;
    std::unique_ptr<char[]> packed = std::make_unique_for_overwrite<char[]>(kPackedStep);
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() { lzma_end(&strm); }
};

// One block by a fresh decoder: its chunks, then an end marker, which must
// come exactly after the bytes its chunk headers promise.
Status decodeBlock(const PackedBytes& bytes, const Lzma2Block& block, std::uint32_t dictSize, Decoder& decoder,
                   PartOutput& out) {
    lzma_stream& strm = decoder.strm;
    char* packed = decoder.packed.get();
    lzma_options_lzma opts{};
    lzma_lzma_preset(&opts, 0);
    opts.dict_size = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(dictSize, block.unpackedSize)));
    lzma_filter chain[] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder(&strm, chain) != LZMA_OK) return Error("7z: out of memory for the decoder");
    std::uint64_t at = block.packedOffset, left = block.packedSize, produced = 0;
    bool marker = false;
    strm.avail_in = 0;
    for (;;) {
        std::span<char> room = out.room();
        if (room.empty()) return Ok;  // stopped
        if (strm.avail_in == 0 && !marker) {
            size_t n = static_cast<size_t>(std::min<std::uint64_t>(kPackedStep, left));
            if (n == 0) {
                packed[0] = 0x00;
                n = 1;
                marker = true;
            } else if (auto err = bytes.preadExact({packed, n}, at)) {
                return *err;
            }
            at += n - marker;
            left -= n - marker;
            strm.next_in = reinterpret_cast<const uint8_t*>(packed);
            strm.avail_in = n;
        }
        // One byte more than the block should give, so that a longer one shows.
        strm.next_out = reinterpret_cast<uint8_t*>(room.data());
        strm.avail_out = static_cast<size_t>(std::min<std::uint64_t>(room.size(), block.unpackedSize - produced + 1));
        lzma_ret ret = lzma_code(&strm, LZMA_RUN);
        size_t got = static_cast<size_t>(reinterpret_cast<char*>(strm.next_out) - room.data());
        produced += got;
        if (produced > block.unpackedSize) return damagedLzma2();
        out.wrote(got);
        if (ret == LZMA_STREAM_END) {
            if (produced != block.unpackedSize || !marker || strm.avail_in != 0) return damagedLzma2();
            return Ok;
        }
        if (ret != LZMA_OK) return ret == LZMA_MEM_ERROR ? Error("7z: out of memory for the decoder") : damagedLzma2();
    }
}

}  // namespace

Result<std::vector<Lzma2Block>> findLzma2Blocks(File& file, std::uint64_t offset, std::uint64_t size) {
    return findLzma2Blocks(FilePackedBytes(file, offset), size);
}

Result<std::vector<Lzma2Block>> findLzma2Blocks(const PackedBytes& bytes, std::uint64_t size) {
    std::vector<Lzma2Block> blocks;
    std::uint64_t maxChunks = size / 4096 + 4096;
    std::uint64_t pos = 0, unpacked = 0, chunks = 0;
    // A block that starts with an uncompressed chunk can be decoded fresh only if
    // the first LZMA chunk after it brings properties.
    bool startedByStored = false;
    for (;;) {
        if (++chunks > maxChunks) return Error("7z: LZMA2 chunks too small to index");
        std::uint8_t h[6] = {};
        size_t want = static_cast<size_t>(std::min<std::uint64_t>(6, size - std::min(size, pos)));
        if (want == 0) return damagedLzma2();
        if (auto err = bytes.preadExact({reinterpret_cast<char*>(h), want}, pos)) return *err;
        std::uint8_t c = h[0];
        if (c == 0x00) break;
        std::uint64_t header, packed, size1;
        bool reset;
        if (c == 0x01 || c == 0x02) {
            if (want < 3) return damagedLzma2();
            header = 3;
            packed = size1 = (std::uint64_t(h[1]) << 8 | h[2]) + 1;
            reset = c == 0x01;
        } else if (c >= 0x80) {
            header = c >= 0xC0 ? 6 : 5;
            if (want < header) return damagedLzma2();
            size1 = (std::uint64_t(c & 0x1F) << 16 | std::uint64_t(h[1]) << 8 | h[2]) + 1;
            packed = (std::uint64_t(h[3]) << 8 | h[4]) + 1;
            reset = c >= 0xE0;
            if (startedByStored && c < 0xC0 && blocks.size() > 1) {
                // Not a fresh start after all: that block joins the one before.
                Lzma2Block last = blocks.back();
                blocks.pop_back();
                blocks.back().packedSize += last.packedSize;
                blocks.back().unpackedSize += last.unpackedSize;
            }
            startedByStored = false;
        } else {
            return damagedLzma2();
        }
        if (reset || blocks.empty()) {
            blocks.push_back({pos, 0, unpacked, 0});
            startedByStored = c == 0x01;
        }
        blocks.back().packedSize += header + packed;
        blocks.back().unpackedSize += size1;
        pos += header + packed;
        unpacked += size1;
        if (pos >= size) return damagedLzma2();
    }
    return blocks;
}

std::unique_ptr<Reader> makeLzma2BlockReader(File& file, std::uint64_t offset, std::vector<Lzma2Block> blocks,
                                             size_t first, std::uint32_t dictSize, unsigned threads,
                                             std::uint64_t aheadBytes) {
    return makeLzma2BlockReader(std::make_shared<FilePackedBytes>(file, offset), std::move(blocks), first, dictSize,
                                threads, aheadBytes);
}

std::unique_ptr<Reader> makeLzma2BlockReader(std::shared_ptr<const PackedBytes> bytes, std::vector<Lzma2Block> blocks,
                                             size_t first, std::uint32_t dictSize, unsigned threads,
                                             std::uint64_t aheadBytes) {
    auto shared = std::make_shared<const std::vector<Lzma2Block>>(std::move(blocks));
    const size_t count = shared->size();
    return makeOrderedPartReader(first, count, std::max(1u, threads), aheadBytes, [bytes, shared, dictSize] {
        auto decoder = std::make_shared<Decoder>();
        return PartDecoder([bytes, shared, dictSize, decoder](size_t index, PartOutput& out) {
            gBlocksDecoded.fetch_add(1, std::memory_order_relaxed);
            return decodeBlock(*bytes, (*shared)[index], dictSize, *decoder, out);
        });
    });
}

std::uint64_t lzma2BlockReaderMemory(const std::vector<Lzma2Block>& blocks, std::uint32_t dictSize,
                                     unsigned threads, std::uint64_t aheadBytes) {
    std::uint64_t largest = 0;
    for (const auto& b : blocks) largest = std::max(largest, b.unpackedSize);
    std::uint64_t dict = std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(dictSize, largest));
    // Per worker: its decoder, its packed bytes, what its block holds for the
    // reader (up to a piece past the limit) and the piece being filled; and
    // the piece being read.
    return threads * (dict + kPackedStep + std::min(aheadBytes, largest) + 2 * kOrderedPieceSize) + kOrderedPieceSize;
}

std::uint64_t lzma2BlocksDecoded() { return gBlocksDecoded.load(std::memory_order_relaxed); }

}  // namespace cratelens::sevenzip
