/*
 * Converts between UTC microsecond instants and wall-clock date values that may carry a UTC
 * offset, and supplies the current time from a clock that tests can replace. Text goes through a
 * cursor in `parse_iso`, whose fields are range-checked in `make_date_time`; printing splits the
 * wall clock back into civil fields. A value keeps its wall clock and its offset apart, and the
 * offset is applied only when an instant is needed, as in `utc`. The installed clock source is the
 * one piece of changing shared state, and a mutex guards it.
 */
#include "common/clock.hpp"

#include <date/date.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace talvoreen::timeutil {

namespace chr = std::chrono;

namespace {

using Source = std::function<Micros()>;

// Guards g_source: the clock a test installed, or null for the system clock.
std::mutex g_source_mutex;
// Shared ownership lets `now` keep calling its copy of the source after another thread has
// installed a different one.
std::shared_ptr<const Source> g_source;

// Both years are inclusive. They bound what `make_date_time` accepts and what `add_micros` may
// return.
constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;

// The civil fields of a wall-clock reading.
struct Fields {
  chr::year_month_day ymd;
  chr::hh_mm_ss<chr::microseconds> tod;
};

// Rounds down, not toward zero, so the time of day is never negative before 1970: one microsecond
// before the epoch becomes 1969-12-31 and 23:59:59.999999.
Fields split(chr::local_time<chr::microseconds> t) {
  const auto day = chr::floor<chr::days>(t);
  return {chr::year_month_day{day}, chr::hh_mm_ss<chr::microseconds>{t - day}};
}

bool year_in_range(int y) { return y >= kMinYear && y <= kMaxYear; }

// "+HH:MM", with ":SS" added when the offset has seconds.
std::string format_offset(chr::seconds off) {
  const bool negative = off < chr::seconds{0};
  // The magnitude in unsigned arithmetic: negating the most negative count would overflow.
  const uint64_t raw = static_cast<uint64_t>(off.count());
  const uint64_t total = negative ? 0 - raw : raw;
  // For an offset of -19800 seconds the total is 19800, which gives h = 5, m = 330 % 60 = 30 and s
  // = 0, printed as "-05:30".
  const auto h = total / 3600, m = total / 60 % 60, s = total % 60;
  char buf[32];  // room for any 64-bit hour count
  if (s != 0) {
    std::snprintf(buf, sizeof buf, "%c%02llu:%02llu:%02llu", negative ? '-' : '+',
                  static_cast<unsigned long long>(h), static_cast<unsigned long long>(m),
                  static_cast<unsigned long long>(s));
  } else {
    std::snprintf(buf, sizeof buf, "%c%02llu:%02llu", negative ? '-' : '+',
                  static_cast<unsigned long long>(h), static_cast<unsigned long long>(m));
  }
  return buf;
}

// A cursor over the text being parsed; every reader consumes only on success.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i == s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  // Exactly n ASCII digits.
  std::optional<int> digits(size_t n) {
    // The subtraction cannot wrap, because `i` never passes the end of the text.
    if (s.size() - i < n) return std::nullopt;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (!is_digit(s[i + k])) return std::nullopt;
      v = v * 10 + (s[i + k] - '0');
    }
    i += n;
    return v;
  }
  // One or more digits read as a fraction of a second; digits past the sixth are dropped.
  std::optional<int> fraction_micros() {
    const size_t start = i;
    int v = 0;
    while (i < s.size() && is_digit(s[i])) {
      // Digits past the sixth are still consumed, so the cursor ends at the offset or the end of
      // the text, and `v` stays below a million however long the fraction is.
      if (i - start < 6) v = v * 10 + (s[i] - '0');
      ++i;
    }
    const size_t n = i - start;
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to microseconds: "5" becomes 500000 and "25" becomes 250000.
    for (size_t k = n; k < 6; ++k) v *= 10;
    return v;
  }
};

struct TimeOfDay {
  int hour = 0, minute = 0, second = 0, micro = 0;
};

// HH, HH:MM, HH:MM:SS or HH:MM:SS.f+
std::optional<TimeOfDay> read_time(Cursor& c) {
  TimeOfDay t;
  const auto h = c.digits(2);
  if (!h) return std::nullopt;
  t.hour = *h;
  // Without a colon the time ends here and the rest is left for `read_offset`; once a colon is
  // taken, two digits must follow, so "10:" fails. Ranges are not checked here: "24:00" is read
  // and then refused by `make_date_time`.
  if (!c.take(':')) return t;
  const auto m = c.digits(2);
  if (!m) return std::nullopt;
  t.minute = *m;
  if (!c.take(':')) return t;
  const auto sec = c.digits(2);
  if (!sec) return std::nullopt;
  t.second = *sec;
  if (!c.take('.')) return t;
  const auto f = c.fraction_micros();
  if (!f) return std::nullopt;
  t.micro = *f;
  return t;
}

