// The worker pool shares its threads out fairly among clients: queues served
// in turn, clients running nothing first, a cap per client, and threads kept
// for clients that hold none.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "http/client_shares.hpp"
#include "http/worker_pool.hpp"

namespace {

using namespace std::chrono_literals;
using cratelens::http::WorkerPool;
using cratelens::http::WorkerPoolLimits;

// Tasks that block until released, counting how many of each client run.
class Gate {
public:
    ~Gate() { open(); }
    std::function<void()> task(const std::string& client) {
        return [this, client] {
            std::unique_lock lock(mu_);
            ++running_[client];
            ++started_[client];
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
            --running_[client];
        };
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `total` tasks have started (or a while has passed); gives the
    // number running per client.
    std::map<std::string, int> runningOnce(int total) {
        std::unique_lock lock(mu_);
        changed_.wait_for(lock, 5s, [&] {
            int n = 0;
            for (auto& [_, k] : started_) n += k;
            return n >= total;
        });
        lock.unlock();
        std::this_thread::sleep_for(100ms);  // a task past the limit would start by now
        lock.lock();
        return running_;
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    bool open_ = false;
    std::map<std::string, int> running_, started_;
};

WorkerPoolLimits limits(std::size_t threads, std::size_t perClient, std::size_t kept) {
    WorkerPoolLimits l;
    l.maxThreads = threads;
    l.maxPerClient = perClient;
    l.keptForNewClients = kept;
    l.idleExit = 1s;
    return l;
}

TEST(WorkerPool, NoClientRunsMoreThanItsShareAndTheKeptThreadsWaitForNewClients) {
    Gate gate;
    WorkerPool pool(limits(6, 3, 2));
    for (int i = 0; i < 10; ++i) pool.post("hog", gate.task("hog"));
    // Its cap holds it at 3 of the 6 threads.
    EXPECT_EQ(gate.runningOnce(3)["hog"], 3);
    pool.post("second", gate.task("second"));
    pool.post("second", gate.task("second"));
    // A client holding nothing takes a kept thread; its next task may not.
    auto running = gate.runningOnce(4);
    EXPECT_EQ(running["hog"], 3);
    EXPECT_EQ(running["second"], 1);
    pool.post("third", gate.task("third"));
    pool.post("fourth", gate.task("fourth"));
    running = gate.runningOnce(6);
    EXPECT_EQ(running["third"], 1);
    EXPECT_EQ(running["fourth"], 1);
    EXPECT_EQ(pool.queued(), 8u);  // 7 of the hog's, 1 of the second's
    EXPECT_TRUE(pool.crowded());
    gate.open();
    for (int i = 0; i < 500 && pool.queued() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.queued(), 0u);
    EXPECT_FALSE(pool.crowded());
}

TEST(WorkerPool, ClientsTakeTurnsThoseRunningNothingFirst) {
    std::mutex mu;
    std::string order;
    Gate gate;
    WorkerPool pool(limits(1, 1, 0));
    pool.post("x", gate.task("x"));  // holds the only thread while the others queue
    gate.runningOnce(1);
    auto note = [&](char c) {
        return [&, c] {
            std::lock_guard lock(mu);
            order += c;
        };
    };
    for (char c : std::string("aaabbbbc")) pool.post(std::string(1, c), note(c));
    gate.open();
    for (int i = 0; i < 500 && pool.queued() > 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mu);
    EXPECT_EQ(order, "abcababb");
}

}  // namespace

// --- handler time per client: who is served behind the others

namespace {

using cratelens::http::ClientShares;

TEST(ClientShares, HoldsBackOnlyAClientWellAboveTheMeanUntilItFallsUnder) {
    ClientShares shares(1000ms);
    auto t = ClientShares::Clock::now();
    // Alone, a client is never above its share however much it takes.
    shares.charge("a", 500ms, t);
    EXPECT_FALSE(shares.aboveShare("a", t));
    // Four heavy clients and one light one: the heavy are held back, the light one not.
    for (const char* c : {"b", "c", "d"}) shares.charge(c, 500ms, t);
    shares.charge("light", 5ms, t + 300ms);
    t += 300ms;
    for (const char* c : {"a", "b", "c", "d"}) EXPECT_TRUE(shares.aboveShare(c, t)) << c;
    EXPECT_FALSE(shares.aboveShare("light", t));
    EXPECT_FALSE(shares.aboveShare("unknown", t));
    // Nearly equal: nobody newly held back, but those held back stay so while above the mean.
    shares.charge("light", 390ms, t);
    t += 250ms;
    EXPECT_FALSE(shares.aboveShare("light", t));
    EXPECT_TRUE(shares.aboveShare("a", t));
    // The light one catches up well past the mean: it is held back, and the others come back.
    shares.charge("light", 2000ms, t);
    t += 250ms;
    EXPECT_TRUE(shares.aboveShare("light", t));
    EXPECT_FALSE(shares.aboveShare("a", t));
}

TEST(ClientShares, OldHandlerTimeDecaysAndIsForgotten) {
    ClientShares shares(100ms);
    auto t = ClientShares::Clock::now();
    shares.charge("old", 1000ms, t);
    shares.charge("new", 10ms, t);
    EXPECT_TRUE(shares.aboveShare("old", t + 250ms));
    // Twenty half-lives later the old time is gone: one client left, never held back.
    t += 2000ms;
    shares.charge("new", 10ms, t);
    EXPECT_FALSE(shares.aboveShare("new", t + 250ms));
    EXPECT_FALSE(shares.aboveShare("old", t + 250ms));
}

}  // namespace
