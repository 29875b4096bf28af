#pragma once
// A gzip stream read front to back: the member header is parsed here, the
// deflate data is inflated by InflateReader, and every member's CRC-32 and
// length are checked. The members of a multi-member file read as one stream.
//
// While it reads from the start it can note resume points: places where the
// stream can be taken up again without decoding what lies before them (a
// deflate block boundary with the 32 KiB of output before it, or the start of
// a member). openAt() starts there.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/deflate/inflate_reader.hpp"
#include "common/buffered_reader.hpp"
#include "common/stream.hpp"

namespace cratelens {

// A place where a gzip file can be read again from the middle.
struct GzipResumePoint {
    std::uint64_t out = 0;         // decompressed bytes before it, all members counted
    std::uint64_t bit = 0;         // its place in the file, in bits
    bool memberStart = false;      // a member's header begins here (at a whole byte)
    std::uint64_t memberOut = 0;   // the member's own output before it
    std::uint32_t crc = 0;         // CRC-32 of that output
    std::vector<char> window;      // the 32 KiB of output before it, deflated
    std::uint64_t fingerprint = 0; // the file's bytes at the point, see fingerprintResumePoints
};

class GzipReader final : public FileReader {
public:
    // Reads and checks the first member's header at once. The file stays owned
    // by the caller and must outlive the reader.
    static Result<std::unique_ptr<GzipReader>> open(File& file);
    // Over any byte source (the tests use this).
    static Result<std::unique_ptr<GzipReader>> open(Reader& source);
    // Starts at a resume point noted earlier over the same file: the first byte
    // read is the one at point.out. The file's bytes at the point must still
    // match its fingerprint. A member's CRC-32 and length are still checked at
    // its end, continued from the values noted at the point.
    static Result<std::unique_ptr<GzipReader>> openAt(File& file, const GzipResumePoint& point);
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

    // Decompressed bytes handed out so far (from the resume point's offset on
    // for a reader that started at one).
    std::uint64_t totalOut() const { return totalOut_; }
    // Reads and drops n bytes; fewer left is an error.
    Status discard(std::uint64_t n);

    // From now on notes a resume point about every `spacing` bytes of output.
    // Should the points' windows pass `maxBytes`, every other point is dropped
    // and the spacing doubled, so the points stay small for any input.
    void recordResumePoints(std::uint64_t spacing, size_t maxBytes);
    std::vector<GzipResumePoint> takeResumePoints() { return std::move(points_); }

private:
    GzipReader(std::unique_ptr<FileStream> fileStream, Reader& source, std::uint64_t startOffset = 0);
    struct Header;
    static Result<std::unique_ptr<GzipReader>> start(std::unique_ptr<GzipReader> reader);
    void startMember(std::uint64_t headerOffset);
    void notePoint(GzipResumePoint point);
    void collectBoundary();
    struct Header {
        std::string name;
        std::uint32_t modTime = 0;
    };
    // Parses a member header; `atStart` false allows a clean end of the data
    // before the first byte (after the last member).
    Result<bool> readHeader(Header& out, bool atStart);
    Status finishMember();
    Result<size_t> readMembers(std::span<char> buf);

    std::unique_ptr<FileStream> fileStream_;
    // Bytes the inflater read past a member's deflate data are put back here,
    // for the trailer and the next member.
    BufferedReader source_;
    std::unique_ptr<InflateReader> inflate_;
    std::string name_;
    std::uint32_t modTime_ = 0;
    bool ended_ = false;
    bool closed_ = false;
    // The first failure, given again to every later read: the member it hit
    // is gone, and the data after it cannot be trusted.
    std::optional<Error> failed_;

    std::uint64_t startOffset_ = 0;        // file offset of the first byte read
    std::uint64_t totalOut_ = 0;
    std::uint64_t memberStartOut_ = 0;     // output before the current member
    std::uint64_t memberDataOffset_ = 0;   // file offset of its deflate data
    bool recording_ = false;
    std::uint64_t spacing_ = 0;
    size_t maxBytes_ = 0;
    size_t pointBytes_ = 0;
    std::uint64_t nextPointAt_ = 0;
    std::vector<GzipResumePoint> points_;
};

// Reads the 8 bytes of the file at each point, so that openAt can tell a file
// that was rewritten since from the one the points were noted on.
Status fingerprintResumePoints(File& file, std::vector<GzipResumePoint>& points);

// ISO 8859-1 bytes as UTF-8.
std::string latin1ToUtf8(std::string_view latin1);

}  // namespace cratelens
