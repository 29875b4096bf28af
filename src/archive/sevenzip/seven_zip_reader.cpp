/*
 * Opens a 7z archive, lists its entries and hands out streams of their unpacked data. Opening
 * checks the signature header, reads the next header and unpacks it for as long as it turns out to
 * be encoded, which leaves a Database that next() walks. Data come by two routes: openEntry opens
 * the folder afresh for one entry, while openEntryInOrder keeps one decoded folder and reads on
 * through it. Both wrap the folder in an EntryStream, which drops the bytes before the entry and
 * checks its CRC. The streams depend on the reader's file, keys and database, so the reader has to
 * outlive them.
 */
#include "archive/sevenzip/seven_zip_reader.hpp"

#include <fcntl.h>
#include <isa-l/crc.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fmt/format.h>

#include "archive/sevenzip/libarchive_seven_zip_entry.hpp"
#include "archive/sevenzip/seven_zip_coders.hpp"
#include "common/path.hpp"

namespace cratelens {

using namespace sevenzip;

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kFileTimeEpochSeconds = 11644473600LL;

// A stream of no bytes (a directory, an empty file).
class EmptyStream final : public FileReader {
public:
    Result<size_t> read(std::span<char>) override { return size_t{0}; }
    Status close() override { return Ok; }
};

// One entry inside its folder's unpacked data: what lies before it is decoded
// and dropped, then exactly its size, its CRC checked on the read that ends it.
// An entry stored with Copy is taken up at any offset (`reopenAt` opens the
// folder there); a read that starts past its first byte has no CRC to check.
class EntryStream final : public FileReader, public Restartable {
public:
    using Reopen = std::function<Result<std::unique_ptr<Reader>>(std::uint64_t offset)>;
    EntryStream(std::unique_ptr<Reader> folder, std::uint64_t skip, std::uint64_t size,
                std::optional<std::uint32_t> crc, Reopen reopenAt = {}, bool encrypted = false)
        : folder_(std::move(folder)), skip_(skip), size_(size), left_(size), expectedCrc_(crc),
          reopenAt_(std::move(reopenAt)), encrypted_(encrypted) {}

    // Only an entry given a reopen function can restart; the others report null, and their reader
    // has to go forward.
    Restartable* restartable() override { return reopenAt_ ? this : nullptr; }
    Result<std::uint64_t> restartNear(std::uint64_t offset) override {
        if (failed_) return *failed_;
        offset = std::min(offset, size_);
        // The position is already right, so the running CRC and any bytes still to be skipped stay
        // as they are. A finished stream has released its folder and has to open it again, even
        // for the same offset.
        if (offset == size_ - left_ && folder_) return offset;
        auto folder = reopenAt_(offset);
        if (!folder) return fail(folder.takeError());
        folder_ = std::move(folder).value();
        // Nothing is skipped after a reopen, so the reopened folder must deliver the byte at
        // `offset` first.
        skip_ = 0;
        left_ = size_ - offset;
        crc_ = 0;
        // The stored CRC covers the whole entry. A restart at 0 can still be checked against it;
        // one at, say, 4096 would compare a partial sum and fail on good data.
        if (offset > 0) expectedCrc_.reset();
        return offset;
    }

    // Skipping is put off until the first read, so an entry that is opened but never read decodes
    // nothing here. Returns 0 at the end of the entry and again on later reads, since the folder
    // is released by then.
    Result<size_t> read(std::span<char> buf) override {
        if (failed_) return *failed_;
        if (!folder_) return size_t{0};
        if (skip_ > 0) {
            auto scratch = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
            while (skip_ > 0) {
                auto n = folder_->read({scratch.get(), static_cast<size_t>(std::min<std::uint64_t>(
                                                           kCopyBufferSize, skip_))});
                if (!n) return fail(n.takeError());
                if (*n == 0) return fail(Error("7z: folder data ends before the entry"));
                skip_ -= *n;
            }
        }
        // This comes before the empty-buffer test, so the CRC is compared on the call after the
        // last data byte. A caller that stops once it has `size_` bytes, without reading on to the
        // 0, never gets the CRC verdict.
        if (left_ == 0) {
            if (expectedCrc_ && crc_ != *expectedCrc_) return fail(Error("7z: CRC error in the entry's data"));
            folder_.reset();
            return size_t{0};
        }
        if (buf.empty()) return size_t{0};
        // Capped at what is left of the entry, because the folder's output runs straight on into
        // the next entry's data.
        auto n = folder_->read(buf.first(static_cast<size_t>(std::min<std::uint64_t>(buf.size(), left_))));
        if (!n) return fail(n.takeError());
        if (*n == 0) return fail(Error("7z: entry data ends before its stated size"));
        crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(buf.data()), *n);
        left_ -= *n;
        return n;
    }

