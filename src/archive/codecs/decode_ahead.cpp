/*
 * Chunk indices circulate: the thread takes one from free_, fills that chunk and queues it in
 * ready_; read() copies it out and puts the index back. The mutex guards the queues and the end
 * flags, but not the chunks' bytes, as an index out of both queues belongs to one side alone.
 */
#include "archive/codecs/decode_ahead.hpp"

#include <cstring>

namespace cratelens {

DecodeAheadReader::DecodeAheadReader(std::unique_ptr<Reader> decoder, size_t chunk, size_t chunks)
    : decoder_(std::move(decoder)), chunks_(chunks) {
    for (size_t k = 0; k < chunks; ++k) {
        chunks_[k].data.resize(chunk);
        free_.push_back(k);
    }
}

DecodeAheadReader::~DecodeAheadReader() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    // The thread sees stop_ only between chunks, so this waits for a chunk being filled.
    if (thread_.joinable()) thread_.join();
}

Result<size_t> DecodeAheadReader::read(std::span<char> buf) {
    if (buf.empty()) return size_t{0};
    // A thread that has finished but is not joined stays joinable, so reads after the end start no
    // second one.
    if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
    for (;;) {
        if (current_) {
            const Chunk& c = chunks_[*current_];
            if (pos_ < c.size) {
                const size_t n = std::min(buf.size(), c.size - pos_);
                std::memcpy(buf.data(), c.data.data() + pos_, n);
                pos_ += n;
                return n;
            }
        }
        std::unique_lock lock(mutex_);
        if (current_) {
            // The used chunk goes back before the wait: with a single chunk, both sides would
            // otherwise wait forever.
            free_.push_back(*current_);
            current_.reset();
            cv_.notify_all();
        }
        cv_.wait(lock, [this] { return !ready_.empty() || ended_; });
        // Chunks still queued go out before the end or the error, which later reads then get
        // again.
        if (ready_.empty()) {
            if (failed_) return *failed_;
            return size_t{0};
        }
        current_ = ready_.front();
        ready_.pop_front();
        pos_ = 0;
    }
}

void DecodeAheadReader::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return stop_ || !free_.empty(); });
        if (stop_) return;
        const size_t k = free_.front();
        free_.pop_front();
        lock.unlock();
        // A chunk filled, or what came before the decoder's end or failure.
        Chunk& c = chunks_[k];
        c.size = 0;
        std::optional<Error> failure;
        bool end = false;
        while (c.size < c.data.size()) {
            auto n = decoder_->read({c.data.data() + c.size, c.data.size() - c.size});
            if (!n) {
                failure = n.error();
                break;
            }
            if (*n == 0) {
                end = true;
                break;
            }
            c.size += *n;
        }
        lock.lock();
        // An empty chunk is never queued, since read() takes every ready chunk to hold data.
        if (c.size > 0) ready_.push_back(k);
        else free_.push_back(k);
        if (failure || end) {
            failed_ = std::move(failure);
            ended_ = true;
            cv_.notify_all();
            return;
        }
        cv_.notify_all();
    }
}

}  // namespace cratelens
