/*
 * Converts between counts of seconds since 1970 and calendar text. Dates go through a pair of
 * inverse integer routines, daysFromCivil and civilFromDays. Listing and RFC 3339 output is built
 * by formatSeconds, which knows no zones: callers add the zone offset beforehand. Local offsets
 * come from localOffset, which asks the C library for the offset at a given instant. HTTP dates
 * use the C library throughout.
 */
#include "common/time.hpp"

#include <algorithm>

#include <ctime>
#include <fmt/format.h>

namespace cratelens {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

// Counts in 400-year eras of 146097 days and in years that start on 1 March, so the leap day comes
// last in its year. Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, thus day 1
// of month 1, and the year 1969 goes up to 1970 because January and February belong to the
// March-based year before.
Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

// Rounds towards minus infinity, where "/" rounds towards zero. Second -1 is thus day -1 with
// 86399 seconds left, 23:59:59 on 1969-12-31, rather than a negative time on day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Far enough for any calendar year a file can carry, and far from overflow.
constexpr std::int64_t kSecondsLimit = std::int64_t{1} << 50;

std::string formatSeconds(std::int64_t s) {
    s = std::clamp(s, -kSecondsLimit, kSecondsLimit);
    std::int64_t days = floorDiv(s, 86400);
    std::int64_t rem = s - days * 86400;
    Civil c = civilFromDays(days);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, rem / 3600, rem / 60 % 60, rem % 60);
}

std::int32_t localOffset(std::int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Gives the days since 1 March, with March as month 0 and January as 10. For 1970-01-01, y is
    // 1969 by now and doy is (1530 + 2) / 5 + 1 - 1 = 306, which leads to day 0.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

WallTime WallTime::now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    WallTime t;
    t.seconds = ts.tv_sec;
    t.nanos = static_cast<std::int32_t>(ts.tv_nsec);
    t.offsetSeconds = localOffset(t.seconds);
    return t;
}

WallTime WallTime::inLocalZone() const {
    WallTime t = *this;
    t.offsetSeconds = localOffset(t.seconds);
    return t;
}

WallTime WallTime::plus(std::chrono::nanoseconds d) const {
    // Both d's remainder and total can be negative, and floorDiv brings nanos back to
    // 0..999999999: adding -1 ns to nanos 0 gives total -1, hence one second less and nanos
    // 999999999.
    std::int64_t total = nanos + d.count() % kNanosPerSecond;
    WallTime t = *this;
    t.seconds += d.count() / kNanosPerSecond + floorDiv(total, kNanosPerSecond);
    t.nanos = static_cast<std::int32_t>(total - floorDiv(total, kNanosPerSecond) * kNanosPerSecond);
    return t;
}

std::chrono::nanoseconds WallTime::since(const WallTime& other) const {
    // An int64 count of nanoseconds spans only about 292 years either way, so the product is
    // formed in 128 bits; the distance from the unset time to a present-day one already saturates.
    __int128 diff = static_cast<__int128>(seconds - other.seconds) * kNanosPerSecond + (nanos - other.nanos);
    constexpr __int128 hi = INT64_MAX, lo = INT64_MIN;
    if (diff > hi) diff = hi;
    if (diff < lo) diff = lo;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(diff));
}

std::string formatRFC3339Nano(const WallTime& t) {
    std::int32_t offset = t.isZero() ? 0 : t.offsetSeconds;
    std::string s = formatSeconds(t.seconds + offset);
    s[10] = 'T';
    if (t.nanos != 0) {
        // Padding to nine digits keeps the leading zeros: 5000000 ns is "005000000" and ends as
        // ".005".
        std::string frac = fmt::format("{:09}", t.nanos);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        s += "." + frac;
    }
    if (offset == 0) {
        s += "Z";
    } else {
        std::int32_t a = offset < 0 ? -offset : offset;
        s += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    }
    return s;
}

