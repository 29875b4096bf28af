#pragma once
// Resolving a path beneath a root directory. Every symbolic link on the way is
// followed only while it stays beneath the root; a path that would leave the
// root reads as "not found" (ENOENT). openat2 with RESOLVE_BENEATH does the
// walk; where the kernel lacks it, or for an absolute link (which
// RESOLVE_BENEATH refuses even when it points back inside), the opened
// object's real path is checked against the root's instead.
#include <sys/stat.h>

#include <string>

#include "common/error.hpp"
#include "common/file.hpp"

namespace cratelens {

struct RootedPath {
    std::string root;   // the directory the path is confined to
    std::string rel;    // cleaned, relative to root, never climbing; "." is the root itself
    std::string shown;  // the path as the caller knows it, for error messages
};

// path split under root when its cleaned form is root or lies beneath it; any
// other path (only tests and tools pass those) is confined to its own directory.
RootedPath rootedUnder(const std::string& root, const std::string& path);

// openat2-style open beneath the root (O_CLOEXEC added; no O_CREAT). Errors are
// path errors of `op` on p.shown; a path leaving the root gives ENOENT.
Result<File> openBeneath(const RootedPath& p, int flags, const char* op = "open");

// The guarded open of a plain file beneath the root: a final symbolic link
// ("符号链接不允许: %s") and anything but a regular file ("不是普通文件: %s")
// are refused; a failed lookup is the path error of "lstat".
Result<File> safeOpenFileBeneath(const RootedPath& p);

// Status of the object the path names beneath the root, links followed (while
// they stay beneath). Errors are path errors of "stat".
Result<struct stat> statBeneath(const RootedPath& p);

// Turns openat2 off so that the real-path check alone guards (tests run the
// same cases both ways; kernels without openat2 behave like this).
void setRealPathCheckOnly(bool on);

}  // namespace cratelens
