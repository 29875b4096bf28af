#include <sys/stat.h>

#include <array>

#include "common/path.hpp"
#include "delivery/extraction.hpp"

namespace cratelens {

namespace {
constexpr std::array<std::string_view, 8> kExecutableExts{".sh", ".bash", ".py", ".pl", ".rb", ".exe", ".bin", ""};
}

std::uint32_t extractedFileMode(const std::string& filePath, std::uint32_t fileMode) {
    std::string ext = toLowerAscii(extensionOf(filePath));
    std::uint32_t base = 0644;
    for (auto e : kExecutableExts)
        if (e == ext) base = 0755;
    return fileMode != 0 ? (base | (fileMode & 0777)) : base;
}

Status setFilePermissions(const std::string& filePath, std::uint32_t fileMode) {
    if (::chmod(filePath.c_str(), extractedFileMode(filePath, fileMode)) != 0)
        return Error::fromErrno("chmod", filePath, errno);
    return Ok;
}

}  // namespace cratelens
