// The block headers of RAR 1.5-4.x archives: a marker, the main header, then
// blocks of CRC16, type, flags, header size (and, for blocks with data, the
// data's size). File headers become entries; sub-blocks, service headers and
// the like are stepped over; the end-of-archive block ends a volume.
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

constexpr unsigned kMain = 0x73, kFile = 0x74, kOldComment = 0x75, kOldAv = 0x76, kOldSign = 0x79, kService = 0x7a,
                   kEnd = 0x7b;

constexpr std::uint32_t kMainVolume = 0x0001, kMainNewNumbering = 0x0010,
                        kMainPassword = 0x0080;
constexpr std::uint32_t kSplitBefore = 0x0001, kSplitAfter = 0x0002, kPassword = 0x0004,
                        kWindowMask = 0x00e0, kDirectory = 0x00e0, kLarge = 0x0100, kUnicode = 0x0200;
constexpr std::uint32_t kLongBlock = 0x8000;
constexpr std::uint32_t kEndNextVolume = 0x0001;

// The fields of a file header the handler uses.
struct FileHeader {
    std::uint32_t flags = 0;
    unsigned os = 0;
    std::uint32_t crc = 0;
    std::uint32_t dosTime = 0;
    unsigned version = 0;
    unsigned method = 0;
    std::uint32_t attributes = 0;
    std::uint64_t unpackedSize = 0;
    std::string nameField;
    // This part's data in the archive.
    RarDataPiece data;
};

// Method 0x30 keeps the data as they are.
constexpr unsigned kMethodStored = 0x30;
// A Unix host's symbolic link keeps its target as its data.
constexpr std::uint32_t kUnixHost = 3, kUnixTypeMask = 0170000, kUnixLink = 0120000;

// A DOS date and time, as stored (the packing machine's wall clock). Fields out
// of range carry into the next ones as unar's own calendar carries them:
// month 0 counts as January and months past 12 as 31 days long.
std::string dosTimeText(std::uint32_t t) {
    const std::int64_t year = 1980 + (t >> 25), month = (t >> 21) & 15;
    std::int64_t days = daysFromCivil(year, 1, 1) - daysFromCivil(1970, 1, 1) + ((t >> 16) & 31) - 1;
    static constexpr int kLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    for (std::int64_t m = 1; m < month; ++m) days += m > 12 ? 31 : kLength[m - 1] + (m == 2 && leap);
    return formatCivil(1970, 1, 1 + days, (t >> 11) & 31, (t >> 5) & 63, (t & 31) * 2);
}

class Rar4HeaderWalker final : public RarHeaderWalker {
public:
    Rar4HeaderWalker(RarVolumeSet& volumes, std::uint64_t firstBlock)
        : cursor_(volumes, firstBlock, kRar4Signature, "a volume of the set is not a RAR volume") {}

    Status start() override {
        if (auto err = cursor_.start()) return err;
        // Only the main header is looked at here; its damage, if any, is met by next().
        auto head = cursor_.peek(7);
        if (!head) return head.takeError();
        if (!*head) return Ok;
        ByteCursor lead(**head);
        lead.skip(2);  // CRC
        if (lead.u8() == kMain) {
            const std::uint32_t flags = lead.u16();
            if (flags & kMainPassword) return Error::passwordUnsupported(kEncryptedHeaders);
            mainFlags_ = flags;
        }
        return Ok;
    }

    bool rar5() const override { return false; }
    bool multiVolume() const override { return mainFlags_ & kMainVolume; }
    bool newNumbering() const override { return mainFlags_ & kMainNewNumbering; }

