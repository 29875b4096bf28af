#pragma once
// What every tar handler (plain, gzip, bzip2, xz, Zstandard) shows of a tar
// header and how it hands out an entry's data.
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "archive/archive_format.hpp"
#include "archive/gzip/gzip_index.hpp"
#include "archive/gzip/tar_reader.hpp"
#include "archive/names/legacy_names.hpp"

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

// The entry a tar walk stands at, with its name decoded in the archive's
// legacy code page; and, while the walk notes them for an index, where each
// entry's headers begin, under its stored name and (when it differs) its
// decoded one, so that either finds it.
class TarEntryNotes {
public:
    void decodeNames(LegacyNameDecoder::RawWalkOpener openRawWalk, std::optional<CodePage> known = std::nullopt) {
        names_.emplace(std::move(openRawWalk), known);
    }
    std::optional<CodePage> codePage() const { return names_ ? names_->codePage() : std::nullopt; }
    Result<const WalkEntry*> describe(const TarHeader& h, bool timesWanted);

    void record() { recording_ = true; }
    bool recording() const { return recording_; }
    // Notes the entry described last, whose headers begin at `headerOffset`.
    void note(const TarHeader& h, std::uint64_t headerOffset);
    // The walk has moved past the entry noted last, whose data had this CRC-32.
    void passed(std::optional<std::uint32_t> dataCrc);
    // (name hash, header offset) pairs.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> takeRecorded() { return std::move(recorded_); }
    // Both, as kept in an index.
    TarHeaderOffsets takeOffsets();

private:
    std::optional<LegacyNameDecoder> names_;
    WalkEntry current_;
    bool recording_ = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> recorded_;
    std::optional<std::uint64_t> lastNoted_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> crcs_;  // (header offset, CRC-32 of the data)
};

// An entry's data read from their start, checked against the CRC-32 a
// listing took of them: the last byte is given only once the CRC matches, so
// that a file damaged since the listing (or a resume point that does not
// hold) never serves a wrong file.
class CrcCheckedData final : public FileReader {
public:
    CrcCheckedData(std::unique_ptr<FileReader> data, std::uint64_t size, std::uint32_t crc)
        : data_(std::move(data)), left_(size), expected_(crc) {}
    Result<size_t> read(std::span<char> buf) override;
    Status close() override { return data_->close(); }

private:
    std::unique_ptr<FileReader> data_;
    std::uint64_t left_;
    std::uint32_t expected_;
    std::uint32_t crc_ = 0;
    std::optional<Error> failed_;
};

// Whether the header's data follow it in the archive (a file, or a sparse
// file's stored fragments); other kinds may carry a size they have no data for.
bool tarEntryHasData(const TarHeader& h);

// Reads `stream` to its end, discarding what it gives: after a listing has
// met the tar end marker, what the compressed stream still holds is decoded
// so that its own checks (CRCs, lengths) are made.
Status drainToEnd(Reader& stream);

}  // namespace cratelens
