/*
 * Tests two line-based JSON logs against real files. The first half covers the log of ids used
 * together: append_assoc writes lines, and load_assoc and read_assoc turn the last lines into pair
 * counts, where read_assoc can also continue from the window an earlier read returned. The second
 * half covers the log of uses: _truncate_uses folds its lines into per-day counts in the roll-up
 * log and empties it, and load_uses_rollup sums those counts. Expected files are mostly compared
 * as whole text, so key order and spacing matter as much as the values.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/digest.hpp"
#include "common/errors.hpp"
#include "store/fact_vault.hpp"
#include "store/fact_vault_fixture.hpp"

namespace talvoreen::fact_vault {
namespace {

using namespace testing;

using AssocTest = StoreTest;

// Null, the empty string, 0 and false are dropped, while duplicates and order stay. When nothing
// is left, append_assoc returns false and adds no line.
TEST_F(AssocTest, AppendKeepsNonEmptyIdsInOrder) {
  const std::string p = path("mem/assoc.jsonl");
  struct Case {
    Json ids;
    bool written;
    Json co;
  };
  const std::vector<Case> cases = {
      {Json::array({"a", "", nullptr, "b"}), true, Json::array({"a", "b"})},
      {Json::array({"b", 0, false, "a", "b"}), true, Json::array({"b", "a", "b"})},
      {Json::array({"a", "a"}), true, Json::array({"a", "a"})},
      {Json::array({"a", "", nullptr}), false, nullptr},
      {Json::array(), false, nullptr},
      {nullptr, false, nullptr},
  };
  // The cases append to one file, so the expected text grows with them, and a line wrongly written
  // for a rejected case shows up in the final comparison.
  std::string want;
  for (const Case& c : cases) {
    EXPECT_EQ(append_assoc(p, c.ids), c.written) << c.ids.dump();
    if (c.written) want += "{\"co\": " + json::render(c.co) + ", \"at\": \"" + kNow + "\"}\n";
  }
  EXPECT_EQ(read_file(p), want);
  // A bare string is refused with an exception rather than taken apart into the ids "a" and "b".
  EXPECT_THROW(append_assoc(p, "ab"), TypeError);
}

TEST_F(AssocTest, PairCounts) {
  using Counts = PairCounts;
  // Each pair of positions in a line counts once, with the smaller id put first in the key. A
  // repeated id therefore pairs with itself, and ["a", "a", "b"] gives a-a once and a-b twice,
  // from positions (0, 2) and (1, 2). Strings order with "B" before "a" and "a" before "é". A line
  // with a single id, or whose shape is wrong, adds nothing.
  const std::vector<std::pair<std::string, Counts>> cases = {
      // Pairs stand in the order first met: positions (0, 1), (0, 2), (1, 2), then later lines.
      {R"({"co": ["b", "a", "c"]})", {{{"a", "b"}, 1}, {{"b", "c"}, 1}, {{"a", "c"}, 1}}},
      {R"({"co": ["y", "z"]})" "\n" R"({"co": ["b", "a"]})" "\n" R"({"co": ["z", "y"]})",
       {{{"y", "z"}, 2}, {{"a", "b"}, 1}}},
      {R"({"co": ["a", "a", "b"]})", {{{"a", "a"}, 1}, {{"a", "b"}, 2}}},
      {R"({"co": ["a", "b"]})" "\n" R"({"co": ["b", "a"]})", {{{"a", "b"}, 2}}},
      {R"({"co": ["B", "a", "é"]})", {{{"B", "a"}, 1}, {{"B", "é"}, 1}, {{"a", "é"}, 1}}},
      {R"({"co": {"a": "b"}})" "\n" R"([["a", "b"]])" "\n" "nope\n" R"({"co": ["x"]})", {}},
      {R"({"co": [10, 9]})", {{{"9", "10"}, 1}}},  // numbers order by value
  };
  for (const auto& [text, want] : cases) {
    write_file(path("assoc.jsonl"), text + "\n");
    EXPECT_EQ(load_assoc(path("assoc.jsonl")), want) << text;
  }
  EXPECT_TRUE(load_assoc(path("missing.jsonl")).empty());
}

TEST_F(AssocTest, OnlyTheLastPhysicalLinesCount) {
  // The file has 801 physical lines: one x-y, 799 a-b and a blank. The default window of 800
  // pushes out x-y, a limit of 801 brings it back, and a limit of 3 spans the blank and two a-b
  // lines.
  std::string text = R"({"co": ["x", "y"]})" "\n";
  for (int i = 0; i < 799; ++i) text += R"({"co": ["a", "b"]})" "\n";
  text += "\n";  // a blank line takes one of the 800 places
  write_file(path("assoc.jsonl"), text);
  EXPECT_EQ(load_assoc(path("assoc.jsonl")), (PairCounts{{{"a", "b"}, 799}}));
  EXPECT_EQ(load_assoc(path("assoc.jsonl"), 801),
            (PairCounts{{{"x", "y"}, 1}, {{"a", "b"}, 799}}));
  EXPECT_EQ(load_assoc(path("assoc.jsonl"), 3), (PairCounts{{{"a", "b"}, 2}}));
}

TEST_F(AssocTest, LinesWhoseIdsDoNotCompareOrBytesAreBadAreSkipped) {
  // Ids in one line must be orderable against each other, so a string beside a number or null
  // spoils that whole line, as do nested arrays and objects and bytes that are not valid UTF-8.
  // The good line before it still counts.
  for (const char* bad : {R"({"co": ["a", 1]})", R"({"co": ["a", null]})",
                          R"({"co": [["a"], ["b"]]})", R"({"co": [{"a": 1}, "b"]})",
                          "{\"co\": [\"a\", \"\xfe\"]}"}) {
    write_file(path("assoc.jsonl"), std::string(R"({"co": ["a", "b"]})") + "\n" + bad + "\n");
    EXPECT_EQ(load_assoc(path("assoc.jsonl")), (PairCounts{{{"a", "b"}, 1}})) << bad;
  }
}

// A window read on from an earlier one counts what a whole read counts, however the file changed
// in between; lines already read are taken over when the file only grew.
TEST_F(AssocTest, AWindowReadOnFromAnEarlierOneCountsAsAWholeRead) {
  const std::string ab = R"({"co": ["a", "b"]})" "\n";
  const std::string bc = R"({"co": ["b", "c"]})" "\n";
  std::string full_window;
  for (int i = 0; i < 800; ++i) full_window += i % 2 ? ab : bc;
  struct Case {
    const char* name;
    std::string before;
    std::function<void(const std::string&)> change;
    bool taken_over;  // the earlier window's lines are reused
  };
  // The inner lambda copies the text because it runs later from the case table, when the outer
  // parameter is gone.
  const auto append = [](std::string text) { return [text](const std::string& p) { append_file(p, text); }; };
  // Writing a second file and renaming it over p leaves the path naming a different file, unlike
  // the in-place case below, which calls write_file on p itself.
  const auto replace = [](std::string text) {
    return [text](const std::string& p) {
      write_file(p + ".new", text);
      std::filesystem::rename(p + ".new", p);
    };
  };
  // The torn cases end in a line without its newline. That line is not among the earlier window's
  // lines, so the reuse check looks for the complete ab line before it. In the case grown past the
  // window, 800 lines become 803 and the first three must drop out while the rest are carried
  // over.
  const std::vector<Case> cases = {
      {"grown", ab, append(bc + ab), true},
      {"grown past the window", full_window, append(ab + ab + ab), true},
      {"torn tail completed", ab + R"({"co": ["c", )", append(R"("d"]})" "\n"), true},
      {"torn tail still torn", ab + R"({"co": ["c", )", append(R"("d")"), true},
      {"whole tail without its end", ab + R"({"co": ["c", "d"]})", append("\n" + bc), true},
      {"lone CR then LF", ab + R"({"co": ["c", "d"]})" "\r", append("\n" + bc), true},
      {"rewritten smaller", ab + bc + ab, replace(bc), false},
      {"rewritten larger", ab, replace(bc + bc + bc), false},
      {"rewritten in place, larger", ab + bc, [&](const std::string& p) { write_file(p, bc + ab + ab + ab); }, false},
      {"removed", ab, [](const std::string& p) { std::filesystem::remove(p); }, false},
  };
  const std::string p = path("assoc.jsonl");
  for (const Case& c : cases) {
    write_file(p, c.before);
    const std::optional<AssocWindow> earlier = read_assoc(p);
    ASSERT_TRUE(earlier) << c.name;
    c.change(p);
    const std::optional<AssocWindow> later = read_assoc(p, &*earlier);
    // A removed file gives no window at all, which has to agree with the empty counts from
    // load_assoc. The reuse check is then skipped, since there are no lines to look in.
    EXPECT_EQ(later ? later->counts() : PairCounts(), load_assoc(p)) << c.name;
    if (!later) continue;
    // Finding the earlier window's last line in the later one has to mean the same entry, not
    // equal text: the file rewritten in place contains bc again, yet is expected not to count as
    // reused.
    const bool reused = !earlier->lines.empty() && !later->lines.empty() &&
                        std::find(later->lines.begin(), later->lines.end(), earlier->lines.back()) !=
                            later->lines.end();
    EXPECT_EQ(reused, c.taken_over) << c.name;
    // A third read with nothing changed in between still counts the same.
    const std::optional<AssocWindow> third = read_assoc(p, &*later);
    ASSERT_TRUE(third) << c.name;
    EXPECT_EQ(third->counts(), load_assoc(p)) << c.name;
  }
}

// Files renamed over the one read (another process's erase rewrites it), longer, with the same
// first and last bytes as the one read but other lines between: each read counts the file there
// now, even where it could take the number of the one read.
TEST_F(AssocTest, AFileRenamedOverTheOneReadIsReadWhole) {
  // The padding makes a line with two one-letter ids 99 bytes long. The file read first is thus
  // 297 bytes and its replacement 397, or 398 once the round number has two digits, so by size
  // alone it looks like a file that was appended to.
  const auto line = [](const std::string& a, const std::string& b) {
    return R"({"co": [")" + a + std::string(80, 'x') + R"(", ")" + b + "\"]}\n";
  };
  const std::string p = path("assoc.jsonl");
  write_file(p, line("a", "b") + line("c", "d") + line("a", "b"));
  std::optional<AssocWindow> earlier = read_assoc(p);
  ASSERT_TRUE(earlier);
  // Whether a file number comes back is up to the file system, so the swap is repeated. The middle
  // id changes with each round, which makes lines left over from an earlier round visible in the
  // counts.
  for (int round = 0; round < 30; ++round) {
    const std::string middle = "m" + std::to_string(round);
    replace_twice(p, line("a", "b") + line(middle, "e") + line("a", "b") + line("f", "g"));
    std::optional<AssocWindow> later = read_assoc(p, &*earlier);
    ASSERT_TRUE(later);
    ASSERT_EQ(later->counts(), load_assoc(p)) << "round " << round;
    // Back to the shape of the one read, for the next round.
    replace_twice(p, line("a", "b") + line("c", "d") + line("a", "b"));
    earlier = read_assoc(p, &*later);
    ASSERT_TRUE(earlier);
    ASSERT_EQ(earlier->counts(), load_assoc(p)) << "round " << round;
  }
}

TEST_F(AssocTest, ATornTailIsCountedButNotTakenUntilItEnds) {
  const std::string p = path("assoc.jsonl");
  write_file(p, R"({"co": ["a", "b"]})" "\n" R"({"co": ["a", "b"]})");
  const std::optional<AssocWindow> w = read_assoc(p);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->counts(), (PairCounts{{{"a", "b"}, 2}}));
  EXPECT_EQ(w->lines.size(), 1u);
  // Reading resumes at byte 19, just after the first newline, so the unfinished second line is
  // read again next time instead of being counted once as a tail and once more when it ends.
  EXPECT_EQ(w->mark.resume, std::string(R"({"co": ["a", "b"]})" "\n").size());
}

TEST_F(AssocTest, SeedCountsKeepOnlyPairsThatHoldAnId) {
  const std::string p = path("assoc.jsonl");
  write_file(p, R"({"co": ["a", "b", "c"]})" "\n" R"({"co": ["c", "d"]})" "\n" R"({"co": [10, 9]})" "\n");
  const std::optional<AssocWindow> w = read_assoc(p);
  ASSERT_TRUE(w);
  // Of the pairs from the first line, a-b is left out because neither side is "c". Ids are looked
  // up by their text, so "10" finds the pair of numbers 9 and 10.
  EXPECT_EQ(w->counts_with({"c"}), (PairCounts{{{"a", "c"}, 1}, {{"b", "c"}, 1}, {{"c", "d"}, 1}}));
  EXPECT_EQ(w->counts_with({"10"}), (PairCounts{{{"9", "10"}, 1}}));
  EXPECT_TRUE(w->counts_with({"zz"}).empty());
  EXPECT_EQ(w->at({"a", "b"}), 1);
  // The lookup does not reorder its key: the smaller id must come first, otherwise the count is 0.
  EXPECT_EQ(w->at({"b", "a"}), 0);
  EXPECT_FALSE(w->empty());
  write_file(p, "nope\n" R"({"co": ["x"]})" "\n");
  // A file that exists but yields no pairs gives an empty window, whereas a missing file gives no
  // window.
  EXPECT_TRUE(read_assoc(p)->empty());
  EXPECT_FALSE(read_assoc(path("missing.jsonl")));
}

class RollupTest : public StoreTest {
 protected:
  std::string uses() const { return path("mem/uses.jsonl"); }
  std::string rollup() const { return path("mem/uses-rollup.jsonl"); }
  static std::string rollup_line(const std::string& days_json) {
    return "{\"days\": " + days_json + ", \"at\": \"" + kNow + "\"}\n";
  }
  // The roll-up log with the record of the use lines each line counted taken out.
  std::string rollup_days() const {
    std::string out;
    for (const std::string& line : lines_of(read_file(rollup()))) {
      Json v = json::parse(line).value();
      v.erase("folded");
      out += json::render_line(v);
    }
    return out;
  }
};

TEST_F(RollupTest, MovesDayCountsIntoOneLineAndEmptiesTheUses) {
  write_file(uses(), R"({"use": "a", "at": "2025-03-01T10:00:00+00:00"})" "\n"
               R"({"use": "b", "at": "2025-02-28T10:00:00+00:00"})" "\n"
               R"({"at": "2025-01-01T00:00:00+00:00"})" "\n"
               R"({"use": "", "at": "2025-01-01T00:00:00+00:00"})" "\n"
               "not json\n"
               R"({"use": "a", "at": "2025-03-01T23:59:59+00:00"})" "\n"
               R"({"use": "c"})" "\n"
               R"({"use": "d", "at": "abc"})" "\n");
  const std::string before = read_file(uses());
  _truncate_uses(log());
  // The day is the first part of "at", so both March 1 uses add up to 2, and the short text "abc"
  // stands as its own key. A use without "at" falls on 2025-03-07, the day append_use also writes.
  // Lines with no id or an empty one are not counted. Days appear in the order first met.
  EXPECT_EQ(rollup_days(),
            rollup_line(R"({"2025-03-01": 2, "2025-02-28": 1, "2025-03-07": 1, "abc": 1})"));
  // The line names the use lines it counted.
  const Json folded = json::parse(lines_of(read_file(rollup())).at(0)).value()["folded"];
  // The record covers the whole file in bytes, including lines that counted for nothing, so the
  // text is read before the call empties it.
  EXPECT_EQ(folded["upto"], before.size());
  EXPECT_EQ(folded["sha256"], digest::sha256_hex(before));
  EXPECT_TRUE(std::filesystem::exists(uses()));
  EXPECT_EQ(read_file(uses()), "");
}

TEST_F(RollupTest, EmptyOrMissingUses) {
  std::string big;
  for (int i = 0; i < 1001; ++i) big += rollup_line(R"({"2025-01-01": 1})");
  write_file(rollup(), big);
  _truncate_uses(log());  // no uses.jsonl: the roll-up log is not touched
  EXPECT_EQ(read_file(rollup()), big);
  write_file(uses(), "");
  _truncate_uses(log());  // empty uses: no new line, but the threshold still applies
  EXPECT_EQ(read_file(uses()), "");
  // The 1001 existing lines of one use each are past the threshold of 1000 and merge into a single
  // line with their sum.
  EXPECT_EQ(read_file(rollup()), rollup_line(R"({"2025-01-01": 1001})"));
}

TEST_F(RollupTest, MergesOnlyPastTheThreshold) {
  std::string lines;
  for (int i = 0; i < 999; ++i) lines += rollup_line(R"({"2025-01-01": 1, "2025-01-02": 2})");
  write_file(rollup(), lines);
  write_file(uses(), R"({"use": "a", "at": "2025-03-07T00:00:00+00:00"})" "\n");
  _truncate_uses(log());
  EXPECT_EQ(lines_of(read_file(rollup())).size(), 1000u);  // exactly 1000 stays

  write_file(uses(), R"({"use": "a", "at": "2025-03-08T00:00:00+00:00"})" "\n");
  _truncate_uses(log());
  // The second call brings the log to 1001 lines, which merge: 999 times 1 and 999 times 2, plus
  // the two new days. The merged line carries no "folded" record, although the lines added by
  // _truncate_uses had one.
  EXPECT_EQ(read_file(rollup()),
            rollup_line(R"({"2025-01-01": 999, "2025-01-02": 1998, )"
                        R"("2025-03-07": 1, "2025-03-08": 1})"));
  EXPECT_FALSE(std::filesystem::exists(rollup() + ".tmp"));
}

TEST_F(RollupTest, MalformedUseLinesCountForNothingAndAreCut) {
  // A numeric "at" discards the use, whereas a missing one counts for the current day, so the
  // total is 1. Unusable lines are removed along with the counted one.
  write_file(uses(), R"({"use": "a", "at": 1741300000})" "\n" "{\"use\": \"a\"}\n\xc0\xaf\n"
                     R"([{"use": "a"}])" "\n");
  _truncate_uses(log());
  EXPECT_EQ(read_file(uses()), "");
  EXPECT_EQ(rollup_days(), rollup_line(R"({"2025-03-07": 1})"));
}

TEST_F(RollupTest, DayTotals) {
  write_file(rollup(), R"({"days": {"d1": 2}, "at": "x"})" "\n"
                 R"({"days": {"d1": "3", "d2": 1.9}, "at": "x"})" "\n"
                 R"({"days": {"d1": null, "d2": [1], "d3": true}})" "\n"
                 R"({"days": {}})" "\n" R"({"at": "x"})" "\n" "broken\n");
  // Counts are converted leniently: "3" adds 3, 1.9 is cut to 1 and true adds 1, while null and
  // arrays add nothing. So d1 is 2 + 3.
  EXPECT_EQ(json::render(load_uses_rollup(log())), R"({"d1": 5, "d2": 1, "d3": 1})");
  EXPECT_EQ(load_uses_rollup(path("other/memory.jsonl")), Json::object());
  for (const char* bad : {"[1]", R"({"days": [1]})", R"({"days": "d1"})", "{\"days\": {\"\xff\": 1}}"}) {
    write_file(rollup(), std::string(bad) + "\n" + R"({"days": {"d1": 2}})" "\n");
    EXPECT_EQ(json::render(load_uses_rollup(log())), R"({"d1": 2})") << bad;
  }
}

TEST_F(RollupTest, DayTotalsSaturateAndSkipNegativeCounts) {
  write_file(rollup(), R"({"days": {"d1": 9223372036854775807, "d2": -4}})" "\n"
                       R"({"days": {"d1": 5, "d2": 3, "d3": "-2"}})" "\n");
  // The largest 64-bit value stays put when 5 more is added. A negative count is skipped rather
  // than subtracted, so d2 is 3 and not -1, and d3 gets no entry.
  EXPECT_EQ(json::render(load_uses_rollup(log())), R"({"d1": 9223372036854775807, "d2": 3})");
}

TEST_F(RollupTest, RewriteUsesKeepsWhatItIsToldByTheRawText) {
  write_file(uses(), R"({"use": "a", "at": "2025-03-01T00:00:00+00:00"})" "\n" "junk\n"
                     R"({"use": "b", "at": "2025-03-02T00:00:00+00:00"})" "\n"
                     R"({"use": "a", "at": "2025-03-03T00:00:00+00:00"})" "\n");
  // The predicate returns true for lines to keep. Its search text includes both quotes, so the key
  // "at" does not match it.
  const auto not_a = [](std::string_view line) { return line.find(R"("a")") == std::string_view::npos; };
  ASSERT_TRUE(rewrite_uses(log(), not_a));
  // Lines are judged by their raw text: one that is no JSON stays as it was.
  EXPECT_EQ(read_file(uses()), "junk\n" R"({"use": "b", "at": "2025-03-02T00:00:00+00:00"})" "\n");
  EXPECT_FALSE(std::filesystem::exists(rollup()));  // nothing was counted, nothing rolled up
  EXPECT_TRUE(rewrite_uses(path("none/memory.jsonl"), [](std::string_view) { return true; }));
}

// Uses appended while roll-ups run are either rolled up or still waiting, each exactly once.
TEST_F(RollupTest, ConcurrentAppendsAreNeitherLostNorCountedTwice) {
  constexpr int kUses = 2000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kUses; ++i) append_use(log(), "e" + std::to_string(i % 7));
    done = true;
  });
  while (!done) _truncate_uses(log());
  writer.join();
  const Json totals = load_uses_rollup(log());
  // All uses fall on one day, so a single key holds the rolled-up total. Adding the lines still
  // waiting must give 2000: a lost append makes the sum smaller, one counted twice makes it
  // larger.
  const int64_t rolled = totals.empty() ? 0 : totals.value(std::string("2025-03-07"), int64_t{0});
  EXPECT_EQ(rolled + static_cast<int64_t>(lines_of(read_file(uses())).size()), kUses);
}

}  // namespace
}  // namespace talvoreen::fact_vault
