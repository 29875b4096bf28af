#include "archive/zip/zip_reader.hpp"

#include <fcntl.h>
#include <isa-l/crc.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "archive/deflate/inflate_reader.hpp"
#include "archive/openers.hpp"
#include "common/path.hpp"
#include "common/run_mode.hpp"
#include "common/time.hpp"

namespace cratelens {

namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;

constexpr size_t kLocalHeaderLen = 30;
constexpr size_t kCentralHeaderLen = 46;
constexpr size_t kEndLen = 22;
constexpr size_t kZip64EndLen = 56;
constexpr size_t kZip64LocatorLen = 20;
constexpr size_t kMaxCommentLen = 0xFFFF;

std::uint16_t le16(const char* p) {
    auto u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(u[0] | (u[1] << 8));
}
std::uint32_t le32(const char* p) {
    auto u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint32_t>(u[0]) | (static_cast<std::uint32_t>(u[1]) << 8) |
           (static_cast<std::uint32_t>(u[2]) << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}
std::uint64_t le64(const char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

Error formatError() { return Error("zip: not a valid zip file"); }

// Reads exactly buf.size() bytes at offset; a short read is a format error
// (the file ended where the directory said there was more).
Status preadExact(File& file, std::span<char> buf, std::uint64_t offset) {
    size_t done = 0;
    while (done < buf.size()) {
        auto n = file.pread(buf.subspan(done), offset + done);
        if (!n) return n.error();
        if (*n == 0) return Error("zip: unexpected end of file");
        done += *n;
    }
    return Ok;
}

// Walks a byte range of the file with a buffer, handing out whole records.
class RangeCursor {
public:
    RangeCursor(File& file, std::uint64_t begin, std::uint64_t end) : file_(file), pos_(begin), end_(end) {}

    std::uint64_t left() const { return end_ - pos_ + (buf_.size() - at_); }

    // The next n bytes, valid until the next call; a format error if the range ends first.
    Result<const char*> take(size_t n) {
        if (buf_.size() - at_ < n) {
            if (left() < n) return Error("zip: truncated central directory");
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at_));
            at_ = 0;
            size_t want = static_cast<size_t>(std::min<std::uint64_t>(end_ - pos_, std::max(n, kChunk)));
            size_t old = buf_.size();
            buf_.resize(old + want);
            if (auto err = preadExact(file_, {buf_.data() + old, want}, pos_)) return *err;
            pos_ += want;
        }
        const char* p = buf_.data() + at_;
        at_ += n;
        return p;
    }

private:
    static constexpr size_t kChunk = 256 * 1024;
    File& file_;
    std::uint64_t pos_;
    std::uint64_t end_;
    std::vector<char> buf_;
    size_t at_ = 0;
};

// The bytes [pos, end) of the file, read with pread so that several streams
// may share the descriptor.
class FileRangeReader : public Reader {
public:
    FileRangeReader(File& file, std::uint64_t pos, std::uint64_t end) : file_(file), pos_(pos), end_(end) {}
    std::uint64_t left() const { return end_ - pos_; }
    Result<size_t> read(std::span<char> buf) override {
        size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), end_ - pos_));
        if (want == 0) return size_t{0};
        auto n = file_.pread(buf.first(want), pos_);
        if (!n) return n.error();
        if (*n == 0) return Error("zip: unexpected end of file");
        pos_ += *n;
        return *n;
    }

private:
    File& file_;
    std::uint64_t pos_;
    std::uint64_t end_;
};

// One entry's data: the raw range, inflated when deflated, never more than the
// declared size, with the size and CRC-32 checked at the end.
class ZipEntryStream final : public FileReader {
public:
    ZipEntryStream(File& file, std::uint64_t dataStart, const ZipEntry& entry)
        : raw_(file, dataStart, dataStart + entry.compressedSize),
          declared_(entry.uncompressedSize),
          expectedCrc_(entry.crc32) {
        if (entry.method == 8) inflater_ = std::make_unique<InflateReader>(raw_);
    }

    Result<size_t> read(std::span<char> buf) override {
        if (failed_) return *failed_;
        if (done_ || buf.empty()) return size_t{0};
        std::uint64_t left = declared_ - produced_;
        if (left == 0) return finish();
        size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), left));
        auto n = source().read(buf.first(want));
        if (!n) return fail(n.takeError());
        if (*n == 0) return finish();
        produced_ += *n;
        if (!inflater_) crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(buf.data()), *n);
        return *n;
    }

    Status close() override {
        inflater_.reset();
        done_ = true;
        return Ok;
    }

