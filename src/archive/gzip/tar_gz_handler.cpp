#include <algorithm>
#include <functional>

#include "archive/gzip/gzip_reader.hpp"
#include "archive/gzip/tar_reader.hpp"
#include "archive/handlers.hpp"
#include "archive/openers.hpp"
#include "common/path.hpp"
#include "common/time.hpp"
#include "delivery/content_type.hpp"
#include "delivery/extraction.hpp"
#include "delivery/preview.hpp"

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

class TarGzHandler final : public ArchiveHandler {
public:
    Status ExtractFile(const std::string& diskArchivePath, const std::string& filePath, http::Context& c,
                       const std::string& action, bool overwrite) override {
        auto opened = OpenTarGz::open(diskArchivePath);
        if (!opened) return opened.takeError();
        TarReader& tar = *(*opened)->tar;
        for (;;) {
            auto more = tar.next();
            if (!more) return more.takeError();
            if (!*more) return entryNotFoundError();
            if (tar.header().name == filePath) break;
        }
        GzipReader& gzip = *(*opened)->gzip;
        TarReadCloser entry(tar, [&gzip] { return gzip.close(); });
        if (action == "extract") {
            const std::string outputPath = joinPath(dirName(diskArchivePath), baseName(filePath));
            // Mode 0: the default permissions apply, not those stored in the header.
            return writeExtractedFile(entry, outputPath, c, overwrite, 0);
        }
        if (isTextFile(filePath)) return previewFile(entry, filePath, c);
        return previewFileWithRange(entry, filePath, c);
    }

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
};

}  // namespace

ArchiveHandler& tarGzHandler() {
    static TarGzHandler handler;
    return handler;
}

}  // namespace cratelens
