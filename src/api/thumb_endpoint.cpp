// GET /api/thumb?archive=A&file=E&size=N: a small WebP of a picture entry;
// GET /api/picture?archive=A&file=E: the picture whole as a JPEG (HEIC and
// TIFF, which browsers do not show). The entry is copied to a temporary file that libvips reads (shrinking JPEG
// and WebP while they load); at most two thumbnails are made at once, so a
// grid of a thousand pictures cannot hold every handler; each one made is
// kept (see ThumbCache) and carries an ETag that names the archive's state.
#include <openssl/sha.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>

#include "api/api_routes.hpp"
#include "api/archive_password_header.hpp"
#include "api/json_error.hpp"
#include "api/path_rules.hpp"
#include "common/fifo_slots.hpp"
#include "common/log.hpp"
#include "common/path.hpp"
#include "delivery/archive_handler.hpp"
#include "delivery/entry_reply_headers.hpp"
#include "tempfiles/temp_file_manager.hpp"
#include "thumbs/thumb_cache.hpp"
#include "thumbs/thumbnailer.hpp"

namespace cratelens {

namespace {

constexpr int kDefaultSize = 256;
constexpr int kMinSize = 32;
constexpr int kMaxSize = 1024;
// 100 million pixels (a 12,000 x 8,000 panorama) and no more: the header of a
// "decompression bomb" is refused before its pixels are decoded.
constexpr std::uint64_t kMaxPixels = 100'000'000;

// Pictures are made in the order they were asked for.
FifoSlots& makingSlots() {
    static FifoSlots slots(2);
    return slots;
}

struct SlotHold {
    SlotHold() { makingSlots().acquire(); }
    ~SlotHold() { makingSlots().release(); }
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
};

std::optional<int> parseSize(const std::string& text) {
    if (text.empty()) return kDefaultSize;
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < kMinSize || v > kMaxSize) return std::nullopt;
    return v;
}

// Names the archive file's state (device, inode, size, change times), the
// entry and the size; empty when the archive cannot be looked at.
std::string thumbKey(const std::string& diskPath, const std::string& entry, int size, thumbs::Encoding encoding) {
    struct stat st {};
    if (::stat(diskPath.c_str(), &st) != 0) return {};
    std::string text = diskPath + '\0' + entry + '\0' + std::to_string(size) +
                       (encoding == thumbs::Encoding::Jpeg ? "jpeg" : "") + '\0' + std::to_string(st.st_dev) + ':' +
                       std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
                       std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ':' +
                       std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    char b[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
    }
    return hex;
}

void sendThumb(http::Context& c, const std::string& bytes, thumbs::Encoding encoding) {
    setEntryReplyHeaders(c);
    (void)c.send(200, encoding == thumbs::Encoding::Jpeg ? "image/jpeg" : "image/webp", bytes);
}

// What a reply says when a picture cannot be made, for thumbnails and for
// whole pictures.
struct Wording {
    const char* failedZh;
    const char* failedEn;
    const char* folderZh;
    const char* folderEn;
    const char* pixelsZh;
    const char* pixelsEn;
    const char* notPictureZh;
    const char* notPictureEn;
};

constexpr Wording kThumbWording{"生成缩略图失败", "Failed to make thumbnail", "不能为文件夹生成缩略图", "A folder has no thumbnail",
                                "图片像素过多，无法生成缩略图", "Picture has too many pixels for a thumbnail",
                                "不是可以生成缩略图的图片", "Not a picture that can have a thumbnail"};
constexpr Wording kPictureWording{"转换图片失败", "Failed to convert picture", "文件夹不是图片", "A folder is not a picture",
                                  "图片像素过多，无法转换", "Picture has too many pixels to convert",
                                  "不是可以转换的图片", "Not a picture that can be converted"};

// A thumbnail (its size from the request) or, for JPEG, the picture whole.
void servePicture(http::Context& c, thumbs::Encoding encoding, const Wording& w);

}  // namespace

void handleThumb(http::Context& c) { servePicture(c, thumbs::Encoding::WebP, kThumbWording); }

// The picture whole as a JPEG: phones' HEIC photos (and TIFF) in a form that
// browsers show.
void handlePicture(http::Context& c) { servePicture(c, thumbs::Encoding::Jpeg, kPictureWording); }