private:
    Reader& source() { return inflater_ ? static_cast<Reader&>(*inflater_) : static_cast<Reader&>(raw_); }

    Result<size_t> fail(Error e) {
        failed_ = e;
        return e;
    }

    // The declared size was reached or the data ended: anything more is cut
    // with an error, and the size and checksum must agree.
    Result<size_t> finish() {
        bool more = false;
        if (inflater_) {
            if (!inflater_->finished()) {
                char probe[1];
                auto n = inflater_->read(probe);
                if (!n) return fail(n.takeError());
                more = *n > 0;
            }
        } else {
            more = raw_.left() > 0;
        }
        if (more) return fail(Error("zip: entry data is longer than its declared size"));
        if (produced_ != declared_) return fail(Error("zip: entry data is shorter than its declared size"));
        std::uint32_t crc = inflater_ ? inflater_->crc32() : crc_;
        if (crc != expectedCrc_) return fail(Error("zip: checksum error"));
        done_ = true;
        return size_t{0};
    }

    FileRangeReader raw_;
    std::unique_ptr<InflateReader> inflater_;
    std::uint64_t declared_;
    std::uint64_t produced_ = 0;
    std::uint32_t expectedCrc_;
    std::uint32_t crc_ = 0;
    bool done_ = false;
    std::optional<Error> failed_;
};

// A stream of no bytes (an entry with nothing stored).
class EmptyStream final : public FileReader {
public:
    Result<size_t> read(std::span<char>) override { return size_t{0}; }
    Status close() override { return Ok; }
};

std::string methodName(std::uint16_t method) {
    switch (method) {
        case 1: return "shrink";
        case 6: return "implode";
        case 9: return "deflate64";
        case 12: return "bzip2";
        case 14: return "lzma";
        case 93: return "zstd";
        case 95: return "xz";
        case 96: return "jpeg";
        case 97: return "wavpack";
        case 98: return "ppmd";
        case 99: return "aes";
        default: return "unknown";
    }
}

}  // namespace

bool ZipEntry::isDir() const {
    if (!name.empty() && name.back() == '/') return true;
    switch (creatorSystem) {
        case 0:
        case 11:
        case 14: return (externalAttributes & 0x10) != 0;
        case 3:
        case 19: return ((externalAttributes >> 16) & 0xF000) == 0x4000;
        default: return false;
    }
}

std::string ZipEntry::modTimeText() const {
    unsigned year = (modDate >> 9) + 1980, month = (modDate >> 5) & 0x0F, day = modDate & 0x1F;
    unsigned hour = modTime >> 11, minute = (modTime >> 5) & 0x3F, second = (modTime & 0x1F) * 2;
    static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Fields in their usual ranges are written directly (the common case, and
    // listings can hold many entries); the rest carry through the calendar.
    if (month >= 1 && month <= 12 && day >= 1 && day <= kDays[month - 1] && (month != 2 || day <= 28 || leap) &&
        hour < 24 && minute < 60 && second < 60) {
        char buf[20];
        auto two = [&](char* p, unsigned v) {
            p[0] = static_cast<char>('0' + v / 10);
            p[1] = static_cast<char>('0' + v % 10);
        };
        two(buf, year / 100);
        two(buf + 2, year % 100);
        buf[4] = '-';
        two(buf + 5, month);
        buf[7] = '-';
        two(buf + 8, day);
        buf[10] = ' ';
        two(buf + 11, hour);
        buf[13] = ':';
        two(buf + 14, minute);
        buf[16] = ':';
        two(buf + 17, second);
        return std::string(buf, 19);
    }
    return formatCivil((modDate >> 9) + 1980, (modDate >> 5) & 0x0F, modDate & 0x1F, modTime >> 11,
                       (modTime >> 5) & 0x3F, (modTime & 0x1F) * 2);
}

Result<std::unique_ptr<ZipReader>> ZipReader::open(const std::string& path) {
    // Non-blocking so that a named pipe cannot hold the request; it has no data
    // and fails as "not a valid zip file" below.
    auto file = File::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!file) return file.takeError();
    return open(std::move(*file));
}

Result<std::unique_ptr<ZipReader>> ZipReader::open(File file) {
    auto size = file.size();
    if (!size) return size.takeError();
    auto reader = std::make_unique<ZipReader>(std::move(file), *size);
    if (auto err = reader->readDirectory()) return *err;
    return reader;
}

