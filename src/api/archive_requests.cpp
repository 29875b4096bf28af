/*
 * Answers the requests that list an archive or take one entry out of it. Each handler checks its
 * parameters, places the archive under the archives root, takes the password, picks the format's
 * handler by name and passes on to a helper that does the work and reports its failure. The
 * helpers share one limit: an error can have its own status only until the reply has begun, and
 * after that the connection can only be aborted. An extraction that writes is checked for its
 * origin before anything else.
 */
#include <optional>

#include "api/api_routes.hpp"
#include "api/archive_password_header.hpp"
#include "api/cross_site.hpp"
#include "api/json_error.hpp"
#include "api/listing_json.hpp"
#include "api/path_rules.hpp"
#include "delivery/archive_handler.hpp"
#include "common/log.hpp"
#include "common/path.hpp"
#include "common/run_mode.hpp"
#include "delivery/deliver_entry.hpp"
#include "http/gzip_reply_encoder.hpp"

namespace cratelens {

namespace {

// Lists first and replies afterwards, so a failed listing can still be answered with a proper
// status. Sending then has two courses: a listing of one piece goes whole, a longer one is
// streamed.
void listArchiveFiles(ArchiveHandler& handler, const LocatedArchive& archive, const ListingLimits& limits,
                      http::Context& c) {
    auto listed = handler.ListFiles(archive, limits);
    if (!listed) {
        if (ReturnPasswordError(c, listed.error(), archive)) return;
        const std::string& msg = listed.error().message();
        logf("列出压缩包内容失败： {}", msg);
        return ReturnJSONError(c, 500, "列出压缩包内容失败", "Failed to list archive files",
                               "文件路径: " + archive.diskPath + "\n错误: " + msg);
    }
    FileList files = std::move(listed).value();
    // Directories first, then plain byte order of the name.
    if (files) files->sortDirectoriesFirst();
    // The reply is sent as it is encoded (chunked), through gzip when the client
    // accepts it. The first piece is held back: when it is also the last, the
    // listing goes whole with its length, as small listings always have.
    constexpr std::string_view kJson = "application/json; charset=utf-8";
    // Filled only when a second piece arrives and the client accepts gzip; from then on send goes
    // through it instead of writing to the reply directly.
    std::optional<http::GzipReplyWriter> gzip;
    const bool compress = http::acceptsGzip(c.header("Accept-Encoding").value_or(""));
    auto send = [&](std::string_view piece) { return gzip ? gzip->write(piece) : c.write(piece); };
    // Empty means that no piece has come yet. The first one is copied, because the writer reuses
    // its buffer after the sink returns.
    std::optional<std::string> held;
    Status sent = writeArchiveContent(files, [&](std::string_view piece) -> Status {
        if (!held) {
            held.emplace(piece);
            return Ok;
        }
        // True only at the second piece, which shows that the listing is too long to go whole. The
        // held piece has to go out here, ahead of the current one. Testing gzip as well keeps this
        // from running twice even if the encoder has not yet sent anything.
        if (!c.began() && !gzip) {
            if (compress) gzip.emplace(c, kJson);
            else c.setHeader("Content-Type", std::string(kJson));
            if (auto err = send(*held)) return err;
        }
        return send(piece);
    });
    // The compressed stream is closed only when every piece went through; after a failure there is
    // nothing worth finishing.
    if (!sent && gzip) sent = gzip->finish();
    // Neither was started, so there was at most one piece, and it can go with its length.
    if (!c.began() && !gzip) {
        const std::string_view body = held ? std::string_view(*held) : std::string_view();
        (void)(compress ? http::GzipReplyWriter::sendWhole(c, kJson, body) : c.send(200, kJson, body));
    } else if (sent) {
        c.abort();  // the client went away mid-listing: the reply can only end
    }
}

// Runs the extraction and sorts its failures: a reply already begun is cut off, an existing target
// gives 409, a password problem gives 403 or 501, and the rest give 500. Success needs no answer
// here, as the handler was given the context to reply through.
void extractArchiveFile(ArchiveHandler& handler, const LocatedArchive& archive, const std::string& filePath,
                        http::Context& c, const std::string& action, bool overwrite) {
    auto err = handler.ExtractFile(archive, filePath, c, action, overwrite);
    if (!err) return;
    if (c.began()) {
        // Part of the entry is already on its way: the reply can only end.
        logf("解压文件失败： {}", err->message());
        c.abort();
        return;
    }
    // Nothing has been sent at this point, so the reply can still become an error with its own
    // status and body.
    c.resetReply();
    // Tells the client which path is in the way. Sending the request again with overwrite=true
    // passes the user's consent to the handler.
    if (err->isExistsPathError()) {
        Json j = Json::object();
        j["details"] = err->path();
        j["enError"] = "File already exists";
        j["error"] = "文件已存在";
        j["overwrite"] = true;
        (void)c.sendJson(409, j);  // a reply that fails closes its connection: nothing more to do
        return;
    }
    if (ReturnPasswordError(c, *err, archive)) return;
    logf("解压文件失败： {}", err->message());
    ReturnJSONError(c, 500, "解压文件失败", "Failed to extract file",
                    "压缩包路径: " + archive.diskPath + "\n文件路径: " + filePath + "\n错误: " + err->message());
}

// Every ending a handler serves, as the unsupported-format reply lists them.
constexpr std::string_view kServedEndings =
    ".zip, .7z, .gz, .tar.gz, .tgz, .rar, .tar, .tar.bz2, .tbz2, .tbz, .tar.xz, .txz, .tar.zst, .tzst, "
    ".bz2, .xz, .zst, .cbz, .cbr, .cb7, .cbt";

}  // namespace

void ReturnUnsupportedArchiveFormat(http::Context& c) {
    ReturnJSONError(c, 400, "不支持的压缩包格式", "Unsupported archive format",
                    "支持的格式: " + std::string(kServedEndings) + "\n" + "Supported formats: " +
                        std::string(kServedEndings));
}

// Lists with the default settings; the overload below takes the service's own.
void handleList(http::Context& c) { handleList(c, ApiSettings{}); }

void handleList(http::Context& c, const ApiSettings& settings) {
    const std::string file = c.query("file");
    if (file.empty()) return ReturnJSONError(c, 400, "缺少文件参数", "Missing file parameter", "");
    // The path must pass before it is joined to the archives root below.
    if (!isSafePath(file))
        return ReturnJSONError(c, 400, "无效的文件路径", "Invalid file path", "路径包含非法字符或试图访问上级目录");
    LocatedArchive archive = LocatedArchive::under(archivesRoot(), file);
    if (!takeArchivePassword(c, archive)) return;
    if (IsDev) logf("开发模式: 相对路径={}, 绝对路径={}", archive.diskPath, absolutePath(archive.diskPath));
    // Chosen from the requested name alone; whether the file exists shows only when it is listed.
    ArchiveHandler* handler = handlerForName(file);
    if (!handler)
        return ReturnUnsupportedArchiveFormat(c);
    listArchiveFiles(*handler, archive, settings.listing, c);
}

// Serves every action on a single entry. The action is parsed here only to learn whether it
// writes; its text is handed on unchanged.
void handleExtract(http::Context& c) {
    const std::string archive = c.query("archive");
    const std::string file = c.query("file");
    const std::string action = c.query("action");
    // Only the exact text "true" allows overwriting; "1", "True" or a missing parameter leaves it
    // off.
    const bool overwrite = c.query("overwrite") == "true";
    // An extraction writes into the user's folders: only the service's own pages may ask for one.
    if (parseAction(action) == Action::Extract && refuseCrossSiteWrite(c)) return;
    if (archive.empty() || file.empty())
        return ReturnJSONError(c, 400, "archive 和 file 参数是必需的", "archive and file parameters are required",
                               "archive: " + archive + ", file: " + file);
    if (!isSafePath(archive))
        return ReturnJSONError(c, 400, "无效的压缩包路径", "Invalid archive path", "路径包含非法字符或试图访问上级目录");
    // The entry's path inside the archive has a rule of its own, apart from the one for paths on
    // disk.
    if (!isSafeArchiveFilePath(file))
        return ReturnJSONError(c, 400, "无效的文件路径", "Invalid file path", "文件路径包含非法字符或试图访问上级目录");
    LocatedArchive located = LocatedArchive::under(archivesRoot(), archive);
    if (!takeArchivePassword(c, located)) return;
    ArchiveHandler* handler = handlerForName(archive);
    if (!handler)
        return ReturnJSONError(c, 400, "不支持的解压格式", "Unsupported archive format for extraction",
                               "当前支持 ZIP、7z、tar.gz/tgz、tar、tar.bz2/tbz2/tbz、tar.xz/txz、tar.zst/tzst 和 RAR 格式解压\n"
                               "Currently supports ZIP, 7z, tar.gz/tgz, tar, tar.bz2/tbz2/tbz, tar.xz/txz, "
                               "tar.zst/tzst and RAR format extraction");
    extractArchiveFile(*handler, located, file, c, action, overwrite);
}

}  // namespace cratelens
