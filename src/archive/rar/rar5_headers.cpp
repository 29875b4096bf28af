// The block headers of RAR 5 archives: CRC-32, a variable-length header size,
// then type, flags, the sizes of the extra area and of the data, the type's
// fields and the extra records. File headers become entries; service headers
// (comments, quick open, streams) are stepped over; the end-of-archive block
// ends a volume and says whether another follows.
#include <cmath>
#include <deque>
#include <string>

#include "archive/rar/rar_format.hpp"
#include "archive/rar/rar_headers.hpp"
#include "archive/rar/rar_names.hpp"
#include "archive/rar/rar_volume_cursor.hpp"
#include "common/byte_cursor.hpp"
#include "common/time.hpp"

namespace cratelens {

namespace {

using namespace rarformat;

constexpr std::uint64_t kMain = 1, kFile = 2, kEncryption = 4, kEnd = 5;
// A header's size takes at most three bytes: 2 MiB.
constexpr std::uint64_t kMaxHeader = 2u << 20;

constexpr std::uint64_t kHasExtra = 0x0001, kHasData = 0x0002, kSplitBefore = 0x0008, kSplitAfter = 0x0010;
constexpr std::uint64_t kFileDirectory = 0x0001, kFileTime = 0x0002, kFileCrc = 0x0004, kFileSizeUnknown = 0x0008;
constexpr std::uint64_t kMainVolume = 0x0001, kMainVolumeNumber = 0x0002;
constexpr std::uint64_t kEndNotLast = 0x0001;
constexpr std::uint64_t kExtraEncryption = 1, kExtraTime = 3, kExtraRedirection = 5;
constexpr std::uint64_t kTimeUnix = 0x0001, kTimeModified = 0x0002;
// Seconds from 1601-01-01 (Windows file times) to 1970-01-01.
constexpr std::uint64_t kFileTimeEpoch = 11644473600ULL;
// 10000-01-01 00:00:00 UTC in Unix seconds.
constexpr std::int64_t kYear10000 = 253402300800LL;

// A Windows file time (100 ns steps since 1601) in whole Unix seconds, worked
// out in floating point and rounded down as unar does (so 0.9999999 s past a
// second may count as the next one).
std::int64_t fileTimeSeconds(std::uint64_t ticks) {
    const double sinceUnix = static_cast<double>(ticks) / 10000000.0 - static_cast<double>(kFileTimeEpoch);
    // Held as seconds since 2001-01-01, as unar's dates are.
    const double since2001 = sinceUnix - 978307200.0;
    return static_cast<std::int64_t>(std::floor(since2001)) + 978307200;
}

// One file header, as far as the handler needs it.
struct FileHeader {
    std::uint64_t blockFlags = 0;
    std::string name;
    bool isDir = false;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> mtime;  // Unix seconds
    std::optional<std::uint32_t> crc;
    std::uint64_t attributes = 0;
    std::uint64_t os = 0;
    bool encrypted = false;
    // Method 0 of the compression information: the data as they are.
    bool stored = false;
    // A link (or other redirection) rather than a file of its own data.
    bool redirection = false;
    // This part's data in the archive.
    RarDataPiece data;
};

std::optional<FileHeader> parseFileHeader(std::string_view h, size_t q, std::uint64_t blockFlags,
                                          std::uint64_t extraSize) {
    if (extraSize > h.size()) return std::nullopt;
    const size_t extraAt = h.size() - static_cast<size_t>(extraSize);
    if (q > extraAt) return std::nullopt;
    std::string_view fields = h.substr(0, extraAt);
    FileHeader f;
    f.blockFlags = blockFlags;
    auto flags = vint(fields, q);
    auto size = vint(fields, q);
    auto attrs = vint(fields, q);
    if (!flags || !size || !attrs) return std::nullopt;
    f.isDir = *flags & kFileDirectory;
    if (!(*flags & kFileSizeUnknown) && !f.isDir) f.size = *size;
    f.attributes = *attrs;
    if (*flags & kFileTime) {
        if (fields.size() - q < 4) return std::nullopt;
        f.mtime = static_cast<std::int64_t>(le(fields, q, 4));
        q += 4;
    }
    if (*flags & kFileCrc) {
        if (fields.size() - q < 4) return std::nullopt;
        if (!f.isDir) f.crc = static_cast<std::uint32_t>(le(fields, q, 4));
        q += 4;
    }
    auto compression = vint(fields, q);
    auto os = vint(fields, q);
    auto nameLength = vint(fields, q);
    if (!compression || !os || !nameLength || *nameLength > fields.size() - q) return std::nullopt;
    f.os = *os;
    f.stored = ((*compression >> 7) & 7) == 0;
    f.name = validUtf8(fields.substr(q, static_cast<size_t>(*nameLength)));

    // Extra records: size, then type and its fields within that size.
    std::string_view extra = h.substr(extraAt);
    size_t e = 0;
    while (e < extra.size()) {
        auto recordSize = vint(extra, e);
        if (!recordSize || *recordSize == 0 || *recordSize > extra.size() - e) return std::nullopt;
        std::string_view record = extra.substr(e, static_cast<size_t>(*recordSize));
        e += static_cast<size_t>(*recordSize);
        size_t r = 0;
        auto type = vint(record, r);
        if (!type) return std::nullopt;
        if (*type == kExtraEncryption) {
            f.encrypted = true;
        } else if (*type == kExtraRedirection) {
            f.redirection = true;
        } else if (*type == kExtraTime) {
            auto timeFlags = vint(record, r);
            if (!timeFlags) return std::nullopt;
            if (*timeFlags & kTimeModified) {
                if (*timeFlags & kTimeUnix) {
                    if (record.size() - r < 4) return std::nullopt;
                    f.mtime = static_cast<std::int64_t>(le(record, r, 4));
                } else {
                    if (record.size() - r < 8) return std::nullopt;
                    f.mtime = fileTimeSeconds(le(record, r, 8));
                }
            }
        }
    }
    return f;
}

class Rar5HeaderWalker final : public RarHeaderWalker {
public:
    Rar5HeaderWalker(RarVolumeSet& volumes, std::uint64_t firstBlock)
        : cursor_(volumes, firstBlock, kRar5Signature, "a volume of the set is not a RAR 5 volume") {}

