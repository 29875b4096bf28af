#include "archive/sevenzip/libarchive_seven_zip_entry.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "common/file.hpp"

namespace cratelens {

namespace {

// Read size handed to libarchive; large enough that syscalls are not the cost.
constexpr size_t kArchiveBlockSize = 1024 * 1024;

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

Error errorOf(struct archive* a) {
    const char* text = a ? archive_error_string(a) : nullptr;
    return Error(text && *text ? text : "7z: unreadable archive");
}

// Streams the current entry's data as libarchive decodes it, block by block.
// It owns the archive and its file.
class LibarchiveEntryStream final : public FileReader {
public:
    LibarchiveEntryStream(File file, ArchivePtr archive, std::optional<std::string> linkTarget)
        : file_(std::move(file)), archive_(std::move(archive)), linkTarget_(std::move(linkTarget)) {}

    Result<size_t> read(std::span<char> buf) override {
        if (!archive_) return Error("7z: read of a closed entry");
        if (linkTarget_) {
            // libarchive consumes a symbolic link's data (its target) while it
            // reads the header; it is delivered from there.
            size_t n = std::min(buf.size(), linkTarget_->size() - linkPos_);
            std::memcpy(buf.data(), linkTarget_->data() + linkPos_, n);
            linkPos_ += n;
            return n;
        }
        while (left_ == 0) {
            if (ended_ || buf.empty()) return size_t{0};
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int r = archive_read_data_block(archive_.get(), &block, &size, &offset);
            if (r == ARCHIVE_EOF) {
                ended_ = true;
                return size_t{0};
            }
            // A warning here is a checksum mismatch at the end of the data:
            // the entry is damaged, so it fails like any other read error.
            if (r != ARCHIVE_OK) return errorOf(archive_.get());
            block_ = static_cast<const char*>(block);
            left_ = size;
        }
        size_t n = std::min(buf.size(), left_);
        std::memcpy(buf.data(), block_, n);
        block_ += n;
        left_ -= n;
        return n;
    }

    Status close() override {
        // Freeing the archive does not read on through the rest of a solid block.
        archive_.reset();
        return file_.close();
    }

private:
    File file_;
    ArchivePtr archive_;
    std::optional<std::string> linkTarget_;
    size_t linkPos_ = 0;
    const char* block_ = nullptr;
    size_t left_ = 0;
    bool ended_ = false;
};

}  // namespace

Result<std::unique_ptr<FileReader>> openSevenZipEntryThroughLibarchive(const File& archiveFile, size_t index) {
    // A new open of the very file the reader holds (not of its name, which may
    // have changed since), with a read position of its own.
    auto file = File::open("/proc/self/fd/" + std::to_string(archiveFile.fd()), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!file) return file.takeError();
    ArchivePtr archive(archive_read_new());
    if (!archive) return Error("7z: out of memory");
    struct archive* a = archive.get();
    if (archive_read_support_format_7zip(a) != ARCHIVE_OK) return errorOf(a);
    if (archive_read_open_fd(a, file->fd(), kArchiveBlockSize) != ARCHIVE_OK) return errorOf(a);
    for (size_t i = 0;; ++i) {
        struct archive_entry* e = nullptr;
        int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) return Error("7z: entry not found by libarchive");
        // A warning is a name that could not be converted; the entry is still usable.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return errorOf(a);
        if (i < index) continue;
        std::optional<std::string> linkTarget;
        if (archive_entry_filetype(e) == AE_IFLNK) {
            const char* target = archive_entry_symlink_utf8(e);
            if (!target) target = archive_entry_symlink(e);
            linkTarget = target ? target : "";
        }
        return std::unique_ptr<FileReader>(
            std::make_unique<LibarchiveEntryStream>(std::move(*file), std::move(archive), std::move(linkTarget)));
    }
}

}  // namespace cratelens
