#include "common/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <fmt/format.h>

#include "common/path.hpp"

namespace cratelens {

namespace {

std::atomic<bool> realPathCheckOnly{false};
std::atomic<bool> openat2Missing{false};

// A descriptor closed on every way out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// The path the kernel knows for an open descriptor; empty when it cannot tell.
std::string realPathOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link, buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return std::string(buf, static_cast<size_t>(n));
}

bool isBeneath(int fd, int rootFd) {
    const std::string root = realPathOf(rootFd);
    const std::string real = realPathOf(fd);
    if (root.empty() || real.empty() || real.front() != '/') return false;  // cannot tell: refuse
    if (root == "/" || real == root) return true;
    return real.size() > root.size() && real.compare(0, root.size(), root) == 0 && real[root.size()] == '/';
}

// Opens rel beneath rootFd; gives the descriptor or -errno.
int resolveBeneath(int rootFd, const std::string& rel, int flags) {
    flags |= O_CLOEXEC;
    if (!realPathCheckOnly.load(std::memory_order_relaxed) && !openat2Missing.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        for (int attempt = 0; attempt < 8; ++attempt) {
            long fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
            if (fd >= 0) return static_cast<int>(fd);
            int e = errno;
            if (e == EINTR || e == EAGAIN) continue;  // EAGAIN: a rename raced the walk
            if (e == ENOSYS) {
                openat2Missing.store(true);
                break;
            }
            // EXDEV is also what an absolute link gives even when it points back
            // inside the root: the real-path check below settles it.
            if (e != EXDEV) return -e;
            break;
        }
    }
    // Found without opening it (an object outside the root is never opened for
    // real), checked, then opened with the caller's flags through the kernel's
    // own link to it.
    const int pathFlags = O_PATH | O_CLOEXEC | (flags & (O_NOFOLLOW | O_DIRECTORY));
    int fd;
    do {
        fd = ::openat(rootFd, rel.c_str(), pathFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -errno;
    Fd found(fd);
    if (!isBeneath(found.fd, rootFd)) return -ENOENT;
    if (flags & O_PATH) return found.release();
    struct stat st {};
    if (::fstat(found.fd, &st) != 0) return -errno;
    if (S_ISLNK(st.st_mode)) return -ELOOP;  // a final link under O_NOFOLLOW, as open(2) says
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", found.fd);
    do {
        fd = ::open(self, flags & ~O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -errno : fd;
}

// The root directory itself (links in the root's own path are trusted).
int openRoot(const std::string& root) {
    return ::open(root.empty() ? "." : root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int resolve(const RootedPath& p, int flags) {
    Fd root(openRoot(p.root));
    if (root.fd < 0) return -errno;
    return resolveBeneath(root.fd, p.rel.empty() ? "." : p.rel, flags);
}

}  // namespace

void setRealPathCheckOnly(bool on) { realPathCheckOnly.store(on); }

RootedPath rootedUnder(const std::string& root, const std::string& path) {
    const std::string r = cleanPath(root);
    const std::string c = cleanPath(path);
    auto climbs = [](const std::string& s) { return s == ".." || s.starts_with("../"); };
    if (r == "." && c.front() != '/' && !climbs(c)) return {r, c, path};
    if (c == r) return {r, ".", path};
    if (r == "/" && c.front() == '/') return {r, c.size() > 1 ? c.substr(1) : ".", path};
    if (c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/')
        return {r, c.substr(r.size() + 1), path};
    return {dirName(c), baseName(c), path};
}

Result<File> openBeneath(const RootedPath& p, int flags, const char* op) {
    int fd = resolve(p, flags);
    if (fd < 0) return Error::fromErrno(op, p.shown, -fd);
    return File(fd, p.shown);
}

Result<File> safeOpenFileBeneath(const RootedPath& p) {
    Fd root(openRoot(p.root));
    if (root.fd < 0) return Error::fromErrno("lstat", p.shown, errno);
    const std::string rel = p.rel.empty() ? "." : p.rel;
    Fd found(resolveBeneath(root.fd, rel, O_PATH | O_NOFOLLOW));
    if (found.fd < 0) return Error::fromErrno("lstat", p.shown, -found.fd);
    struct stat st {};
    if (::fstat(found.fd, &st) != 0) return Error::fromErrno("lstat", p.shown, errno);
    if (S_ISLNK(st.st_mode)) return Error(fmt::format("符号链接不允许: {}", p.shown));
    if (!S_ISREG(st.st_mode)) return Error(fmt::format("不是普通文件: {}", p.shown));
    // Opened again for reading, non-blocking so that a named pipe swapped in
    // meanwhile cannot hold the request; it must be the object just checked.
    Fd opened(resolveBeneath(root.fd, rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (opened.fd < 0) return Error::fromErrno("open", p.shown, -opened.fd);
    struct stat again {};
    if (::fstat(opened.fd, &again) != 0) return Error::fromErrno("open", p.shown, errno);
    if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) return Error::fromErrno("open", p.shown, ENOENT);
    // Regular files ignore O_NONBLOCK: dropping it is tidiness, and a failure costs nothing.
    (void)::fcntl(opened.fd, F_SETFL, ::fcntl(opened.fd, F_GETFL) & ~O_NONBLOCK);
    return File(opened.release(), p.shown);
}

Result<struct stat> statBeneath(const RootedPath& p) {
    int fd = resolve(p, O_PATH);
    if (fd < 0) return Error::fromErrno("stat", p.shown, -fd);
    Fd found(fd);
    struct stat st {};
    if (::fstat(found.fd, &st) != 0) return Error::fromErrno("stat", p.shown, errno);
    return st;
}

}  // namespace cratelens
