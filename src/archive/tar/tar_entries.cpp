#include "archive/tar/tar_entries.hpp"

#include <isa-l/crc.h>

#include <algorithm>
#include <memory>

#include "archive/gzip/gzip_index.hpp"
#include "archive/names/utf8.hpp"
#include "common/time.hpp"

namespace cratelens {

namespace {
// Times a header can hold (base-256 and PAX allow any 64-bit count) are shown
// within years 1 to 9999, so that the local-time rendering cannot overflow.
constexpr std::int64_t kFirstListTime = -62135596800LL;  // 0001-01-01 00:00:00 UTC
constexpr std::int64_t kLastListTime = 253402300799LL;   // 9999-12-31 23:59:59 UTC

EntryKind tarEntryKind(const TarHeader& h) {
    switch (h.typeflag) {
        case '5': return EntryKind::Directory;
        case '1': return EntryKind::Hardlink;
        case '2': return EntryKind::Symlink;
        case '3':
        case '4':
        case '6': return EntryKind::Special;
        case 'g': return EntryKind::Special;  // a global record carries no file
        default: return EntryKind::File;
    }
}

}  // namespace

bool tarEntryHasData(const TarHeader& h) {
    return h.typeflag == '0' || h.typeflag == '\0' || h.typeflag == '7' || h.sparse;
}

const WalkEntry& describeTarEntry(const TarHeader& h, bool timesWanted, WalkEntry& out) {
    FileInfo& info = out.info;
    info.Name = h.name;
    info.Path = h.name;
    // Names that are not UTF-8 are in the archive's legacy code page.
    out.legacyName = !isUtf8(h.name);
    out.storedPath.clear();
    info.Size = h.size;
    info.IsDir = h.typeflag == '5';
    if (timesWanted)
        info.ModTime = h.hasTime ? formatLocal(std::clamp(h.mtime, kFirstListTime, kLastListTime))
                                 : std::string(kUnsetListTime);
    // The header's mode is not passed on as `mode`: single-entry extraction
    // applies its default permissions; a tree takes its executable bits.
    out.dataSize = tarEntryHasData(h) ? h.size : -1;
    out.modTimeSeconds = h.hasTime ? std::optional<std::int64_t>(h.mtime) : std::nullopt;
    out.storedMode = h.mode;
    out.kind = tarEntryKind(h);
    out.linkTarget =
        out.kind == EntryKind::Symlink || out.kind == EntryKind::Hardlink ? h.linkname : std::string();
    return out;
}

Status drainToEnd(Reader& stream) {
    auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
    for (;;) {
        auto n = stream.read({buffer.get(), kCopyBufferSize});
        if (!n) return n.takeError();
        if (*n == 0) return Ok;
    }
}

Result<const WalkEntry*> TarEntryNotes::describe(const TarHeader& h, bool timesWanted) {
    describeTarEntry(h, timesWanted, current_);
    if (names_)
        if (auto err = names_->apply(current_)) return *err;
    return &current_;
}

void TarEntryNotes::note(const TarHeader& h, std::uint64_t headerOffset) {
    if (!recording_) return;
    lastNoted_ = headerOffset;
    recorded_.emplace_back(TarHeaderOffsets::nameHash(h.name), headerOffset);
    if (!current_.storedPath.empty()) recorded_.emplace_back(TarHeaderOffsets::nameHash(current_.info.Path), headerOffset);
}

void TarEntryNotes::passed(std::optional<std::uint32_t> dataCrc) {
    if (lastNoted_ && dataCrc) crcs_.emplace_back(*lastNoted_, *dataCrc);
    lastNoted_.reset();
}

TarHeaderOffsets TarEntryNotes::takeOffsets() {
    TarHeaderOffsets offsets(std::move(recorded_));
    offsets.setDataCrcs(std::move(crcs_));
    return offsets;
}

Result<size_t> CrcCheckedData::read(std::span<char> buf) {
    if (failed_) return *failed_;
    if (left_ == 0 || buf.empty()) return data_->read(buf);
    // All but the last byte as they come; the last one alone, once checked.
    const size_t want = left_ > 1 ? static_cast<size_t>(std::min<std::uint64_t>(buf.size(), left_ - 1)) : 1;
    auto n = data_->read(buf.first(want));
    if (!n) {
        failed_ = n.error();
        return n;
    }
    if (*n == 0) return n;  // the data end early: the reader below says so
    crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(buf.data()), *n);
    left_ -= *n;
    if (left_ == 0 && crc_ != expected_) {
        failed_ = Error("tar: the entry's data do not match their checksum");
        return *failed_;
    }
    return n;
}

}  // namespace cratelens
