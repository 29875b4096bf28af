#include "archive/deflate/inflate_reader.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace cratelens {

namespace {
constexpr size_t kFirstChunk = 4 * 1024;
constexpr size_t kInputChunk = 256 * 1024;
// Bytes kept in front of each refill: the bits ISA-L buffered from the previous
// chunk may be handed back as leftover.
constexpr size_t kKeepBehind = 16;

const char* inflateErrorText(int code) {
    switch (code) {
        case ISAL_INVALID_BLOCK: return "invalid deflate block";
        case ISAL_INVALID_SYMBOL: return "invalid deflate symbol";
        case ISAL_INVALID_LOOKBACK: return "invalid deflate lookback distance";
        default: return "invalid deflate data";
    }
}
}  // namespace

InflateReader::InflateReader(Reader& compressed)
    : source_(compressed), state_(std::make_unique<inflate_state>()), in_(kKeepBehind + kFirstChunk) {
    restart();
}

void InflateReader::restart() {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, CRC-32 of the output kept in state->crc
    state_->next_in = reinterpret_cast<uint8_t*>(in_.data() + kKeepBehind);
    state_->avail_in = 0;
    chunk_ = kFirstChunk;
    sourceEnded_ = false;
    finished_ = false;
    totalOut_ = 0;
}

InflateReader::~InflateReader() = default;

std::uint32_t InflateReader::crc32() const { return state_->crc; }

Result<size_t> InflateReader::read(std::span<char> buf) {
    if (finished_ || buf.empty()) return size_t{0};
    for (;;) {
        if (state_->avail_in == 0 && !sourceEnded_) {
            // Keep the tail of what was consumed, then refill behind it.
            char* base = in_.data();
            char* consumedEnd = reinterpret_cast<char*>(state_->next_in);
            size_t keep = std::min<size_t>(kKeepBehind, static_cast<size_t>(consumedEnd - base));
            std::memmove(base + kKeepBehind - keep, consumedEnd - keep, keep);
            if (in_.size() < kKeepBehind + chunk_) {
                in_.resize(kKeepBehind + chunk_);
                base = in_.data();
            }
            auto n = source_.read({base + kKeepBehind, chunk_});
            chunk_ = std::min(chunk_ * 2, kInputChunk);
            if (!n) return n.error();
            if (*n == 0) sourceEnded_ = true;
            state_->next_in = reinterpret_cast<uint8_t*>(base + kKeepBehind);
            state_->avail_in = static_cast<uint32_t>(*n);
        }
        state_->next_out = reinterpret_cast<uint8_t*>(buf.data());
        state_->avail_out = static_cast<uint32_t>(std::min<size_t>(buf.size(), UINT32_MAX));
        int ret = isal_inflate(state_.get());
        if (ret < 0) return Error(fmt::format("inflate: {}", inflateErrorText(ret)));
        size_t produced = static_cast<size_t>(reinterpret_cast<char*>(state_->next_out) - buf.data());
        totalOut_ += produced;
        if (state_->block_state == ISAL_BLOCK_FINISH) finished_ = true;
        if (produced > 0 || finished_) return produced;
        if (state_->avail_in == 0 && sourceEnded_) return Error("inflate: unexpected EOF");
    }
}

std::span<const char> InflateReader::leftover() const {
    if (!finished_) return {};
    size_t buffered = static_cast<size_t>(state_->read_in_length / 8);
    const char* start = reinterpret_cast<const char*>(state_->next_in) - buffered;
    return {start, buffered + state_->avail_in};
}

Result<size_t> PrefixedReader::read(std::span<char> buf) {
    if (pos_ < prefix_.size()) {
        size_t n = std::min(buf.size(), prefix_.size() - pos_);
        std::memcpy(buf.data(), prefix_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    return rest_.read(buf);
}

}  // namespace cratelens
