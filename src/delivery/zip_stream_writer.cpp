/*
 * Turns entries into a ZIP byte stream that is never rewound, through a sink callback. Adding a
 * file emits its local header, copies its data stored or deflated while summing CRC and sizes,
 * then emits a data descriptor; a directory is a header alone. Output goes through one gathering
 * buffer, and the running offset counts bytes as they enter it, so recorded positions hold whether
 * or not the sink has them yet. Each completed entry leaves a record, and finishing replays these
 * as the central directory. Finishing must come last, since it alone writes the index and sends
 * the final gathered bytes.
 */
#include "delivery/zip_stream_writer.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>

#include "common/ascii.hpp"
#include "common/path.hpp"

namespace cratelens {

namespace {

// Written low byte first, so 0x04034b50 appears in the stream as 50 4b 03 04, "PK" followed by 3
// and 4.
constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kDataDescriptorSig = 0x08074b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEndSig = 0x06054b50;

constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr std::uint16_t kVersionDefault = 20;  // 2.0: deflate, directories
constexpr std::uint16_t kVersionZip64 = 45;    // 4.5: ZIP64
// The high byte 3 marks the attributes as Unix ones, which is why the upper half of externalAttrs
// carries a Unix mode.
constexpr std::uint16_t kMadeByUnix = 3 << 8;
constexpr std::uint16_t kExtraZip64 = 0x0001;
constexpr std::uint16_t kExtraTimestamp = 0x5455;

constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
constexpr std::uint16_t kMax16 = 0xFFFF;
// A known size up to this goes without ZIP64 fields in its local header:
// deflate's worst expansion (5 bytes per 64 KiB stored block) stays far below 4 GiB.
constexpr std::int64_t kSmallEntryLimit = 0xF0000000;

constexpr std::size_t kOutBufferSize = 256 * 1024;
constexpr std::size_t kPendingLimit = 64 * 1024;

// Builds a header in memory, low byte first whatever the host's byte order, because the shifts
// work on values and not on memory. Wider writes are made of narrower ones: u32(0x04034b50) gives
// u16(0x4b50), then u16(0x0403).
class ByteWriter {
public:
    void u8(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
    void u16(std::uint16_t v) {
        u8(v & 0xFF);
        u8(v >> 8);
    }
    void u32(std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    void u64(std::uint64_t v) {
        u32(v & kMax32);
        u32(static_cast<std::uint32_t>(v >> 32));
    }
    void text(std::string_view s) { bytes_.append(s); }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

struct DosTime {
    std::uint16_t time = 0;
    // Month and day count from 1, so an all-zero date would name no real day; the default is
    // 0x0021.
    std::uint16_t date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
};

// The MS-DOS fields hold local time, two-second steps, years 1980-2107.
DosTime dosTime(std::optional<std::int64_t> unixSeconds) {
    DosTime out;
    if (!unixSeconds) return out;
    const std::time_t t = static_cast<std::time_t>(*unixSeconds);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return out;
    const int year = tm.tm_year + 1900;
    if (year < 1980) return out;
    if (year > 2107) {
        out.date = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
        out.time = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
        return out;
    }
    // For 2024-05-17 13:45:31 the date is 44<<9 | 5<<5 | 17 = 0x58B1 and the time is 13<<11 |
    // 45<<5 | 15 = 0x6DAF. The odd second is lost: 31 / 2 gives 15, read back as 30.
    out.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    out.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    return out;
}

// The extended timestamp holds a signed 32-bit time: only times it can hold are written.
bool fitsTimestamp(std::optional<std::int64_t> t) {
    // False for an unknown time too, so callers may dereference the optional once this has
    // returned true.
    return t && *t >= std::numeric_limits<std::int32_t>::min() && *t <= std::numeric_limits<std::int32_t>::max();
}

// Takes 9 bytes: 4 of id and length, then the 5 counted by the length (one flag byte, four of
// time). The extra-field lengths in begin() and finish() add this 9 by hand and must change with
// it.
void timestampExtra(ByteWriter& w, std::int64_t t) {
    w.u16(kExtraTimestamp);
    w.u16(5);
    w.u8(1);  // modification time present
    w.u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(t)));
}

// The array size must equal the number of endings. A larger size would leave empty views at the
// end, and as every name ends with an empty string, isAlreadyCompressed() would then be true for
// all names. Endings must be lower case, since they are compared with a lower-cased name.
constexpr std::array<std::string_view, 52> kCompressedEndings{
    // pictures
    ".jpg", ".jpeg", ".png", ".gif", ".webp", ".heic", ".heif", ".avif", ".jxl",
    // video
    ".mp4", ".m4v", ".mkv", ".webm", ".mov", ".avi", ".wmv", ".flv", ".mpg", ".mpeg", ".3gp", ".ts",
    // audio
    ".mp3", ".m4a", ".aac", ".ogg", ".oga", ".opus", ".flac", ".wma",
    // archives and compressed files
    ".zip", ".7z", ".rar", ".gz", ".tgz", ".bz2", ".tbz2", ".xz", ".txz", ".zst", ".lz4", ".lzma", ".cab", ".jar",
    ".apk",
    // packed documents
    ".docx", ".xlsx", ".pptx", ".odt", ".ods", ".odp", ".epub", ".pdf"};

}  // namespace

// What finish() needs to repeat about an entry. begin() fills in all but the CRC and the two
// sizes, which the copy step sets. The DOS time is kept rather than converted again, so the local
// and central headers agree.
struct ZipStreamWriter::CentralRecord {
    std::string name;
    std::uint64_t localOffset = 0;
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
    std::uint32_t crc = 0;
    std::uint32_t externalAttrs = 0;
    std::optional<std::int64_t> modTime;
    DosTime dos;
    std::uint16_t method = kMethodStored;
    std::uint16_t flags = kFlagUtf8;
    std::uint16_t versionNeeded = kVersionDefault;
};

bool isAlreadyCompressed(std::string_view name) {
    const std::string lower = toLowerAscii(name);
    return std::any_of(kCompressedEndings.begin(), kCompressedEndings.end(),
                       [&](std::string_view e) { return std::string_view(lower).ends_with(e); });
}

ZipStreamWriter::ZipStreamWriter(ZipSink sink)
    : sink_(std::move(sink)), in_(std::make_unique_for_overwrite<char[]>(kCopyBufferSize)) {
    pending_.reserve(kPendingLimit);
}

// Defined here because destroying the vector of CentralRecord needs the complete type, which the
// header only declares. Nothing is flushed: bytes still pending are dropped unless finish() has
// run.
ZipStreamWriter::~ZipStreamWriter() = default;

std::size_t ZipStreamWriter::entries() const { return central_.size(); }

// Small pieces (headers, descriptors, small entries) are gathered so that the
// sink gets few, large writes; large ones pass straight through after them.
Status ZipStreamWriter::emit(std::string_view bytes) {
    // Counted before the sink is called, so the offset is a position in the ZIP, not a tally of
    // delivered bytes.
    offset_ += bytes.size();
    if (pending_.size() + bytes.size() <= kPendingLimit) {
        pending_.append(bytes);
        return Ok;
    }
    // Held bytes must leave first to keep the order. With 65,000 pending and 1,000 arriving, the
    // sum passes 65,536, so the 65,000 are sent and the 1,000 start a new batch.
    if (auto err = flush()) return err;
    if (bytes.size() < kPendingLimit) {
        pending_.append(bytes);
        return Ok;
    }
    return sink_(bytes);
}

Status ZipStreamWriter::flush() {
    if (pending_.empty()) return Ok;
    Status err = sink_(pending_);
    // Cleared even when the sink failed, so the same bytes are not sent twice. The sink must be
    // done with the view when it returns, as the buffer is reused.
    pending_.clear();
    return err;
}

// Fills the record and emits the local header from it. The caller must pass the same zip64Local to
// end(), because the header announces the width of the descriptor's sizes.
Status ZipStreamWriter::begin(const ZipEntryHeader& h, bool isDir, bool zip64Local, std::uint16_t method,
                              CentralRecord& r) {
    if (finished_) return Error("zip: entry added after the end");
    if (h.name.size() > kMax16) return Error("zip: entry name too long: " + h.name.substr(0, 64));
    r.name = h.name;
    // Taken before the header is emitted: the central directory must point at the header's first
    // byte.
    r.localOffset = offset_;
    r.modTime = h.modTime;
    r.dos = dosTime(h.modTime);
    r.method = method;
    // A directory has no data and gets no descriptor, so the zero CRC and sizes in its header are
    // already final.
    r.flags = static_cast<std::uint16_t>(kFlagUtf8 | (isDir ? 0 : kFlagDataDescriptor));
    r.versionNeeded = zip64Local ? kVersionZip64 : kVersionDefault;
    const std::uint32_t perms = h.mode & 0777 ? h.mode & 0777 : (isDir ? 0755 : 0644);
    // The Unix mode with its file type sits in the upper 16 bits, and 0x10 is the MS-DOS directory
    // attribute. A file with 0644 gives 0x81A40000, a directory with 0755 gives 0x41ED0010.
    r.externalAttrs = ((isDir ? 0040000u : 0100000u) | perms) << 16 | (isDir ? 0x10u : 0u);

    ByteWriter w;
    w.u32(kLocalHeaderSig);
    w.u16(r.versionNeeded);
    w.u16(r.flags);
    w.u16(r.method);
    w.u16(r.dos.time);
    w.u16(r.dos.date);
    w.u32(0);  // CRC-32, sizes: in the data descriptor
    w.u32(zip64Local ? kMax32 : 0);
    w.u32(zip64Local ? kMax32 : 0);
    w.u16(static_cast<std::uint16_t>(r.name.size()));
    const bool stamp = fitsTimestamp(h.modTime);
    // The ZIP64 field is 4 bytes of id and length plus two 8-byte sizes, hence 20; with a
    // timestamp the total is 29.
    w.u16(static_cast<std::uint16_t>((zip64Local ? 20 : 0) + (stamp ? 9 : 0)));
    w.text(r.name);
    if (zip64Local) {
        // Its presence says the data descriptor's sizes are 8 bytes each.
        w.u16(kExtraZip64);
        w.u16(16);
        w.u64(0);
        w.u64(0);
    }
    if (stamp) timestampExtra(w, *h.modTime);
    return emit(w.bytes());
}

Status ZipStreamWriter::copyStored(Reader& data, CentralRecord& r) {
    std::uint32_t crc = 0;
    std::uint64_t total = 0;
    for (;;) {
        auto n = data.read({in_.get(), kCopyBufferSize});
        if (!n) return n.takeError();
        if (*n == 0) break;
        crc = crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(in_.get()), *n);
        total += *n;
        if (auto err = emit({in_.get(), *n})) return err;
    }
    r.crc = crc;
    r.compressed = r.uncompressed = total;
    return Ok;
}

// The CRC and the uncompressed total are taken from the input, the compressed total from what the
// deflater hands out. The output and level buffers are made at the first deflated entry and reused
// by later ones.
Status ZipStreamWriter::copyDeflated(Reader& data, CentralRecord& r) {
    if (!out_) out_ = std::make_unique_for_overwrite<unsigned char[]>(kOutBufferSize);
    if (!levelBuf_) levelBuf_ = std::make_unique_for_overwrite<unsigned char[]>(ISAL_DEF_LVL1_DEFAULT);
    isal_zstream z;
    // Must precede the settings below, since it resets the stream to its defaults.
    isal_deflate_init(&z);
    z.level = 1;
    z.level_buf = levelBuf_.get();
    z.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    // Raw deflate without a gzip or zlib wrapper, as ZIP method 8 expects.
    z.gzip_flag = IGZIP_DEFLATE;
    z.flush = NO_FLUSH;
    z.end_of_stream = 0;
    std::uint32_t crc = 0;
    std::uint64_t total = 0;
    std::uint64_t produced = 0;
    while (z.internal_state.state != ZSTATE_END) {
        auto n = data.read({in_.get(), kCopyBufferSize});
        if (!n) return n.takeError();
        // An empty read still goes through the inner loop, with no input, so that the deflater
        // writes its final block. That loop then runs to ZSTATE_END, so the reader is not called
        // again after its end.
        if (*n == 0) z.end_of_stream = 1;
        crc = crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(in_.get()), *n);
        total += *n;
        z.next_in = reinterpret_cast<std::uint8_t*>(in_.get());
        z.avail_in = static_cast<std::uint32_t>(*n);
        // Until the input is taken in (and, at the end, until the stream is closed).
        do {
            z.next_out = out_.get();
            z.avail_out = kOutBufferSize;
            if (const int rc = isal_deflate(&z); rc != COMP_OK)
                return Error("zip: deflate failed (" + std::to_string(rc) + ")");
            const std::size_t made = kOutBufferSize - z.avail_out;
            produced += made;
            if (auto err = emit({reinterpret_cast<const char*>(out_.get()), made})) return err;
        } while (z.avail_in > 0 || z.avail_out == 0 || (z.end_of_stream && z.internal_state.state != ZSTATE_END));
    }
    r.crc = crc;
    r.uncompressed = total;
    r.compressed = produced;
    return Ok;
}