    Result<std::optional<RarItem>> next() override {
        using Next = std::optional<RarItem>;
        // unar's count: a part that continues the entry before it (same name)
        // merges into it; any other header starts an entry, a part whose start
        // lies in an earlier volume included, and an entry is counted when its
        // last part is met (or when a header that does not continue it is).
        // Parts without their start are counted but not listed.
        while (ready_.empty()) {
            auto header = nextFileHeader(pending_ && (pending_->header.flags & kSplitAfter));
            if (!header) return header.takeError();
            if (!*header) return Next();  // an entry still waiting for parts is dropped
            FileHeader& h = **header;
            const bool first = !(h.flags & kSplitBefore);
            const bool last = !(h.flags & kSplitAfter);
            if (pending_ && !first && h.nameField == pending_->header.nameField) {
                // The last part's CRC is the whole entry's.
                pending_->header.flags = h.flags;
                pending_->header.crc = h.crc;
                pending_->stored = pending_->stored && h.method == kMethodStored;
                pending_->pieces.push_back(h.data);
            } else {
                if (pending_) emit();
                const bool stored = h.method == kMethodStored;
                const RarDataPiece piece = h.data;
                pending_ = Pending{std::move(h), !first, stored, {piece}};
            }
            if (last) emit();
        }
        Next item = std::move(ready_.front());
        ready_.pop_front();
        return item;
    }

private:
    // The next file header of the set. `continuing`: an entry split over
    // volumes waits for its next part, so the next volume must be there.
    Result<std::optional<FileHeader>> nextFileHeader(bool continuing) {
        using Next = std::optional<FileHeader>;
        for (;;) {
            if (ended_) return Next();
            if (cursor_.atVolumeEnd) {
                // Without an end block a volume of an older set may still be followed by another.
                const bool required = cursor_.endSaysNext || continuing;
                const bool optional = !sawEndBlock_ && (mainFlags_ & kMainVolume);
                if (!required && !optional) {
                    ended_ = true;
                    return Next();
                }
                if (auto err = cursor_.nextVolume(mainFlags_ & kMainNewNumbering)) {
                    if (!required) {
                        ended_ = true;
                        return Next();
                    }
                    return *err;
                }
                sawEndBlock_ = false;
                continue;
            }
            if (cursor_.atEndOfData()) {
                cursor_.atVolumeEnd = true;
                continue;
            }
            auto lead = cursor_.peek(7);
            if (!lead) return lead.takeError();
            if (!*lead) return Error(kCutHeader);
            ByteCursor leadFields(**lead);
            const std::uint32_t storedCrc = leadFields.u16();
            const unsigned char type = leadFields.u8();
            const std::uint32_t flags = leadFields.u16();
            const size_t headSize = leadFields.u16();
            if (headSize < 7) return Error(kBadSize);
            auto whole = cursor_.peek(headSize);
            if (!whole) return whole.takeError();
            if (!*whole) return Error(kCutHeader);
            const std::string_view h = **whole;
            // Old comment, authenticity and signature blocks carry no usable CRC.
            if (type != kOldComment && type != kOldAv && type != kOldSign &&
                (crc32Of(h.substr(2)) & 0xffff) != storedCrc)
                return Error(kBadCrc);

            // The data's size follows the lead; a large entry's high half comes after the fixed fields.
            ByteCursor sizes(h.substr(7));
            std::uint64_t dataSize = 0;
            if (type == kFile || type == kService) {
                if (headSize < 32) return Error(kMalformed);
                dataSize = sizes.u32();
                if (flags & kLarge) {
                    if (headSize < 40) return Error(kMalformed);
                    sizes.skip(32 - 11);
                    dataSize |= std::uint64_t(sizes.u32()) << 32;
                }
            } else if (flags & kLongBlock) {
                if (headSize < 11) return Error(kMalformed);
                dataSize = sizes.u32();
            }
            if (dataSize > cursor_.left() - headSize) return Error(kCutData);
            const RarDataPiece data{cursor_.volume(), cursor_.pos() + headSize, dataSize};
            cursor_.moveTo(cursor_.pos() + headSize + dataSize);

            if (type == kMain) {
                if (flags & kMainPassword) return Error::passwordUnsupported(kEncryptedHeaders);
                continue;
            }
            if (type == kEnd) {
                cursor_.endSaysNext = flags & kEndNextVolume;
                sawEndBlock_ = true;
                cursor_.atVolumeEnd = true;
                continue;
            }
            if (type != kFile) continue;

            FileHeader fh;
            fh.flags = flags;
            fh.data = data;
            ByteCursor fields(h.substr(11));  // after the lead and the packed size
            fh.unpackedSize = fields.u32();
            fh.os = fields.u8();
            fh.crc = fields.u32();
            fh.dosTime = fields.u32();
            fh.version = fields.u8();
            fh.method = fields.u8();
            const size_t nameSize = fields.u16();
            fh.attributes = fields.u32();
            if (flags & kLarge) {
                fields.skip(4);  // the packed size's high half
                fh.unpackedSize |= std::uint64_t(fields.u32()) << 32;
            }
            fh.nameField.assign(fields.text(nameSize));
            if (fields.truncated()) return Error(kMalformed);
            return Next(std::move(fh));
        }
    }

    struct Pending {
        FileHeader header;
        bool orphan = false;  // its first part lies in an earlier volume
        bool stored = false;  // every part so far is stored without compression
        std::vector<RarDataPiece> pieces;
    };

    void emit() {
        Pending p = std::move(*pending_);
        pending_.reset();
        const std::int64_t index = nextIndex_++;
        if (p.orphan) return;
        const FileHeader& h = p.header;
        RarItem item;
        const bool dir = (h.flags & kWindowMask) == kDirectory || (h.version == 15 && h.os == 0 && (h.attributes & 0x10));
        if (auto legacy = rar4LegacyName(h.nameField, h.flags & kUnicode)) {
            item.entry.name = std::move(*legacy);
            item.entry.legacyName = true;
        } else {
            item.entry.name = decodeRar4Name(h.nameField, h.flags & kUnicode);
        }
        item.entry.isDir = dir;
        item.entry.size = clampSize(h.unpackedSize);
        item.entry.modTime = dosTimeText(h.dosTime);
        item.entry.mode = rarEntryMode(false, h.os, h.attributes);
        item.entry.encrypted = h.flags & kPassword;
        item.unarIndex = index;
        if (!dir && !(h.flags & kSplitAfter)) item.crc = h.crc;
        const bool link = h.os == kUnixHost && (h.attributes & kUnixTypeMask) == kUnixLink;
        if (p.stored && item.crc && !item.entry.encrypted && !link && piecesHold(p.pieces, h.unpackedSize))
            item.stored = std::move(p.pieces);
        ready_.push_back(std::move(item));
    }

    RarVolumeCursor cursor_;
    std::uint32_t mainFlags_ = 0;
    bool sawEndBlock_ = false;
    bool ended_ = false;
    std::optional<Pending> pending_;
    std::deque<RarItem> ready_;
    std::int64_t nextIndex_ = 0;
};

}  // namespace

std::unique_ptr<RarHeaderWalker> makeRar4HeaderWalker(RarVolumeSet& volumes, std::uint64_t firstBlock) {
    return std::make_unique<Rar4HeaderWalker>(volumes, firstBlock);
}

}  // namespace cratelens
