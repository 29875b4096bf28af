#pragma once
// A folder's PPMd coder decoded by libarchive (which has the one maintained
// PPMd decoder), as the first stage of our own coder chain, so the filters
// after it (Delta, the branch filters) run on its output as after any other
// coder. libarchive reads a one-folder 7z archive made of a small header
// written here around the folder's packed stream, read from the file by pread.
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/stream.hpp"

namespace cratelens::sevenzip {

Result<std::unique_ptr<Reader>> makeLibarchivePpmdStage(File& file, std::uint64_t packOffset, std::uint64_t packSize,
                                                        const std::vector<std::uint8_t>& props,
                                                        std::uint64_t unpackSize);

}  // namespace cratelens::sevenzip
