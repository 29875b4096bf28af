/*
 * Decodes a gzip stream member by member: header, deflate data through InflateReader, then the
 * trailer check, until the input ends. One BufferedReader feeds both the header parser and the
 * inflater, so bytes the inflater took beyond its data must go back before the trailer is read.
 * While recording is on, a read may also yield a resume point, whose offsets combine the member's
 * place in the file and in the output. openAt rebuilds the reader's state from such a point, which
 * must have been through fingerprintResumePoints first.
 */
#include "archive/gzip/gzip_reader.hpp"

#include <isa-l/crc.h>

#include <algorithm>
#include <cstring>

#include "archive/deflate/deflate_window.hpp"
#include "common/byte_cursor.hpp"

namespace cratelens {

namespace {
constexpr std::uint8_t kFlagHcrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;
constexpr std::uint8_t kFlagReserved = 0xE0;
// A stored file name longer than this is not a name but damage.
constexpr size_t kMaxNameBytes = 1 << 20;

Error headerError() { return Error("gzip: invalid header"); }
Error truncatedError() { return Error("gzip: unexpected EOF"); }

// The buffer in front of the compressed data, through which header and trailer
// bytes are read one at a time.
constexpr size_t kSourceBuffer = 64 * 1024;
}  // namespace

std::string latin1ToUtf8(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (char ch : latin1) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else {
            // Bytes from 0x80 up become two: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

GzipReader::GzipReader(std::unique_ptr<FileStream> fileStream, Reader& source, std::uint64_t startOffset)
    : fileStream_(std::move(fileStream)), source_(source, kSourceBuffer), startOffset_(startOffset) {}

GzipReader::~GzipReader() = default;

Result<std::unique_ptr<GzipReader>> GzipReader::open(File& file) {
    auto stream = std::make_unique<FileStream>(file);
    // Taken before the move: the stream object stays where it is while its ownership passes to the
    // reader.
    Reader& raw = *stream;
    return start(std::unique_ptr<GzipReader>(new GzipReader(std::move(stream), raw)));
}

Result<std::unique_ptr<GzipReader>> GzipReader::open(Reader& source) {
    return start(std::unique_ptr<GzipReader>(new GzipReader(nullptr, source)));
}

Result<std::unique_ptr<GzipReader>> GzipReader::start(std::unique_ptr<GzipReader> reader) {
    Header h;
    auto got = reader->readHeader(h, true);
    if (!got) return got.takeError();
    reader->name_ = std::move(h.name);
    reader->modTime_ = h.modTime;
    reader->startMember(reader->startOffset_);
    return reader;
}

Result<std::unique_ptr<GzipReader>> GzipReader::openAt(File& file, const GzipResumePoint& point) {
    // A deflate block may begin inside a byte: bit 8003 means byte 1000 with 3 bits to skip.
    const std::uint64_t at = point.bit / 8;
    char seen[8] = {};
    auto got = file.pread({seen, sizeof seen}, at);
    if (!got) return got.takeError();
    std::uint64_t fingerprint = 0;
    // Near the end of the file fewer than 8 bytes may come; the rest stay zero, as in
    // fingerprintResumePoints.
    std::memcpy(&fingerprint, seen, *got);
    if (fingerprint != point.fingerprint) return Error("gzip: the file changed since it was indexed");
    if (auto err = file.seek(at)) return *err;
    auto stream = std::make_unique<FileStream>(file);
    Reader& raw = *stream;
    std::unique_ptr<GzipReader> reader(new GzipReader(std::move(stream), raw, at));
    if (point.memberStart) {
        // A member's header: read as at the start of a file, counted on from the point.
        reader->totalOut_ = point.out;
        Header h;
        auto ok = reader->readHeader(h, true);
        if (!ok) return ok.takeError();
        reader->startMember(at);
        return reader;
    }
    auto window = unpackWindow(point.window);
    if (!window) return window.takeError();
    InflateResume resume;
    resume.skipBits = static_cast<unsigned>(point.bit % 8);
    resume.out = point.memberOut;
    resume.crc = point.crc;
    resume.window = *window;
    reader->totalOut_ = point.out;
    // With out 30000 and memberOut 10000, the member began at output 20000.
    reader->memberStartOut_ = point.out - point.memberOut;
    reader->inflate_ = std::make_unique<InflateReader>(reader->source_, resume);
    return reader;
}

void GzipReader::startMember(std::uint64_t headerOffset) {
    inflate_ = std::make_unique<InflateReader>(source_);
    memberStartOut_ = totalOut_;
    memberDataOffset_ = startOffset_ + source_.position();
    if (!recording_) return;
    // A new member never refers back to earlier output, so a point here needs no window and no
    // running CRC.
    if (totalOut_ > 0 && totalOut_ >= nextPointAt_) {
        GzipResumePoint p;
        p.out = totalOut_;
        p.bit = headerOffset * 8;
        p.memberStart = true;
        notePoint(std::move(p));
    }
    // The inflater counts from the member's start: a next point at 100 in a member starting at 70
    // becomes 30. The min keeps the unsigned difference from wrapping when the member starts
    // beyond that point.
    inflate_->findBoundaryFrom(nextPointAt_ - std::min(nextPointAt_, memberStartOut_), spacing_);
}

void GzipReader::recordResumePoints(std::uint64_t spacing, size_t maxBytes) {
    recording_ = true;
    // A spacing of zero would not grow when doubled and would leave nextPointAt_ where it is.
    spacing_ = std::max<std::uint64_t>(spacing, 1);
    maxBytes_ = maxBytes;
    nextPointAt_ = totalOut_ + spacing_;
    if (inflate_) inflate_->findBoundaryFrom(nextPointAt_ - std::min(nextPointAt_, memberStartOut_), spacing_);
}

void GzipReader::notePoint(GzipResumePoint point) {
    nextPointAt_ = point.out + spacing_;
    pointBytes_ += sizeof(GzipResumePoint) + point.window.size();
    points_.push_back(std::move(point));
    if (pointBytes_ <= maxBytes_) return;
    // Too many: keep every other one, further apart from now on.
    std::vector<GzipResumePoint> kept;
    pointBytes_ = 0;
    // Starting at 1 keeps the later of each pair. Points at 12, 24, 36 and 48 leave 24 and 48; the
    // spacing goes from 12 to 24 and the next point is due at 72. A single point over the limit
    // leaves none.
    for (size_t i = 1; i < points_.size(); i += 2) {
        pointBytes_ += sizeof(GzipResumePoint) + points_[i].window.size();
        kept.push_back(std::move(points_[i]));
    }
    points_ = std::move(kept);
    spacing_ *= 2;
    nextPointAt_ = (points_.empty() ? 0 : points_.back().out) + spacing_;
}

void GzipReader::collectBoundary() {
    auto b = inflate_->takeBoundary();
    if (!b) return;
    GzipResumePoint p;
    p.out = memberStartOut_ + b->out;
    // Member data at byte 10 and a boundary at its bit 85 give bit 165, which is byte 20, bit 5.
    p.bit = memberDataOffset_ * 8 + b->bit;
    p.memberOut = b->out;
    p.crc = b->crc;
    p.window = packWindow(b->window);
    notePoint(std::move(p));
    // Set again only after notePoint, which moved nextPointAt_ and may have doubled spacing_.
    inflate_->findBoundaryFrom(nextPointAt_ - std::min(nextPointAt_, memberStartOut_), spacing_);
}

Status GzipReader::discard(std::uint64_t n) {
    std::vector<char> scratch(static_cast<size_t>(std::min<std::uint64_t>(n, 256 * 1024)));
    while (n > 0) {
        auto got = read({scratch.data(), static_cast<size_t>(std::min<std::uint64_t>(n, scratch.size()))});
        if (!got) return got.takeError();
        // The buffer is never empty here, so zero can only mean that the data ended early.
        if (*got == 0) return truncatedError();
        n -= *got;
    }
    return Ok;
}

Status fingerprintResumePoints(File& file, std::vector<GzipResumePoint>& points) {
    for (auto& p : points) {
        char seen[8] = {};
        auto got = file.pread({seen, sizeof seen}, p.bit / 8);
        if (!got) return got.takeError();
        p.fingerprint = 0;
        std::memcpy(&p.fingerprint, seen, *got);
    }
    return Ok;
}

// Gives true for a parsed header and false when the data ended cleanly. Header bytes go through
// next, because the optional header checksum covers all the bytes before it.
Result<bool> GzipReader::readHeader(Header& out, bool atStart) {
    std::uint32_t crc = 0;
    // Reads one header byte into the running CRC; -1 at the end.
    auto next = [&]() -> Result<int> {
        auto b = source_.readByte();
        if (b && *b >= 0) {
            unsigned char c = static_cast<unsigned char>(*b);
            crc = crc32_gzip_refl(crc, &c, 1);
        }
        return b;
    };
    auto need = [&]() -> Result<int> {
        auto b = next();
        if (b && *b < 0) return truncatedError();
        return b;
    };

    auto first = next();
    if (!first) return first.takeError();
    if (*first < 0) {
        if (atStart) return Error("gzip: empty file");
        return false;
    }
    // At the start a zero byte is not padding; it is read on as a header and fails there.
    if (*first == 0 && !atStart) {
        // Zeros after the last member (a file padded to a block size) end the
        // data, as gzip itself takes them; anything else there is an error.
        for (;;) {
            auto b = source_.readByte();
            if (!b) return b.takeError();
            if (*b < 0) return false;
            if (*b != 0) return headerError();
        }
    }
    std::uint8_t fixed[10];
    fixed[0] = static_cast<std::uint8_t>(*first);
    for (int i = 1; i < 10; ++i) {
        auto b = need();
        if (!b) return b.takeError();
        fixed[i] = static_cast<std::uint8_t>(*b);
    }
    ByteCursor fields{std::span<const std::uint8_t>(fixed)};
    const std::uint8_t id1 = fields.u8(), id2 = fields.u8(), method = fields.u8();
    if (id1 != 0x1f || id2 != 0x8b || method != 8) return headerError();
    const std::uint8_t flags = fields.u8();
    if (flags & kFlagReserved) return headerError();
    // The two fixed bytes after the time are not used, but have already gone into crc.
    out.modTime = fields.u32();

    // The format fixes the order of the optional parts: extra field, name, comment, checksum.
    if (flags & kFlagExtra) {
        auto lo = need();
        if (!lo) return lo.takeError();
        auto hi = need();
        if (!hi) return hi.takeError();
        // Low byte first: 0x34 then 0x12 is 0x1234, so 4660 bytes to skip.
        for (int left = *lo | (*hi << 8); left > 0; --left) {
            auto b = need();
            if (!b) return b.takeError();
        }
    }
    if (flags & kFlagName) {
        std::string raw;
        for (;;) {
            auto b = need();
            if (!b) return b.takeError();
            if (*b == 0) break;
            if (raw.size() >= kMaxNameBytes) return Error("gzip: stored file name too long");
            raw.push_back(static_cast<char>(*b));
        }
        out.name = latin1ToUtf8(raw);
    }
    if (flags & kFlagComment) {
        for (;;) {
            auto b = need();
            if (!b) return b.takeError();
            if (*b == 0) break;
        }
    }
    if (flags & kFlagHcrc) {
        // Taken before the two checksum bytes are read, as need would add them to crc.
        const std::uint32_t expect = crc & 0xffff;
        auto lo = need();
        if (!lo) return lo.takeError();
        auto hi = need();
        if (!hi) return hi.takeError();
        if (static_cast<std::uint32_t>(*lo | (*hi << 8)) != expect) return Error("gzip: header checksum mismatch");
    }
    return true;
}

Status GzipReader::finishMember() {
    // What the inflater read past the deflate data belongs to the trailer and
    // to the next member.
    auto rest = inflate_->leftover();
    source_.unread(rest);
    std::uint8_t bytes[8];
    for (std::uint8_t& t : bytes) {
        auto b = source_.readByte();
        if (!b) return b.takeError();
        if (*b < 0) return truncatedError();
        t = static_cast<std::uint8_t>(*b);
    }
    ByteCursor trailer{std::span<const std::uint8_t>(bytes)};
    if (trailer.u32() != inflate_->crc32()) return Error("gzip: invalid checksum");
    // The trailer holds the length modulo 2^32: a member of 5 GiB stores 1 GiB.
    if (trailer.u32() != static_cast<std::uint32_t>(inflate_->totalOut())) return Error("gzip: invalid length");
    return Ok;
}

Result<size_t> GzipReader::read(std::span<char> buf) {
    if (closed_) return Error("gzip: read after close");
    if (failed_) return *failed_;
    // An empty buffer must stop here: readMembers takes zero bytes from the inflater as the end of
    // the member.
    if (buf.empty() || ended_) return size_t{0};
    auto n = readMembers(buf);
    // Kept because a failure may leave inflate_ null, and another readMembers call would
    // dereference it.
    if (!n) failed_ = n.error();
    return n;
}

// Loops rather than returning zero after a member, since zero means the end of all data; an empty
// member is passed over the same way.
Result<size_t> GzipReader::readMembers(std::span<char> buf) {
    for (;;) {
        auto n = inflate_->read(buf);
        if (!n) return n.takeError();
        // Done before the member is finished, because the boundary comes from its inflater, which
        // is then destroyed.
        if (recording_) collectBoundary();
        if (*n > 0) {
            totalOut_ += *n;
            return *n;
        }
        // The member's deflate data is complete.
        if (auto err = finishMember()) return *err;
        inflate_.reset();
        // Noted before readHeader moves on: a resume point at a member start needs the offset of
        // the header itself.
        const std::uint64_t headerOffset = startOffset_ + source_.position();
        Header h;
        auto more = readHeader(h, false);
        if (!more) return more.takeError();
        if (!*more) {
            ended_ = true;
            inflate_.reset();
            return size_t{0};
        }
        startMember(headerOffset);
    }
}

// Later reads test closed_ before touching inflate_, so they fail cleanly instead of reaching the
// released inflater. Resume points already noted can still be taken.
Status GzipReader::close() {
    closed_ = true;
    inflate_.reset();
    return Ok;
}

}  // namespace cratelens
