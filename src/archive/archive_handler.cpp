/*
 * Turns archive listings into JSON and runs the delivery that format handlers share. ExtractFile
 * consults the format's policy, has the handler's findEntry locate the entry, then passes both to
 * deliverEntry.
 */
#include "archive/archive_handler.hpp"

namespace cratelens {

Json toJson(const FileInfo& info) {
    Json j = Json::object();
    j["name"] = info.Name;
    j["path"] = info.Path;
    j["size"] = info.Size;
    j["isDir"] = info.IsDir;
    j["modTime"] = info.ModTime;
    return j;
}

// Writes the same five keys as toJson, so a change to one belongs in the other too.
std::string encodeArchiveContent(const FileList& files) {
    // An absent list gives null, whereas a present but empty one gives [].
    if (!files) return R"({"files":null})";
    std::string out;
    out.reserve(16 + files->size() * 128);
    out += R"({"files":[)";
    bool first = true;
    for (const auto& f : *files) {
        if (!first) out += ',';
        first = false;
        out += R"({"name":)";
        appendJsonString(out, f.Name);
        out += R"(,"path":)";
        appendJsonString(out, f.Path);
        out += R"(,"size":)";
        out += std::to_string(f.Size);
        out += f.IsDir ? R"(,"isDir":true,"modTime":)" : R"(,"isDir":false,"modTime":)";
        appendJsonString(out, f.ModTime);
        out += '}';
    }
    out += "]}";
    return out;
}

Status ArchiveHandler::ExtractFile(const std::string& diskArchivePath, const std::string& filePath,
                                   http::Context& c, const std::string& action, bool overwrite) {
    const DeliveryPolicy& p = policy();
    const Action parsed = parseAction(action);
    // A refused extraction ends here, before findEntry opens the archive; an empty extractRefused
    // lets it through.
    if (parsed == Action::Extract && !p.extractRefused.empty()) return Error(std::string(p.extractRefused));
    auto entry = findEntry(diskArchivePath, filePath);
    if (!entry) return entry.takeError();
    return deliverEntry(**entry, {diskArchivePath, filePath, action, parsed, overwrite}, p, c);
}

const DeliveryPolicy& ArchiveHandler::policy() const {
    // Static, so the returned reference stays valid after the call.
    static const DeliveryPolicy plain;
    return plain;
}

Error entryNotFoundError() {
    Error e("http: no such file");
    return e;
}

}  // namespace cratelens
