#pragma once
// The characters that make up most of the text of each language the legacy
// code pages serve: a name decoded in the right code page is mostly made of
// them, one decoded in the wrong one only now and then.
#include <cstdint>

namespace cratelens {

enum class Script : std::uint8_t { SimplifiedChinese, TraditionalChinese, Japanese, Korean };

// Whether `cp` is among the most frequent characters of `script`, with the
// words of file and folder names (photos, documents, music, dates) in mind.
bool isCommonCharacter(Script script, char32_t cp);

}  // namespace cratelens
