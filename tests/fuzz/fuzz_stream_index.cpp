// Where a whole-file bzip2, xz or Zstandard stream can be taken up again: the
// block starts a bzip2 read finds, the blocks an .xz file's own index lists,
// and the frame starts a Zstandard read notes. bzip2 read block by block must
// also give what libbz2 gives reading the stream whole.
// Reading on from any of them must give what the read from the start gave
// after it; when the read from the start succeeded, so must the read from
// the point.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/codecs/bzip2_blocks.hpp"
#include "archive/codecs/bzip2_reader.hpp"
#include "archive/codecs/stream_decoder.hpp"
#include "archive/codecs/xz_blocks.hpp"
#include "archive/codecs/zstd_reader.hpp"
#include "fuzz_support.hpp"

using namespace cratelens;

namespace {
constexpr size_t kMaxOut = 2 << 20;  // bounds the work of one input
constexpr size_t kMaxPoints = 16;

struct Drained {
    std::string data;
    bool failed = false;
    bool complete = false;  // read to its end within the bound
};

Drained drain(Reader& r) {
    Drained d;
    std::string buf(7000, '\0');
    while (d.data.size() < kMaxOut) {
        auto n = r.read({buf.data(), buf.size()});
        if (!n) {
            d.failed = true;
            return d;
        }
        if (*n == 0) {
            d.complete = true;
            return d;
        }
        d.data.append(buf.data(), *n);
    }
    return d;
}

// What a read from a point gave, against the read from the start.
void compare(const Drained& full, std::uint64_t at, const Drained& part) {
    if (!full.complete) return;
    if (at > full.data.size() || part.failed || !part.complete) std::abort();
    if (part.data.size() != full.data.size() - at) std::abort();
    if (std::memcmp(part.data.data(), full.data.data() + at, part.data.size()) != 0) std::abort();
}

void xz(const uint8_t* data, size_t size) {
    fuzzing::MemoryReader raw(data, size);
    auto decoder = openStreamDecoder(StreamCompression::Xz, raw);
    if (!decoder) return;
    const Drained full = drain(**decoder);
    fuzzing::MemoryFile memory(data, size);
    auto file = File::open(memory.path(), O_RDONLY);
    if (!file) std::abort();
    auto blocks = readXzBlocks(*file, "xz", 1 << 20);
    if (!blocks) {
        if (full.complete) std::abort();  // a stream read whole has an index that reads
        return;
    }
    for (size_t k = 0; k < blocks->size() && k < kMaxPoints; ++k) {
        auto reader = makeXzBlockReader(*file, *blocks, k, "xz", 64 << 20);
        compare(full, (*blocks)[k].unpackedOffset, drain(*reader));
    }
}

void bzip2(const uint8_t* data, size_t size) {
    fuzzing::MemoryReader raw(data, size);
    Bzip2Reader whole(raw, "bzip2");
    const Drained reference = drain(whole);
    fuzzing::MemoryFile memory(data, size);
    auto file = File::open(memory.path(), O_RDONLY);
    if (!file) std::abort();
    Bzip2BlockReader blocks(*file, "bzip2", std::nullopt, 2);
    blocks.recordBlockStarts(0, kMaxPoints);
    const Drained full = drain(blocks);
    // Never a byte that libbz2 would not give; the same data when either reads it whole.
    const size_t common = std::min(full.data.size(), reference.data.size());
    if (std::memcmp(full.data.data(), reference.data.data(), common) != 0) std::abort();
    if (reference.complete && full.data.size() < kMaxOut && !full.complete) std::abort();
    if (full.complete && reference.data.size() < kMaxOut && !reference.complete) std::abort();
    if (full.complete && reference.complete && full.data != reference.data) std::abort();
    for (const auto& start : blocks.takeBlockStarts()) {
        Bzip2BlockReader again(*file, "bzip2", start, 2);
        compare(full, start.unpacked, drain(again));
    }
}

void zstd(const uint8_t* data, size_t size) {
    fuzzing::MemoryReader raw(data, size);
    ZstdReader decoder(raw, "zstd");
    decoder.recordFrameStarts(0, kMaxPoints);
    const Drained full = drain(decoder);
    for (const auto& start : decoder.takeFrameStarts()) {
        if (start.packed > size) std::abort();
        fuzzing::MemoryReader rest(data + start.packed, size - start.packed);
        ZstdReader again(rest, "zstd");
        compare(full, start.unpacked, drain(again));
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 6 && std::memcmp(data, "\xFD" "7zXZ\0", 6) == 0) xz(data, size);
    else if (size >= 4 && std::memcmp(data, "\x28\xB5\x2F\xFD", 4) == 0) zstd(data, size);
    else if (size >= 3 && std::memcmp(data, "BZh", 3) == 0) bzip2(data, size);
    else if (size > 0 && data[0] % 3 == 0) xz(data, size);
    else if (size > 0 && data[0] % 3 == 1) zstd(data, size);
    else bzip2(data, size);
    return 0;
}
