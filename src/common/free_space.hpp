#pragma once
// A floor under a file system's free space. Writers that fill the disk on a
// user's behalf (temporary copies, extractions) stop as a full disk would stop
// them, with ENOSPC, rather than leave the rest of the system without room.
#include <atomic>
#include <cstdint>
#include <string>

namespace cratelens {

// The lower of `bytes` and `percent` of the file system's size.
struct FreeSpaceFloor {
    std::uint64_t bytes = std::uint64_t{1} << 30;
    unsigned percent = 5;

    std::uint64_t forSize(std::uint64_t total) const;
};

// A floor that a setting (or a test) may change while writers read it.
class FreeSpaceFloorSetting {
public:
    explicit FreeSpaceFloorSetting(FreeSpaceFloor floor = {}) { set(floor); }
    void set(FreeSpaceFloor floor) {
        bytes_.store(floor.bytes, std::memory_order_relaxed);
        percent_.store(floor.percent, std::memory_order_relaxed);
    }
    FreeSpaceFloor get() const {
        return {bytes_.load(std::memory_order_relaxed), percent_.load(std::memory_order_relaxed)};
    }

private:
    std::atomic<std::uint64_t> bytes_;
    std::atomic<unsigned> percent_;
};

// Whether `pending` more bytes written to the file system that holds fd (or
// path) leave at least the floor free. True when the file system cannot be
// asked: the write itself will then tell.
bool leavesFreeSpace(int fd, std::uint64_t pending, FreeSpaceFloor floor);
bool leavesFreeSpace(const std::string& path, std::uint64_t pending, FreeSpaceFloor floor);

}  // namespace cratelens
