// Step numbers named in a text, the window of events around anchors, and its rendering.
#include <gtest/gtest.h>

#include "journal/event_digests.hpp"
#include "journal/event_digests_fixture.hpp"
#include "journal/event_digests_util.hpp"
#include "support/pattern_starts.hpp"

namespace talvoreen::event_journal {
namespace {

using testing::as_events;
using testing::DigestTest;
using testing::ev;

using Steps = std::vector<int64_t>;

// File names in a question are looked for at the head of each run of name characters only: what
// is found is what the plain pattern, tried at every character, finds.
TEST(FileFragments, FoundAsATryAtEveryStartFindsThem) {
  // The plain pattern wants three or more name characters, a dot, then one to four word
  // characters. "app.py" matches as "app" plus ".py", while "a.py" has too few characters before
  // its dot.
  const Regex plain(R"([\w/.-]{3,}\.\w{1,4})");
  // "abcde" is one character longer than the extension may be, so a match ending in it stops after
  // "abcd". The space and comma break runs of name characters, and the rest extend them.
  const std::vector<std::string> pieces = {"a", "b", "1", "_", ".", ".", "/", "-", " ", ",",
                                           "\u00e9", "py", "abcde"};
  const auto differs =
      talvoreen::testing::first_difference(digest_util::file_fragment_re(), plain, pieces, 100000, 16);
  EXPECT_FALSE(differs.has_value()) << *differs;
  // The long run has no dot, so a try at each of its million characters would scan to the end of
  // the run every time, a cost that grows with the square of the length. One try at the head keeps
  // this quick.
  EXPECT_EQ(digest_util::file_fragment_re().findall(std::string(1000000, 'a') + " app.py"),
            std::vector<std::string>{"app.py"});
}

// Counts at and beyond the list's length either way, up to the ends of the integer range.
TEST(LastN, CountsBeyondTheListAreItsLength) {
  const Steps items = {1, 2, 3};
  // A positive count takes from the end, zero means the whole list, and a negative count drops
  // that many from the front: -1 leaves {2, 3} and -3 leaves nothing. INT64_MIN has no positive
  // counterpart in int64_t, so the count can't simply be negated.
  const std::pair<int64_t, Steps> cases[] = {
      {2, {2, 3}},   {0, {1, 2, 3}}, {-1, {2, 3}},  {3, {1, 2, 3}},
      {-3, {}},      {INT64_MAX, {1, 2, 3}},        {INT64_MIN, {}},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(digest_util::last_n(items, n), want) << n;
}

TEST(StepNums, NumbersAfterStepWords) {
  // Commas, "and" and "&" carry a list on, but a hyphen does not, so "3-5" yields 3 alone. Repeats
  // are kept. The word must stand by itself with white space before the number, which rules out
  // "footsteps 3" and "step12". The twenty-digit number does not fit in int64_t and is dropped
  // without losing the 2 after it.
  const std::pair<const char*, Steps> cases[] = {
      {"What failed at step 12, and what did steps 3, 4 and 7 change?", {12, 3, 4, 7}},
      {"STEP 5 & 6", {5, 6}},
      {"step 4 then step 4", {4, 4}},
      {"steps 3-5", {3}},
      {"Steps\t8,9", {8, 9}},
      {"footsteps 3", {}},
      {"step12", {}},
      {"step 99999999999999999999 and 2", {2}},
      {"", {}},
  };
  for (const auto& [text, steps] : cases) EXPECT_EQ(step_nums(text), steps) << text;
}

class StepWindowTest : public DigestTest {
 protected:
  // The last step is included, so steps_0_to(40) writes 41 commands.
  std::string steps_0_to(int last) {
    std::vector<Json> lines;
    for (int s = 0; s <= last; ++s) lines.push_back(ev(s, "command", {{"cmd", "c" + std::to_string(s)}}));
    return journal(lines);
  }

  static Steps steps_of(const EventList& events) {
    Steps steps;
    for (const EventPtr& e : events) steps.push_back((*e)["step"].get<int64_t>());
    return steps;
  }
};

TEST_F(StepWindowTest, AnchorsRadiusAndCap) {
  const std::string dir = steps_0_to(40);
  struct Case {
    Steps anchors;
    int64_t radius;
    int64_t cap;
    Steps want;
  };
  // The wanted steps are the union of the ranges anchor ± radius, ascending and without repeats:
  // 6, 5, 5 with radius 2 give 4..8 and 3..7, hence 3..8. A radius of -1 makes the range empty.
  // The cap can cut off the anchor itself, as with anchor 20 and cap 3, and the huge radius rules
  // out walking the range number by number.
  const Case cases[] = {
      {{5}, 2, 16, {3, 4, 5, 6, 7}},
      {{6, 5, 5}, 2, 16, {3, 4, 5, 6, 7, 8}},
      {{5, 9}, 0, 16, {5, 9}},
      {{0}, 2, 16, {0, 1, 2}},
      {{40}, 3, 16, {37, 38, 39, 40}},
      {{3, 38}, 2, 6, {1, 2, 3, 4, 5, 36}},  // the lowest steps stay within the cap
      {{5}, -1, 16, {}},
      {{20}, 1000000000000, 3, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(steps_of(step_window(dir, c.anchors, c.radius, c.cap)), c.want);
  }
}

TEST_F(StepWindowTest, EmptyAnchorsReadNothing) {
  EXPECT_TRUE(step_window(empty_dir(), {}).empty());
  // Here there are anchors but no events for them to find.
  EXPECT_TRUE(step_window(empty_dir(), {1, 2}).empty());
}

TEST_F(StepWindowTest, ShowsUndoneAndScaffoldEditsAndSortsByStep) {
  // By time the order is 3, 2, 4, 5, so the result shows sorting by step. Step 2 puts back what
  // step 3 changed and step 4 is scaffolding, yet both stay in the window. The last event gives
  // its step as the text "5" and is left out, although 5 lies within radius 2 of anchor 3.
  const std::string dir = journal({
      ev(3, "file_edit", {{"at", "2025-01-01T00:00:05"}, {"path", "./a.py"}, {"old", "x = 1"},
                          {"new", "x = 2"}}),
      ev(2, "file_edit", {{"at", "2025-01-01T00:00:06"}, {"path", "./a.py"}, {"old", "x = 2"},
                          {"new", "x = 1"}}),
      ev(4, "file_create", {{"at", "2025-01-01T00:00:07"}, {"path", "./dbg.py"}, {"new", "p"},
                            {"scaffold", 1}}),
      ev(5, "command", {{"at", "2025-01-01T00:00:08"}, {"step", "5"}}),
  });
  EXPECT_EQ(steps_of(step_window(dir, {3}, 2)), (Steps{2, 3, 4}));
}

TEST(RenderStepWindow, GoldenBlock) {
  // The first event's obs is already part of its result, so no ✗ line repeats it. The failed edit
  // has no new text and shows its old text instead, with the line break in its obs turned into a
  // space. The last event has neither step nor kind and a null outcome, which gives "[event] None"
  // and no verdict.
  const EventList events = as_events({
      ev(14, "test_run",
         {{"cmd", "pytest tests/test_api.py"}, {"ok", false},
          {"result", "E   AssertionError: expected 200, got 500\ntests/test_api.py:31: AssertionError"},
          {"obs", "E   AssertionError: expected 200, got 500"}}),
      ev(15, "file_edit", {{"tool", "Edit"}, {"path", "./api.py"}, {"ok", false}, {"old", "a\nb"},
                           {"obs", "edit failed:\nno match"}}),
      ev(16, "file_view", {{"tool", "Read"}, {"path", "./api.py"}, {"ok", true}}),
      Json{{"tool", "Task"}, {"ok", nullptr}},
  });
  EXPECT_EQ(render_step_window(events),
            "## Trajectory window (exact turns, in order, around the relevant steps)\n"
            "[step 14] test_run: pytest tests/test_api.py [FAILED]\n"
            "    → E   AssertionError: expected 200, got 500\n"
            "      tests/test_api.py:31: AssertionError\n"
            "[step 15] file_edit: ./api.py [FAILED]\n"
            "    → a\n"
            "      b\n"
            "    ✗ edit failed: no match\n"
            "[step 16] file_view: ./api.py [ok]\n"
            "[event] None: Task");
  EXPECT_EQ(render_step_window({}), "");
}

TEST(RenderStepWindow, BodyAndFailureCuts) {
  const std::string obs = std::string(500, 'o');
  const EventList events = as_events({
      ev(1, "command", {{"cmd", "run"}, {"ok", false}, {"new", "é1\né2\né3"}, {"obs", obs}}),
      ev(2, "file_edit", {{"path", "./x"}, {"ok", false}, {"obs", "oops"}}),
  });
  // The limit of 4 counts characters, not bytes: "é1", the line break and "é" use it up. The ✗
  // line has its own limit of 400, so the small body limit does not shorten it.
  EXPECT_EQ(render_step_window(events, 4),
            "## Trajectory window (exact turns, in order, around the relevant steps)\n"
            "[step 1] command: run [FAILED]\n"
            "    → é1\n"
            "      é\n"
            "    ✗ " + std::string(400, 'o') + "\n"
            "[step 2] file_edit: ./x [FAILED]\n"
            "    ✗ oops");
}

}  // namespace
}  // namespace talvoreen::event_journal
