#include "delivery/archive_handler.hpp"

#include "archive/formats.hpp"
#include "delivery/delivery_policies.hpp"

namespace cratelens {

Status ArchiveHandler::ExtractFile(const LocatedArchive& archive, const std::string& filePath, http::Context& c,
                                   const std::string& action, bool overwrite) {
    const Action parsed = parseAction(action);
    if (parsed == Action::Extract && !policy_.extractRefused.empty())
        return Error(std::string(policy_.extractRefused));
    auto entry = format_.findEntry(archive, filePath);
    if (!entry) return entry.takeError();
    return deliverEntry(**entry, {archive.diskPath, filePath, action, parsed, overwrite}, policy_, c);
}

ArchiveHandler& zipHandler() {
    static ArchiveHandler handler(zipFormat(), plainDeliveryPolicy());
    return handler;
}

ArchiveHandler& gzipHandler() {
    static ArchiveHandler handler(gzipFormat(), gzipDeliveryPolicy());
    return handler;
}

ArchiveHandler& tarGzHandler() {
    static ArchiveHandler handler(tarGzFormat(), plainDeliveryPolicy());
    return handler;
}

ArchiveHandler& sevenZipHandler() {
    static ArchiveHandler handler(sevenZipFormat(), plainDeliveryPolicy());
    return handler;
}

ArchiveHandler& rarHandler() {
    static ArchiveHandler handler(rarFormat(), rarDeliveryPolicy());
    return handler;
}

ArchiveHandler* handlerForName(std::string_view archivePath) {
    ArchiveFormat* format = formatForName(archivePath);
    if (format == &zipFormat()) return &zipHandler();
    if (format == &gzipFormat()) return &gzipHandler();
    if (format == &tarGzFormat()) return &tarGzHandler();
    if (format == &sevenZipFormat()) return &sevenZipHandler();
    if (format == &rarFormat()) return &rarHandler();
    return nullptr;
}

}  // namespace cratelens
