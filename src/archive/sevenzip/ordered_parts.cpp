#include "archive/sevenzip/ordered_parts.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace cratelens::sevenzip {

namespace {

// Allocated without zeroing (it is written before it is read), and handed from
// part to part through a pool so that its pages are touched once.
struct Piece {
    std::unique_ptr<char[]> data;
    size_t size = 0;
};

// What the part in one slot has decoded and the reader has not yet taken.
struct Slot {
    static constexpr size_t kFree = SIZE_MAX;
    size_t index = kFree;  // the part, or kFree
    std::deque<Piece> pieces;
    std::uint64_t buffered = 0;  // bytes in pieces
    bool done = false;           // its worker has finished, or failed with `error`
    std::optional<Error> error;
};

// Part k lives in slot k % threads from the moment a worker takes it until the
// reader has taken its last piece, so a worker takes the next part only while
// fewer than `threads` parts are being decoded or wait to be read.
class OrderedPartReader final : public Reader {
public:
    OrderedPartReader(size_t first, size_t count, unsigned threads, std::uint64_t ahead,
                      std::function<PartDecoder()> makeDecoder)
        : count_(count), ahead_(std::max<std::uint64_t>(ahead, 1)), slots_(threads), next_(first), reading_(first) {
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this, makeDecoder] { work(makeDecoder()); });
    }

    ~OrderedPartReader() override {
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
            if (reading_ >= count_) return size_t{0};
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
    // The pieces of one part, handed on as they fill.
    class Output final : public PartOutput {
    public:
        Output(OrderedPartReader& reader, size_t index) : reader_(reader), index_(index) {}
        std::span<char> room() override {
            if (!piece_.data) piece_ = reader_.takePiece(index_);
            if (!piece_.data) return {};
            return {piece_.data.get() + piece_.size, kOrderedPieceSize - piece_.size};
        }
        void wrote(size_t n) override {
            piece_.size += n;
            if (piece_.size == kOrderedPieceSize) flush();
        }
        void flush() {
            if (piece_.data && piece_.size > 0) reader_.givePiece(index_, std::move(piece_));
            piece_ = Piece{};
        }

    private:
        OrderedPartReader& reader_;
        size_t index_;
        Piece piece_;
    };

    void work(PartDecoder decode) {
        for (;;) {
            size_t index;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock,
                              [&] { return stop_ || (next_ < count_ && next_ < reading_ + slots_.size()); });
                if (stop_) return;
                index = next_++;
                slots_[index % slots_.size()].index = index;
            }
            Output out(*this, index);
            Status st = decode(index, out);
            if (!st) out.flush();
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

    // A fresh piece once the part has room for it; none when the reader is going away.
    Piece takePiece(size_t index) {
        std::unique_lock lock(mutex_);
        Slot& slot = slots_[index % slots_.size()];
        changed_.wait(lock, [&] { return stop_ || slot.buffered < ahead_; });
        if (stop_) return Piece{};
        if (pool_.empty()) return Piece{std::make_unique_for_overwrite<char[]>(kOrderedPieceSize), 0};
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

    size_t count_;
    std::uint64_t ahead_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::vector<Slot> slots_;
    size_t next_;     // the next part a worker takes
    size_t reading_;  // the part read() takes pieces of
    std::vector<Piece> pool_;
    std::vector<std::thread> workers_;

    Piece current_;  // the piece being read, outside the lock
    size_t pos_ = 0;
    std::optional<Error> failed_;
};

}  // namespace

std::unique_ptr<Reader> makeOrderedPartReader(size_t first, size_t count, unsigned threads, std::uint64_t ahead,
                                              std::function<PartDecoder()> makeDecoder) {
    return std::make_unique<OrderedPartReader>(first, count, threads, ahead, std::move(makeDecoder));
}

}  // namespace cratelens::sevenzip
