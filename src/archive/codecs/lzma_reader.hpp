#pragma once
// LZMA-family data through liblzma: .xz streams (with their block and stream
// checks, streams one after another read on), and raw LZMA1 as ZIP stores it
// (properties given apart, the end marker optional).
#include <lzma.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/stream.hpp"

namespace cratelens {

class LzmaReader final : public Reader {
public:
    // The most memory an .xz stream's decoder may use.
    static constexpr std::uint64_t kXzMemoryLimit = 256ull << 20;

    // How an .xz stream is decoded: on `threads` threads where its blocks
    // allow (a file of one block is decoded on one), while the decoders need
    // no more than `memlimitThreading` bytes; past `memlimitStop` bytes for
    // one thread the stream is refused.
    struct XzOptions {
        std::uint32_t threads = 1;
        std::uint64_t memlimitThreading = kXzMemoryLimit;
        std::uint64_t memlimitStop = kXzMemoryLimit;
    };

    // An .xz stream. `format` begins the error texts ("zip").
    static Result<std::unique_ptr<LzmaReader>> xz(Reader& source, std::string format);
    static Result<std::unique_ptr<LzmaReader>> xz(Reader& source, std::string format, const XzOptions& options);
    // Raw LZMA1 with its five property bytes, ending at `outSize` bytes or at
    // an end marker before that. The dictionary is never made larger than
    // outSize: a larger one could not be used.
    static Result<std::unique_ptr<LzmaReader>> lzma1(Reader& source, std::string format,
                                                     std::span<const std::uint8_t, 5> properties,
                                                     std::uint64_t outSize);

    ~LzmaReader() override;
    LzmaReader(const LzmaReader&) = delete;
    LzmaReader& operator=(const LzmaReader&) = delete;

    Result<size_t> read(std::span<char> buf) override;

    LzmaReader(Reader& source, std::string format);

private:
    Reader& source_;
    std::string format_;
    std::vector<char> in_;
    bool sourceEnded_ = false;
    bool ended_ = false;
    lzma_stream strm_ = LZMA_STREAM_INIT;
};

}  // namespace cratelens
