#include "archive/sevenzip/seven_zip_coders.hpp"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <thread>
#include <vector>

#include "archive/codecs/bzip2_reader.hpp"
#include "archive/deflate/deflate64_reader.hpp"
#include "archive/deflate/inflate_reader.hpp"
#include "archive/sevenzip/in_place_filters.hpp"
#include "archive/sevenzip/libarchive_ppmd_stage.hpp"
#include "archive/sevenzip/lzma2_blocks.hpp"
#include "archive/sevenzip/lzma_resume_points.hpp"
#include "common/byte_cursor.hpp"

namespace cratelens::sevenzip {

namespace {

std::atomic<std::uint64_t> gMemoryLimit{1ull << 30};

constexpr size_t kInputBuffer = 128 * 1024;
// What ISA-L's inflater holds, in round figures.
constexpr std::uint64_t kInflateMemory = 256 * 1024;

// Filter: one of liblzma's filters; InPlace: one of our own (in_place_filters).
// Ppmd: libarchive's decoder, as the first stage of a chain.
enum class Method { Copy, Lzma, Lzma2, Filter, InPlace, Deflate, Deflate64, Bzip2, Ppmd, Aes, Other };

struct MethodInfo {
    Method method = Method::Other;
    lzma_vli filterId = LZMA_VLI_UNKNOWN;  // for Filter
    const char* name = "unknown";
    InPlaceConverter convert = nullptr;    // for InPlace
};

MethodInfo methodOf(const std::vector<std::uint8_t>& id) {
    std::uint64_t v = 0;
    for (auto b : id) v = v << 8 | b;
    if (id.size() > 8) v = ~0ull;
    switch (v) {
        case 0x00: return {Method::Copy, LZMA_VLI_UNKNOWN, "Copy"};
        case 0x030101: return {Method::Lzma, LZMA_FILTER_LZMA1, "LZMA"};
        case 0x21: return {Method::Lzma2, LZMA_FILTER_LZMA2, "LZMA2"};
        case 0x03: return {Method::Filter, LZMA_FILTER_DELTA, "Delta"};
        case 0x04: case 0x03030103: return {Method::Filter, LZMA_FILTER_X86, "BCJ"};
        case 0x05: case 0x03030205: return {Method::Filter, LZMA_FILTER_POWERPC, "PPC"};
        case 0x06: case 0x03030401: return {Method::Filter, LZMA_FILTER_IA64, "IA64"};
        case 0x07: case 0x03030501: return {Method::Filter, LZMA_FILTER_ARM, "ARM"};
        case 0x08: case 0x03030701: return {Method::Filter, LZMA_FILTER_ARMTHUMB, "ARMT"};
        case 0x09: case 0x03030805: return {Method::Filter, LZMA_FILTER_SPARC, "SPARC"};
        case 0x0A: return {Method::Filter, LZMA_FILTER_ARM64, "ARM64"};
        case 0x040108: return {Method::Deflate, LZMA_VLI_UNKNOWN, "Deflate"};
        case 0x040202: return {Method::Bzip2, LZMA_VLI_UNKNOWN, "BZip2"};
        case 0x06F10701: return {Method::Aes, LZMA_VLI_UNKNOWN, "7zAES"};
        case 0x0B: return {Method::InPlace, LZMA_VLI_UNKNOWN, "RISCV", &riscvDecode};
        case 0x020302: return {Method::InPlace, LZMA_VLI_UNKNOWN, "Swap2", &swap2};
        case 0x020304: return {Method::InPlace, LZMA_VLI_UNKNOWN, "Swap4", &swap4};
        case 0x0303011B: return {Method::Other, LZMA_VLI_UNKNOWN, "BCJ2"};
        case 0x030401: return {Method::Ppmd, LZMA_VLI_UNKNOWN, "PPMD"};
        case 0x040109: return {Method::Deflate64, LZMA_VLI_UNKNOWN, "Deflate64"};
        default: return {};
    }
}

// Reads [offset, offset + size) of the file with pread, so that several streams
// may share one descriptor.
class PackedStream final : public Reader {
public:
    PackedStream(File& file, std::uint64_t offset, std::uint64_t size) : file_(file), pos_(offset), left_(size) {}
    Result<size_t> read(std::span<char> buf) override {
        if (left_ == 0 || buf.empty()) return size_t{0};
        auto n = file_.pread(buf.first(static_cast<size_t>(std::min<std::uint64_t>(buf.size(), left_))), pos_);
        if (!n) return n;
        if (*n == 0) return Error("7z: packed data ends before its stated size");
        pos_ += *n;
        left_ -= *n;
        return n;
    }

private:
    File& file_;
    std::uint64_t pos_;
    std::uint64_t left_;
};

// Reads [offset, offset + size) of a stream's packed bytes, in steps.
class PackedBytesStream final : public Reader {
public:
    PackedBytesStream(std::shared_ptr<const PackedBytes> bytes, std::uint64_t offset, std::uint64_t size)
        : bytes_(std::move(bytes)), pos_(offset), left_(size) {}
    Result<size_t> read(std::span<char> buf) override {
        size_t n = static_cast<size_t>(std::min<std::uint64_t>({buf.size(), left_, kInputBuffer}));
        if (n == 0) return size_t{0};
        if (auto err = bytes_->preadExact(buf.first(n), pos_)) return *err;
        pos_ += n;
        left_ -= n;
        return n;
    }

private:
    std::shared_ptr<const PackedBytes> bytes_;
    std::uint64_t pos_;
    std::uint64_t left_;
};

// Exactly `size` bytes of the source: a source that ends early is an error.
class ExactSize final : public Reader {
public:
    ExactSize(std::unique_ptr<Reader> source, std::uint64_t size) : source_(std::move(source)), left_(size) {}
    Result<size_t> read(std::span<char> buf) override {
        if (left_ == 0 || buf.empty()) return size_t{0};
        auto n = source_->read(buf.first(static_cast<size_t>(std::min<std::uint64_t>(buf.size(), left_))));
        if (!n) return n;
        if (*n == 0) return Error("7z: unpacked data ends before its stated size");
        left_ -= *n;
        return n;
    }

private:
    std::unique_ptr<Reader> source_;
    std::uint64_t left_;
};

// Frames plain bytes as LZMA2 uncompressed chunks, so that liblzma's filters
// (which only run in front of an LZMA coder) can follow any other coder.
class Lzma2StoredFramer final : public Reader {
public:
    explicit Lzma2StoredFramer(std::unique_ptr<Reader> source) : source_(std::move(source)) {}
    Result<size_t> read(std::span<char> buf) override {
        if (pos_ == chunk_.size()) {
            if (ended_) return size_t{0};
            chunk_.resize(3 + kChunk);
            auto n = fill(std::span<char>(chunk_).subspan(3, kChunk));
            if (!n) return n;
            if (*n == 0) {
                chunk_.assign(1, '\0');  // end of the LZMA2 stream
                ended_ = true;
            } else {
                chunk_[0] = first_ ? 0x01 : 0x02;  // uncompressed, with a dictionary reset the first time
                chunk_[1] = static_cast<char>((*n - 1) >> 8);
                chunk_[2] = static_cast<char>((*n - 1) & 0xFF);
                chunk_.resize(3 + *n);
                first_ = false;
            }
            pos_ = 0;
        }
        size_t n = std::min(buf.size(), chunk_.size() - pos_);
        std::memcpy(buf.data(), chunk_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    static constexpr size_t kChunk = 64 * 1024;
    Result<size_t> fill(std::span<char> out) {
        size_t got = 0;
        while (got < out.size()) {
            auto n = source_->read(out.subspan(got));
            if (!n) return n;
            if (*n == 0) break;
            got += *n;
        }
        return got;
    }
    std::unique_ptr<Reader> source_;
    std::vector<char> chunk_;
    size_t pos_ = 0;
    bool first_ = true;
    bool ended_ = false;
};

struct FilterOptions {
    lzma_vli id = LZMA_VLI_UNKNOWN;
    std::unique_ptr<void, decltype(&std::free)> options{nullptr, &std::free};
};

// liblzma's raw decoder over a filter chain that ends in LZMA or LZMA2. It stops
// at `outSize`: LZMA streams in 7z need not carry an end marker.
class LzmaStage final : public Reader {
public:
    LzmaStage(std::unique_ptr<Reader> source, std::vector<FilterOptions> filters, std::uint64_t outSize)
        : source_(std::move(source)), filters_(std::move(filters)), left_(outSize), in_(kInputBuffer) {}
    ~LzmaStage() override { lzma_end(&strm_); }

    Status init() {
        std::vector<lzma_filter> chain;
        for (auto& f : filters_) chain.push_back({f.id, f.options.get()});
        chain.push_back({LZMA_VLI_UNKNOWN, nullptr});
        if (lzma_raw_decoder(&strm_, chain.data()) != LZMA_OK) return Error("7z: unsupported LZMA settings");
        return Ok;
    }

    Result<size_t> read(std::span<char> buf) override {
        if (left_ == 0 || buf.empty()) return size_t{0};
        strm_.next_out = reinterpret_cast<uint8_t*>(buf.data());
        strm_.avail_out = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), left_));
        for (;;) {
            if (strm_.avail_in == 0 && !sourceEnded_) {
                auto n = source_->read(in_);
                if (!n) return n;
                if (*n == 0) sourceEnded_ = true;
                strm_.next_in = reinterpret_cast<const uint8_t*>(in_.data());
                strm_.avail_in = *n;
            }
            lzma_ret ret = lzma_code(&strm_, LZMA_RUN);
            size_t produced = static_cast<size_t>(reinterpret_cast<char*>(strm_.next_out) - buf.data());
            if (ret != LZMA_OK && ret != LZMA_STREAM_END && ret != LZMA_BUF_ERROR) {
                return Error(ret == LZMA_MEM_ERROR ? "7z: out of memory for the decoder" : "7z: damaged LZMA data");
            }
            if (produced > 0) {
                left_ -= produced;
                return produced;
            }
            if (ret == LZMA_STREAM_END || (sourceEnded_ && strm_.avail_in == 0))
                return Error("7z: LZMA data ends before its stated size");
        }
    }

private:
    std::unique_ptr<Reader> source_;
    std::vector<FilterOptions> filters_;
    std::uint64_t left_;
    std::vector<char> in_;
    bool sourceEnded_ = false;
    lzma_stream strm_ = LZMA_STREAM_INIT;
};

// Owns the source that a decoder reads from.
template <class Decoder>
class OwningStage final : public Reader {
public:
    template <class... Args>
    explicit OwningStage(std::unique_ptr<Reader> source, Args&&... args)
        : source_(std::move(source)), decoder_(*source_, std::forward<Args>(args)...) {}
    Result<size_t> read(std::span<char> buf) override { return decoder_.read(buf); }

private:
    std::unique_ptr<Reader> source_;
    Decoder decoder_;
};

// The 32-bit field at `at` of a coder's properties (which hold it: callers check their size).
std::uint32_t propertyU32(const std::vector<std::uint8_t>& props, size_t at) {
    ByteCursor c{std::span<const std::uint8_t>(props)};
    c.skip(at);
    return c.u32();
}

// liblzma options of one coder. The dictionary of LZMA and LZMA2 is never larger
// than what the coder outputs: a larger one could not be used, and hostile
// archives declare gigabytes.
Result<FilterOptions> filterOptions(const MethodInfo& m, const Coder& coder, std::uint64_t outSize) {
    FilterOptions f;
    f.id = m.filterId;
    if (m.method == Method::Lzma || m.method == Method::Lzma2) {
        lzma_filter filter{m.filterId, nullptr};
        if (lzma_properties_decode(&filter, nullptr, coder.props.data(), coder.props.size()) != LZMA_OK)
            return Error(fmt::format("7z: unsupported {} properties", m.name));
        f.options.reset(filter.options);
        auto* opts = static_cast<lzma_options_lzma*>(filter.options);
        std::uint64_t dict = std::min<std::uint64_t>(opts->dict_size, outSize);
        opts->dict_size = static_cast<std::uint32_t>(std::max<std::uint64_t>(dict, LZMA_DICT_SIZE_MIN));
        if (m.method == Method::Lzma) {
            // LZMA in 7z ends at its stated size, with or without an end marker;
            // told the size, liblzma ends there too and the filters before it
            // give out the last bytes they hold.
            f.id = LZMA_FILTER_LZMA1EXT;
            opts->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
            lzma_set_ext_size(*opts, outSize);
        }
        return f;
    }
    if (m.filterId == LZMA_FILTER_DELTA) {
        auto* opts = static_cast<lzma_options_delta*>(std::calloc(1, sizeof(lzma_options_delta)));
        if (!opts) return Error("7z: out of memory");
        f.options.reset(opts);
        opts->type = LZMA_DELTA_TYPE_BYTE;
        opts->dist = coder.props.empty() ? 1 : coder.props[0] + 1u;
        return f;
    }
    if (coder.props.size() == 4) {
        auto* opts = static_cast<lzma_options_bcj*>(std::calloc(1, sizeof(lzma_options_bcj)));
        if (!opts) return Error("7z: out of memory");
        f.options.reset(opts);
        opts->start_offset = propertyU32(coder.props, 0);
    } else if (!coder.props.empty()) {
        return Error(fmt::format("7z: unsupported {} properties", m.name));
    }
    return f;
}

Error overLimit(std::uint64_t memory) {
    return Error(fmt::format("7z: decoding needs {} MiB of memory, more than the limit of {} MiB",
                             (memory + (1 << 20) - 1) >> 20, decoderMemoryLimit() >> 20));
}

// A folder that another decoder (libarchive) will read, which allocates what
// the coders declare: refused here when that is past the memory limit.
Result<FolderStream> unsupported(const Folder& folder, std::string method) {
    std::uint64_t memory = 0;
    for (const auto& c : folder.coders) {
        MethodInfo m = methodOf(c.id);
        std::uint64_t v = 0;
        for (auto b : c.id) v = v << 8 | b;
        if ((m.method == Method::Lzma || m.method == Method::Lzma2) && !c.props.empty()) {
            std::uint64_t dict = 0;
            if (m.method == Method::Lzma && c.props.size() >= 5) dict = propertyU32(c.props, 1);
            if (m.method == Method::Lzma2) dict = c.props[0] >= 40 ? 0xFFFFFFFFull : (2ull | (c.props[0] & 1)) << (c.props[0] / 2 + 11);
            memory += dict;
        } else if (v == 0x030401 && c.props.size() >= 5) {
            memory += propertyU32(c.props, 1);  // PPMd: order, then its model's size
        }
    }
    if (memory > decoderMemoryLimit()) return overLimit(memory);
    return FolderStream{nullptr, std::move(method)};
}

// LZMA2 streams at least this long are walked for their blocks.
constexpr std::uint64_t kIndexedLzma2Size = 1 << 20;
// What the blocks decoded ahead of the one being read may hold together. With
// two workers a block that holds half of itself when its turn comes keeps both
// busy; larger blocks are still decoded partly in parallel.
constexpr std::uint64_t kAheadBudget = 32 << 20;

unsigned decoderThreads() {
    unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, 8u);
}

