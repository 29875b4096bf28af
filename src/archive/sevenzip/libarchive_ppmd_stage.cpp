/*
 * Decodes a bare PPMd stream by presenting it to libarchive as a 7z archive with a single file.
 * That archive is never stored whole: it is a range of positions covering a signature header,
 * packed bytes fetched from the file on demand, and a header built in memory. libarchive pulls it
 * through feed, seekTo and skipOn, which share pos_. A file error inside a callback is kept in
 * fileError_, because the callback can only return a failure code, and read then gives it to the
 * caller. open has to succeed before read is used.
 */
#include "archive/sevenzip/libarchive_ppmd_stage.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <isa-l/crc.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace cratelens::sevenzip {

namespace {

constexpr size_t kChunk = 256 * 1024;
// 8 bytes of magic and version, a 4-byte CRC, then the 20 bytes it covers: the header's offset
// (8), size (8) and CRC (4). feed and size rely on signature_ having exactly this length.
constexpr size_t kSignatureHeaderLen = 32;

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

std::uint32_t crcOf(const std::string& bytes) {
    return crc32_gzip_refl(0, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

void putLe(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// 7z's variable-length number: as many leading 1 bits in the first byte as
// bytes follow it, little-endian.
void putNumber(std::string& out, std::uint64_t v) {
    // 300 does not fit in 7 bits but fits in 14, so n is 1: the mask is 0x80, the first byte 0x80
    // | 1 = 0x81, and the low byte 0x2C follows.
    for (int n = 0; n < 8; ++n) {
        if (v < (1ull << (7 * (n + 1)))) {
            const unsigned mask = (0xFF00u >> n) & 0xFF;
            out.push_back(static_cast<char>(mask | static_cast<unsigned>(v >> (8 * n))));
            putLe(out, v, n);
            return;
        }
    }
    // From 2^56 up the first byte has no room for value bits, so eight full bytes follow it.
    out.push_back(static_cast<char>(0xFF));
    putLe(out, v, 8);
}

// The header of a 7z archive whose one file "x" is one folder of one PPMd coder
// over the packed stream that follows the signature header.
std::string folderHeader(std::uint64_t packSize, const std::vector<std::uint8_t>& props, std::uint64_t unpackSize) {
    std::string h;
    h += "\x01\x04";  // header, main streams
    h += "\x06";      // pack info: at 0, one stream
    putNumber(h, 0);
    putNumber(h, 1);
    h += "\x09";
    putNumber(h, packSize);
    // Zero bytes are pushed singly because += with a literal stops at its first null; the strings
    // below with zeros inside state their length for the same reason.
    h.push_back('\0');
    h += "\x07\x0B";  // unpack info: one folder, inline
    putNumber(h, 1);
    h.push_back('\0');
    putNumber(h, 1);                   // one coder
    h += "\x23\x03\x04\x01";           // id of 3 bytes with properties: PPMd
    putNumber(h, props.size());
    h.append(props.begin(), props.end());
    h += "\x0C";
    putNumber(h, unpackSize);
    h.push_back('\0');
    h += std::string("\x08\x00\x00", 3);           // substreams: one per folder; end of streams
    // The second 0x05 counts the bytes of the name property: a zero for names stored inline, "x"
    // in UTF-16LE, and a two-byte terminator.
    h += std::string("\x05\x01\x11\x05\x00x\x00\x00\x00", 9);  // one file, named "x"
    h += std::string("\x00\x00", 2);                          // end of files, of header
    return h;
}

// The archive libarchive reads: signature header, packed stream (from our
// file), header; with the seeks its 7z reader makes.
class PpmdStage final : public Reader {
public:
    PpmdStage(File& file, std::uint64_t packOffset, std::uint64_t packSize, std::string header)
        : file_(file), packOffset_(packOffset), packSize_(packSize), header_(std::move(header)), chunk_(kChunk) {
        std::string tail;
        // The header's offset is counted from the end of the signature header, so it equals the
        // packed size.
        putLe(tail, packSize_, 8);
        putLe(tail, header_.size(), 8);
        putLe(tail, crcOf(header_), 4);
        signature_ = std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8);
        putLe(signature_, crcOf(tail), 4);
        signature_ += tail;
    }

    // libarchive keeps `this` as callback data, so the object must stay at its address from here
    // on. Fetching the entry already runs the callbacks and leaves the archive at the start of the
    // file's data.
    Status open() {
        archive_.reset(archive_read_new());
        struct archive* a = archive_.get();
        if (!a) return Error("7z: out of memory");
        if (archive_read_support_format_7zip(a) != ARCHIVE_OK ||
            archive_read_set_seek_callback(a, &PpmdStage::seekTo) != ARCHIVE_OK ||
            archive_read_set_read_callback(a, &PpmdStage::feed) != ARCHIVE_OK ||
            archive_read_set_skip_callback(a, &PpmdStage::skipOn) != ARCHIVE_OK ||
            archive_read_set_callback_data(a, this) != ARCHIVE_OK || archive_read_open1(a) != ARCHIVE_OK)
            return failure();
        struct archive_entry* entry = nullptr;
        if (archive_read_next_header(a, &entry) != ARCHIVE_OK) return failure();
        return Ok;
    }

    Result<size_t> read(std::span<char> buf) override {
        if (fileError_) return *fileError_;
        la_ssize_t n = archive_read_data(archive_.get(), buf.data(), buf.size());
        // Checked again because feed may have set it during this call; it says more than
        // libarchive's own error would.
        if (fileError_) return *fileError_;
        if (n < 0) return failure();
        return static_cast<size_t>(n);
    }

private:
    std::uint64_t size() const { return kSignatureHeaderLen + packSize_ + header_.size(); }

    Error failure() {
        if (fileError_) return *fileError_;
        const char* text = archive_error_string(archive_.get());
        return Error(std::string("7z: damaged PPMd data") + (text && *text ? std::string(" (") + text + ")" : ""));
    }

    static la_ssize_t feed(struct archive*, void* self, const void** buffer) {
        auto* s = static_cast<PpmdStage*>(self);
        const std::uint64_t pos = s->pos_;
        if (pos < kSignatureHeaderLen) {
            *buffer = s->signature_.data() + pos;
            s->pos_ = kSignatureHeaderLen;
            return static_cast<la_ssize_t>(kSignatureHeaderLen - pos);
        }
        // With a packSize of 1000 the packed bytes take positions 32 to 1031 and the header starts
        // at 1032.
        const std::uint64_t headerStart = kSignatureHeaderLen + s->packSize_;
        if (pos >= headerStart) {
            // A seek may have gone past the end. The clamp then yields 0 bytes, which libarchive
            // takes as the end of the archive.
            const std::uint64_t at = std::min<std::uint64_t>(pos - headerStart, s->header_.size());
            *buffer = s->header_.data() + at;
            s->pos_ = headerStart + s->header_.size();
            return static_cast<la_ssize_t>(s->header_.size() - at);
        }
        // Cut at headerStart, so that file bytes lying after the packed stream are not handed out
        // as part of it. Position 32 is read from packOffset itself.
        const size_t want = static_cast<size_t>(std::min<std::uint64_t>(kChunk, headerStart - pos));
        auto n = s->file_.pread({s->chunk_.data(), want}, s->packOffset_ + pos - kSignatureHeaderLen);
        if (!n) {
            s->fileError_ = n.takeError();
            return -1;
        }
        // Returning 0 here would tell libarchive that the archive ended normally, so a short file
        // is turned into an error.
        if (*n == 0) {
            s->fileError_ = Error("7z: packed data ends before its stated size");
            return -1;
        }
        *buffer = s->chunk_.data();
        s->pos_ += *n;
        return static_cast<la_ssize_t>(*n);
    }

    static la_int64_t seekTo(struct archive*, void* self, la_int64_t offset, int whence) {
        auto* s = static_cast<PpmdStage*>(self);
        std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<std::int64_t>(s->pos_)
                                                                        : static_cast<std::int64_t>(s->size());
        const std::int64_t to = base + offset;
        if (to < 0) return ARCHIVE_FATAL;
        // A position past the end is accepted; feed and skipOn both cope with it.
        s->pos_ = static_cast<std::uint64_t>(to);
        return to;
    }

    static la_int64_t skipOn(struct archive*, void* self, la_int64_t request) {
        auto* s = static_cast<PpmdStage*>(self);
        const std::uint64_t left = s->size() > s->pos_ ? s->size() - s->pos_ : 0;
        // A negative request counts as 0, and a skip stops at the end; the count returned is what
        // was really skipped.
        const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<la_int64_t>(request, 0)), left);
        s->pos_ += n;
        return static_cast<la_int64_t>(n);
    }

    // Borrowed, not owned: the file must outlive the stage, which reads from it during each refill
    // of chunk_.
    File& file_;
    std::uint64_t packOffset_;
    std::uint64_t packSize_;
    std::string header_;
    std::string signature_;
    std::vector<char> chunk_;
    std::uint64_t pos_ = 0;
    std::unique_ptr<struct archive, ArchiveFree> archive_;
    std::optional<Error> fileError_;
};

}  // namespace

Result<std::unique_ptr<Reader>> makeLibarchivePpmdStage(File& file, std::uint64_t packOffset, std::uint64_t packSize,
                                                        const std::vector<std::uint8_t>& props,
                                                        std::uint64_t unpackSize) {
    auto stage = std::make_unique<PpmdStage>(file, packOffset, packSize, folderHeader(packSize, props, unpackSize));
    if (auto err = stage->open()) return *err;
    return std::unique_ptr<Reader>(std::move(stage));
}

}  // namespace cratelens::sevenzip
