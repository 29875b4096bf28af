#pragma once
// Reads a stream to its end in reads of `chunk` bytes: the data, and the error if any.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/stream.hpp"

namespace cratelens::testing {

inline std::pair<std::string, std::optional<Error>> drain(Reader& r, size_t chunk = 4096) {
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
        auto n = r.read(buf);
        if (!n) return {out, n.error()};
        if (*n == 0) return {out, std::nullopt};
        out.append(buf.data(), *n);
    }
}

}  // namespace cratelens::testing
