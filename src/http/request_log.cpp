#include "http/request_log.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/thread_priority.hpp"

namespace cratelens::http {

namespace {

constexpr std::chrono::milliseconds kBatchPeriod{20};

// localtime_r is costly; the stamp changes once a second.
struct StampCache {
    std::time_t second = -1;
    char text[32] = {};
    const char* at(std::time_t t) {
        if (t != second) {
            std::tm tm{};
            ::localtime_r(&t, &tm);
            std::strftime(text, sizeof text, "%Y/%m/%d - %H:%M:%S", &tm);
            second = t;
        }
        return text;
    }
};

void appendLine(std::string& out, const RequestLogEntry& e, StampCache& stamps) {
    double us = std::chrono::duration<double, std::micro>(e.latency).count();
    std::string lat = us < 1000  ? fmt::format("{:.3f}µs", us)
                      : us < 1e6 ? fmt::format("{:.3f}ms", us / 1000)
                                 : fmt::format("{:.3f}s", us / 1e6);
    fmt::format_to(std::back_inserter(out), "[HTTP] {} | {:3d} | {:>13} | {:>15} | {:<7} \"", stamps.at(e.when), e.status,
                   lat, escapeControls(e.client), escapeControls(e.method));
    appendEscapingControls(out, e.path);
    out += "\"\n";
}

}  // namespace

std::string formatRequestLogLine(const RequestLogEntry& entry) {
    StampCache stamps;
    std::string out;
    appendLine(out, entry, stamps);
    return out;
}

RequestLog& RequestLog::standardOutput() {
    // Never destroyed: its thread may still be writing while the process ends.
    static RequestLog* log = new RequestLog(stdout);
    return *log;
}

RequestLog::~RequestLog() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (writer_) {
        writer_->join();
        delete writer_;
    }
}

void RequestLog::add(RequestLogEntry entry) {
    std::unique_lock lock(mu_);
    if (!started_) {
        started_ = true;
        writer_ = new std::thread([this] {
            setThreadLowered(false);  // it may be started while a held-back client is served
            run();
        });
    }
    pending_.push_back(std::move(entry));
    // A waiting writer is woken for the first line of a batch; the rest join it.
    if (pending_.size() == 1 && waiting_) {
        lock.unlock();
        wake_.notify_one();
    }
}

void RequestLog::flush() {
    std::unique_lock lock(mu_);
    if (!started_) return;
    flushing_ = true;
    wake_.notify_one();
    idle_.wait(lock, [&] { return pending_.empty() && !writing_; });
    flushing_ = false;
}

void RequestLog::run() {
    std::vector<RequestLogEntry> batch;
    StampCache stamps;
    std::string out;
    std::unique_lock lock(mu_);
    for (;;) {
        waiting_ = true;
        wake_.wait(lock, [&] { return !pending_.empty() || stopping_; });
        waiting_ = false;
        if (pending_.empty() && stopping_) return;
        batch.swap(pending_);
        writing_ = true;
        lock.unlock();
        out.clear();
        for (const auto& e : batch) appendLine(out, e, stamps);
        std::fwrite(out.data(), 1, out.size(), out_);
        std::fflush(out_);
        batch.clear();
        lock.lock();
        writing_ = false;
        if (pending_.empty()) idle_.notify_all();
        // Lines gather for a moment before the next write: one write per batch, not per request.
        if (!stopping_ && !flushing_) wake_.wait_for(lock, kBatchPeriod, [&] { return stopping_ || flushing_; });
    }
}

}  // namespace cratelens::http
