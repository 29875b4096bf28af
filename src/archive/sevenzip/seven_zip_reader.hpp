#pragma once
// A 7z archive read through libarchive (7z format only, no passphrase). The
// header is read when the archive is opened; entries then come one by one in
// header order, and the data of the current entry can be streamed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/stream.hpp"

struct archive;
struct archive_entry;

namespace cratelens {

struct SevenZipEntry {
    // The name as stored: libarchive's "/" after directory names is taken off.
    std::string name;
    std::int64_t size = 0;
    bool isDir = false;
    // Seconds since 1970-01-01 UTC; absent when the archive stores no time.
    std::optional<std::int64_t> modTime;
    // A symbolic link's data is its target, which libarchive consumes while
    // reading the header; it is kept here and delivered as the entry's data.
    std::optional<std::string> linkTarget;
};

class SevenZipReader {
public:
    // Opens the file read-only (following links, no regular-file test) and reads
    // the archive's header.
    static Result<SevenZipReader> open(const std::string& path);
    // Reads the header of a file already open for reading.
    static Result<SevenZipReader> open(File file);

    SevenZipReader(SevenZipReader&&) noexcept;
    SevenZipReader& operator=(SevenZipReader&&) noexcept;
    ~SevenZipReader();

    // The next entry in header order, or nullopt after the last one.
    Result<std::optional<SevenZipEntry>> next();

    // The data of the entry that next() gave last. The stream reads through this
    // reader: it must be dropped before the reader, and next() ends it.
    std::unique_ptr<FileReader> openEntry(const SevenZipEntry& entry);

    // Frees the decoder and closes the file; also done by the destructor.
    Status close();

private:
    SevenZipReader();
    Error archiveError() const;

    struct ArchiveFree {
        void operator()(struct archive* a) const;
    };
    std::unique_ptr<struct archive, ArchiveFree> archive_;
    File file_;
    // The first header is read by open(); next() hands it out first.
    bool firstPending_ = false;
    std::optional<SevenZipEntry> first_;
    Result<std::optional<SevenZipEntry>> readHeader();
};

// Opens the 7z reader on diskFilePath beneath the archives root; in development,
// after any failure, once more on the bare file name in the working directory.
Result<SevenZipReader> open7zReaderWithFallback(const std::string& diskFilePath);

}  // namespace cratelens
