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

// One block, decoded whole by a fresh decoder: its chunks, then an end marker.
Result<std::vector<char>> decodeBlock(File& file, std::uint64_t base, const Lzma2Block& block,
                                      std::uint32_t dictSize) {
    std::vector<std::uint8_t> packed(static_cast<size_t>(block.packedSize) + 1);
    if (auto err = file.preadExact({reinterpret_cast<char*>(packed.data()), packed.size() - 1}, base + block.packedOffset))
        return *err;
    packed.back() = 0x00;
    lzma_options_lzma opts{};
    lzma_lzma_preset(&opts, 0);
    opts.dict_size = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(dictSize, block.unpackedSize)));
    lzma_filter chain[] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&strm, chain) != LZMA_OK) return Error("7z: out of memory for the decoder");
    std::vector<char> out(static_cast<size_t>(block.unpackedSize));
    strm.next_in = packed.data();
    strm.avail_in = packed.size();
    strm.next_out = reinterpret_cast<uint8_t*>(out.data());
    strm.avail_out = out.size();
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    bool exact = ret == LZMA_STREAM_END && strm.avail_out == 0 && strm.avail_in == 0;
    lzma_end(&strm);
    if (!exact) return damagedLzma2();
    return out;
}

// Blocks decoded on worker threads, handed out in order. Workers take the next
// block only while fewer than `inFlight` decoded blocks wait to be read.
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
        while (pos_ == current_.size()) {
            if (reading_ >= blocks_.size() || buf.empty()) return size_t{0};
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return done_.count(reading_) > 0; });
            auto node = done_.extract(reading_);
            ++reading_;
            lock.unlock();
            changed_.notify_all();
            if (!node.mapped()) return node.mapped().takeError();
            current_ = std::move(*node.mapped());
            pos_ = 0;
        }
        size_t n = std::min(buf.size(), current_.size() - pos_);
        std::memcpy(buf.data(), current_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    void work() {
        for (;;) {
            size_t index;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || (next_ < blocks_.size() && next_ < reading_ + inFlight_); });
                if (stop_) return;
                index = next_++;
            }
            auto decoded = decodeBlock(file_, base_, blocks_[index], dictSize_);
            {
                std::lock_guard lock(mutex_);
                done_.emplace(index, std::move(decoded));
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
    std::map<size_t, Result<std::vector<char>>> done_;
    std::vector<std::thread> workers_;

    std::vector<char> current_;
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
