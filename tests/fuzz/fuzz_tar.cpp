// The tar reader over arbitrary bytes, through the gzip reader when the input
// starts with the gzip magic and raw otherwise: every header (ustar, GNU long
// names, PAX, sparse maps) and some of every entry's data, then the skip to
// the next header.
#include <cstdint>
#include <memory>

#include "archive/gzip/gzip_reader.hpp"
#include "archive/gzip/tar_reader.hpp"
#include "fuzz_support.hpp"

using namespace cratelens;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::MemoryReader raw(data, size);
    std::unique_ptr<GzipReader> gzip;
    Reader* source = &raw;
    if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
        auto opened = GzipReader::open(raw);
        if (!opened) return 0;
        gzip = std::move(*opened);
        source = gzip.get();
    }
    TarReader tar(*source);
    // Every entry is read in part (the first entries whole, up to the budget);
    // next() must then skip the rest without reading it out.
    std::uint64_t budget = 16ull << 20;
    for (bool skipHoles = false;; skipHoles = !skipHoles) {
        auto more = tar.next();
        if (!more || !*more) break;
        const TarHeader& h = tar.header();
        if (h.size < 0) std::abort();  // sizes are never negative
        // Every other entry passes over the holes it announces first.
        std::uint64_t holes = 0, got = 0;
        if (skipHoles) {
            while (std::uint64_t n = tar.skipHole(UINT64_MAX)) {
                holes += n;
                const std::uint64_t one = fuzzing::drain(tar, 1);
                got += one;
                if (one == 0) break;
            }
        }
        got += fuzzing::drain(tar, std::min<std::uint64_t>(budget, 1 << 20));
        budget -= std::min(budget, got);
        if (holes + got > static_cast<std::uint64_t>(h.size)) std::abort();  // more than the entry holds
    }
    return 0;
}
