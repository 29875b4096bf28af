#pragma once
// The service's own log: lines on standard error, each prefixed with the local
// date and time as "YYYY/MM/DD hh:mm:ss ". Control characters in a line are
// written escaped, so a value taken from a request (a decoded %0a) can never
// start a line of its own.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace cratelens {

void logLine(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Appends `text` to `out` with the C0 control characters and DEL written as
// "\n", "\r", "\t" or "\xNN"; every other byte (UTF-8 included) as it is.
void appendEscapingControls(std::string& out, std::string_view text);
std::string escapeControls(std::string_view text);

}  // namespace cratelens
