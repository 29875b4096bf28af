/*
 * Writes a listing as JSON text, entry by entry, so that a long one can be sent without its whole
 * text in memory. writeArchiveContent hands its buffer to the sink whenever it is full enough, and
 * encodeArchiveContent joins the pieces for callers that want one string.
 */
#include "api/listing_json.hpp"

namespace cratelens {

Json toJson(const FileInfo& info) {
    Json j = Json::object();
    j["name"] = info.Name;
    j["path"] = info.Path;
    j["size"] = info.Size;
    j["isDir"] = info.IsDir;
    j["modTime"] = info.ModTime;
    if (info.Encrypted) j["encrypted"] = true;
    return j;
}

Status writeArchiveContent(const FileList& files, const std::function<Status(std::string_view)>& sink,
                           size_t pieceSize) {
    // No list at all gives null, while an empty list gives [].
    if (!files) return sink(R"({"files":null})");
    std::string out;
    out.reserve(pieceSize + 4096);
    out += R"({"files":[)";
    for (size_t i = 0; i < files->size(); ++i) {
        const ListedEntry f = files->entry(i);
        if (i != 0) out += ',';
        out += R"({"name":)";
        appendJsonString(out, f.name);
        out += R"(,"path":)";
        appendJsonString(out, f.path);
        out += R"(,"size":)";
        out += std::to_string(f.size);
        out += f.isDir ? R"(,"isDir":true,"modTime":)" : R"(,"isDir":false,"modTime":)";
        appendJsonString(out, f.modTime);
        if (f.encrypted) out += R"(,"encrypted":true)";
        out += '}';
        // Tested after a whole entry, so a piece ends between entries and may exceed pieceSize by
        // part of the last one.
        if (out.size() >= pieceSize) {
            if (auto err = sink(out)) return err;
            // The sink's view points into this buffer, so a sink that needs the piece later must
            // copy it.
            out.clear();
        }
    }
    out += "]}";
    return sink(out);
}

std::string encodeArchiveContent(const FileList& files) {
    std::string out;
    (void)writeArchiveContent(files, [&](std::string_view piece) -> Status {
        out += piece;
        return Ok;
    });
    return out;
}

}  // namespace cratelens
