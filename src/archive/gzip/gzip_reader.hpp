#pragma once
// A gzip stream read front to back: the member header is parsed here, the
// deflate data is inflated by InflateReader, and every member's CRC-32 and
// length are checked. The members of a multi-member file read as one stream.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/deflate/inflate_reader.hpp"
#include "common/stream.hpp"

namespace cratelens {

// A reader with its own input buffer that can take bytes back, so that the
// bytes read past one deflate stream are seen again by whoever reads next.
class BufferedSource : public Reader {
public:
    explicit BufferedSource(Reader& source) : source_(source), buf_(kChunk) {}
    // Buffered bytes first; a large read on an empty buffer goes straight to the source.
    Result<size_t> read(std::span<char> buf) override;
    // One byte, or -1 at the end of the source.
    Result<int> readByte();
    // Puts bytes back in front of what is still buffered.
    void unread(std::span<const char> bytes);

private:
    static constexpr size_t kChunk = 64 * 1024;
    Result<size_t> fill();

    Reader& source_;
    std::vector<char> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
};

class GzipReader final : public FileReader {
public:
    // Reads and checks the first member's header at once. The file stays owned
    // by the caller and must outlive the reader.
    static Result<std::unique_ptr<GzipReader>> open(File& file);
    // Over any byte source (the tests use this).
    static Result<std::unique_ptr<GzipReader>> open(Reader& source);
    ~GzipReader() override;

    // The first member's stored file name (FNAME), decoded from ISO 8859-1 to
    // UTF-8; empty when none is stored.
    const std::string& name() const { return name_; }
    // The first member's MTIME: seconds since 1970, 0 when unset.
    std::uint32_t modTime() const { return modTime_; }

    // The decompressed data of all members, one after another. Truncated data,
    // a damaged member and a trailer that does not match are errors.
    Result<size_t> read(std::span<char> buf) override;
    // Releases the decompressor; the file beneath stays open.
    Status close() override;

private:
    GzipReader(std::unique_ptr<FileStream> fileStream, Reader& source);
    struct Header;
    static Result<std::unique_ptr<GzipReader>> start(std::unique_ptr<GzipReader> reader);
    struct Header {
        std::string name;
        std::uint32_t modTime = 0;
    };
    // Parses a member header; `atStart` false allows a clean end of the data
    // before the first byte (after the last member).
    Result<bool> readHeader(Header& out, bool atStart);
    Status finishMember();

    std::unique_ptr<FileStream> fileStream_;
    BufferedSource source_;
    std::unique_ptr<InflateReader> inflate_;
    std::string name_;
    std::uint32_t modTime_ = 0;
    bool ended_ = false;
    bool closed_ = false;
};

// ISO 8859-1 bytes as UTF-8.
std::string latin1ToUtf8(std::string_view latin1);

}  // namespace cratelens
