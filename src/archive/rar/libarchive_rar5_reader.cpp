// libarchive's RAR 5 reader, used only for unencrypted RAR 5 entries that unar
// could not unpack. It reads the caller's open archive with pread, walks the
// headers forward to the entry and stops there.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <vector>

#include "archive/rar/rar_reader.hpp"

namespace cratelens {

namespace {

// Decodes one archive entry as a forward-only byte stream by letting libarchive pull raw bytes
// through two static callbacks. Opening positions the reader on the wanted entry, after which each
// read asks libarchive for more unpacked data, which in turn calls back for archive bytes. The
// callbacks share one offset, advanced both by reading and by skipping. Libarchive holds a pointer
// to this object, so the object must stay at one address while the reader exists.
class LibarchiveEntryStream final : public FileReader {
public:
    explicit LibarchiveEntryStream(int fd) : fd_(fd), buffer_(256 * 1024) {}
    ~LibarchiveEntryStream() override { (void)close(); }  // closing what was only read loses nothing

    Status open(std::int64_t index, const std::string& name) {
        a_ = archive_read_new();
        if (!a_) return Error("cannot allocate a reader");
        archive_read_support_format_rar5(a_);
        archive_read_set_callback_data(a_, this);
        archive_read_set_read_callback(a_, &LibarchiveEntryStream::readCallback);
        archive_read_set_skip_callback(a_, &LibarchiveEntryStream::skipCallback);
        if (archive_read_open1(a_) != ARCHIVE_OK) return lastError();
        for (std::int64_t i = 0;; ++i) {
            archive_entry* e = nullptr;
            int r = archive_read_next_header(a_, &e);
            if (r == ARCHIVE_EOF) return Error("the entry was not found");
            // ARCHIVE_WARN and milder codes still give a usable header, so the walk stops only on
            // results below it.
            if (r < ARCHIVE_WARN) return lastError();
            if (i < index) continue;
            const char* path = archive_entry_pathname_utf8(e);
            if (!path) path = archive_entry_pathname(e);
            // Trailing slashes are dropped before comparing, so a directory reported as "docs/"
            // matches the name "docs".
            std::string got = path ? path : "";
            while (!got.empty() && got.back() == '/') got.pop_back();
            if (got != name) return Error("the entry at that position is " + got + ", not " + name);
            if (archive_entry_is_encrypted(e)) return Error("the entry is encrypted");
            return Ok;
        }
    }

    Result<size_t> read(std::span<char> buf) override {
        if (!a_) return size_t{0};
        la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
        if (n < 0) return lastError();
        return static_cast<size_t>(n);
    }

    Status close() override {
        if (a_) {
            archive_read_free(a_);
            a_ = nullptr;
        }
        return Ok;
    }

private:
    Error lastError() const {
        const char* s = a_ ? archive_error_string(a_) : nullptr;
        return Error(s ? s : "unknown error");
    }

    static la_ssize_t readCallback(archive* a, void* self, const void** out) {
        auto* me = static_cast<LibarchiveEntryStream*>(self);
        for (;;) {
            // pread leaves the descriptor's own file position alone, so other users of it are not
            // disturbed.
            ssize_t n = ::pread(me->fd_, me->buffer_.data(), me->buffer_.size(), static_cast<off_t>(me->offset_));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                archive_set_error(a, errno, "read failed");
                return -1;
            }
            me->offset_ += static_cast<std::uint64_t>(n);
            *out = me->buffer_.data();
            // Zero tells libarchive that the input has ended.
            return n;
        }
    }

    // Skipping only moves the offset: at 262144, a request for 1000 makes the next pread start at
    // 263144.
    static la_int64_t skipCallback(archive*, void* self, la_int64_t request) {
        auto* me = static_cast<LibarchiveEntryStream*>(self);
        if (request < 0) return 0;
        me->offset_ += static_cast<std::uint64_t>(request);
        return request;
    }

    int fd_;
    std::uint64_t offset_ = 0;
    // Libarchive reads straight from this memory after the callback returns, so it must not be
    // resized or freed between callbacks.
    std::vector<char> buffer_;
    archive* a_ = nullptr;
};

}  // namespace

// The descriptor is borrowed and never closed here, so the caller must keep it open while the
// stream is read.
Result<std::unique_ptr<FileReader>> openLibarchiveRar5Entry(int archiveFd, std::int64_t index,
                                                            const std::string& name) {
    auto stream = std::make_unique<LibarchiveEntryStream>(archiveFd);
    if (auto err = stream->open(index, name)) return *err;
    return std::unique_ptr<FileReader>(std::move(stream));
}

}  // namespace cratelens