    Status close() override {
        folder_.reset();
        return Ok;
    }

private:
    // Keeps the error and drops the folder, so every later read or restart returns this same error
    // instead of resuming from a broken position.
    Result<size_t> fail(Error e) {
        // Encrypted data that do not decode or check were most likely
        // decrypted with a wrong password.
        if (encrypted_ && !e.isPasswordRequired())
            e = Error::wrongPassword("7z: wrong password, or the encrypted data are damaged");
        failed_ = e;
        folder_.reset();
        return e;
    }

    std::unique_ptr<Reader> folder_;
    std::uint64_t skip_;
    std::uint64_t size_;
    // Bytes of the entry not yet delivered; `size_ - left_` is the current offset within the
    // entry.
    std::uint64_t left_;
    std::optional<std::uint32_t> expectedCrc_;
    Reopen reopenAt_;
    bool encrypted_;
    std::uint32_t crc_ = 0;
    std::optional<Error> failed_;
};

// Loops because one pread may return less than asked. At the end of the file the result is shorter
// than `size` and no error is given, so callers have to compare the length themselves.
Result<std::vector<std::uint8_t>> readAt(File& file, std::uint64_t offset, std::uint64_t size) {
    std::vector<std::uint8_t> bytes(static_cast<size_t>(size));
    size_t got = 0;
    while (got < bytes.size()) {
        auto n = file.pread({reinterpret_cast<char*>(bytes.data()) + got, bytes.size() - got}, offset + got);
        if (!n) return n.takeError();
        if (*n == 0) break;
        got += *n;
    }
    bytes.resize(got);
    return bytes;
}

Result<std::vector<std::uint8_t>> decodeHeaderFolder(File& file, const StreamsInfo& streams, AesKeys& keys);

Error wrongHeaderPassword() { return Error::wrongPassword("7z: wrong password (the header does not decrypt)"); }

// An encoded header: the first folder of its streams, decoded into memory.
// An encrypted one that does not decode or check was decrypted with a wrong
// password; its declared size bounds what it may cost.
Result<std::vector<std::uint8_t>> decodeHeader(File& file, const StreamsInfo& streams, AesKeys& keys) {
    // Requires at least one folder in `streams`; only the first is used.
    const Folder& folder = streams.folders[0];
    const bool encrypted = isEncrypted(folder);
    auto decoded = decodeHeaderFolder(file, streams, keys);
    if (!decoded && encrypted && !decoded.error().isPasswordRequired()) return wrongHeaderPassword();
    return decoded;
}

Result<std::vector<std::uint8_t>> decodeHeaderFolder(File& file, const StreamsInfo& streams, AesKeys& keys) {
    const Folder& folder = streams.folders[0];
    std::uint64_t size = folder.unpackSize();
    if (size > kMaxHeaderBytes) return Error("7z: the archive's header is larger than this reader allows");
    auto opened = openFolder(file, 32 + streams.packPos, streams, 0, 0, UINT64_MAX, &keys);
    if (!opened) return opened.takeError();
    if (!opened->data) return Error("7z: the archive's header is packed with an unsupported method: " + opened->unsupported);
    // Grown as data arrives, so a header that only claims to be large costs little.
    std::vector<std::uint8_t> out;
    std::uint32_t crc = 0;
    for (;;) {
        size_t at = out.size();
        if (at == size) break;
        // Grows by at most 1 MiB a step. A header of 2.5 MiB that arrives in full reads takes
        // steps of 1, 1 and 0.5 MiB.
        out.resize(at + static_cast<size_t>(std::min<std::uint64_t>(size - at, 1 << 20)));
        auto n = opened->data->read({reinterpret_cast<char*>(out.data()) + at, out.size() - at});
        if (!n) return n.takeError();
        // Cut back to what really arrived, so that `out.size()` is the true position when the next
        // round starts.
        out.resize(at + *n);
        if (*n == 0) return Error("7z: the archive's header ends early");
        crc = crc32_gzip_refl(crc, out.data() + at, *n);
    }
    if (folder.crc && crc != *folder.crc) return Error("7z: damaged header (CRC)");
    return out;
}

}  // namespace

// When any of the top four bits is set, the upper half is taken as a Unix mode and its file type
// decides: 0x41ED0000 gives 0x41ED, type 0x4000, a directory. Otherwise the Windows directory bit
// 0x10 decides.
bool isDirectoryByAttributes(std::uint32_t attributes) {
    if (attributes & 0xF0000000u) return ((attributes >> 16) & 0xF000u) == 0x4000u;
    return (attributes & 0x10u) != 0;
}

// File times count 100-nanosecond ticks, so the division drops fractions of a second.
// 116444736000000000 gives 11644473600 - 11644473600 = 0, the Unix epoch; earlier times come out
// negative.
std::int64_t unixSecondsOfFileTime(std::uint64_t fileTime) {
    // Every 64-bit file time fits: at most about 58,000 years after 1601.
    return static_cast<std::int64_t>(fileTime / 10000000u) - kFileTimeEpochSeconds;
}

