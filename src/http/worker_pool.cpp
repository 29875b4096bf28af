#include "http/worker_pool.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace cratelens::http {

WorkerPool::WorkerPool(WorkerPoolLimits limits) : limits_(limits) {
    limits_.maxThreads = std::max<std::size_t>(1, limits_.maxThreads);
    limits_.maxPerClient = std::clamp<std::size_t>(limits_.maxPerClient, 1, limits_.maxThreads);
    limits_.keptForNewClients = std::min(limits_.keptForNewClients, limits_.maxThreads - 1);
}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_.notify_all();
    gone_.wait(lock, [&] { return threads_ == 0; });
    idleClients_.clear();
    busyClients_.clear();
    auto dropped = std::move(clients_);
    lock.unlock();
}

void WorkerPool::post(const std::string& client, std::function<void()> task) {
    std::lock_guard lock(mu_);
    auto& entry = *clients_.try_emplace(client).first;
    entry.second.tasks.push_back(std::move(task));
    ++queued_;
    enqueueTurn(entry);
    noteCrowding();
    dispatch();
}

std::size_t WorkerPool::queued() {
    std::lock_guard lock(mu_);
    return queued_;
}

void WorkerPool::enqueueTurn(ClientMap::value_type& entry) {
    Client& c = entry.second;
    if (c.inTurn || c.tasks.empty() || c.running >= limits_.maxPerClient) return;
    c.inTurn = true;
    (c.running == 0 ? idleClients_ : busyClients_).push_back(&entry);
}

// A client already running something may not take the threads kept for new
// ones; one whose tasks all ended while it waited in line runs nothing now.
bool WorkerPool::runnable() const {
    if (!idleClients_.empty()) return true;
    if (busyClients_.empty()) return false;
    if (running_ + limits_.keptForNewClients < limits_.maxThreads) return true;
    return std::any_of(busyClients_.begin(), busyClients_.end(),
                       [](const ClientMap::value_type* e) { return e->second.running == 0; });
}

bool WorkerPool::takeNext(std::function<void()>& task, ClientMap::value_type*& client) {
    if (!idleClients_.empty()) {
        client = idleClients_.front();
        idleClients_.pop_front();
    } else if (!busyClients_.empty() && running_ + limits_.keptForNewClients < limits_.maxThreads) {
        client = busyClients_.front();
        busyClients_.pop_front();
    } else {
        auto it = std::find_if(busyClients_.begin(), busyClients_.end(),
                               [](const ClientMap::value_type* e) { return e->second.running == 0; });
        if (it == busyClients_.end()) return false;
        client = *it;
        busyClients_.erase(it);
    }
    Client& c = client->second;
    c.inTurn = false;
    task = std::move(c.tasks.front());
    c.tasks.pop_front();
    ++c.running;
    ++running_;
    --queued_;
    enqueueTurn(*client);  // its next task waits for its next turn
    noteCrowding();
    return true;
}

// One thread at a time is called: once it has taken its task it calls the
// next, so a burst of tasks starts no more threads than can take one.
void WorkerPool::dispatch() {
    if (coming_ > 0 || !runnable()) return;
    if (idle_ > 0) {
        ++coming_;
        work_.notify_one();
        return;
    }
    if (threads_ >= limits_.maxThreads) return;  // it waits for the next free thread
    ++threads_;
    ++coming_;
    try {
        std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
        // No thread now: the task waits for a running one, or for the next post.
        --threads_;
        --coming_;
    }
}

void WorkerPool::run() {
    std::unique_lock lock(mu_);
    if (coming_ > 0) --coming_;
    for (;;) {
        std::function<void()> task;
        ClientMap::value_type* client = nullptr;
        if (stopping_) break;
        if (!takeNext(task, client)) {
            ++idle_;
            auto status = work_.wait_for(lock, limits_.idleExit);
            --idle_;
            if (coming_ > 0) --coming_;
            if (status == std::cv_status::timeout && !stopping_ && !runnable()) break;
            continue;
        }
        // More may run: another thread takes the next one.
        dispatch();
        lock.unlock();
        task();
        task = nullptr;  // what the task holds goes before the pool may end
        lock.lock();
        Client& c = client->second;
        --c.running;
        --running_;
        if (c.tasks.empty() && c.running == 0) {
            clients_.erase(clients_.find(client->first));
        } else {
            enqueueTurn(*client);  // this thread takes the next task itself
            noteCrowding();
        }
    }
    // The last touch of the pool: its destructor may run as soon as this lock is released.
    --threads_;
    gone_.notify_all();
}

}  // namespace cratelens::http
