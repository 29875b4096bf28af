#pragma once
// Zstandard data through libzstd: frames one after another, skippable frames
// passed over, each frame's content checksum checked where it has one. The
// window a frame may ask for is capped, so a hostile header cannot make the
// decoder allocate without bound.
#include <cstdint>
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

    // Where a frame begins: a fresh decoder can start there. Offsets count
    // from where the source started.
    struct FrameStart {
        std::uint64_t packed = 0;
        std::uint64_t unpacked = 0;
    };
    // From now on, notes the start of each frame that follows another (past the
    // first), at least `spacing` decompressed bytes after the last one noted
    // and at most `maxPoints` of them.
    void recordFrameStarts(std::uint64_t spacing, size_t maxPoints);
    std::vector<FrameStart> takeFrameStarts() { return std::move(starts_); }

    // The largest window a frame may use (libzstd's own default limit).
    static constexpr unsigned kWindowLogMax = 27;

private:
    void noteFrameEnd();

    Reader& source_;
    std::string format_;
    ZSTD_DCtx_s* ctx_;
    std::vector<char> in_;
    size_t inPos_ = 0;
    size_t inEnd_ = 0;
    bool sourceEnded_ = false;
    bool frameOpen_ = false;  // inside a frame: its end has not been decoded
    std::uint64_t sourceRead_ = 0, produced_ = 0;
    bool recording_ = false;
    std::uint64_t spacing_ = 0;
    size_t maxPoints_ = 0;
    std::vector<FrameStart> starts_;
};

}  // namespace cratelens
