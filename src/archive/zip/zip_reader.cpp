#include "archive/zip/zip_reader.hpp"

#include <fcntl.h>
#include <isa-l/crc.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "archive/codecs/bzip2_blocks.hpp"
#include "archive/deflate/inflate_reader.hpp"
#include "archive/zip/zip_decryption.hpp"
#include "archive/zip/zip_methods.hpp"
#include "archive/zip/zip_unicode_path.hpp"
#include "common/buffered_reader.hpp"
#include "common/byte_cursor.hpp"
#include "common/path.hpp"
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

Error formatError() { return Error("zip: not a valid zip file"); }
Error truncatedDirectoryError() { return Error("zip: truncated central directory"); }

// The central directory is read through a buffer of this size.
constexpr size_t kDirectoryBuffer = 256 * 1024;

// One entry's data: the raw range, inflated when deflated or decoded by its
// method's decoder, never more than the declared size, with the size and CRC-32 checked at the end.
// A stored entry is read from any offset of its data straight from the file
// (see restartNear); its CRC-32 can then not be checked, as it covers the
// bytes before the offset too: the data are the file's own bytes, and their
// size is still checked.
constexpr std::uint16_t kZipBzip2 = 12;  // the method number

// An entry's stored bytes, read at any offset of them.
class ZipEntryBytes final : public PositionedSource {
public:
    ZipEntryBytes(ZipParts& parts, std::uint64_t start, std::uint64_t size) : parts_(parts), start_(start), size_(size) {}
    Result<std::uint64_t> size() override { return size_; }
    Status preadExact(std::span<char> buf, std::uint64_t offset) override {
        if (offset > size_ || buf.size() > size_ - offset) return Error("zip: entry data ends early");
        return parts_.preadExact(buf, start_ + offset);
    }

private:
    ZipParts& parts_;
    std::uint64_t start_, size_;
};

class ZipEntryStream final : public FileReader, public Restartable {
public:
    ZipEntryStream(ZipParts& parts, std::uint64_t dataStart, const ZipEntry& entry)
        : raw_(parts, dataStart, dataStart + entry.compressedSize),
          parts_(parts),
          dataStart_(dataStart),
          declared_(entry.uncompressedSize),
          expectedCrc_(entry.crc32) {
        seekable_ = entry.method == 0 && entry.compressedSize == entry.uncompressedSize && !entry.encrypted();
    }

    // The decryption (for an encrypted entry) and the decompressor over the
    // stored bytes. The password is checked here, before any data are given.
    Status prepare(const ZipEntry& entry, const ArchivePassword& password) {
        Reader* stored = &raw_;
        ZipEntry compressed = entry;
        if (entry.encrypted()) {
            auto decrypt = openZipDecryption(entry, raw_, password);
            if (!decrypt) return decrypt.takeError();
            decrypt_ = std::move(*decrypt);
            stored = decrypt_.get();
            compressed.compressedSize = raw_.left() - (entry.aesStrength ? 10 : 0);
            // AE-2 stores no CRC: its authentication code stands for it.
            crcFromStart_ = !(entry.aesStrength != 0 && entry.aesVersion == 2);
        }
        if (entry.method == 8) {
            inflater_ = std::make_unique<InflateReader>(*stored);
        } else if (entry.method == kZipBzip2 && !entry.encrypted()) {
            // BZip2 blocks are decoded on two threads, read straight from the archive.
            entryBytes_ = std::make_unique<ZipEntryBytes>(parts_, dataStart_, entry.compressedSize);
            decoder_ = std::make_unique<Bzip2BlockReader>(*entryBytes_, "zip");
        } else if (hasMethodDecoder(entry.method)) {
            auto decoder = openMethodDecoder(compressed, *stored);
            if (!decoder) return decoder.takeError();
            decoder_ = std::move(*decoder);
        }
        return Ok;
    }

