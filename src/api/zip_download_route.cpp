// /api/zip: a folder, a selection or the whole archive as one ZIP, made while
// it is sent. The archive is walked once, in its own order; each entry chosen
// is streamed through the ZIP writer's fixed buffers into the reply.
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "api/api_routes.hpp"
#include "api/archive_password_header.hpp"
#include "api/json_error.hpp"
#include "api/path_rules.hpp"
#include "archive/names/stored_selection.hpp"
#include "archive/formats.hpp"
#include "common/ascii.hpp"
#include "common/log.hpp"
#include "common/path.hpp"
#include "common/run_mode.hpp"
#include "common/time.hpp"
#include "delivery/content_disposition.hpp"
#include "delivery/entry_reply_headers.hpp"
#include "delivery/zip_stream_writer.hpp"
#include "http/query.hpp"

namespace cratelens {

namespace {

// What goes into the ZIP and under which names.
struct ZipChoice {
    std::vector<std::string> selected;  // without trailing "/"; empty = the whole archive
    std::string base;                   // common parent folder ("" = the archive's top)
    std::string downloadName;
};

std::string withoutTrailingSlashes(std::string_view p) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return std::string(p);
}

std::string parentOf(std::string_view p) {
    const size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(p.substr(0, slash));
}

std::string lastElement(std::string_view p) {
    const size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// "photos.tar.gz" → "photos", "docs.zip" → "docs".
std::string archiveStem(std::string_view archivePath) {
    std::string name = lastElement(archivePath);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    name.resize(dot);
    const size_t tar = name.rfind('.');
    if (tar != std::string::npos && tar > 0 && toLowerAscii(std::string_view(name).substr(tar)) == ".tar")
        name.resize(tar);
    return name;
}

// The longest folder that holds every one of `folders` ("" when they share none).
std::string commonFolder(const std::vector<std::string>& folders) {
    std::string common = folders.front();
    for (const std::string& f : folders) {
        while (!common.empty() && f != common && !f.starts_with(common + "/")) common = parentOf(common);
    }
    return common;
}

ZipChoice choiceOf(const std::string& archive, std::vector<std::string> selected) {
    ZipChoice choice;
    std::vector<std::string> parents;
    for (const std::string& s : selected) parents.push_back(parentOf(s));
    choice.base = parents.empty() ? std::string() : commonFolder(parents);
    choice.downloadName = (choice.base.empty() ? archiveStem(archive) : lastElement(choice.base)) + ".zip";
    choice.selected = std::move(selected);
    return choice;
}

bool chosen(const ZipChoice& choice, std::string_view path) {
    if (choice.selected.empty()) return true;
    for (const std::string& s : choice.selected) {
        if (path == s || (path.size() > s.size() && path.starts_with(s) && path[s.size()] == '/')) return true;
    }
    return false;
}

// Names that would unpack outside the folder they are unpacked in.
bool unsafeEntryName(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return true;
    if (name.size() >= 2 && name[1] == ':') return true;  // a drive letter
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string_view::npos) j = name.size();
        if (name.substr(i, j - i) == "..") return true;
        i = j + 1;
    }
    return false;
}

// The listing's "YYYY-MM-DD hh:mm:ss", local time, as seconds since 1970.
Error clientGoneError() { return Error("the client went away"); }

