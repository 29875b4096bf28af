#include "common/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace cratelens {

void logLine(std::string_view text) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = stamp;
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // One fwrite per line keeps lines whole between threads.
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace cratelens
