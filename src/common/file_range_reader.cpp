/*
 * Serves a byte range as a stream from its own offset, telling the range's end (0) from a file
 * that ended too soon (an error).
 */
#include "common/file_range_reader.hpp"

#include <fmt/format.h>

namespace cratelens {

Result<size_t> FileRangeReader::read(std::span<char> buf) {
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), end_ - pos_));
    if (want == 0) return size_t{0};
    auto n = file_.pread(buf.first(want), pos_);
    if (!n) return n.takeError();
    if (*n == 0) return Error(fmt::format("read {}: unexpected end of file", file_.path()));
    pos_ += *n;
    return *n;
}

}  // namespace cratelens
