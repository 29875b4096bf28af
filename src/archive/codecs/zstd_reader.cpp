#include "archive/codecs/zstd_reader.hpp"

#include <zstd.h>
#include <zstd_errors.h>

namespace cratelens {

ZstdReader::ZstdReader(Reader& source, std::string format)
    : source_(source), format_(std::move(format)), ctx_(ZSTD_createDCtx()), in_(ZSTD_DStreamInSize()) {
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
        frameOpen_ = ret != 0;
        if (output.pos > 0) return output.pos;
    }
}

}  // namespace cratelens
