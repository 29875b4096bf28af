/*
 * Compressed bytes go from the source into in_, and libbz2 decodes them straight into the caller's
 * span. live_ tells whether strm_ holds decoder state, so each stream's state is freed once. Input
 * left over when a stream ends stays in in_ for the next stream's decoder.
 */
#include "archive/codecs/bzip2_reader.hpp"

#include <algorithm>

namespace cratelens {

namespace {
constexpr size_t kInputBuffer = 128 * 1024;
}

Bzip2Reader::Bzip2Reader(Reader& source, std::string format)
    : source_(source), format_(std::move(format)), in_(kInputBuffer) {}

Bzip2Reader::~Bzip2Reader() {
    if (live_) BZ2_bzDecompressEnd(&strm_);
}

Result<size_t> Bzip2Reader::read(std::span<char> buf) {
    if (buf.empty()) return size_t{0};
    for (;;) {
        if (strm_.avail_in == 0 && !sourceEnded_) {
            auto n = source_.read(in_);
            if (!n) return n;
            if (*n == 0) sourceEnded_ = true;
            strm_.next_in = in_.data();
            strm_.avail_in = static_cast<unsigned>(*n);
        }
        if (!live_) {
            if (strm_.avail_in == 0) return size_t{0};  // no further stream
            if (BZ2_bzDecompressInit(&strm_, 0, 0) != BZ_OK) return Error(format_ + ": out of memory for the decoder");
            live_ = true;
        }
        strm_.next_out = buf.data();
        strm_.avail_out = static_cast<unsigned>(std::min<size_t>(buf.size(), UINT32_MAX));
        int ret = BZ2_bzDecompress(&strm_);
        size_t produced = static_cast<size_t>(strm_.next_out - buf.data());
        if (ret == BZ_STREAM_END) {
            BZ2_bzDecompressEnd(&strm_);
            live_ = false;
        } else if (ret != BZ_OK) {
            return Error(format_ + ": damaged BZip2 data");
        } else if (produced == 0 && sourceEnded_ && strm_.avail_in == 0) {
            // The decoder is still inside a stream here, and neither it nor the source has
            // anything left to give.
            return Error(format_ + ": BZip2 data ends early");
        }
        // A call may take in input without giving output; returning 0 then would look like the end
        // of the data.
        if (produced > 0) return produced;
    }
}

}  // namespace cratelens
