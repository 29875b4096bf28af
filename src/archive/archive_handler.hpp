#pragma once
// The contract every format handler meets, and the records a listing is made of.
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "delivery/deliver_entry.hpp"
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
    // Delivers one entry: the handler finds it, and the one delivery path
    // previews it, extracts it, or answers for it as the format's policy says.
    // On success the reply has been written; on failure nothing may have been
    // sent and the caller answers the error.
    Status ExtractFile(const std::string& diskArchivePath, const std::string& filePath, http::Context& c,
                       const std::string& action, bool overwrite);
    // Every entry in the archive's own order.
    virtual Result<FileList> ListFiles(const std::string& diskFilePath) = 0;

protected:
    // Opens the archive and finds the entry that `filePath` names.
    virtual Result<std::unique_ptr<FoundEntry>> findEntry(const std::string& diskArchivePath,
                                                          const std::string& filePath) = 0;
    // How this format delivers; the default is the ZIP, 7z and tar.gz way.
    virtual const DeliveryPolicy& policy() const;
};

// The first entry, in the order `next` gives them, whose name equals `name`
// byte for byte (no case folding, separators and a trailing "/" as they are);
// nullopt when the entries end first. `next` gives Result<std::optional<E>>,
// E an entry or a pointer to one, with a `name`.
template <class Next>
auto findFirstNamed(Next&& next, std::string_view name) -> std::invoke_result_t<Next&> {
    for (;;) {
        auto found = next();
        if (!found || !*found) return found;
        const auto& e = **found;
        if constexpr (std::is_pointer_v<std::decay_t<decltype(e)>>) {
            if (e->name == name) return found;
        } else {
            if (e.name == name) return found;
        }
    }
}

// "http: no such file", the not-found error of an entry lookup.
Error entryNotFoundError();

}  // namespace cratelens
