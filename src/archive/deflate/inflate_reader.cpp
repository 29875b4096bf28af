#include "archive/deflate/inflate_reader.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace cratelens {

namespace {
constexpr size_t kInputChunk = 256 * 1024;
// Bytes kept in front of each refill: the bits ISA-L buffered from the previous
// chunk may be handed back as leftover.
constexpr size_t kKeepBehind = 16;
// While a block boundary is wanted, the decoder gets this much input at a time.
// It stops where the input ends; when that falls inside a block header (a
// dynamic header is some 60 to 100 bytes), it stops just before the block,
// which is what is looked for.
constexpr uint32_t kSeekStep = 48;
// Fixed-code blocks have a 3-bit header that small steps seldom end in: after
// this much input stepped through in vain the search pauses until `retry`
// more bytes of output, so the cost stays bounded whatever the data.
constexpr std::uint64_t kSeekGiveUp = 64 * 1024;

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
    : source_(compressed), state_(std::make_unique<inflate_state>()), in_(kKeepBehind + kInputChunk) {
    restart();
}

void InflateReader::restart() {
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP_NO_HDR;  // raw deflate, CRC-32 of the output kept in state->crc
    state_->next_in = reinterpret_cast<uint8_t*>(in_.data() + kKeepBehind);
    state_->avail_in = 0;
    inEnd_ = kKeepBehind;
    sourceEnded_ = false;
    finished_ = false;
    totalOut_ = 0;
}

InflateReader::InflateReader(Reader& compressed, const InflateResume& resume) : InflateReader(compressed) {
    // The window is the history that the block may refer back to; the bits of
    // the first byte before the block are dropped at the first refill.
    if (!resume.window.empty()) {
        auto window = resume.window.subspan(resume.window.size() - std::min(resume.window.size(), kDeflateWindow));
        isal_inflate_set_dict(state_.get(), reinterpret_cast<uint8_t*>(const_cast<char*>(window.data())),
                              static_cast<uint32_t>(window.size()));
    }
    state_->crc = resume.crc;
    skipBits_ = resume.skipBits & 7;
    totalOut_ = resume.out;
}

InflateReader::~InflateReader() = default;

std::uint32_t InflateReader::crc32() const { return state_->crc; }

Status InflateReader::refill() {
    // Keep the tail of what was consumed, then refill behind it.
    char* base = in_.data();
    char* consumedEnd = reinterpret_cast<char*>(state_->next_in);
    size_t keep = std::min<size_t>(kKeepBehind, static_cast<size_t>(consumedEnd - base));
    std::memmove(base + kKeepBehind - keep, consumedEnd - keep, keep);
    auto n = source_.read({base + kKeepBehind, kInputChunk});
    if (!n) return n.error();
    if (*n == 0) sourceEnded_ = true;
    inEnd_ = kKeepBehind + *n;
    sourceTaken_ += *n;
    state_->next_in = reinterpret_cast<uint8_t*>(base + kKeepBehind);
    state_->avail_in = static_cast<uint32_t>(*n);
    if (skipBits_ > 0 && *n > 0) {
        // Resuming inside a byte: its remaining bits go to the bit buffer.
        state_->read_in = static_cast<unsigned char>(base[kKeepBehind]) >> skipBits_;
        state_->read_in_length = static_cast<int32_t>(8 - skipBits_);
        state_->next_in += 1;
        state_->avail_in -= 1;
        skipBits_ = 0;
    }
    return Ok;
}

void InflateReader::findBoundaryFrom(std::uint64_t out, std::uint64_t retry) {
    seekFrom_ = out;
    seekRetry_ = retry;
    seekStepped_ = 0;
    historyLen_ = 0;
    if (history_.empty()) history_.resize(2 * kDeflateWindow);
}

std::optional<BlockBoundary> InflateReader::takeBoundary() {
    std::optional<BlockBoundary> b;
    b.swap(boundary_);
    return b;
}

void InflateReader::keepHistory(std::span<const char> produced) {
    if (produced.size() >= kDeflateWindow) {
        std::memcpy(history_.data(), produced.data() + produced.size() - kDeflateWindow, kDeflateWindow);
        historyLen_ = kDeflateWindow;
        return;
    }
    if (historyLen_ + produced.size() > history_.size()) {
        const size_t keep = kDeflateWindow - produced.size();
        std::memmove(history_.data(), history_.data() + historyLen_ - keep, keep);
        historyLen_ = keep;
    }
    std::memcpy(history_.data() + historyLen_, produced.data(), produced.size());
    historyLen_ += produced.size();
}

// A stored block is crossed in one step that ends where its data ends: the
// decoder then waits for the next header. Anything else goes in small steps.
uint32_t InflateReader::seekStep() const {
    if (state_->block_state == ISAL_BLOCK_TYPE0) {
        const std::int64_t left = static_cast<std::int64_t>(state_->type0_block_len) - state_->read_in_length / 8;
        if (left > 0) return static_cast<uint32_t>(std::min<std::int64_t>(left, UINT32_MAX));
    }
    return kSeekStep;
}

// After a step that left room in the output (so nothing is held back inside the
// decoder): the decoder stands before a block when it waits for a new header
// or has only begun one (its bytes then wait in tmp_in_buffer, and the bits
// before them in read_in).
bool InflateReader::noteBoundary() {
    std::uint64_t pending = 0;
    if (state_->block_state == ISAL_BLOCK_HDR) {
        pending = static_cast<std::uint64_t>(state_->tmp_in_size);
    } else if (state_->block_state != ISAL_BLOCK_NEW_HDR) {
        return false;
    }
    const std::uint64_t handed = sourceTaken_ - state_->avail_in;
    BlockBoundary b;
    b.bit = (handed - pending) * 8 - static_cast<std::uint64_t>(state_->read_in_length);
    b.out = totalOut_;
    b.crc = state_->crc;
    const size_t w = std::min(historyLen_, kDeflateWindow);
    b.window.assign(history_.data() + historyLen_ - w, history_.data() + historyLen_);
    boundary_ = std::move(b);
    seekFrom_ = kNotSeeking;
    return true;
}

Result<size_t> InflateReader::read(std::span<char> buf) {
    if (finished_ || buf.empty()) return size_t{0};
    size_t done = 0;
    for (;;) {
        if (state_->avail_in == 0 && !sourceEnded_)
            if (auto err = refill()) return *err;
        const bool seeking = totalOut_ >= seekFrom_;
        const uint32_t avail = state_->avail_in;
        if (seeking) state_->avail_in = std::min(avail, seekStep());
        const uint32_t given = state_->avail_in;
        char* out = buf.data() + done;
        state_->next_out = reinterpret_cast<uint8_t*>(out);
        state_->avail_out = static_cast<uint32_t>(std::min<size_t>(buf.size() - done, UINT32_MAX));
        int ret = isal_inflate(state_.get());
        if (seeking) state_->avail_in = avail - (given - state_->avail_in);
        if (ret < 0) return Error(fmt::format("inflate: {}", inflateErrorText(ret)));
        size_t produced = static_cast<size_t>(reinterpret_cast<char*>(state_->next_out) - out);
        totalOut_ += produced;
        done += produced;
        if (seekFrom_ != kNotSeeking && totalOut_ + kDeflateWindow > seekFrom_) keepHistory({out, produced});
        if (state_->block_state == ISAL_BLOCK_FINISH) finished_ = true;
        if (finished_) return done;
        const bool inputGone = state_->avail_in == 0 && sourceEnded_;
        if (seeking && state_->avail_out > 0 && noteBoundary()) {
            if (done > 0) return done;
            continue;
        }
        if (seeking && given == kSeekStep && (seekStepped_ += given) > kSeekGiveUp) {
            findBoundaryFrom(totalOut_ + seekRetry_, seekRetry_);
            if (done > 0) return done;
            continue;
        }
        if (seeking && done < buf.size() && !inputGone) continue;
        if (done > 0) return done;
        if (inputGone) return Error("inflate: unexpected EOF");
    }
}

std::span<const char> InflateReader::leftover() const {
    if (!finished_) return {};
    // ISA-L may have looked past the bytes it was given (avail_in then wraps
    // below zero): only what the last refill really holds is handed back.
    const char* next = reinterpret_cast<const char*>(state_->next_in);
    const char* begin = in_.data();
    const char* start = std::max(begin, next - state_->read_in_length / 8);
    const char* end = std::min(begin + inEnd_, next + static_cast<std::int32_t>(state_->avail_in));
    if (end < start) return {};
    return {start, static_cast<size_t>(end - start)};
}

}  // namespace cratelens
