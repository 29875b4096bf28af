/*
 * Decodes Zstandard frames from a Reader and can note where later frames begin. Each read refills
 * the input buffer once it is used up and calls the decoder until output appears, the data ends or
 * an error occurs. The counts of bytes read and produced run over the whole stream; noteFrameEnd
 * turns them into restart points once recordFrameStarts has been called.
 */
#include "archive/codecs/zstd_reader.hpp"

#include <zstd.h>
#include <zstd_errors.h>

namespace cratelens {

ZstdReader::ZstdReader(Reader& source, std::string format)
    : source_(source), format_(std::move(format)), ctx_(ZSTD_createDCtx()), in_(ZSTD_DStreamInSize()) {
    // A constructor cannot return an error, so a context that could not be made is reported by
    // read.
    if (ctx_) ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, kWindowLogMax);
}

ZstdReader::~ZstdReader() { ZSTD_freeDCtx(ctx_); }

Result<size_t> ZstdReader::read(std::span<char> buf) {
    if (!ctx_) return Error(format_ + ": out of memory for the decoder");
    if (buf.empty()) return size_t{0};
    for (;;) {
        if (inPos_ == inEnd_ && !sourceEnded_) {
            auto n = source_.read(in_);
            if (!n) return n;
            if (*n == 0) sourceEnded_ = true;
            sourceRead_ += *n;
            inPos_ = 0;
            inEnd_ = *n;
        }
        if (inPos_ == inEnd_ && sourceEnded_) {
            if (frameOpen_) return Error(format_ + ": Zstandard data ends early");
            return size_t{0};
        }
        ZSTD_inBuffer input{in_.data(), inEnd_, inPos_};
        ZSTD_outBuffer output{buf.data(), buf.size(), 0};
        const size_t ret = ZSTD_decompressStream(ctx_, &output, &input);
        inPos_ = input.pos;
        if (ZSTD_isError(ret)) {
            if (ZSTD_getErrorCode(ret) == ZSTD_error_frameParameter_windowTooLarge)
                return Error(format_ + ": Zstandard frame needs a larger window than allowed");
            return Error(format_ + ": damaged Zstandard data (" + ZSTD_getErrorName(ret) + ")");
        }
        // 0 means that a frame is complete and fully flushed; the source may end there, but not
        // inside a frame.
        frameOpen_ = ret != 0;
        produced_ += output.pos;
        if (ret == 0 && recording_) noteFrameEnd();
        if (output.pos > 0) return output.pos;
    }
}

void ZstdReader::recordFrameStarts(std::uint64_t spacing, size_t maxPoints) {
    recording_ = true;
    spacing_ = spacing;
    maxPoints_ = maxPoints;
}

// A frame has been decoded and all of its bytes given out: the next one
// (if any) begins at the first byte not yet taken.
void ZstdReader::noteFrameEnd() {
    // Bytes read but still in the buffer belong to what follows: with 1000 read and 200 left, the
    // next frame begins at 800.
    const std::uint64_t packed = sourceRead_ - (inEnd_ - inPos_);
    const std::uint64_t last = starts_.empty() ? 0 : starts_.back().unpacked;
    // With no point noted yet, the distance counts from 0. With a spacing of 100 and the last
    // point at 300, a frame end at 350 is passed over and one at 400 noted.
    if (starts_.size() >= maxPoints_ || produced_ < last + spacing_) return;
    if (!starts_.empty() && starts_.back().packed >= packed) return;
    starts_.push_back({packed, produced_});
}

}  // namespace cratelens
