// Query and path decoding over arbitrary bytes, with the round trip of the
// query-component escaping: any value escaped and decoded again is itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/query.hpp"

using namespace cratelens::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto pairs = parseQuery(raw);
    for (const auto& [key, value] : pairs) {
        if (key.size() > raw.size() || value.size() > raw.size()) std::abort();  // decoding never grows
    }
    (void)decodePath(raw);
    (void)htmlEscape(raw);

    std::string escaped = queryEscape(raw);
    auto back = parseQuery("v=" + escaped);
    auto it = back.find("v");
    if (it == back.end() || it->second != raw || back.count("v") != 1) std::abort();
    return 0;
}