namespace {

void servePicture(http::Context& c, thumbs::Encoding encoding, const Wording& w) {
    const std::string archive = c.query("archive");
    const std::string file = c.query("file");
    if (archive.empty() || file.empty())
        return ReturnJSONError(c, 400, "archive 和 file 参数是必需的", "archive and file parameters are required",
                               "archive: " + archive + ", file: " + file);
    if (!isSafePath(archive))
        return ReturnJSONError(c, 400, "无效的压缩包路径", "Invalid archive path", "路径包含非法字符或试图访问上级目录");
    if (!isSafeArchiveFilePath(file))
        return ReturnJSONError(c, 400, "无效的文件路径", "Invalid file path", "文件路径包含非法字符或试图访问上级目录");
    int size = 0;
    if (encoding == thumbs::Encoding::WebP) {
        const auto asked = parseSize(c.query("size"));
        if (!asked)
            return ReturnJSONError(c, 400, "无效的缩略图尺寸", "Invalid thumbnail size",
                                   "size: " + c.query("size") + " (32-1024)");
        size = *asked;
    }
    ArchiveHandler* handler = handlerForName(archive);
    if (!handler) return ReturnJSONError(c, 400, "不支持的压缩包格式", "Unsupported archive format", "archive: " + archive);
    LocatedArchive located = LocatedArchive::under(archivesRoot(), archive);
    if (!takeArchivePassword(c, located)) return;

    const std::string key = thumbKey(located.diskPath, file, size, encoding);
    if (!key.empty()) {
        const std::string etag = "\"" + key + "\"";
        c.setHeader("ETag", etag);
        c.setHeader("Cache-Control", "private, max-age=86400");
        if (c.header("If-None-Match") == etag) {
            setEntryReplyHeaders(c);
            (void)c.sendEmpty(304);
            return;
        }
        if (auto cached = thumbCache().find(key)) return sendThumb(c, *cached, encoding);
    }

    SlotHold slot;
    if (!key.empty()) {
        // Made by another request while this one waited.
        if (auto cached = thumbCache().find(key)) return sendThumb(c, *cached, encoding);
    }
    const std::string where = "压缩包路径: " + located.diskPath + "\n文件路径: " + file;
    auto failed = [&](int status, const char* zh, const char* en, const std::string& why) {
        c.resetReply();
        ReturnJSONError(c, status, zh, en, where + (why.empty() ? "" : "\n错误: " + why));
    };
    // A password that was needed, or wrong, is told as such (403).
    auto failedWith = [&](const Error& err) {
        c.resetReply();
        if (!ReturnPasswordError(c, err, located)) failed(500, w.failedZh, w.failedEn, err.message());
    };
    auto entry = handler->FindEntry(located, file);
    if (!entry) return failedWith(entry.error());
    if ((*entry)->isDir) return failed(400, w.folderZh, w.folderEn, "");
    // A picture behind a password is made for each request that gives it and
    // kept nowhere: no cache here, none in the browser.
    const bool keep = !key.empty() && !(*entry)->encrypted;
    if ((*entry)->encrypted) {
        c.resetReply();
        c.setHeader("Cache-Control", "no-store");
    }
    auto reader = (*entry)->open();
    if (!reader) return failedWith(reader.error());
    if (!tempManager) return failed(500, w.failedZh, w.failedEn, "temporary file manager is not initialised");
    auto copy = tempManager->CreateTempFile(**reader, "thumb-source");
    (void)(*reader)->close();
    if (!copy) return failedWith(copy.error());
    const std::string copyPath = copy->path();
    thumbs::Thumbnail made = thumbs::makeThumbnail(copyPath, size, kMaxPixels, encoding);
    *copy = File();
    (void)tempManager->DeleteTempFile(copyPath);

    // libvips names the file it read: name the entry instead.
    for (size_t at; (at = made.message.find(copyPath)) != std::string::npos;)
        made.message.replace(at, copyPath.size(), file);
    using Outcome = thumbs::Thumbnail::Outcome;
    if (made.outcome == Outcome::TooManyPixels)
        return failed(413, w.pixelsZh, w.pixelsEn,
                      std::to_string(made.width) + " x " + std::to_string(made.height) + " > " +
                          std::to_string(kMaxPixels) + " pixels");
    if (made.outcome == Outcome::NotAPicture) return failed(415, w.notPictureZh, w.notPictureEn, made.message);
    if (made.outcome != Outcome::Made) return failed(500, w.failedZh, w.failedEn, made.message);
    if (keep) thumbCache().store(key, made.bytes);
    sendThumb(c, made.bytes, encoding);
}

}  // namespace

}  // namespace cratelens
