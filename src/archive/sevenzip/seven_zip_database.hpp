#pragma once
// The structure of a 7z archive as its header describes it: packed streams,
// folders (coders joined by bind pairs), the unpacked streams inside each folder,
// and the files. Parsing only; decoding lives in seven_zip_coders.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace cratelens::sevenzip {

// What a header may ask for. Anything past these fails the open before memory
// is spent on it:
// - coders in a folder: 64, in and out streams of a folder: 64 each (7-Zip's own);
// - the next header, packed or decoded: 64 MiB;
// - files: 1,048,576, and never more than the header has bytes left (every real
//   file costs at least the two bytes that end its name), so a short header
//   cannot claim billions and the records cost at most about 100 bytes per
//   header byte;
// - folders and packed streams: no more than the header has bytes;
// - encoded headers inside encoded headers: 4 levels.
inline constexpr std::uint32_t kMaxCodersPerFolder = 64;
inline constexpr std::uint32_t kMaxStreamsPerFolder = 64;
inline constexpr std::uint64_t kMaxHeaderBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxFiles = 1ull << 20;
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

struct FileRecord {
    std::string name;  // UTF-8, as stored
    bool hasStream = true;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint32_t> attributes;
    std::optional<std::uint64_t> mtime;  // Windows file time
    // Where the data lies: folder index and offset of the entry in its unpacked output.
    std::uint32_t folder = 0;
    std::uint64_t offsetInFolder = 0;
};

struct Database {
    StreamsInfo streams;
    std::vector<FileRecord> files;
    std::uint64_t dataOffset() const { return 32 + streams.packPos; }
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
// fileSize bounds every offset and size the header names.
Result<ParsedHeader> parseHeader(std::span<const std::uint8_t> header, std::uint64_t fileSize);

// UTF-16LE to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::span<const std::uint8_t> utf16);

}  // namespace cratelens::sevenzip