struct Lzma2Start {
    std::unique_ptr<Reader> data;  // null: decode the plain way
    std::uint64_t startsAt = 0;
    std::uint64_t endsAt = 0;      // where data ends in the stream's output
    std::uint64_t memory = 0;
};

// An LZMA2 stream by its blocks: started at the last block at or before `from`
// (a position in its output that the caller wants to reach) when that is not
// its start, and, when more than one block lies between `from` and `to` (where
// the caller stops reading), decoded on several threads.
// `bytes` reads the stream, of `packSize` bytes: the file, or a view that decrypts it.
Result<Lzma2Start> openLzma2Blocks(std::shared_ptr<const PackedBytes> bytes, std::uint64_t packSize,
                                   const Coder& coder, std::uint64_t outSize, std::uint64_t from, std::uint64_t to) {
    if (packSize < kIndexedLzma2Size || coder.props.size() != 1 || coder.props[0] > 40) return Lzma2Start{};
    std::uint32_t dict = coder.props[0] == 40 ? 0xFFFFFFFFu : (2u | (coder.props[0] & 1u)) << (coder.props[0] / 2 + 11);
    auto found = findLzma2Blocks(*bytes, packSize);
    if (!found) return Lzma2Start{};  // the plain decoder reports what is wrong, if anything
    std::vector<Lzma2Block> blocks = std::move(*found);
    std::uint64_t total = 0;
    for (const auto& b : blocks) total += b.unpackedSize;
    if (total != outSize) return Lzma2Start{};
    size_t first = 0;
    while (first + 1 < blocks.size() && blocks[first + 1].unpackedOffset <= from) ++first;
    size_t end = first + 1;  // past the last block the caller reads
    while (end < blocks.size() && blocks[end].unpackedOffset < to) ++end;
    blocks.resize(end);
    unsigned threads = static_cast<unsigned>(std::min<size_t>(decoderThreads(), end - first));
    Lzma2Start start;
    start.startsAt = blocks[first].unpackedOffset;
    start.endsAt = blocks.back().unpackedOffset + blocks.back().unpackedSize;
    if (threads > 1) {
        std::uint64_t ahead = std::max<std::uint64_t>(kAheadBudget / threads, 1 << 20);
        start.memory = lzma2BlockReaderMemory(blocks, dict, threads, ahead);
        if (start.memory <= decoderMemoryLimit()) {
            start.data = makeLzma2BlockReader(std::move(bytes), std::move(blocks), first, dict, threads, ahead);
            return start;
        }
        // Too much for the limit: one decoder, which may still fit.
    }
    start.endsAt = outSize;
    if (first == 0) return Lzma2Start{};
    // One decoder, from the block's start.
    const Lzma2Block& b = blocks[first];
    std::uint64_t left = outSize - b.unpackedOffset;
    FilterOptions f;
    f.id = LZMA_FILTER_LZMA2;
    auto* opts = static_cast<lzma_options_lzma*>(std::calloc(1, sizeof(lzma_options_lzma)));
    if (!opts) return Error("7z: out of memory");
    f.options.reset(opts);
    lzma_lzma_preset(opts, 0);
    opts->dict_size = static_cast<std::uint32_t>(std::max<std::uint64_t>(LZMA_DICT_SIZE_MIN, std::min<std::uint64_t>(dict, left)));
    std::vector<FilterOptions> filters;
    filters.push_back(std::move(f));
    lzma_filter raw[] = {{LZMA_FILTER_LZMA2, opts}, {LZMA_VLI_UNKNOWN, nullptr}};
    start.memory = lzma_raw_decoder_memusage(raw);
    if (start.memory > decoderMemoryLimit()) return overLimit(start.memory);
    auto stage = std::make_unique<LzmaStage>(
        std::make_unique<PackedBytesStream>(std::move(bytes), b.packedOffset, packSize - b.packedOffset),
        std::move(filters), left);
    if (auto err = stage->init()) return *err;
    start.data = std::move(stage);
    return start;
}

