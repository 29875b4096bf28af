/*
 * Decodes one PPMd entry by feeding libarchive a ZIP stream built on the fly: a local header made
 * in memory, then the caller's compressed bytes. The factory function writes the header and runs
 * open(), which must succeed before read() is used. libarchive pulls its input through the feed()
 * callback, both while opening and during each read. An error of the source is kept in
 * sourceError_, since the callback can only return -1, and it takes precedence over libarchive's
 * own message.
 */
#include "archive/zip/zip_ppmd_entry.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <vector>

namespace cratelens {

namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr std::uint16_t kPpmdMethod = 98;

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

// Low byte first, as ZIP stores its numbers: through put32, 0x04034b50 comes out as 50 4b 03 04.
void put16(std::vector<char>& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::vector<char>& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::vector<char>& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

// A local header for one entry named "x" of the given sizes and CRC; sizes
// that need it go in a ZIP64 extra field.
std::vector<char> localHeader(std::uint64_t compressedSize, std::uint64_t uncompressedSize, std::uint32_t crc) {
    // 0xFFFFFFFF itself marks a size moved to the extra field, so a size of exactly that value
    // needs ZIP64 too. Both sizes move together: 5 bytes compressed and 0x100000000 uncompressed
    // give two saturated fields and a 20-byte extra field (2 + 2 + 8 + 8).
    const bool zip64 = compressedSize >= 0xFFFFFFFF || uncompressedSize >= 0xFFFFFFFF;
    std::vector<char> h;
    put32(h, 0x04034b50);
    put16(h, 63);      // version needed
    put16(h, 0);       // flags: sizes and CRC in this header
    put16(h, kPpmdMethod);
    put16(h, 0);       // time
    put16(h, 0x21);    // date: 1980-01-01
    put32(h, crc);
    put32(h, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(compressedSize));
    put32(h, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(uncompressedSize));
    put16(h, 1);                          // name length
    put16(h, static_cast<std::uint16_t>(zip64 ? 20 : 0));  // extra length
    h.push_back('x');
    if (zip64) {
        put16(h, 0x0001);
        put16(h, 16);
        // The format fixes this order, the reverse of the header's 32-bit fields above.
        put64(h, uncompressedSize);
        put64(h, compressedSize);
    }
    return h;
}

class PpmdEntryReader final : public Reader {
public:
    PpmdEntryReader(Reader& compressed, std::vector<char> header)
        : source_(compressed), header_(std::move(header)), chunk_(kChunk) {}

    // libarchive keeps this object's address for feed(), so the object must stay where it is
    // afterwards.
    Status open() {
        archive_.reset(archive_read_new());
        struct archive* a = archive_.get();
        if (!a) return Error("zip: out of memory");
        if (archive_read_support_format_zip_streamable(a) != ARCHIVE_OK ||
            archive_read_open(a, this, nullptr, &PpmdEntryReader::feed, nullptr) != ARCHIVE_OK)
            return failure();
        struct archive_entry* entry = nullptr;
        if (archive_read_next_header(a, &entry) != ARCHIVE_OK) return failure();
        return Ok;
    }

    Result<size_t> read(std::span<char> buf) override {
        if (sourceError_) return *sourceError_;
        la_ssize_t n = archive_read_data(archive_.get(), buf.data(), buf.size());
        // Checked before n, so that a source failure during this call is reported as itself and
        // not as damaged data.
        if (sourceError_) return *sourceError_;
        if (n < 0) return failure();
        return static_cast<size_t>(n);
    }

private:
    Error failure() {
        if (sourceError_) return *sourceError_;
        const char* text = archive_error_string(archive_.get());
        return Error(std::string("zip: damaged PPMd data") + (text && *text ? std::string(" (") + text + ")" : ""));
    }

    // libarchive's read callback: the header first, then the compressed bytes.
    static la_ssize_t feed(struct archive*, void* self, const void** buffer) {
        auto* r = static_cast<PpmdEntryReader*>(self);
        if (!r->headerGiven_) {
            r->headerGiven_ = true;
            *buffer = r->header_.data();
            return static_cast<la_ssize_t>(r->header_.size());
        }
        // A read of 0 bytes is passed on as 0, which tells libarchive that the input has ended.
        auto n = r->source_.read(r->chunk_);
        if (!n) {
            r->sourceError_ = n.takeError();
            return -1;
        }
        *buffer = r->chunk_.data();
        return static_cast<la_ssize_t>(*n);
    }

    // Not owned: it must outlive this reader.
    Reader& source_;
    std::vector<char> header_;
    bool headerGiven_ = false;
    std::vector<char> chunk_;
    // Declared after the buffers so that it is freed before them, as libarchive may still hold
    // pointers into them.
    std::unique_ptr<struct archive, ArchiveFree> archive_;
    std::optional<Error> sourceError_;
};

}  // namespace

Result<std::unique_ptr<Reader>> openPpmdThroughLibarchive(Reader& compressed, std::uint64_t compressedSize,
                                                          std::uint64_t uncompressedSize, std::uint32_t crc32) {
    auto reader = std::make_unique<PpmdEntryReader>(compressed, localHeader(compressedSize, uncompressedSize, crc32));
    if (auto err = reader->open()) return *err;
    return std::unique_ptr<Reader>(std::move(reader));
}

}  // namespace cratelens
