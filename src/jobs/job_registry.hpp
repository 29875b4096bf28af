#pragma once
// The extraction jobs of this run, by id: each runs on a thread of its own; a
// finished job is kept for an hour for status requests, then forgotten. At
// shutdown every running job is cancelled (its staging folder removed) and
// waited for.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "jobs/extraction_job.hpp"

namespace cratelens {

class JobRegistry {
public:
    static JobRegistry& shared();
    ~JobRegistry() { stopAll(); }

    // Starts the job and gives its id (16 random bytes in hex); nullopt when
    // `maxRunning` jobs are running already.
    std::optional<std::string> start(ExtractionRequest request);
    std::shared_ptr<ExtractionJob> find(const std::string& id);
    // Cancels every running job and waits for all threads.
    void stopAll();

    // How long a finished job stays (an hour; tests shorten it).
    void setKeepFinished(std::chrono::steady_clock::duration d);

private:
    struct Entry {
        std::shared_ptr<ExtractionJob> job;
        std::thread thread;
    };
    // Joins and drops the jobs finished longer ago than the keeping time.
    void forgetOld();

    std::mutex mu_;
    std::map<std::string, Entry> jobs_;
    std::chrono::steady_clock::duration keepFinished_ = std::chrono::hours(1);
};

}  // namespace cratelens