struct Link {
    std::uint32_t coder;
    std::uint64_t outSize;
};

// Our own decoder's settings for an LZMA or LZMA2 coder; nullopt for
// properties it does not take (liblzma then reports them).
std::optional<lzma::DecoderSettings> ownDecoderSettings(const MethodInfo& m, const Coder& coder, std::uint64_t outSize) {
    lzma::DecoderSettings s;
    s.outSize = outSize;
    std::uint64_t dict;
    if (m.method == Method::Lzma && coder.props.size() == 5) {
        auto props = lzma::LzmaProperties::fromByte(coder.props[0]);
        if (!props) return std::nullopt;
        s.format = lzma::Format::Lzma;
        s.properties = *props;
        dict = propertyU32(coder.props, 1);
    } else if (m.method == Method::Lzma2 && coder.props.size() == 1 && coder.props[0] <= 40) {
        s.format = lzma::Format::Lzma2;
        dict = coder.props[0] == 40 ? 0xFFFFFFFFu : (2u | (coder.props[0] & 1u)) << (coder.props[0] / 2 + 11);
    } else {
        return std::nullopt;
    }
    // As with liblzma: no larger than what the coder outputs.
    s.dictSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(dict, outSize));
    return s;
}

}  // namespace

namespace {
Result<FolderStream> openFolderWith(File& file, std::uint64_t dataOffset, const StreamsInfo& streams,
                                    const Folder& folder, std::uint64_t from, std::uint64_t to, AesKeys* keys);
}  // namespace

