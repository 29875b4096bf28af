#pragma once
// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing
// past U+10FFFF).
#include <cstddef>
#include <string_view>

namespace cratelens {

// The length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t utf8SequenceLength(std::string_view s, size_t i);

bool isUtf8(std::string_view s);

}  // namespace cratelens
