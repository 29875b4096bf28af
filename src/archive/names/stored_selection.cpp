/*
 * Rewrites, in place, selected paths given as stored bytes into the paths a walk lists. Selections
 * that are not UTF-8 are marked pending, and a single walk compares them with each entry's
 * storedPath until none is pending or the entries end. A selection that nothing matches keeps its
 * bytes.
 */
#include "archive/names/stored_selection.hpp"

#include <algorithm>
#include <string_view>

#include "archive/names/utf8.hpp"

namespace cratelens {

namespace {

std::string_view withoutTrailingSlashes(std::string_view p) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return p;
}

// The first `elements` elements of `path`. Decoding keeps every "/" where it
// was: no legacy code page uses its byte inside a character.
std::string_view leadingElements(std::string_view path, size_t elements) {
    // For "a/b/c" and 2 elements, the slash at 1 moves from to 2, and the slash at 3 ends the
    // result "a/b".
    size_t from = 0;
    for (size_t k = 1; k <= elements; ++k) {
        const size_t slash = path.find('/', from);
        if (slash == std::string_view::npos) return path;
        if (k == elements) return path.substr(0, slash);
        from = slash + 1;
    }
    return path;
}

}  // namespace

Status listSelectedByStoredBytes(ArchiveFormat& format, const LocatedArchive& archive,
                                 std::vector<std::string>& selected) {
    std::vector<bool> pending(selected.size());
    size_t left = 0;
    for (size_t i = 0; i < selected.size(); ++i) left += (pending[i] = !isUtf8(selected[i]));
    if (left == 0) return Ok;
    auto walk = format.walk(archive);
    if (!walk) return walk.takeError();
    (*walk)->skipTimes();
    while (left > 0) {
        auto next = (*walk)->next();
        if (!next) return next.takeError();
        if (!*next) break;
        const WalkEntry& e = ***next;
        if (e.storedPath.empty()) continue;
        const std::string_view stored = withoutTrailingSlashes(e.storedPath);
        const std::string_view listed = withoutTrailingSlashes(e.info.Path);
        for (size_t i = 0; i < selected.size(); ++i) {
            if (!pending[i]) continue;
            const std::string& s = selected[i];
            if (stored == s) {
                selected[i] = std::string(listed);
            } else if (stored.size() > s.size() && stored.starts_with(s) && stored[s.size()] == '/') {
                // The selection is a folder above this entry. The slash check keeps "ab" from
                // matching "abc/d", and a selection with one slash, such as "x/y", takes two
                // elements of the listed path.
                selected[i] = std::string(leadingElements(listed, std::count(s.begin(), s.end(), '/') + 1));
            } else {
                continue;
            }
            pending[i] = false;
            --left;
        }
    }
    return Ok;
}

}  // namespace cratelens
