// The relevant-activity block and the activity record, byte for byte.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_digests_fixture.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::event_journal {
namespace {

using testing::as_events;
using testing::DigestTest;
using testing::ev;

class ActivityBlocks : public DigestTest {
 protected:
  // The hand-made journal of tests/fixtures/activity as the reader gives it.
  QueryResult fixture() {
    // The journal goes through a folder and query(), so the events reach the renderers in the form
    // the reader gives them and not as hand-built values.
    const std::string dir = empty_dir();
    talvoreen::testing::write_file(
        ledger_path(dir), talvoreen::testing::read_file(TALVOREEN_FIXTURES "/activity/ledger.jsonl"));
    // The limit is far above the number of events in the fixture, so none of them is held back.
    return query(dir, {.limit = 100});
  }
};

TEST_F(ActivityBlocks, RelevantActivityOfTheFixture) {
  // Steps 12 and 13 ran the same command and both failed, and only step 12 is shown; step 17 ran
  // it again with another outcome and stays. Line breaks in an output become ⏎, while the new text
  // of step 14 keeps its own.
  EXPECT_EQ(render_events_block(fixture().events),
            "## Relevant recorded activity (exact — the actual captured events)\n"
            "· [step 7] [2025-03-04 10:20] file_edit: ./src/app.py → return x + 1\n"
            "· [step 12] [2025-03-04 10:22] test_run: `pytest tests/test_app.py -q` [failed] → "
            "1 failed⏎E assert 2 == 3\n"
            "· [step 14] [2025-03-04 10:25] file_create: ./notes.md → line one\nline two\n"
            "· [step 15] [2025-03-04 10:26] file_view: ./README.md\n"
            "· [step 16] [2025-03-04 10:27] tool: TodoWrite\n"
            "· [step 17] [2025-03-04 10:29] test_run: `pytest tests/test_app.py -q` [ok] → "
            "1 passed");
}

TEST_F(ActivityBlocks, ActivityRecordOfTheFixture) {
  // The record repeats nothing but also leaves nothing out: step 13 has its line here. It marks a
  // failure but not a success, shows no outputs, and writes the new text on one line. Step 16 has
  // neither command nor path, so its line ends after the kind.
  EXPECT_EQ(render_block(fixture().events, Json{{"n", 7}}),
            "## Activity record (exact, parsed from tool calls)\n"
            "· [step 7 · 2025-03-04 10:20] edited ./src/app.py :: handler()\n"
            "    - removed: return x\n"
            "    + added:   return x + 1⏎\n"
            "· [step 12 · 2025-03-04 10:22] $ pytest tests/test_app.py -q — FAILED\n"
            "· [step 13 · 2025-03-04 10:22] $ pytest tests/test_app.py -q — FAILED\n"
            "· [step 14 · 2025-03-04 10:25] created ./notes.md\n"
            "    + added:   line one⏎line two\n"
            "· [step 15 · 2025-03-04 10:26] file_view ./README.md\n"
            "· [step 16 · 2025-03-04 10:27] tool \n"
            "· [step 17 · 2025-03-04 10:29] $ pytest tests/test_app.py -q");
}

TEST(ActivityBlocksEmpty, NothingOrTheNotSeenLine) {
  // The two renderers differ when there are no events: this one gives an empty text, so a caller
  // adds no heading, while the other says what was looked at.
  EXPECT_EQ(render_events_block({}), "");
  // Bounds that are absent print as None, just as the null bound in the next call does.
  EXPECT_EQ(render_block({}, Json{{"n", 0}}),
            "(no matching events in captured activity None → None — 0 events observed; capture "
            "may have gaps, so this is 'not seen', not 'never happened')");
  EXPECT_EQ(render_block({}, Json{{"n", 12},
                                  {"observed_from", "2025-03-04T10:20:05"},
                                  {"observed_to", nullptr}}),
            "(no matching events in captured activity 2025-03-04T10:20:05 → None — 12 events "
            "observed; capture may have gaps, so this is 'not seen', not 'never happened')");
  // A missing count reads as 0, but one of the wrong type is an error and is not passed over.
  EXPECT_NE(render_block({}, Json::object()).find("None → None — 0 events"), std::string::npos);
  EXPECT_THROW(render_block({}, Json{{"n", "many"}}), TypeError);
}

// One event of each table row: the relevant-activity line and the activity record's lines.
struct LineCase {
  const char* name;
  Json event;
  // The expected text without the block's heading line, which the loop cuts off before it
  // compares.
  std::string relevant;
  // May run over several lines, as an edit adds one for the removed and one for the added text.
  std::string record;
};

TEST(ActivityBlocksLines, OneEventEach) {
  // Longer than the 400 characters the relevant block keeps of a command; the record prints all
  // 450.
  const std::string cmd450(450, 'c');
  std::string result800;
  for (int i = 0; i < 100; ++i) result800 += "line " + std::to_string(i % 10) + "\n";  // 700 + 100
  // An event without a time still gets its brackets, so "[]" and "step 3 · " are intended. A null
  // outcome gives no mark, while 0 counts as failed. A kind that is absent reads "event" in the
  // relevant block, but a null one reads "None". New text loses its outer spaces there and keeps
  // them in the record. Removed text is cut at 160 characters with the line break counted as one:
  // 100 a's, the break and 59 b's.
  const LineCase cases[] = {
      {"no step, outcome unknown",
       {{"ev", "command"}, {"at", "2025-03-04T10:00:00"}, {"cmd", "make"}, {"ok", nullptr}},
       "· [2025-03-04 10:00] command: `make`",
       "· [2025-03-04 10:00] $ make"},
      {"ok true",
       ev(3, "command", {{"cmd", "make"}, {"ok", true}}),
       "· [step 3] [] command: `make` [ok]",
       "· [step 3 · ] $ make"},
      {"a long command is cut in one block only",
       ev(4, "command", {{"cmd", cmd450}, {"ok", false}}),
       "· [step 4] [] command: `" + cmd450.substr(0, 400) + "` [failed]",
       "· [step 4 · ] $ " + cmd450 + " — FAILED"},
      {"an edit with new text and output shows the new text only",
       ev(5, "file_edit", {{"path", "./a.py"}, {"new", "  y = 2  "}, {"result", "ok"}}),
       "· [step 5] [] file_edit: ./a.py → y = 2",
       "· [step 5 · ] edited ./a.py\n    + added:     y = 2  "},
      {"a multi-line output on one line, cut at 700 before the replacement",
       ev(6, "command", {{"cmd", "cat x"}, {"result", result800}}),
       "· [step 6] [] command: `cat x` → " +
           text::replace_all(result800.substr(0, 700), "\n", "⏎"),
       "· [step 6 · ] $ cat x"},
      {"no command and no path: the tool",
       ev(7, "mcp_call", {{"tool", "mcp__db__query"}}),
       "· [step 7] [] mcp_call: mcp__db__query",
       "· [step 7 · ] mcp_call "},
      {"an edit without old and new, a creation without path",
       ev(8, "file_create", {{"tool", "Write"}}),
       "· [step 8] [] file_create: Write",
       "· [step 8 · ] created ?"},
      {"a long removed text is cut at 160 on one line",
       ev(9, "file_edit", {{"path", "p"}, {"old", std::string(100, 'a') + "\n" +
                                                     std::string(100, 'b')}}),
       "· [step 9] [] file_edit: p",
       "· [step 9 · ] edited p\n    - removed: " + std::string(100, 'a') + "⏎" +
           std::string(59, 'b')},
      {"no kind at all",
       Json{{"step", 10}, {"path", "./x"}},
       "· [step 10] [] event: ./x",
       "· [step 10 · ] None ./x"},
      {"a null kind",
       Json{{"step", 11}, {"ev", nullptr}, {"cmd", "ls"}, {"ok", 0}},
       "· [step 11] [] None: `ls` [failed]",
       "· [step 11 · ] None ls"},
  };
  for (const LineCase& c : cases) {
    // Rendered one at a time, so that no case can be dropped as a duplicate of another.
    const EventList one = as_events({c.event});
    const std::string relevant = render_events_block(one);
    // The text after the first line break is everything below the heading. If there were no line
    // break, the whole text would be compared and the case would fail.
    EXPECT_EQ(relevant.substr(relevant.find('\n') + 1), c.relevant) << c.name;
    const std::string record = render_block(one, Json{{"n", 1}});
    EXPECT_EQ(record.substr(record.find('\n') + 1), c.record) << c.name;
  }
}

TEST(ActivityBlocksLines, DuplicatesShowOnceInTheRelevantBlockOnly) {
  // The first two commands agree in their first 80 characters and their outputs in the first 70,
  // and both differ only in the one after. They still count as the same event, so duplicates are
  // judged by the beginnings and not by the full texts.
  const std::string out(70, 'o');
  const EventList events = as_events({
      ev(1, "command", {{"cmd", std::string(80, 'x') + "1"}, {"result", out + "1"}}),
      ev(2, "command", {{"cmd", std::string(80, 'x') + "2"}, {"result", out + "2"}}),
      ev(3, "test_run", {{"cmd", std::string(80, 'x') + "3"}, {"result", out}}),
  });
  const std::string relevant = render_events_block(events);
  EXPECT_NE(relevant.find("[step 1]"), std::string::npos);
  EXPECT_EQ(relevant.find("[step 2]"), std::string::npos);
  // Its command and output begin in the same way too, so the kind must be part of the comparison.
  EXPECT_NE(relevant.find("[step 3]"), std::string::npos);  // another kind
  // The record is meant to be complete, so it lists the repeated event as well.
  EXPECT_NE(render_block(events, Json{{"n", 3}}).find("step 2 ·"), std::string::npos);
}

}  // namespace
}  // namespace talvoreen::event_journal
