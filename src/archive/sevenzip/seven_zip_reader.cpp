#include "archive/sevenzip/seven_zip_reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "archive/openers.hpp"
#include "common/path.hpp"
#include "common/run_mode.hpp"

namespace cratelens {

namespace {

// Read size handed to libarchive; large enough that syscalls are not the cost.
constexpr size_t kArchiveBlockSize = 1024 * 1024;

Error errorOf(struct archive* a) {
    const char* text = a ? archive_error_string(a) : nullptr;
    return Error(text && *text ? text : "7z: unreadable archive");
}

// Streams the current entry's data as libarchive decodes it, block by block.
class EntryStream final : public FileReader {
public:
    explicit EntryStream(struct archive* a) : archive_(a) {}

    Result<size_t> read(std::span<char> buf) override {
        if (closed_) return Error("7z: read of a closed entry");
        while (left_ == 0) {
            if (ended_ || buf.empty()) return size_t{0};
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int r = archive_read_data_block(archive_, &block, &size, &offset);
            if (r == ARCHIVE_EOF) {
                ended_ = true;
                return size_t{0};
            }
            // A warning here is a checksum mismatch at the end of the data:
            // the entry is damaged, so it fails like any other read error.
            if (r != ARCHIVE_OK) return errorOf(archive_);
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
        closed_ = true;
        return Ok;
    }

private:
    struct archive* archive_;
    const char* block_ = nullptr;
    size_t left_ = 0;
    bool ended_ = false;
    bool closed_ = false;
};

// A symbolic link's target, delivered as the entry's data.
class TextStream final : public FileReader {
public:
    explicit TextStream(std::string text) : text_(std::move(text)) {}
    Result<size_t> read(std::span<char> buf) override {
        size_t n = std::min(buf.size(), text_.size() - pos_);
        std::memcpy(buf.data(), text_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    Status close() override { return Ok; }

private:
    std::string text_;
    size_t pos_ = 0;
};

SevenZipEntry entryFrom(struct archive_entry* e) {
    SevenZipEntry out;
    const char* name = archive_entry_pathname_utf8(e);
    if (!name) name = archive_entry_pathname(e);
    out.name = name ? name : "";
    auto type = archive_entry_filetype(e);
    out.isDir = type == AE_IFDIR;
    // libarchive ends every directory name with "/"; the listing shows the name
    // as the archive stores it.
    if (out.isDir && !out.name.empty() && out.name.back() == '/') out.name.pop_back();
    out.size = archive_entry_size(e);
    if (archive_entry_mtime_is_set(e)) out.modTime = static_cast<std::int64_t>(archive_entry_mtime(e));
    if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink_utf8(e);
        if (!target) target = archive_entry_symlink(e);
        out.linkTarget = target ? target : "";
        out.size = static_cast<std::int64_t>(out.linkTarget->size());
    }
    return out;
}

}  // namespace

void SevenZipReader::ArchiveFree::operator()(struct archive* a) const { archive_read_free(a); }

SevenZipReader::SevenZipReader() = default;
SevenZipReader::SevenZipReader(SevenZipReader&&) noexcept = default;
SevenZipReader& SevenZipReader::operator=(SevenZipReader&&) noexcept = default;
SevenZipReader::~SevenZipReader() { close(); }

Error SevenZipReader::archiveError() const { return errorOf(archive_.get()); }

Result<SevenZipReader> SevenZipReader::open(const std::string& path) {
    // Non-blocking, so that a named pipe with an archive's name fails the read
    // instead of holding the request forever; regular files are unaffected.
    auto file = File::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!file) return file.takeError();
    return open(std::move(file).value());
}

Result<SevenZipReader> SevenZipReader::open(File file) {
    SevenZipReader reader;
    reader.file_ = std::move(file);
    reader.archive_.reset(archive_read_new());
    if (!reader.archive_) return Error("7z: out of memory");
    struct archive* a = reader.archive_.get();
    if (archive_read_support_format_7zip(a) != ARCHIVE_OK) return reader.archiveError();
    if (archive_read_open_fd(a, reader.file_.fd(), kArchiveBlockSize) != ARCHIVE_OK) return reader.archiveError();

    // The header is read now, so that a damaged archive or an encrypted header
    // fails the open.
    auto first = reader.readHeader();
    if (!first) return first.takeError();
    reader.first_ = std::move(*first);
    reader.firstPending_ = true;
    return reader;
}

Result<std::optional<SevenZipEntry>> SevenZipReader::readHeader() {
    if (!archive_) return Error("7z: reader is closed");
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(archive_.get(), &e);
    if (r == ARCHIVE_EOF) return std::optional<SevenZipEntry>{};
    // A warning is a name that could not be converted; the entry is still usable.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError();
    return std::optional<SevenZipEntry>{entryFrom(e)};
}

Result<std::optional<SevenZipEntry>> SevenZipReader::next() {
    if (firstPending_) {
        firstPending_ = false;
        return std::move(first_);
    }
    return readHeader();
}

std::unique_ptr<FileReader> SevenZipReader::openEntry(const SevenZipEntry& entry) {
    if (entry.linkTarget) return std::make_unique<TextStream>(*entry.linkTarget);
    return std::make_unique<EntryStream>(archive_.get());
}

Status SevenZipReader::close() {
    // Freeing the archive does not read on through the rest of a solid block.
    archive_.reset();
    return file_.close();
}

Result<SevenZipReader> open7zReaderWithFallback(const std::string& diskFilePath) {
    constexpr int kFlags = O_RDONLY | O_NONBLOCK;
    auto opened = [](Result<File> file) -> Result<SevenZipReader> {
        if (!file) return file.takeError();
        return SevenZipReader::open(std::move(file).value());
    };
    auto reader = opened(openArchiveBeneath(diskFilePath, kFlags));
    if (reader || !IsDev) return reader;
    return opened(openInWorkingDirectory(diskFilePath, kFlags));
}

}  // namespace cratelens