// `formPassword`: the password field of a page's form, percent-encoded as the
// header's value is (a form cannot send headers).
void sendZip(http::Context& c, const std::string& archive, const ZipChoice& choice,
             const std::optional<std::string>& formPassword = std::nullopt) {
    ArchiveFormat* format = formatForName(archive);
    if (!format) return ReturnUnsupportedArchiveFormat(c);
    LocatedArchive located = LocatedArchive::under(archivesRoot(), archive);
    if (!takeArchivePassword(c, located)) return;
    if (formPassword && !formPassword->empty()) {
        auto password = decodePasswordHeader(*formPassword);
        if (!password) return ReturnInvalidPassword(c);
        located.password = std::move(*password);
    }
    const std::string details = "压缩包路径: " + located.diskPath;
    auto walk = format->walk(located);
    if (!walk) {
        if (ReturnPasswordError(c, walk.error(), located)) return;
        logf("打包下载失败： {}", walk.error().message());
        return ReturnJSONError(c, 500, "打包下载失败", "Failed to create ZIP",
                               details + "\n错误: " + walk.error().message());
    }
    // Every chosen file's data is read and the walk goes on after it.
    (*walk)->planDataReads([&choice](const WalkEntry& e) {
        return !e.info.IsDir && e.kind == EntryKind::File && chosen(choice, withoutTrailingSlashes(e.info.Path)) &&
               !unsafeEntryName(e.info.Path);
    });
    ZipStreamWriter zip([&](std::string_view bytes) -> Status {
        if (!c.began()) {
            setEntryReplyHeaders(c);
            c.setHeader("Content-Type", "application/zip");
            c.setHeader("Content-Disposition", attachmentDisposition(choice.downloadName));
            c.setHeader("Cache-Control", "no-store");
        } else if (c.clientGone()) {
            return clientGoneError();
        }
        return c.write(bytes);
    });
    const size_t skipFrom = choice.base.empty() ? 0 : choice.base.size() + 1;
    Status failed;
    std::uint64_t skipped = 0;
    for (;;) {
        auto next = (*walk)->next();
        if (!next) {
            failed = next.takeError();
            break;
        }
        if (!*next) break;
        const WalkEntry& e = ***next;
        const std::string path = withoutTrailingSlashes(e.info.Path);
        if (!chosen(choice, path)) continue;
        // Links and devices have no file data of their own to put in a ZIP.
        if (unsafeEntryName(e.info.Path) || e.kind == EntryKind::Symlink || e.kind == EntryKind::Hardlink ||
            e.kind == EntryKind::Special) {
            ++skipped;
            continue;
        }
        ZipEntryHeader header;
        header.name = path.substr(std::min(skipFrom, path.size()));
        header.modTime = e.modTimeSeconds;
        header.mode = e.storedMode ? e.storedMode : e.mode;
        if (header.name.empty()) continue;  // nothing left to name it by
        if (header.name.size() >= 0xFFFF) {  // a ZIP name field holds at most 65,535 bytes (with a folder's "/")
            ++skipped;
            continue;
        }
        if (e.info.IsDir) {
            failed = zip.addDirectory(std::move(header));
        } else {
            header.deflate = !isAlreadyCompressed(path);
            header.sizeHint = e.dataSize;
            auto data = (*walk)->openData();
            if (!data) {
                failed = data.takeError();
                break;
            }
            // Dropped at the end of this block, not closed: an entry's stream
            // may close the walk's own reader with it (tar.gz), and the walk goes on.
            const std::unique_ptr<FileReader> stream = std::move(*data);
            failed = zip.addFile(header, *stream);
        }
        if (failed) break;
        if (c.clientGone()) {
            failed = clientGoneError();
            break;
        }
    }
    if (!failed && zip.entries() == 0 && !c.began())
        return ReturnJSONError(c, 404, "没有匹配的条目", "No matching entries in the archive",
                               details + "\n路径: " + (choice.selected.empty() ? "" : choice.selected.front()));
    if (!failed) failed = zip.finish();
    if (!failed) {
        if (skipped) logf("打包下载: 跳过 {} 个条目: 名称不安全或过长、链接或设备 ({})", skipped, located.diskPath);
        return;
    }
    logf("打包下载失败： {}", failed->message());
    if (c.began()) {
        c.abort();  // part of the ZIP is on its way: the reply can only end
        return;
    }
    c.resetReply();
    if (ReturnPasswordError(c, *failed, located)) return;
    ReturnJSONError(c, 500, "打包下载失败", "Failed to create ZIP", details + "\n错误: " + failed->message());
}

