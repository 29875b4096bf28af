#include "archive/sevenzip/lzma2_blocks.hpp"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace cratelens::sevenzip {

namespace {

Error damagedLzma2() { return Error("7z: damaged LZMA2 data"); }

std::atomic<std::uint64_t> gBlocksDecoded{0};

// Decoded bytes travel from a worker to the reader in pieces of this size.
constexpr size_t kPieceSize = 512 * 1024;
// Packed bytes are read in steps of this size.
constexpr size_t kPackedStep = 256 * 1024;

// Allocated without zeroing (it is written before it is read), and handed from
// block to block through a pool so that its pages are touched once.
struct Piece {
    std::unique_ptr<char[]> data;
    size_t size = 0;
};

// What the block in one slot has decoded and the reader has not yet taken.
struct Slot {
    static constexpr size_t kFree = SIZE_MAX;
    size_t index = kFree;  // the block, or kFree
    std::deque<Piece> pieces;
    std::uint64_t buffered = 0;  // bytes in pieces
    bool done = false;           // its worker has finished, or failed with `error`
    std::optional<Error> error;
};

// liblzma's decoder of one worker, kept from block to block: it reuses its
// dictionary when the next block asks for the same size.
struct Decoder {
    lzma_stream strm = LZMA_STREAM_INIT;
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() { lzma_end(&strm); }
};

// Blocks decoded on worker threads, read in order. Block k lives in slot
// k % threads from the moment a worker takes it until the reader has taken its
// last piece, so a worker takes the next block only while fewer than `threads`
// blocks are being decoded or wait to be read. Each worker stops while its
// block holds `ahead` bytes the reader has not taken.
class ParallelBlockReader final : public Reader {
public:
    ParallelBlockReader(std::shared_ptr<const PackedBytes> bytes, std::vector<Lzma2Block> blocks, size_t first,
                        std::uint32_t dictSize, unsigned threads, std::uint64_t ahead)
        : bytes_(std::move(bytes)), blocks_(std::move(blocks)), dictSize_(dictSize),
          ahead_(std::max<std::uint64_t>(ahead, 1)), slots_(threads), next_(first), reading_(first) {
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }

    ~ParallelBlockReader() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (auto& t : workers_) t.join();
    }

