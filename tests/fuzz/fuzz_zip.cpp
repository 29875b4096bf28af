// The ZIP reader over arbitrary bytes: open (central directory, ZIP64, Unicode
// Path fields), list every entry's fields, and read every entry's stream to its
// end, encrypted ones (their AES extra field, encryption header) with the
// password "fuzz" the seeds use. An entry may never give more than its declared size.
#include <cstdint>

#include "archive/names/utf8.hpp"
#include "archive/zip/zip_reader.hpp"
#include "fuzz_support.hpp"

using namespace cratelens;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::MemoryFile file(data, size);
    auto reader = ZipReader::open(file.path());
    if (!reader) return 0;
    std::uint64_t budget = 64ull << 20;
    const ArchivePassword password("fuzz");
    for (const ZipEntry& entry : (*reader)->entries()) {
        (void)entry.isDir();
        if (entry.unicodePath && !isUtf8(*entry.unicodePath)) std::abort();  // only UTF-8 is taken
        (void)entry.modTimeText();
        auto stream = (*reader)->openEntry(entry, password);
        if (!stream) continue;
        std::uint64_t got = fuzzing::drain(**stream, budget);
        if (got > entry.uncompressedSize) std::abort();  // more than declared
        budget -= std::min(budget, got);
        (void)(*stream)->close();
    }
    (void)(*reader)->close();
    return 0;
}
