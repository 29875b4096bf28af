// Our Deflate64 decoder over arbitrary bytes, read in uneven pieces: block
// headers, code tables, stored blocks, distances reaching before the output,
// and data that ends anywhere. It ends or fails; it never reads or writes
// outside its buffers (the sanitizers watch).
#include <cstdint>

#include "archive/deflate/deflate64_reader.hpp"
#include "fuzz_support.hpp"

using namespace cratelens;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::MemoryReader source(data, size);
    Deflate64Reader reader(source);
    fuzzing::drain(reader, 64ull << 20);
    return 0;
}
