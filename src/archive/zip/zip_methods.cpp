/*
 * Maps a ZIP method number to a streaming decoder and to a name for error texts. A caller can ask
 * first whether a method is covered; opening then switches on the entry's method and returns the
 * decoder behind the common Reader interface. Most decoders start directly on the compressed
 * stream, but LZMA first has its ZIP-specific header read off the front, and PPMd also gets the
 * entry's sizes and CRC. The functions keep no state between calls.
 */
#include "archive/zip/zip_methods.hpp"

#include <array>
#include <cstring>

#include "archive/codecs/bzip2_reader.hpp"
#include "archive/codecs/lzma_reader.hpp"
#include "archive/codecs/stream_decoder.hpp"
#include "archive/codecs/zstd_reader.hpp"
#include "archive/deflate/deflate64_reader.hpp"
#include "archive/zip/zip_ppmd_entry.hpp"
#include "common/byte_cursor.hpp"

namespace cratelens {

namespace {

// The underlying type matches the method field, so these constants serve directly as case labels
// for it.
enum : std::uint16_t {
    kDeflate64 = 9,
    kBzip2 = 12,
    kLzma = 14,
    kZstdOld = 20,
    kZstd = 93,
    kXz = 95,
    kPpmd = 98,
};

// Exactly buf.size() bytes, or an error naming what was being read.
Status readExactly(Reader& source, std::span<char> buf, const char* what) {
    // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full;
    // a read of 0 before that means the stream ended early.
    size_t got = 0;
    while (got < buf.size()) {
        auto n = source.read(buf.subspan(got));
        if (!n) return n.error();
        if (*n == 0) return Error(std::string("zip: entry data ends inside its ") + what);
        got += *n;
    }
    return Ok;
}

// ZIP's LZMA data begins with the LZMA SDK's version (2 bytes), the size of
// the properties (2 bytes, 5) and the properties; an end marker may follow the
// data (flag bit 1 says so), which the decoder accepts either way.
Result<std::unique_ptr<Reader>> openLzma(const ZipEntry& entry, Reader& compressed) {
    // 2 bytes of version, 2 of size and 5 of properties make 9. Reading them also moves
    // `compressed` on, so the decoder starts at the LZMA data itself.
    std::array<char, 9> header;
    if (auto err = readExactly(compressed, header, "LZMA header")) return *err;
    ByteCursor c{std::span<const char>(header)};
    c.skip(2);
    // The array below holds exactly 5 bytes, so another stated size is refused before the copy
    // from offset 4.
    if (c.u16() != 5) return Error("zip: unsupported LZMA properties");
    std::array<std::uint8_t, 5> props;
    std::memcpy(props.data(), header.data() + 4, props.size());
    auto reader = LzmaReader::lzma1(compressed, "zip", props, entry.uncompressedSize);
    if (!reader) return reader.takeError();
    return std::unique_ptr<Reader>(std::move(*reader));
}

}  // namespace

// Must list the same methods as the switch in openMethodDecoder, or callers are told wrongly what
// can be opened.
bool hasMethodDecoder(std::uint16_t method) {
    switch (method) {
        case kDeflate64: case kBzip2: case kLzma: case kZstdOld: case kZstd: case kXz: case kPpmd: return true;
        default: return false;
    }
}

Result<std::unique_ptr<Reader>> openMethodDecoder(const ZipEntry& entry, Reader& compressed) {
    switch (entry.method) {
        case kDeflate64: return std::unique_ptr<Reader>(std::make_unique<Deflate64Reader>(compressed));
        case kBzip2: return std::unique_ptr<Reader>(std::make_unique<Bzip2Reader>(compressed, "zip"));
        case kLzma: return openLzma(entry, compressed);
        case kZstdOld:
        case kZstd: return std::unique_ptr<Reader>(std::make_unique<ZstdReader>(compressed, "zip"));
        case kXz: {
            // Blocks decoded on two threads where the data have several, as .xz files are.
            LzmaReader::XzOptions options;
            options.threads = 2;
            options.memlimitThreading = kXzThreadingMemory;
            options.memlimitStop = kXzStreamMemoryLimit;
            auto reader = LzmaReader::xz(compressed, "zip", options);
            if (!reader) return reader.takeError();
            return std::unique_ptr<Reader>(std::move(*reader));
        }
        case kPpmd: return openPpmdThroughLibarchive(compressed, entry.compressedSize, entry.uncompressedSize, entry.crc32);
        default: return Error("zip: no decoder for this method");
    }
}

// Having a name does not mean having a decoder: shrink, implode, jpeg, wavpack and aes are named
// here, yet openMethodDecoder refuses them.
std::string zipMethodName(std::uint16_t method) {
    switch (method) {
        case 1: return "shrink";
        case 6: return "implode";
        case kDeflate64: return "deflate64";
        case kBzip2: return "bzip2";
        case kLzma: return "lzma";
        case kZstdOld:
        case kZstd: return "zstd";
        case kXz: return "xz";
        case 96: return "jpeg";
        case 97: return "wavpack";
        case kPpmd: return "ppmd";
        case 99: return "aes";
        default: return "unknown";
    }
}

}  // namespace cratelens