    Result<size_t> read(std::span<char> buf) override {
        if (buf.empty()) return size_t{0};
        for (;;) {
            if (pos_ < current_.size) {
                size_t n = std::min(buf.size(), current_.size - pos_);
                std::memcpy(buf.data(), current_.data.get() + pos_, n);
                pos_ += n;
                return n;
            }
            if (failed_) return *failed_;
            std::unique_lock lock(mutex_);
            if (current_.data) pool_.push_back(std::move(current_));
            current_ = Piece{};
            pos_ = 0;
            if (reading_ >= blocks_.size()) return size_t{0};
            Slot& slot = slots_[reading_ % slots_.size()];
            changed_.wait(lock, [&] { return slot.index == reading_ && (!slot.pieces.empty() || slot.done); });
            if (!slot.pieces.empty()) {
                current_ = std::move(slot.pieces.front());
                slot.pieces.pop_front();
                slot.buffered -= current_.size;
            } else if (slot.error) {
                failed_ = slot.error;
                return *failed_;
            } else {
                slot = Slot{};
                ++reading_;
            }
            lock.unlock();
            changed_.notify_all();
        }
    }

private:
    void work() {
        Decoder decoder;
        auto packed = std::make_unique_for_overwrite<char[]>(kPackedStep);
        for (;;) {
            size_t index;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] {
                    return stop_ || (next_ < blocks_.size() && next_ < reading_ + slots_.size());
                });
                if (stop_) return;
                index = next_++;
                slots_[index % slots_.size()].index = index;
            }
            gBlocksDecoded.fetch_add(1, std::memory_order_relaxed);
            Status st = decode(index, decoder.strm, packed.get());
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
                Slot& slot = slots_[index % slots_.size()];
                slot.done = true;
                if (st) slot.error = *st;
            }
            changed_.notify_all();
        }
    }

    // A fresh piece once the block has room for it; none when the reader is going away.
    Piece takePiece(size_t index) {
        std::unique_lock lock(mutex_);
        Slot& slot = slots_[index % slots_.size()];
        changed_.wait(lock, [&] { return stop_ || slot.buffered < ahead_; });
        if (stop_) return Piece{};
        if (pool_.empty()) return Piece{std::make_unique_for_overwrite<char[]>(kPieceSize), 0};
        Piece piece = std::move(pool_.back());
        pool_.pop_back();
        piece.size = 0;
        return piece;
    }

    void givePiece(size_t index, Piece piece) {
        {
            std::lock_guard lock(mutex_);
            Slot& slot = slots_[index % slots_.size()];
            slot.buffered += piece.size;
            slot.pieces.push_back(std::move(piece));
        }
        changed_.notify_all();
    }

    // One block by a fresh decoder: its chunks, then an end marker, which must
    // come exactly after the bytes its chunk headers promise.
    Status decode(size_t index, lzma_stream& strm, char* packed) {
        const Lzma2Block& block = blocks_[index];
        lzma_options_lzma opts{};
        lzma_lzma_preset(&opts, 0);
        opts.dict_size = static_cast<std::uint32_t>(
            std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(dictSize_, block.unpackedSize)));
        lzma_filter chain[] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_raw_decoder(&strm, chain) != LZMA_OK) return Error("7z: out of memory for the decoder");
        std::uint64_t at = block.packedOffset, left = block.packedSize, produced = 0;
        bool marker = false;
        strm.avail_in = 0;
        Piece piece;
        for (;;) {
            if (!piece.data) {
                piece = takePiece(index);
                if (!piece.data) return Ok;  // stopped
            }
            if (strm.avail_in == 0 && !marker) {
                size_t n = static_cast<size_t>(std::min<std::uint64_t>(kPackedStep, left));
                if (n == 0) {
                    packed[0] = 0x00;
                    n = 1;
                    marker = true;
                } else if (auto err = bytes_->preadExact({packed, n}, at)) {
                    return *err;
                }
                at += n - marker;
                left -= n - marker;
                strm.next_in = reinterpret_cast<const uint8_t*>(packed);
                strm.avail_in = n;
            }
            char* out = piece.data.get() + piece.size;
            // One byte more than the block should give, so that a longer one shows.
            strm.next_out = reinterpret_cast<uint8_t*>(out);
            strm.avail_out = static_cast<size_t>(
                std::min<std::uint64_t>(kPieceSize - piece.size, block.unpackedSize - produced + 1));
            lzma_ret ret = lzma_code(&strm, LZMA_RUN);
            size_t got = static_cast<size_t>(reinterpret_cast<char*>(strm.next_out) - out);
            piece.size += got;
            produced += got;
            if (produced > block.unpackedSize) return damagedLzma2();
            if (ret == LZMA_STREAM_END) {
                if (produced != block.unpackedSize || !marker || strm.avail_in != 0) return damagedLzma2();
                if (piece.size > 0) givePiece(index, std::move(piece));
                return Ok;
            }
            if (ret != LZMA_OK) return ret == LZMA_MEM_ERROR ? Error("7z: out of memory for the decoder") : damagedLzma2();
            if (piece.size == kPieceSize) {
                givePiece(index, std::move(piece));
                piece = Piece{};
            }
        }
    }

    std::shared_ptr<const PackedBytes> bytes_;
    std::vector<Lzma2Block> blocks_;
    std::uint32_t dictSize_;
    std::uint64_t ahead_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::vector<Slot> slots_;
    size_t next_;     // the next block a worker takes
    size_t reading_;  // the block read() takes pieces of
    std::vector<Piece> pool_;
    std::vector<std::thread> workers_;

    Piece current_;  // the piece being read, outside the lock
    size_t pos_ = 0;
    std::optional<Error> failed_;
};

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
    return std::make_unique<ParallelBlockReader>(std::move(bytes), std::move(blocks), first, dictSize,
                                                 std::max(1u, threads), aheadBytes);
}

std::uint64_t lzma2BlockReaderMemory(const std::vector<Lzma2Block>& blocks, std::uint32_t dictSize,
                                     unsigned threads, std::uint64_t aheadBytes) {
    std::uint64_t largest = 0;
    for (const auto& b : blocks) largest = std::max(largest, b.unpackedSize);
    std::uint64_t dict = std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(dictSize, largest));
    // Per worker: its decoder, its packed bytes, what its block holds for the
    // reader (up to a piece past the limit) and the piece being filled; and
    // the piece being read.
    return threads * (dict + kPackedStep + std::min(aheadBytes, largest) + 2 * kPieceSize) + kPieceSize;
}

std::uint64_t lzma2BlocksDecoded() { return gBlocksDecoded.load(std::memory_order_relaxed); }

}  // namespace cratelens::sevenzip
