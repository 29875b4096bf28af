#include <algorithm>
#include <limits>
#include <memory>

#include "common/path.hpp"
#include "delivery/byte_range.hpp"
#include "delivery/content_type.hpp"
#include "delivery/preview.hpp"
#include "tempfiles/temp_file_manager.hpp"

namespace cratelens {

namespace {

constexpr std::uint64_t kToTheEnd = std::numeric_limits<std::uint64_t>::max();

Error labelled(std::string_view label, const Error& cause) {
    if (label.empty()) return cause;
    return Error(std::string(label) + cause.message()).keepPasswordProblemOf(cause);
}

Error clientGoneError() { return Error("the client went away"); }

Status streamWhole(Reader& rc, http::Context& c) {
    auto copied = copyStream(rc, [&](std::span<const char> chunk) -> Status {
        if (auto err = c.write({chunk.data(), chunk.size()})) return err;
        return Ok;
    });
    if (!copied) return copied.error();
    return Ok;
}

Result<TempFileCopy> beginCopy(const RangePreview& how) {
    if (!tempManager) return labelled(how.copyFailed, Error("temporary file manager is not initialised"));
    auto copy = tempManager->beginTempFile(std::string(how.copyPrefix));
    if (!copy) return labelled(how.copyFailed, copy.error());
    return copy;
}

void setRangeHeaders(http::Context& c, const ByteRange& r, std::int64_t size, const RangePreview& how) {
    c.setHeader("Content-Type", how.contentType);
    c.setHeader("Content-Disposition", how.disposition);
    c.setHeader("Content-Range",
                "bytes " + std::to_string(r.start) + "-" + std::to_string(r.end) + "/" + std::to_string(size));
    c.setHeader("Content-Length", std::to_string(r.length()));
    c.setHeader("Accept-Ranges", "bytes");
    c.setStatus(206);
}

void setUnsatisfiable(http::Context& c, std::int64_t size) {
    c.setHeader("Content-Range", "bytes */" + std::to_string(size));
    c.setStatus(416);
}

// Fills the copy from the entry and sends its bytes [from, to) as soon as each
// is in it, on this thread: a chunk is read and written, what it completes is
// sent from the copy, and so on; nothing past `to` is read. When `to` is the
// entry's end (toEntryEnd; kToTheEnd when its size is not known) the last byte
// waits until the entry's own checks (size, CRC) have passed at its end, so
// that a damaged entry never reaches the client complete-looking.
Status copyWhileSending(Reader& rc, TempFileCopy& copy, std::uint64_t from, std::uint64_t to, bool toEntryEnd,
                        const RangePreview& how, http::Context& c) {
    copy.setWindow(from, to);
    // A copy of the whole entry, of known size, is written by the entry itself
    // when it can (a helper program decoding it into the file).
    FileFiller* filler = from == 0 && toEntryEnd && to != kToTheEnd ? rc.filler() : nullptr;
    if (filler) {
        if (auto err = copy.startFill(*filler, to)) return labelled(how.copyFailed, *err);
    }
    std::uint64_t sent = from;
    for (;;) {
        std::uint64_t ready = std::min(copy.entryBytes(), to);
        if (toEntryEnd && !copy.ended() && ready > 0) --ready;
        if (ready > sent) {
            if (auto err = c.writeFile(copy.file().fd(), sent, ready - sent)) return labelled(how.replyFailed, *err);
            sent = ready;
        }
        if (toEntryEnd ? copy.ended() : sent >= to) break;
        if (c.clientGone()) return labelled(how.replyFailed, clientGoneError());
        auto more = filler ? copy.fillMore() : copy.readMore(rc);
        if (!more) return labelled(how.copyFailed, more.error());
        if (toEntryEnd && to != kToTheEnd && copy.entryBytes() > to)
            return labelled(how.copyFailed, Error("写入临时文件失败: the entry's data are longer than its size"));
        if (!*more && to != kToTheEnd && copy.entryBytes() != to)
            return labelled(how.copyFailed, Error("写入临时文件失败: the entry's data ended after " +
                                                  std::to_string(copy.entryBytes()) + " of " + std::to_string(to) +
                                                  " bytes"));
    }
    // An empty body still begins the reply, with the framing a body would have had.
    if (!c.began()) {
        if (auto err = c.writeFile(copy.file().fd(), sent, 0)) return labelled(how.replyFailed, *err);
    }
    copy.finish();
    return Ok;
}

// Sends the entry's bytes [start, start + length) from a finished copy: at
// their own offsets, or around the ring of a copy that kept only the last
// `ring` bytes.
Status sendFromCopy(TempFileCopy& copy, std::uint64_t ring, std::uint64_t start, std::uint64_t length,
                    const RangePreview& how, http::Context& c) {
    while (length > 0) {
        const std::uint64_t at = ring ? start % ring : start;
        const std::uint64_t n = ring ? std::min(length, ring - at) : length;
        if (auto err = c.writeFile(copy.file().fd(), at, n)) return labelled(how.replyFailed, *err);
        start += n;
        length -= n;
    }
    return Ok;
}

// The size of an entry that cannot be read again is known only once it has
// been read to its end: the copy keeps, as it goes, only the bytes the range
// can cover (a suffix in a ring of its length), and the range is answered
// from there.
Status rangeOfUnknownSize(Reader& rc, const RequestedRange& asked, const RangePreview& how, http::Context& c) {
    auto copy = beginCopy(how);
    if (!copy) return copy.takeError();
    const std::uint64_t ring = asked.suffix ? asked.first : 0;
    if (ring > 0)
        copy->keepLast(ring);
    else if (asked.suffix)
        copy->setWindow(0, 0);
    else
        copy->setWindow(asked.first, asked.last ? std::min(*asked.last, kToTheEnd - 1) + 1 : kToTheEnd);
    for (;;) {
        if (c.clientGone()) return labelled(how.replyFailed, clientGoneError());
        auto more = copy->readMore(rc);
        if (!more) return labelled(how.copyFailed, more.error());
        if (!*more) break;
    }
    copy->finish();
    const auto size = static_cast<std::int64_t>(copy->entryBytes());
    auto range = resolveRange(asked, size);
    if (!range) {
        setUnsatisfiable(c, size);
        return Ok;
    }
    setRangeHeaders(c, *range, size, how);
    return sendFromCopy(*copy, ring, static_cast<std::uint64_t>(range->start),
                        static_cast<std::uint64_t>(range->length()), how, c);
}

// Reads an entry to its end, copying nothing, to learn its size. Its reading
// fails as a copy's would, so that the reply does not depend on the way taken.
Result<std::uint64_t> sizeByReading(Reader& rc, const RangePreview& how, http::Context& c) {
    auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
    std::uint64_t size = 0;
    for (;;) {
        if (c.clientGone()) return labelled(how.replyFailed, clientGoneError());
        if (const std::uint64_t hole = rc.skipHole(kToTheEnd)) {
            size += hole;
            continue;
        }
        auto n = rc.read({buffer.get(), kCopyBufferSize});
        if (!n) return labelled(how.copyFailed, Error("写入临时文件失败: " + n.error().message()));
        if (*n == 0) return size;
        size += *n;
    }
}

}  // namespace

Status previewWithRanges(Reader& rc, std::int64_t knownSize, const RangePreview& how, http::Context& c) {
    auto rangeHeader = c.header("Range");
    std::optional<RequestedRange> asked;
    const char* acceptRanges = "bytes";
    if (rangeHeader && !rangeHeader->empty()) {
        // Invalid syntax or several ranges: served as if there were no header.
        if (rangeHeader->starts_with("bytes="))
            asked = parseRangeSet(std::string_view(*rangeHeader).substr(6));
        else
            acceptRanges = "none";
    }

    if (!asked) {
        c.setHeader("Content-Type", how.contentType);
        c.setHeader("Content-Disposition", how.disposition);
        c.setHeader("Accept-Ranges", acceptRanges);
        if (!how.alwaysCopies) return streamWhole(rc, c);
        auto copy = beginCopy(how);
        if (!copy) return copy.takeError();
        c.setStatus(200);
        const std::uint64_t to = knownSize >= 0 ? static_cast<std::uint64_t>(knownSize) : kToTheEnd;
        return copyWhileSending(rc, *copy, 0, to, true, how, c);
    }

    // An entry that can be read again from near any place learns its size by
    // a read that copies nothing (its reader may remember it for the next
    // request), and is then served like one whose size was known.
    Restartable* restartable = rc.restartable();
    bool readToItsEnd = false;
    if (knownSize < 0) {
        if (!restartable) return rangeOfUnknownSize(rc, *asked, how, c);
        auto size = sizeByReading(rc, how, c);
        if (!size) return size.takeError();
        knownSize = static_cast<std::int64_t>(std::min<std::uint64_t>(*size, std::numeric_limits<std::int64_t>::max()));
        readToItsEnd = true;
    }
    // The size is known: a range that cannot be satisfied is answered without a copy.
    auto range = resolveRange(*asked, knownSize);
    if (!range) {
        setUnsatisfiable(c, knownSize);
        return Ok;
    }
    auto copy = beginCopy(how);
    if (!copy) return copy.takeError();
    const auto start = static_cast<std::uint64_t>(range->start);
    if (restartable && (readToItsEnd || start > 0)) {
        // Decoding starts at the last place before the range the entry can start from.
        auto at = restartable->restartNear(start);
        if (!at) return labelled(how.copyFailed, Error("写入临时文件失败: " + at.error().message()));
        if (*at > start) return labelled(how.copyFailed, Error("写入临时文件失败: the entry restarted past the range"));
        copy->startAt(*at);
    }
    setRangeHeaders(c, *range, knownSize, how);
    return copyWhileSending(rc, *copy, start, static_cast<std::uint64_t>(range->end) + 1, range->end == knownSize - 1,
                            how, c);
}

Status previewFileWithRange(Reader& rc, const std::string& filePath, http::Context& c, std::int64_t knownSize) {
    RangePreview how;
    how.contentType = getContentType(filePath);
    how.disposition = inlineDisposition(baseName(filePath));
    return previewWithRanges(rc, knownSize, how, c);
}

}  // namespace cratelens
