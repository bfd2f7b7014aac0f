// Timeline and file brief over hand-made memory and journals.
#include <gtest/gtest.h>

#include "views/views_fixture.hpp"

namespace talvoreen::fact_views::test_support {
namespace {

// Checks how recorded journal events and stored memory entries turn into text: first a single
// event through `_fmt_event`, then the merged timeline, then the brief for one file. The tests
// fill the project and user directories with `put` and `events`, ask `engine()` for a reply and
// mostly compare the whole block, which pins wording, order and line caps together. The counts
// beside a block are checked on their own, because the file brief shows fewer lines than it
// counts.
TEST(FmtEvent, EveryKindAndOutcome) {
  // Only an `ok` of false adds the FAILED mark; null and a missing `ok` add nothing. A missing
  // path prints as `?`, a missing test command leaves a bare space after the colon, and a subagent
  // falls back from `cmd` to `tool`. `file_view` prints its raw kind and takes `path` before
  // `cmd`, and an event without `ev` prints `None`.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"ev", "file_edit"}, {"path", "./a.cpp"}, {"ok", true}}, "edited ./a.cpp"},
      {{{"ev", "file_edit"}, {"ok", false}}, "edited ? — FAILED"},
      {{{"ev", "file_create"}, {"path", "./b.md"}, {"ok", nullptr}}, "created ./b.md"},
      {{{"ev", "test_run"}, {"cmd", "ctest"}, {"ok", false}}, "ran tests: ctest — FAILED"},
      {{{"ev", "test_run"}}, "ran tests: "},
      {{{"ev", "command"}, {"cmd", "ls -la"}}, "$ ls -la"},
      {{{"ev", "subagent"}, {"cmd", "review"}, {"tool", "Task"}}, "delegated: review"},
      {{{"ev", "subagent"}, {"tool", "Task"}}, "delegated: Task"},
      {{{"ev", "file_view"}, {"path", "./r.md"}, {"cmd", "x"}}, "file_view ./r.md"},
      {{{"cmd", "y"}}, "None y"},
  };
  for (const auto& [ev, text] : cases) EXPECT_EQ(_fmt_event(ev), text) << ev.dump();
}

class TimelineTest : public ViewsTest {
 protected:
  // An override replaces the base set-up, so the base version has to be called by hand before the
  // engine and directories are used. The stored times interleave entries and events, and `e3`
  // shares its second with the test run to fix the order of a tie.
  void SetUp() override {
    ViewsTest::SetUp();
    put(proj(), "e1", "Parser handles tabs", march(10), {{"files", {"./src/parser.cpp"}},
                                                          {"provenance", {{"commit", "abc123"}}}});
    put(proj(), "e2", "Build uses ninja", march(12, 12));
    put(proj(), "e3", "Tie with an event", "2026-03-13T09:00:00");
    put(user(), "u1", "User prefers tabs", march(11, 12), {{"files", {"~/notes/PARSER.CPP.bak"}}});
    events(proj(), {
        {{"ev", "file_create"}, {"at", "2026-03-10T08:00:00"}, {"tool", "Write"}, {"ok", true}},
        {{"ev", "file_edit"}, {"at", "2026-03-11T10:00:00"}, {"tool", "Edit"}, {"ok", true},
         {"path", "./src/parser.cpp"}, {"old", "a"}, {"new", "tabs handled"}},
        {{"ev", "command"}, {"at", "2026-03-12T09:00:00"}, {"tool", "Bash"}, {"ok", false},
         {"cmd", "ninja -C build"}},
        {{"ev", "file_view"}, {"at", "2026-03-12T09:30:00"}, {"tool", "Read"}, {"path", "./README.md"}},
        {{"ev", "subagent"}, {"at", "2026-03-13T08:00:00"}, {"tool", "Task"}},
        {{"ev", "test_run"}, {"at", "2026-03-13T09:00:00"}, {"tool", "Bash"}, {"ok", nullptr},
         {"cmd", "ctest -R parser"}},
    });
  }
};

// Four entries and five of the six events give 9 rows: the `file_view` event is left out. On the
// tie at 09:00 on March 13 the entry comes before the event, and the event stored without a path
// prints as `?`.
TEST_F(TimelineTest, EntriesAndEventsInOneTimeOrder) {
  const Json reply = engine().timeline("ws", root_);
  EXPECT_EQ(reply["block"],
            "## Timeline\n"
            "· [2026-03-10] created ?\n"
            "• [March 10, 2026] Parser handles tabs [m:e1] (commit abc123)\n"
            "· [2026-03-11] edited ./src/parser.cpp\n"
            "• [March 11, 2026] User prefers tabs [m:u1]\n"
            "· [2026-03-12] $ ninja -C build — FAILED\n"
            "• [March 12, 2026] Build uses ninja [m:e2]\n"
            "· [2026-03-13] delegated: Task\n"
            "• [March 13, 2026] Tie with an event [m:e3]\n"
            "· [2026-03-13] ran tests: ctest -R parser");
  EXPECT_EQ(reply["n"], 9);
  // The limit keeps the newest rows but still prints them oldest first, so a limit of 2 leaves the
  // tied pair at the end.
  EXPECT_EQ(engine().timeline("ws", root_, std::nullopt, std::nullopt, std::nullopt, 2)["block"],
            "## Timeline\n"
            "• [March 13, 2026] Tie with an event [m:e3]\n"
            "· [2026-03-13] ran tests: ctest -R parser");
}

TEST_F(TimelineTest, FileAndStartFilters) {
  // An absolute path below the root matches the `./src/parser.cpp` form held by both the entry and
  // the edit event. The user's `PARSER.CPP.bak` is not taken for the same file.
  const Json by_file =
      engine().timeline("ws", root_, std::nullopt, root_ + "/src/parser.cpp", std::nullopt);
  EXPECT_EQ(by_file["block"],
            "## Timeline\n"
            "• [March 10, 2026] Parser handles tabs [m:e1] (commit abc123)\n"
            "· [2026-03-11] edited ./src/parser.cpp");
  // A trailing separator leaves only the substring test.
  EXPECT_EQ(engine().timeline("ws", root_, std::nullopt, std::string("src/"), std::nullopt)["block"],
            "## Timeline\n"
            "• [March 10, 2026] Parser handles tabs [m:e1] (commit abc123)");
  // The start date counts from its first moment: the command at 09:00 on March 12 is in, as are
  // `e2`, the subagent, `e3` and the test run, which makes 5. The view at 09:30 is again left out.
  const Json since = engine().timeline("ws", root_, std::nullopt, std::nullopt,
                                       std::string("2026-03-12"));
  EXPECT_EQ(since["n"], 5);
}

// The query filters the two sources differently. Events must hold the word, so only the ninja
// command stays, while entries are merely ranked by it. Four entries are fewer than the pool, so
// even those without the word remain, and the rows are still printed by time.
TEST_F(TimelineTest, QueryRanksByWordsWithoutEmbedderAndNarrowsEvents) {
  const Json reply = engine().timeline("ws", root_, std::string("ninja"));
  EXPECT_EQ(reply["block"],
            "## Timeline — ninja\n"
            "• [March 10, 2026] Parser handles tabs [m:e1] (commit abc123)\n"
            "• [March 11, 2026] User prefers tabs [m:u1]\n"
            "· [2026-03-12] $ ninja -C build — FAILED\n"
            "• [March 12, 2026] Build uses ninja [m:e2]\n"
            "• [March 13, 2026] Tie with an event [m:e3]");
}

TEST_F(TimelineTest, QueryPoolIsTwiceTheLimitButAtLeastSixty) {
  // With the four entries of the set-up this makes 94, more than the pool of 60. For a limit of 10
  // the pool is max(2 * 10, 60) = 60 and the limit then cuts the rows to 10.
  for (int i = 0; i < 90; ++i) put(proj(), "m" + std::to_string(i), "filler", march(1));
  const auto count_entries = [&](int64_t limit) {
    const Json r = engine().timeline("ws", root_, std::string("zz"), std::nullopt, std::nullopt, limit);
    return r["n"].get<int64_t>();
  };
  EXPECT_EQ(count_entries(10), 10);
  EXPECT_EQ(count_entries(0), 60);  // no event holds "zz"; a limit of 0 keeps every row
}

// An embedder that returns no value is not the same as having none: the pool cut is skipped, so
// all 90 + 4 entries come back where the word ranking above kept 60.
TEST_F(TimelineTest, FailedQueryEmbeddingLeavesEntriesUncut) {
  for (int i = 0; i < 90; ++i) put(proj(), "m" + std::to_string(i), "filler", march(1));
  use_embedder([](const std::vector<std::string>&) {
    return std::optional<std::vector<model_runtime::Embedding>>{};
  });
  EXPECT_EQ(engine().timeline("ws", root_, std::string("zz"), std::nullopt, std::nullopt, 0)["n"], 94);
}

using EmptyTimelineTest = ViewsTest;

TEST_F(EmptyTimelineTest, EmptyMemoryAndJournal) {
  EXPECT_EQ(engine().timeline("ws", root_),
            (Json{{"block", "## Timeline\n(no matching events)"}, {"n", 0}}));
}

class FileBriefTest : public ViewsTest {};

TEST_F(FileBriefTest, DeadEndsStaleFactsAndEdits) {
  // The stored name `App.py` and the asked `APP.PY` differ in case and folder but still match.
  // `d0` is also marked as changed, so it shows up under both dead ends and stale facts. The
  // spaces and line break around the text are trimmed in the output.
  for (int i = 0; i < 6; ++i) {
    put(proj(), "d" + std::to_string(i), " dead end " + std::to_string(i) + "\n", march(1),
        {{"files", {"./src/App.py"}}, {"polarity", "avoid"}, {"code_changed", i == 0}});
  }
  put(proj(), "s1", "stale fact", march(1), {{"files", {"./src/app.py"}}, {"code_changed", true},
                                              {"salience", 0.2}});
  // The entry without a salience ranks as 0.5, level with `f5`, and comes first because it was
  // stored first. `s1` and `f2` tie at 0.2 in the same way.
  for (int i = 0; i < 9; ++i) {
    put(proj(), "f" + std::to_string(i), "fact " + std::to_string(i), march(1),
        {{"files", {"./lib/app.py.bak"}}, {"salience", i == 4 ? kAbsent : Json(0.1 * i)}});
  }
  put(proj(), "none", "mentions app.py only in text", march(1));
  events(proj(), {
      {{"ev", "file_create"}, {"at", "2026-03-10T08:00:00"}, {"path", "./src/app.py"}, {"new", "x = 1"}},
      {{"ev", "file_edit"}, {"at", "2026-03-11T10:00:00"}, {"path", "./src/app.py"}, {"old", "x = 1"},
       {"new", "x = 2"}},
      {{"ev", "file_view"}, {"at", "2026-03-11T11:00:00"}, {"path", "./src/app.py"}},
      {{"ev", "file_edit"}, {"at", "2026-03-12T14:35:59"}, {"path", "./src/app.py"}, {"old", "x = 2"},
       {"new", "x = 3"}, {"symbol", "main"}},
      {{"ev", "file_edit"}, {"at", "2026-03-12T15:00:00"}, {"path", "./src/application.py"},
       {"old", "a"}, {"new", "b"}},
  });

  // Dead ends stop at 5 lines of 6 and known facts at 8 of 10, which hides `f1` and `f0`, while
  // the headings keep the full counts. Dead ends are not repeated among the known facts.
  const Json reply = engine().file_brief("ws", root_, std::string("/elsewhere/APP.PY"));
  EXPECT_EQ(reply["block"],
            "## Before touching /elsewhere/APP.PY\n"
            "⚠️ 6 DEAD END(S) — do not repeat:\n"
            "  ⚠️ dead end 0 [m:d0]\n"
            "  ⚠️ dead end 1 [m:d1]\n"
            "  ⚠️ dead end 2 [m:d2]\n"
            "  ⚠️ dead end 3 [m:d3]\n"
            "  ⚠️ dead end 4 [m:d4]\n"
            "⟳ 2 memory(ies) may be STALE (file changed since):\n"
            "  ⟳ dead end 0 [m:d0]\n"
            "  ⟳ stale fact [m:s1]\n"
            "What we know (10):\n"
            "  ▸ fact 8 [m:f8]\n"
            "  ▸ fact 7 [m:f7]\n"
            "  ▸ fact 6 [m:f6]\n"
            "  ▸ fact 4 [m:f4]\n"
            "  ▸ fact 5 [m:f5]\n"
            "  ▸ fact 3 [m:f3]\n"
            "  ▸ stale fact [m:s1]\n"
            "  ▸ fact 2 [m:f2]\n"
            "Edit history: 3 recorded edits; last 2026-03-12 14:35 :: main()");
  // 6 dead ends, 1 stale fact and 9 facts make 16; the entry that names the file only in its text
  // is not counted.
  EXPECT_EQ(reply["memories"], 16);
  EXPECT_EQ(reply["dead_ends"], 6);
  EXPECT_EQ(reply["stale"], 2);
  // The creation counts as an edit, the view does not, and `application.py` is another file.
  // Coverage counts all 5 events, whichever file they touch.
  EXPECT_EQ(reply["edits"], 3);
  EXPECT_EQ(reply["coverage"]["n"], 5);
  EXPECT_EQ(std::next(reply.begin(), 5).key(), "coverage");
}

TEST_F(FileBriefTest, NothingKnownAndRefusals) {
  events(proj(), {{{"ev", "command"}, {"at", "2026-03-10T08:00:00"}, {"cmd", "cat other.txt"}}});
  // Coverage still reports the unrelated command, so a reader can tell "nothing recorded for this
  // file" from "nothing recorded at all".
  const Json reply = engine().file_brief("ws", root_, std::string("src/main.cpp"));
  EXPECT_EQ(reply, (Json{{"block", "## Before touching src/main.cpp\n"
                                   "(no memory or recorded activity for this file yet)"},
                         {"memories", 0}, {"dead_ends", 0}, {"stale", 0}, {"edits", 0},
                         {"coverage", {{"n", 1},
                                       {"observed_from", "2026-03-10T08:00:00"},
                                       {"observed_to", "2026-03-10T08:00:00"}}}}));
  // `src/` is refused like a missing or empty path, since nothing is left after the last separator
  // to match on.
  for (const std::optional<std::string>& path :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"src/"}}) {
    EXPECT_EQ(engine().file_brief("ws", root_, path), (Json{{"error", "empty path"}}));
  }
}

}  // namespace
}  // namespace talvoreen::fact_views::test_support
