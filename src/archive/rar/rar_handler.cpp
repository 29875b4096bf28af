// The RAR handler: lists entries, answers a directory entry itself, and
// previews or extracts a file entry. Its own failures are worded in Chinese,
// each ending in the cause's text.
#include <algorithm>

#include "archive/handlers.hpp"
#include "archive/openers.hpp"
#include "archive/rar/rar_reader.hpp"
#include "archive/rar/rar_volumes.hpp"
#include "common/path.hpp"

namespace cratelens {

namespace {

Error wrapped(std::string_view label, const Error& cause) { return Error(std::string(label) + cause.message()); }

// The last element of an entry name, a trailing "/" removed first.
std::string lastElement(std::string name) {
    while (!name.empty() && name.back() == '/') name.pop_back();
    auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The volumes after the one opened lie beside it and are opened the same way,
// beneath the archives root (and, in development, from the working directory
// when the first one was found there).
RarVolumeSet::Opener siblingOpener(const std::string& diskArchivePath) {
    return [dir = dirName(diskArchivePath)](const std::string& path) {
        return openFileWithFallback(joinPath(dir, baseName(path)));
    };
}

Result<std::unique_ptr<RarReader>> setUpReader(RarVolumeSet& volumes) {
    auto reader = openRarReader(volumes);
    if (!reader) return wrapped("无法创建 RAR 解压器: ", reader.error());
    return std::move(reader).value();
}

// An archive opened (with the volumes after it, for a set), a reader set up on
// it, and the entry found. The reader borrows the volumes, so both live here.
class RarFoundEntry final : public FoundEntry {
public:
    static Result<std::unique_ptr<FoundEntry>> find(const std::string& diskArchivePath, const std::string& filePath) {
        auto found = std::make_unique<RarFoundEntry>();
        auto file = openFileWithFallback(diskArchivePath);
        if (!file) return wrapped("无法打开 RAR 文件: ", file.error());
        found->volumes_.emplace(std::move(file).value(), siblingOpener(diskArchivePath));
        auto reader = setUpReader(*found->volumes_);
        if (!reader) return reader.takeError();
        found->reader_ = std::move(reader).value();
        auto entry = findFirstNamed([&] { return found->reader_->next(); }, filePath);
        if (!entry) return wrapped("读取 RAR 条目失败: ", entry.error());
        if (!*entry) return Error("文件未找到: " + filePath);
        found->isDir = (*entry)->isDir;
        found->size = (*entry)->isDir ? 0 : (*entry)->size;
        found->mode = (*entry)->mode;
        return std::unique_ptr<FoundEntry>(std::move(found));
    }
    // The walk above has found the entry; its data are read from there rather
    // than by listing the archive a second time.
    Result<std::unique_ptr<FileReader>> open() override { return reader_->openData(); }
    ~RarFoundEntry() override {
        reader_.reset();
        volumes_.reset();
    }

private:
    std::optional<RarVolumeSet> volumes_;
    std::unique_ptr<RarReader> reader_;
};

// Only "preview" and "extract"; a directory answered here; every preview through
// a temporary copy; each failure in a message of its own, ending in the cause's.
const DeliveryPolicy kRarPolicy = [] {
    DeliveryPolicy p;
    p.invalidAction = "无效的操作类型: ";
    p.directoryAnswer = "目录信息已获取";
    p.textPreview = false;
    p.alwaysCopies = true;
    p.copyPrefix = "rar-preview";
    p.wording.previewFailed = "预览文件失败: ";
    p.wording.extractFailed = "解压文件失败: ";
    p.wording.copyFailed = "创建临时文件失败: ";
    p.wording.replyFailed = "写入响应失败: ";
    // An existing target is a plain error (500), not the 409 the other formats
    // give: clients know RAR's answer as it is, without the offer to overwrite.
    p.wording.targetExists = "文件已存在: ";
    p.wording.makeDirFailed = "创建目录失败: ";
    p.wording.createFailed = "创建文件失败: ";
    p.wording.writeFailed = "写入文件失败: ";
    return p;
}();

class RarHandler final : public ArchiveHandler {
public:
    Result<FileList> ListFiles(const std::string& diskFilePath) override {
        auto file = openFileWithFallback(diskFilePath);
        if (!file) return wrapped("无法打开 RAR 文件: ", file.error());
        RarVolumeSet volumes(std::move(file).value(), siblingOpener(diskFilePath));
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
        // records, so each record moves at most twice however long the listing.
        std::vector<std::uint32_t> order(files.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
            if (files[a].IsDir != files[b].IsDir) return files[a].IsDir;
            return files[a].Name < files[b].Name;
        });
        // The order applied in place, a cycle at a time (no second listing).
        for (std::uint32_t i = 0; i < order.size(); ++i) {
            if (order[i] == i) continue;
            FileInfo held = std::move(files[i]);
            std::uint32_t at = i;
            while (order[at] != i) {
                const std::uint32_t from = order[at];
                files[at] = std::move(files[from]);
                order[at] = at;
                at = from;
            }
            files[at] = std::move(held);
            order[at] = at;
        }
        return FileList(std::move(files));
    }

protected:
    const DeliveryPolicy& policy() const override { return kRarPolicy; }
    Result<std::unique_ptr<FoundEntry>> findEntry(const std::string& diskArchivePath,
                                                  const std::string& filePath) override {
        return RarFoundEntry::find(diskArchivePath, filePath);
    }
};

}  // namespace

ArchiveHandler& rarHandler() {
    static RarHandler handler;
    return handler;
}

}  // namespace cratelens
