#pragma once
// What every tar handler (plain, gzip, bzip2, xz, Zstandard) shows of a tar
// header and how it hands out an entry's data.
#include <functional>

#include "archive/archive_format.hpp"
#include "archive/gzip/tar_reader.hpp"

namespace cratelens {

// The tar reader standing at an entry's data, with an optional close.
class TarReadCloser final : public FileReader {
public:
    TarReadCloser(TarReader& reader, std::function<Status()> closeFunc)
        : reader_(reader), closeFunc(std::move(closeFunc)) {}
    Result<size_t> read(std::span<char> buf) override { return reader_.read(buf); }
    std::uint64_t skipHole(std::uint64_t max) override { return reader_.skipHole(max); }
    Status close() override { return closeFunc ? closeFunc() : Ok; }

private:
    TarReader& reader_;

public:
    std::function<Status()> closeFunc;
};

// The header `h` as a walk entry, written into `out`: the times only when
// `timesWanted`.
const WalkEntry& describeTarEntry(const TarHeader& h, bool timesWanted, WalkEntry& out);

// Whether the header's data follow it in the archive (a file, or a sparse
// file's stored fragments); other kinds may carry a size they have no data for.
bool tarEntryHasData(const TarHeader& h);

// Reads `stream` to its end, discarding what it gives: after a listing has
// met the tar end marker, what the compressed stream still holds is decoded
// so that its own checks (CRCs, lengths) are made.
Status drainToEnd(Reader& stream);

}  // namespace cratelens
