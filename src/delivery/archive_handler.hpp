#pragma once
// A format joined to its delivery policy: the two operations the API calls.
// One shared instance per format serves every request.
#include <string>
#include <string_view>

#include "archive/archive_format.hpp"
#include "delivery/deliver_entry.hpp"
#include "http/context.hpp"

namespace cratelens {

class ArchiveHandler {
public:
    ArchiveHandler(ArchiveFormat& format, const DeliveryPolicy& policy) : format_(format), policy_(policy) {}

    // Delivers one entry: the format finds it, and the one delivery path
    // previews it, extracts it, or answers for it as the format's policy says.
    // On success the reply has been written; on failure nothing may have been
    // sent and the caller answers the error.
    Status ExtractFile(const LocatedArchive& archive, const std::string& filePath, http::Context& c,
                       const std::string& action, bool overwrite);
    Status ExtractFile(const std::string& diskArchivePath, const std::string& filePath, http::Context& c,
                       const std::string& action, bool overwrite) {
        return ExtractFile(LocatedArchive::atDiskPath(diskArchivePath), filePath, c, action, overwrite);
    }

    // Every entry in the format's order; nullopt when there are none.
    Result<FileList> ListFiles(const LocatedArchive& archive, const ListingLimits& limits = {}) {
        return format_.listFiles(archive, limits);
    }
    Result<FileList> ListFiles(const std::string& diskFilePath) {
        return ListFiles(LocatedArchive::atDiskPath(diskFilePath));
    }
    // One entry, found as ExtractFile finds it, for uses other than delivery (thumbnails).
    Result<std::unique_ptr<FoundEntry>> FindEntry(const LocatedArchive& archive, const std::string& filePath) {
        return format_.findEntry(archive, filePath);
    }

private:
    ArchiveFormat& format_;
    const DeliveryPolicy& policy_;
};

ArchiveHandler& zipHandler();
ArchiveHandler& gzipHandler();
ArchiveHandler& tarGzHandler();
ArchiveHandler& sevenZipHandler();
ArchiveHandler& rarHandler();
ArchiveHandler& tarHandler();
ArchiveHandler& tarBzip2Handler();
ArchiveHandler& tarXzHandler();
ArchiveHandler& tarZstdHandler();
ArchiveHandler& bzip2Handler();
ArchiveHandler& xzHandler();
ArchiveHandler& zstdHandler();

// By the lower-cased name's ending, as formatForName chooses; nullptr when none matches.
ArchiveHandler* handlerForName(std::string_view archivePath);

}  // namespace cratelens
