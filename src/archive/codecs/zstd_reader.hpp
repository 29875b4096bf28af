#pragma once
// Zstandard data through libzstd: frames one after another, skippable frames
// passed over, each frame's content checksum checked where it has one. The
// window a frame may ask for is capped, so a hostile header cannot make the
// decoder allocate without bound.
#include <string>
#include <vector>

#include "common/stream.hpp"

struct ZSTD_DCtx_s;

namespace cratelens {

class ZstdReader final : public Reader {
public:
    // `format` begins the error texts ("zip").
    ZstdReader(Reader& source, std::string format);
    ~ZstdReader() override;
    ZstdReader(const ZstdReader&) = delete;
    ZstdReader& operator=(const ZstdReader&) = delete;

    Result<size_t> read(std::span<char> buf) override;

    // The largest window a frame may use (libzstd's own default limit).
    static constexpr unsigned kWindowLogMax = 27;

private:
    Reader& source_;
    std::string format_;
    ZSTD_DCtx_s* ctx_;
    std::vector<char> in_;
    size_t inPos_ = 0;
    size_t inEnd_ = 0;
    bool sourceEnded_ = false;
    bool frameOpen_ = false;  // inside a frame: its end has not been decoded
};

}  // namespace cratelens
