#pragma once
// Time: the process clock (replaceable in tests), date-time values with or without a UTC offset,
// and ISO 8601 reading and writing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace talvoreen::timeutil {

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// A calendar date and time of day to the microsecond, naive (no offset) or aware (an offset
// from UTC). Naive and aware values never mix in arithmetic.
struct DateTime {
  std::chrono::local_time<std::chrono::microseconds> local{};  // the wall-clock reading
  std::optional<std::chrono::seconds> offset;                  // set for aware values

  bool aware() const { return offset.has_value(); }
  // The instant of an aware value (local minus offset); for a naive value, local taken as UTC.
  Micros utc() const;
  int year() const;
  int month() const;
  int day() const;
  bool operator==(const DateTime&) const = default;
};

// The clock seam: every reading of "now" goes through it.
void set_clock(std::function<Micros()> source);  // tests only
void reset_clock();
Micros now();

// Aware UTC value of now, microsecond kept.
DateTime now_dt();
// Now in UTC, cut (not rounded) to the second: "YYYY-MM-DDTHH:MM:SS+00:00".
std::string now_iso();
// The same form for a given instant.
std::string iso_seconds(Micros t);

DateTime from_utc(Micros t);  // aware, offset +00:00

// A value from its fields; nullopt when they do not form a valid date and time in the years 1 to
// 9999 (Feb 29 only in leap years) or the offset is a day or more.
std::optional<DateTime> make_date_time(int year, int month, int day, int hour = 0, int minute = 0,
                                       int second = 0, int micro = 0,
                                       std::optional<std::chrono::seconds> offset = std::nullopt);

// ISO 8601 text: YYYY-MM-DDTHH:MM:SS, then "." and six digits only when the microsecond is not
// 0, then "+HH:MM"/"-HH:MM" for aware values (UTC as "+00:00", ":SS" added when the offset has
// seconds); nothing for naive values.
std::string format_iso(const DateTime& v);

// Reads YYYY-MM-DD alone (midnight, naive), or the date, "T" or " ", and HH, HH:MM, HH:MM:SS or
// HH:MM:SS.f+ (fraction cut to microseconds), optionally followed by "Z", ±HH:MM or ±HHMM.
// Fields must be valid dates and times; anything else (extra characters included) gives nullopt.
std::optional<DateTime> parse_iso(std::string_view s);

// a - b in microseconds; nullopt when exactly one of the two is aware.
std::optional<int64_t> diff_micros(const DateTime& a, const DateTime& b);

// v shifted by `delta` microseconds, offset kept. Throws std::out_of_range when the result falls
// outside the years 1 to 9999.
DateTime add_micros(const DateTime& v, int64_t delta);

// Seconds since the epoch as a double (the system's float timestamps).
double unix_seconds(Micros t);
double unix_now();

// strftime-style formatting of an aware or naive value with date's % codes (%Y-%m-%d ...); %S is
// whole seconds, %f the six microsecond digits, and %z/%Z are empty for a naive value.
std::string format(const DateTime& v, std::string_view pattern);

}  // namespace talvoreen::timeutil
