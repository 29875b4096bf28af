#include "archive/codecs/stream_decoder.hpp"
#include "archive/formats.hpp"
#include "common/path.hpp"
#include "common/time.hpp"

// A .bz2, .xz or .zst file holds one compressed file: it lists as one entry of
// unknown size, named after the file without its ending, with the file's own
// modification time (these formats keep neither name nor time).
namespace cratelens {
namespace {

// The file, the decoder over it, and a reader of the decoded data that closes nothing.
class CompressedFile {
public:
    static Result<std::unique_ptr<CompressedFile>> open(const LocatedArchive& archive, StreamCompression compression) {
        auto f = openArchiveFile(archive, kPlainFileOpen);
        if (!f) return f.takeError();
        auto opened = std::make_unique<CompressedFile>();
        opened->file_ = std::move(f).value();
        opened->raw_ = std::make_unique<FileStream>(opened->file_);
        auto decoder = openFileDecoder(compression, opened->file_, *opened->raw_);
        if (!decoder) return decoder.takeError();
        opened->decoder_ = std::move(decoder).value();
        return opened;
    }
    ~CompressedFile() {
        decoder_.reset();
        raw_.reset();
        (void)file_.close();  // closing what was only read loses nothing
    }
    File& file() { return file_; }
    std::unique_ptr<FileReader> data() { return std::make_unique<Data>(*decoder_); }

private:
    struct Data final : FileReader {
        explicit Data(Reader& decoder) : decoder(decoder) {}
        Result<size_t> read(std::span<char> buf) override { return decoder.read(buf); }
        Status close() override { return Ok; }
        Reader& decoder;
    };
    File file_;
    std::unique_ptr<FileStream> raw_;
    std::unique_ptr<Reader> decoder_;
};

// "notes.txt.xz" → "notes.txt"; a name that is only the ending stays whole.
std::string nameWithoutEnding(const std::string& diskPath) {
    std::string name = baseName(diskPath);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

class CompressedFileWalk final : public EntryWalk {
public:
    CompressedFileWalk(std::unique_ptr<CompressedFile> opened, const std::string& diskPath)
        : opened_(std::move(opened)), diskPath_(diskPath) {}

    Result<std::optional<const WalkEntry*>> next() override {
        if (given_) return std::optional<const WalkEntry*>();
        given_ = true;
        FileInfo& info = current_.info;
        info.Name = nameWithoutEnding(diskPath_);
        info.Path = info.Name;
        info.Size = -1;  // the size is known only by decompressing everything
        info.IsDir = false;
        // These formats store no time: the file's own stands for its one entry.
        auto st = opened_->file().stat();
        current_.modTimeSeconds = st ? std::optional<std::int64_t>(st->st_mtim.tv_sec) : std::nullopt;
        if (timesWanted_) info.ModTime = st ? formatLocal(st->st_mtim.tv_sec) : std::string(kUnsetListTime);
        return std::optional<const WalkEntry*>(&current_);
    }
    Result<std::unique_ptr<FileReader>> openData() override { return opened_->data(); }

private:
    std::unique_ptr<CompressedFile> opened_;
    std::string diskPath_;
    bool given_ = false;
    WalkEntry current_;
};

// The entry's data whatever name was asked for.
class CompressedFileEntry final : public FoundEntry {
public:
    explicit CompressedFileEntry(std::unique_ptr<CompressedFile> opened) : opened_(std::move(opened)) {}
    Result<std::unique_ptr<FileReader>> open() override { return opened_->data(); }

private:
    std::unique_ptr<CompressedFile> opened_;
};

class CompressedFileFormat final : public ArchiveFormat {
public:
    explicit CompressedFileFormat(StreamCompression compression) : compression_(compression) {}

    Result<std::unique_ptr<EntryWalk>> walk(const LocatedArchive& archive) override {
        auto opened = CompressedFile::open(archive, compression_);
        if (!opened) return opened.takeError();
        return std::unique_ptr<EntryWalk>(std::make_unique<CompressedFileWalk>(std::move(opened).value(), archive.diskPath));
    }

    // The entry's name is not compared: it only sets the reply's content type and file name.
    Result<std::unique_ptr<FoundEntry>> findEntry(const LocatedArchive& archive, const std::string&) override {
        auto opened = CompressedFile::open(archive, compression_);
        if (!opened) return opened.takeError();
        return std::unique_ptr<FoundEntry>(std::make_unique<CompressedFileEntry>(std::move(opened).value()));
    }

private:
    StreamCompression compression_;
};

}  // namespace

ArchiveFormat& bzip2Format() {
    static CompressedFileFormat format(StreamCompression::Bzip2);
    return format;
}

ArchiveFormat& xzFormat() {
    static CompressedFileFormat format(StreamCompression::Xz);
    return format;
}

ArchiveFormat& zstdFormat() {
    static CompressedFileFormat format(StreamCompression::Zstd);
    return format;
}

}  // namespace cratelens
