/*
 * Wraps descriptor system calls so that a failed call comes back as an Error with operation, path
 * and errno. read() and pread() return after one successful call and may give less than asked,
 * while preadExact(), writeAll() and pwriteAll() loop until the whole span is done. Of the free
 * functions, safeOpenFile() and readWholeFile() go through File::open(), and makeDirectories()
 * works on paths alone.
 */
#include "common/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fmt/format.h>

namespace cratelens {

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)close();  // an owner that must know how a close went calls close() itself
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        // Leaves other without a descriptor, so its destructor does not close the one taken over
        // here.
        other.fd_ = -1;
    }
    return *this;
}

Result<File> File::open(const std::string& path, int flags, mode_t mode) {
    int fd;
    do {
        // O_CLOEXEC is added to whatever flags the caller gives, so the descriptor does not pass
        // to a program started with exec.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Error::fromErrno("open", path, errno);
    return File(fd, path);
}

Result<size_t> File::read(std::span<char> buf) {
    for (;;) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Error::fromErrno("read", path_, errno);
    }
}

Result<size_t> File::pread(std::span<char> buf, std::uint64_t offset) {
    for (;;) {
        ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Error::fromErrno("read", path_, errno);
    }
}

Status File::preadExact(std::span<char> buf, std::uint64_t offset) {
    size_t done = 0;
    while (done < buf.size()) {
        // A short read moves both the span and the offset on: with 100 bytes wanted and 60 read,
        // the next call asks for 40 at offset + 60.
        auto n = pread(buf.subspan(done), offset + done);
        if (!n) return n.takeError();
        if (*n == 0) return Error(fmt::format("read {}: unexpected end of file", path_));
        done += *n;
    }
    return Ok;
}

Status File::writeAll(std::span<const char> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno("write", path_, errno);
        }
        // write() may take fewer bytes than offered; the loop goes on with the rest.
        data = data.subspan(static_cast<size_t>(n));
    }
    return Ok;
}

Status File::pwriteAll(std::span<const char> data, std::uint64_t offset) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno("write", path_, errno);
        }
        data = data.subspan(static_cast<size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return Ok;
}

Status File::seek(std::uint64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return Error::fromErrno("seek", path_, errno);
    return Ok;
}

Result<struct stat> File::stat() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Error::fromErrno("stat", path_, errno);
    return st;
}

Result<std::uint64_t> File::size() const {
    auto st = stat();
    if (!st) return st.error();
    return static_cast<std::uint64_t>(st->st_size);
}

Status File::close() {
    if (fd_ < 0) return Ok;
    int fd = fd_;
    // Cleared before the call, so the destructor does not try a failed close again. On Linux the
    // number is free even after EINTR, and a second close could hit a file another thread has just
    // opened.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return Error::fromErrno("close", path_, errno);
    return Ok;
}

int File::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

Result<File> safeOpenFile(const std::string& path) {
    struct stat st {};
    // lstat() looks at the link itself; stat() would follow it, and the check for a link could not
    // see it.
    if (::lstat(path.c_str(), &st) != 0) return Error::fromErrno("lstat", path, errno);
    if (S_ISLNK(st.st_mode)) return Error(fmt::format("符号链接不允许: {}", path));
    if (!S_ISREG(st.st_mode)) return Error(fmt::format("不是普通文件: {}", path));
    // O_NOFOLLOW closes the window between the lstat and the open.
    return File::open(path, O_RDONLY | O_NOFOLLOW);
}

Result<std::string> readWholeFile(const std::string& path) {
    auto f = File::open(path, O_RDONLY);
    if (!f) return f.error();
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = f->read(buf);
        if (!n) return n.error();
        if (*n == 0) break;
        out.append(buf, *n);
    }
    return out;
}

Status makeDirectories(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Ok;
        return Error::fromErrno("mkdir", path, ENOTDIR);
    }
    // Parents come first: for a/b/c with only a present, the recursion makes a/b, then this call
    // makes c. The root slash of /x is not recursed into.
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (auto err = makeDirectories(path.substr(0, slash), mode)) return err;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        // Saved because the stat() below may overwrite errno.
        int e = errno;
        // Made meanwhile by someone else: as good as made here.
        if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok;
        return Error::fromErrno("mkdir", path, e);
    }
    return Ok;
}

}  // namespace cratelens
