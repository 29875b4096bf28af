// The loader of metadata.json over arbitrary bytes; a table it accepts must
// encode and decode again to the same table.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tempfiles/temp_file_manager.hpp"

using namespace cratelens;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto table = decodeTempFileTable(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!table) return 0;
    std::string encoded = encodeTempFileTable(*table);
    auto again = decodeTempFileTable(encoded);
    if (!again || again->size() != table->size()) std::abort();
    if (encodeTempFileTable(*again) != encoded) std::abort();
    return 0;
}
