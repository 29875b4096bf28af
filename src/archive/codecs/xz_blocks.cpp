#include "archive/codecs/xz_blocks.hpp"

#include <lzma.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace cratelens {

namespace {

constexpr size_t kStep = 128 * 1024;

struct LzmaStream {
    lzma_stream strm = LZMA_STREAM_INIT;
    LzmaStream() = default;
    LzmaStream(const LzmaStream&) = delete;
    LzmaStream& operator=(const LzmaStream&) = delete;
    ~LzmaStream() { lzma_end(&strm); }
};

struct IndexHolder {
    lzma_index* index = nullptr;
    ~IndexHolder() { lzma_index_end(index, nullptr); }
};

// One block, decoded from its header on: its check verified, its sizes held
// to what the index says.
class BlockDecoder {
public:
    BlockDecoder(File& file, const std::string& format, std::uint64_t limit)
        : file_(file), format_(format), limit_(limit), in_(std::make_unique_for_overwrite<char[]>(kStep)) {}

    // Reads the block's header and sets a block decoder on the data after it.
    Status start(const XzBlock& b) {
        std::uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX];
        if (auto err = file_.preadExact({reinterpret_cast<char*>(header), 1}, b.packedOffset)) return err;
        if (header[0] == 0x00) return damaged();  // an index, not a block
        lzma_filter filters[LZMA_FILTERS_MAX + 1];
        // The decoder writes into the block's record as it goes: it lives as long as the decoder.
        block_ = lzma_block{};
        lzma_block& block = block_;
        block.version = 1;
        block.check = static_cast<lzma_check>(b.check);
        block.header_size = lzma_block_header_size_decode(header[0]);
        block.filters = filters;
        if (block.header_size > b.unpaddedSize) return damaged();
        if (auto err = file_.preadExact({reinterpret_cast<char*>(header) + 1, block.header_size - 1}, b.packedOffset + 1))
            return err;
        if (lzma_block_header_decode(&block, nullptr, header) != LZMA_OK) return damaged();
        struct FreeFilters {
            lzma_filter* f;
            ~FreeFilters() { lzma_filters_free(f, nullptr); }
        } freeFilters{filters};
        if (lzma_block_compressed_size(&block, b.unpaddedSize) != LZMA_OK) return damaged();
        if (block.uncompressed_size == LZMA_VLI_UNKNOWN) block.uncompressed_size = b.unpackedSize;
        else if (block.uncompressed_size != b.unpackedSize) return damaged();
        memory_ = lzma_raw_decoder_memusage(filters);
        if (memory_ > limit_) return Error(format_ + ": the data needs more decoder memory than allowed");
        const lzma_ret ret = lzma_block_decoder(&s_.strm, &block);
        block.filters = nullptr;  // read at the start only; freed below
        if (ret == LZMA_MEM_ERROR) return Error(format_ + ": out of memory for the decoder");
        if (ret != LZMA_OK) return damaged();
        at_ = b.packedOffset + block.header_size;
        blockEnd_ = b.packedOffset + b.totalSize;
        unpackedSize_ = b.unpackedSize;
        s_.strm.avail_in = 0;
        produced_ = 0;
        ended_ = false;
        return Ok;
    }

    // What its filters take to decode, once started.
    std::uint64_t memory() const { return memory_; }
    bool ended() const { return ended_; }

    // The next bytes of the block; 0 once it ended where the index says,
    // padding and check included.
    Result<size_t> read(std::span<char> buf) {
        for (;;) {
            if (ended_) return size_t{0};
            if (s_.strm.avail_in == 0 && at_ < blockEnd_) {
                size_t n = static_cast<size_t>(std::min<std::uint64_t>(kStep, blockEnd_ - at_));
                if (auto err = file_.preadExact({in_.get(), n}, at_)) return *err;
                at_ += n;
                s_.strm.next_in = reinterpret_cast<const std::uint8_t*>(in_.get());
                s_.strm.avail_in = n;
            }
            s_.strm.next_out = reinterpret_cast<std::uint8_t*>(buf.data());
            s_.strm.avail_out = buf.size();
            const bool last = s_.strm.avail_in == 0 && at_ == blockEnd_;
            const lzma_ret ret = lzma_code(&s_.strm, last ? LZMA_FINISH : LZMA_RUN);
            const size_t got = buf.size() - s_.strm.avail_out;
            produced_ += got;
            if (ret == LZMA_STREAM_END) {
                if (produced_ != unpackedSize_ || s_.strm.avail_in != 0 || at_ != blockEnd_) return damaged();
                ended_ = true;
            } else if (ret == LZMA_MEM_ERROR) {
                return Error(format_ + ": out of memory for the decoder");
            } else if (ret == LZMA_BUF_ERROR) {
                return Error(format_ + ": compressed data ends early");
            } else if (ret != LZMA_OK) {
                return damaged();
            }
            if (got > 0) return got;
        }
    }

private:
    Error damaged() const { return Error(format_ + ": damaged compressed data"); }

