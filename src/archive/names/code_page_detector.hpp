#pragma once
// The legacy code page of an archive's names, chosen once from all of them:
// the East Asian code page in which every name decodes and whose characters
// are the most plausible, or else CP437 (the DOS code page Western archivers
// wrote).
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "archive/names/code_page.hpp"

namespace cratelens {

class CodePageDetector {
public:
    CodePageDetector();
    ~CodePageDetector();

    // One stored name that is not UTF-8.
    void add(std::string_view name);
    // The code page for the names added so far.
    CodePage choose() const;

    // How plausible the names are in `page`: the mean weight of their
    // non-ASCII characters (3 for the language's most frequent characters, 1
    // for the common part of the code page, 0 for its rarer part, below 0 for
    // what names rarely hold); nullopt when a name does not decode in it.
    std::optional<double> plausibility(CodePage page) const;

private:
    struct Candidate;
    std::array<std::unique_ptr<Candidate>, 4> candidates_;
    std::uint64_t scoredBytes_ = 0;
};

}  // namespace cratelens