Status ZipReader::readDirectory() {
    if (size_ < kEndLen) return formatError();

    // The end record lies in the last 22 + 65535 bytes; the last signature
    // whose comment fits in the file is taken.
    std::uint64_t tailLen = std::min<std::uint64_t>(size_, kEndLen + kMaxCommentLen);
    std::uint64_t tailStart = size_ - tailLen;
    std::vector<char> tail(static_cast<size_t>(tailLen));
    if (auto err = preadExact(file_, tail, tailStart)) return err;
    std::optional<size_t> endAt;
    for (size_t i = tail.size() - kEndLen + 1; i-- > 0;) {
        if (le32(&tail[i]) != kEndSig) continue;
        if (i + kEndLen + le16(&tail[i + 20]) <= tail.size()) {
            endAt = i;
            break;
        }
    }
    if (!endAt) return formatError();
    const char* end = &tail[*endAt];
    std::uint64_t endPos = tailStart + *endAt;

    std::uint64_t diskNumber = le16(end + 4);
    std::uint64_t directoryDisk = le16(end + 6);
    std::uint64_t recordsOnDisk = le16(end + 8);
    std::uint64_t records = le16(end + 10);
    std::uint64_t directorySize = le32(end + 12);
    std::uint64_t directoryOffset = le32(end + 16);
    std::uint64_t directoryEnd = endPos;
    bool zip64 = false;

    // A ZIP64 locator right before the end record points at the ZIP64 end record.
    if (endPos >= kZip64LocatorLen) {
        char loc[kZip64LocatorLen];
        if (auto err = preadExact(file_, loc, endPos - kZip64LocatorLen)) return err;
        if (le32(loc) == kZip64LocatorSig) {
            if (le32(loc + 16) > 1 || le32(loc + 4) != 0) return Error("zip: multi-disk archives are not supported");
            std::uint64_t recordPos = le64(loc + 8);
            std::uint64_t locatorPos = endPos - kZip64LocatorLen;
            char rec[kZip64EndLen];
            bool valid = recordPos <= locatorPos && locatorPos - recordPos >= kZip64EndLen &&
                         !preadExact(file_, rec, recordPos) && le32(rec) == kZip64EndSig;
            if (valid) {
                zip64 = true;
                diskNumber = le32(rec + 16);
                directoryDisk = le32(rec + 20);
                recordsOnDisk = le64(rec + 24);
                records = le64(rec + 32);
                directorySize = le64(rec + 40);
                directoryOffset = le64(rec + 48);
                directoryEnd = recordPos;
            } else if (records == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
                return Error("zip: invalid zip64 end of central directory record");
            }
        }
    }
    if (diskNumber != 0 || directoryDisk != 0 || recordsOnDisk != records)
        return Error("zip: multi-disk archives are not supported");
    if (directorySize > directoryEnd || directoryOffset > directoryEnd - directorySize)
        return Error("zip: central directory lies outside the file");

    // Data prepended to the archive (a self-extractor) shifts every offset; it
    // shows as a gap between where the directory says it is and where it ends.
    std::uint64_t base = 0;
    std::uint64_t gap = directoryEnd - directorySize - directoryOffset;
    if (gap > 0 && directorySize >= 4) {
        char sig[4];
        if (auto err = preadExact(file_, sig, directoryOffset)) return err;
        if (le32(sig) != kCentralHeaderSig) {
            if (auto err = preadExact(file_, sig, directoryOffset + gap)) return err;
            if (le32(sig) == kCentralHeaderSig) base = gap;
        }
    }
    std::uint64_t directoryStart = directoryOffset + base;
    dataEnd_ = directoryStart;

    RangeCursor cursor(file_, directoryStart, directoryStart + directorySize);
    entries_.reserve(static_cast<size_t>(std::min<std::uint64_t>(records, directorySize / kCentralHeaderLen)));
    while (cursor.left() >= 4) {
        auto hdr = cursor.take(kCentralHeaderLen);
        if (!hdr) {
            if (cursor.left() >= 4) return hdr.takeError();
            break;
        }
        const char* h = *hdr;
        if (le32(h) != kCentralHeaderSig) break;
        ZipEntry e;
        e.creatorSystem = static_cast<std::uint8_t>(le16(h + 4) >> 8);
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.modTime = le16(h + 12);
        e.modDate = le16(h + 14);
        e.crc32 = le32(h + 16);
        e.compressedSize = le32(h + 20);
        e.uncompressedSize = le32(h + 24);
        size_t nameLen = le16(h + 28);
        size_t extraLen = le16(h + 30);
        size_t commentLen = le16(h + 32);
        std::uint32_t startDisk = le16(h + 34);
        e.externalAttributes = le32(h + 38);
        e.localHeaderOffset = le32(h + 42);

        auto rest = cursor.take(nameLen + extraLen + commentLen);
        if (!rest) return rest.takeError();
        const char* r = *rest;
        e.name.assign(r, nameLen);
        if (e.name.find('\0') != std::string::npos)
            return Error(fmt::format("zip: entry {} has a NUL byte in its name", entries_.size() + 1));

        // ZIP64 extra field: the 64-bit values of the saturated fields, in order.
        bool needU = e.uncompressedSize == 0xFFFFFFFF;
        bool needC = e.compressedSize == 0xFFFFFFFF;
        bool needO = e.localHeaderOffset == 0xFFFFFFFF;
        bool needD = startDisk == 0xFFFF;
        const char* extra = r + nameLen;
        for (size_t at = 0; at + 4 <= extraLen;) {
            std::uint16_t id = le16(extra + at);
            size_t len = le16(extra + at + 2);
            at += 4;
            if (len > extraLen - at) break;
            if (id == 0x0001) {
                const char* f = extra + at;
                size_t fl = len;
                auto next64 = [&](std::uint64_t& out) {
                    if (fl < 8) return false;
                    out = le64(f);
                    f += 8;
                    fl -= 8;
                    return true;
                };
                if (needU && next64(e.uncompressedSize)) needU = false;
                if (needC && next64(e.compressedSize)) needC = false;
                if (needO && next64(e.localHeaderOffset)) needO = false;
                if (needD && fl >= 4) {
                    startDisk = le32(f);
                    needD = false;
                }
            }
            at += len;
        }
        // A saturated field without its ZIP64 value is only valid when the
        // 32-bit value is the real one, which an archiver without ZIP64 may
        // write for sizes; an offset or disk must come from the extra field.
        if (needO || needD) return formatError();
        if (startDisk != 0) return Error("zip: multi-disk archives are not supported");
        e.localHeaderOffset += base;
        entries_.push_back(std::move(e));
    }

    // The count of the end record must agree (modulo 65536 without ZIP64,
    // where archivers wrap it).
    std::uint64_t found = entries_.size();
    if (zip64 ? found != records : (found & 0xFFFF) != records) return formatError();

    // Every entry's header, name and data lie before the central directory, and
    // no two overlap (overlapping entries are how some hostile archives
    // multiply their data). The local extra field's length is unknown here, so
    // the header is counted at its least.
    struct Span {
        std::uint64_t start, end;
        size_t index;
    };
    std::vector<Span> spans;
    spans.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
        const ZipEntry& e = entries_[i];
        std::uint64_t fixed = kLocalHeaderLen + e.name.size();
        if (e.localHeaderOffset > dataEnd_ || dataEnd_ - e.localHeaderOffset < fixed ||
            dataEnd_ - e.localHeaderOffset - fixed < e.compressedSize)
            return Error(fmt::format("zip: data of entry {} lies outside the file", i + 1));
        spans.push_back({e.localHeaderOffset, e.localHeaderOffset + fixed + e.compressedSize, i});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    for (size_t i = 0; i < spans.size(); ++i) {
        std::uint64_t next = i + 1 < spans.size() ? spans[i + 1].start : dataEnd_;
        if (spans[i].end > next) return Error("zip: entries overlap");
        entries_[spans[i].index].dataLimit = next;
    }
    return Ok;
}

