// The 7z reader over arbitrary bytes: open (signature header, encoded header,
// streams, folders, files), list every entry's fields, and read every entry's
// stream to its end, encrypted headers and folders (their 7zAES properties)
// with the password "fuzz" the seeds use. An entry may never give more than its stated size, and no
// input may make the decoders allocate past the memory limit set here.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/sevenzip/seven_zip_coders.hpp"
#include "archive/sevenzip/seven_zip_reader.hpp"

using namespace cratelens;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool configured = [] {
        sevenzip::setDecoderMemoryLimit(64ull << 20);
        return true;
    }();
    (void)configured;

    // The input as an anonymous file, reached by path as the reader opens it.
    int fd = memfd_create("fuzz-7z", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    {
        auto file = File::open("/proc/self/fd/" + std::to_string(fd), O_RDONLY | O_CLOEXEC);
        if (!file) std::abort();
        auto reader = SevenZipReader::open(std::move(*file), sevenzip::kDefaultMaxEntries, ArchivePassword("fuzz"));
        if (reader) {
            std::uint64_t budget = 64ull << 20;
            std::vector<char> buf(64 * 1024);
            for (;;) {
                auto entry = reader->next();
                if (!entry || !*entry) break;
                const SevenZipEntry& e = **entry;
                (void)isDirectoryByAttributes(e.attributes);
                auto opened = reader->openEntry(e);
                if (!opened) continue;
                auto& stream = *opened;
                std::uint64_t got = 0;
                while (budget > 0) {
                    auto n = stream->read({buf.data(), static_cast<size_t>(std::min<std::uint64_t>(buf.size(), budget))});
                    if (!n || *n == 0) break;
                    got += *n;
                    budget -= *n;
                }
                if (got > static_cast<std::uint64_t>(e.size)) std::abort();  // more than stated
                (void)stream->close();
            }
            (void)reader->close();
        }
    }
    ::close(fd);
    return 0;
}