    Status start() override {
        if (auto err = cursor_.start()) return err;
        // An archive whose headers are encrypted starts with the encryption header.
        auto block = peekType();
        if (!block) return block.takeError();
        if (*block == kEncryption) return Error::passwordUnsupported(kEncryptedHeaders);
        return Ok;
    }

    bool rar5() const override { return true; }
    bool multiVolume() const override { return mainFlags_ & kMainVolume; }
    bool newNumbering() const override { return true; }

    Result<std::optional<RarItem>> next() override {
        using Next = std::optional<RarItem>;
        // unar's count: a part that continues the entry before it merges into it;
        // any other header starts an entry, a part without its start included,
        // and an entry is counted when its last part is met (or when a header
        // that does not continue it is). Parts without their start are counted
        // but not listed.
        while (ready_.empty()) {
            auto header = nextFileHeader(pending_ && (pending_->header.blockFlags & kSplitAfter));
            if (!header) return header.takeError();
            if (!*header) return Next();  // an entry still waiting for parts is dropped
            FileHeader& h = **header;
            const bool first = !(h.blockFlags & kSplitBefore);
            const bool last = !(h.blockFlags & kSplitAfter);
            if (pending_ && !first && h.name == pending_->header.name) {
                pending_->pieces.push_back(h.data);
                merge(pending_->header, std::move(h));
            } else {
                if (pending_) emit();
                const RarDataPiece piece = h.data;
                pending_ = Pending{std::move(h), !first, {piece}};
            }
            if (last) emit();
        }
        Next item = std::move(ready_.front());
        ready_.pop_front();
        return item;
    }

private:
    struct Pending {
        FileHeader header;
        bool orphan = false;  // its first part lies in an earlier volume
        std::vector<RarDataPiece> pieces;
    };

    static void merge(FileHeader& into, FileHeader&& part) {
        into.blockFlags = part.blockFlags;
        if (part.size) into.size = part.size;
        if (part.mtime) into.mtime = part.mtime;
        into.crc = part.crc;
        into.isDir = into.isDir || part.isDir;
        into.encrypted = into.encrypted || part.encrypted;
        into.stored = into.stored && part.stored;
        into.redirection = into.redirection || part.redirection;
        into.attributes = part.attributes;
        into.os = part.os;
    }

    void emit() {
        Pending p = std::move(*pending_);
        pending_.reset();
        const std::int64_t index = nextIndex_++;
        if (p.orphan) return;
        const bool complete = !(p.header.blockFlags & kSplitAfter);
        RarItem item;
        item.entry.name = std::move(p.header.name);
        item.entry.isDir = p.header.isDir;
        item.entry.size = p.header.size ? clampSize(*p.header.size) : 0;
        // Times past the year 9999 have no place in the listing's form: unset.
        const bool listable = p.header.mtime && *p.header.mtime < kYear10000;
        item.entry.modTime = listable ? formatLocal(*p.header.mtime) : std::string(kUnsetListTime);
        item.entry.mode = rarEntryMode(true, clampSize(p.header.os), p.header.attributes);
        item.entry.encrypted = p.header.encrypted;
        item.unarIndex = index;
        if (complete) item.crc = p.header.crc;
        const FileHeader& h = p.header;
        if (h.stored && item.crc && h.size && !h.isDir && !h.encrypted && !h.redirection && piecesHold(p.pieces, *h.size))
            item.stored = std::move(p.pieces);
        ready_.push_back(std::move(item));
    }

