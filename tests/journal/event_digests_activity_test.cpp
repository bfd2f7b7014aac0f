// Activity aggregates: which questions want them, and the tallies over the whole journal.
#include <gtest/gtest.h>

#include "journal/event_digests.hpp"
#include "journal/event_digests_fixture.hpp"

namespace talvoreen::event_journal {
namespace {

using testing::DigestTest;
using testing::ev;

// Kept in one place because the tests compare whole blocks, so a change of wording has to be made
// here too.
const std::string kAggregatesHeading =
    "## Record aggregates (mechanical tallies over the ENTIRE record — for how-many/how-often "
    "questions TRUST THESE COUNTS over any excerpt):";

TEST(WantsAggregates, CountingAndListingQuestions) {
  // The questions are Json so that null and a number can be asked as well; both give false and no
  // error. Letter case does not matter, and words must match as words: "accounting" contains
  // "count" but does not ask for one. "Which" needs more beside it, as in "which files changed".
  const std::pair<Json, bool> cases[] = {
      {"How many tests failed?", true},
      {"list all files that were edited", true},
      {"HOW OFTEN did it run", true},
      {"which files changed", true},
      {"what was the final diff? what changed overall", true},
      {"Show all of the commands", true},
      {"how did the config change", true},
      {"between steps 3 and 9", true},
      {"what happened at the last step", true},
      {"frequently?", true},
      {"what is the error?", false},
      {"which does it use", false},
      {"what comes next", false},
      {"the accounting module", false},
      {"", false},
      {nullptr, false},
      {0, false},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(wants_aggregates(q), want) << q.dump();
}

class ActivityTest : public DigestTest {
 protected:
  // Eight is the smallest number that gives a block, so the test that takes one away lands just
  // below the limit.
  static std::vector<Json> eight_events() {
    return {
        ev(0, "command", {{"cmd", "git status"}, {"ok", true}}),
        ev(1, "command", {{"cmd", "git diff"}, {"ok", true}}),
        ev(2, "test_run", {{"cmd", "pytest -q"}, {"ok", false}}),
        ev(3, "file_edit", {{"tool", "Edit"}, {"path", "./a.py"}, {"ok", true}}),
        ev(4, "file_view", {{"tool", "Read"}, {"path", "./a.py"}, {"ok", 1}}),
        ev(5, "command", {{"cmd", "cd /repo"}}),
        ev(6, "mcp_call", {{"tool", ""}}),
        ev(7, "", {{"tool", "  "}}),
    };
  }
};

TEST_F(ActivityTest, GoldenBlockFromEightEvents) {
  // A command counts under its first word and other events under their tool. An empty tool falls
  // back to the kind, and with both blank the name is "?". Steps 0, 1 and 3 make the 3 ok: step 4
  // has the number 1, which is not counted as true. Equal counts stay in the order of first
  // appearance. The "cd /repo" adds an action but no line for /repo.
  EXPECT_EQ(activity_aggregates(journal(eight_events())),
            kAggregatesHeading +
                "\n"
                "· actions by type: git (2 times), pytest (1 times), Edit (1 times), Read (1 "
                "times), cd (1 times), mcp_call (1 times), ? (1 times)\n"
                "· recorded outcomes: 3 ok, 1 failed\n"
                "· ./a.py — 2 interactions (step 3: Edit, step 4: Read)\n"
                "· status — 1 interactions (step 0: git)\n"
                "· diff — 1 interactions (step 1: git)\n"
                "· -q — 1 interactions (step 2: pytest)");
}

TEST_F(ActivityTest, FewerThanEightEventsGiveNothing) {
  std::vector<Json> seven = eight_events();
  seven.pop_back();
  EXPECT_EQ(activity_aggregates(journal(seven)), "");
  // A folder without a journal is treated like one with too few events.
  EXPECT_EQ(activity_aggregates(empty_dir()), "");
}

TEST_F(ActivityTest, LongFirstWordsAreCutBeforeCounting) {
  // Both words are 27 characters long and differ only in the last. Cut to 24 they are the same, so
  // they are counted together as 2; the spaces before the first are ignored.
  std::vector<Json> lines{
      ev(0, "command", {{"cmd", "  abcdefghijklmnopqrstuvwxyz1 /x"}}),
      ev(1, "command", {{"cmd", "abcdefghijklmnopqrstuvwxyz2 /y"}}),
  };
  // Six more events bring the total to the eight that are needed. Their count of 6 also puts Read
  // first, though it appears later.
  for (int s = 2; s < 8; ++s) lines.push_back(ev(s, "file_view", {{"tool", "Read"}}));
  EXPECT_EQ(activity_aggregates(journal(lines)),
            kAggregatesHeading + "\n· actions by type: Read (6 times), abcdefghijklmnopqrstuvwx (2 times)");
}

TEST_F(ActivityTest, EntitiesAreRankedCappedAndTheirTouchesCut) {
  std::vector<Json> lines;
  // Steps 0 to 14 touch one file. Only the first 12 touches are written out, and the other 3 are
  // given as a number.
  for (int s = 0; s < 15; ++s) lines.push_back(ev(s, "file_view", {{"tool", "Read"}, {"path", "./hot.py"}}));
  for (int i = 0; i < 30; ++i) {
    // Thirty names with one touch each, all tied, so they rank in the order they appear, after the
    // file with 15.
    lines.push_back(ev(15 + i, "command", {{"cmd", "touch f" + std::to_string(i)}}));
  }
  const std::string dir = journal(lines);
  const std::string block = activity_aggregates(dir);
  EXPECT_NE(block.find("\n· ./hot.py — 15 interactions (step 0: Read, step 1: Read, step 2: Read, "
                       "step 3: Read, step 4: Read, step 5: Read, step 6: Read, step 7: Read, step "
                       "8: Read, step 9: Read, step 10: Read, step 11: Read … +3 more)\n"),
            std::string::npos)
      << block;
  // Eighteen entities are listed by default: hot.py and then f0 to f16. The touch of f16 is at
  // step 15 + 16 = 31.
  EXPECT_NE(block.find("\n· f16 — 1 interactions (step 31: touch)"), std::string::npos);
  EXPECT_EQ(block.find("f17"), std::string::npos);
  // None of these events has an outcome, so the line is left out altogether and does not say 0 ok,
  // 0 failed.
  EXPECT_EQ(block.find("· recorded outcomes"), std::string::npos);

  // The second argument replaces the default number of entities. It does not change how many
  // touches are shown for each.
  const std::string two = activity_aggregates(dir, 2);
  EXPECT_TRUE(two.ends_with("+3 more)\n· f0 — 1 interactions (step 15: touch)")) << two;
}

}  // namespace
}  // namespace talvoreen::event_journal