    Restartable* restartable() override { return seekable_ ? this : nullptr; }
    Result<std::uint64_t> restartNear(std::uint64_t offset) override {
        if (failed_) return *failed_;
        offset = std::min(offset, declared_);
        if (offset == produced_) return offset;
        raw_.moveTo(dataStart_ + offset);
        produced_ = offset;
        crcFromStart_ = offset == 0;
        crc_ = 0;
        done_ = false;
        return offset;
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
        decoder_.reset();
        decrypt_.reset();
        done_ = true;
        return Ok;
    }

private:
    Reader& source() {
        if (inflater_) return *inflater_;
        if (decoder_) return *decoder_;
        if (decrypt_) return *decrypt_;
        return raw_;
    }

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
        } else if (decoder_) {
            char probe[1];
            auto n = decoder_->read(probe);
            if (!n) return fail(n.takeError());
            more = *n > 0;
        } else if (!decrypt_) {
            more = raw_.left() > 0;
        }
        // Encrypted data are read to their end, where AES checks its code.
        if (decrypt_ && !more) {
            char probe[1];
            auto n = decrypt_->read(probe);
            if (!n) return fail(n.takeError());
            more = *n > 0;
        }
        if (more) return fail(Error("zip: entry data is longer than its declared size"));
        if (produced_ != declared_) return fail(Error("zip: entry data is shorter than its declared size"));
        std::uint32_t crc = inflater_ ? inflater_->crc32() : crc_;
        if (crcFromStart_ && crc != expectedCrc_) return fail(Error("zip: checksum error"));
        done_ = true;
        return size_t{0};
    }

    ZipRangeReader raw_;
    ZipParts& parts_;
    std::uint64_t dataStart_;
    bool seekable_ = false;
    bool crcFromStart_ = true;  // the CRC covers every byte given since the data's start
    std::unique_ptr<InflateReader> inflater_;
    std::unique_ptr<ZipEntryBytes> entryBytes_;  // what a BZip2 decoder reads; it goes first
    std::unique_ptr<Reader> decoder_;
    std::unique_ptr<Reader> decrypt_;  // between the stored bytes and the decompressor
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

// Where the central directory lies, as the end record (or its ZIP64 form) says.
struct DirectoryPlace {
    std::uint64_t diskNumber = 0;
    std::uint64_t directoryDisk = 0;
    std::uint64_t recordsOnDisk = 0;
    std::uint64_t records = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;  // as recorded: data prepended to the archive is not counted
    std::uint64_t end = 0;     // the directory ends before this: the (ZIP64) end record
    bool zip64 = false;
};

// The end record lies in the last 22 + 65535 bytes; the last signature whose
// comment fits in the file is taken.
Result<DirectoryPlace> findEndRecord(ZipParts& file, std::uint64_t size) {
    if (size < kEndLen) return formatError();
    std::uint64_t tailLen = std::min<std::uint64_t>(size, kEndLen + kMaxCommentLen);
    std::uint64_t tailStart = size - tailLen;
    std::vector<char> tail(static_cast<size_t>(tailLen));
    if (auto err = file.preadExact(tail, tailStart)) return *err;
    for (size_t i = tail.size() - kEndLen + 1; i-- > 0;) {
        ByteCursor record(std::span<const char>(tail).subspan(i));
        if (record.u32() != kEndSig) continue;
        DirectoryPlace where;
        where.diskNumber = record.u16();
        where.directoryDisk = record.u16();
        where.recordsOnDisk = record.u16();
        where.records = record.u16();
        where.size = record.u32();
        where.offset = record.u32();
        const size_t commentLen = record.u16();
        if (commentLen > record.remaining()) continue;
        where.end = tailStart + i;
        return where;
    }
    return formatError();
}

struct Zip64Locator {
    std::uint32_t recordDisk = 0;
    std::uint64_t recordPos = 0;  // in its part
    std::uint32_t disks = 0;      // the parts of the set
};

// The ZIP64 locator right before the end record, when there is one.
Result<std::optional<Zip64Locator>> readZip64Locator(ZipParts& file, const DirectoryPlace& where) {
    if (where.end < kZip64LocatorLen) return std::optional<Zip64Locator>();
    char loc[kZip64LocatorLen];
    if (auto err = file.preadExact(loc, where.end - kZip64LocatorLen)) return *err;
    ByteCursor locator{std::span<const char>(loc)};
    if (locator.u32() != kZip64LocatorSig) return std::optional<Zip64Locator>();
    Zip64Locator l;
    l.recordDisk = locator.u32();
    l.recordPos = locator.u64();
    l.disks = locator.u32();
    return std::optional<Zip64Locator>(l);
}

