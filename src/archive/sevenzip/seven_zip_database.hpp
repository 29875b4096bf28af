#pragma once
// The structure of a 7z archive as its header describes it: packed streams,
// folders (coders joined by bind pairs), the unpacked streams inside each folder,
// and the files. Parsing only; decoding lives in seven_zip_coders.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace cratelens::sevenzip {

// What a header may ask for. Anything past these fails the open before memory
// is spent on it:
// - coders in a folder: 64, in and out streams of a folder: 64 each (7-Zip's own);
// - the next header, packed or decoded: 64 MiB;
// - entries (files, and the streams inside folders): the reader's limit
//   (kDefaultMaxEntries unless the caller gives another), and never more than
//   the header has bytes left (every real file costs at least the two bytes
//   that end its name), so a short header cannot claim billions;
// - folders and packed streams: no more than the header has bytes;
// - encoded headers inside encoded headers: 4 levels.
inline constexpr std::uint32_t kMaxCodersPerFolder = 64;
inline constexpr std::uint32_t kMaxStreamsPerFolder = 64;
inline constexpr std::uint64_t kMaxHeaderBytes = 64ull << 20;
inline constexpr std::uint64_t kDefaultMaxEntries = 10'000'000;
inline constexpr int kMaxHeaderNesting = 4;

struct Coder {
    std::vector<std::uint8_t> id;  // the method id, most significant byte first
    std::vector<std::uint8_t> props;
    std::uint32_t numInStreams = 1;
    std::uint32_t numOutStreams = 1;
};

struct BindPair {
    std::uint32_t inIndex = 0;   // a coder's input, numbered across the folder
    std::uint32_t outIndex = 0;  // the output that feeds it
};

struct Folder {
    std::vector<Coder> coders;
    std::vector<BindPair> bindPairs;
    std::vector<std::uint32_t> packedStreams;  // folder input index of each packed stream, in order
    std::vector<std::uint64_t> unpackSizes;    // one per coder output, numbered across the folder
    std::optional<std::uint32_t> crc;          // of the folder's main output
    std::uint32_t firstPackStream = 0;         // index into StreamsInfo::packSizes

    // The output that no bind pair consumes: the folder's data.
    Result<std::uint32_t> mainOutput() const;
    std::uint64_t unpackSize() const;
    // The coder that owns output `out` (numbered across the folder).
    std::uint32_t coderOfOutput(std::uint32_t out) const;
};

struct Substream {
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;
};

struct StreamsInfo {
    std::uint64_t packPos = 0;  // from the end of the signature header
    std::vector<std::uint64_t> packSizes;
    std::vector<Folder> folders;
    std::vector<std::uint32_t> substreamCounts;  // per folder
    std::vector<Substream> substreams;          // every folder's, in order
};

// One file, in little room: a listing of millions of entries keeps these, its
// names in one buffer, and the streams of the files that have data.
struct FileRecord {
    static constexpr std::uint32_t kNoStream = UINT32_MAX;
    std::uint64_t mtime = 0;             // Windows file time, when hasMTime
    std::uint32_t nameEnd = 0;           // in Database::names; the name starts where the previous one ends
    std::uint32_t attributes = 0;        // when hasAttributes
    std::uint32_t stream = kNoStream;    // index into StreamsInfo::substreams; kNoStream when it has no data
    bool hasMTime = false;
    bool hasAttributes = false;
};

// Where a file's data lie: its folder and its offset in the folder's unpacked output.
struct StreamPlace {
    std::uint32_t folder = 0;
    std::uint64_t offsetInFolder = 0;
};

struct Database {
    StreamsInfo streams;
    std::vector<FileRecord> files;
    std::string names;  // every file's name, UTF-8, one after another
    std::uint64_t dataOffset() const { return 32 + streams.packPos; }

    std::string_view name(size_t file) const {
        const std::uint32_t start = file == 0 ? 0 : files[file - 1].nameEnd;
        return std::string_view(names).substr(start, files[file].nameEnd - start);
    }
    const Substream* stream(size_t file) const {
        const auto s = files[file].stream;
        return s == FileRecord::kNoStream ? nullptr : &streams.substreams[s];
    }
    // The place of a substream: counted from the folders' substream counts.
    StreamPlace placeOf(std::uint32_t substream) const;
};

// The signature header (first 32 bytes): where the next header lies.
struct StartHeader {
    std::uint64_t nextHeaderOffset = 0;  // from byte 32
    std::uint64_t nextHeaderSize = 0;
    std::uint32_t nextHeaderCrc = 0;
};
Result<StartHeader> parseStartHeader(std::span<const std::uint8_t> first32);

// One parsed header buffer: either the archive's header, or the description of
// a packed (encoded) header that must be decoded and parsed again.
struct ParsedHeader {
    std::optional<Database> database;
    std::optional<StreamsInfo> encodedHeader;
};
// fileSize bounds every offset and size the header names; maxEntries the
// files and streams it may declare ("7z: too many entries (n, the limit is m)").
Result<ParsedHeader> parseHeader(std::span<const std::uint8_t> header, std::uint64_t fileSize,
                                 std::uint64_t maxEntries = kDefaultMaxEntries);

// UTF-16LE to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::span<const std::uint8_t> utf16);
// The same appended to `out`, and the length it adds.
void appendUtf8OfUtf16(std::string& out, std::span<const std::uint8_t> utf16);
size_t utf8LengthOfUtf16(std::span<const std::uint8_t> utf16);

}  // namespace cratelens::sevenzip