    File& file_;
    const std::string& format_;
    std::uint64_t limit_;
    std::unique_ptr<char[]> in_;
    lzma_block block_{};
    LzmaStream s_;
    std::uint64_t at_ = 0, blockEnd_ = 0, produced_ = 0, unpackedSize_ = 0, memory_ = 0;
    bool ended_ = false;
};

class XzBlockReader final : public Reader {
public:
    XzBlockReader(File& file, std::vector<XzBlock> blocks, size_t first, std::string format, std::uint64_t limit)
        : blocks_(std::move(blocks)), next_(first), format_(std::move(format)), decoder_(file, format_, limit) {}

    Result<size_t> read(std::span<char> buf) override {
        if (buf.empty()) return size_t{0};
        if (failed_) return *failed_;
        for (;;) {
            if (!inBlock_) {
                if (next_ >= blocks_.size()) return size_t{0};
                if (auto err = decoder_.start(blocks_[next_])) return fail(*err);
                inBlock_ = true;
            }
            auto got = decoder_.read(buf);
            if (!got) return fail(got.error());
            if (*got > 0) return got;
            inBlock_ = false;
            ++next_;
        }
    }

private:
    Error fail(Error e) {
        failed_ = e;
        return e;
    }

    std::vector<XzBlock> blocks_;
    size_t next_;  // the block being decoded, or the next to start
    std::string format_;
    BlockDecoder decoder_;
    bool inBlock_ = false;
    std::optional<Error> failed_;
};

// Blocks decoded on two threads: the reader's own thread decodes a block as
// it is read, while a second thread decodes the next block from its start
// into a buffer. When the reader's block ends it gives out that buffer and
// takes the second thread's decoder over where it stands; the second thread
// goes on to the block after. Each thread so decodes about half of each
// block, and what waits in memory is at most one block (within `budget`
// besides the two decoders; the rest of a larger block is left to the reader).
class XzTwoThreadReader final : public Reader {
public:
    XzTwoThreadReader(File& file, std::vector<XzBlock> blocks, std::string format, std::uint64_t limit,
                      std::uint64_t budget)
        : file_(file), blocks_(std::move(blocks)), format_(std::move(format)), limit_(limit), budget_(budget),
          worker_([this] { work(); }) {}
    ~XzTwoThreadReader() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        worker_.join();
    }

    Result<size_t> read(std::span<char> buf) override {
        if (buf.empty()) return size_t{0};
        for (;;) {
            if (heldPos_ < held_.size()) {
                const size_t n = std::min(buf.size(), held_.size() - heldPos_);
                std::memcpy(buf.data(), held_.data() + heldPos_, n);
                heldPos_ += n;
                if (heldPos_ == held_.size()) std::vector<char>().swap(held_);  // memory for the next block
                return n;
            }
            if (failed_) return *failed_;
            if (mine_) {
                auto got = mine_->read(buf);
                if (!got) return fail(got.error());
                if (*got > 0) return got;
                mine_.reset();
            }
            if (next_ >= blocks_.size()) return size_t{0};
            if (auto err = takeBlock()) return fail(*err);
        }
    }