// The ZIP64 locator points at the ZIP64 end record, whose values replace
// those of the end record.
Status readZip64EndRecord(ZipParts& file, DirectoryPlace& where) {
    auto found = readZip64Locator(file, where);
    if (!found) return found.takeError();
    if (!*found) return Ok;
    const std::uint64_t locatorPos = where.end - kZip64LocatorLen;
    auto recordAt = file.offsetOf((*found)->recordDisk, (*found)->recordPos);
    if (!recordAt) return Error("zip: invalid zip64 end of central directory record");
    const std::uint64_t recordPos = *recordAt;
    char rec[kZip64EndLen];
    ByteCursor record{std::span<const char>(rec)};
    bool valid = recordPos <= locatorPos && locatorPos - recordPos >= kZip64EndLen &&
                 !file.preadExact(rec, recordPos) && record.u32() == kZip64EndSig;
    if (!valid) {
        if (where.records == 0xFFFF || where.size == 0xFFFFFFFF || where.offset == 0xFFFFFFFF)
            return Error("zip: invalid zip64 end of central directory record");
        return Ok;
    }
    record.skip(12);  // the record's size, the versions made by and needed
    where.zip64 = true;
    where.diskNumber = record.u32();
    where.directoryDisk = record.u32();
    where.recordsOnDisk = record.u64();
    where.records = record.u64();
    where.size = record.u64();
    where.offset = record.u64();
    where.end = recordPos;
    return Ok;
}

// Data prepended to the archive (a self-extractor) shifts every offset; it
// shows as a gap between where the directory says it is and where it ends.
// Gives the length of that data (0 when there is none).
Result<std::uint64_t> prefixLength(ZipParts& file, const DirectoryPlace& where) {
    std::uint64_t gap = where.end - where.size - where.offset;
    if (gap == 0 || where.size < 4) return std::uint64_t{0};
    char sig[4];
    if (auto err = file.preadExact(sig, where.offset)) return *err;
    if (ByteCursor(std::span<const char>(sig)).u32() == kCentralHeaderSig) return std::uint64_t{0};
    if (auto err = file.preadExact(sig, where.offset + gap)) return *err;
    if (ByteCursor(std::span<const char>(sig)).u32() == kCentralHeaderSig) return gap;
    return std::uint64_t{0};
}

// The ZIP64 extra field holds the 64-bit values of the saturated 32-bit
// fields, in their order. A saturated size without its value is taken as it
// stands (archivers without ZIP64 write such sizes); gives false when the
// offset or the disk is saturated without its value.
bool applyZip64Extra(std::span<const char> extraField, ZipEntry& e, std::uint32_t& startDisk) {
    bool needU = e.uncompressedSize == 0xFFFFFFFF;
    bool needC = e.compressedSize == 0xFFFFFFFF;
    bool needO = e.localHeaderOffset == 0xFFFFFFFF;
    bool needD = startDisk == 0xFFFF;
    ByteCursor extra(extraField);
    while (extra.remaining() >= 4) {
        const std::uint16_t id = extra.u16();
        const size_t len = extra.u16();
        if (len > extra.remaining()) break;
        ByteCursor f = extra.sub(len);
        if (id != 0x0001) continue;
        auto next = [&f](bool& need, auto& out, size_t width) {
            if (!need || f.remaining() < width) return;
            out = static_cast<std::remove_reference_t<decltype(out)>>(width == 8 ? f.u64() : f.u32());
            need = false;
        };
        next(needU, e.uncompressedSize, 8);
        next(needC, e.compressedSize, 8);
        next(needO, e.localHeaderOffset, 8);
        next(needD, startDisk, 4);
    }
    return !needO && !needD;
}

// One central directory header with its name, extra field and comment;
// nullopt where the directory's headers end (another signature). The local
// header's offset is made one in all the parts.
Result<std::optional<ZipEntry>> readCentralHeader(BufferedReader& directory, size_t number, const ZipParts& parts) {
    auto fixed = directory.take(kCentralHeaderLen);
    if (!fixed) return fixed.takeError();
    if (fixed->size() < kCentralHeaderLen) return truncatedDirectoryError();
    ByteCursor h(*fixed);
    if (h.u32() != kCentralHeaderSig) return std::optional<ZipEntry>();
    ZipEntry e;
    e.creatorSystem = static_cast<std::uint8_t>(h.u16() >> 8);  // version made by
    h.skip(2);                                                   // version needed
    e.flags = h.u16();
    e.method = h.u16();
    e.modTime = h.u16();
    e.modDate = h.u16();
    e.crc32 = h.u32();
    e.compressedSize = h.u32();
    e.uncompressedSize = h.u32();
    const size_t nameLen = h.u16();
    const size_t extraLen = h.u16();
    const size_t commentLen = h.u16();
    std::uint32_t startDisk = h.u16();
    h.skip(2);  // internal attributes
    e.externalAttributes = h.u32();
    e.localHeaderOffset = h.u32();

    auto rest = directory.take(nameLen + extraLen + commentLen);
    if (!rest) return rest.takeError();
    if (rest->size() < nameLen + extraLen + commentLen) return truncatedDirectoryError();
    e.name.assign(rest->data(), nameLen);
    if (e.name.find('\0') != std::string::npos)
        return Error(fmt::format("zip: entry {} has a NUL byte in its name", number));
    if (!applyZip64Extra(rest->subspan(nameLen, extraLen), e, startDisk)) return formatError();
    if (!e.utf8Name()) e.unicodePath = unicodePathField(rest->subspan(nameLen, extraLen), e.name);
    if (e.method == 99 && e.encrypted()) {
        if (auto aes = findZipAesField(rest->subspan(nameLen, extraLen))) {
            e.aesStrength = aes->strength;
            e.aesVersion = aes->version;
            e.method = aes->method;
        }
    }
    // Past its part's end is left to the checks of the whole directory.
    if (startDisk >= parts.count() || e.localHeaderOffset > UINT64_MAX - parts.partStart(startDisk))
        return Error(fmt::format("zip: entry {} lies on a part the set does not have", number));
    e.localHeaderOffset += parts.partStart(startDisk);
    return std::optional<ZipEntry>(std::move(e));
}

