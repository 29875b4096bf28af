/*
 * Gives the volumes of a RAR set names in a fresh temporary folder, by symlinks to descriptor
 * paths rather than to the files. VolumeLinks::make builds the folder, and the destructor takes
 * down what make recorded in dir_ and links_. The maker's process id is part of the folder name,
 * so the first make in a process can also sweep folders whose maker is gone from the same parent.
 */
#include "archive/rar/volume_links.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string_view>

#include "archive/rar/rar_volumes.hpp"
#include "common/log.hpp"
#include "common/path.hpp"

namespace cratelens {

namespace {

constexpr std::string_view kPrefix = "cratelens-rar-";

std::string linkParent() {
    const char* tmp = ::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// A folder of links only: its links are removed, then the folder. Anything
// else inside (it was not made here) leaves the folder in place.
bool removeLinkFolder(int parentFd, const char* name) {
    int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st{};
        // The stat must look at the link itself: followed, a link to a /dev/fd entry that is not
        // open would fail here and stay, and the folder with it.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) ::unlinkat(fd, e->d_name, 0);
    }
    ::closedir(d);
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
}

}  // namespace

int removeOrphanedVolumeLinks(const std::string& parent) {
    int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) return 0;
    DIR* d = ::fdopendir(parentFd);
    if (!d) {
        ::close(parentFd);
        return 0;
    }
    int removed = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!name.starts_with(kPrefix)) continue;
        // cratelens-rar-<pid>-XXXXXX
        std::string_view rest = name.substr(kPrefix.size());
        pid_t pid = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        // For "cratelens-rar-412-ab12cd" rest is "412-ab12cd", pid becomes 412 and end stops at
        // the dash. Where digits run to the end of the name, *end is the null that terminates
        // d_name.
        if (ec != std::errc() || end == rest.data() || *end != '-' || pid <= 0) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // its maker still runs (or is not ours to ask)
        struct stat st{};
        if (::fstatat(parentFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        if (removeLinkFolder(parentFd, e->d_name)) ++removed;
    }
    ::closedir(d);
    return removed;
}

VolumeLinks::~VolumeLinks() {
    for (const auto& l : links_) ::unlink(l.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
}

Status VolumeLinks::make(RarVolumeSet& volumes) {
    const std::string parent = linkParent();
    static std::once_flag swept;
    std::call_once(swept, [&] {
        if (int n = removeOrphanedVolumeLinks(parent)) logf("removed {} volume link folders left by earlier runs", n);
    });
    std::string pattern = joinPath(parent, std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX");
    if (!::mkdtemp(pattern.data())) return Error::fromErrno("mkdtemp", pattern, errno);
    // Recorded before the first link is made, so that the destructor also removes a half-filled
    // folder when a symlink fails.
    dir_ = pattern;
    for (size_t i = 0; i < volumes.count(); ++i) {
        const std::string link = joinPath(dir_, baseName(volumes.path(i)));
        // Volume 0 points at /dev/fd/3, volume 2 at /dev/fd/5. The target need not exist when the
        // link is made.
        const std::string target = "/dev/fd/" + std::to_string(3 + i);
        if (::symlink(target.c_str(), link.c_str()) != 0) return Error::fromErrno("symlink", link, errno);
        links_.push_back(link);
    }
    return Ok;
}

}  // namespace cratelens
