#include "http/worker_pool.hpp"

#include <system_error>
#include <thread>

namespace cratelens::http {

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_.notify_all();
    gone_.wait(lock, [&] { return threads_ == 0; });
    auto dropped = std::move(queue_);
    lock.unlock();
}

void WorkerPool::post(std::function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
        lock.unlock();
        work_.notify_one();
        return;
    }
    if (threads_ >= maxThreads_) return;  // it waits for the next free thread
    ++threads_;
    try {
        std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
        // No thread now: the task waits for a running one, or for the next post.
        --threads_;
    }
}

std::size_t WorkerPool::queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
}

void WorkerPool::run() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (queue_.empty() && !stopping_) {
            ++idle_;
            bool woke = work_.wait_for(lock, idleExit_, [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke) break;
        }
        if (stopping_ || queue_.empty()) break;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what the task holds goes before the pool may end
        lock.lock();
    }
    // The last touch of the pool: its destructor may run as soon as this lock is released.
    --threads_;
    gone_.notify_all();
}

}  // namespace cratelens::http
