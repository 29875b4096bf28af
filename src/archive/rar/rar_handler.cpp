// The RAR handler: lists entries, answers a directory entry itself, and
// previews or extracts a file entry. Its own failures are worded in Chinese,
// each ending in the cause's text.
#include <sys/stat.h>

#include <algorithm>

#include "archive/handlers.hpp"
#include "archive/openers.hpp"
#include "archive/rar/rar_reader.hpp"
#include "archive/rar/rar_volumes.hpp"
#include "common/path.hpp"
#include "delivery/content_type.hpp"
#include "delivery/extraction.hpp"
#include "delivery/preview.hpp"
#include "tempfiles/temp_file_manager.hpp"

namespace cratelens {

namespace {

Error wrapped(std::string_view label, const Error& cause) { return Error(std::string(label) + cause.message()); }

// The last element of an entry name, a trailing "/" removed first.
std::string lastElement(std::string name) {
    while (!name.empty() && name.back() == '/') name.pop_back();
    auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// An archive opened (with the volumes after it, for a set), a reader set up on
// it, and the entry found: what each operation starts from. The reader borrows
// the volumes, so both live here.
struct FoundEntry {
    std::optional<RarVolumeSet> volumes;
    std::unique_ptr<RarReader> reader;
    RarEntry entry;
};

Result<std::unique_ptr<RarReader>> setUpReader(RarVolumeSet& volumes) {
    auto reader = openRarReader(volumes);
    if (!reader) return wrapped("无法创建 RAR 解压器: ", reader.error());
    return std::move(reader).value();
}

Result<std::unique_ptr<FoundEntry>> findEntry(const std::string& diskArchivePath, const std::string& filePath) {
    auto found = std::make_unique<FoundEntry>();
    auto file = openFileWithFallback(diskArchivePath);
    if (!file) return wrapped("无法打开 RAR 文件: ", file.error());
    found->volumes.emplace(std::move(file).value());
    auto reader = setUpReader(*found->volumes);
    if (!reader) return reader.takeError();
    found->reader = std::move(reader).value();
    for (;;) {
        auto next = found->reader->next();
        if (!next) return wrapped("读取 RAR 条目失败: ", next.error());
        if (!*next) return Error("文件未找到: " + filePath);
        if ((*next)->name == filePath) {
            found->entry = std::move(**next);
            return found;
        }
    }
}

std::string extractPathFor(const std::string& diskArchivePath, const std::string& filePath) {
    return joinPath(dirName(diskArchivePath), baseName(filePath));
}

class RarHandler final : public ArchiveHandler {
public:
    Result<FileList> ListFiles(const std::string& diskFilePath) override {
        auto file = openFileWithFallback(diskFilePath);
        if (!file) return wrapped("无法打开 RAR 文件: ", file.error());
        RarVolumeSet volumes(std::move(file).value());
        auto reader = setUpReader(volumes);
        if (!reader) return reader.takeError();
        std::vector<FileInfo> files;
        for (;;) {
            auto next = (*reader)->next();
            if (!next) return wrapped("读取 RAR 条目失败: ", next.error());
            if (!*next) break;
            RarEntry& e = **next;
            FileInfo info;
            info.Name = lastElement(e.name);
            info.Path = std::move(e.name);
            info.Size = e.isDir ? 0 : e.size;
            info.IsDir = e.isDir;
            info.ModTime = std::move(e.modTime);
            files.push_back(std::move(info));
        }
        if (files.empty()) return FileList();
        // Directories first, then by name. The positions are sorted, not the
        // records, so each record moves once however long the listing.
        std::vector<std::uint32_t> order(files.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            if (files[a].IsDir != files[b].IsDir) return files[a].IsDir;
            return files[a].Name < files[b].Name;
        });
        std::vector<FileInfo> sorted;
        sorted.reserve(files.size());
        for (std::uint32_t i : order) sorted.push_back(std::move(files[i]));
        return FileList(std::move(sorted));
    }

    Status ExtractFile(const std::string& diskArchivePath, const std::string& filePath, http::Context& c,
                       const std::string& action, bool overwrite) override {
        auto found = findEntry(diskArchivePath, filePath);
        if (!found) return found.takeError();
        if ((*found)->entry.isDir) {
            Json j = Json::object();
            j["message"] = "目录信息已获取";
            j["success"] = true;
            (void)c.sendJson(200, j);
            return Ok;
        }
        // The walk above has found the entry; the action reads its data from
        // there rather than listing the archive a second time.
        if (action == "extract") {
            if (auto err = extractFile(**found, diskArchivePath, filePath, overwrite))
                return wrapped("解压文件失败: ", *err);
            // The file is in place; a reply that cannot be sent no longer changes that.
            (void)sendExtractionReply(c, extractPathFor(diskArchivePath, filePath));
            return Ok;
        }
        if (action == "preview") {
            if (auto err = previewFile(**found, filePath, c)) return wrapped("预览文件失败: ", *err);
            return Ok;
        }
        return Error("无效的操作类型: " + action);
    }

private:
    // Shows the entry inline from a temporary copy, whole or one byte range;
    // the name in Content-Disposition is the entry's full path.
    Status previewFile(FoundEntry& found, const std::string& filePath, http::Context& c) {
        std::optional<TempCopy> copy;
        {
            auto data = found.reader->openData();
            if (!data) return wrapped("创建临时文件失败: ", data.error());
            if (!tempManager) return Error("创建临时文件失败: temporary file manager is not initialised");
            auto created = tempManager->CreateTempFile(**data, "rar-preview");
            (*data)->close();
            if (!created) return wrapped("创建临时文件失败: ", created.error());
            copy.emplace(std::move(created).value());
        }
        File& tempFile = copy->file();
        auto size = tempFile.size();
        if (!size) return wrapped("获取临时文件信息失败: ", size.error());
        const auto fileSize = static_cast<std::int64_t>(*size);
        const std::string contentType = getContentType(filePath);
        const std::string disposition = inlineDisposition(filePath);
        auto rangeHeader = c.header("Range");

        if (!rangeHeader || rangeHeader->empty() || !rangeHeader->starts_with("bytes=")) {
            const bool ranged = rangeHeader && !rangeHeader->empty();
            c.setHeader("Content-Type", contentType);
            c.setHeader("Content-Disposition", disposition);
            c.setHeader("Accept-Ranges", ranged ? "none" : "bytes");
            c.setStatus(200);
            if (auto err = c.writeFile(tempFile.fd(), 0, *size)) return wrapped("写入响应失败: ", *err);
            return Ok;
        }

        ByteRange r = parseRangeSpec(std::string_view(*rangeHeader).substr(6), fileSize);
        if (!beginRangeReply(c, r, fileSize, contentType, disposition)) return Ok;
        if (auto err = tempFile.seek(static_cast<std::uint64_t>(r.start))) return wrapped("定位临时文件失败: ", *err);
        if (auto err = c.writeFile(tempFile.fd(), static_cast<std::uint64_t>(r.start),
                                   static_cast<std::uint64_t>(r.length())))
            return wrapped("写入响应失败: ", *err);
        return Ok;
    }

    // Writes the entry beside the archive. The data go to a temporary file in
    // the target directory that is renamed into place only once complete, so a
    // failure leaves neither a partial file nor a damaged earlier one.
    Status extractFile(FoundEntry& found, const std::string& diskArchivePath, const std::string& filePath,
                       bool overwrite) {
        const std::string extractPath = extractPathFor(diskArchivePath, filePath);
        struct stat st {};
        if (!overwrite && ::stat(extractPath.c_str(), &st) == 0) return Error("文件已存在: " + extractPath);
        if (auto err = makeDirectories(dirName(extractPath), 0755)) return wrapped("创建目录失败: ", *err);
        auto data = found.reader->openData();
        if (!data) return wrapped("写入文件失败: ", data.error());
        ReaderTap tap(**data);
        Status err = writeFileReplacing(tap, extractPath, found.entry.mode);
        (*data)->close();
        if (!err) return Ok;
        // Failures of the entry's data or of writing them are write failures;
        // the rest (the scratch file, the rename) are failures to create the file.
        if (tap.failed || err->op() == "write" || err->op() == "sync") return wrapped("写入文件失败: ", *err);
        return wrapped("创建文件失败: ", *err);
    }

    // Notes whether a failure came from the entry's data.
    struct ReaderTap final : Reader {
        explicit ReaderTap(Reader& r) : inner(r) {}
        Result<size_t> read(std::span<char> buf) override {
            auto n = inner.read(buf);
            if (!n) failed = true;
            return n;
        }
        Reader& inner;
        bool failed = false;
    };
};

}  // namespace

ArchiveHandler& rarHandler() {
    static RarHandler handler;
    return handler;
}

}  // namespace cratelens
