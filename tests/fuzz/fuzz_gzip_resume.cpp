// A gzip file read from its start with resume points noted close together;
// reading on from any point must give what the full read gave after it, and
// end the same way (the same error, or none).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "archive/gzip/gzip_reader.hpp"

using namespace cratelens;

namespace {
constexpr size_t kMaxOut = 4 << 20;  // bounds the work of one input

struct Drained {
    std::string data;
    std::string error;
};

Drained drain(GzipReader& r) {
    Drained d;
    std::string buf(7000, '\0');
    while (d.data.size() < kMaxOut) {
        auto n = r.read({buf.data(), buf.size()});
        if (!n) {
            d.error = n.error().message();
            break;
        }
        if (*n == 0) break;
        d.data.append(buf.data(), *n);
    }
    return d;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memfd_create("gzip", 0);
    if (fd < 0) return 0;
    File file(fd, "input.gz");
    if (file.writeAll({reinterpret_cast<const char*>(data), size}) || file.seek(0)) return 0;
    auto gz = GzipReader::open(file);
    if (!gz) return 0;
    (*gz)->recordResumePoints(4096, 1 << 20);
    const Drained full = drain(**gz);
    auto points = (*gz)->takeResumePoints();
    if (fingerprintResumePoints(file, points)) abort();
    for (const auto& p : points) {
        if (p.out > full.data.size()) abort();
        auto at = GzipReader::openAt(file, p);
        if (!at) abort();
        const Drained rest = drain(**at);
        const size_t compared = std::min(rest.data.size(), full.data.size() - p.out);
        if (rest.data.compare(0, compared, full.data, p.out, compared) != 0) abort();
        // Both ran to the end of the data (neither stopped at the cap): they end
        // alike. After damage the decoder may have read ahead further in one of
        // them, so how many good bytes came before the same error may differ.
        if (full.data.size() < kMaxOut && rest.data.size() < kMaxOut) {
            if (rest.error != full.error) abort();
            if (full.error.empty() && p.out + rest.data.size() != full.data.size()) abort();
        }
    }
    return 0;
}
