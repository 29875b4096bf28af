/*
 * Gives data decoded by liblzma through the Reader interface. The factories set up the stream as
 * an xz decoder, with or without threads, or as a raw LZMA decoder from five property bytes and a
 * size. read() then feeds it from the source through one input buffer until there is output or the
 * end. Input that liblzma has not used yet stays in that buffer between calls.
 */
#include "archive/codecs/lzma_reader.hpp"

#include <algorithm>
#include <cstdlib>

namespace cratelens {

namespace {
constexpr size_t kInputBuffer = 128 * 1024;
}

LzmaReader::LzmaReader(Reader& source, std::string format)
    : source_(source), format_(std::move(format)), in_(kInputBuffer) {}

LzmaReader::~LzmaReader() { lzma_end(&strm_); }

Result<std::unique_ptr<LzmaReader>> LzmaReader::xz(Reader& source, std::string format) {
    return xz(source, std::move(format), XzOptions{});
}

Result<std::unique_ptr<LzmaReader>> LzmaReader::xz(Reader& source, std::string format, const XzOptions& options) {
    auto reader = std::make_unique<LzmaReader>(source, std::move(format));
    lzma_ret ret;
    if (options.threads > 1) {
        lzma_mt mt{};
        // Several xz streams in a row are decoded as one. liblzma then reports the end only once
        // it is told that no input follows, which read() does with LZMA_FINISH.
        mt.flags = LZMA_CONCATENATED;
        mt.threads = options.threads;
        // Passing this limit makes liblzma use fewer threads; passing memlimit_stop makes decoding
        // fail.
        mt.memlimit_threading = options.memlimitThreading;
        mt.memlimit_stop = options.memlimitStop;
        ret = lzma_stream_decoder_mt(&reader->strm_, &mt);
    } else {
        ret = lzma_stream_decoder(&reader->strm_, options.memlimitStop, LZMA_CONCATENATED);
    }
    if (ret != LZMA_OK) return Error(reader->format_ + ": out of memory for the decoder");
    return reader;
}

Result<std::unique_ptr<LzmaReader>> LzmaReader::lzma1(Reader& source, std::string format,
                                                      std::span<const std::uint8_t, 5> properties,
                                                      std::uint64_t outSize) {
    auto reader = std::make_unique<LzmaReader>(source, std::move(format));
    lzma_filter filter{LZMA_FILTER_LZMA1, nullptr};
    if (lzma_properties_decode(&filter, nullptr, properties.data(), properties.size()) != LZMA_OK)
        return Error(reader->format_ + ": unsupported LZMA properties");
    // Without an allocator liblzma takes the options from malloc, so they are released with free.
    std::unique_ptr<lzma_options_lzma, decltype(&std::free)> opts(static_cast<lzma_options_lzma*>(filter.options),
                                                                  &std::free);
    // No match can reach back further than the output is long, so a small output needs no large
    // window: 64 MiB with 10000 bytes of output becomes 10000.
    opts->dict_size = static_cast<std::uint32_t>(
        std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(opts->dict_size, outSize)));
    // Accepts an end marker even though the size is given.
    opts->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(*opts, outSize);
    lzma_filter chain[] = {{LZMA_FILTER_LZMA1EXT, opts.get()}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret ret = lzma_raw_decoder(&reader->strm_, chain);
    if (ret == LZMA_MEM_ERROR) return Error(reader->format_ + ": out of memory for the decoder");
    if (ret != LZMA_OK) return Error(reader->format_ + ": unsupported LZMA properties");
    return reader;
}

Result<size_t> LzmaReader::read(std::span<char> buf) {
    if (ended_ || buf.empty()) return size_t{0};
    strm_.next_out = reinterpret_cast<std::uint8_t*>(buf.data());
    strm_.avail_out = buf.size();
    for (;;) {
        // The buffer may be refilled only when liblzma has used all of it, as next_in points into
        // it.
        if (strm_.avail_in == 0 && !sourceEnded_) {
            auto n = source_.read(in_);
            if (!n) return n;
            if (*n == 0) sourceEnded_ = true;
            strm_.next_in = reinterpret_cast<const std::uint8_t*>(in_.data());
            strm_.avail_in = *n;
        }
        const lzma_ret ret = lzma_code(&strm_, sourceEnded_ ? LZMA_FINISH : LZMA_RUN);
        const size_t produced = buf.size() - strm_.avail_out;
        if (ret == LZMA_STREAM_END) ended_ = true;
        else if (ret == LZMA_MEMLIMIT_ERROR || ret == LZMA_MEM_ERROR)
            return Error(format_ + ": the data needs more decoder memory than allowed");
        else if (ret == LZMA_BUF_ERROR)
            return Error(format_ + ": " + (sourceEnded_ ? "compressed data ends early" : "damaged compressed data"));
        else if (ret != LZMA_OK)
            return Error(format_ + ": damaged " + (ret == LZMA_FORMAT_ERROR ? "xz header" : "compressed data"));
        // Headers can use up input without giving output, so the loop goes on; 0 is returned at
        // the end alone.
        if (produced > 0 || ended_) return produced;
    }
}

}  // namespace cratelens
