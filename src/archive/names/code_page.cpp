/*
 * Maps code pages to and from their names and converts name bytes to UTF-8 with iconv. A decoder
 * opens its descriptor once and resets it before each name, so a failed name does not affect the
 * next. The descriptor holds conversion state, so one decoder must not serve two threads at once.
 */
#include "archive/names/code_page.hpp"

#include <cerrno>

#include "common/ascii.hpp"

namespace cratelens {

namespace {

// glibc's names; CP932 and CP949 are the Windows forms, supersets of
// Shift_JIS and EUC-KR that Windows archivers write.
const char* iconvName(CodePage page) {
    switch (page) {
        case CodePage::Gb18030: return "GB18030";
        case CodePage::ShiftJis: return "CP932";
        case CodePage::Big5: return "BIG5";
        case CodePage::Korean: return "CP949";
        case CodePage::Cp437: return "CP437";
    }
    return "CP437";
}

struct Alias {
    std::string_view name;
    CodePage page;
};
// Names must be lower case here, because the lookup lowers only its argument: "GBK" becomes "gbk"
// and gives Gb18030. Each name codePageName returns is also listed, so it can be read back.
constexpr Alias kAliases[] = {
    {"gb18030", CodePage::Gb18030}, {"gbk", CodePage::Gb18030},      {"gb2312", CodePage::Gb18030},
    {"cp936", CodePage::Gb18030},   {"cp932", CodePage::ShiftJis},   {"shift_jis", CodePage::ShiftJis},
    {"sjis", CodePage::ShiftJis},   {"big5", CodePage::Big5},        {"cp950", CodePage::Big5},
    {"cp949", CodePage::Korean},    {"euc-kr", CodePage::Korean},    {"uhc", CodePage::Korean},
    {"cp437", CodePage::Cp437},     {"ibm437", CodePage::Cp437},
};

}  // namespace

std::string_view codePageName(CodePage page) {
    switch (page) {
        case CodePage::Gb18030: return "gb18030";
        case CodePage::ShiftJis: return "cp932";
        case CodePage::Big5: return "big5";
        case CodePage::Korean: return "cp949";
        case CodePage::Cp437: return "cp437";
    }
    return "cp437";
}

std::optional<CodePage> codePageNamed(std::string_view name) {
    const std::string lower = toLowerAscii(name);
    for (const Alias& a : kAliases)
        if (a.name == lower) return a.page;
    return std::nullopt;
}

// A failed iconv_open leaves the descriptor at -1 without an error here; decode then gives nullopt
// and the destructor skips the close.
CodePageDecoder::CodePageDecoder(CodePage page) : page_(page), cd_(::iconv_open("UTF-8", iconvName(page))) {}

CodePageDecoder::~CodePageDecoder() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd_);
}

std::optional<std::string> CodePageDecoder::decode(std::string_view bytes) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    (void)::iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    // One CP437 byte can become three in UTF-8, so four per input byte leaves room; a 10-byte name
    // gets 48.
    std::string out(bytes.size() * 4 + 8, '\0');
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    char* to = out.data();
    size_t toLeft = out.size();
    if (::iconv(cd_, &in, &inLeft, &to, &toLeft) == static_cast<size_t>(-1)) return std::nullopt;
    // A sequence cut short at the end is not text either.
    if (::iconv(cd_, nullptr, nullptr, &to, &toLeft) == static_cast<size_t>(-1) || inLeft != 0) return std::nullopt;
    // toLeft is the unwritten room: with 48 bytes and 33 left, the result is 15 long.
    out.resize(out.size() - toLeft);
    return out;
}

}  // namespace cratelens
