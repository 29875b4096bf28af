#pragma once
// The service's own log: lines on standard error, each prefixed with the local
// date and time as "YYYY/MM/DD hh:mm:ss ".
#include <fmt/format.h>

#include <string_view>

namespace cratelens {

void logLine(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace cratelens
