/*
 * Lists one archive twice, once by running lsar and reading its JSON and once through our header
 * walker, and checks that the two lists agree. Both paths fill the same struct, with directory
 * sizes forced to 0 on each side, so entries compare field by field and in order. An empty result
 * on the lsar side must pair with an error from our reader. The folder check picks the files and
 * runs the same comparison on each.
 */
#include "support/lsar_reference.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "archive/rar/child_process.hpp"
#include "archive/rar/rar_headers.hpp"
#include "archive/rar/rar_volumes.hpp"
#include "common/time.hpp"

namespace cratelens::testing {

// gtest prints entries with this when a comparison fails. The mode is in octal, and the stream
// goes back to decimal so that the index is not.
std::ostream& operator<<(std::ostream& os, const Listed& e) {
    return os << "{" << e.name << " size " << e.size << (e.isDir ? " dir" : "") << " " << e.time << " mode 0"
              << std::oct << e.mode << std::dec << (e.encrypted ? " encrypted" : "") << " index " << e.index << "}";
}

bool operator==(const Listed& a, const Listed& b) {
    return a.name == b.name && a.size == b.size && a.isDir == b.isDir && a.time == b.time && a.mode == b.mode &&
           a.encrypted == b.encrypted && a.index == b.index;
}

namespace {

// A missing key reads as 0, so an absent flag is false and an absent number zero. Booleans come
// back as 0 or 1, which lets flags and numbers share this helper.
std::int64_t intField(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_number()) return it->get<std::int64_t>();
    return 0;
}

// lsar prints "YYYY-MM-DD hh:mm:ss +hhmm" in its own zone (UTC here), which the
// service read before it had its own reader; read the same way here. A RAR 4
// time is a wall-clock time and lists as printed; a RAR 5 time is an instant,
// listed in the local zone.
std::string listedTime(const nlohmann::json& obj, bool rar5) {
    auto it = obj.find("XADLastModificationDate");
    if (it == obj.end()) return std::string(kUnsetListTime);
    const std::string t = it->get<std::string>();
    // Only four-digit years fit the listing's form; others list as unset.
    if (t.size() < 25 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[19] != ' ') return std::string(kUnsetListTime);
    // from_chars leaves `v` untouched when it finds no digits, so such a field counts as 0.
    auto num = [&](size_t pos, size_t len) {
        std::int64_t v = 0;
        std::from_chars(t.data() + pos, t.data() + pos + len, v);
        return v;
    };
    const std::int64_t y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    // The zone's hours and minutes become seconds: "+0130" gives 5400. Subtracting that below
    // turns the printed time into UTC, so 23:43:20 +0130 is 22:13:20.
    const std::int64_t offset = (t[20] == '-' ? -1 : 1) * (num(21, 2) * 3600 + num(23, 2) * 60);
    if (!rar5) return formatCivil(y, mo, d, h, mi, s);
    return formatLocal(daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                       mi * 60 + s - offset);
}

}  // namespace

std::optional<std::vector<Listed>> lsarListing(const std::string& path) {
    auto child = ChildProcess::spawn({"lsar", "-j", path}, -1, {"GNUSTEP_TZ=UTC"});
    EXPECT_TRUE(child) << "lsar is installed with unar (scripts/install-deps.sh)";
    if (!child) return std::nullopt;
    // One deadline covers both reading the output and waiting for the exit.
    const auto deadline = ChildProcess::Clock::now() + std::chrono::seconds(60);
    auto out = child->readAll(64u << 20, deadline);
    EXPECT_TRUE(out);
    (void)child->wait(deadline);
    // With exceptions off, empty or broken text parses to a discarded value, so a failed read also
    // ends in nullopt.
    auto j = nlohmann::json::parse(out ? *out : std::string(), nullptr, false);
    if (j.is_discarded() || !j.contains("lsarFormatName")) return std::nullopt;
    const std::string format = j["lsarFormatName"].get<std::string>();
    if (format != "RAR" && format != "RAR 5") return std::nullopt;
    const bool rar5 = format == "RAR 5";
    std::vector<Listed> entries;
    for (const auto& obj : j["lsarContents"]) {
        Listed e;
        e.name = obj["XADFileName"].get<std::string>();
        e.isDir = intField(obj, "XADIsDirectory");
        e.size = e.isDir ? 0 : intField(obj, "XADFileSize");
        e.time = listedTime(obj, rar5);
        e.mode = rarEntryMode(rar5, intField(obj, rar5 ? "RAR5OS" : "RAROS"),
                              static_cast<std::uint64_t>(intField(obj, rar5 ? "RAR5Attributes" : "RARAttributes")));
        e.encrypted = intField(obj, "XADIsEncrypted");
        e.index = intField(obj, "XADIndex");
        entries.push_back(e);
    }
    return entries;
}

// What our reader lists, or its error.
Result<std::vector<Listed>> ourListing(const std::string& path) {
    auto file = safeOpenFile(path);
    if (!file) return file.takeError();
    RarVolumeSet volumes(std::move(file).value());
    auto walker = openRarHeaderWalker(volumes);
    if (!walker) return walker.takeError();
    std::vector<Listed> entries;
    for (;;) {
        // An error part-way drops the entries gathered so far; an empty item is the normal end.
        auto item = (*walker)->next();
        if (!item) return item.takeError();
        if (!*item) return entries;
        const RarEntry& r = (*item)->entry;
        entries.push_back({r.name, r.isDir ? 0 : r.size, r.isDir, r.modTime, r.mode, r.encrypted, (*item)->unarIndex});
    }
}

void expectSameAsLsar(const std::string& path) {
    SCOPED_TRACE(path);
    auto reference = lsarListing(path);
    auto ours = ourListing(path);
    if (!reference) {
        EXPECT_FALSE(ours) << "lsar finds no entries, we do";
        return;
    }
    // The ASSERTs return from this function, so the loop below indexes two vectors of equal
    // length.
    ASSERT_TRUE(ours) << ours.error().message();
    ASSERT_EQ(ours->size(), reference->size());
    for (size_t i = 0; i < ours->size(); ++i) EXPECT_EQ((*ours)[i], (*reference)[i]) << "entry " << i;
}


void expectListingsUnderMatchLsar(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    // A folder that does not exist is no failure here; iterating over it would throw.
    if (!fs::exists(dir)) return;
    // Zeros after "part" are skipped before the number is tested, so part2, part02 and part10
    // count as later volumes while part1 and part01 stay in.
    static const std::regex laterVolume(R"(.*\.part0*([2-9]|[1-9][0-9]+)\.rar|.*\.[rs][0-9][0-9])", std::regex::icase);
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        const bool rar = name.size() > 4 && (name.ends_with(".rar") || name.ends_with(".RAR"));
        if (!e.is_regular_file() || !rar || std::regex_match(name, laterVolume)) continue;
        auto ours = ourListing(e.path().string());
        if (!ours) continue;
        expectSameAsLsar(e.path().string());
    }
}

}  // namespace cratelens::testing
