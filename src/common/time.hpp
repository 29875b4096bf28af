#pragma once
// Instants with nanoseconds and a zone offset, as the stored records carry them,
// and the "YYYY-MM-DD hh:mm:ss" rendering of listings.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cratelens {

struct WallTime {
    std::int64_t seconds = kZeroSeconds;  // since 1970-01-01 00:00:00 UTC
    std::int32_t nanos = 0;               // 0..999999999
    std::int32_t offsetSeconds = 0;       // zone offset used when the time is written

    // 0001-01-01 00:00:00 UTC, the "unset" time.
    static constexpr std::int64_t kZeroSeconds = -62135596800LL;

    static WallTime now();
    static WallTime zero() { return {}; }
    bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }

    WallTime plus(std::chrono::nanoseconds d) const;
    // The same instant with the local zone's offset at that instant.
    WallTime inLocalZone() const;
    // this - other, saturated to the int64 nanosecond range.
    std::chrono::nanoseconds since(const WallTime& other) const;
    bool before(const WallTime& other) const {
        return seconds < other.seconds || (seconds == other.seconds && nanos < other.nanos);
    }
    bool operator==(const WallTime& other) const { return seconds == other.seconds && nanos == other.nanos; }
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for a zero offset.
std::string formatRFC3339Nano(const WallTime& t);
// Accepts RFC 3339 date-times with or without a fraction; keeps the offset read.
std::optional<WallTime> parseRFC3339(std::string_view text);

// "YYYY-MM-DD hh:mm:ss" of a calendar date and time, normalising out-of-range
// fields by carrying (month 13 is January of the next year, day 0 the last day
// of the month before, second 60 the next minute, ...).
std::string formatCivil(std::int64_t year, std::int64_t month, std::int64_t day,
                        std::int64_t hour, std::int64_t minute, std::int64_t second);
// An instant in UTC, or in the service's local zone, as "YYYY-MM-DD hh:mm:ss".
std::string formatUtc(std::int64_t unixSeconds);
std::string formatLocal(std::int64_t unixSeconds);
// A calendar date and time read in the service's local zone, as seconds since
// 1970 (fields out of range carry, as mktime does).
std::int64_t localCivilSeconds(std::int64_t year, std::int64_t month, std::int64_t day,
                               std::int64_t hour, std::int64_t minute, std::int64_t second);
// "YYYY-MM-DD hh:mm:ss" read in the local zone; nullopt for another form or the unset time.
std::optional<std::int64_t> parseLocalListTime(std::string_view text);
// The unset time as listings show it.
inline constexpr std::string_view kUnsetListTime = "0001-01-01 00:00:00";

// The HTTP date form (IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::int64_t unixSeconds);
// IMF-fixdate only; other forms give nullopt.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, any day).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d);

}  // namespace cratelens
