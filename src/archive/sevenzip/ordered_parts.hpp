#pragma once
// One output cut into parts that worker threads decode at once, read in
// order: the blocks of an LZMA2 stream between dictionary resets, or the
// stretches of an LZMA stream between resume points. Each worker decodes one
// part at a time, the part being read or one of the next; a part's bytes reach
// the reader piece by piece as they are decoded, and a part not yet being read
// holds at most `ahead` of them (its worker then waits), so memory stays
// bounded however long the parts.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "common/error.hpp"
#include "common/stream.hpp"

namespace cratelens::sevenzip {

// Where a worker writes the part it decodes.
class PartOutput {
public:
    virtual ~PartOutput() = default;
    // Room for the part's next bytes; waits while the part holds all it may
    // ahead of the reader. Empty when the reader is going away: the worker
    // then stops (returning Ok).
    virtual std::span<char> room() = 0;
    // The first n bytes of the room were written.
    virtual void wrote(size_t n) = 0;
};

// Decodes part `index` into `out`, all of it; an error ends the reading there.
using PartDecoder = std::function<Status(size_t index, PartOutput& out)>;

// Parts [first, count) by `threads` workers, each with a decoder of its own
// (made by makeDecoder on its thread, so that it may keep state from part to
// part).
std::unique_ptr<Reader> makeOrderedPartReader(size_t first, size_t count, unsigned threads, std::uint64_t ahead,
                                              std::function<PartDecoder()> makeDecoder);

// Bytes travel from a worker to the reader in pieces of this size.
inline constexpr size_t kOrderedPieceSize = 512 * 1024;

}  // namespace cratelens::sevenzip
