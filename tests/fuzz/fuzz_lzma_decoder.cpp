// Our LZMA/LZMA2 decoder must give what liblzma gives on the same input: the
// same bytes, and an error exactly when liblzma fails. The first byte picks the
// format, the window and how the input and output are cut; for LZMA the next
// byte is the properties byte and the next two the stated size. The decoder
// also stops once, leaves a snapshot (compressed or not) and goes on from it.
#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/codecs/lzma_decoder.hpp"

using namespace cratelens;
using namespace cratelens::lzma;

namespace {
constexpr size_t kMaxOut = 1 << 20;  // bounds the work of one input

// Gives the input in pieces of `step` bytes, from `at` on.
class Pieces final : public Reader {
public:
    Pieces(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
    Result<size_t> read(std::span<char> buf) override {
        size_t n = std::min({buf.size(), size_ - at_, step_});
        std::memcpy(buf.data(), data_ + at_, n);
        at_ += n;
        return n;
    }

private:
    const uint8_t* data_;
    size_t size_, step_, at_ = 0;
};

// liblzma's bytes, and whether it decoded the stream without an error.
bool oracle(const uint8_t* in, size_t size, const DecoderSettings& s, std::uint8_t propsByte, std::string& out) {
    lzma_options_lzma opts{};
    lzma_lzma_preset(&opts, 0);
    opts.dict_size = std::max<std::uint32_t>(s.dictSize, LZMA_DICT_SIZE_MIN);
    lzma_filter chain[] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (s.format == Format::Lzma) {
        opts.lc = s.properties.lc;
        opts.lp = s.properties.lp;
        opts.pb = s.properties.pb;
        (void)propsByte;
        chain[0].id = LZMA_FILTER_LZMA1EXT;
        opts.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        lzma_set_ext_size(opts, s.outSize);
    }
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&strm, chain) != LZMA_OK) abort();
    out.resize(kMaxOut + 1);
    strm.next_in = in;
    strm.avail_in = size;
    strm.next_out = reinterpret_cast<uint8_t*>(out.data());
    strm.avail_out = out.size();
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    out.resize(out.size() - strm.avail_out);
    lzma_end(&strm);
    return ret == LZMA_STREAM_END;
}

bool decode(Reader& r, std::string& out, size_t step, std::uint64_t stopAt) {
    std::string buf(step, '\0');
    while (out.size() < stopAt) {
        auto n = r.read(std::span<char>(buf).first(static_cast<size_t>(std::min<std::uint64_t>(step, stopAt - out.size()))));
        if (!n) return false;
        if (*n == 0) return true;
        out.append(buf.data(), *n);
        if (out.size() > kMaxOut) return false;
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const std::uint8_t pick = data[0];
    DecoderSettings s;
    s.format = pick & 1 ? Format::Lzma : Format::Lzma2;
    s.dictSize = (pick & 2) ? 4096 : 1 << 20;
    std::uint8_t propsByte = data[1];
    size_t header = 1;
    if (s.format == Format::Lzma) {
        auto props = LzmaProperties::fromByte(propsByte);
        if (!props) return 0;
        s.properties = *props;
        s.outSize = std::uint64_t(data[2]) << 12 | std::uint64_t(data[3]) << 4;
        header = 4;
    }
    const uint8_t* in = data + header;
    size_t inSize = size - header;
    std::string want;
    bool wantOk = oracle(in, inSize, s, propsByte, want);
    if (want.size() > kMaxOut) return 0;

    static const size_t kSteps[] = {1, 7, 4096, 1 << 16};
    auto opened = LzmaDecoder::open(std::make_unique<Pieces>(in, inSize, kSteps[(pick >> 2) & 3]), s);
    if (!opened) abort();
    std::string got;
    size_t step = (pick & 0x10) ? 333 : 1 << 16;
    // Stop part way, take a snapshot and go on from it.
    std::uint64_t stopAt = (pick & 0x20) ? std::max<size_t>(want.size() / 2, 1) : UINT64_MAX;
    bool ok = decode(**opened, got, step, stopAt);
    if (ok && stopAt != UINT64_MAX && got.size() == stopAt) {
        auto snap = (*opened)->snapshot();
        if (!snap) abort();
        if ((pick & 0x40) && snap->compress()) abort();
        if (snap->packedOffset > inSize || snap->unpackedOffset != got.size()) abort();
        auto resumed = LzmaDecoder::resume(
            std::make_unique<Pieces>(in + snap->packedOffset, inSize - snap->packedOffset, 4096), s, *snap);
        if (!resumed) abort();
        ok = decode(**resumed, got, step, UINT64_MAX);
    }
    if (got.size() > kMaxOut) return 0;
    if (ok != wantOk) abort();
    if (ok && got != want) abort();
    if (!ok && want.compare(0, std::min(want.size(), got.size()), got, 0, std::min(want.size(), got.size())) != 0) abort();
    return 0;
}
