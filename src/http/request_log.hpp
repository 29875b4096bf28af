#pragma once
// The request log: one line per request on standard output, with the time,
// status, latency, client address, method and path. Lines are queued by the
// request and written in batches by a thread of their own, so a request never
// waits for the terminal or the disk.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cratelens::http {

struct RequestLogEntry {
    std::time_t when = 0;
    int status = 0;
    std::chrono::nanoseconds latency{0};
    std::string client;
    std::string method;
    std::string path;  // decoded: control characters are escaped when written
};

// "[HTTP] 2024/05/01 - 12:00:00 | 200 |    12.345µs |       127.0.0.1 | GET     "/api/ping"".
std::string formatRequestLogLine(const RequestLogEntry& entry);

class RequestLog {
public:
    // The process's log on standard output; lives until the process ends.
    static RequestLog& standardOutput();

    explicit RequestLog(std::FILE* out) : out_(out) {}
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    void add(RequestLogEntry entry);
    // Writes whatever is queued now (tests; a lost tail is otherwise at most one batch).
    void flush();

private:
    void run();

    std::FILE* out_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<RequestLogEntry> pending_;
    bool started_ = false;
    bool writing_ = false;
    bool waiting_ = false;  // the writer waits for a first line
    bool flushing_ = false;
    bool stopping_ = false;
    std::thread* writer_ = nullptr;
};

}  // namespace cratelens::http
