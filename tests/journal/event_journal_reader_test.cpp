// The cached reader: one event per tid, time order, steps, coverage, memo and incremental reads.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "journal/event_journal_test_support.hpp"

namespace talvoreen::event_journal::testing {
namespace {

using ReaderTest = JournalTest;

std::string ev_line(const std::string& tid, const std::string& at, const Json& extra = Json::object()) {
  Json rec{{"ev", "command"}, {"at", at}, {"tool", "Bash"}, {"ok", true}, {"tid", tid}};
  // A key already in the record is overwritten in place, such as "ok"; a new one, such as "step",
  // goes to the end.
  for (const auto& [k, v] : extra.items()) rec[k] = v;
  return json::render_line(rec);
}

std::vector<std::string> tids_of(const EventList& events) {
  std::vector<std::string> out;
  for (const EventPtr& e : events) out.push_back((*e)["tid"]);
  return out;
}

std::vector<int64_t> steps_of(const EventList& events) {
  std::vector<int64_t> out;
  for (const EventPtr& e : events) out.push_back((*e)["step"]);
  return out;
}

// Every event has a step and no two share one.
void expect_unique_steps(const EventList& events) {
  std::set<int64_t> seen;
  for (const EventPtr& e : events) {
    // In a helper ASSERT ends the helper alone, so the calling test goes on after a missing step.
    ASSERT_TRUE((*e)["step"].is_number_integer()) << e->dump();
    EXPECT_TRUE(seen.insert((*e)["step"].get<int64_t>()).second) << "shared step: " << e->dump();
  }
}

TEST_F(ReaderTest, MissingAndEmptyJournals) {
  const auto missing = _parsed_ledger(lpath());
  EXPECT_TRUE(missing->all.empty());
  // A missing file has no time bounds at all, whereas the empty file below has them as null.
  EXPECT_EQ(missing->coverage, (Json{{"n", 0}}));

  write_file(lpath(), "");
  const auto empty = _parsed_ledger(lpath());
  EXPECT_EQ(json::render(empty->coverage),
            R"({"n": 0, "observed_from": null, "observed_to": null})");
  EXPECT_EQ(_parsed_ledger(lpath()), empty);  // memoised
}

TEST_F(ReaderTest, ForeignLinesAreReadAndBadOnesSkipped) {
  write_file(lpath(), fixture("ledger_foreign.jsonl"));
  const auto ledger = _parsed_ledger(lpath());
  // No-`at` first, then by time; the cut line, the array, and the lines without a tid are gone.
  EXPECT_EQ(tids_of(ledger->all), (std::vector<std::string>{"c0", "th1", "r1", "e1", "r2"}));
  // Four steps equal the event's position. e1 has 7 at position 3, and r2 after it still gets 4,
  // so one step out of line does not shift the next.
  EXPECT_EQ(steps_of(ledger->all), (std::vector<int64_t>{0, 1, 2, 7, 4}));
  const Json& think = *ledger->all[1];
  EXPECT_EQ(think["tool"], "think");
  EXPECT_EQ(think["result"], "The failure comes from the parser, not the loader.");
  EXPECT_EQ((*ledger->all[2])["obs"], "E   AssertionError");
  // The event without a time counts towards n but does not become a bound.
  EXPECT_EQ(json::render(ledger->coverage),
            R"({"n": 5, "observed_from": "2025-04-01T08:00:00", "observed_to": "2025-04-01T08:00:20"})");
}

TEST_F(ReaderTest, ATidKeepsItsFirstPlaceAndItsLastContent) {
  // By time, "c" with its empty `at` comes first, then "d". "a" and "b" share a second, so their
  // place in the file decides, and "a" still precedes "b" although its last line comes later.
  write_file(lpath(), ev_line("a", "2025-01-01T00:00:01", {{"ok", nullptr}}) +
                          ev_line("b", "2025-01-01T00:00:01") +
                          ev_line("a", "2025-01-01T00:00:01", {{"ok", false}}) +
                          ev_line("c", "") + "\n  \n" + ev_line("d", "2025-01-01T00:00:00"));
  const auto ledger = _parsed_ledger(lpath());
  EXPECT_EQ(tids_of(ledger->all), (std::vector<std::string>{"c", "d", "a", "b"}));
  EXPECT_EQ((*ledger->all[2])["ok"], false);
  EXPECT_EQ(steps_of(ledger->all), (std::vector<int64_t>{0, 1, 2, 3}));
  // The step is added last; no other key moves.
  EXPECT_EQ(json::render(*ledger->all[0]),
            R"({"ev": "command", "at": "", "tool": "Bash", "ok": true, "tid": "c", "step": 0})");
}

// Another process's compactions rename new journals over the one read, each longer than the one
// before: every read gives the file's own events, never the file read with the new one's tail,
// even where a new file could take the number of the one read.
TEST_F(ReaderTest, AJournalRenamedOverTheOneReadIsReadWhole) {
  // Round n writes n lines, so judged by size alone the new file looks like the old one with a
  // line appended.
  for (int round = 1; round <= 60; ++round) {
    std::string text;
    std::set<std::string> tids;
    for (int i = 0; i < round; ++i) {
      const std::string tid = "r" + std::to_string(round) + "-" + std::to_string(i);
      // The digit from i % 10 keeps the seconds at two places. The round number in the tid is what
      // exposes an event carried over from an earlier file.
      text += ev_line(tid, "2025-01-01T00:00:0" + std::to_string(i % 10));
      tids.insert(tid);
    }
    replace_twice(lpath(), text);
    std::set<std::string> read;
    for (const EventPtr& e : _parsed_ledger(lpath())->all) read.insert((*e)["tid"].get<std::string>());
    ASSERT_EQ(read, tids) << "round " << round;
  }
}

TEST_F(ReaderTest, UnchangedFileReturnsTheSameSnapshotAndGrowthIsReadIncrementally) {
  write_file(lpath(), ev_line("a", "2025-01-01T00:00:01") + ev_line("b", "2025-01-01T00:00:02"));
  const auto first = _parsed_ledger(lpath());
  // Compares pointers, not contents: an unchanged file must give back the very same object.
  EXPECT_EQ(_parsed_ledger(lpath()), first);

  append_file(lpath(), ev_line("c", "2025-01-01T00:00:03"));
  const auto second = _parsed_ledger(lpath());
  // Growth has to produce a new snapshot, since holders of the first one rely on it staying as it
  // was.
  ASSERT_NE(second, first);
  EXPECT_EQ(steps_of(second->all), (std::vector<int64_t>{0, 1, 2}));
  // Records carried over are shared with the earlier snapshot, which stays as it was.
  EXPECT_EQ(second->all[0], first->all[0]);
  EXPECT_EQ(second->all[1], first->all[1]);
  EXPECT_EQ(first->all.size(), 2u);
}

TEST_F(ReaderTest, ReplacedTruncatedOrRewrittenFilesAreReadWhole) {
  const std::string two = ev_line("a", "2025-01-01T00:00:01") + ev_line("b", "2025-01-01T00:00:02");
  write_file(lpath(), two);
  auto prev = _parsed_ledger(lpath());

  // A new file renamed over the journal, even a longer one: nothing is carried over.
  write_file(lpath() + ".new", two + ev_line("c", "2025-01-01T00:00:03"));
  std::filesystem::rename(lpath() + ".new", lpath());
  auto next = _parsed_ledger(lpath());
  EXPECT_EQ(next->all.size(), 3u);
  // Event "a" has the same text in both files, so only its address tells whether it was parsed
  // again. prev still holds the old record, which keeps that address from being reused.
  EXPECT_NE(next->all[0], prev->all[0]);

  // Truncated to a shorter content.
  prev = next;
  // The file is now shorter than what was read before, so there is no tail to continue from and
  // the old events have to go.
  write_file(lpath(), ev_line("z", "2025-01-01T00:00:09"));
  next = _parsed_ledger(lpath());
  EXPECT_EQ(tids_of(next->all), (std::vector<std::string>{"z"}));

  // Rewritten in place at the same size.
  prev = next;
  // "y" and "z" are one letter each, which makes both lines equally long and leaves the size no
  // clue.
  write_file(lpath(), ev_line("y", "2025-01-01T00:00:09"));
  // Sets the modification time to a fixed moment long past. Two quick writes could otherwise carry
  // the same time stamp, and the change might go unnoticed.
  struct timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
  ::utimensat(AT_FDCWD, lpath().c_str(), times, 0);
  next = _parsed_ledger(lpath());
  EXPECT_EQ(tids_of(next->all), (std::vector<std::string>{"y"}));
}

TEST_F(ReaderTest, AHalfWrittenLineIsReadOnceItIsWhole) {
  const std::string whole = ev_line("late", "2025-01-01T00:00:02");
  // The first 30 characters have no line end and are not complete JSON. The cut tail has to be
  // left out of the events without being counted as consumed.
  write_file(lpath(), ev_line("a", "2025-01-01T00:00:01") + whole.substr(0, 30));
  EXPECT_EQ(tids_of(_parsed_ledger(lpath())->all), (std::vector<std::string>{"a"}));

  // Only the rest of the line arrives now. The reader has to go back to where the line began,
  // because the second half by itself does not parse.
  append_file(lpath(), whole.substr(30));
  const auto done = _parsed_ledger(lpath());
  EXPECT_EQ(tids_of(done->all), (std::vector<std::string>{"a", "late"}));

  // Nor does compaction lose it.
  append_file(lpath(), ev_line("a", "2025-01-01T00:00:01", {{"ok", false}}));
  // The second line for "a" replaces its first, which gives the compaction something to remove.
  EXPECT_GT(rewrite_ledger(mem_dir), 0);
  // Without this the next read could be answered from memory instead of from the compacted file.
  _clear_ledger_memo();
  EXPECT_EQ(tids_of(_parsed_ledger(lpath())->all), (std::vector<std::string>{"a", "late"}));
}

TEST_F(ReaderTest, AnEventAppendedBeforeTheTailRenumbersSoNoStepIsShared) {
  write_file(lpath(), ev_line("b", "2025-01-01T00:00:02") + ev_line("c", "2025-01-01T00:00:03"));
  const auto before = _parsed_ledger(lpath());
  EXPECT_EQ(steps_of(before->all), (std::vector<int64_t>{0, 1}));

  // "a" is last in the file but first in time, so "b" moves from step 0 to 1 and "c" from 1 to 2.
  append_file(lpath(), ev_line("a", "2025-01-01T00:00:01"));
  const auto after = _parsed_ledger(lpath());
  EXPECT_EQ(tids_of(after->all), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(steps_of(after->all), (std::vector<int64_t>{0, 1, 2}));
  // The earlier snapshot keeps its own numbering.
  EXPECT_EQ(steps_of(before->all), (std::vector<int64_t>{0, 1}));

  // The same numbering as a fresh process would give.
  _clear_ledger_memo();
  EXPECT_EQ(steps_of(_parsed_ledger(lpath())->all), (std::vector<int64_t>{0, 1, 2}));
}

TEST_F(ReaderTest, OldEventsAppendedAfterCompactionGetStepsOfTheirOwn) {
  // A compacted journal holds its steps; a past transcript imported later sorts before them.
  write_file(lpath(), ev_line("b", "2025-01-01T00:00:02", {{"step", 0}}) +
                          ev_line("c", "2025-01-01T00:00:03", {{"step", 1}}));
  // Fills the memo with the compacted journal, so that the next read is an incremental one.
  _parsed_ledger(lpath());
  append_file(lpath(), ev_line("a0", "2024-01-01T00:00:00") + ev_line("a1", "2024-01-01T00:00:01") +
                           ev_line("d", "2025-01-01T00:00:04"));
  const auto incremental = _parsed_ledger(lpath());
  EXPECT_EQ(tids_of(incremental->all), (std::vector<std::string>{"a0", "a1", "b", "c", "d"}));
  expect_unique_steps(incremental->all);
  // "b" and "c" keep their stored steps 0 and 1. The events without a step take 2, 3 and 4 in time
  // order, so steps here are unique but do not follow time.
  EXPECT_EQ(steps_of(incremental->all), (std::vector<int64_t>{2, 3, 0, 1, 4}));
  _clear_ledger_memo();
  // Reading the whole file afresh has to give the numbers the incremental read gave, or a step
  // named earlier would point at another event.
  EXPECT_EQ(steps_of(_parsed_ledger(lpath())->all), steps_of(incremental->all));
}

// A stored step beyond any journal's reach reads as the nearer bound, so the digests' step
// arithmetic (a step's neighbours, the step after a named one) never overflows; steps within the
// bound, and steps that are no integer, stay as stored.
TEST_F(ReaderTest, StoredStepsBeyondTheBoundReadAsTheBound) {
  // "u64" is the largest unsigned 64-bit number, which would turn into -1 if it were simply read
  // as signed; it has to go to the upper bound.
  write_file(lpath(), ev_line("max", "2025-01-01T00:00:01", {{"step", INT64_MAX}}) +
                          ev_line("min", "2025-01-01T00:00:02", {{"step", INT64_MIN}}) +
                          ev_line("u64", "2025-01-01T00:00:03",
                                  {{"step", uint64_t{18446744073709551615ULL}}}) +
                          ev_line("edge", "2025-01-01T00:00:04", {{"step", kStepBound}}) +
                          ev_line("low", "2025-01-01T00:00:05", {{"step", -kStepBound}}) +
                          ev_line("text", "2025-01-01T00:00:06", {{"step", "7"}}));
  const auto ledger = _parsed_ledger(lpath());
  ASSERT_EQ(tids_of(ledger->all),
            (std::vector<std::string>{"max", "min", "u64", "edge", "low", "text"}));
  // Collected as Json because the last step is the string "7", which steps_of could not convert to
  // a number.
  std::vector<Json> steps;
  for (const EventPtr& e : ledger->all) steps.push_back((*e)["step"]);
  // Three events now share the upper bound and two the lower: stored steps that are pulled to a
  // bound are not renumbered to be unique.
  EXPECT_EQ(steps, (std::vector<Json>{kStepBound, -kStepBound, kStepBound, kStepBound,
                                      -kStepBound, "7"}));
}

TEST_F(ReaderTest, MemoIsEmptiedWhenANinthPathIsStored) {
  std::vector<std::string> paths;
  for (int i = 0; i < 9; ++i) {
    paths.push_back(base + "/m" + std::to_string(i) + "/ledger.jsonl");
    write_file(paths.back(), ev_line("a", "2025-01-01T00:00:01"));
  }
  // Holding these snapshots keeps their addresses in use, so an unequal pointer below really means
  // a new object.
  std::vector<std::shared_ptr<const ParsedLedger>> first;
  for (int i = 0; i < 8; ++i) first.push_back(_parsed_ledger(paths[i]));
  // Eight paths fit together: reading them again gives back each snapshot.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(_parsed_ledger(paths[i]), first[i]);
  const auto ninth = _parsed_ledger(paths[8]);
  EXPECT_EQ(_parsed_ledger(paths[8]), ninth);
  // The file has not changed, so a different object can only come from the memo having been
  // emptied when the ninth path was stored.
  EXPECT_NE(_parsed_ledger(paths[0]), first[0]);
}

TEST_F(ReaderTest, DurableEventsDropScaffoldingAndUndonePairs) {
  const auto edit = [](const std::string& tid, const std::string& at, const std::string& path,
                       const Json& old_text, const Json& new_text, bool scaffold = false) {
    Json rec{{"ev", "file_edit"}, {"at", at}, {"tool", "Edit"}, {"ok", true}, {"tid", tid},
             {"path", path}, {"old", old_text}, {"new", new_text}};
    // The key is present only on scaffold events; the others lack it instead of holding 0.
    if (scaffold) rec["scaffold"] = 1;
    return json::render_line(rec);
  };
  // e1 and e2 cancel although one has line ends the other lacks. e3 repeats e1 and stays, as e2 is
  // already used up. s2 reverses s1 but stays as well, because a scaffold event does not serve as
  // its partner.
  write_file(lpath(),
             edit("e1", "2025-01-01T00:00:01", "./a.py", "x = 1", "x = 2") +
                 edit("e2", "2025-01-01T00:00:02", "./a.py", "x = 2\n", "x = 1\n") +
                 edit("e3", "2025-01-01T00:00:03", "./a.py", "x = 1", "x = 2") +
                 edit("s1", "2025-01-01T00:00:04", "./b.py", "y = 1", "y = 9", true) +
                 edit("s2", "2025-01-01T00:00:05", "./b.py", "y = 9", "y = 1") +
                 ev_line("r1", "2025-01-01T00:00:06"));
  const auto ledger = _parsed_ledger(lpath());
  EXPECT_EQ(ledger->all.size(), 6u);
  EXPECT_EQ(tids_of(ledger->durable), (std::vector<std::string>{"e3", "s2", "r1"}));
}

TEST(NetReverts, PairingRules) {
  // A null path or new text leaves its key out, while a null old text is stored as null, so the
  // cases can tell an absent key from a null value.
  const auto edit = [](const Json& path, const Json& old_text, const Json& new_text) {
    Json rec{{"ev", "file_edit"}, {"tid", "t"}};
    if (!path.is_null()) rec["path"] = path;
    rec["old"] = old_text;
    if (!new_text.is_null()) rec["new"] = new_text;
    return std::make_shared<const Json>(rec);
  };
  const std::string long_text(400, 'q');
  struct Case {
    std::string name;
    EventList events;
    // Positions in events of those that survive; an empty list means the whole case cancels out.
    std::vector<size_t> kept;
  };
  // In "first match only" the second edit undoes the first, and the third, equal to the second,
  // finds no partner left. In "empty old pairs on new alone" the added text "added" need not equal
  // the removed "added line". A null old text is not treated as an empty one.
  const std::vector<Case> cases = {
      {"undo pair", {edit("./a", "x = 1", "x = 2"), edit("./a", "x = 2", "x = 1")}, {}},
      {"other paths", {edit("./a", "x = 1", "x = 2"), edit("./b", "x = 2", "x = 1")}, {0, 1}},
      {"no path pairs with no path", {edit(nullptr, "x = 1", "x = 2"), edit(nullptr, "x = 2", "x = 1")}, {}},
      {"new of 400 chars", {edit("./a", "x", long_text), edit("./a", long_text, "x")}, {0, 1}},
      {"null old never pairs", {edit("./a", nullptr, "x = 2"), edit("./a", "x = 2", "")}, {0, 1}},
      {"empty new is never the earlier half", {edit("./a", "x", ""), edit("./a", "", "x")}, {0, 1}},
      {"empty old pairs on new alone", {edit("./a", "", "added"), edit("./a", "added line", "")}, {}},
      {"first match only", {edit("./a", "1", "2"), edit("./a", "2", "1"), edit("./a", "2", "1")}, {2}},
  };
  for (const Case& c : cases) {
    const EventList got = _net_reverts(c.events);
    // The lists hold shared pointers, so the comparison demands the original event objects in
    // their original order, not equal copies.
    EventList want;
    for (size_t i : c.kept) want.push_back(c.events[i]);
    EXPECT_EQ(got, want) << c.name;
  }
  // Other kinds pass through untouched.
  const EventList others{std::make_shared<const Json>(Json{{"ev", "command"}, {"old", "a"}})};
  EXPECT_EQ(_net_reverts(others), others);
}

TEST_F(ReaderTest, ThreadsShareTheMemoWhileTheJournalGrows) {
  write_file(lpath(), ev_line("seed", "2025-01-01T00:00:00"));
  std::atomic<bool> stop{false};
  // The threads only count what goes wrong, and the test's own thread checks the number once they
  // have ended.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  // The threads must be joined on each way out of the test, because destroying a std::thread that
  // is still joinable ends the process. Hence no ASSERT between here and the join.
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const auto ledger = _parsed_ledger(lpath());
        std::set<int64_t> steps;
        for (const EventPtr& e : ledger->all) steps.insert((*e)["step"].get<int64_t>());
        // Each snapshot has to be consistent in itself at whatever moment it is taken: as many
        // distinct steps as events, and a coverage count that agrees with the list.
        if (steps.size() != ledger->all.size() || ledger->coverage["n"] != ledger->all.size()) ++bad;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    // Half of them sort before the rest, forcing renumbering while others read.
    const std::string at = i % 2 ? "2025-01-01T00:00:00" : "2026-01-01T00:00:00";
    // Odd numbers share their time with the seed event and even ones lie a year later, so an odd
    // append lands in front of the 2026 events already read.
    append_file(lpath(), ev_line("t" + std::to_string(i), at));
  }
  // Set only after the last append, so the readers run during the whole growth.
  stop = true;
  for (std::thread& th : readers) th.join();
  EXPECT_EQ(bad, 0);
  const auto final_view = _parsed_ledger(lpath());
  // The seed line and 300 appended ones.
  EXPECT_EQ(final_view->all.size(), 301u);
  expect_unique_steps(final_view->all);
}

}  // namespace
}  // namespace talvoreen::event_journal::testing
