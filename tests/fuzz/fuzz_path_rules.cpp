// The path rules as a property: every path they accept, joined to a root and
// cleaned, stays beneath that root. An archive path may name the root itself
// (it then opens no archive); an entry path, and the file name an extraction
// takes from it, must name something strictly inside.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/path_rules.hpp"
#include "common/path.hpp"

using namespace cratelens;

namespace {

constexpr std::string_view kRoot = "/srv/home/user";

bool strictlyBeneath(const std::string& p) {
    return p.size() > kRoot.size() + 1 && p.starts_with(kRoot) && p[kRoot.size()] == '/';
}

[[noreturn]] void fail(const char* what, std::string_view path, const std::string& joined) {
    std::fprintf(stderr, "%s: \"%.*s\" joins to \"%s\"\n", what, static_cast<int>(path.size()), path.data(),
                 joined.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view path(reinterpret_cast<const char*>(data), size);
    bool archiveOk = isSafePath(path);
    bool entryOk = isSafeArchiveFilePath(path);
    if (entryOk && !archiveOk) std::abort();  // the entry rules only add to the archive rules

    if (archiveOk) {
        std::string joined = joinPath(kRoot, path);
        if (joined != kRoot && !strictlyBeneath(joined)) fail("archive path leaves the root", path, joined);
    }
    if (entryOk) {
        std::string joined = joinPath(kRoot, path);
        if (!strictlyBeneath(joined)) fail("entry path does not name a file inside the root", path, joined);
        // An extraction writes the entry's last element beside the archive.
        std::string target = joinPath(kRoot, baseName(path));
        if (!strictlyBeneath(target)) fail("extraction target leaves the archive's folder", path, target);
    }
    return 0;
}
