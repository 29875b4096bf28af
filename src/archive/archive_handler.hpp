#pragma once
// The contract every format handler meets, and the records a listing is made of.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "http/context.hpp"

namespace cratelens {

struct FileInfo {
    std::string Name;     // the name shown; the sort key
    std::string Path;     // the full path inside the archive, as /api/extract expects it
    std::int64_t Size = 0;  // uncompressed bytes; -1 when unknown
    bool IsDir = false;
    std::string ModTime;  // "YYYY-MM-DD hh:mm:ss"
};

// nullopt is an archive without entries (listed as "files": null).
using FileList = std::optional<std::vector<FileInfo>>;

Json toJson(const FileInfo& info);
// {"files": [...]} or {"files": null}, as compact JSON text. Written directly
// rather than through a tree: listings run to hundreds of thousands of entries.
std::string encodeArchiveContent(const FileList& files);

class ArchiveHandler {
public:
    virtual ~ArchiveHandler() = default;
    // Delivers one entry: action "extract" writes it beside the archive, other
    // actions preview it inline. On success the reply has been written; on
    // failure nothing may have been sent and the caller answers the error.
    virtual Status ExtractFile(const std::string& diskArchivePath, const std::string& filePath, http::Context& c,
                               const std::string& action, bool overwrite) = 0;
    // Every entry in the archive's own order.
    virtual Result<FileList> ListFiles(const std::string& diskFilePath) = 0;
};

// "http: no such file", the not-found error of an entry lookup.
Error entryNotFoundError();

}  // namespace cratelens
