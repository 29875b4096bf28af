#pragma once
// The RAR reader the handler works with: forward-only, opened on an archive file
// that is already open (and the volumes beside it, for a set). It gives the
// entries one after the other and, for the entry given last, its data as a
// stream. No password is ever supplied.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/file.hpp"
#include "common/stream.hpp"

namespace cratelens {

struct RarEntry {
    std::string name;       // path inside the archive, "/" between elements
    // `name` holds the stored bytes of a RAR 4 name in a legacy code page,
    // with "\" or "/" between elements.
    bool legacyName = false;
    bool isDir = false;
    std::int64_t size = 0;  // unpacked bytes
    std::string modTime;    // "YYYY-MM-DD hh:mm:ss" in the service's local time
    std::uint32_t mode = 0; // the nine permission bits the entry carries (0 = none)
    bool encrypted = false;
};

class RarReader {
public:
    virtual ~RarReader() = default;
    // The next entry; nullopt at the end of the archive.
    virtual Result<std::optional<RarEntry>> next() = 0;
    // The data of the entry that next() gave last. The stream checks the
    // entry's size and stored checksum and fails at its end when they differ.
    virtual Result<std::unique_ptr<FileReader>> openData() = 0;
    // The caller will read the data of the entries `wanted` picks, in archive
    // order: a reader may decode them all in one pass.
    virtual void planDataReads(std::function<bool(const RarEntry&)> wanted) { (void)wanted; }
};

class RarVolumeSet;

// Sets a reader up on the first volume of `volumes` (a single archive is a set
// of one), which must outlive the reader. Later volumes are opened as the
// entries lead into them. Fails when the file is not a RAR archive (versions
// 1.5 to 5), its headers are encrypted, or it cannot be read.
Result<std::unique_ptr<RarReader>> openRarReader(RarVolumeSet& volumes);

// The permission bits of an entry from its host system and attributes:
// Windows-made (RAR 4 hosts 0, 1, 2; RAR 5 host 0) 0666, or 0444 when the
// read-only attribute is set; any other system the low nine bits.
std::uint32_t rarEntryMode(bool rar5, std::int64_t hostOs, std::uint64_t attributes);

// The data of entry `index` (which must be called `name`) of a RAR 5 archive,
// read with libarchive: the fallback for data that unar cannot unpack.
// Never used for RAR 4 and never for an encrypted entry.
Result<std::unique_ptr<FileReader>> openLibarchiveRar5Entry(int archiveFd, std::int64_t index, const std::string& name);

}  // namespace cratelens
