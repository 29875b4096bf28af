/*
 * Picks the decoder for a file packed with bzip2, xz or Zstandard and returns it as a plain
 * Reader. openFileDecoder turns an empty file away, sends bzip2 to the block reader that works on
 * the File itself, and passes the other kinds on to openStreamDecoder, which decodes from a Reader
 * alone. Both take the start of their error texts from compressionName.
 */
#include "archive/codecs/stream_decoder.hpp"

#include "archive/codecs/bzip2_blocks.hpp"
#include "archive/codecs/bzip2_reader.hpp"
#include "archive/codecs/lzma_reader.hpp"
#include "archive/codecs/zstd_reader.hpp"

namespace cratelens {

std::string_view compressionName(StreamCompression compression) {
    switch (compression) {
        case StreamCompression::Bzip2: return "bzip2";
        case StreamCompression::Xz: return "xz";
        case StreamCompression::Zstd: return "zstd";
    }
    return "?";
}

Result<std::unique_ptr<Reader>> openStreamDecoder(StreamCompression compression, Reader& source) {
    std::string name(compressionName(compression));
    switch (compression) {
        case StreamCompression::Bzip2: return std::unique_ptr<Reader>(std::make_unique<Bzip2Reader>(source, name));
        case StreamCompression::Zstd: return std::unique_ptr<Reader>(std::make_unique<ZstdReader>(source, name));
        case StreamCompression::Xz: {
            LzmaReader::XzOptions options;
            options.threads = 2;
            options.memlimitThreading = kXzThreadingMemory;
            options.memlimitStop = kXzStreamMemoryLimit;
            // Unlike the other two decoders, this one comes from a factory that can fail, so its
            // error is passed on before the pointer is converted to the base type.
            auto xz = LzmaReader::xz(source, name, options);
            if (!xz) return xz.takeError();
            return std::unique_ptr<Reader>(std::move(xz).value());
        }
    }
    return Error("unknown compression");
}

Result<std::unique_ptr<Reader>> openFileDecoder(StreamCompression compression, File& file, Reader& source) {
    auto st = file.stat();
    if (!st) return st.takeError();
    if (st->st_size == 0) return Error(std::string(compressionName(compression)) + ": empty file");
    if (compression == StreamCompression::Bzip2)
        return std::unique_ptr<Reader>(std::make_unique<Bzip2BlockReader>(file, std::string(compressionName(compression))));
    return openStreamDecoder(compression, source);
}

}  // namespace cratelens
