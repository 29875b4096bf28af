/*
 * Lists the blocks of an .xz file from its indexes and decodes them one after another from a
 * chosen one on. readXzBlocks lets liblzma's file info decoder direct the reads, then flattens the
 * index it builds into XzBlock records. The reader takes such records, sets up a block decoder
 * from each block's own header and feeds it just the bytes that the record covers. All input is
 * read at explicit offsets. The first error ends the reader: later reads that ask for data return
 * it again.
 */
#include "archive/codecs/xz_blocks.hpp"

#include <lzma.h>

#include <algorithm>
#include <optional>

namespace cratelens {

namespace {

constexpr size_t kStep = 128 * 1024;

// Frees the decoder's state on every way out. Not copyable, since two copies would end the same
// lzma_stream twice.
struct LzmaStream {
    lzma_stream strm = LZMA_STREAM_INIT;
    LzmaStream() = default;
    LzmaStream(const LzmaStream&) = delete;
    LzmaStream& operator=(const LzmaStream&) = delete;
    ~LzmaStream() { lzma_end(&strm); }
};

struct IndexHolder {
    lzma_index* index = nullptr;
    // lzma_index_end accepts null, so leaving before an index was handed over needs no special
    // case.
    ~IndexHolder() { lzma_index_end(index, nullptr); }
};

class XzBlockReader final : public Reader {
public:
    XzBlockReader(File& file, std::vector<XzBlock> blocks, size_t first, std::string format, std::uint64_t limit)
        : file_(file), blocks_(std::move(blocks)), next_(first), format_(std::move(format)), limit_(limit),
          in_(std::make_unique_for_overwrite<char[]>(kStep)) {}

    // Returns as soon as a decoder call yields bytes, so the data of one read comes from a single
    // block; 0 means that no block is left.
    Result<size_t> read(std::span<char> buf) override {
        if (buf.empty()) return size_t{0};
        if (failed_) return *failed_;
        for (;;) {
            if (!inBlock_) {
                if (next_ >= blocks_.size()) return size_t{0};
                if (auto err = startBlock(blocks_[next_])) return fail(*err);
            }
            const XzBlock& b = blocks_[next_];
            // Loads more only when the decoder has used up the last piece, and never past
            // blockEnd_: 300 KiB of block data come in pieces of 128, 128 and 44 KiB.
            if (s_.strm.avail_in == 0 && at_ < blockEnd_) {
                size_t n = static_cast<size_t>(std::min<std::uint64_t>(kStep, blockEnd_ - at_));
                if (auto err = file_.preadExact({in_.get(), n}, at_)) return fail(*err);
                at_ += n;
                s_.strm.next_in = reinterpret_cast<const std::uint8_t*>(in_.get());
                s_.strm.avail_in = n;
            }
            s_.strm.next_out = reinterpret_cast<std::uint8_t*>(buf.data());
            s_.strm.avail_out = buf.size();
            // LZMA_FINISH says that no more input will come, so a block that is cut short ends in
            // LZMA_BUF_ERROR. liblzma gives that error only when calls in a row make no progress,
            // so the loop may first go round again with nothing produced.
            const bool last = s_.strm.avail_in == 0 && at_ == blockEnd_;
            const lzma_ret ret = lzma_code(&s_.strm, last ? LZMA_FINISH : LZMA_RUN);
            const size_t got = buf.size() - s_.strm.avail_out;
            produced_ += got;
            if (ret == LZMA_STREAM_END) {
                // The block ends where the index says, padding and check included.
                if (produced_ != b.unpackedSize || s_.strm.avail_in != 0 || at_ != blockEnd_) return fail(damaged());
                inBlock_ = false;
                ++next_;
            } else if (ret == LZMA_MEM_ERROR) {
                return fail(Error(format_ + ": out of memory for the decoder"));
            } else if (ret == LZMA_BUF_ERROR) {
                return fail(Error(format_ + ": compressed data ends early"));
            } else if (ret != LZMA_OK) {
                return fail(damaged());
            }
            if (got > 0) return got;
        }
    }

private:
    Error damaged() const { return Error(format_ + ": damaged compressed data"); }
    Error fail(Error e) {
        failed_ = e;
        return e;
    }

