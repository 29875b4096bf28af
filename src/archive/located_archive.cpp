/*
 * Turns a root and a path into a located archive, and supplies the opens that the openArchive
 * template tries in turn. The first look goes beneath the archive's root; the later ones take only
 * its base name. The rule selects between the guarded open and the link-following one.
 */
#include "archive/located_archive.hpp"

#include <fcntl.h>

#include "common/path.hpp"

namespace cratelens {

LocatedArchive LocatedArchive::under(const std::string& root, const std::string& relative) {
    return {root, relative, joinPath(root, relative), {}};
}

LocatedArchive LocatedArchive::atDiskPath(const std::string& diskPath) {
    const std::string root = archivesRoot();
    return {root, rootedUnder(root, diskPath).rel, diskPath, {}};
}

RootedPath LocatedArchive::rooted() const { return rootedUnder(root, diskPath); }

LocatedArchive LocatedArchive::sibling(const std::string& fileName) const {
    // Only the base name is used, so a folder part in fileName cannot lead out of this folder.
    const std::string path = joinPath(dirName(diskPath), baseName(fileName));
    return {root, rootedUnder(root, path).rel, path, password};
}

namespace {

// Without O_NONBLOCK, opening a FIFO for reading would wait for a writer.
constexpr int kLinkFollowingFlags = O_RDONLY | O_NONBLOCK;

}  // namespace

Result<File> openLocatedFile(const LocatedArchive& archive, const OpenRule& rule) {
    if (rule.plainFileOnly) return safeOpenFileBeneath(archive.rooted());
    return openBeneath(archive.rooted(), kLinkFollowingFlags);
}

// Must match the attempts handled below and be at least 1, since openArchive stops when i + 1
// equals it.
size_t workingDirectoryAttempts(const OpenRule& rule) { return rule.plainFileOnly ? 2 : 1; }

Result<File> openInWorkingDirectory(const LocatedArchive& archive, const OpenRule& rule, size_t attempt) {
    const std::string name = baseName(archive.diskPath);
    if (!rule.plainFileOnly) {
        RootedPath p = rootedUnder(".", name);
        p.shown = name;
        return openBeneath(p, kLinkFollowingFlags);
    }
    if (attempt == 0) return safeOpenFileBeneath(rootedUnder(".", name));
    const std::string abs = absolutePath(name);
    if (abs.empty()) return Error::fromErrno("lstat", abs, ENOENT);
    return safeOpenFileBeneath(rootedUnder(dirName(abs), abs));
}

Result<File> openArchiveFile(const LocatedArchive& archive, const OpenRule& rule) {
    return openArchive<File>(archive, rule, [](File f) -> Result<File> { return f; });
}

}  // namespace cratelens
