// The loader of stored error records over arbitrary bytes; a record it accepts
// must encode and decode again to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "errors/error_store.hpp"

using namespace cratelens;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto record = decodeErrorMessage(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!record) return 0;
    std::string encoded = encodeJson(toJson(*record));
    auto again = decodeErrorMessage(encoded);
    if (!again) std::abort();
    if (encodeJson(toJson(*again)) != encoded) std::abort();
    return 0;
}
