#pragma once
// A ZIP file written front to back as it is made, for sending while it grows:
// every entry's sizes and CRC-32 follow its data (data descriptors), the
// central directory comes last, ZIP64 records appear only where a size, an
// offset or the count needs them. Entries are stored or deflated (ISA-L, level
// 1) through fixed buffers, so memory stays flat whatever the entries' sizes;
// only the central directory's few dozen bytes per entry are kept.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/stream.hpp"

namespace cratelens {

// Where the ZIP's bytes go, in order. An error stops the writer.
using ZipSink = std::function<Status(std::string_view)>;

struct ZipEntryHeader {
    // The entry's name as it will be unpacked: "/" between elements, a
    // directory's ending in "/". Written with the UTF-8 flag.
    std::string name;
    // Seconds since 1970 UTC; nullopt = unknown (DOS time 1980-01-01 00:00, no
    // extended timestamp).
    std::optional<std::int64_t> modTime;
    // Permission bits (0777 part used); 0 = 0644 for a file, 0755 for a directory.
    std::uint32_t mode = 0;
    // Deflated when true, stored otherwise.
    bool deflate = true;
    // The uncompressed size when known before reading, -1 otherwise. A known
    // size well below 4 GiB lets the entry go without ZIP64 fields; an
    // unknown one prepares them in its local header.
    std::int64_t sizeHint = -1;
};

class ZipStreamWriter {
public:
    explicit ZipStreamWriter(ZipSink sink);
    ~ZipStreamWriter();
    ZipStreamWriter(const ZipStreamWriter&) = delete;
    ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

    // A directory entry (its name gets a trailing "/" when it lacks one).
    Status addDirectory(ZipEntryHeader header);
    // A file entry whose data are read from `data` to its end.
    Status addFile(const ZipEntryHeader& header, Reader& data);
    // The central directory and the end records, then everything still held
    // goes to the sink. Nothing may be added after.
    Status finish();

    std::uint64_t bytesWritten() const { return offset_; }
    std::size_t entries() const;

private:
    struct CentralRecord;
    Status emit(std::string_view bytes);
    Status flush();
    Status begin(const ZipEntryHeader& header, bool isDir, bool zip64Local, std::uint16_t method,
                 CentralRecord& record);
    Status copyStored(Reader& data, CentralRecord& record);
    Status copyDeflated(Reader& data, CentralRecord& record);
    Status end(CentralRecord& record, bool zip64Local);

    ZipSink sink_;
    std::uint64_t offset_ = 0;  // bytes made, including those still pending
    std::string pending_;
    std::vector<CentralRecord> central_;
    std::unique_ptr<char[]> in_;
    std::unique_ptr<unsigned char[]> out_;
    std::unique_ptr<unsigned char[]> levelBuf_;
    bool finished_ = false;
};

// Whether an entry of this name is already compressed (pictures, video,
// audio, archives, packed documents), so that deflating it would only cost
// time: decided by the lower-cased ending.
bool isAlreadyCompressed(std::string_view name);

}  // namespace cratelens
