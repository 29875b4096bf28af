/*
 * Turns entry names stored in a legacy code page into UTF-8 as a walk hands its entries over. The
 * page is settled lazily, at the first marked entry: the process-wide forced page wins, then the
 * one the caller already knew, and only then does a second, raw walk feed the legacy names to the
 * detector. The two decoders made at that point serve every later entry.
 */
#include "archive/names/legacy_names.hpp"

#include <cstdlib>

#include "archive/names/code_page_detector.hpp"

namespace cratelens {

namespace {

// Written once before any request, read without a lock afterwards.
std::optional<CodePage> gForcedCodePage;

}  // namespace

void setForcedCodePage(std::optional<CodePage> page) { gForcedCodePage = page; }

std::optional<CodePage> forcedCodePage() { return gForcedCodePage; }

Status readNameCodePageSetting() {
    const char* value = std::getenv("CRATELENS_NAME_CODEPAGE");
    const std::string_view text = value ? value : "";
    if (text.empty() || text == "auto") {
        setForcedCodePage(std::nullopt);
        return Ok;
    }
    auto page = codePageNamed(text);
    if (!page)
        return Error("CRATELENS_NAME_CODEPAGE: unknown code page \"" + std::string(text) +
                     "\" (auto, gb18030, cp932, big5, cp949 or cp437)");
    setForcedCodePage(page);
    return Ok;
}

std::string decodeLegacyName(std::string_view name, CodePageDecoder& decoder, CodePageDecoder& fallback) {
    if (auto text = decoder.decode(name)) return std::move(*text);
    if (auto text = fallback.decode(name)) return std::move(*text);
    return std::string(name);
}

LegacyNameDecoder::LegacyNameDecoder(RawWalkOpener openRawWalk, std::optional<CodePage> known)
    : openRawWalk_(std::move(openRawWalk)), known_(known) {}

LegacyNameDecoder::~LegacyNameDecoder() = default;

std::optional<CodePage> LegacyNameDecoder::codePage() const {
    if (!decoder_) return std::nullopt;
    return decoder_->page();
}

Status LegacyNameDecoder::choose() {
    std::optional<CodePage> page = forcedCodePage();
    if (!page) page = known_;
    if (!page) {
        auto walk = openRawWalk_();
        if (!walk) return walk.takeError();
        (*walk)->skipTimes();
        CodePageDetector detector;
        for (;;) {
            auto next = (*walk)->next();
            // An error ends the choice before any decoder is made, while a null entry is the
            // normal end of the walk.
            if (!next) return next.takeError();
            if (!*next) break;
            if ((**next)->legacyName) detector.add((**next)->info.Path);
        }
        page = detector.choose();
    }
    // Set only once a page is settled: after a failed walk decoder_ is still null, so the next
    // legacy entry tries the choice again.
    decoder_ = std::make_unique<CodePageDecoder>(*page);
    fallback_ = std::make_unique<CodePageDecoder>(CodePage::Cp437);
    return Ok;
}

Status LegacyNameDecoder::apply(WalkEntry& entry) {
    if (!entry.legacyName) return Ok;
    if (!decoder_)
        if (auto err = choose()) return err;
    // The stored bytes move out first because Path is overwritten by the text decoded from them.
    entry.storedPath = std::move(entry.info.Path);
    entry.info.Path = decodeLegacyName(entry.storedPath, *decoder_, *fallback_);
    entry.info.Name = decodeLegacyName(entry.info.Name, *decoder_, *fallback_);
    return Ok;
}

}  // namespace cratelens
