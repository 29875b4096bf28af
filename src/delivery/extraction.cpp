#include "delivery/extraction.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "common/log.hpp"
#include "common/path.hpp"
#include "common/run_mode.hpp"

namespace cratelens {

namespace {

constexpr std::string_view kHomeRoot = "/tevlix/run/mnt/home";

// A new hidden file beside `target`, created exclusively.
Result<File> createPartFile(const std::string& target) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const std::string dir = dirName(target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = joinPath(dir, fmt::format(".{}.{}.part", baseName(target), rng() % 1000000000));
        auto f = File::open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (f || f.error().errnum() != EEXIST) return f;
    }
    return Error::fromErrno("open", target, EEXIST);
}

}  // namespace

Status writeFileReplacing(Reader& rc, const std::string& outputPath, std::uint32_t fileMode, bool replace) {
    auto part = createPartFile(outputPath);
    if (!part) return part.error();
    const std::string partPath = part->path();
    auto discard = [&](Error e) -> Status {
        part->close();
        ::unlink(partPath.c_str());
        return e;
    };
    auto copied = copyStream(rc, [&](std::span<const char> chunk) { return part->writeAll(chunk); });
    if (!copied) return discard(copied.error());
    if (::fsync(part->fd()) != 0) return discard(Error::fromErrno("sync", partPath, errno));
    // The mode is fixed before the file appears under its name.
    if (::fchmod(part->fd(), extractedFileMode(outputPath, fileMode)) != 0)
        logf("设置文件权限失败: {}", Error::fromErrno("chmod", outputPath, errno).message());
    if (auto err = part->close()) return discard(*err);
    int rc2 = replace ? ::rename(partPath.c_str(), outputPath.c_str())
                      : ::renameat2(AT_FDCWD, partPath.c_str(), AT_FDCWD, outputPath.c_str(), RENAME_NOREPLACE);
    if (rc2 != 0) {
        int e = errno;
        ::unlink(partPath.c_str());
        if (e == EEXIST && !replace) return Error::exists("extract", outputPath);
        return Error::fromErrno("rename", outputPath, e);
    }
    return Ok;
}

Status writeFileReplacing(Reader& rc, const std::string& outputPath, std::uint32_t fileMode) {
    return writeFileReplacing(rc, outputPath, fileMode, true);
}

Status sendExtractionReply(http::Context& c, const std::string& outputPath) {
    std::string absPath = absolutePath(outputPath);
    if (absPath.empty()) absPath = outputPath;
    std::string relPath;
    if (!IsDev && absPath.starts_with(kHomeRoot)) {
        relPath = absPath.substr(kHomeRoot.size());
        if (!relPath.empty() && relPath[0] == '/') relPath.erase(0, 1);
    } else {
        relPath = baseName(outputPath);
    }
    Json j = Json::object();
    j["debugPath"] = absPath;
    j["message"] = "文件已解压到 " + absPath;
    j["path"] = relPath;
    j["success"] = true;
    return c.sendJson(200, j);
}

Status writeExtractedFile(Reader& rc, const std::string& outputPath, http::Context& c, bool overwrite,
                          std::optional<std::uint32_t> fileMode) {
    struct stat st {};
    if (!overwrite && ::stat(outputPath.c_str(), &st) == 0) return Error::exists("extract", outputPath);
    if (auto err = writeFileReplacing(rc, outputPath, fileMode.value_or(0), overwrite)) return err;
    // The file is in place; a reply that cannot be sent no longer changes that.
    (void)sendExtractionReply(c, outputPath);
    return Ok;
}

}  // namespace cratelens
