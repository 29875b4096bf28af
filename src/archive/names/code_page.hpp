#pragma once
// The legacy code pages entry names may be stored in, and their decoding to
// UTF-8 through iconv.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <iconv.h>

namespace cratelens {

// In the order a tie between them is settled.
enum class CodePage : std::uint8_t { Gb18030, ShiftJis, Big5, Korean, Cp437 };

inline constexpr std::array<CodePage, 5> kCodePages = {CodePage::Gb18030, CodePage::ShiftJis, CodePage::Big5,
                                                      CodePage::Korean, CodePage::Cp437};

// The name it is known by here ("gb18030", "cp932", "big5", "cp949", "cp437").
std::string_view codePageName(CodePage page);
// A code page by one of its common names, letter case aside: gb18030, gbk,
// gb2312, cp936; cp932, shift_jis, sjis; big5, cp950; cp949, euc-kr, uhc;
// cp437, ibm437.
std::optional<CodePage> codePageNamed(std::string_view name);

// One iconv conversion from a code page to UTF-8, kept open for many names.
class CodePageDecoder {
public:
    explicit CodePageDecoder(CodePage page);
    ~CodePageDecoder();
    CodePageDecoder(const CodePageDecoder&) = delete;
    CodePageDecoder& operator=(const CodePageDecoder&) = delete;

    CodePage page() const { return page_; }
    // The name as UTF-8; nullopt when its bytes are not text of this code page
    // (or the code page is missing from the system's iconv).
    std::optional<std::string> decode(std::string_view bytes);

private:
    CodePage page_;
    iconv_t cd_;
};

}  // namespace cratelens
