// The net result (last standing change per file) and the story digest.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_digests_fixture.hpp"

namespace talvoreen::event_journal {
namespace {

using testing::DigestTest;
using testing::ev;

// Fields such as "ok" or "at" come in through extra. The tool, path and texts are set after it and
// so replace keys of the same name.
Json edit(int64_t step, const std::string& path, const std::string& old_text,
          const std::string& new_text, Json extra = Json::object()) {
  extra["tool"] = "Edit";
  extra["path"] = path;
  extra["old"] = old_text;
  extra["new"] = new_text;
  return ev(step, "file_edit", std::move(extra));
}

// There is no line break at the end, so each expected text adds its own.
const char* const kNetHeading =
    "## Net result (the LAST standing change per file — the record's final state of each touched "
    "file):";

class NetResultTest : public DigestTest {};

TEST_F(NetResultTest, GoldenBlock) {
  // Each file appears once, placed by the step of its last change: 2, 12, 15. The edits of
  // settings.py at 4 and 9 survive only as numbers in the note. The failed edit has an empty new
  // text and so gets a headline without a body, and the command at step 6 is no file change.
  const std::string dir = journal({
      ev(2, "file_create", {{"tool", "Write"}, {"path", "./app.py"}, {"new", "print('hi')"},
                            {"ok", true}}),
      edit(4, "./src/settings.py", "a", "TIMEOUT = 10"),
      ev(6, "command", {{"cmd", "make"}}),
      edit(9, "./src/settings.py", "TIMEOUT = 10", "TIMEOUT = 20"),
      edit(12, "./lib/x.py", "q", "", {{"ok", false}}),
      edit(15, "./src/settings.py", "TIMEOUT = 20", "TIMEOUT = 30\nRETRIES = 3"),
  });
  EXPECT_EQ(durable_changes(dir), std::string(kNetHeading) +
                                      "\n"
                                      "[step 2] ./app.py\n"
                                      "    → print('hi')\n"
                                      "[step 12] ./lib/x.py [FAILED]\n"
                                      "[step 15] ./src/settings.py (supersedes earlier edits at "
                                      "steps 4,9)\n"
                                      "    → TIMEOUT = 30\n"
                                      "      RETRIES = 3");
}

TEST_F(NetResultTest, UndoneEditsAndScaffoldingDoNotCount) {
  // Step 5 reverses step 3, so both drop out and step 1 stands again, with no note about
  // superseded steps. The texts of step 5 end in a line break that those of step 3 lack, so the
  // pairing must tolerate that difference.
  const std::string dir = journal({
      edit(1, "./a.py", "v = 0", "x = 1"),
      edit(3, "./a.py", "x = 1", "x = 2"),
      edit(5, "./a.py", "x = 2\n", "x = 1\n"),  // undoes step 3
      ev(7, "file_create", {{"path", "./dbg.py"}, {"new", "p"}, {"scaffold", 1}}),
  });
  EXPECT_EQ(durable_changes(dir), std::string(kNetHeading) + "\n[step 1] ./a.py\n    → x = 1");
}

TEST_F(NetResultTest, CapKeepsTheEarliestFilesAndSupersededStepsAreCut) {
  std::vector<Json> lines;
  // Fourteen files, written to the journal latest step first.
  for (int s = 13; s >= 0; --s) {
    lines.push_back(edit(s, "./f" + std::to_string(s) + ".py", "o", "",
                         {{"at", "2025-01-01T00:00:" + std::to_string(50 - s)}}));
  }
  const std::string dir = journal(lines);
  const std::string block = durable_changes(dir);
  // Twelve files without bodies give twelve lines below the heading, and the block has no final
  // line break, so the breaks number exactly twelve.
  EXPECT_EQ(std::count(block.begin(), block.end(), '\n'), 12);
  EXPECT_NE(block.find("[step 11] ./f11.py"), std::string::npos);
  EXPECT_EQ(block.find("./f12.py"), std::string::npos);
  EXPECT_EQ(block.find("./f13.py"), std::string::npos);
  // With a cap of zero files not even the heading is left.
  EXPECT_EQ(durable_changes(dir, 800, 0), "");

  std::vector<Json> many;
  // Twelve edits of one file: step 31 stands and eleven are superseded, of which the note names
  // the first eight, 20 to 27. No old text equals the new text of another edit, so none of them
  // counts as undoing another.
  for (int s = 20; s <= 31; ++s) {
    many.push_back(edit(s, "./m.py", "o" + std::to_string(s), "n" + std::to_string(s)));
  }
  EXPECT_EQ(durable_changes(journal(many)),
            std::string(kNetHeading) +
                "\n[step 31] ./m.py (supersedes earlier edits at steps 20,21,22,23,24,25,26,27)"
                "\n    → n31");
}

TEST_F(NetResultTest, BodyIsCutByCharactersBeforeIndenting) {
  // Four characters are "éé", the line break and one more "é". Counting bytes would cut sooner,
  // since each "é" takes two in UTF-8, and counting the indent would leave no room for text.
  const std::string dir = journal({edit(0, "./a.txt", "o", "éé\néé\néé")});
  EXPECT_EQ(durable_changes(dir, 4), std::string(kNetHeading) + "\n[step 0] ./a.txt\n    → éé\n      é");
}

TEST_F(NetResultTest, NothingEditedGivesNothing) {
  EXPECT_EQ(durable_changes(empty_dir()), "");
  // A view is not a change, and an edit without a path has no file to be listed under.
  EXPECT_EQ(durable_changes(journal({ev(0, "file_view", {{"path", "./a.py"}}),
                                     ev(1, "file_edit", {{"new", "no path"}})})),
            "");
}

class StoryTest : public DigestTest {};

TEST_F(StoryTest, GoldenStory) {
  // The runs at steps 1, 4 and 7 go pass, fail, pass, which makes two transitions; the first run
  // has nothing before it to differ from. Edits 2 and 3 fall in the first gap and 6 in the second.
  // The empty thought at step 5 gets no line. The last run also supplies the closing section, its
  // output trimmed and its line break turned into a space.
  const std::string dir = journal({
      ev(0, "tool", {{"tool", "think"}, {"result", "Plan: fix the timeout."}}),
      ev(1, "test_run", {{"cmd", "pytest tests/"}, {"ok", true}}),
      edit(2, "./src/net.py", "t = 1", "t = 5"),
      edit(3, "./src/retry.py", "r = 1", "r = 2"),
      ev(4, "test_run", {{"cmd", "pytest tests/"}, {"ok", false}, {"result", "1 failed"}}),
      ev(5, "tool", {{"tool", "think"}, {"result", ""}}),
      edit(6, "./src/net.py", "t = 5", "t = 3"),
      ev(7, "test_run", {{"cmd", "pytest tests/"}, {"ok", true}, {"result", "  3 passed\nin 0.1s  "}}),
  });
  EXPECT_EQ(story_digest(dir),
            "## The record's own reasoning (all analysis turns):\n"
            "[step 0] Plan: fix the timeout.\n"
            "\n"
            "## Causal chain (outcome transitions + responsible edits):\n"
            "· [step 4] pass→fail: test:pytest|tests\n"
            "  ↳ edit(s) between the two runs: [step 2] ./src/net.py, [step 3] ./src/retry.py\n"
            "· [step 7] fail→pass: test:pytest|tests\n"
            "  ↳ edit(s) between the two runs: [step 6] ./src/net.py\n"
            "\n" +
                std::string(kNetHeading) +
                "\n"
                "[step 3] ./src/retry.py\n"
                "    → r = 2\n"
                "[step 6] ./src/net.py (supersedes earlier edits at steps 2)\n"
                "    → t = 3\n"
                "\n"
                "## Final verification: [step 7] pytest tests/ → exit ok — output tail: 3 passed "
                "in 0.1s");
}

TEST_F(StoryTest, AtMostSixReasoningTurnsCutToBodyChars) {
  std::vector<Json> lines;
  for (int s = 0; s < 10; ++s) {
    // The empty thought at step 1 does not use up one of the six places, so the sixth one shown is
    // step 6. "thought-0" has nine characters, and the limit of 8 cuts off its digit.
    lines.push_back(ev(s, "tool", {{"tool", "think"}, {"result", s == 1 ? "" : "thought-" + std::to_string(s)}}));
  }
  EXPECT_EQ(story_digest(journal(lines), 8),
            "## The record's own reasoning (all analysis turns):\n"
            "[step 0] thought-\n[step 2] thought-\n[step 3] thought-\n[step 4] thought-\n"
            "[step 5] thought-\n[step 6] thought-");
}

TEST_F(StoryTest, EditsBetweenRunsAreTheLastThreeStrictlyInside) {
  // Between the runs at 12 and 20 lie the edits at 13, 15, 17 and 19, and the last three are
  // named. The edit at step 12 shares the first run's step and does not count as between. The
  // creation at 17 has no path but still counts, shown as "?". The key "test:pytest|" has no trace
  // of the -q flag.
  const std::string dir = journal({
      ev(12, "test_run", {{"cmd", "pytest -q"}, {"ok", true}, {"tid", "run12"}}),
      edit(12, "./a.py", "o12", "n12"),
      edit(13, "./b.py", "o13", "n13"),
      edit(15, "./c.py", "o15", "n15"),
      ev(17, "file_create", {{"new", "n17"}}),
      edit(19, "./e.py", "o19", "n19"),
      ev(20, "test_run", {{"cmd", "pytest -q"}, {"ok", false}, {"tid", "run20"}}),
      edit(20, "./f.py", "o20", "n20"),  // at the earlier run's own step: not between
      ev(21, "test_run", {{"cmd", "pytest -q"}, {"ok", true}, {"tid", "run21"}}),
  });
  const std::string story = story_digest(dir);
  EXPECT_NE(story.find("· [step 20] pass→fail: test:pytest|\n"
                       "  ↳ edit(s) between the two runs: [step 15] ./c.py, [step 17] ?, "
                       "[step 19] ./e.py\n"
                       "· [step 21] fail→pass: test:pytest|\n"
                       "  ↳ no edit between the runs (previous run of this command was at [step "
                       "20])\n\n"),
            std::string::npos)
      << story;
}

TEST_F(StoryTest, FinalVerificationVerdictAndTail) {
  // Trimmed, this is 760 + 239 + 2 = 1001 characters. The last 240 are 238 of the "b", the line
  // break and "z", which is the expected tail once the break becomes a space. Trimming after the
  // cut would give a shorter tail.
  const std::string obs = "\n" + std::string(760, 'a') + std::string(239, 'b') + "\nz  ";
  struct Case {
    Json run;
    std::string want;
  };
  // A null outcome is reported as non-zero, and a run without output gets no tail. In the second
  // case the empty result gives way to obs, and the command is cut from 130 characters to 120.
  const Case cases[] = {
      {ev(3, "test_run", {{"cmd", "pytest"}, {"ok", nullptr}}),
       "## Final verification: [step 3] pytest → exit non-zero"},
      {ev(3, "test_run", {{"cmd", std::string(130, 'c')}, {"ok", false}, {"result", ""}, {"obs", obs}}),
       "## Final verification: [step 3] " + std::string(120, 'c') +
           " → exit non-zero — output tail: " + std::string(238, 'b') + " z"},
  };
  for (const Case& c : cases) {
    // The whole story is compared, so neither case may produce a causal chain. In the first, the
    // same command goes from passed to unknown, which is no transition; in the second the two
    // commands differ.
    const std::string dir = journal({ev(1, "test_run", {{"cmd", "pytest"}, {"ok", true}}), c.run});
    EXPECT_EQ(story_digest(dir), c.want);
  }
}

TEST_F(StoryTest, NothingToTellIsEmpty) {
  EXPECT_EQ(story_digest(empty_dir()), "");
  // A plain command that succeeds does not count as a verification, so it brings no closing
  // section.
  EXPECT_EQ(story_digest(journal({ev(0, "file_view", {{"path", "./a.py"}}),
                                  ev(1, "command", {{"cmd", "ls"}, {"ok", true}})})),
            "");
}

}  // namespace
}  // namespace talvoreen::event_journal
