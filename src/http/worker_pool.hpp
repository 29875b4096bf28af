#pragma once
// Threads for request handlers, which block (they stream entries, run child
// processes, copy files). The pool grows with the work, up to its maximum,
// and a thread idle for a while ends; beyond the maximum, work waits its turn.
//
// The work is shared out fairly among clients: each client's tasks wait in a
// queue of their own and the queues take turns, clients that run nothing
// first; no client runs more than its share of the threads at once, and the
// last few threads are kept for clients that run nothing, so a new request
// finds a thread even while others hold all they may.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace cratelens::http {

struct WorkerPoolLimits {
    std::size_t maxThreads = 1024;
    // Tasks of one client running at once; its further tasks wait.
    std::size_t maxPerClient = 64;
    // Threads only a client that runs nothing may take.
    std::size_t keptForNewClients = 128;
    std::chrono::milliseconds idleExit{30'000};
};

class WorkerPool {
public:
    explicit WorkerPool(WorkerPoolLimits limits);
    // Waits for the running tasks; queued ones are dropped.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // `client` names who the task is for (an address).
    void post(const std::string& client, std::function<void()> task);
    // Tasks waiting for a thread.
    std::size_t queued();
    // Whether a task waits for a thread (not merely behind its own client's
    // cap); cheap enough to ask between writes.
    bool crowded() const { return crowded_.load(std::memory_order_relaxed); }

private:
    struct Client {
        std::deque<std::function<void()>> tasks;
        std::size_t running = 0;
        bool inTurn = false;  // in one of the two turn queues
    };
    using ClientMap = std::unordered_map<std::string, Client>;

    void run();
    // Puts the client in line if it has a task it may run.
    void enqueueTurn(ClientMap::value_type& client);
    // The next task to run, its client charged; false when none may run now.
    bool takeNext(std::function<void()>& task, ClientMap::value_type*& client);
    // Wakes an idle thread, or starts one, when a task may run.
    void dispatch();
    bool runnable() const;
    void noteCrowding() {
        crowded_.store(!idleClients_.empty() || !busyClients_.empty(), std::memory_order_relaxed);
    }

    WorkerPoolLimits limits_;
    std::mutex mu_;
    std::condition_variable work_;
    std::condition_variable gone_;
    ClientMap clients_;  // clients with a task queued or running
    // Clients with a task they may run, in turn: those running nothing, and the others.
    std::deque<ClientMap::value_type*> idleClients_;
    std::deque<ClientMap::value_type*> busyClients_;
    std::size_t queued_ = 0;
    std::size_t running_ = 0;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t coming_ = 0;  // threads started or woken that have not yet looked for a task
    bool stopping_ = false;
    std::atomic<bool> crowded_{false};
};

}  // namespace cratelens::http
