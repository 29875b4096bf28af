#pragma once
// Entry names stored in a legacy code page, decoded to UTF-8 as a walk gives
// them. A walk marks such an entry (WalkEntry::legacyName) with its stored
// bytes in info.Path and info.Name; the decoder turns them into UTF-8 in the
// archive's code page and keeps the stored bytes in storedPath, which still
// select the entry. The code page is chosen once per archive, on the first
// legacy name, from a walk over all of the archive's names.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/archive_format.hpp"
#include "archive/names/code_page.hpp"
#include "common/error.hpp"

namespace cratelens {

// The code page every archive's legacy names are decoded with, or nullopt to
// choose one per archive. Set once at start-up, before any request.
void setForcedCodePage(std::optional<CodePage> page);
std::optional<CodePage> forcedCodePage();

// Reads CRATELENS_NAME_CODEPAGE: unset, empty or "auto" chooses per archive;
// a code page name (codePageNamed) forces it. An error for any other value.
Status readNameCodePageSetting();

class LegacyNameDecoder {
public:
    // Opens the same archive again as a walk that does not decode its names.
    using RawWalkOpener = std::function<Result<std::unique_ptr<EntryWalk>>()>;
    // `known`: the code page an earlier walk of this very archive chose, so
    // that none is walked to choose it again.
    explicit LegacyNameDecoder(RawWalkOpener openRawWalk, std::optional<CodePage> known = std::nullopt);
    ~LegacyNameDecoder();

    // Decodes `entry`'s names when it is marked legacy; leaves it as it is
    // otherwise. Fails only when the walk that chooses the code page fails.
    Status apply(WalkEntry& entry);

    // The code page chosen (or forced), once a legacy name has been met.
    std::optional<CodePage> codePage() const;

private:
    Status choose();

    RawWalkOpener openRawWalk_;
    std::optional<CodePage> known_;
    std::unique_ptr<CodePageDecoder> decoder_;
    std::unique_ptr<CodePageDecoder> fallback_;
};

// `name` decoded with `decoder`, or, where its bytes are not text of that code
// page, with CP437 (`fallback`), which decodes every byte.
std::string decodeLegacyName(std::string_view name, CodePageDecoder& decoder, CodePageDecoder& fallback);

}  // namespace cratelens