// "Z", ±HH:MM or ±HHMM, nothing else; hours 0-23 and minutes 0-59 keep it under a day.
std::optional<chr::seconds> read_offset(Cursor& c) {
  if (c.take('Z')) return chr::seconds{0};
  int sign = 0;
  if (c.take('+')) sign = 1;
  else if (c.take('-')) sign = -1;
  else return std::nullopt;
  const auto h = c.digits(2);
  if (!h) return std::nullopt;
  // The result is ignored because the colon is optional.
  c.take(':');
  const auto m = c.digits(2);
  if (!m || *h > 23 || *m > 59) return std::nullopt;
  // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800 seconds.
  return chr::seconds{sign * (*h * 3600 + *m * 60)};
}

std::string fields_to_iso(const DateTime& v) {
  const auto f = split(v.local);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(f.ymd.year()),
                static_cast<unsigned>(f.ymd.month()), static_cast<unsigned>(f.ymd.day()),
                static_cast<int>(f.tod.hours().count()), static_cast<int>(f.tod.minutes().count()),
                static_cast<int>(f.tod.seconds().count()));
  std::string out = buf;
  const auto micro = f.tod.subseconds().count();
  // A whole second prints no fraction; otherwise six digits are padded with zeros, so 1500
  // microseconds print as ".001500".
  if (micro != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micro));
    out += buf;
  }
  return out;
}

}  // namespace

// The offset is how far local time is ahead of UTC, so it is subtracted: 10:00 at +02:00 is 08:00
// UTC. A naive value is read as if it were UTC.
Micros DateTime::utc() const {
  return Micros{local.time_since_epoch() - offset.value_or(chr::seconds{0})};
}

int DateTime::year() const { return static_cast<int>(split(local).ymd.year()); }
int DateTime::month() const { return static_cast<int>(static_cast<unsigned>(split(local).ymd.month())); }
int DateTime::day() const { return static_cast<int>(static_cast<unsigned>(split(local).ymd.day())); }