// Emits 24 bytes with 8-byte sizes or 16 with 4-byte ones. A size of exactly 0xFFFFFFFF is refused
// in the short form too, as that value is the ZIP64 marker.
Status ZipStreamWriter::end(CentralRecord& r, bool zip64Local) {
    ByteWriter w;
    w.u32(kDataDescriptorSig);
    w.u32(r.crc);
    if (zip64Local) {
        w.u64(r.compressed);
        w.u64(r.uncompressed);
    } else {
        // A size announced small that turns out otherwise cannot be written.
        if (r.compressed >= kMax32 || r.uncompressed >= kMax32)
            return Error("zip: entry larger than its announced size: " + r.name);
        w.u32(static_cast<std::uint32_t>(r.compressed));
        w.u32(static_cast<std::uint32_t>(r.uncompressed));
    }
    return emit(w.bytes());
}

Status ZipStreamWriter::addDirectory(ZipEntryHeader header) {
    if (!header.name.ends_with('/')) header.name += '/';
    CentralRecord r;
    if (auto err = begin(header, true, false, kMethodStored, r)) return err;
    central_.push_back(std::move(r));
    return Ok;
}

Status ZipStreamWriter::addFile(const ZipEntryHeader& header, Reader& data) {
    // An unknown size (-1) or one above 0xF0000000 takes the ZIP64 form. The choice is made here
    // because the header leaves before the data are read.
    const bool zip64Local = header.sizeHint < 0 || header.sizeHint > kSmallEntryLimit;
    // An empty entry is stored: deflate would only add its end block.
    const bool deflate = header.deflate && header.sizeHint != 0;
    CentralRecord r;
    if (auto err = begin(header, false, zip64Local, deflate ? kMethodDeflated : kMethodStored, r)) return err;
    if (auto err = deflate ? copyDeflated(data, r) : copyStored(data, r)) return err;
    if (auto err = end(r, zip64Local)) return err;
    // Reached only when header, data and descriptor were all emitted. After an error the bytes
    // already emitted still count in the offset, but no record refers to them.
    central_.push_back(std::move(r));
    return Ok;
}

