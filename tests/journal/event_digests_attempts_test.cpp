// The attempt tree: branches of edits and their fates.
#include <gtest/gtest.h>

#include "journal/event_digests.hpp"
#include "journal/event_digests_fixture.hpp"

namespace talvoreen::event_journal {
namespace {

using testing::DigestTest;
using testing::ev;

// Feeds small journals of edits and test runs to attempts_digest and compares the text it returns
// with exact strings. The helpers build the events, journal() writes them to a fresh directory,
// and the digest reads that directory back. Edits set where a branch begins and ends, while a
// change in a test's outcome sets its fate. An empty result means no heading either.
const std::string kAttemptsHeading = "## Attempt tree (each branch: what was tried, and its fate):";

// An empty new_text leaves the branch without a "change:" line, which the shorter expectations
// below rely on.
Json edit(int64_t step, const std::string& path, const std::string& new_text = "") {
  return ev(step, "file_edit", {{"tool", "Edit"}, {"path", path}, {"new", new_text}});
}

// The command is part of the tid, so two runs at one step, such as "make" and "pytest x/" at step
// 20, keep different ids.
Json test_run(int64_t step, bool ok, const std::string& cmd = "pytest -q") {
  return ev(step, "test_run", {{"cmd", cmd}, {"ok", ok}, {"tid", "run" + std::to_string(step) + cmd}});
}

class AttemptsTest : public DigestTest {};

TEST_F(AttemptsTest, BranchesSplitOnGapsAndOtherFiles) {
  // Steps 3 and 9 are 6 apart and share a branch, while 9 to 16 is 7 and starts a new one. The
  // gist comes from the branch's last edit, hence n9 and not n3.
  EXPECT_EQ(attempts_digest(journal({edit(3, "./a.py", "n3"), edit(9, "./a.py", "n9"),
                                     edit(16, "./a.py", "n16")})),
            kAttemptsHeading +
                "\n"
                "· steps 3-9 ./a.py -> open — superseded by a later branch on the same file\n"
                "    change: n9\n"
                "· steps 16-16 ./a.py -> open\n"
                "    change: n16");
  // Here the steps are adjacent, so it is the edit of ./b.py that splits the two ./a.py edits.
  EXPECT_EQ(attempts_digest(journal({edit(3, "./a.py"), edit(4, "./b.py"), edit(5, "./a.py")})),
            kAttemptsHeading +
                "\n"
                "· steps 3-3 ./a.py -> open — superseded by a later branch on the same file\n"
                "· steps 4-4 ./b.py -> open\n"
                "· steps 5-5 ./a.py -> open");
}

TEST_F(AttemptsTest, FateFromTheFirstFlipAtOrAfterTheBranch) {
  struct Case {
    std::vector<Json> runs;
    std::string fate;
  };
  // The edit is at step 18. A flip at 18 still counts, but one at 17 came before the change and
  // leaves the branch open. The early run at step 1 or 2 gives the later run an outcome to flip
  // from.
  const Case cases[] = {
      {{test_run(1, false), test_run(20, true)},
       "VERIFIED (test flipped to pass at step 20) — SURVIVING branch (last standing change)"},
      {{test_run(1, true), test_run(20, false)}, "FAILED (test still failing at step 20)"},
      {{test_run(1, false), test_run(18, true)},
       "VERIFIED (test flipped to pass at step 18) — SURVIVING branch (last standing change)"},
      // Two flips at one step: the failure decides, whichever came first in the journal.
      {{test_run(1, false, "make"), test_run(2, true, "pytest x/"), test_run(20, true, "make"),
        test_run(20, false, "pytest x/")},
       "FAILED (test still failing at step 20)"},
      {{test_run(1, false), test_run(17, true)}, "open"},
  };
  for (const Case& c : cases) {
    std::vector<Json> lines{edit(18, "./x.py", "done")};
    lines.insert(lines.end(), c.runs.begin(), c.runs.end());
    EXPECT_EQ(attempts_digest(journal(lines)),
              kAttemptsHeading + "\n· steps 18-18 ./x.py -> " + c.fate + "\n    change: done");
  }
}

TEST_F(AttemptsTest, OnlyFourteenBranchesAreShown) {
  std::vector<Json> lines;
  // Alternating the two files makes each of the 15 edits a branch of its own.
  for (int s = 0; s < 15; ++s) lines.push_back(edit(s, s % 2 == 0 ? "./a.py" : "./b.py"));
  const std::string block = attempts_digest(journal(lines));
  size_t shown = 0;
  for (size_t at = block.find("· steps"); at != std::string::npos; at = block.find("· steps", at + 1)) {
    ++shown;
  }
  EXPECT_EQ(shown, 14u);
  // With 14 shown and step 14 absent, the branch dropped is the latest one.
  EXPECT_EQ(block.find("steps 14-14"), std::string::npos);
}

TEST_F(AttemptsTest, ChangeGist) {
  // The newline becomes a space, so 299 x's plus that space fill the default limit of 300
  // characters and "yz" is cut. The trailing space stays in the output.
  std::string long_text(299, 'x');
  long_text.append("\nyz");
  EXPECT_EQ(attempts_digest(journal({edit(1, "./a.py", "l1\nl2"), edit(30, "./b.py", long_text)})),
            kAttemptsHeading + "\n· steps 1-1 ./a.py -> open\n    change: l1 l2\n· steps 30-30 ./b.py -> open\n"
                       "    change: " + std::string(299, 'x') + " ");
  // Passing nullopt lifts the limit, so the same text now ends in " yz".
  EXPECT_EQ(attempts_digest(journal({edit(30, "./b.py", long_text)}), std::nullopt),
            kAttemptsHeading + "\n· steps 30-30 ./b.py -> open\n    change: " + std::string(299, 'x') + " yz");
}

TEST_F(AttemptsTest, NoEditsWithAPathGiveNothing) {
  EXPECT_EQ(attempts_digest(empty_dir()), "");
  // An edit with an empty path opens no branch, and a test run alone makes none.
  EXPECT_EQ(attempts_digest(journal({ev(1, "file_edit", {{"path", ""}, {"new", "x"}}),
                                     test_run(2, true)})),
            "");
}

}  // namespace
}  // namespace talvoreen::event_journal
