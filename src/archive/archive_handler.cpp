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

Json archiveContentJson(const FileList& files) {
    Json j = Json::object();
    if (!files) {
        j["files"] = nullptr;
        return j;
    }
    Json list = Json::array();
    for (const auto& f : *files) list.push_back(toJson(f));
    j["files"] = std::move(list);
    return j;
}

Error entryNotFoundError() {
    Error e("http: no such file");
    return e;
}

}  // namespace cratelens
