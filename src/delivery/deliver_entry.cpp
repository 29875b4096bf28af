#include "delivery/deliver_entry.hpp"

#include <sys/stat.h>

#include "common/file.hpp"
#include "common/json.hpp"
#include "common/path.hpp"
#include "delivery/content_disposition.hpp"
#include "delivery/content_type.hpp"
#include "delivery/entry_reply_headers.hpp"
#include "delivery/extraction.hpp"
#include "delivery/preview.hpp"

namespace cratelens {

namespace {

// The cause's message behind `label`; with no label the error passes unchanged.
Error labelled(std::string_view label, const Error& cause) {
    if (label.empty()) return cause;
    return Error(std::string(label) + cause.message()).keepPasswordProblemOf(cause);
}
Status labelled(std::string_view label, const Status& cause) {
    if (!cause) return Ok;
    return labelled(label, *cause);
}

// Notes whether a failure came from the entry's data rather than from the file written.
struct ReaderTap final : Reader {
    explicit ReaderTap(Reader& r) : inner(r) {}
    Result<size_t> read(std::span<char> buf) override {
        auto n = inner.read(buf);
        if (!n) failed = true;
        return n;
    }
    Reader& inner;
    bool failed = false;
};

// The extraction of a format that words its own failures: the target is checked
// and its directory made before the entry is read, and an existing target is a
// plain error (answered 500, without the offer to overwrite).
Status extractWorded(FoundEntry& entry, const std::string& outputPath, bool overwrite,
                     const DeliveryPolicy::Wording& w, http::Context& c) {
    struct stat st {};
    if (!overwrite && ::stat(outputPath.c_str(), &st) == 0) return Error(std::string(w.targetExists) + outputPath);
    if (auto err = makeDirectories(dirName(outputPath), 0755)) return labelled(w.makeDirFailed, *err);
    auto stream = entry.open();
    if (!stream) return labelled(w.writeFailed, stream.error());
    ReaderTap tap(**stream);
    // Without overwrite the placing itself refuses a name that appeared meanwhile.
    Status err = writeFileReplacing(tap, outputPath, entry.mode, overwrite, entry.modTimeSeconds);
    (void)(*stream)->close();  // closing what was only read loses nothing
    if (err && !overwrite && err->isExistsPathError()) return Error(std::string(w.targetExists) + outputPath);
    if (err) {
        // Failures of the entry's data or of writing them are write failures;
        // the rest (the scratch file, the rename) are failures to create the file.
        if (tap.failed || err->op() == "write" || err->op() == "sync") return labelled(w.writeFailed, *err);
        return labelled(w.createFailed, *err);
    }
    // The file is in place; a reply that cannot be sent no longer changes that.
    (void)sendExtractionReply(c, outputPath);
    return Ok;
}

Status extractEntry(FoundEntry& entry, const DeliveryRequest& r, const DeliveryPolicy& p, http::Context& c) {
    // Entries are extracted flat, under their last element, beside the archive.
    const std::string outputPath = joinPath(dirName(r.diskArchivePath), baseName(r.filePath));
    if (!p.wording.targetExists.empty()) return extractWorded(entry, outputPath, r.overwrite, p.wording, c);
    auto stream = entry.open();
    if (!stream) return stream.takeError();
    Status result = writeExtractedFile(**stream, outputPath, c, r.overwrite, entry.mode, entry.modTimeSeconds);
    (void)(*stream)->close();  // closing what was only read loses nothing
    return result;
}

Status previewEntry(FoundEntry& entry, const DeliveryRequest& r, const DeliveryPolicy& p, http::Context& c) {
    // Whatever the preview answers (200, 206, 416), the entry's bytes never run as the service.
    setEntryReplyHeaders(c);
    auto stream = entry.open();
    if (!stream) return labelled(p.wording.copyFailed, stream.error());
    Status result;
    if (p.alwaysCopies) {
        // The reply names the entry's full path, folders included.
        RangePreview how;
        how.contentType = getContentType(r.filePath);
        how.disposition = inlineDisposition(r.filePath);
        how.copyPrefix = p.copyPrefix;
        how.alwaysCopies = true;
        how.copyFailed = p.wording.copyFailed;
        how.replyFailed = p.wording.replyFailed;
        result = previewWithRanges(**stream, entry.size, how, c);
    } else if (p.textPreview && isTextFile(r.filePath)) {
        result = previewFile(**stream, r.filePath, c);
    } else {
        result = previewFileWithRange(**stream, r.filePath, c, entry.size);
    }
    // Closing a read-only stream cannot lose data, and the reply may already be
    // complete, so its result is not news.
    (void)(*stream)->close();
    return result;
}

// The whole entry, never cut, with ranges (so a download can resume), through
// the same copy machinery as the format's previews: as an attachment, or inline.
Status wholeEntry(FoundEntry& entry, const DeliveryRequest& r, const DeliveryPolicy& p, http::Context& c) {
    setEntryReplyHeaders(c);
    auto stream = entry.open();
    if (!stream) return labelled(p.wording.copyFailed, stream.error());
    RangePreview how;
    how.contentType = contentTypeWithCharset(r.filePath);
    how.disposition = dispositionWithName(r.action == Action::Download ? "attachment" : "inline", baseName(r.filePath));
    how.copyPrefix = p.copyPrefix;
    how.alwaysCopies = p.alwaysCopies;
    how.copyFailed = p.wording.copyFailed;
    how.replyFailed = p.wording.replyFailed;
    Status result = previewWithRanges(**stream, entry.size, how, c);
    (void)(*stream)->close();  // only read: closing loses nothing
    return result;
}

}  // namespace

Action parseAction(std::string_view action) {
    if (action == "extract") return Action::Extract;
    if (action == "preview") return Action::Preview;
    if (action == "download") return Action::Download;
    if (action == "view") return Action::View;
    return Action::Other;
}

Status deliverEntry(FoundEntry& entry, const DeliveryRequest& r, const DeliveryPolicy& p, http::Context& c) {
    if (entry.isDir && !p.directoryAnswer.empty()) {
        Json j = Json::object();
        j["message"] = std::string(p.directoryAnswer);
        j["success"] = true;
        (void)c.sendJson(200, j);
        return Ok;
    }
    switch (r.action) {
        case Action::Extract:
            return labelled(p.wording.extractFailed, extractEntry(entry, r, p, c));
        case Action::Other:
            if (!p.invalidAction.empty()) return Error(std::string(p.invalidAction) + r.actionText);
            [[fallthrough]];
        case Action::Preview:
            return labelled(p.wording.previewFailed, previewEntry(entry, r, p, c));
        case Action::Download:
        case Action::View:
            return labelled(p.wording.previewFailed, wholeEntry(entry, r, p, c));
    }
    return Ok;
}

}  // namespace cratelens
