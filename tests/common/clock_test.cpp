/*
 * Pins down the time library with fixed inputs and exact expected results: the replaceable clock,
 * reading and writing ISO text, checked construction, differences, shifts and strftime-like
 * formatting. Tests that replace the clock use a fixture that puts the system clock back
 * afterwards, because the replacement outlives the call that set it. The other tests work on
 * values alone, mostly built through one checked helper. Two rules run through them: fractions are
 * cut and not rounded, and a value without an offset stays distinct from one at offset zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/clock.hpp"

namespace talvoreen::timeutil {
namespace {

using namespace std::chrono;

// Built with the chrono calendar alone, so expected instants do not depend on the functions under
// test.
Micros utc_at(int y, unsigned mo, unsigned d, int h, int mi, int s, int us = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

DateTime dt(int y, int mo, int d, int h, int mi, int s, int us = 0,
            std::optional<seconds> off = std::nullopt) {
  // An invalid date is reported with EXPECT, since ASSERT cannot be used in a function that
  // returns a value. The default value then lets the test run on.
  auto v = make_date_time(y, mo, d, h, mi, s, us, off);
  EXPECT_TRUE(v.has_value());
  return v.value_or(DateTime{});
}

// Sets the offset past the check in make_date_time, which refuses offsets of a day or more.
DateTime with_offset(DateTime v, seconds off) {
  v.offset = off;
  return v;
}

class ClockTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a fixed clock does not leak into the next test.
  void TearDown() override { reset_clock(); }
};

TEST_F(ClockTest, NowIsoCutsTheFractionInsteadOfRounding) {
  set_clock([] { return utc_at(2025, 3, 10, 12, 0, 0, 999999); });
  // Rounding 12:00:00.999999 would give 12:00:01, a second that has not begun yet.
  EXPECT_EQ(now_iso(), "2025-03-10T12:00:00+00:00");
  EXPECT_EQ(format_iso(now_dt()), "2025-03-10T12:00:00.999999+00:00");
  EXPECT_TRUE(now_dt().aware());
  EXPECT_DOUBLE_EQ(unix_now(), unix_seconds(utc_at(2025, 3, 10, 12, 0, 0, 999999)));
}

TEST_F(ClockTest, NowIsoBeforeTheEpochStillCutsDownward) {
  // 23:59:59.5 on the last day before the epoch must not become 00:00:00 of the next day.
  set_clock([] { return utc_at(1969, 12, 31, 23, 59, 59, 500000); });
  // The instant is -500000 microseconds from the epoch. Dividing toward zero would give second 0,
  // which is midnight; rounding down gives second -1, which is 23:59:59.
  EXPECT_EQ(now_iso(), "1969-12-31T23:59:59+00:00");
}

TEST_F(ClockTest, ResetReturnsToTheSystemClock) {
  set_clock([] { return utc_at(2001, 1, 1, 0, 0, 0); });
  EXPECT_EQ(now_iso(), "2001-01-01T00:00:00+00:00");
  reset_clock();
  // Read between two readings of the system clock, it falls between them.
  const auto before = time_point_cast<microseconds>(system_clock::now());
  const Micros read = now();
  const auto after = time_point_cast<microseconds>(system_clock::now());
  // Equality is allowed because the readings can fall in the same microsecond. The outer two are
  // cut to microseconds, as a finer first reading could lie past a time cut within that same
  // microsecond.
  EXPECT_LE(before, read);
  EXPECT_LE(read, after);
}

TEST_F(ClockTest, ReplacingTheClockWhileOtherThreadsReadIt) {
  const Micros a = utc_at(2020, 1, 1, 0, 0, 0), b = utc_at(2030, 1, 1, 0, 0, 0);
  // Set before the readers start, so that none of them can see the system time, which would count
  // as a bad value.
  set_clock([a] { return a; });
  std::atomic<bool> stop{false}, bad{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        const Micros t = now();
        if (t != a && t != b) bad = true;
      }
    });
  }
  // Odd rounds set a and even rounds set b. The time is captured by value because the clock
  // function is called after the round that made it has ended.
  for (int i = 0; i < 2000; ++i) set_clock([t = i % 2 ? a : b] { return t; });
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(bad);
}

struct ParseCase {
  const char* text;
  const char* iso;  // format_iso of the parsed value
};

TEST(ParseIso, AcceptedForms) {
  // Fraction digits past the sixth are dropped: .9999999 becomes .999999 and does not carry into
  // the next second. Z, +00:00 and -00:00 all come back as +00:00, while a text without an offset
  // comes back without one.
  const ParseCase cases[] = {
      {"2025-01-02", "2025-01-02T00:00:00"},
      {"2025-01-02T03", "2025-01-02T03:00:00"},
      {"2025-01-02 03:04", "2025-01-02T03:04:00"},
      {"2025-01-02T03:04:05", "2025-01-02T03:04:05"},
      {"2025-01-02T03:04:05.1", "2025-01-02T03:04:05.100000"},
      {"2025-01-02T03:04:05.000000", "2025-01-02T03:04:05"},
      {"2025-01-02T03:04:05.1234567+00:00", "2025-01-02T03:04:05.123456+00:00"},
      {"2025-01-02T03:04:05.9999999Z", "2025-01-02T03:04:05.999999+00:00"},
      {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05+00:00"},
      {"2025-01-02T03Z", "2025-01-02T03:00:00+00:00"},
      {"2025-01-02 03:04+05:30", "2025-01-02T03:04:00+05:30"},
      {"2025-01-02T03:04:05-0800", "2025-01-02T03:04:05-08:00"},
      {"2025-01-02T03:04:05-00:00", "2025-01-02T03:04:05+00:00"},
      {"2025-01-02T03:04:05+23:59", "2025-01-02T03:04:05+23:59"},
      {"2024-02-29T12:00:00", "2024-02-29T12:00:00"},
      {"2000-02-29", "2000-02-29T00:00:00"},
      {"0001-01-01T00:00:00", "0001-01-01T00:00:00"},
      {"9999-12-31T23:59:59.999999", "9999-12-31T23:59:59.999999"},
  };
  for (const auto& c : cases) {
    const auto v = parse_iso(c.text);
    // ASSERT stops here because the next line dereferences the optional.
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(format_iso(*v), c.iso) << c.text;
  }
}

TEST(ParseIso, RejectedForms) {
  // Covers wrong digit counts and separators, fields out of range, incomplete times and offsets,
  // and stray characters at either end. The leap-year rule shows in 1900-02-29, refused here,
  // against 2000-02-29, accepted above. Second 60 is refused too.
  const char* cases[] = {
      "",
      "2025",
      "2025-01",
      "2025-1-2",
      "2025-01-2",
      "25-01-02",
      "2025/01/02",
      "20250102T030405Z",
      "0000-01-01",
      "2025-00-10",
      "2025-13-01",
      "2025-01-00",
      "2025-01-32",
      "2025-04-31",
      "2025-02-30",
      "2023-02-29",
      "1900-02-29",
      "2025-01-02T",
      "2025-01-02T3",
      "2025-01-02T03:4",
      "2025-01-02T03:04:5",
      "2025-01-02T24:00",
      "2025-01-02T23:60",
      "2025-01-02T23:59:60",
      "2025-01-02T03:04:05.",
      "2025-01-02T03:04.5",
      "2025-01-02T03:04:05,5",
      "2025-01-02X03:04",
      "2025-01-02t03:04",
      "2025-01-02T03:04:05z",
      "2025-01-02T03:04:05+24:00",
      "2025-01-02T03:04:05+05:60",
      "2025-01-02T03:04:05+5:30",
      "2025-01-02T03:04:05+05",
      "2025-01-02T03:04:05+05:3",
      "2025-01-02T03:04:05+05:30:00",
      "2025-01-02T03:04:05+05:30Z",
      "2025-01-02T03:04:05Z ",
      " 2025-01-02",
      "2025-01-02 ",
      "x2025-01-02",
      "2025-01-02T03:04:05Zx",
      "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x95-01-02",  // full-width digits
  };
  for (const char* c : cases) EXPECT_FALSE(parse_iso(c).has_value()) << '"' << c << '"';
}

TEST(ParseIso, EmbeddedNulIsRejected) {
  // The length of 11 takes in the NUL after the ten characters of the date. Without it the view
  // would end at the NUL and hold a valid date.
  EXPECT_FALSE(parse_iso(std::string_view("2025-01-02\0", 11)).has_value());
}

TEST(ParseIso, ZuluAndZeroOffsetAreTheSameInstant) {
  const auto z = parse_iso("2025-01-02T03:04:05Z");
  const auto o = parse_iso("2025-01-02T03:04:05+00:00");
  const auto ist = parse_iso("2025-01-02T08:34:05+05:30");
  ASSERT_TRUE(z && o && ist);
  // The offset is subtracted to reach UTC: 08:34:05 at +05:30 is 03:04:05.
  EXPECT_EQ(z->utc(), utc_at(2025, 1, 2, 3, 4, 5));
  EXPECT_EQ(o->utc(), z->utc());
  EXPECT_EQ(ist->utc(), z->utc());
  EXPECT_EQ(ist->day(), 2);
}

TEST(FormatIso, WritesFractionOnlyWhenSetAndOffsetsWithSecondsWhenPresent) {
  // One sign stands for the whole offset, so -30 seconds is written -00:00:30. The smallest
  // offset, -9223372036854775808 seconds, has no positive counterpart in 64 bits, so its size
  // cannot be found by plain negation; it must still end in 30:08, one second more than the
  // largest.
  const struct {
    DateTime v;
    const char* iso;
  } cases[] = {
      {dt(2025, 3, 10, 12, 30, 15), "2025-03-10T12:30:15"},
      {dt(2025, 3, 10, 12, 30, 15, 1), "2025-03-10T12:30:15.000001"},
      {dt(2025, 3, 10, 12, 30, 15, 123456, seconds{0}), "2025-03-10T12:30:15.123456+00:00"},
      {dt(2025, 3, 10, 0, 0, 0, 0, hours{-8}), "2025-03-10T00:00:00-08:00"},
      {dt(2025, 3, 10, 0, 0, 0, 0, minutes{-30}), "2025-03-10T00:00:00-00:30"},
      {dt(2025, 3, 10, 0, 0, 0, 0, seconds{5 * 3600 + 30 * 60 + 15}),
       "2025-03-10T00:00:00+05:30:15"},
      {dt(2025, 3, 10, 0, 0, 0, 0, seconds{-30}), "2025-03-10T00:00:00-00:00:30"},
      {dt(1, 1, 1, 0, 0, 0), "0001-01-01T00:00:00"},
      // Offsets set directly, outside what parsing accepts, still format soundly.
      {with_offset(dt(2025, 3, 10, 0, 0, 0), seconds::min()),
       "2025-03-10T00:00:00-2562047788015215:30:08"},
      {with_offset(dt(2025, 3, 10, 0, 0, 0), seconds::max()),
       "2025-03-10T00:00:00+2562047788015215:30:07"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_iso(c.v), c.iso);
}

TEST(FormatIso, RoundTripsThroughParse) {
  // Offsets here are whole minutes, because parsing refuses seconds in an offset even though
  // formatting writes them.
  const DateTime values[] = {
      dt(2025, 3, 10, 12, 30, 15),
      dt(2025, 3, 10, 12, 30, 15, 123456, seconds{0}),
      dt(2024, 2, 29, 23, 59, 59, 999999, hours{-8}),
      dt(1969, 12, 31, 23, 59, 59, 500000, minutes{330}),
      dt(1, 1, 1, 0, 0, 0, 1),
      dt(9999, 12, 31, 23, 59, 59, 999999, minutes{23 * 60 + 59}),
  };
  for (const auto& v : values) {
    const auto back = parse_iso(format_iso(v));
    ASSERT_TRUE(back.has_value()) << format_iso(v);
    EXPECT_EQ(*back, v) << format_iso(v);
  }
}

TEST(MakeDateTime, RejectsInvalidFieldsAndDayLongOffsets) {
  EXPECT_FALSE(make_date_time(2023, 2, 29));
  EXPECT_FALSE(make_date_time(0, 1, 1));
  EXPECT_FALSE(make_date_time(10000, 1, 1));
  EXPECT_FALSE(make_date_time(2025, 1, 1, 0, 0, 0, 1000000));
  // The offset must stay strictly within 24 hours on both sides. The last check, one second short
  // of that, passes, so seconds are allowed here although parse_iso takes none.
  EXPECT_FALSE(make_date_time(2025, 1, 1, 0, 0, 0, 0, hours{24}));
  EXPECT_FALSE(make_date_time(2025, 1, 1, 0, 0, 0, 0, -hours{24}));
  EXPECT_TRUE(make_date_time(2025, 1, 1, 0, 0, 0, 0, hours{24} - seconds{1}));
}

TEST(DiffMicros, NaiveAndAwareDoNotMix) {
  const auto naive = dt(2025, 3, 10, 12, 0, 0);
  const auto aware = dt(2025, 3, 10, 12, 0, 0, 0, seconds{0});
  // The result is empty when just one side has an offset, whichever side it is.
  EXPECT_FALSE(diff_micros(naive, aware));
  EXPECT_FALSE(diff_micros(aware, naive));
  // The first value minus the second: one day less one microsecond, 86399999999.
  EXPECT_EQ(diff_micros(naive, dt(2025, 3, 9, 12, 0, 0, 1)), 86400LL * 1000000 - 1);
}

TEST(DiffMicros, AwareValuesCompareInstantsAcrossOffsets) {
  const auto paris = dt(2025, 1, 2, 4, 0, 0, 0, hours{1});
  const auto utc = dt(2025, 1, 2, 3, 0, 0, 0, seconds{0});
  const auto ny = dt(2025, 1, 1, 22, 0, 0, 0, hours{-5});
  // 04:00 at +01:00 and 22:00 the evening before at -05:00 are both 03:00 UTC on 2 January.
  EXPECT_EQ(diff_micros(paris, utc), 0);
  EXPECT_EQ(diff_micros(paris, ny), 0);
  EXPECT_EQ(diff_micros(utc, dt(2025, 1, 2, 2, 0, 0, 0, seconds{0})), 3600LL * 1000000);
}

TEST(AddMicros, ShiftsKeepingTheOffset) {
  const auto now = dt(2025, 3, 10, 12, 0, 0, 0, seconds{0});
  // 129600 seconds are 36 hours, so noon on the 10th goes back to midnight on the 9th.
  EXPECT_EQ(format_iso(add_micros(now, -129600LL * 1000000)), "2025-03-09T00:00:00+00:00");
  EXPECT_EQ(format_iso(add_micros(now, 1)), "2025-03-10T12:00:00.000001+00:00");
  const auto local = dt(2024, 12, 31, 23, 0, 0, 0, hours{2});
  // The local fields move and the offset stays: 23:00 at +02:00 plus one hour is midnight on New
  // Year's Day, still at +02:00.
  EXPECT_EQ(format_iso(add_micros(local, 3600LL * 1000000)), "2025-01-01T00:00:00+02:00");
  EXPECT_EQ(format_iso(add_micros(dt(2024, 2, 28, 0, 0, 0), 86400LL * 1000000)),
            "2024-02-29T00:00:00");
}

TEST(AddMicros, OutsideYearsOneTo9999Throws) {
  const auto last = dt(9999, 12, 31, 23, 59, 59, 999999);
  const auto first = dt(1, 1, 1, 0, 0, 0, 0, seconds{0});
  EXPECT_THROW(add_micros(last, 1), std::out_of_range);
  EXPECT_THROW(add_micros(first, -1), std::out_of_range);
  // With the extreme shifts the sum counted from 1970 does not even fit 64 bits, so the range
  // check must throw rather than let it wrap back into the valid years.
  EXPECT_THROW(add_micros(first, INT64_MIN), std::out_of_range);
  EXPECT_THROW(add_micros(last, INT64_MAX), std::out_of_range);
  EXPECT_EQ(format_iso(add_micros(last, 0)), "9999-12-31T23:59:59.999999");
  EXPECT_EQ(add_micros(first, 0), first);
}

TEST(UnixSeconds, CountsFromTheEpochWithFraction) {
  EXPECT_DOUBLE_EQ(unix_seconds(utc_at(1970, 1, 1, 0, 0, 1, 500000)), 1.5);
  EXPECT_DOUBLE_EQ(unix_seconds(utc_at(1969, 12, 31, 23, 59, 59)), -1.0);
  EXPECT_DOUBLE_EQ(unix_seconds(utc_at(2025, 3, 10, 12, 0, 0, 250000)), 1741608000.25);
}

TEST(Format, StrftimeCodes) {
  const auto aware = dt(2025, 3, 7, 9, 5, 3, 123456, minutes{330});
  const auto naive = dt(2025, 3, 7, 9, 5, 3, 42);
  EXPECT_EQ(format(aware, "%Y-%m-%d %H:%M:%S"), "2025-03-07 09:05:03");
  EXPECT_EQ(format(aware, "%S.%f %z"), "03.123456 +0530");
  // %f pads to six digits, so 42 microseconds give 000042. Without an offset %z and %Z write
  // nothing, and %% gives one percent sign.
  EXPECT_EQ(format(naive, "%f|%z|%Z|100%%"), "000042|||100%");
  EXPECT_EQ(format(dt(2025, 3, 7, 0, 0, 0, 0, seconds{0}), "%Z %b %a"), "UTC Mar Fri");
}

}  // namespace
}  // namespace talvoreen::timeutil
