/*
 * Deletes a directory entry, depth first when it is a directory. removeTreeAt deals with the entry
 * itself and hands an opened directory to removeContents, which empties it and calls itself for
 * subdirectories; the caller closes the descriptor it opened and then removes the emptied
 * directory by name. A Status that tests true is an error here, so !s means success.
 */
#include "common/remove_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace cratelens {

namespace {

// Trees deeper than this are not walked (the writers never make them).
constexpr int kMaxDepth = 512;

Status removeContents(int dirFd, const std::string& shown, int depth) {
    if (depth > kMaxDepth) return Error::fromErrno("remove", shown, ELOOP);
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and dirFd
    // stays open for the calls below.
    const int fd = ::dup(dirFd);
    if (fd < 0) return Error::fromErrno("remove", shown, errno);
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return Error::fromErrno("remove", shown, errno);
    }
    // Names are gathered first: removing while reading may skip entries.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    Status first;
    for (const auto& name : names) {
        Status s = Ok;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the name has become a symbolic link since fstatat
            // looked at it.
            const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                s = Error::fromErrno("remove", shown + "/" + name, errno);
            } else {
                s = removeContents(sub, shown + "/" + name, depth + 1);
                ::close(sub);
                if (!s && ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0)
                    s = Error::fromErrno("remove", shown + "/" + name, errno);
            }
        } else if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            s = Error::fromErrno("remove", shown + "/" + name, errno);
        }
        // Only the first error is kept, and the loop goes on so that the siblings are still
        // removed.
        if (s && !first) first = s;
    }
    return first;
}

}  // namespace

Status removeTreeAt(int dirFd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return Ok;
        return Error::fromErrno("remove", name, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) return Error::fromErrno("remove", name, errno);
        return Ok;
    }
    const int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return Error::fromErrno("remove", name, errno);
    Status s = removeContents(sub, name, 0);
    ::close(sub);
    if (s) return s;
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Error::fromErrno("remove", name, errno);
    return Ok;
}

}  // namespace cratelens
