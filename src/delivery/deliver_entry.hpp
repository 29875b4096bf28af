#pragma once
// The one path from a found entry to the reply: the action read once, the
// format's policy (which actions it takes, how a directory entry is answered,
// how its failures are worded), then a preview or an extraction.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "archive/archive_format.hpp"
#include "common/error.hpp"
#include "common/stream.hpp"
#include "http/context.hpp"

namespace cratelens {

enum class Action { Preview, Extract, Download, View, Other };
// "extract", "preview", "download" and "view" exactly (case matters); anything
// else is Other. Download and View answer the whole entry (no text cut) with
// ranges, as an attachment or inline.
Action parseAction(std::string_view action);

// What a format does differently. The defaults are the ZIP, 7z and tar.gz way:
// any action but "extract" previews, text entries get the text preview, errors
// pass unchanged, and an existing target without overwrite is the 409 path error.
struct DeliveryPolicy {
    // Set: "extract" is refused with this message before anything is opened.
    std::string_view extractRefused;
    // Set: only "preview" and "extract" are taken; another action fails with
    // this message followed by the action.
    std::string_view invalidAction;
    // Set: a directory entry is answered with {"message": this, "success": true},
    // whatever the action.
    std::string_view directoryAnswer;
    // Text entries get the cut text preview; otherwise everything goes through
    // the preview with ranges.
    bool textPreview = true;
    // Every preview goes through a temporary copy, with or without a range; the
    // reply names the entry's full path rather than its last element.
    bool alwaysCopies = false;
    std::string_view copyPrefix = "preview-range";

    // A format that words its own failures sets each label: the cause's message
    // follows it. With the labels unset, errors pass unchanged.
    struct Wording {
        std::string_view previewFailed;   // around any preview failure
        std::string_view extractFailed;   // around any extraction failure
        std::string_view copyFailed;      // the temporary copy could not be made
        std::string_view replyFailed;     // sending the body failed
        // Set, the extraction also creates the target's directory, checks the
        // target before the entry is read, and words its failures with these.
        std::string_view targetExists;    // then a plain error: this and the target's path
        std::string_view makeDirFailed;
        std::string_view createFailed;
        std::string_view writeFailed;
    } wording;
};

struct DeliveryRequest {
    const std::string& diskArchivePath;
    const std::string& filePath;  // the entry's path inside the archive, as requested
    const std::string& actionText;
    Action action;
    bool overwrite;
};

// Previews or extracts `entry` as the request and the policy say. On success
// the reply has been written; on failure nothing may have been sent and the
// caller answers the error (or only ends the reply when it had begun).
Status deliverEntry(FoundEntry& entry, const DeliveryRequest& request, const DeliveryPolicy& policy,
                    http::Context& c);

}  // namespace cratelens
