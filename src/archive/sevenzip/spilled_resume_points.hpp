#pragma once
// Resume points of long LZMA streams written to disk, beside those the memory
// cache keeps: a compressed snapshot of a 32 MiB window takes up to 32 MiB, so
// memory holds only a few, and a deep entry of a large solid block is far from
// the nearest of them. Each point is a copy of the temporary file manager
// ("lzma-point-<number>.tmp"), so that its sweeps, its free-space floor and its
// start-up clean-up (which removes what a killed process left) apply to it.
// Points are found by the archive's identity and the stream's offset in it;
// a point of another version of the archive is never used. What all points
// take on disk is capped; past the cap the least recently used archives'
// points go first, then every other point of the stream being recorded.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/codecs/lzma_decoder.hpp"
#include "archive/gzip/gzip_index.hpp"
#include "common/error.hpp"
#include "common/file.hpp"

namespace cratelens {
class TempFileManager;
}

namespace cratelens::sevenzip {

// One point on disk. The file stays open while the point is known, so that a
// read is never cut short by a sweep; a point whose name the sweep removed is
// not used again. Deleted through the manager when the point is let go.
class SpilledPoint {
public:
    SpilledPoint(TempFileManager& manager, File file, std::uint64_t packedOffset, std::uint64_t unpackedOffset,
                 std::uint64_t bytes);
    ~SpilledPoint();
    SpilledPoint(const SpilledPoint&) = delete;
    SpilledPoint& operator=(const SpilledPoint&) = delete;

    // The snapshot, checked: the file must be the one written for this
    // archive's version and stream, whole and unaltered (its checksum), and
    // still in the temporary folder.
    Result<lzma::DecoderSnapshot> load(const FileIdentity& id, std::uint64_t streamOffset) const;

    const std::uint64_t packedOffset;
    const std::uint64_t unpackedOffset;
    const std::uint64_t bytes;  // on disk
    const std::string& path() const { return file_.path(); }

private:
    TempFileManager& manager_;
    mutable File file_;  // read with pread only
};

using SpilledPointRef = std::shared_ptr<const SpilledPoint>;

struct SpillOutcome {
    bool kept = false;     // the point is on disk
    bool thinned = false;  // the stream's older points were thinned to make room
};

// Writes a compressed snapshot of the stream at `streamOffset` of that version
// of an archive through `manager`. Not kept (no error: a point is only a
// saving) when the cap or the free-space floor leaves no room.
SpillOutcome spillPoint(TempFileManager& manager, const FileIdentity& id, std::uint64_t streamOffset,
                        const lzma::DecoderSnapshot& point);

// The stream's points on disk, by their output offsets; those of another
// version of the archive are let go.
std::vector<SpilledPointRef> spilledPointsOf(const FileIdentity& id, std::uint64_t streamOffset);
// A point that failed to load is let go (its file deleted).
void dropSpilledPoint(const FileIdentity& id, std::uint64_t streamOffset, const SpilledPointRef& point);

// What the points on disk may take together; 1 GiB by default. A setting for tests.
std::uint64_t spilledPointCap();
void setSpilledPointCap(std::uint64_t bytes);
// What they take now, and letting all of them go (tests).
std::uint64_t spilledPointBytes();
void dropAllSpilledPoints();

}  // namespace cratelens::sevenzip
