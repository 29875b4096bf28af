/*
 * Opens archive files by joining the requested path to a root directory and resolving it beneath
 * that root.
 */
#include "archive/openers.hpp"

#include "common/beneath.hpp"
#include "common/path.hpp"
#include "common/run_mode.hpp"

namespace cratelens {

Result<File> openFileWithFallback(const std::string& diskFilePath) {
    auto f = safeOpenFileBeneath(rootedUnder(archivesRoot(), diskFilePath));
    // Only a not-found error in development goes on to the fallback; another failure is returned
    // as it is.
    if (f || !IsDev || !f.error().isNotFound()) return f;
    const std::string name = baseName(diskFilePath);
    auto second = safeOpenFileBeneath(rootedUnder(".", name));
    if (second) return second;
    const std::string abs = absolutePath(name);
    if (abs.empty()) return Error::fromErrno("lstat", abs, ENOENT);
    // The root is the file's own directory, so the last attempt is still confined to one
    // directory.
    return safeOpenFileBeneath(rootedUnder(dirName(abs), abs));
}

Result<File> openArchiveBeneath(const std::string& diskFilePath, int flags) {
    return openBeneath(rootedUnder(archivesRoot(), diskFilePath), flags);
}

Result<File> openInWorkingDirectory(const std::string& diskFilePath, int flags) {
    const std::string name = baseName(diskFilePath);
    RootedPath p = rootedUnder(".", name);
    p.shown = name;
    return openBeneath(p, flags);
}

}  // namespace cratelens
