#pragma once
// Slash-separated path helpers, purely textual.
#include <string>
#include <string_view>
#include <utility>

namespace cratelens {

// Lexical cleaning: runs of "/" become one, "." elements go, ".." removes the
// element before it (and stops at the root), a trailing "/" goes, "" becomes ".".
std::string cleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);
// Last element, trailing "/" ignored; "." for an empty path, "/" for a path of slashes.
std::string baseName(std::string_view path);
// Everything but the last element, cleaned; "." when there is no directory part.
std::string dirName(std::string_view path);
// The suffix of the last element from its last ".", dot included; empty if none.
std::string extensionOf(std::string_view path);
// extensionOf(path) in lower case (ASCII letters), as extension tables hold them.
std::string lowerExtension(std::string_view path);

namespace detail {
inline std::string_view extensionKey(std::string_view row) { return row; }
template <class Value>
std::string_view extensionKey(const std::pair<std::string_view, Value>& row) {
    return row.first;
}
}  // namespace detail

// Looks path's extension up, whatever its letter case, in a table of extensions
// or of (extension, value) pairs: the matching row, or null.
template <class Table>
const typename Table::value_type* findExtension(const Table& table, std::string_view path) {
    const std::string ext = lowerExtension(path);
    for (const auto& row : table)
        if (detail::extensionKey(row) == ext) return &row;
    return nullptr;
}
// path made absolute against the working directory and cleaned; empty when the
// working directory cannot be determined.
std::string absolutePath(std::string_view path);

}  // namespace cratelens
