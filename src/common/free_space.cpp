/*
 * Tests whether the free space would stay at or above a floor once the pending bytes are written,
 * from one statvfs() or fstatvfs() query.
 */
#include "common/free_space.hpp"

#include <sys/statvfs.h>

#include <algorithm>

namespace cratelens {

namespace {

bool leaves(const struct statvfs& vfs, std::uint64_t pending, FreeSpaceFloor floor) {
    const std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    const std::uint64_t total = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
    const std::uint64_t avail = static_cast<std::uint64_t>(vfs.f_bavail) * unit;
    // The first test keeps the unsigned subtraction from wrapping when pending exceeds avail.
    return avail >= pending && avail - pending >= floor.forSize(total);
}

}  // namespace

std::uint64_t FreeSpaceFloor::forSize(std::uint64_t total) const {
    // More than 100 counts as 100. For a total of 1050 and 5 percent, the sum below is 50 + 2 =
    // 52.
    const std::uint64_t p = std::min(percent, 100u);
    // total * p / 100, without overflow.
    return std::min(bytes, total / 100 * p + total % 100 * p / 100);
}

bool leavesFreeSpace(int fd, std::uint64_t pending, FreeSpaceFloor floor) {
    struct statvfs vfs {};
    return ::fstatvfs(fd, &vfs) != 0 || leaves(vfs, pending, floor);
}

bool leavesFreeSpace(const std::string& path, std::uint64_t pending, FreeSpaceFloor floor) {
    struct statvfs vfs {};
    return ::statvfs(path.c_str(), &vfs) != 0 || leaves(vfs, pending, floor);
}

}  // namespace cratelens