SevenZipReader::SevenZipReader() = default;
SevenZipReader::SevenZipReader(SevenZipReader&&) noexcept = default;
SevenZipReader& SevenZipReader::operator=(SevenZipReader&&) noexcept = default;
SevenZipReader::~SevenZipReader() { (void)close(); }  // closing what was only read loses nothing

Result<SevenZipReader> SevenZipReader::open(const std::string& path, std::uint64_t maxEntries) {
    // Non-blocking, so that a named pipe with an archive's name fails the read
    // instead of holding the request forever; regular files are unaffected.
    auto file = File::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!file) return file.takeError();
    return open(std::move(file).value(), maxEntries);
}

Result<SevenZipReader> SevenZipReader::open(File file, std::uint64_t maxEntries, ArchivePassword password) {
    SevenZipReader reader;
    reader.file_ = std::move(file);
    reader.keys_ = std::make_unique<AesKeys>(std::move(password));
    if (auto err = reader.readDatabase(maxEntries)) return *err;
    return reader;
}

// Fills `db_`, or returns the first error. Sizes and offsets are checked against the file before
// the header is read, and its CRC before it is parsed.
Status SevenZipReader::readDatabase(std::uint64_t maxEntries) {
    auto st = file_.stat();
    if (!st) return st.takeError();
    if (!S_ISREG(st->st_mode)) return Error("7z: not a regular file");
    std::uint64_t fileSize = static_cast<std::uint64_t>(st->st_size);
    auto first = readAt(file_, 0, 32);
    if (!first) return first.takeError();
    auto start = parseStartHeader(*first);
    if (!start) return start.takeError();
    // `db_` stays empty, so next() reports the end at once.
    if (start->nextHeaderSize == 0) return Ok;  // an archive without entries
    if (start->nextHeaderSize > kMaxHeaderBytes) return Error("7z: the archive's header is larger than this reader allows");
    // The first test keeps the sum in the second from wrapping, as the size is already capped. In
    // a file of 1000 bytes, offset 900 allows a header of 68 bytes (32 + 900 + 68 = 1000) but not
    // 69.
    if (start->nextHeaderOffset > fileSize || 32 + start->nextHeaderOffset + start->nextHeaderSize > fileSize)
        return Error("7z: the archive is truncated (its header lies past the end of the file)");
    auto header = readAt(file_, 32 + start->nextHeaderOffset, start->nextHeaderSize);
    if (!header) return header.takeError();
    if (header->size() != start->nextHeaderSize) return Error("7z: the archive is truncated");
    if (crc32_gzip_refl(0, header->data(), header->size()) != start->nextHeaderCrc)
        return Error("7z: damaged header (CRC)");
    std::vector<std::uint8_t> bytes = std::move(*header);
    bool decrypted = false;  // the bytes came out of an encrypted header
    // Level 0 is the header as stored. With a limit of 4, up to four encoded headers may be
    // unpacked before the fifth parse has to find the database.
    for (int level = 0; level <= kMaxHeaderNesting; ++level) {
        auto parsed = parseHeader(bytes, fileSize, maxEntries);
        // Decryption with a wrong password can yield bytes that only the parser rejects, so a
        // parse failure after any encrypted level is reported as a password error.
        if (!parsed) return decrypted ? wrongHeaderPassword() : parsed.takeError();
        if (parsed->database) {
            db_ = std::move(*parsed->database);
            return Ok;
        }
        decrypted = decrypted || isEncrypted(parsed->encodedHeader->folders[0]);
        auto decoded = decodeHeader(file_, *parsed->encodedHeader, *keys_);
        if (!decoded) return decoded.takeError();
        bytes = std::move(*decoded);
    }
    return Error("7z: damaged header (nested too deep)");
}

Result<std::optional<SevenZipEntry>> SevenZipReader::next() {
    if (!file_.isOpen()) return Error("7z: reader is closed");
    if (next_ >= db_.files.size()) return std::optional<SevenZipEntry>{};
    const FileRecord& f = db_.files[next_];
    const Substream* stream = db_.stream(next_);
    SevenZipEntry e;
    e.name = db_.name(next_);
    // The entry's size is signed, so a larger declared size is clamped instead of turning
    // negative.
    e.size = stream ? static_cast<std::int64_t>(std::min<std::uint64_t>(stream->size, INT64_MAX)) : 0;
    e.attributes = f.hasAttributes ? f.attributes : 0;
    e.isDir = isDirectoryByAttributes(e.attributes);
    if (f.hasMTime) e.modTime = unixSecondsOfFileTime(f.mtime);
    // An entry without data is never marked encrypted. The test also keeps placeOf from being
    // called with kNoStream.
    if (stream && stream->size > 0) e.encrypted = isEncrypted(db_.streams.folders[db_.placeOf(f.stream).folder]);
    e.index = next_++;
    return std::optional<SevenZipEntry>{std::move(e)};
}

