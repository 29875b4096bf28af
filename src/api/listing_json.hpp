#pragma once
// The listing reply, {"files": [...]} or {"files": null}, as compact JSON text.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "archive/listing.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace cratelens {

Json toJson(const FileInfo& info);
// Written directly rather than through a tree: listings run to hundreds of
// thousands of entries.
std::string encodeArchiveContent(const FileList& files);
// The same text in pieces of about `pieceSize` bytes, each handed to `sink` as
// soon as it is encoded, so that a large listing is never held whole; stops
// at the first error of the sink.
Status writeArchiveContent(const FileList& files, const std::function<Status(std::string_view)>& sink,
                           size_t pieceSize = 64 * 1024);

}  // namespace cratelens
