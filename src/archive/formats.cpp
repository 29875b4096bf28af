/*
 * Picks the archive format for a path from its ending alone, without opening the file. The path is
 * lower-cased into a copy, which then runs through an ordered chain of suffix tests where the
 * first match wins.
 */
#include "archive/formats.hpp"

#include "common/ascii.hpp"
#include "common/path.hpp"

namespace cratelens {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap for a name shorter than the
    // suffix.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Lower-cases as a simple Unicode case mapping would for the letters that can
// end up in an ending: ASCII, plus U+0130 (capital I with dot, "i") and U+212A
// (Kelvin sign, "k").
std::string lowerForEnding(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Matches the UTF-8 bytes of U+0130, so "A.ZİP" becomes "a.zip". The extra step here and
        // the loop's own pass both bytes; a sequence cut short by the end of the name goes through
        // bytewise below.
        if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB0) {
            out.push_back('i');
            ++i;
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
                   static_cast<unsigned char>(s[i + 2]) == 0xAA) {
            out.push_back('k');
            i += 2;
        } else {
            out.push_back(toLowerAscii(static_cast<char>(c)));
        }
    }
    return out;
}

}  // namespace

ArchiveFormat* formatForName(std::string_view archivePath) {
    std::string name = lowerForEnding(archivePath);
    // Has to precede the ".gz" test, which "a.tar.gz" would also pass; the ".tar.bz2", ".tar.xz"
    // and ".tar.zst" tests stand before their single-file endings for the same reason.
    if (endsWith(name, ".tar.gz") || endsWith(name, ".tgz")) return &tarGzFormat();
    if (endsWith(name, ".zip")) return &zipFormat();
    if (endsWith(name, ".7z")) return &sevenZipFormat();
    if (endsWith(name, ".gz")) return &gzipFormat();
    if (endsWith(name, ".rar")) return &rarFormat();
    if (endsWith(name, ".tar") || endsWith(name, ".cbt")) return &tarFormat();
    if (endsWith(name, ".tar.bz2") || endsWith(name, ".tbz2") || endsWith(name, ".tbz")) return &tarBzip2Format();
    if (endsWith(name, ".tar.xz") || endsWith(name, ".txz")) return &tarXzFormat();
    if (endsWith(name, ".tar.zst") || endsWith(name, ".tzst")) return &tarZstdFormat();
    if (endsWith(name, ".bz2")) return &bzip2Format();
    if (endsWith(name, ".xz")) return &xzFormat();
    if (endsWith(name, ".zst")) return &zstdFormat();
    if (endsWith(name, ".cbz")) return &zipFormat();
    if (endsWith(name, ".cbr")) return &rarFormat();
    if (endsWith(name, ".cb7")) return &sevenZipFormat();
    // Callers have to expect null here; otherwise they get the address of a shared instance, which
    // they do not own.
    return nullptr;
}

}  // namespace cratelens