// Each call decodes from its own opened folder, so entries may be opened in any order, at the
// price of decoding again what precedes them in the folder.
Result<std::unique_ptr<FileReader>> SevenZipReader::openEntry(const SevenZipEntry& entry) {
    using Stream = std::unique_ptr<FileReader>;
    if (!file_.isOpen() || entry.index >= db_.files.size()) return Error("7z: no such entry");
    const Substream* stream = db_.stream(entry.index);
    if (!stream || stream->size == 0) return Stream(std::make_unique<EmptyStream>());
    const StreamPlace place = db_.placeOf(db_.files[entry.index].stream);
    auto folder = openFolder(file_, db_.dataOffset(), db_.streams, place.folder, place.offsetInFolder,
                             place.offsetInFolder + stream->size, keys_.get());
    if (!folder) return folder.takeError();
    // A method none of our decoders reads: libarchive decodes this entry.
    if (!folder->data) return openSevenZipEntryThroughLibarchive(file_, entry.index);
    EntryStream::Reopen reopenAt;
    if (folder->stored) {
        // Captures `this`, so the reader must be neither moved nor destroyed while the stream may
        // still restart.
        reopenAt = [this, place, size = stream->size](std::uint64_t offset) -> Result<std::unique_ptr<Reader>> {
            auto again = openFolder(file_, db_.dataOffset(), db_.streams, place.folder, place.offsetInFolder + offset,
                                    place.offsetInFolder + size, keys_.get());
            if (!again) return again.takeError();
            if (!again->stored || !again->data) return Error("7z: the stored entry could not be opened again");
            return std::move(again->data);
        };
    }
    // If the second entry starts at 100 and the folder could only be opened at 0, the stream skips
    // 100 bytes; if it opened at 100, it skips none.
    return Stream(std::make_unique<EntryStream>(std::move(folder->data), place.offsetInFolder - folder->startsAt,
                                                stream->size, stream->crc, std::move(reopenAt), entry.encrypted));
}

namespace {

// The kept folder data, read on by one entry after the other; the position is
// counted so that the next entry knows what lies before it.
struct InOrderFolder final : Reader {
    template <class State>
    explicit InOrderFolder(std::shared_ptr<State> s) : keep(s), data(*s->data), at(s->at) {}
    Result<size_t> read(std::span<char> buf) override {
        auto n = data.read(buf);
        if (n) at += *n;
        return n;
    }
    // Owns the shared state that `data` and `at` refer into, so both stay valid after the reader
    // moves on to another folder or drops its own pointer.
    std::shared_ptr<void> keep;
    Reader& data;
    std::uint64_t& at;
};

}  // namespace

// Meant for walking entries in order: a folder is decoded once for all its entries. Finish with
// one stream before opening the next, since the skip is worked out here and streams of the same
// folder share one position.
Result<std::unique_ptr<FileReader>> SevenZipReader::openEntryInOrder(const SevenZipEntry& entry) {
    using Stream = std::unique_ptr<FileReader>;
    if (!file_.isOpen() || entry.index >= db_.files.size()) return Error("7z: no such entry");
    const Substream* stream = db_.stream(entry.index);
    if (!stream || stream->size == 0) return Stream(std::make_unique<EmptyStream>());
    const StreamPlace place = db_.placeOf(db_.files[entry.index].stream);
    // The kept folder only runs forward, so an entry that starts before its position needs a fresh
    // one.
    if (!inOrder_ || !inOrder_->data || inOrder_->folder != place.folder || inOrder_->at > place.offsetInFolder) {
        // No end is set, because later entries go on reading from the same folder.
        auto folder = openFolder(file_, db_.dataOffset(), db_.streams, place.folder, place.offsetInFolder, UINT64_MAX,
                                 keys_.get());
        if (!folder) return folder.takeError();
        if (!folder->data) return openSevenZipEntryThroughLibarchive(file_, entry.index);
        inOrder_ = std::make_shared<InOrder>();
        inOrder_->folder = place.folder;
        inOrder_->at = folder->startsAt;
        inOrder_->data = std::move(folder->data);
    }
    // Covers whatever the previous entry left unread: with 30 of its 100 bytes read, the entry at
    // 100 skips 70.
    const std::uint64_t skip = place.offsetInFolder - inOrder_->at;
    return Stream(std::make_unique<EntryStream>(std::make_unique<InOrderFolder>(inOrder_), skip, stream->size,
                                                stream->crc, EntryStream::Reopen(), entry.encrypted));
}

Status SevenZipReader::close() {
    inOrder_.reset();
    return file_.close();
}

}  // namespace cratelens
