#pragma once
// Resume points inside long LZMA and LZMA2 streams of 7z folders that have no
// dictionary resets to start at (one solid block written by a single encoder
// thread, or plain LZMA). A read that decodes such a stream leaves behind,
// every so many MiB of output, a snapshot of our own decoder's state; a later
// read of an entry deep in the stream goes on from the last snapshot before
// it instead of decoding from the stream's start. Points are kept compressed,
// in memory, in a cache keyed by the file's identity (as the gzip resume
// points are): a file that changed is never read through old points. The
// points of one file are thinned (every other one dropped) to stay within
// their share of the cache; each is also written to the temporary folder
// (spilled_resume_points), within a cap of its own, so that the points the
// memory cache cannot hold are still there for a later read. A point that
// fails to load gives way to the one before it, or to the stream's start.
#include <cstdint>
#include <functional>
#include <memory>

#include "archive/codecs/lzma_decoder.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/stream.hpp"

namespace cratelens::sevenzip {

struct ResumableLzma {
    std::unique_ptr<Reader> data;  // the stream's output from startsAt on
    std::uint64_t startsAt = 0;    // at or before `from`
    std::uint64_t memory = 0;      // what decoding and recording may hold
};

// The packed stream from a position in it on; null when that lies past its end
// (called from worker threads too).
using PackedFrom = std::function<std::unique_ptr<Reader>(std::uint64_t position)>;

// The LZMA or LZMA2 stream that begins at `offset` of `file` (whose identity
// and that offset key its points), its packed bytes read through packedFrom,
// decoded from the last resume point at or before `from` and leaving points
// as it goes, when what recording adds stays within `memoryLimit` (the caller
// has checked that decoding alone does). When points lie between `from` and
// `to` (where the caller stops reading), the stretches between them are
// decoded by two workers at once, each from the point at its start, read in
// order, each leaving the points it passes that are not yet known; the last
// one runs on to the stream's end.
Result<ResumableLzma> openResumableLzma(const File& file, std::uint64_t offset, const PackedFrom& packedFrom,
                                        const lzma::DecoderSettings& settings, std::uint64_t from, std::uint64_t to,
                                        std::uint64_t memoryLimit);
// How many stretches workers have taken up in this process (tests, benchmarks).
std::uint64_t stretchesDecoded();

// Output between two points (before thinning); at least the window, so that
// a point costs no more than the bytes it spares. A setting for tests.
std::uint64_t resumePointSpacing();
void setResumePointSpacing(std::uint64_t bytes);

// The points kept for the stream at `offset` of this version of the file, as
// their offsets in its output (for tests and benchmarks).
std::vector<std::uint64_t> resumePointsOf(const File& file, std::uint64_t offset);
// Forgets the points this version of the file has in memory, leaving those on
// disk (tests).
void dropResumePointsInMemory(const File& file);

}  // namespace cratelens::sevenzip
