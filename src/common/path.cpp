/*
 * Turns slash-separated paths into one canonical text form and takes them apart, without asking
 * the file system whether anything exists. The joining functions, dirName and absolutePath pass
 * non-empty input through cleanPath, so their results share its form. baseName and extensionOf
 * slice the given text instead, and only absolutePath consults the system, for the working
 * directory.
 */
#include "common/path.hpp"

#include <unistd.h>

#include <climits>
#include <vector>

#include "common/ascii.hpp"

namespace cratelens {

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view elem = path.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            // A ".." with nothing before it to remove is kept in a relative path and dropped in a
            // rooted one: "a/../../b" gives "../b", while "/../b" gives "/b".
            if (!out.empty() && out.back() != "..") {
                out.pop_back();
            } else if (!rooted) {
                out.push_back(elem);
            }
            continue;
        }
        out.push_back(elem);
    }
    std::string result = rooted ? "/" : "";
    for (size_t k = 0; k < out.size(); ++k) {
        if (k) result.push_back('/');
        result.append(out[k]);
    }
    if (result.empty()) return ".";
    return result;
}

std::string joinPath(std::string_view a, std::string_view b) {
    // Two empty parts give an empty string, not cleanPath's ".", so three empty parts stay empty
    // as well.
    if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
    if (b.empty()) return cleanPath(a);
    std::string joined(a);
    joined.push_back('/');
    joined.append(b);
    return cleanPath(joined);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
    return joinPath(joinPath(a, b), c);
}

std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string dirName(std::string_view path) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    // The slash stays in the slice so that "/a" leaves "/" and not an empty text, which cleanPath
    // would turn into ".".
    return cleanPath(path.substr(0, slash + 1));
}

std::string extensionOf(std::string_view path) {
    size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = last.rfind('.');
    if (dot == std::string_view::npos) return {};
    return std::string(last.substr(dot));
}

std::string lowerExtension(std::string_view path) { return toLowerAscii(extensionOf(path)); }

std::string absolutePath(std::string_view path) {
    if (!path.empty() && path.front() == '/') return cleanPath(path);
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return {};
    return joinPath(buf, path);
}

}  // namespace cratelens
