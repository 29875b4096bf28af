#pragma once
// A tar archive read front to back from any byte source: ustar (with the name
// prefix), GNU (long names and links, sparse files) and PAX (per-entry records
// folded into their entry; a global record is an entry of its own).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/buffered_reader.hpp"
#include "common/stream.hpp"

namespace cratelens {

struct TarHeader {
    std::string name;      // full path, a directory's trailing "/" kept
    std::string linkname;
    std::int64_t size = 0;  // the entry's size (a sparse file's real size)
    char typeflag = '0';
    bool hasTime = true;    // false for a global record
    std::int64_t mtime = 0;  // seconds since 1970, rounded down
    std::int32_t mtimeNanos = 0;
    std::uint32_t mode = 0;  // the permission bits of the mode field
    bool sparse = false;
};

// Names, long-name records and PAX records above this size are refused rather
// than held in memory.
inline constexpr std::uint64_t kMaxTarRecordBytes = 1 << 20;

class TarReader final : public Reader {
public:
    explicit TarReader(Reader& source);

    // Moves to the next entry, skipping what is left of the current entry's
    // data. Gives false at the end of the archive (two zero blocks, or the end
    // of the stream at a header boundary).
    Result<bool> next();
    const TarHeader& header() const { return header_; }
    // Where the current entry's first header block (an extended header's, when
    // it has one) lies in the source, counted from the reader's first byte.
    std::uint64_t headerOffset() const { return headerOffset_; }
    // Where the current entry's stored data begin in the source (for a sparse
    // file, its map when the map is stored in front of the data).
    std::uint64_t dataOffset() const { return dataOffset_; }

    // The data of the entry at which the reader stands; 0 at its end. A sparse
    // file reads whole, its holes as zeros.
    Result<size_t> read(std::span<char> buf) override;
    // A sparse file's holes are skipped here rather than read as zeros.
    std::uint64_t skipHole(std::uint64_t max) override;

    // From now on, takes a CRC-32 of each entry's data as they pass (read, or
    // stepped over by next()).
    void checksumEntries() { checksumming_ = true; }
    // The CRC-32 of the data of the entry next() last moved past, when they
    // were all checksummed; none for a sparse file.
    std::optional<std::uint32_t> passedEntryCrc() const { return passedCrc_; }

private:
    struct Fragment {
        std::uint64_t offset;
        std::uint64_t length;
    };
    struct PendingRecords;
    // The steps of next(), in their order: a header block (or the end of the
    // archive); extended records, which wait for their entry; a global record,
    // an entry of its own; the old GNU sparse map of the header and its
    // extension blocks; the waiting records merged into the header; the PAX
    // forms of the sparse map; the reader set at the entry's data.
    Result<bool> readHeaderBlock(char* block, bool recordsPending);
    Status readExtendedRecord(char type, std::uint64_t size, PendingRecords& pending);
    void startGlobalRecord(const char* block, std::uint64_t size);
    Status readOldGnuSparse(char* block, TarHeader& h, std::vector<Fragment>& map);
    static Status mergePendingRecords(PendingRecords& pending, TarHeader& h, std::uint64_t& dataSize);
    static Status readPaxSparse(const std::map<std::string, std::string>& pax, TarHeader& h,
                                std::vector<Fragment>& map, bool& mapInData);
    Status startEntry(TarHeader h, std::uint64_t dataSize, std::vector<Fragment> sparse, bool mapInData);

    Result<size_t> readStored(std::span<char> buf);
    Result<size_t> readSparse(std::span<char> buf);
    // The sparse map of the PAX 1.0 form, stored in front of the data.
    Status readSparseMapFromData();
    Status checkSparseMap();
    // Steps over n bytes; the stream ending first is an error.
    Status skip(std::uint64_t n);
    Result<std::string> readRecord(std::uint64_t size);

    BufferedReader source_;
    std::uint64_t headerOffset_ = 0;
    std::uint64_t dataOffset_ = 0;
    TarHeader header_;
    std::uint64_t remaining_ = 0;  // data bytes of the current entry not yet read
    std::uint64_t padding_ = 0;    // bytes after them up to the next block
    std::vector<Fragment> sparseMap_;  // data fragments of a sparse file, in order
    size_t fragment_ = 0;
    std::uint64_t logicalPos_ = 0;
    bool checksumming_ = false;
    bool crcWhole_ = false;  // every data byte of the current entry went into crc_
    std::uint32_t crc_ = 0;
    std::optional<std::uint32_t> passedCrc_;
};

// Parses the numeric field of a tar header: octal text, or base-256 when the
// high bit of the first byte is set.
Result<std::int64_t> parseTarNumber(std::string_view field);

}  // namespace cratelens
