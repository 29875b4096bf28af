#pragma once
// A ZIP reader of our own: the central directory (with ZIP64) read at open,
// every offset and length checked against the file (or the parts of a split
// set, see zip_parts), and entry data streamed with pread (stored as is, deflate through ISA-L, the other methods through
// zip_methods), CRC-32 and size checked as the data flow.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_password.hpp"
#include "archive/zip/zip_parts.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/stream.hpp"

namespace cratelens {

struct ZipEntry {
    std::string name;  // bytes as stored, no character-set conversion
    // The UTF-8 name of a Unicode Path extra field that matches `name`.
    std::optional<std::string> unicodePath;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;  // absolute position in the file (in a split set: in all its parts)
    std::uint32_t crc32 = 0;
    std::uint32_t externalAttributes = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint16_t modTime = 0;  // MS-DOS time, as stored
    std::uint16_t modDate = 0;  // MS-DOS date, as stored
    std::uint8_t creatorSystem = 0;  // high byte of version-made-by
    // WinZip AES: the key strength (1-3; 0 when the entry is not AES-encrypted)
    // and the vendor version (1 = AE-1, 2 = AE-2, which stores no CRC). `method`
    // is then the real method from the AES extra field.
    std::uint8_t aesStrength = 0;
    std::uint16_t aesVersion = 0;
    // Where the next entry (or the central directory) begins: this entry's data
    // must end there.
    std::uint64_t dataLimit = 0;

    bool encrypted() const { return (flags & 0x1) != 0; }
    // General purpose bit 11: the name (and comment) are UTF-8.
    bool utf8Name() const { return (flags & 0x800) != 0; }
    // A trailing "/" or the directory attribute of the creating system.
    bool isDir() const;
    // "YYYY-MM-DD hh:mm:ss" of the MS-DOS fields, no zone conversion.
    std::string modTimeText() const;
};

class BufferedReader;

// The central directory read one header at a time, so that a listing holds one
// entry at a time: of the others only their places are kept, for the checks
// made when the walk ends (the count of the end record, every entry's data
// inside the file, no two overlapping).
class ZipDirectoryWalk {
public:
    // Finds the directory of the archive (which must outlive the walk) and
    // stands before its first header. An end record that names earlier parts
    // makes `parts` a split set: they are looked for beside the last one.
    static Result<std::unique_ptr<ZipDirectoryWalk>> start(ZipParts& parts);
    ~ZipDirectoryWalk();

    // The next entry in directory order; nullopt once the last one has been
    // given and the checks have passed.
    Result<std::optional<const ZipEntry*>> next();
    // Where the data of entry `index` (0 is the first) must end: the rest of
    // the directory is read and checked first.
    Result<std::uint64_t> dataLimit(size_t index);
    // The entries the end record announces, as far as the directory can hold them.
    std::uint64_t expectedCount() const;

private:
    struct Place;
    struct Span {
        std::uint64_t start;
        std::uint64_t end;         // the header and name's length until the checks, then the end
        std::uint64_t compressed;  // the data's length until the checks, then the data limit
        size_t index;
    };
    ZipDirectoryWalk(ZipParts& parts, const Place& place);
    Status finish();

    std::unique_ptr<Place> where_;
    std::unique_ptr<ZipRangeReader> range_;
    std::unique_ptr<BufferedReader> directory_;
    std::uint64_t dataEnd_ = 0;  // entry data must lie before this (start of the central directory)
    std::vector<Span> spans_;
    ZipEntry current_;
    bool ended_ = false;

    friend class ZipReader;
};

class ZipReader {
public:
    // Opens path (following links) and reads the central directory.
    static Result<std::unique_ptr<ZipReader>> open(const std::string& path);
    // Reads the central directory of a file already open for reading (alone:
    // a split set's earlier parts are looked for with safeOpenFile).
    static Result<std::unique_ptr<ZipReader>> open(File file);
    // Reads the central directory of an archive, or a split set's last part
    // whose earlier parts `parts` opens.
    static Result<std::unique_ptr<ZipReader>> open(ZipParts parts);

    // Entries in central-directory order.
    const std::vector<ZipEntry>& entries() const { return entries_; }

    // The entry's data, decompressed. The stream reads the reader's file, so it
    // must be closed before the reader. A CRC-32 or size mismatch is an error
    // on the read that reaches the end; output past the declared size is cut
    // there with an error. An encrypted entry is decrypted with `password`.
    Result<std::unique_ptr<FileReader>> openEntry(const ZipEntry& entry,
                                                  const ArchivePassword& password = ArchivePassword());

    Status close() { return parts_.close(); }

    // The archive's bytes, for a walk of its directory (the reader made
    // without reading it, by the constructor).
    ZipParts& parts() { return parts_; }

    explicit ZipReader(ZipParts parts) : parts_(std::move(parts)) {}

private:
    Status readDirectory();

    ZipParts parts_;
    std::vector<ZipEntry> entries_;
};

}  // namespace cratelens