// The central directory's headers, one after another until its end or another
// signature; every offset is moved past the prepended data.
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
    return open(ZipParts(std::move(file)));
}

Result<std::unique_ptr<ZipReader>> ZipReader::open(ZipParts parts) {
    auto reader = std::make_unique<ZipReader>(std::move(parts));
    if (auto err = reader->readDirectory()) return *err;
    return reader;
}

// Where the directory lies, checked: inside the file (or the parts), its
// offset one in all the parts.
struct ZipDirectoryWalk::Place {
    DirectoryPlace where;
    std::uint64_t prefix = 0;
    const ZipParts* parts = nullptr;
};

ZipDirectoryWalk::ZipDirectoryWalk(ZipParts& parts, const Place& place)
    : where_(std::make_unique<Place>(place)),
      range_(std::make_unique<ZipRangeReader>(parts, place.where.offset + place.prefix,
                                               place.where.offset + place.prefix + place.where.size)),
      directory_(std::make_unique<BufferedReader>(*range_, kDirectoryBuffer)),
      dataEnd_(place.where.offset + place.prefix) {}

ZipDirectoryWalk::~ZipDirectoryWalk() = default;

Result<std::unique_ptr<ZipDirectoryWalk>> ZipDirectoryWalk::start(ZipParts& file) {
    auto where = findEndRecord(file, file.size());
    if (!where) return where.takeError();
    // The end record (or the ZIP64 locator) says how many parts the set has:
    // the one it lies in is the last.
    auto locator = readZip64Locator(file, *where);
    if (!locator) return locator.takeError();
    const std::uint64_t parts = *locator ? std::max<std::uint64_t>((*locator)->disks, 1) : where->diskNumber + 1;
    if (parts > 1 && file.count() == 1) {
        const std::uint64_t lastStart = file.partStart(0);
        if (auto err = file.findEarlierParts(parts)) return *err;
        where->end += file.partStart(file.count() - 1) - lastStart;
    }
    if (auto err = readZip64EndRecord(file, *where)) return *err;
    if (parts != file.count() || where->diskNumber + 1 != parts)
        return Error("zip: the end record's part numbers do not match the set");
    if (parts == 1 && (where->directoryDisk != 0 || where->recordsOnDisk != where->records))
        return formatError();
    auto offset = file.offsetOf(where->directoryDisk, where->offset);
    if (!offset) return Error("zip: central directory lies outside the file");
    where->offset = *offset;
    if (where->size > where->end || where->offset > where->end - where->size)
        return Error("zip: central directory lies outside the file");
    std::uint64_t prefix = 0;
    if (parts == 1) {
        auto length = prefixLength(file, *where);
        if (!length) return length.takeError();
        prefix = *length;
    }
    auto walk = std::unique_ptr<ZipDirectoryWalk>(new ZipDirectoryWalk(file, Place{*where, prefix, &file}));
    walk->spans_.reserve(
        static_cast<size_t>(std::min<std::uint64_t>(where->records, where->size / kCentralHeaderLen)));
    return walk;
}

std::uint64_t ZipDirectoryWalk::expectedCount() const {
    return std::min<std::uint64_t>(where_->where.records, where_->where.size / kCentralHeaderLen);
}

Result<std::optional<const ZipEntry*>> ZipDirectoryWalk::next() {
    if (ended_) return std::optional<const ZipEntry*>();
    if (where_->where.size - directory_->position() >= 4) {
        auto entry = readCentralHeader(*directory_, spans_.size() + 1, *where_->parts);
        if (!entry) return entry.takeError();
        if (*entry) {
            current_ = std::move(**entry);
            current_.localHeaderOffset += where_->prefix;
            // Only the entry's place is kept, for the checks at the end.
            const std::uint64_t fixed = kLocalHeaderLen + current_.name.size();
            spans_.push_back({current_.localHeaderOffset, fixed, current_.compressedSize, spans_.size()});
            return std::optional<const ZipEntry*>(&current_);
        }
    }
    if (auto err = finish()) return *err;
    ended_ = true;
    return std::optional<const ZipEntry*>();
}

