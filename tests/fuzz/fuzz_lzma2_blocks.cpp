// An LZMA2 stream cut into blocks at its dictionary resets and decoded by the
// block reader on worker threads must give what liblzma gives decoding the
// whole stream at once: the same bytes, and an error exactly when liblzma
// fails. The first byte of the input picks the workers and how far ahead
// they may decode; the rest is the stream.
#include <lzma.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/sevenzip/lzma2_blocks.hpp"

using namespace cratelens;
using namespace cratelens::sevenzip;

namespace {
constexpr std::uint64_t kMaxOut = 16 << 20;  // bounds the work of one input
constexpr std::uint32_t kDict = 1 << 20;

// liblzma over the whole stream: its bytes, and whether it ended exactly at `size`.
bool decodeWhole(const uint8_t* in, size_t inSize, std::uint64_t size, std::string& out) {
    lzma_options_lzma opts{};
    lzma_lzma_preset(&opts, 0);
    opts.dict_size = kDict;
    lzma_filter chain[] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&strm, chain) != LZMA_OK) abort();
    out.resize(static_cast<size_t>(size) + 1);
    strm.next_in = in;
    strm.avail_in = inSize;
    strm.next_out = reinterpret_cast<uint8_t*>(out.data());
    strm.avail_out = out.size();
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    out.resize(out.size() - strm.avail_out);
    bool ok = ret == LZMA_STREAM_END && out.size() == size && strm.avail_in == 0;
    lzma_end(&strm);
    return ok;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    int fd = memfd_create("lzma2", 0);
    if (fd < 0) return 0;
    File file(fd, "input.lzma2");
    if (file.writeAll({reinterpret_cast<const char*>(data), size})) return 0;
    auto found = findLzma2Blocks(file, 1, size - 1);
    if (!found) return 0;
    std::uint64_t total = 0, packed = 1;  // the end marker
    for (const auto& b : *found) {
        total += b.unpackedSize;
        packed += b.packedSize;
    }
    if (total > kMaxOut) return 0;

    std::string whole;
    bool wholeOk = decodeWhole(data + 1, static_cast<size_t>(packed), total, whole);

    unsigned threads = 1 + (data[0] & 3);
    static const std::uint64_t kAhead[] = {1, 4096, 100'000, 1 << 20};
    auto reader = makeLzma2BlockReader(file, 1, *found, 0, kDict, threads, kAhead[(data[0] >> 2) & 3]);
    std::string got, buf(5000 + data[0] * 97, '\0');
    bool ok = true;
    for (;;) {
        auto n = reader->read(buf);
        if (!n) {
            ok = false;
            break;
        }
        if (*n == 0) break;
        got.append(buf.data(), *n);
        if (got.size() > total) abort();  // more than the chunk headers promise
    }
    ok = ok && got.size() == total;
    if (ok != wholeOk) abort();
    size_t common = std::min(got.size(), whole.size());
    if (got.compare(0, common, whole, 0, common) != 0) abort();
    return 0;
}
