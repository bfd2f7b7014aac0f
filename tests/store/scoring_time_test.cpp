/*
 * Checks how text becomes times, time windows and file references. _parse_ts turns stored values
 * into times, _age_days and _iso_days_ago measure and shift them, and _parse_time_window turns
 * words in a query into a start and end written as ISO text. extract_file_refs is separate: it
 * finds path-like names with a pattern, then trims, filters and caps them. Tests that depend on
 * the process clock hold it still with FixedClock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "common/clock.hpp"
#include "store/fact_vault_fixture.hpp"
#include "store/scoring.hpp"
#include "support/pattern_starts.hpp"

namespace talvoreen::scoring {
namespace {

using timeutil::DateTime;

using fact_vault::testing::at;

// Restores the process clock when a test that replaced it ends.
struct FixedClock {
  // The time is parsed once and captured by value, so repeated reads return the same instant and
  // the clock does not depend on the text staying alive.
  explicit FixedClock(std::string_view iso) {
    const auto t = at(iso).utc();
    timeutil::set_clock([t] { return t; });
  }
  ~FixedClock() { timeutil::reset_clock(); }
};

// ---- Timestamps ------------------------------------------------------------------------------

TEST(ParseTs, ReadsTheIsoForms) {
  const auto z = _parse_ts("2025-01-02T03:04:05Z");
  const auto utc = _parse_ts("2025-01-02T03:04:05+00:00");
  ASSERT_TRUE(z && utc);
  EXPECT_TRUE(z->aware());
  EXPECT_EQ(z->utc(), utc->utc());

  // A date alone becomes midnight with no offset. It stays naive here; treating it as UTC is left
  // to callers such as recency_score.
  const auto date_only = _parse_ts("2025-01-02");
  ASSERT_TRUE(date_only);
  EXPECT_FALSE(date_only->aware());
  EXPECT_EQ(timeutil::format_iso(*date_only), "2025-01-02T00:00:00");

  // Digits past the microsecond are cut off, not rounded: .1234567 becomes .123456, not .123457.
  const auto fraction = _parse_ts(Json("2025-01-02T03:04:05.1234567+00:00"));
  ASSERT_TRUE(fraction);
  EXPECT_EQ(timeutil::format_iso(*fraction), "2025-01-02T03:04:05.123456+00:00");

  // A space in place of T, missing seconds and an offset without a colon are accepted, and
  // formatting writes the full form back.
  const auto offset = _parse_ts("2025-01-02 03:04-0800");
  ASSERT_TRUE(offset);
  EXPECT_EQ(timeutil::format_iso(*offset), "2025-01-02T03:04:00-08:00");
}

TEST(ParseTs, AnythingElseIsNull) {
  // Near misses are refused, not repaired: partial or unpadded dates, a day that does not exist,
  // hour 24 and stray characters at either end. Values that are not text give null too, without
  // throwing.
  const std::vector<Json> bad{"2025-01", "2025-1-2", "2025-02-30", "", " 2025-01-02",
                              "2025-01-02x", "2025-01-02T24:00:00", Json(), Json(20250102),
                              Json(true), Json::array({"2025-01-02"})};
  for (const auto& v : bad) EXPECT_FALSE(_parse_ts(v)) << v.dump();
}

TEST(AgeDays, DaysSinceWithEveryUnusableInputAtZero) {
  const DateTime now = at("2025-03-10T12:00:00+00:00");
  // Offsets are applied before subtracting: 13:30+01:00 is 12:30 UTC, half an hour ahead of now,
  // so its age is 0. A timestamp without an offset is also 0 here, where recency_score would read
  // it as UTC.
  const std::vector<std::pair<Json, double>> cases{
      {"2025-03-09T12:00:00+00:00", 1.0},
      {"2025-03-09T12:00:00Z", 1.0},
      {"2025-03-10T06:00:00+00:00", 0.25},
      {"2025-03-10T13:30:00+01:00", 0.0},
      {"2025-03-09T14:00:00+02:00", 1.0},
      {"2025-03-11T12:00:00+00:00", 0.0},  // future
      {"2025-03-09T12:00:00", 0.0},        // no offset against an aware now
      {"garbage", 0.0},
      {"", 0.0},
      {Json(), 0.0},
      {Json(0), 0.0},
      {Json(false), 0.0},
  };
  for (const auto& [ts, want] : cases) EXPECT_EQ(_age_days(ts, now), want) << ts.dump();
}

TEST(AgeDays, NaiveNowMeasuresNaiveTimestamps) {
  EXPECT_EQ(_age_days("2025-03-08T00:00:00", at("2025-03-10T00:00:00")), 2.0);
  // One side with an offset and one without cannot be compared, and the answer is 0 in this
  // direction too, not an error.
  EXPECT_EQ(_age_days("2025-03-08T00:00:00Z", at("2025-03-10T00:00:00")), 0.0);
}

TEST(IsoDaysAgo, ShiftsByWholeMicrosecondsKeepingTheOffset) {
  const DateTime now = at("2025-03-10T12:00:00+00:00");
  // Negative days move forward in time. In the last two cases 5273437.5 rounds up to 5273438 and
  // 15820312.5 down to 15820312, so rounding halves in one fixed direction would fail one of them.
  const std::vector<std::pair<double, std::string>> cases{
      {1.5, "2025-03-09T00:00:00+00:00"},
      {1.0 / 24, "2025-03-10T11:00:00+00:00"},
      {-1, "2025-03-11T12:00:00+00:00"},
      {0, "2025-03-10T12:00:00+00:00"},
      // 2^-14 days is 5273437.5 us and 3 * 2^-14 days 15820312.5 us: halves go to even.
      {std::ldexp(1.0, -14), "2025-03-10T11:59:54.726562+00:00"},
      {3 * std::ldexp(1.0, -14), "2025-03-10T11:59:44.179688+00:00"},
  };
  for (const auto& [days, want] : cases) EXPECT_EQ(_iso_days_ago(now, days), want) << days;
  // The result is written with the offset of now, and a now without an offset gives text without
  // one.
  EXPECT_EQ(_iso_days_ago(at("2025-03-10T12:00:00+05:30"), 2), "2025-03-08T12:00:00+05:30");
  EXPECT_EQ(_iso_days_ago(at("2025-03-10T12:00:00"), 0.5), "2025-03-10T00:00:00");
}

TEST(IsoDaysAgo, NotANumberAndLeavingTheCalendarAreErrors) {
  const DateTime now = at("2025-03-10T12:00:00+00:00");
  // NaN is a bad value, while infinity and 1e12 days are amounts that leave the calendar, so
  // callers see different exceptions. The last two checks step just past the years 1 and 9999.
  EXPECT_THROW(_iso_days_ago(now, std::numeric_limits<double>::quiet_NaN()), ValueError);
  EXPECT_THROW(_iso_days_ago(now, std::numeric_limits<double>::infinity()), std::out_of_range);
  EXPECT_THROW(_iso_days_ago(now, 1e12), std::out_of_range);
  EXPECT_THROW(_iso_days_ago(at("0001-01-01T12:00:00+00:00"), 1), std::out_of_range);
  EXPECT_THROW(_iso_days_ago(at("9999-12-31T12:00:00+00:00"), -1), std::out_of_range);
}

TEST(Clock, NowTextDropsTheFractionAndNowValueKeepsIt) {
  FixedClock clock("2025-03-10T12:30:15.987654+00:00");
  EXPECT_EQ(_now_iso(), "2025-03-10T12:30:15+00:00");
  EXPECT_EQ(timeutil::format_iso(_now_dt()), "2025-03-10T12:30:15.987654+00:00");
}

// ---- Time windows -----------------------------------------------------------------------------

constexpr std::string_view kNow = "2025-03-10T12:30:15.123456+00:00";

// Length of a window in days, for the rules that end at now.
double span_days(const TimeWindow& w) {
  // 86400e6 is the number of microseconds in a day, so a start exactly four days before the end
  // reads as 4.
  return static_cast<double>(*timeutil::diff_micros(at(w.second), at(w.first))) / 86400e6;
}

TEST(TimeWindow, NamedRelativeWordsEndAtNow) {
  const DateTime now = at(kNow);
  // The spans are looser than the words: today reaches back 1 day from now and not to midnight,
  // yesterday 2, this week 7, last week, past week, recently and lately 14, and last month 45.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"What did we do Today?", "2025-03-09T12:30:15.123456+00:00"},
      {"what broke yesterday", "2025-03-08T12:30:15.123456+00:00"},
      {"this week", "2025-03-03T12:30:15.123456+00:00"},
      {"last week", "2025-02-24T12:30:15.123456+00:00"},
      {"in the PAST WEEK", "2025-02-24T12:30:15.123456+00:00"},
      {"recently", "2025-02-24T12:30:15.123456+00:00"},
      {"what changed lately?", "2025-02-24T12:30:15.123456+00:00"},
      {"last month", "2025-01-24T12:30:15.123456+00:00"},
      {"today's failures", "2025-03-09T12:30:15.123456+00:00"},
      {"today in march", "2025-03-09T12:30:15.123456+00:00"},  // relative rules come first
      {"yesterday or last month", "2025-03-08T12:30:15.123456+00:00"},  // rule order, not text order
  };
  for (const auto& [q, start] : cases) {
    const auto w = _parse_time_window(q, now);
    // Stops the test on a null window, since the next lines dereference it.
    ASSERT_TRUE(w) << q;
    EXPECT_EQ(w->first, start) << q;
    EXPECT_EQ(w->second, std::string(kNow)) << q;
  }
}

TEST(TimeWindow, CountedUnitsScaleByAQuarterRoundedHalfToEven) {
  const DateTime now = at(kNow);
  // The count becomes days, with a month as 31, then is multiplied by 1.25, rounded, and raised to
  // at least 1. So 2 days is 2.5 and gives 2, 2 weeks is 17.5 and gives 18, 6 months is 186 * 1.25
  // = 232.5 and gives 232, and 0 days gives 1.
  const std::vector<std::pair<std::string, double>> cases{
      {"last 3 days", 4},      {"last 2 days", 2},   {"last 10 days", 12},
      {"last 0 days", 1},      {"last 1 day", 1},    {"past 2 weeks", 18},
      {"last 1 week", 9},      {"past 1 month", 39}, {"last 6 months", 232},
      {"LAST\n5\tWEEKS", 44},  {"last 14 days", 18}, {"last 999 days", 1249},
      {"past \u0663 days", 4},  // digits of any script, at their value
      {"last 3 days and past 2 weeks", 4},  // first occurrence only
  };
  for (const auto& [q, days] : cases) {
    const auto w = _parse_time_window(q, now);
    ASSERT_TRUE(w) << q;
    EXPECT_EQ(span_days(*w), days) << q;
    EXPECT_EQ(w->second, std::string(kNow)) << q;
  }
}

TEST(TimeWindow, MonthRuleGivesCalendarMonthsInUtc) {
  const DateTime now = at(kNow);
  // The month meant is the latest one that has begun by now: in March 2025, march is the current
  // month and april is April 2024. The end is the first of the following month, so march runs past
  // now and december ends in the next year. The rule looks at words and not sense, so "in may be"
  // counts as May.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"in March", "2025-03-01T00:00:00+00:00", "2025-04-01T00:00:00+00:00"},
      {"in april", "2024-04-01T00:00:00+00:00", "2024-05-01T00:00:00+00:00"},
      {"in december", "2024-12-01T00:00:00+00:00", "2025-01-01T00:00:00+00:00"},
      {"in january", "2025-01-01T00:00:00+00:00", "2025-02-01T00:00:00+00:00"},
      {"these notes in may be stale", "2024-05-01T00:00:00+00:00", "2024-06-01T00:00:00+00:00"},
      {"done in\n february", "2025-02-01T00:00:00+00:00", "2025-03-01T00:00:00+00:00"},
  };
  for (const auto& [q, start, end] : cases) {
    const auto w = _parse_time_window(q, now);
    ASSERT_TRUE(w) << q;
    EXPECT_EQ(*w, TimeWindow(start, end)) << q;
  }
}

TEST(TimeWindow, NoRuleGivesNull) {
  const DateTime now = at(kNow);
  // Word limits and spacing matter: a count has at most three digits, an underscore or letter
  // joined to a word spoils it, and "this week" needs a single space, although counted units and
  // month names accept other whitespace.
  for (const std::string q : {"last 1000 days", "last weeks", "past weekend", "this  week",
                              "today_x", "last2days", "within march", "in maybe", "", "nothing"}) {
    EXPECT_FALSE(_parse_time_window(q, now)) << q;
  }
}

TEST(TimeWindow, KeepsNowsFractionAndOffsetOnlyInRelativeWindows) {
  const auto whole = _parse_time_window("today", at("2025-03-10T12:30:15+00:00"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, TimeWindow("2025-03-09T12:30:15+00:00", "2025-03-10T12:30:15+00:00"));

  const DateTime plus2 = at("2025-03-10T12:30:15+02:00");
  EXPECT_EQ(*_parse_time_window("today", plus2),
            TimeWindow("2025-03-09T12:30:15+02:00", "2025-03-10T12:30:15+02:00"));
  // Month windows are written in UTC even when now carries +02:00, while relative windows copy the
  // offset of now to both ends.
  EXPECT_EQ(*_parse_time_window("in march", plus2),
            TimeWindow("2025-03-01T00:00:00+00:00", "2025-04-01T00:00:00+00:00"));
}

TEST(TimeWindow, DefaultNowIsTheClock) {
  FixedClock clock("2025-03-10T08:00:00+00:00");
  EXPECT_EQ(*_parse_time_window("yesterday"),
            TimeWindow("2025-03-08T08:00:00+00:00", "2025-03-10T08:00:00+00:00"));
}

// ---- File references ------------------------------------------------------------------------

TEST(FileRefs, PathsAndBareNamesTrimmedAndFiltered) {
  using Refs = std::vector<std::string>;
  // A name with a slash may have any extension of up to 12 word characters or hyphens, so
  // markdown_extended is cut to markdown_ext. A bare name needs a known extension in matching
  // case, hence src/Main.PY but not Main.PY, and cannot contain further dots, so foo.test.ts gives
  // test.ts. One leading ./, ../, ~/ or / is trimmed, which leaves ../x/y.py from ../../x/y.py. A
  // path with too many dots is dropped whole, and repeats are reported once.
  const std::vector<std::pair<std::string, Refs>> cases{
      {"see src/app/main.py:12 and ./lib/util.ts, also ~/notes/plan.md",
       {"src/app/main.py", "lib/util.ts", "notes/plan.md"}},
      {"foo.test.ts bar.py a.c x.h README.md", {"test.ts", "bar.py", "README.md"}},
      {"../up/one.py", {"up/one.py"}},
      {"../../x/y.py", {"../x/y.py"}},
      {"/usr/lib/x.so", {"usr/lib/x.so"}},
      {"~/.config/app/settings.json", {".config/app/settings.json"}},
      {"Main.PY foo.pyc", {}},
      {"src/Main.PY", {"src/Main.PY"}},
      {"src/readme.markdown_extended", {"src/readme.markdown_ext"}},
      {"a/b.c.d.e.f", {"a/b.c.d.e.f"}},
      {"a/b.c.d.e.f.g", {}},
      {"C:\\dir\\file.py", {"file.py"}},
      {"@scope/pkg/index.js", {"@scope/pkg/index.js"}},
      {"(src/a.py)", {"src/a.py"}},
      {"edit `cfg/app.toml` and \"x/y.rs\"", {"cfg/app.toml", "x/y.rs"}},
      {"src/módulo/ñame.py", {"src/módulo/ñame.py"}},
      {"src/a.py and src/a.py then src/a.py", {"src/a.py"}},
      {"pytest --input.json -v", {"input.json"}},
      {"see a.md-notes.js", {"a.md", "-notes.js"}},
      {"x//a/b.py", {"a/b.py"}},
      {"a/b.c~d/e", {"a/b.c"}},
      {"x.y/z.py lib/a.py-b.js", {"x.y/z.py", "lib/a.py-b.js"}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(extract_file_refs(text), want) << text;
}

// The pattern skips the starts that an earlier failed start in the same run rules out: what it
// finds is what the plain pattern, tried at every character, finds.
TEST(FileRefs, ThePatternFindsWhatATryAtEveryStartFinds) {
  // The plain form is the reference: a path with at least one slash, or else a bare name with a
  // known extension. A change to what _FILE_REF_RE may match has to be made here too.
  const Regex plain(R"((?:(?:[\w.@~-]+/)+[\w.@-]+\.[\w-]{1,12}|\b[\w-]+\.(?:)" +
                    std::string(_CODE_EXT) + R"()\b))");
  // The pieces are chosen to meet the edges of the pattern: separators, real extensions, a letter
  // outside ASCII, and a run of 12 letters, the longest extension a path may have.
  const std::vector<std::string> pieces = {"a", "b", "p", "y", "s", "h", "j", "1", "_", ".", ".",
                                           "/", "/", "-", "-", "@", "~", " ", ",", "\u00e9",
                                           "py", "js", "md", "c", "abcdefghijkl"};
  const auto differs = testing::first_difference(_FILE_REF_RE(), plain, pieces, 100000, 16,
                                                 /*group_one=*/true);
  // The message is evaluated only on failure, so the optional is not dereferenced while it is
  // empty.
  EXPECT_FALSE(differs.has_value()) << *differs;
}