private:
    // The second thread's block, under the lock but for `out` past `size`
    // and the decoder while `busy`.
    struct Ahead {
        size_t index = SIZE_MAX;  // none
        std::unique_ptr<BlockDecoder> decoder;
        std::vector<char> out;
        size_t size = 0;
        bool busy = false;   // decoding a step, without the lock
        size_t cap = 0;      // what it may hold of the block
        bool full = false;   // holds what it may, or the whole block, or left the block to the reader
        std::optional<Error> failure;
    };
    static constexpr size_t kStepOut = 256 * 1024;

    Error fail(Error e) {
        failed_ = e;
        return e;
    }

    // Takes block next_ up: from the second thread where it began it,
    // otherwise from its start; and sets the second thread on the next one.
    Status takeBlock() {
        const size_t k = next_++;
        std::unique_lock lock(mutex_);
        taking_ = true;
        cv_.wait(lock, [this] { return !ahead_.busy; });
        std::optional<Error> failure;
        heldPos_ = 0;
        held_.clear();
        if (ahead_.index == k) {
            mine_ = std::move(ahead_.decoder);
            held_.swap(ahead_.out);
            held_.resize(ahead_.size);
            failure = std::move(ahead_.failure);
        }
        ahead_ = Ahead{};
        if (k + 1 < blocks_.size()) ahead_.index = k + 1;
        taking_ = false;
        lock.unlock();
        cv_.notify_all();
        // What the buffer holds came before the failure.
        if (failure) {
            mine_.reset();
            failed_ = std::move(failure);
            return Ok;
        }
        if (!mine_ && held_.empty()) {
            mine_ = std::make_unique<BlockDecoder>(file_, format_, limit_);
            if (auto err = mine_->start(blocks_[k])) return err;
        }
        return Ok;
    }

    // The second thread: decodes the block it is set on, a step at a time,
    // until it holds what it may.
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stop_ || (!taking_ && ahead_.index != SIZE_MAX && !ahead_.full); });
            if (stop_) return;
            ahead_.busy = true;
            const XzBlock& b = blocks_[ahead_.index];
            lock.unlock();
            std::optional<Error> failure;
            bool full = false;
            if (!ahead_.decoder) {
                // A block whose decoder would take more than a third of the
                // budget is left to the reader alone.
                const std::uint64_t ownLimit = std::min(limit_, budget_ / 3);
                auto d = std::make_unique<BlockDecoder>(file_, format_, ownLimit);
                if (auto err = d->start(b)) {
                    if (d->memory() <= ownLimit) failure = *err;
                    full = true;
                } else {
                    ahead_.decoder = std::move(d);
                    ahead_.cap = static_cast<size_t>(std::min(b.unpackedSize, budget_ - 2 * ahead_.decoder->memory()));
                    ahead_.out.reserve(ahead_.cap);
                }
            }
            if (ahead_.decoder && !full) {
                const size_t room = std::min(kStepOut, ahead_.cap - ahead_.size);
                if (room == 0) {
                    full = true;
                } else {
                    ahead_.out.resize(ahead_.size + room);
                    auto got = ahead_.decoder->read({ahead_.out.data() + ahead_.size, room});
                    if (!got) failure = got.error();
                    else ahead_.size += *got;
                    if (ahead_.decoder->ended()) full = true;
                }
            }
            lock.lock();
            ahead_.busy = false;
            if (failure) {
                ahead_.failure = std::move(failure);
                full = true;
            }
            if (full) {
                ahead_.full = true;
                if (failure || (ahead_.decoder && ahead_.decoder->ended())) ahead_.decoder.reset();
            }
            cv_.notify_all();
        }
    }

    File& file_;
    std::vector<XzBlock> blocks_;
    std::string format_;
    std::uint64_t limit_, budget_;

    // The reader's side.
    size_t next_ = 0;  // the block to take up next
    std::unique_ptr<BlockDecoder> mine_;
    std::vector<char> held_;  // a block's beginning, decoded by the second thread
    size_t heldPos_ = 0;
    std::optional<Error> failed_;

    std::mutex mutex_;
    std::condition_variable cv_;
    Ahead ahead_;
    bool taking_ = false;  // the reader waits to take the second thread's block
    bool stop_ = false;
    std::thread worker_;  // last: it starts once the rest is set up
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
    while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_NONEMPTY_BLOCK)) {
        XzBlock b;
        b.packedOffset = it.block.compressed_file_offset;
        b.unpackedOffset = it.block.uncompressed_file_offset;
        b.unpackedSize = it.block.uncompressed_size;
        b.unpaddedSize = it.block.unpadded_size;
        b.totalSize = it.block.total_size;
        b.check = static_cast<std::uint8_t>(it.stream.flags->check);
        blocks.push_back(b);
    }
    return blocks;
}

std::unique_ptr<Reader> makeXzBlockReader(File& file, std::vector<XzBlock> blocks, size_t first, std::string format,
                                          std::uint64_t memoryLimit) {
    return std::make_unique<XzBlockReader>(file, std::move(blocks), first, std::move(format), memoryLimit);
}

std::unique_ptr<Reader> makeXzTwoThreadReader(File& file, std::vector<XzBlock> blocks, std::string format,
                                              std::uint64_t memoryLimit, std::uint64_t budget) {
    return std::make_unique<XzTwoThreadReader>(file, std::move(blocks), std::move(format), memoryLimit, budget);
}

}  // namespace cratelens