std::optional<DateTime> make_date_time(int year, int month, int day, int hour, int minute,
                                       int second, int micro,
                                       std::optional<chr::seconds> offset) {
  // The ranges are checked on the plain ints, before month and day are cast to unsigned and
  // narrowed into the calendar types.
  if (!year_in_range(year) || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  if (micro < 0 || micro > 999999) return std::nullopt;
  if (offset && chr::abs(*offset) >= chr::hours{24}) return std::nullopt;
  const chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                                chr::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;  // Feb 29 outside leap years, Apr 31, ...
  DateTime v;
  // The fields are stored as the wall clock they describe; the offset is kept beside them, not
  // subtracted.
  v.local = chr::local_days{ymd} + chr::hours{hour} + chr::minutes{minute} +
            chr::seconds{second} + chr::microseconds{micro};
  v.offset = offset;
  return v;
}

void set_clock(std::function<Micros()> source) {
  // An empty function becomes a null pointer, which sends `now` back to the system clock;
  // `reset_clock` relies on this.
  auto shared = source ? std::make_shared<const Source>(std::move(source)) : nullptr;
  const std::lock_guard lock(g_source_mutex);
  g_source = std::move(shared);
}

void reset_clock() { set_clock(nullptr); }

Micros now() {
  std::shared_ptr<const Source> source;
  {
    const std::lock_guard lock(g_source_mutex);
    source = g_source;
  }
  // The source runs outside the lock, so a test clock may itself read or replace the clock.
  if (source) return (*source)();
  return chr::time_point_cast<chr::microseconds>(chr::system_clock::now());
}

// The result is aware with offset zero, so `format_iso` ends it with "+00:00", not "Z".
DateTime from_utc(Micros t) {
  DateTime v;
  v.local = chr::local_time<chr::microseconds>{t.time_since_epoch()};
  v.offset = chr::seconds{0};
  return v;
}

DateTime now_dt() { return from_utc(now()); }

// Cutting to the second first keeps the fraction out of the text.
std::string iso_seconds(Micros t) { return format_iso(from_utc(chr::floor<chr::seconds>(t))); }

std::string now_iso() { return iso_seconds(now()); }

std::string format_iso(const DateTime& v) {
  std::string out = fields_to_iso(v);
  if (v.offset) out += format_offset(*v.offset);
  return out;
}

// Field widths are fixed and the whole text must be consumed, so a trailing space fails. A date
// alone gives midnight, and text without an offset gives a naive value.
std::optional<DateTime> parse_iso(std::string_view s) {
  Cursor c{s};
  const auto y = c.digits(4);
  if (!y || !c.take('-')) return std::nullopt;
  const auto mo = c.digits(2);
  if (!mo || !c.take('-')) return std::nullopt;
  const auto d = c.digits(2);
  if (!d) return std::nullopt;
  if (c.done()) return make_date_time(*y, *mo, *d);
  if (!c.take('T') && !c.take(' ')) return std::nullopt;
  const auto t = read_time(c);
  if (!t) return std::nullopt;
  std::optional<chr::seconds> offset;
  if (!c.done()) {
    offset = read_offset(c);
    if (!offset || !c.done()) return std::nullopt;
  }
  return make_date_time(*y, *mo, *d, t->hour, t->minute, t->second, t->micro, offset);
}

// Empty when just one side has an offset, as the two then share no time line. Two aware values are
// compared as instants: 12:00+02:00 minus 09:00Z is one hour, 3600000000.
std::optional<int64_t> diff_micros(const DateTime& a, const DateTime& b) {
  if (a.aware() != b.aware()) return std::nullopt;
  if (!a.aware()) return (a.local - b.local).count();
  return (a.utc() - b.utc()).count();
}

// Moves the wall clock and keeps the offset as it is. Unlike `make_date_time`, it reports an
// out-of-range result by throwing.
DateTime add_micros(const DateTime& v, int64_t delta) {
  int64_t shifted = 0;
  if (__builtin_add_overflow(v.local.time_since_epoch().count(), delta, &shifted)) {
    throw std::out_of_range("date value out of range");
  }
  DateTime out = v;
  out.local = chr::local_time<chr::microseconds>{chr::microseconds{shifted}};
  // Checked on the day count first: a far shift would overflow the calendar conversion.
  static const auto first = chr::local_days{chr::year{kMinYear} / 1 / 1};
  // An exclusive bound, so the last microsecond of year 9999 is still accepted.
  static const auto past_last = chr::local_days{chr::year{kMaxYear + 1} / 1 / 1};
  if (out.local < first || out.local >= past_last) {
    throw std::out_of_range("date value out of range");
  }
  return out;
}

double unix_seconds(Micros t) {
  return static_cast<double>(t.time_since_epoch().count()) / 1e6;
}

double unix_now() { return unix_seconds(now()); }

std::string format(const DateTime& v, std::string_view pattern) {
  // %f (microseconds) is ours; %z and %Z print nothing for a naive value; the rest goes to date
  // with the value cut to the second, so %S stays two digits.
  std::string fmt;
  fmt.reserve(pattern.size());
  const auto micro = split(v.local).tod.subseconds().count();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      fmt += pattern[i];
      continue;
    }
    // Taking the code together with its percent sign keeps "%%" whole: "%%f" prints a literal "%f"
    // and not the microseconds.
    const char code = pattern[++i];
    if (code == 'f') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(micro));
      fmt += buf;
    } else if ((code == 'z' || code == 'Z') && !v.aware()) {
      // nothing
    } else {
      fmt += '%';
      fmt += code;
    }
  }
  const auto secs = chr::floor<chr::seconds>(v.local);
  const date::local_seconds local{secs.time_since_epoch()};
  std::ostringstream os;
  if (v.aware()) {
    // `%Z` prints "UTC" for offset zero and otherwise a name built from the offset, such as
    // "UTC+05:30".
    const std::string abbrev =
        *v.offset == chr::seconds{0} ? "UTC" : "UTC" + format_offset(*v.offset);
    const chr::seconds off = *v.offset;
    date::to_stream(os, fmt.c_str(), local, &abbrev, &off);
  } else {
    // No zone name or offset is passed here; date fails the stream on `%z` or `%Z` without them,
    // which is why the loop drops both codes for naive values.
    date::to_stream(os, fmt.c_str(), local);
  }
  return os.str();
}

}  // namespace talvoreen::timeutil
