/*
 * Works out folder names as plain strings and never looks at the disk, so whether a name is free
 * is left to the caller.
 */
#include "jobs/extraction_folder.hpp"

#include <fmt/format.h>

#include <array>
#include <random>

#include "common/ascii.hpp"

namespace cratelens {

namespace {

// Every ending an archive the service opens may have; longer ones first, so
// that ".tar.gz" wins over ".gz".
constexpr std::array<std::string_view, 21> kEndings = {
    ".tar.gz", ".tar.bz2", ".tar.xz", ".tar.zst", ".tbz2", ".tzst", ".tgz", ".tbz", ".txz", ".tar", ".zip",
    ".rar",    ".cbz",     ".cbr",    ".cb7",     ".cbt",  ".bz2",  ".zst", ".7z",  ".gz",  ".xz"};

}  // namespace

std::string extractionFolderName(std::string_view name) {
    std::string_view stem = name;
    size_t longest = 0;
    for (std::string_view end : kEndings)
        if (end.size() > longest && endsWithIgnoreCaseAscii(name, end)) longest = end.size();
    stem.remove_suffix(longest);
    // A file called just ".zip" has nothing left and becomes ".zip (extracted)"; "...zip" would
    // leave "..", the parent folder, and becomes "...zip (extracted)".
    if (stem.empty() || stem == "." || stem == "..") return std::string(name) + " (extracted)";
    return std::string(stem);
}

std::string numberedFolderName(const std::string& base, unsigned n) {
    return n == 0 ? base : fmt::format("{} ({})", base, n + 1);
}

std::string stagingFolderName() {
    // The generator has no locking of its own; one per thread lets concurrent jobs draw names
    // without sharing state.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format(".cratelens-staging-{:016x}{:016x}", rng(), rng());
}

}  // namespace cratelens
