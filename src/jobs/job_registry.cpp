/*
 * Runs each extraction on its own thread and keeps it under a random id, by which later calls find
 * it. One mutex guards the map and the keep time, while each job locks its own progress. Starting
 * or looking up a job first drops those that finished long enough ago.
 */
#include "jobs/job_registry.hpp"

#include <fmt/format.h>

#include <random>
#include <vector>

#include "common/thread_priority.hpp"

namespace cratelens {

namespace {

// 128 bits from the system's random source: ids cannot be guessed.
std::string newJobId() {
    std::random_device rd;
    std::string id;
    for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", static_cast<std::uint32_t>(rd()));
    return id;
}

}  // namespace

JobRegistry& JobRegistry::shared() {
    static JobRegistry registry;
    return registry;
}

void JobRegistry::setKeepFinished(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mu_);
    keepFinished_ = d;
}

void JobRegistry::forgetOld() {
    // Threads are moved out under the lock but joined after it is released, so waiting for one
    // blocks no other caller. Erasing an entry with a still joinable thread would terminate the
    // process.
    std::vector<std::thread> done;
    {
        std::lock_guard lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (it->second.job->finished() && now - it->second.job->finishedAt() >= keepFinished_) {
                done.push_back(std::move(it->second.thread));
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A finished job's thread has returned or is returning.
    for (auto& t : done)
        if (t.joinable()) t.join();
}

std::optional<std::string> JobRegistry::start(ExtractionRequest request) {
    forgetOld();
    // Held from the count to the insertion, so two simultaneous starts cannot both take the last
    // slot.
    std::lock_guard lock(mu_);
    unsigned running = 0;
    for (const auto& [id, entry] : jobs_)
        if (!entry.job->finished()) ++running;
    if (running >= request.limits.maxRunning) return std::nullopt;
    std::string id = newJobId();
    while (jobs_.contains(id)) id = newJobId();
    auto job = std::make_shared<ExtractionJob>(std::move(request));
    Entry& entry = jobs_[id];
    entry.job = job;
    // The thread shares ownership of the job, which therefore outlives its map entry if that is
    // erased first.
    entry.thread = std::thread([job] {
        setThreadLowered(false);  // a job outlives the request that started it
        job->run();
    });
    return id;
}

std::shared_ptr<ExtractionJob> JobRegistry::find(const std::string& id) {
    forgetOld();
    std::lock_guard lock(mu_);
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : it->second.job;
}

void JobRegistry::stopAll() {
    std::map<std::string, Entry> all;
    {
        std::lock_guard lock(mu_);
        all.swap(jobs_);
    }
    // All are cancelled before the first join, so they wind down together, not one after another.
    for (auto& [id, entry] : all) entry.job->cancel();
    for (auto& [id, entry] : all)
        if (entry.thread.joinable()) entry.thread.join();
}

}  // namespace cratelens
