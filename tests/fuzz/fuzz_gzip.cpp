// The gzip reader over arbitrary bytes: the member header (FEXTRA, FNAME,
// FCOMMENT, FHCRC), then every member's data, trailer and the next header,
// read in uneven pieces.
#include <cstdint>

#include "archive/gzip/gzip_reader.hpp"
#include "fuzz_support.hpp"

using namespace cratelens;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::MemoryReader source(data, size);
    auto reader = GzipReader::open(source);
    if (!reader) return 0;
    (void)(*reader)->name();
    (void)(*reader)->modTime();
    fuzzing::drain(**reader, 64ull << 20);
    (void)(*reader)->close();
    return 0;
}
