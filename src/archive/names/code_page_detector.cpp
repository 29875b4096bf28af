#include "archive/names/code_page_detector.hpp"

#include "archive/names/common_characters.hpp"

namespace cratelens {

namespace {

// The characters of this many bytes of names are weighed; past them the names
// are only checked to decode (a million names add nothing to the evidence).
constexpr std::uint64_t kScoredBytes = 1 << 20;
// The mean weight a code page must reach to be taken over CP437.
constexpr double kPlausible = 0.8;

constexpr double kCommon = 3, kOrdinary = 1, kSymbol = 0.5, kRare = 0, kUnlikely = -1, kForeign = -1.5;

struct Char {
    size_t length;  // bytes
    double weight;  // for a character outside the language's most frequent ones
};

bool in(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

// GB2312 inside GBK and GB18030: level 1 hanzi (the frequent 3755) in rows
// B0-D7, level 2 in D8-F7, punctuation and full-width forms in A1-A3; the GBK
// extension rows and four-byte sequences hold rare characters.
Char gbChar(std::string_view s, size_t i) {
    const unsigned a = static_cast<unsigned char>(s[i]);
    const unsigned b = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (in(b, 0x30, 0x39)) return {4, kForeign};
    if (in(b, 0xa1, 0xfe)) {
        if (in(a, 0xb0, 0xd7)) return {2, kOrdinary};
        if (in(a, 0xd8, 0xf7)) return {2, kRare};
        if (in(a, 0xa1, 0xa3)) return {2, kSymbol};
        if (in(a, 0xa4, 0xa9)) return {2, kRare};
    }
    return {2, kForeign};
}

// Big5: frequent hanzi at A440-C67E, the less frequent at C940-F9D5,
// punctuation and symbols at A140-A3BF.
Char big5Char(std::string_view s, size_t i) {
    const unsigned code = (static_cast<unsigned>(static_cast<unsigned char>(s[i])) << 8) |
                          (i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0);
    if (in(code, 0xa440, 0xc67e)) return {2, kOrdinary};
    if (in(code, 0xc940, 0xf9d5)) return {2, kRare};
    if (in(code, 0xa140, 0xa3bf)) return {2, kSymbol};
    return {2, kForeign};
}

// CP932: kana in rows 82-83, JIS level 1 kanji at 889F-9872, level 2 after
// it, symbols in row 81; half-width katakana (single bytes A1-DF) and the
// vendor rows are rare in names.
Char shiftJisChar(std::string_view s, size_t i) {
    const unsigned a = static_cast<unsigned char>(s[i]);
    if (in(a, 0xa1, 0xdf)) return {1, kUnlikely};
    const unsigned code = (a << 8) | (i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0);
    if (in(code, 0x829f, 0x82f1) || in(code, 0x8340, 0x8396)) return {2, kCommon};
    if (in(code, 0x889f, 0x9872)) return {2, kOrdinary};
    if (in(code, 0x989f, 0xeaa4)) return {2, kRare};
    if (in(a, 0x81, 0x81)) return {2, kSymbol};
    if (in(a, 0x82, 0x82)) return {2, kRare};  // full-width digits and letters
    return {2, kForeign};
}

// CP949: the KS X 1001 hangul (the frequent 2350) at B0A1-C8FE, hanja at
// CAA1-FDFE, symbols in rows A1-AC; the Unified Hangul Code's added
// syllables (trail bytes below A1) are rare.
Char koreanChar(std::string_view s, size_t i) {
    const unsigned a = static_cast<unsigned char>(s[i]);
    const unsigned b = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (in(b, 0xa1, 0xfe)) {
        if (in(a, 0xb0, 0xc8)) return {2, kOrdinary};
        if (in(a, 0xca, 0xfd)) return {2, kRare};
        if (in(a, 0xa1, 0xac)) return {2, kSymbol};
    }
    if (in(a, 0x81, 0xc6)) return {2, kUnlikely};
    return {2, kForeign};
}

Script scriptOf(CodePage page) {
    switch (page) {
        case CodePage::Gb18030: return Script::SimplifiedChinese;
        case CodePage::Big5: return Script::TraditionalChinese;
        case CodePage::ShiftJis: return Script::Japanese;
        default: return Script::Korean;
    }
}

// The code point at text[j], moving j past it.
char32_t nextCodePoint(std::string_view text, size_t& j) {
    if (j >= text.size()) return 0;
    const auto c = static_cast<unsigned char>(text[j]);
    const size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n && j + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[j + k]) & 0x3f);
    j += n;
    return cp;
}

bool isLatinLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A character of `length` bytes at raw[i] that a Latin letter runs straight
// into and that ends in a Latin letter, or is followed by one: the accented
// letter of a Western word ("Señor", "Año"), read as a double-byte character.
bool betweenLatinLetters(std::string_view raw, size_t i, size_t length) {
    if (i == 0 || !isLatinLetter(raw[i - 1]) || length < 2 || i + length > raw.size()) return false;
    return isLatinLetter(raw[i + length - 1]) || (i + length < raw.size() && isLatinLetter(raw[i + length]));
}

}  // namespace

struct CodePageDetector::Candidate {
    explicit Candidate(CodePage page) : decoder(page) {}
    CodePageDecoder decoder;
    bool decodes = true;
    double weight = 0;
    std::uint64_t chars = 0;

    // Weighs the non-ASCII characters of `raw`, whose decoding is `text`: each
    // character of the code page gives one code point.
    void weigh(std::string_view raw, std::string_view text) {
        const CodePage page = decoder.page();
        size_t j = 0;
        for (size_t i = 0; i < raw.size();) {
            const char32_t cp = nextCodePoint(text, j);
            if (static_cast<unsigned char>(raw[i]) < 0x80) {
                ++i;
                continue;
            }
            const Char c = page == CodePage::Gb18030  ? gbChar(raw, i)
                           : page == CodePage::Big5   ? big5Char(raw, i)
                           : page == CodePage::ShiftJis ? shiftJisChar(raw, i)
                                                        : koreanChar(raw, i);
            weight += betweenLatinLetters(raw, i, c.length)           ? kForeign
                      : isCommonCharacter(scriptOf(page), cp) ? kCommon
                                                              : c.weight;
            ++chars;
            i += c.length;
        }
    }
};

CodePageDetector::CodePageDetector() {
    for (size_t k = 0; k < candidates_.size(); ++k) candidates_[k] = std::make_unique<Candidate>(kCodePages[k]);
}

CodePageDetector::~CodePageDetector() = default;

void CodePageDetector::add(std::string_view name) {
    const bool weigh = scoredBytes_ < kScoredBytes;
    scoredBytes_ += name.size();
    for (auto& c : candidates_) {
        if (!c->decodes) continue;
        auto text = c->decoder.decode(name);
        if (!text) {
            c->decodes = false;
            continue;
        }
        if (weigh) c->weigh(name, *text);
    }
}

std::optional<double> CodePageDetector::plausibility(CodePage page) const {
    for (const auto& c : candidates_)
        if (c->decoder.page() == page) {
            if (!c->decodes) return std::nullopt;
            return c->chars == 0 ? 0.0 : c->weight / static_cast<double>(c->chars);
        }
    return std::nullopt;
}

CodePage CodePageDetector::choose() const {
    CodePage best = CodePage::Cp437;
    double bestWeight = kPlausible;
    for (const auto& c : candidates_) {
        auto p = plausibility(c->decoder.page());
        if (p && *p > bestWeight) {
            best = c->decoder.page();
            bestWeight = *p;
        }
    }
    return best;
}

}  // namespace cratelens