std::optional<WallTime> parseRFC3339(std::string_view s) {
    auto num = [&](size_t pos, size_t len) -> std::optional<int> {
        if (pos + len > s.size()) return std::nullopt;
        int v = 0;
        for (size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    // Twenty characters are 19 for date and time plus at least a zone letter; the length is tested
    // first so that the indexing stays in range.
    if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    auto Y = num(0, 4), M = num(5, 2), D = num(8, 2), h = num(11, 2), m = num(14, 2), sec = num(17, 2);
    if (!Y || !M || !D || !h || !m || !sec) return std::nullopt;
    if (*M < 1 || *M > 12 || *D < 1 || *D > 31 || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (*Y % 4 == 0 && *Y % 100 != 0) || *Y % 400 == 0;
    if (*D > kDays[*M - 1] || (*M == 2 && *D == 29 && !leap)) return std::nullopt;
    size_t pos = 19;
    std::int32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        std::int64_t frac = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are read but dropped, without rounding. Fewer are scaled up
            // below: ".25" gives 25, then seven times ten, 250000000.
            if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
            ++pos;
        }
        size_t digits = pos - start;
        if (digits == 0) return std::nullopt;
        for (size_t i = digits; i < 9; ++i) frac *= 10;
        nanos = static_cast<std::int32_t>(frac);
    }
    std::int32_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
        if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    WallTime t;
    // The fields are local to the offset read, so it is subtracted: 12:00:00+02:00 is 10:00:00
    // UTC.
    t.seconds = daysFromCivil(*Y, static_cast<unsigned>(*M), static_cast<unsigned>(*D)) * 86400 + *h * 3600 + *m * 60 + *sec - offset;
    t.nanos = nanos;
    t.offsetSeconds = offset;
    return t;
}

std::string formatCivil(std::int64_t year, std::int64_t month, std::int64_t day,
                        std::int64_t hour, std::int64_t minute, std::int64_t second) {
    // Carry months into years first, then count everything else in seconds.
    std::int64_t m0 = month - 1;
    year += floorDiv(m0, 12);
    m0 -= floorDiv(m0, 12) * 12;
    // Day 1 is converted and the rest added as a signed number, since daysFromCivil takes an
    // unsigned day, which cannot hold a negative one.
    std::int64_t days = daysFromCivil(year, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
    return formatSeconds(days * 86400 + hour * 3600 + minute * 60 + second);
}

std::string formatHttpDate(std::int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
    // strptime is lenient about widths and blanks, so the fixed length is checked as well.
    if (text.size() != 29) return std::nullopt;
    std::string s(text);
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return static_cast<std::int64_t>(::timegm(&tm));
}

std::string formatUtc(std::int64_t unixSeconds) { return formatSeconds(unixSeconds); }

std::string formatLocal(std::int64_t unixSeconds) {
    unixSeconds = std::clamp(unixSeconds, -kSecondsLimit, kSecondsLimit);
    return formatSeconds(unixSeconds + localOffset(unixSeconds));
}

std::int64_t localCivilSeconds(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                               std::int64_t minute, std::int64_t second) {
    // The same fields read as UTC, then moved by the zone's offset near that
    // instant (and once more when the offset differs there, as around a change
    // of summer time).
    const std::int64_t months = month - 1;
    const std::int64_t y = year + (months >= 0 ? months / 12 : (months - 11) / 12);
    const unsigned m = static_cast<unsigned>(months - (y - year) * 12) + 1;
    const std::int64_t utc = (daysFromCivil(y, m, 1) + day - 1) * 86400 + hour * 3600 + minute * 60 + second;
    // Suppose the zone goes from +1 h to +2 h at 01:00 UTC. For local 01:30, utc is 01:30, where
    // +2 h holds, so the guess is 23:30 the day before; +1 h holds there, and the corrected result
    // is 00:30 UTC.
    std::int64_t guess = utc - localOffset(utc);
    const std::int32_t there = localOffset(guess);
    if (utc - there != guess) guess = utc - there;
    return guess;
}

std::optional<std::int64_t> parseLocalListTime(std::string_view text) {
    if (text.size() != 19 || text == kUnsetListTime) return std::nullopt;
    auto num = [&](size_t at, size_t n) -> std::optional<std::int64_t> {
        std::int64_t v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    if (text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    // Only the shape and the digits were checked; fields out of range carry, so 2024-02-30 reads
    // as 1 March.
    return localCivilSeconds(*y, *mo, *d, *h, *mi, *s);
}

}  // namespace cratelens
