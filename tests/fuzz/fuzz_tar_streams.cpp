// A tar packed whole with bzip2, xz or Zstandard, as the tar handlers read it:
// the decoder chosen by the input's magic (by its first byte when none
// matches), the tar reader over it with some of every entry's data, and
// after the end marker the rest of the stream decoded for its checks.
#include <cstdint>
#include <cstring>
#include <memory>

#include "archive/codecs/stream_decoder.hpp"
#include "archive/gzip/tar_reader.hpp"
#include "fuzz_support.hpp"

using namespace cratelens;

namespace {
StreamCompression choose(const uint8_t* data, size_t size) {
    if (size >= 3 && std::memcmp(data, "BZh", 3) == 0) return StreamCompression::Bzip2;
    if (size >= 6 && std::memcmp(data, "\xFD" "7zXZ\0", 6) == 0) return StreamCompression::Xz;
    if (size >= 4 && std::memcmp(data, "\x28\xB5\x2F\xFD", 4) == 0) return StreamCompression::Zstd;
    switch (size ? data[0] % 3 : 0) {
        case 0: return StreamCompression::Bzip2;
        case 1: return StreamCompression::Xz;
        default: return StreamCompression::Zstd;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::MemoryReader raw(data, size);
    auto decoder = openStreamDecoder(choose(data, size), raw);
    if (!decoder) return 0;
    TarReader tar(**decoder);
    std::uint64_t budget = 16ull << 20;
    for (;;) {
        auto more = tar.next();
        if (!more) return 0;
        if (!*more) break;
        const TarHeader& h = tar.header();
        const std::uint64_t got = fuzzing::drain(tar, std::min<std::uint64_t>(budget, 1 << 20));
        budget -= std::min(budget, got);
        if (got > static_cast<std::uint64_t>(h.size)) std::abort();  // more than the entry holds
    }
    // What follows the end marker: decoded to its end, within the budget.
    fuzzing::drain(**decoder, budget);
    return 0;
}