std::uint64_t decoderMemoryLimit() { return gMemoryLimit.load(); }
void setDecoderMemoryLimit(std::uint64_t bytes) { gMemoryLimit.store(bytes); }

bool isEncrypted(const Folder& folder) {
    return std::any_of(folder.coders.begin(), folder.coders.end(),
                       [](const Coder& c) { return methodOf(c.id).method == Method::Aes; });
}

Result<FolderStream> openFolder(File& file, std::uint64_t dataOffset, const StreamsInfo& streams,
                                std::uint32_t folderIndex, std::uint64_t from, std::uint64_t to, AesKeys* keys) {
    const Folder& folder = streams.folders.at(folderIndex);
    if (!isEncrypted(folder)) return openFolderWith(file, dataOffset, streams, folder, from, to, nullptr);
    if (!keys || !keys->given())
        return Error::passwordRequired("7z: the data are encrypted and no password was given");
    auto opened = openFolderWith(file, dataOffset, streams, folder, from, to, keys);
    // Another decoder could not decrypt it.
    if (opened && !opened->data)
        return Error("7z: encrypted data packed with an unsupported method: " + opened->unsupported);
    return opened;
}

namespace {

Result<FolderStream> openFolderWith(File& file, std::uint64_t dataOffset, const StreamsInfo& streams,
                                    const Folder& folder, std::uint64_t from, std::uint64_t to, AesKeys* keys) {

    // Walk from the folder's output to its packed stream. Every coder in a chain
    // we decode has one input and one output; the walk visits each coder once.
    auto mainOut = folder.mainOutput();
    if (!mainOut) return mainOut.takeError();
    std::vector<Link> chain;  // the last coder first
    std::vector<bool> seen(folder.coders.size());
    std::uint32_t out = *mainOut;
    std::optional<std::uint32_t> packIndex;
    while (!packIndex) {
        std::uint32_t c = folder.coderOfOutput(out);
        if (c >= folder.coders.size() || seen[c]) return Error("7z: damaged header (coder graph)");
        seen[c] = true;
        const Coder& coder = folder.coders[c];
        if (coder.numInStreams != 1 || coder.numOutStreams != 1) return unsupported(folder, methodOf(coder.id).name);
        chain.push_back({c, folder.unpackSizes[out]});
        std::uint32_t in = 0;
        for (std::uint32_t k = 0; k < c; ++k) in += folder.coders[k].numInStreams;
        bool bound = false;
        for (const auto& bp : folder.bindPairs) {
            if (bp.inIndex == in) {
                out = bp.outIndex;
                bound = true;
            }
        }
        if (bound) continue;
        for (std::uint32_t k = 0; k < folder.packedStreams.size(); ++k)
            if (folder.packedStreams[k] == in) packIndex = k;
        if (!packIndex) return Error("7z: damaged header (coder graph)");
    }

    for (size_t k = 0; k < chain.size(); ++k) {
        MethodInfo m = methodOf(folder.coders[chain[k].coder].id);
        // PPMd is decoded where it reads the packed stream only; 7zAES decrypts the packed stream only.
        if (m.method == Method::Other || (m.method == Method::Ppmd && k + 1 < chain.size()) ||
            (m.method == Method::Aes && (k + 1 < chain.size() || !keys)))
            return unsupported(folder, m.name);
    }
    if (folder.packedStreams.size() != 1) return unsupported(folder, "several packed streams");

    std::uint64_t offset = dataOffset;
    for (std::uint32_t k = 0; k < folder.firstPackStream; ++k) offset += streams.packSizes[k];
    std::uint64_t packSize = streams.packSizes[folder.firstPackStream];

    std::uint64_t memory = 0;
    std::uint64_t startsAt = 0;
    std::uint64_t endsAt = folder.unpackSize();
    std::unique_ptr<Reader> data;
    size_t outermostLeft = chain.size();  // coders still to build, from the packed stream outwards
    bool allCopy = std::all_of(chain.begin(), chain.end(), [&](const Link& l) {
        return methodOf(folder.coders[l.coder].id).method == Method::Copy;
    });
    if (allCopy && from <= packSize) {
        // Stored: the data lies in the file as is; start right at `from`.
        startsAt = from;
        data = std::make_unique<PackedStream>(file, offset + from, packSize - from);
        outermostLeft = 0;
    } else {
        // LZMA2 by its blocks, reading the packed stream (through a view that
        // decrypts it where the readers ask, when 7zAES comes first). With
        // filters after LZMA2, whose output depends on what came before, the
        // stream is read from its start to its end.
        std::shared_ptr<const PackedBytes> bytes;
        std::uint64_t streamSize = packSize;
        size_t lzma2 = chain.size() - 1;  // its link
        if (methodOf(folder.coders[chain.back().coder].id).method == Method::Lzma2) {
            bytes = std::make_shared<FilePackedBytes>(file, offset);
        } else if (chain.size() >= 2 && methodOf(folder.coders[chain.back().coder].id).method == Method::Aes &&
                   methodOf(folder.coders[chain[chain.size() - 2].coder].id).method == Method::Lzma2) {
            const Link& aes = chain.back();
            auto props = parseAesProperties(folder.coders[aes.coder].props);
            if (!props) return props.takeError();
            auto key = keys->keyFor(*props);
            if (!key) return key.takeError();
            auto view = makeAesCbcView(file, offset, packSize, *key, props->iv, aes.outSize);
            wipeSecret(key->data(), key->size());
            // Sizes that do not match leave the plain way to report the damage.
            if (view) {
                bytes = std::move(*view);
                streamSize = aes.outSize;
                lzma2 = chain.size() - 2;
            }
        }
        if (bytes) {
            bool alone = lzma2 == 0;
            auto fast = openLzma2Blocks(std::move(bytes), streamSize, folder.coders[chain[lzma2].coder],
                                        chain[lzma2].outSize, alone ? from : 0, alone ? to : UINT64_MAX);
            if (!fast) return fast.takeError();
            if (fast->data) {
                data = std::move(fast->data);
                startsAt = fast->startsAt;
                if (alone) endsAt = fast->endsAt;
                memory = fast->memory;
                outermostLeft = lzma2;
            }
        }
    }
    if (!data && chain.size() == 1 && chain[0].outSize > 2 * resumePointSpacing() && to != UINT64_MAX) {
        // A long LZMA or LZMA2 stream with no reset to start at, read for one
        // entry: our own decoder, from the last resume point before `from`,
        // leaving points as it goes. A read through the whole folder in order
        // (a take-out, which decodes every entry once anyway; an encoded
        // header) keeps liblzma, which leaves no points and costs less.
        const Coder& coder = folder.coders[chain[0].coder];
        if (auto settings = ownDecoderSettings(methodOf(coder.id), coder, chain[0].outSize)) {
            if (lzma::decoderMemory(*settings) > decoderMemoryLimit()) return overLimit(lzma::decoderMemory(*settings));
            auto packedFrom = [&file, offset, packSize](std::uint64_t at) -> std::unique_ptr<Reader> {
                if (at > packSize) return nullptr;
                return std::make_unique<PackedStream>(file, offset + at, packSize - at);
            };
            auto resumable = openResumableLzma(file, offset, packedFrom, *settings, from, to, decoderMemoryLimit());
            if (!resumable) return resumable.takeError();
            data = std::move(resumable->data);
            startsAt = resumable->startsAt;
            memory = resumable->memory;
            outermostLeft = 0;
        }
    }
    if (!data) data = std::make_unique<PackedStream>(file, offset, packSize);

    // Build from the packed stream outwards; runs of liblzma filters join the
    // LZMA coder they follow, or an LZMA2 framing of plain bytes.
    for (size_t i = outermostLeft; i-- > 0;) {
        const Coder& coder = folder.coders[chain[i].coder];
        MethodInfo m = methodOf(coder.id);
        switch (m.method) {
            case Method::Copy:
                break;
            case Method::Aes: {
                auto props = parseAesProperties(coder.props);
                if (!props) return props.takeError();
                auto key = keys->keyFor(*props);
                if (!key) return key.takeError();
                auto stage = makeAesCbcStage(std::move(data), *key, props->iv, chain[i].outSize);
                wipeSecret(key->data(), key->size());
                if (!stage) return stage.takeError();
                data = std::move(*stage);
                memory += 256 * 1024;
                break;
            }
            case Method::InPlace: {
                // RISC-V may say where its data starts (an even position); the swaps take nothing.
                std::uint32_t start = 0;
                if (coder.props.size() == 4 && m.convert == &riscvDecode && (propertyU32(coder.props, 0) & 1) == 0)
                    start = propertyU32(coder.props, 0);
                else if (!coder.props.empty())
                    return Error(fmt::format("7z: unsupported {} properties", m.name));
                data = makeInPlaceFilterStage(std::move(data), m.convert, start);
                memory += kInPlaceFilterBuffer;
                break;
            }
            case Method::Deflate:
                data = std::make_unique<OwningStage<InflateReader>>(std::move(data));
                memory += kInflateMemory;
                break;
            case Method::Deflate64:
                data = std::make_unique<OwningStage<Deflate64Reader>>(std::move(data));
                memory += Deflate64Reader::memoryUse();
                break;
            case Method::Bzip2:
                data = std::make_unique<OwningStage<Bzip2Reader>>(std::move(data), "7z");
                memory += Bzip2Reader::kMemory;
                break;
            case Method::Ppmd: {
                // Its model's size, after the order byte, is what it allocates.
                if (coder.props.size() != 5) return Error("7z: unsupported PPMD properties");
                memory += propertyU32(coder.props, 1);
                if (memory > decoderMemoryLimit()) break;  // reported below, before anything is allocated
                auto stage = makeLibarchivePpmdStage(file, offset, packSize, coder.props, chain[i].outSize);
                if (!stage) return stage.takeError();
                data = std::move(*stage);
                break;
            }
            case Method::Lzma:
            case Method::Lzma2:
            case Method::Filter: {
                std::vector<FilterOptions> filters;
                size_t j = i;
                if (m.method != Method::Filter) {
                    auto f = filterOptions(m, coder, chain[i].outSize);
                    if (!f) return f.takeError();
                    filters.push_back(std::move(*f));
                } else {
                    // Plain bytes in front of the filters: framed as stored LZMA2.
                    FilterOptions framing;
                    framing.id = LZMA_FILTER_LZMA2;
                    auto* opts = static_cast<lzma_options_lzma*>(std::calloc(1, sizeof(lzma_options_lzma)));
                    if (!opts) return Error("7z: out of memory");
                    framing.options.reset(opts);
                    lzma_lzma_preset(opts, 0);
                    opts->dict_size = LZMA_DICT_SIZE_MIN;
                    filters.push_back(std::move(framing));
                    data = std::make_unique<Lzma2StoredFramer>(std::move(data));
                    ++j;
                }
                while (j > 0 && methodOf(folder.coders[chain[j - 1].coder].id).method == Method::Filter &&
                       filters.size() < LZMA_FILTERS_MAX) {
                    --j;
                    const Coder& fc = folder.coders[chain[j].coder];
                    auto f = filterOptions(methodOf(fc.id), fc, chain[j].outSize);
                    if (!f) return f.takeError();
                    filters.insert(filters.begin(), std::move(*f));
                }
                std::vector<lzma_filter> raw;
                for (auto& f : filters) raw.push_back({f.id, f.options.get()});
                raw.push_back({LZMA_VLI_UNKNOWN, nullptr});
                std::uint64_t use = lzma_raw_decoder_memusage(raw.data());
                if (use == UINT64_MAX) return Error("7z: unsupported filter chain");
                memory += use;
                if (memory > decoderMemoryLimit()) break;  // reported below, before anything is allocated
                std::uint64_t outSize = chain[j].outSize;
                auto stage = std::make_unique<LzmaStage>(std::move(data), std::move(filters), outSize);
                if (auto err = stage->init()) return *err;
                data = std::move(stage);
                i = j;
                break;
            }
            default:
                return unsupported(folder, m.name);
        }
        if (memory > decoderMemoryLimit()) return overLimit(memory);
    }
    if (memory > decoderMemoryLimit()) return overLimit(memory);
    return FolderStream{std::make_unique<ExactSize>(std::move(data), endsAt - startsAt), {}, startsAt,
                        allCopy && startsAt == from};
}

}  // namespace

}  // namespace cratelens::sevenzip
