#pragma once
// bzip2 data through libbz2, block and stream CRCs checked by the library.
// Streams written one after another (as parallel compressors do) are read on.
#include <bzlib.h>

#include <string>
#include <vector>

#include "common/stream.hpp"

namespace cratelens {

class Bzip2Reader final : public Reader {
public:
    // `format` begins the error texts ("zip", "7z").
    Bzip2Reader(Reader& source, std::string format);
    ~Bzip2Reader() override;
    Bzip2Reader(const Bzip2Reader&) = delete;
    Bzip2Reader& operator=(const Bzip2Reader&) = delete;

    Result<size_t> read(std::span<char> buf) override;

    // What libbz2 holds while decoding, in round figures.
    static constexpr std::uint64_t kMemory = 4 * 1024 * 1024;

private:
    Reader& source_;
    std::string format_;
    std::vector<char> in_;
    bool sourceEnded_ = false;
    bool live_ = false;
    bz_stream strm_{};
};

}  // namespace cratelens
