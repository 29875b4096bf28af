/*
 * Binds each archive format to a delivery policy and serves single entries through that pair.
 * handlerForName picks the handler by archive name; ExtractFile on it then parses the action,
 * looks the entry up through the format and passes it to deliverEntry with the policy. The tar
 * formats, zip and 7z share the plain policy, while gzip, bzip2, xz, zstd and rar have their own.
 */
#include "delivery/archive_handler.hpp"

#include "archive/formats.hpp"
#include "delivery/delivery_policies.hpp"

namespace cratelens {

Status ArchiveHandler::ExtractFile(const LocatedArchive& archive, const std::string& filePath, http::Context& c,
                                   const std::string& action, bool overwrite) {
    const Action parsed = parseAction(action);
    // A policy with a refusal text turns extraction down before the archive is searched, so the
    // refusal is given even for an entry that does not exist; other actions go on.
    if (parsed == Action::Extract && !policy_.extractRefused.empty())
        return Error(std::string(policy_.extractRefused));
    auto entry = format_.findEntry(archive, filePath);
    if (!entry) return entry.takeError();
    // An entry asked for by its stored bytes is delivered under its listed name.
    const std::string& path = (*entry)->listedPath.empty() ? filePath : (*entry)->listedPath;
    return deliverEntry(**entry, {archive.diskPath, path, action, parsed, overwrite}, policy_, c);
}

ArchiveHandler& zipHandler() {
    // As a function-local static, the handler is built on the first call, once even with
    // concurrent callers, and later calls give the same object. The accessors below work alike.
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

ArchiveHandler& tarHandler() {
    static ArchiveHandler handler(tarFormat(), plainDeliveryPolicy());
    return handler;
}

ArchiveHandler& tarBzip2Handler() {
    static ArchiveHandler handler(tarBzip2Format(), plainDeliveryPolicy());
    return handler;
}

ArchiveHandler& tarXzHandler() {
    static ArchiveHandler handler(tarXzFormat(), plainDeliveryPolicy());
    return handler;
}

ArchiveHandler& tarZstdHandler() {
    static ArchiveHandler handler(tarZstdFormat(), plainDeliveryPolicy());
    return handler;
}

ArchiveHandler& bzip2Handler() {
    static ArchiveHandler handler(bzip2Format(), bzip2DeliveryPolicy());
    return handler;
}

ArchiveHandler& xzHandler() {
    static ArchiveHandler handler(xzFormat(), xzDeliveryPolicy());
    return handler;
}

ArchiveHandler& zstdHandler() {
    static ArchiveHandler handler(zstdFormat(), zstdDeliveryPolicy());
    return handler;
}

ArchiveHandler* handlerForName(std::string_view archivePath) {
    // Formats are told apart by address, so each format accessor has to give the same object every
    // time. A new format needs a handler accessor above and a line here, or its archives get null,
    // as they do when formatForName gives null.
    ArchiveFormat* format = formatForName(archivePath);
    if (format == &zipFormat()) return &zipHandler();
    if (format == &gzipFormat()) return &gzipHandler();
    if (format == &tarGzFormat()) return &tarGzHandler();
    if (format == &sevenZipFormat()) return &sevenZipHandler();
    if (format == &rarFormat()) return &rarHandler();
    if (format == &tarFormat()) return &tarHandler();
    if (format == &tarBzip2Format()) return &tarBzip2Handler();
    if (format == &tarXzFormat()) return &tarXzHandler();
    if (format == &tarZstdFormat()) return &tarZstdHandler();
    if (format == &bzip2Format()) return &bzip2Handler();
    if (format == &xzFormat()) return &xzHandler();
    if (format == &zstdFormat()) return &zstdHandler();
    return nullptr;
}

}  // namespace cratelens
