// The range parser over any header text: it must never crash, and whatever it
// accepts must resolve to bytes inside the entry or to "unsatisfiable".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "delivery/byte_range.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto asked = cratelens::parseRangeSet(text);
    if (!asked) return 0;
    if (!asked->suffix && asked->last && *asked->last < asked->first) std::abort();
    for (std::int64_t entrySize : {std::int64_t{0}, std::int64_t{1}, std::int64_t{1000}, INT64_MAX}) {
        auto r = cratelens::resolveRange(*asked, entrySize);
        if (!r) continue;
        if (r->start < 0 || r->start > r->end || r->end >= entrySize) std::abort();
        if (r->length() <= 0) std::abort();
    }
    return 0;
}
