#pragma once
// Small helpers the tests share: reading a file back whole, and an instant
// made from its parts.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/time.hpp"

namespace cratelens::testing {

// The file's bytes; "" when it cannot be read.
inline std::string readFileText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline WallTime wallTime(std::int64_t seconds, std::int32_t nanos = 0, std::int32_t offsetSeconds = 0) {
    WallTime t;
    t.seconds = seconds;
    t.nanos = nanos;
    t.offsetSeconds = offsetSeconds;
    return t;
}

}  // namespace cratelens::testing