// A token of a million name characters with a reference at its end: one pass finds it.
TEST(FileRefs, ALongTokenIsReadThrough) {
  std::string text;
  while (text.size() < 1000000) text += "ab.";
  // Joined by a slash, the long token becomes the first directory of one huge path. That match
  // takes in src/app.py and is then dropped for its many dots, so nothing is left to report.
  EXPECT_EQ(extract_file_refs(text + "/src/app.py"), std::vector<std::string>{});
  // The space ends the long token, which has no slash and no known extension, so the search moves
  // on and finds the path after it.
  EXPECT_EQ(extract_file_refs(text + " src/app.py"), std::vector<std::string>{"src/app.py"});
}

TEST(FileRefs, StopsAtTheCap) {
  // One more name than the default cap of six, so the last one must be missing from the result.
  const std::string seven = "a1.py a2.py a3.py a4.py a5.py a6.py a7.py";
  EXPECT_EQ(extract_file_refs(seven),
            (std::vector<std::string>{"a1.py", "a2.py", "a3.py", "a4.py", "a5.py", "a6.py"}));
  EXPECT_EQ(extract_file_refs(seven, 2), (std::vector<std::string>{"a1.py", "a2.py"}));
  // Skipped and repeated references do not use up the cap.
  EXPECT_EQ(extract_file_refs("a.c a1.py a1.py x.h a2.py a3.py", 3),
            (std::vector<std::string>{"a1.py", "a2.py", "a3.py"}));
}

}  // namespace
}  // namespace talvoreen::scoring