Status ZipStreamWriter::finish() {
    if (finished_) return Error("zip: finished twice");
    // Set before any output, so a finish() that fails partway cannot be repeated and write a
    // second directory.
    finished_ = true;
    const std::uint64_t centralOffset = offset_;
    for (const CentralRecord& r : central_) {
        // Judged by the real values, not by the size hint: a 10-byte entry of unknown size has
        // ZIP64 in its local header but none here. It still keeps version 45 from begin().
        const bool bigU = r.uncompressed >= kMax32, bigC = r.compressed >= kMax32, bigO = r.localOffset >= kMax32;
        const bool zip64 = bigU || bigC || bigO;
        const bool stamp = fitsTimestamp(r.modTime);
        const std::uint16_t needed = zip64 ? kVersionZip64 : r.versionNeeded;
        ByteWriter w;
        w.u32(kCentralHeaderSig);
        w.u16(kMadeByUnix | kVersionZip64);
        w.u16(needed);
        w.u16(r.flags);
        w.u16(r.method);
        w.u16(r.dos.time);
        w.u16(r.dos.date);
        w.u32(r.crc);
        w.u32(bigC ? kMax32 : static_cast<std::uint32_t>(r.compressed));
        w.u32(bigU ? kMax32 : static_cast<std::uint32_t>(r.uncompressed));
        w.u16(static_cast<std::uint16_t>(r.name.size()));
        // Eight bytes for each overflowed field. If only the offset is too large, this is 8 and
        // the whole field is 12 bytes, or 21 with a timestamp.
        const std::uint16_t zip64Len = static_cast<std::uint16_t>(8 * (bigU + bigC + bigO));
        w.u16(static_cast<std::uint16_t>((zip64 ? 4 + zip64Len : 0) + (stamp ? 9 : 0)));
        w.u16(0);  // comment
        w.u16(0);  // disk
        w.u16(0);  // internal attributes
        w.u32(r.externalAttrs);
        w.u32(bigO ? kMax32 : static_cast<std::uint32_t>(r.localOffset));
        w.text(r.name);
        if (zip64) {
            // Only the fields whose 32-bit places overflowed, in this order.
            w.u16(kExtraZip64);
            w.u16(zip64Len);
            if (bigU) w.u64(r.uncompressed);
            if (bigC) w.u64(r.compressed);
            if (bigO) w.u64(r.localOffset);
        }
        if (stamp) timestampExtra(w, *r.modTime);
        if (auto err = emit(w.bytes())) return err;
    }
    const std::uint64_t centralSize = offset_ - centralOffset;
    const std::uint64_t count = central_.size();
    ByteWriter w;
    if (count >= kMax16 || centralOffset >= kMax32 || centralSize >= kMax32) {
        // Still the record's own position, because nothing in w has been emitted yet.
        const std::uint64_t zip64EndOffset = offset_;
        w.u32(kZip64EndSig);
        // Two 2-byte versions, two 4-byte disk numbers and four 8-byte values: 4 + 8 + 32 = 44.
        w.u64(44);  // the record's size after this field
        w.u16(kMadeByUnix | kVersionZip64);
        w.u16(kVersionZip64);
        w.u32(0);  // this disk
        w.u32(0);  // the central directory's disk
        w.u64(count);
        w.u64(count);
        w.u64(centralSize);
        w.u64(centralOffset);
        // The locator stands directly before the end record, so a reader working back from the end
        // of the ZIP finds it and, through it, the ZIP64 record.
        w.u32(kZip64LocatorSig);
        w.u32(0);
        w.u64(zip64EndOffset);
        w.u32(1);  // disks
    }
    w.u32(kEndSig);
    w.u16(0);
    w.u16(0);
    // Values too large are capped at the field's maximum, which sends readers to the ZIP64 record:
    // 70,000 entries give 0xFFFF here and the true count there.
    w.u16(static_cast<std::uint16_t>(std::min<std::uint64_t>(count, kMax16)));
    w.u16(static_cast<std::uint16_t>(std::min<std::uint64_t>(count, kMax16)));
    w.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(centralSize, kMax32)));
    w.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(centralOffset, kMax32)));
    w.u16(0);  // comment
    if (auto err = emit(w.bytes())) return err;
    return flush();
}

}  // namespace cratelens
