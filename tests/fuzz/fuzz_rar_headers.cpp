// Fuzz target: the RAR header reader (RAR 1.5-4.x and RAR 5) over one input,
// which also stands for the later volumes of a set (so the walk crosses from
// volume to volume), plus the volume-name and RAR 4 name decoders on its bytes.
// Every walk must end, with entries or an error, in time linear in the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/rar/rar_headers.hpp"
#include "archive/rar/rar_names.hpp"
#include "archive/rar/rar_volumes.hpp"

using namespace cratelens;

namespace {

// The input in an anonymous file; nullopt when it cannot be made.
std::optional<File> inputFile(const uint8_t* data, size_t size) {
    int fd = ::memfd_create("fuzz-rar", MFD_CLOEXEC);
    if (fd < 0) return std::nullopt;
    File f(fd, "fuzz.part1.rar");
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) return std::nullopt;
        done += static_cast<size_t>(n);
    }
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)decodeRar4Name(bytes.substr(0, 512), true);
    (void)nextRarVolumeName(std::string(bytes.substr(0, 64)), size % 2 == 0);

    auto first = inputFile(data, size);
    if (!first) return 0;
    int volumesGiven = 0;
    RarVolumeSet volumes(std::move(*first), [&](const std::string& path) -> Result<File> {
        if (++volumesGiven > 3) return Error::fromErrno("open", path, ENOENT);
        auto again = inputFile(data, size);
        if (!again) return Error::fromErrno("open", path, ENOMEM);
        return std::move(*again);
    });
    auto walker = openRarHeaderWalker(volumes);
    if (!walker) return 0;
    for (size_t n = 0;; ++n) {
        auto item = (*walker)->next();
        if (!item || !*item) break;
        // Each entry needs a header of a few bytes at least: the walk moves forward.
        if (n > 4 * (size + 1)) __builtin_trap();
    }
    return 0;
}
