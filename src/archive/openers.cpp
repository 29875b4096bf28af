#include "archive/openers.hpp"

#include "common/path.hpp"
#include "common/run_mode.hpp"

namespace cratelens {

Result<File> openFileWithFallback(const std::string& diskFilePath) {
    auto f = safeOpenFile(diskFilePath);
    if (f || !IsDev || !f.error().isNotFound()) return f;
    std::string name = baseName(diskFilePath);
    auto second = safeOpenFile(name);
    if (second) return second;
    return safeOpenFile(absolutePath(name));
}

}  // namespace cratelens
