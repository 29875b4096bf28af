#include <algorithm>
#include <functional>

#include "archive/gzip/gzip_reader.hpp"
#include "archive/gzip/tar_reader.hpp"
#include "archive/handlers.hpp"
#include "archive/openers.hpp"
#include "common/time.hpp"

// A tar archive inside a gzip stream, read strictly front to back.
namespace cratelens {

// The tar reader standing at an entry's data, with an optional close.
class TarReadCloser final : public FileReader {
public:
    TarReadCloser(TarReader& reader, std::function<Status()> closeFunc)
        : reader_(reader), closeFunc(std::move(closeFunc)) {}
    Result<size_t> read(std::span<char> buf) override { return reader_.read(buf); }
    Status close() override { return closeFunc ? closeFunc() : Ok; }

private:
    TarReader& reader_;

public:
    std::function<Status()> closeFunc;
};

namespace {

// The archive file, the gzip stream over it and the tar reader over that;
// destroyed in reverse, so the gzip stream is closed before the file.
struct OpenTarGz {
    File file;
    std::unique_ptr<GzipReader> gzip;
    std::unique_ptr<TarReader> tar;

    static Result<std::unique_ptr<OpenTarGz>> open(const std::string& path) {
        auto f = openFileWithFallback(path);
        if (!f) return f.takeError();
        auto opened = std::make_unique<OpenTarGz>();
        opened->file = std::move(f).value();
        auto gz = GzipReader::open(opened->file);
        if (!gz) return gz.takeError();
        opened->gzip = std::move(gz).value();
        opened->tar = std::make_unique<TarReader>(*opened->gzip);
        return opened;
    }
    ~OpenTarGz() {
        tar.reset();
        if (gzip) gzip->close();
        gzip.reset();
        file.close();
    }
};

// Times a header can hold (base-256 and PAX allow any 64-bit count) are shown
// within years 1 to 9999, so that the local-time rendering cannot overflow.
constexpr std::int64_t kFirstListTime = -62135596800LL;  // 0001-01-01 00:00:00 UTC
constexpr std::int64_t kLastListTime = 253402300799LL;   // 9999-12-31 23:59:59 UTC

FileInfo tarFileInfo(const TarHeader& h) {
    FileInfo info;
    info.Name = h.name;
    info.Path = h.name;
    info.Size = h.size;
    info.IsDir = h.typeflag == '5';
    info.ModTime =
        h.hasTime ? formatLocal(std::clamp(h.mtime, kFirstListTime, kLastListTime)) : std::string(kUnsetListTime);
    return info;
}

// The tar reader standing at the entry's data; the archive it reads is closed
// when this goes.
class TarGzFoundEntry final : public FoundEntry {
public:
    explicit TarGzFoundEntry(std::unique_ptr<OpenTarGz> opened) : opened_(std::move(opened)) {
        // Only a file's data follow its header; other kinds may carry a size they have no data for.
        const TarHeader& h = opened_->tar->header();
        if (h.typeflag == '0' || h.typeflag == '\0' || h.typeflag == '7' || h.sparse) size = h.size;
    }
    Result<std::unique_ptr<FileReader>> open() override {
        GzipReader& gzip = *opened_->gzip;
        return std::unique_ptr<FileReader>(std::make_unique<TarReadCloser>(*opened_->tar, [&gzip] { return gzip.close(); }));
    }

private:
    std::unique_ptr<OpenTarGz> opened_;
};

class TarGzHandler final : public ArchiveHandler {
public:
    Result<FileList> ListFiles(const std::string& diskFilePath) override {
        auto opened = OpenTarGz::open(diskFilePath);
        if (!opened) return opened.takeError();
        TarReader& tar = *(*opened)->tar;
        std::vector<FileInfo> files;
        for (;;) {
            auto more = tar.next();
            if (!more) return more.takeError();
            if (!*more) break;
            files.push_back(tarFileInfo(tar.header()));
        }
        if (files.empty()) return FileList();
        return FileList(std::move(files));
    }

protected:
    Result<std::unique_ptr<FoundEntry>> findEntry(const std::string& diskArchivePath,
                                                  const std::string& filePath) override {
        auto opened = OpenTarGz::open(diskArchivePath);
        if (!opened) return opened.takeError();
        TarReader& tar = *(*opened)->tar;
        auto found = findFirstNamed(
            [&]() -> Result<std::optional<const TarHeader*>> {
                auto more = tar.next();
                if (!more) return more.takeError();
                if (!*more) return std::optional<const TarHeader*>();
                return std::optional<const TarHeader*>(&tar.header());
            },
            filePath);
        if (!found) return found.takeError();
        if (!*found) return entryNotFoundError();
        // The header's mode is not passed on: extraction applies its default permissions.
        return std::unique_ptr<FoundEntry>(std::make_unique<TarGzFoundEntry>(std::move(*opened)));
    }
};

}  // namespace

ArchiveHandler& tarGzHandler() {
    static TarGzHandler handler;
    return handler;
}

}  // namespace cratelens