bool archiveRefused(http::Context& c, const std::string& archive) {
    if (archive.empty()) {
        ReturnJSONError(c, 400, "archive 参数是必需的", "archive parameter is required", "");
        return true;
    }
    if (!isSafePath(archive)) {
        ReturnJSONError(c, 400, "无效的压缩包路径", "Invalid archive path", "路径包含非法字符或试图访问上级目录");
        return true;
    }
    return false;
}

bool pathRefused(http::Context& c, const std::string& path) {
    if (isSafeArchiveFilePath(path)) return false;
    ReturnJSONError(c, 400, "无效的文件路径", "Invalid file path", "文件路径包含非法字符或试图访问上级目录: " + path);
    return true;
}

void badBody(http::Context& c, const std::string& why) {
    ReturnJSONError(c, 400, "请求体无效", "Invalid request body",
                    why + "\n需要 {\"archive\": \"...\", \"paths\": [\"...\"]}\n"
                          "Expected {\"archive\": \"...\", \"paths\": [\"...\"]}");
}

}  // namespace

// Paths given by stored bytes of legacy names, as listed. A walk that fails
// here fails again, with its error answered, when the ZIP is made.
std::vector<std::string> asListed(const std::string& archive, std::vector<std::string> selected) {
    if (ArchiveFormat* format = formatForName(archive))
        (void)listSelectedByStoredBytes(*format, LocatedArchive::under(archivesRoot(), archive), selected);
    return selected;
}

void handleZipFolder(http::Context& c) {
    const std::string archive = c.query("archive");
    const std::string path = c.query("path");
    if (archiveRefused(c, archive)) return;
    if (!path.empty() && pathRefused(c, path)) return;
    std::string folder = withoutTrailingSlashes(path);
    if (folder.empty()) return sendZip(c, archive, choiceOf(archive, {}));
    folder = asListed(archive, {folder}).front();
    ZipChoice choice = choiceOf(archive, {folder});
    choice.downloadName = lastElement(folder) + ".zip";
    sendZip(c, archive, choice);
}

void handleZipSelection(http::Context& c) {
    std::string archive;
    std::vector<std::string> paths;
    std::optional<std::string> formPassword;
    struct Wipe {
        std::optional<std::string>& s;
        ~Wipe() {
            if (s) wipeSecret(s->data(), s->size());
        }
    } wipe{formPassword};
    const auto type = c.header("Content-Type");
    if (type && type->starts_with("application/x-www-form-urlencoded")) {
        // A page's form: "archive" once, "paths" once per path.
        const auto fields = http::parseQuery(c.request().body);
        if (auto it = fields.find("archive"); it != fields.end()) archive = it->second;
        if (auto it = fields.find("password"); it != fields.end()) formPassword = it->second;
        auto [from, to] = fields.equal_range("paths");
        for (auto it = from; it != to; ++it) paths.push_back(it->second);
    } else {
        const Json body = Json::parse(c.request().body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return badBody(c, "不是 JSON 对象 / not a JSON object");
        const auto a = body.find("archive");
        if (a != body.end() && !a->is_string()) return badBody(c, "archive 必须是字符串 / archive must be a string");
        if (a != body.end()) archive = a->get<std::string>();
        const auto p = body.find("paths");
        if (p == body.end() || !p->is_array()) return badBody(c, "paths 必须是数组 / paths must be an array");
        for (const Json& v : *p) {
            if (!v.is_string()) return badBody(c, "paths 只能包含字符串 / paths must hold strings");
            paths.push_back(v.get<std::string>());
        }
    }
    if (archiveRefused(c, archive)) return;
    if (paths.empty())
        return ReturnJSONError(c, 400, "paths 参数是必需的", "paths parameter is required", "archive: " + archive);
    std::vector<std::string> selected;
    for (const std::string& p : paths) {
        if (pathRefused(c, p)) return;
        selected.push_back(withoutTrailingSlashes(p));
    }
    sendZip(c, archive, choiceOf(archive, asListed(archive, std::move(selected))), formPassword);
}

}  // namespace cratelens
