#include "archive/sevenzip/lzma2_blocks.hpp"

#include <lzma.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace cratelens::sevenzip {

namespace {

Error damagedLzma2() { return Error("7z: damaged LZMA2 data"); }

// A buffer that is filled before it is read: allocated without zeroing, and
// handed from block to block so that its pages are touched once.
struct BlockBuffer {
    std::unique_ptr<char[]> data;
    size_t capacity = 0;
    size_t size = 0;
    void reserve(size_t n) {
        if (capacity < n) {
            data.reset();
            data = std::make_unique_for_overwrite<char[]>(n);
            capacity = n;
        }
        size = n;
    }
};

// What one worker keeps from block to block: its decoder (whose dictionary
// liblzma reuses when the next block asks for the same size) and the buffer of
// packed bytes.
struct Worker {
    lzma_stream strm = LZMA_STREAM_INIT;
    BlockBuffer packed;
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { lzma_end(&strm); }
};

// One block, decoded whole by a fresh decoder into `out`: its chunks, then an end marker.
Status decodeBlock(File& file, std::uint64_t base, const Lzma2Block& block, std::uint32_t dictSize, Worker& w,
                   BlockBuffer& out) {
    w.packed.reserve(static_cast<size_t>(block.packedSize) + 1);
    if (auto err = file.preadExact({w.packed.data.get(), w.packed.size - 1}, base + block.packedOffset)) return err;
    w.packed.data[w.packed.size - 1] = 0x00;
    lzma_options_lzma opts{};
    lzma_lzma_preset(&opts, 0);
    opts.dict_size = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(dictSize, block.unpackedSize)));
    lzma_filter chain[] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder(&w.strm, chain) != LZMA_OK) return Error("7z: out of memory for the decoder");
    out.reserve(static_cast<size_t>(block.unpackedSize));
    w.strm.next_in = reinterpret_cast<const uint8_t*>(w.packed.data.get());
    w.strm.avail_in = w.packed.size;
    w.strm.next_out = reinterpret_cast<uint8_t*>(out.data.get());
    w.strm.avail_out = out.size;
    lzma_ret ret = lzma_code(&w.strm, LZMA_FINISH);
    bool exact = ret == LZMA_STREAM_END && w.strm.avail_out == 0 && w.strm.avail_in == 0;
    if (!exact) return damagedLzma2();
    return Ok;
}

// Blocks decoded on worker threads, handed out in order. Workers take the next
// block only while fewer than `inFlight` blocks are being decoded or wait to be
// read; the buffers of blocks that have been read go back to a pool.
class ParallelBlockReader final : public Reader {
public:
    ParallelBlockReader(File& file, std::uint64_t base, std::vector<Lzma2Block> blocks, size_t first,
                        std::uint32_t dictSize, unsigned threads)
        : file_(file), base_(base), blocks_(std::move(blocks)), dictSize_(dictSize),
          inFlight_(2 * threads), next_(first), reading_(first) {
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
        while (pos_ == current_.size) {
            if (reading_ >= blocks_.size() || buf.empty()) return size_t{0};
            std::unique_lock lock(mutex_);
            if (current_.data) pool_.push_back(std::move(current_));
            current_ = BlockBuffer{};
            pos_ = 0;
            changed_.wait(lock, [&] { return done_.count(reading_) > 0; });
            auto node = done_.extract(reading_);
            ++reading_;
            lock.unlock();
            changed_.notify_all();
            if (!node.mapped()) return node.mapped().takeError();
            current_ = std::move(*node.mapped());
            pos_ = 0;
        }
        size_t n = std::min(buf.size(), current_.size - pos_);
        std::memcpy(buf.data(), current_.data.get() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    void work() {
        Worker worker;
        for (;;) {
            size_t index;
            BlockBuffer out;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || (next_ < blocks_.size() && next_ < reading_ + inFlight_); });
                if (stop_) return;
                index = next_++;
                if (!pool_.empty()) {
                    out = std::move(pool_.back());
                    pool_.pop_back();
                }
            }
            Status st = decodeBlock(file_, base_, blocks_[index], dictSize_, worker, out);
            {
                std::lock_guard lock(mutex_);
                if (st)
                    done_.emplace(index, *st);
                else
                    done_.emplace(index, std::move(out));
            }
            changed_.notify_all();
        }
    }

    File& file_;
    std::uint64_t base_;
    std::vector<Lzma2Block> blocks_;
    std::uint32_t dictSize_;
    size_t inFlight_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    size_t next_;     // the next block a worker takes
    size_t reading_;  // the block read() waits for
    std::map<size_t, Result<BlockBuffer>> done_;
    std::vector<BlockBuffer> pool_;
    std::vector<std::thread> workers_;

    BlockBuffer current_;
    size_t pos_ = 0;
};

}  // namespace

Result<std::vector<Lzma2Block>> findLzma2Blocks(File& file, std::uint64_t offset, std::uint64_t size) {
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
        auto n = file.pread({reinterpret_cast<char*>(h), want}, offset + pos);
        if (!n) return n.takeError();
        if (*n < 1) return damagedLzma2();
        std::uint8_t c = h[0];
        if (c == 0x00) break;
        std::uint64_t header, packed, size1;
        bool reset;
        if (c == 0x01 || c == 0x02) {
            if (*n < 3) return damagedLzma2();
            header = 3;
            packed = size1 = (std::uint64_t(h[1]) << 8 | h[2]) + 1;
            reset = c == 0x01;
        } else if (c >= 0x80) {
            header = c >= 0xC0 ? 6 : 5;
            if (*n < header) return damagedLzma2();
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
                                             size_t first, std::uint32_t dictSize, unsigned threads) {
    return std::make_unique<ParallelBlockReader>(file, offset, std::move(blocks), first, dictSize,
                                                 std::max(1u, threads));
}

std::uint64_t lzma2BlockReaderMemory(const std::vector<Lzma2Block>& blocks, std::uint32_t dictSize,
                                     unsigned threads) {
    std::uint64_t largest = 0;
    for (const auto& b : blocks) largest = std::max(largest, b.unpackedSize + b.packedSize);
    std::uint64_t dict = std::min<std::uint64_t>(dictSize, largest);
    // Blocks waiting or being decoded, plus the one being read; a dictionary per worker.
    return (2ull * threads + 1) * largest + threads * dict;
}

}  // namespace cratelens::sevenzip
