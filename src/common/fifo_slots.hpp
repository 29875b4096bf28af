#pragma once
// A fixed number of slots handed out in the order they were asked for: a
// request that waits is served before any that came after it, so the first
// of many waiting requests (a grid's first screen of thumbnails) are not
// overtaken by later ones, as they can be on a semaphore.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace cratelens {

class FifoSlots {
public:
    explicit FifoSlots(unsigned slots) : free_(slots) {}
    FifoSlots(const FifoSlots&) = delete;
    FifoSlots& operator=(const FifoSlots&) = delete;

    void acquire() {
        std::unique_lock lock(mu_);
        const std::uint64_t ticket = nextTicket_++;
        turn_.wait(lock, [&] { return ticket == serving_ && free_ > 0; });
        ++serving_;
        --free_;
        turn_.notify_all();  // the next ticket may take another free slot
    }

    void release() {
        {
            std::lock_guard lock(mu_);
            ++free_;
        }
        turn_.notify_all();
    }

    // How many are waiting for a slot.
    std::uint64_t waiting() {
        std::lock_guard lock(mu_);
        return nextTicket_ - serving_;
    }

private:
    std::mutex mu_;
    std::condition_variable turn_;
    unsigned free_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;  // the ticket whose turn it is
};

}  // namespace cratelens