// The count of the end record must agree (modulo 65536 without ZIP64, where
// archivers wrap it). Then every entry's header, name and data lie before the
// central directory, and no two overlap (overlapping entries are how some
// hostile archives multiply their data). Records that name the very same local
// header, with names and data of the same lengths, are one entry's data listed
// twice, as some archivers write them: each is kept. The local extra field's
// length is unknown here, so the header is counted at its least. Each entry
// learns where the next one begins.
Status ZipDirectoryWalk::finish() {
    const std::uint64_t found = spans_.size();
    if (where_->where.zip64 ? found != where_->where.records : (found & 0xFFFF) != where_->where.records)
        return formatError();
    for (Span& s : spans_) {
        if (s.start > dataEnd_ || dataEnd_ - s.start < s.end || dataEnd_ - s.start - s.end < s.compressed)
            return Error(fmt::format("zip: data of entry {} lies outside the file", s.index + 1));
        s.end = s.start + s.end + s.compressed;
    }
    std::sort(spans_.begin(), spans_.end(),
              [](const Span& a, const Span& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
    for (size_t i = 0; i < spans_.size();) {
        size_t same = i + 1;  // past the records of this very span
        while (same < spans_.size() && spans_[same].start == spans_[i].start && spans_[same].end == spans_[i].end)
            ++same;
        const std::uint64_t next = same < spans_.size() ? spans_[same].start : dataEnd_;
        if (spans_[i].end > next) return Error("zip: entries overlap");
        for (; i < same; ++i) spans_[i].compressed = next;  // from here on: where the entry's data must end
    }
    // Back in directory order, so that an entry's limit is found by its number.
    std::sort(spans_.begin(), spans_.end(), [](const Span& a, const Span& b) { return a.index < b.index; });
    return Ok;
}

Result<std::uint64_t> ZipDirectoryWalk::dataLimit(size_t index) {
    for (;;) {
        auto more = next();
        if (!more) return more.takeError();
        if (!*more) break;
    }
    if (index >= spans_.size()) return Error("zip: no such entry");
    return spans_[index].compressed;
}

Status ZipReader::readDirectory() {
    auto walk = ZipDirectoryWalk::start(parts_);
    if (!walk) return walk.takeError();
    entries_.reserve(static_cast<size_t>((*walk)->expectedCount()));
    for (;;) {
        auto entry = (*walk)->next();
        if (!entry) return entry.takeError();
        if (!*entry) break;
        entries_.push_back(***entry);
    }
    for (const auto& s : (*walk)->spans_) entries_[s.index].dataLimit = s.compressed;
    return Ok;
}

Result<std::unique_ptr<FileReader>> ZipReader::openEntry(const ZipEntry& entry, const ArchivePassword& password) {
    if (entry.encrypted() && (entry.flags & 0x40)) return Error("zip: strong encryption is not supported");
    // Nothing stored and nothing declared: an empty stream whatever the method
    // (directory entries).
    if (entry.compressedSize == 0 && entry.uncompressedSize == 0) return std::unique_ptr<FileReader>(new EmptyStream);
    if (entry.method != 0 && entry.method != 8 && !hasMethodDecoder(entry.method))
        return Error(fmt::format("zip: unsupported compression method {} ({})", entry.method, zipMethodName(entry.method)));

    char h[kLocalHeaderLen];
    if (auto err = parts_.preadExact(h, entry.localHeaderOffset)) return *err;
    ByteCursor local{std::span<const char>(h)};
    if (local.u32() != kLocalHeaderSig) return formatError();
    local.skip(22);  // versions, flags, method, time, CRC and sizes: the central header's are used
    const std::uint64_t nameLen = local.u16();
    const std::uint64_t extraLen = local.u16();
    std::uint64_t dataStart = entry.localHeaderOffset + kLocalHeaderLen + nameLen + extraLen;
    if (dataStart > entry.dataLimit || entry.dataLimit - dataStart < entry.compressedSize)
        return Error("zip: entry data overlaps the next entry or lies outside the file");
    auto stream = std::make_unique<ZipEntryStream>(parts_, dataStart, entry);
    if (auto err = stream->prepare(entry, password)) return *err;
    return std::unique_ptr<FileReader>(std::move(stream));
}

}  // namespace cratelens