    // Reads the block's header and sets a block decoder on the data after it.
    Status startBlock(const XzBlock& b) {
        std::uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX];
        if (auto err = file_.preadExact({reinterpret_cast<char*>(header), 1}, b.packedOffset)) return err;
        if (header[0] == 0x00) return damaged();  // an index, not a block
        lzma_filter filters[LZMA_FILTERS_MAX + 1];
        // The decoder writes into the block's record as it goes: it lives as long as the decoder.
        block_ = lzma_block{};
        lzma_block& block = block_;
        block.version = 1;
        block.check = static_cast<lzma_check>(b.check);
        // The first byte gives the header's size in units of four bytes, less one: 2 means (2 + 1)
        // * 4 = 12 bytes. This is why that byte is read alone first.
        block.header_size = lzma_block_header_size_decode(header[0]);
        block.filters = filters;
        if (block.header_size > b.unpaddedSize) return damaged();
        if (auto err = file_.preadExact({reinterpret_cast<char*>(header) + 1, block.header_size - 1}, b.packedOffset + 1))
            return err;
        if (lzma_block_header_decode(&block, nullptr, header) != LZMA_OK) return damaged();
        // Decoding the header allocated the filters' options; from here on every return frees
        // them.
        struct FreeFilters {
            lzma_filter* f;
            ~FreeFilters() { lzma_filters_free(f, nullptr); }
        } freeFilters{filters};
        // Derives the compressed size by taking the header and check off the index's unpadded
        // size, and fails when the header states a different one.
        if (lzma_block_compressed_size(&block, b.unpaddedSize) != LZMA_OK) return damaged();
        // A header may leave this size out. The index's value then stands in, so the decoder holds
        // the block to it either way.
        if (block.uncompressed_size == LZMA_VLI_UNKNOWN) block.uncompressed_size = b.unpackedSize;
        else if (block.uncompressed_size != b.unpackedSize) return damaged();
        // Checked before the decoder is made, so that an oversized dictionary is never allocated.
        if (lzma_raw_decoder_memusage(filters) > limit_)
            return Error(format_ + ": the data needs more decoder memory than allowed");
        const lzma_ret ret = lzma_block_decoder(&s_.strm, &block);
        block.filters = nullptr;  // read at the start only; freed below
        if (ret == LZMA_MEM_ERROR) return Error(format_ + ": out of memory for the decoder");
        if (ret != LZMA_OK) return damaged();
        at_ = b.packedOffset + block.header_size;
        // Counted from the header's start, unlike at_, which already stands behind it. The padding
        // is included: an unpadded size of 101 gives a total of 104.
        blockEnd_ = b.packedOffset + b.totalSize;
        s_.strm.avail_in = 0;
        produced_ = 0;
        inBlock_ = true;
        return Ok;
    }

    File& file_;
    std::vector<XzBlock> blocks_;
    size_t next_;  // the block being decoded, or the next to start
    std::string format_;
    std::uint64_t limit_;
    std::unique_ptr<char[]> in_;
    lzma_block block_{};
    LzmaStream s_;
    bool inBlock_ = false;
    std::uint64_t at_ = 0, blockEnd_ = 0, produced_ = 0;
    std::optional<Error> failed_;
};

}  // namespace

Result<std::vector<XzBlock>> readXzBlocks(File& file, std::string format, std::uint64_t indexMemory) {
    auto st = file.stat();
    if (!st) return st.takeError();
    const std::uint64_t size = static_cast<std::uint64_t>(st->st_size);
    LzmaStream s;
    IndexHolder held;
    if (lzma_file_info_decoder(&s.strm, &held.index, indexMemory, size) != LZMA_OK)
        return Error(format + ": out of memory for the decoder");
    auto in = std::make_unique_for_overwrite<char[]>(kStep);
    std::uint64_t pos = 0;
    for (;;) {
        if (s.strm.avail_in == 0 && pos < size) {
            size_t n = static_cast<size_t>(std::min<std::uint64_t>(kStep, size - pos));
            if (auto err = file.preadExact({in.get(), n}, pos)) return *err;
            pos += n;
            s.strm.next_in = reinterpret_cast<const std::uint8_t*>(in.get());
            s.strm.avail_in = n;
        }
        const lzma_ret ret = lzma_code(&s.strm, pos >= size ? LZMA_FINISH : LZMA_RUN);
        if (ret == LZMA_STREAM_END) break;
        // The decoder wants to go on elsewhere in the file. What is left in the buffer belongs to
        // the old position and must be dropped, so that the next round loads from the new one.
        if (ret == LZMA_SEEK_NEEDED) {
            pos = s.strm.seek_pos;
            s.strm.avail_in = 0;
            continue;
        }
        if (ret == LZMA_MEMLIMIT_ERROR || ret == LZMA_MEM_ERROR)
            return Error(format + ": the index needs more memory than allowed");
        if (ret != LZMA_OK) return Error(format + ": damaged index");
    }
    std::vector<XzBlock> blocks;
    lzma_index_iter it;
    lzma_index_iter_init(&it, held.index);
    // The iterator returns true when it has run out, hence the negation. Blocks without data are
    // passed over, so each record has an unpackedSize above 0.
    while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_NONEMPTY_BLOCK)) {
        XzBlock b;
        b.packedOffset = it.block.compressed_file_offset;
        b.unpackedOffset = it.block.uncompressed_file_offset;
        b.unpackedSize = it.block.uncompressed_size;
        b.unpaddedSize = it.block.unpadded_size;
        b.totalSize = it.block.total_size;
        // The check kind is set for a whole stream, not by its blocks, so it is copied into each
        // record to let a block be decoded alone.
        b.check = static_cast<std::uint8_t>(it.stream.flags->check);
        blocks.push_back(b);
    }
    return blocks;
}

std::unique_ptr<Reader> makeXzBlockReader(File& file, std::vector<XzBlock> blocks, size_t first, std::string format,
                                          std::uint64_t memoryLimit) {
    return std::make_unique<XzBlockReader>(file, std::move(blocks), first, std::move(format), memoryLimit);
}

}  // namespace cratelens