    // The type of the next block, without moving; 0 when there is none.
    Result<std::uint64_t> peekType() {
        auto lead = cursor_.peek(static_cast<size_t>(std::min<std::uint64_t>(16, cursor_.left())));
        if (!lead) return lead.takeError();
        if (!*lead || (*lead)->size() < 6) return std::uint64_t{0};
        size_t p = 4;
        if (!vint(**lead, p)) return std::uint64_t{0};
        auto type = vint(**lead, p);
        return type ? *type : 0;
    }

    // One block: its header checked, the walk moved past its data.
    struct Block {
        std::uint64_t type = 0;
        std::uint64_t flags = 0;
        std::uint64_t extraSize = 0;
        std::string_view header;  // type onwards; valid until the next read
        size_t fieldsAt = 0;      // where the type's own fields begin in `header`
        RarDataPiece data;        // where the block's data lie
    };

    Result<Block> readBlock() {
        const std::uint64_t left = cursor_.left();
        auto lead = cursor_.peek(static_cast<size_t>(std::min<std::uint64_t>(7, left)));
        if (!lead) return lead.takeError();
        if (!*lead || (*lead)->size() < 6) return Error(kCutHeader);
        const auto storedCrc = ByteCursor(**lead).u32();
        size_t p = 4;
        auto headerSize = vint((*lead)->substr(0, 7), p);
        if (!headerSize || *headerSize == 0 || *headerSize > kMaxHeader || p > 7) return Error(kBadSize);
        const std::uint64_t total = p + *headerSize;
        if (total > left) return Error(kCutHeader);
        auto whole = cursor_.peek(static_cast<size_t>(total));
        if (!whole) return whole.takeError();
        if (!*whole) return Error(kCutHeader);
        if (crc32Of((*whole)->substr(4)) != storedCrc) return Error(kBadCrc);
        Block b;
        b.header = (*whole)->substr(p);
        size_t q = 0;
        auto type = vint(b.header, q);
        auto flags = vint(b.header, q);
        if (!type || !flags) return Error(kMalformed);
        b.type = *type;
        b.flags = *flags;
        if (b.flags & kHasExtra) {
            auto e = vint(b.header, q);
            if (!e || *e > b.header.size()) return Error(kMalformed);
            b.extraSize = *e;
        }
        std::uint64_t dataSize = 0;
        if (b.flags & kHasData) {
            auto d = vint(b.header, q);
            if (!d) return Error(kMalformed);
            dataSize = *d;
        }
        b.fieldsAt = q;
        if (dataSize > left - total) return Error(kCutData);
        b.data = {cursor_.volume(), cursor_.pos() + total, dataSize};
        cursor_.moveTo(cursor_.pos() + total + dataSize);
        return b;
    }

    Result<std::optional<FileHeader>> nextFileHeader(bool continuing) {
        using Next = std::optional<FileHeader>;
        for (;;) {
            if (ended_) return Next();
            if (cursor_.atVolumeEnd) {
                if (!cursor_.endSaysNext && !continuing) {
                    ended_ = true;
                    return Next();
                }
                if (auto err = cursor_.nextVolume(true)) return *err;
                continue;
            }
            if (cursor_.atEndOfData()) {
                cursor_.atVolumeEnd = true;
                continue;
            }
            auto block = readBlock();
            if (!block) return block.takeError();
            const Block& b = *block;
            if (b.type == kEncryption) return Error::passwordUnsupported(kEncryptedHeaders);
            if (b.type == kMain) {
                if (cursor_.volume() == 0 && !sawMain_) {
                    size_t q = b.fieldsAt;
                    auto flags = vint(b.header, q);
                    if (!flags) return Error(kMalformed);
                    mainFlags_ = *flags;
                    if ((mainFlags_ & kMainVolumeNumber) && !vint(b.header, q)) return Error(kMalformed);
                }
                sawMain_ = true;
                continue;
            }
            if (b.type == kEnd) {
                size_t q = b.fieldsAt;
                auto flags = vint(b.header, q);
                if (!flags) return Error(kMalformed);
                cursor_.endSaysNext = *flags & kEndNotLast;
                cursor_.atVolumeEnd = true;
                continue;
            }
            if (b.type != kFile) continue;
            auto f = parseFileHeader(b.header, b.fieldsAt, b.flags, b.extraSize);
            if (!f) return Error(kMalformed);
            f->data = b.data;
            return Next(std::move(*f));
        }
    }

    RarVolumeCursor cursor_;
    std::uint64_t mainFlags_ = 0;
    bool sawMain_ = false;
    bool ended_ = false;
    std::optional<Pending> pending_;
    std::deque<RarItem> ready_;
    std::int64_t nextIndex_ = 0;
};

}  // namespace

std::unique_ptr<RarHeaderWalker> makeRar5HeaderWalker(RarVolumeSet& volumes, std::uint64_t firstBlock) {
    return std::make_unique<Rar5HeaderWalker>(volumes, firstBlock);
}

}  // namespace cratelens
