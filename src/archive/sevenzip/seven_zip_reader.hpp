#pragma once
// A 7z archive read by our own reader: the header is read and checked when the
// archive is opened; entries then come in header order, and any entry's data can
// be streamed (decoded from the start of its folder, its CRC checked at the end).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_password.hpp"
#include "archive/sevenzip/seven_zip_database.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/stream.hpp"

namespace cratelens::sevenzip {
class AesKeys;
}

namespace cratelens {

struct SevenZipEntry {
    std::string name;  // as stored
    std::int64_t size = 0;
    // Windows attributes, with a Unix mode in the upper 16 bits when bit 15 is
    // set; 0 when the archive stores none.
    std::uint32_t attributes = 0;
    bool isDir = false;  // from the attributes alone
    // Seconds since 1970-01-01 UTC (negative before); absent when not stored.
    std::optional<std::int64_t> modTime;
    size_t index = 0;  // position in the header
    bool encrypted = false;  // its data need the password
};

// The directory rule: a Unix mode in the upper 16 bits when any of the top four
// bits is set, else the MS-DOS directory attribute.
bool isDirectoryByAttributes(std::uint32_t attributes);

// A Windows file time (100 ns since 1601-01-01 UTC) as Unix seconds, rounded down.
std::int64_t unixSecondsOfFileTime(std::uint64_t fileTime);

class SevenZipReader {
public:
    // Opens the file read-only (following links, no regular-file test) and reads
    // the archive's header. An archive that declares more than `maxEntries`
    // entries is refused before anything is spent on them.
    static Result<SevenZipReader> open(const std::string& path,
                                       std::uint64_t maxEntries = sevenzip::kDefaultMaxEntries);
    // Reads the header of a file already open for reading.
    // An encrypted header, and encrypted entries later, are decrypted with `password`.
    static Result<SevenZipReader> open(File file, std::uint64_t maxEntries = sevenzip::kDefaultMaxEntries,
                                       ArchivePassword password = ArchivePassword());

    SevenZipReader(SevenZipReader&&) noexcept;
    SevenZipReader& operator=(SevenZipReader&&) noexcept;
    ~SevenZipReader();

    // The next entry in header order, or nullopt after the last one.
    Result<std::optional<SevenZipEntry>> next();

    // The data of an entry of this archive. The stream reads through this reader's
    // file and must be dropped before the reader.
    Result<std::unique_ptr<FileReader>> openEntry(const SevenZipEntry& entry);
    // The same for a caller that reads entries in header order: the unpacked
    // data of a folder are kept from one entry to the next of the same folder,
    // so a solid folder is decoded once rather than once per entry.
    Result<std::unique_ptr<FileReader>> openEntryInOrder(const SevenZipEntry& entry);

    // Closes the file; also done by the destructor.
    Status close();

private:
    SevenZipReader();
    Status readDatabase(std::uint64_t maxEntries);

    File file_;
    std::unique_ptr<sevenzip::AesKeys> keys_;
    sevenzip::Database db_;
    size_t next_ = 0;
    // The folder openEntryInOrder() reads on, and how far its data have been read.
    struct InOrder {
        std::uint32_t folder = 0;
        std::uint64_t at = 0;
        std::unique_ptr<Reader> data;
    };
    std::shared_ptr<InOrder> inOrder_;
};

}  // namespace cratelens
