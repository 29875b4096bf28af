// Legacy entry names over arbitrary bytes: the ZIP Unicode Path extra field
// read against a stored name, and the names given to the code-page detector
// and decoded in every code page. The input is a stored name's length (one
// byte), the stored name, then the extra field; the stored name is also split
// at "/" into the names of one archive.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "archive/names/code_page_detector.hpp"
#include "archive/names/utf8.hpp"
#include "archive/zip/zip_unicode_path.hpp"

using namespace cratelens;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string_view stored = input.substr(0, std::min<size_t>(data[0], input.size()));
    const std::string_view extra = input.substr(stored.size());

    if (auto name = unicodePathField(std::span<const char>(extra.data(), extra.size()), stored))
        if (name->empty() || !isUtf8(*name)) std::abort();

    CodePageDetector detector;
    for (size_t from = 0; from <= stored.size();) {
        size_t slash = stored.find('/', from);
        if (slash == std::string_view::npos) slash = stored.size();
        detector.add(stored.substr(from, slash - from));
        from = slash + 1;
    }
    (void)detector.choose();
    for (CodePage page : kCodePages) {
        CodePageDecoder decoder(page);
        if (auto text = decoder.decode(input))
            if (!isUtf8(*text)) std::abort();
    }
    return 0;
}
