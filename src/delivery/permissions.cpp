/*
 * Chooses an extracted file's permissions: the extension sets the base, and stored bits only add,
 * so 0600 on a ".txt" still gives 0644.
 */
#include <array>

#include "common/path.hpp"
#include "delivery/extraction.hpp"

namespace cratelens {

namespace {
constexpr std::array<std::string_view, 8> kExecutableExts{".sh", ".bash", ".py", ".pl", ".rb", ".exe", ".bin", ""};
}

std::uint32_t extractedFileMode(const std::string& filePath, std::uint32_t fileMode) {
    const std::uint32_t base = findExtension(kExecutableExts, filePath) ? 0755 : 0644;
    return fileMode != 0 ? (base | (fileMode & 0777)) : base;
}

}  // namespace cratelens