Result<std::unique_ptr<FileReader>> ZipReader::openEntry(const ZipEntry& entry) {
    if (entry.encrypted()) return Error("zip: encrypted entries are not supported");
    // Nothing stored and nothing declared: an empty stream whatever the method
    // (directory entries).
    if (entry.compressedSize == 0 && entry.uncompressedSize == 0) return std::unique_ptr<FileReader>(new EmptyStream);
    if (entry.method != 0 && entry.method != 8)
        return Error(fmt::format("zip: unsupported compression method {} ({})", entry.method, methodName(entry.method)));

    char h[kLocalHeaderLen];
    if (auto err = preadExact(file_, h, entry.localHeaderOffset)) return *err;
    if (le32(h) != kLocalHeaderSig) return formatError();
    std::uint64_t dataStart = entry.localHeaderOffset + kLocalHeaderLen + le16(h + 26) + le16(h + 28);
    if (dataStart > entry.dataLimit || entry.dataLimit - dataStart < entry.compressedSize)
        return Error("zip: entry data overlaps the next entry or lies outside the file");
    return std::unique_ptr<FileReader>(new ZipEntryStream(file_, dataStart, entry));
}

Result<std::unique_ptr<ZipReader>> openZipReaderWithFallback(const std::string& diskFilePath) {
    constexpr int kFlags = O_RDONLY | O_NONBLOCK;
    auto opened = [](Result<File> file) -> Result<std::unique_ptr<ZipReader>> {
        if (!file) return file.takeError();
        return ZipReader::open(std::move(*file));
    };
    auto reader = opened(openArchiveBeneath(diskFilePath, kFlags));
    if (reader || !IsDev || !reader.error().isNotFound()) return reader;
    return opened(openInWorkingDirectory(diskFilePath, kFlags));
}

}  // namespace cratelens
