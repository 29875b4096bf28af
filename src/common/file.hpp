#pragma once
// An open file descriptor that is closed on every way out.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "common/error.hpp"

namespace cratelens {

class File {
public:
    File() = default;
    File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { (void)close(); }  // an owner that must know how a close went calls close() itself

    // Opens with open(2) flags; errors are path errors of the operation "open".
    static Result<File> open(const std::string& path, int flags, mode_t mode = 0);

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // Reads up to buf.size() bytes; 0 at the end of the file. EINTR is retried.
    Result<size_t> read(std::span<char> buf);
    Result<size_t> pread(std::span<char> buf, std::uint64_t offset);
    // Reads exactly buf.size() bytes at offset. A file that ends first is an
    // error of the operation "read" on the path, like a failed system call.
    Status preadExact(std::span<char> buf, std::uint64_t offset);
    // Writes all of data or fails; the second at offset, the file's position untouched.
    Status writeAll(std::span<const char> data);
    Status pwriteAll(std::span<const char> data, std::uint64_t offset);
    Status seek(std::uint64_t offset);
    Result<std::uint64_t> size() const;
    Result<struct stat> stat() const;
    Status close();
    // Gives up ownership of the descriptor.
    int release();

private:
    int fd_ = -1;
    std::string path_;
};

// Opens path read-only, refusing a symbolic link and anything but a regular file.
Result<File> safeOpenFile(const std::string& path);

// Creates path and every missing parent with mode (an existing directory is
// success); errors are path errors of the operation "mkdir".
Status makeDirectories(const std::string& path, mode_t mode);

// Reads a whole (small) file into memory.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace cratelens
