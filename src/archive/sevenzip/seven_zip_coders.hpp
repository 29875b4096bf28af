#pragma once
// A folder's unpacked data as a stream: its packed stream read from the file and
// passed through the folder's coders, each from a library that does it well:
// Copy; LZMA, LZMA2, the branch filters and Delta through liblzma; Deflate
// through ISA-L; Deflate64 through our own deflate64_reader; BZip2 through
// libbz2; PPMd through libarchive (libarchive_ppmd_stage); the filters liblzma
// 5.4 lacks (RISC-V, Swap2, Swap4) through our own in_place_filters. A folder
// that uses anything else (BCJ2, ...) is reported as unsupported so that the
// caller can take another way. An encrypted folder (7zAES reading the packed
// stream) is decrypted with the reader's password. A long LZMA or LZMA2 stream
// alone in its folder, with no dictionary reset to start at, goes through our
// own decoder instead, which leaves and uses resume points (lzma_resume_points).
#include <cstdint>
#include <memory>
#include <string>

#include "archive/sevenzip/seven_zip_aes.hpp"
#include "archive/sevenzip/seven_zip_database.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/stream.hpp"

namespace cratelens::sevenzip {

// The most decoder memory one request may use (dictionaries and buffers of the
// folder it decodes). A setting: 1 GiB unless changed at start-up or by a test.
std::uint64_t decoderMemoryLimit();
void setDecoderMemoryLimit(std::uint64_t bytes);

struct FolderStream {
    std::unique_ptr<Reader> data;  // the folder's unpacked data from startsAt to its end, or at least to `to`
    std::string unsupported;       // when set, data is null: the method that no decoder here reads
    std::uint64_t startsAt = 0;    // where data begins in the folder's output, at or before `from`
    bool stored = false;           // Copy alone: the data are the file's bytes, opened at any offset as cheaply
};

// The stream reads `file` with pread and must not outlive it. dataOffset is
// where the packed streams begin in the file. [from, to) is the part of the
// folder's output the caller needs: the stream may begin later than the
// folder's start (but never past `from`) when the data allows an exact start
// there: stored data, and LZMA2 at a dictionary reset; and it may end before
// the folder's end (but never before `to`): LZMA2 decoded on several threads
// decodes no block past the one that holds `to`.
// `keys` holds the password for encrypted folders (none given: such a folder
// is Error::passwordRequired).
Result<FolderStream> openFolder(File& file, std::uint64_t dataOffset, const StreamsInfo& streams,
                                std::uint32_t folderIndex, std::uint64_t from = 0, std::uint64_t to = UINT64_MAX,
                                AesKeys* keys = nullptr);

// Whether a folder's coders include encryption.
bool isEncrypted(const Folder& folder);

}  // namespace cratelens::sevenzip
