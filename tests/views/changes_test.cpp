// Recap, subject history and related entries, as golden texts over hand-made logs.
#include <gtest/gtest.h>

#include "journal/fact_links.hpp"
#include "views/views_fixture.hpp"

namespace talvoreen::fact_views::test_support {
namespace {

using ChangesTest = ViewsTest;

// Checks three views of how memory changes: the recap of a time window, the history of one
// subject, and the entries linked to a query through the graph. The tests write entries with
// chosen validity times, subjects and `supersedes` links, then compare the reply of `engine()`
// with fixed text or counts. The graph tests also append edges that name the stored entries by id,
// so an entry and its edge must agree on that id.
TEST_F(ChangesTest, RecapListsNewAndRetiredWithSuccessors) {
  put(proj(), "old1", "Port is 8080", march(2), {{"valid_to", march(12)}});
  put(proj(), "new1", "Port is 8081", march(12), {{"supersedes", "old1"}});
  put(proj(), "gone", "Forgotten fact", march(3), {{"valid_to", march(13)}});
  put(proj(), "ancient", "Old and current", march(1));
  put(proj(), "fresh", "Fresh fact", march(14, 8));
  put(user(), "u1", "User fact", march(10));
  // A successor in the other directory is not found.
  put(proj(), "xold", "Crossed", march(2), {{"valid_to", march(11)}});
  put(user(), "xnew", "Crossed again", march(11), {{"supersedes", "xold"}});

  // The window is read without regard to case or spaces and reaches back to March 8. Both parts
  // run newest first: new entries by creation time, retired ones by the time they ended, so `gone`
  // (March 13) precedes `old1` (March 12).
  const Json reply = engine().recap("ws", root_, std::string(" 7 D "));
  EXPECT_EQ(reply["block"],
            "## Memory recap since 2026-03-08\n"
            "### New (4)\n"
            "• [March 14, 2026] Fresh fact [m:fresh]\n"
            "• [March 12, 2026] Port is 8081 [m:new1]\n"
            "• [March 11, 2026] Crossed again [m:xnew]\n"
            "• [March 10, 2026] User fact [m:u1]\n"
            "### Updated or retired (3)\n"
            "▸ Forgotten fact\n"
            "▸ Port is 8080\n  → now: Port is 8081 [m:new1]\n"
            "▸ Crossed");
  EXPECT_EQ(reply["new"], 4);
  EXPECT_EQ(reply["retired"], 3);
}

TEST_F(ChangesTest, RecapWindowForms) {
  put(proj(), "a", "fact", march(14, 11));  // 25 hours before now
  struct Case {
    std::optional<std::string> since;
    std::string heading;
    int added;
  };
  // A missing or empty value means 7 days. At 25 hours old, the entry is inside `48h` but outside
  // `24h`. Text that is no count of hours, days or weeks acts as a cutoff compared as text: a bare
  // date sorts before any time on that day, `last week` sorts after the digits and finds nothing,
  // and blanks sort before them and find the entry.
  const std::vector<Case> cases = {
      {std::string("48h"), "2026-03-13", 1},  {std::string("2w"), "2026-03-01", 1},
      {std::string("7 d"), "2026-03-08", 1},  {std::nullopt, "2026-03-08", 1},
      {std::string(""), "2026-03-08", 1},     {std::string("24h"), "2026-03-14", 0},
      {std::string("2026-03-14"), "2026-03-14", 1},
      {std::string("2026-03-14T11:00:01.123Z"), "2026-03-14", 0},
      {std::string("last week"), "last week", 0}, {std::string("   "), "   ", 1},
  };
  for (const Case& c : cases) {
    const Json reply = engine().recap("ws", root_, c.since);
    const std::string block = reply["block"];
    // The heading shows only the date part of a full timestamp.
    EXPECT_EQ(block.substr(0, block.find('\n')), "## Memory recap since " + c.heading)
        << c.since.value_or("(none)");
    EXPECT_EQ(reply["new"], c.added) << c.since.value_or("(none)");
  }
  EXPECT_EQ(engine().recap("ws", root_, std::string("1d"))["block"],
            "## Memory recap since 2026-03-14\n(no memory changes in this window)");
}

TEST_F(ChangesTest, RecapCapsItsLinesButCountsAll) {
  // One more than the 30 lines the new part shows, so the remainder line must say 1.
  for (int i = 0; i < 31; ++i) put(proj(), "n" + std::to_string(i), "new", march(14));
  // The end times are a minute apart, so `r19` comes first and the 15 shown lines end at `r5`.
  // They were created on March 9, inside the default window, yet being retired they do not add to
  // the 31 new ones.
  for (int i = 0; i < 20; ++i) {
    put(proj(), "r" + std::to_string(i), "retired " + std::to_string(i), march(9),
        {{"valid_to", march(10, 10, i)}});
  }
  const Json reply = engine().recap("ws", root_);
  const std::string block = reply["block"];
  EXPECT_NE(block.find("\n… and 1 more (use search)\n### Updated or retired (20)\n"
                       "▸ retired 19\n"),
            std::string::npos);
  EXPECT_NE(block.find("▸ retired 5"), std::string::npos);
  EXPECT_EQ(block.find("▸ retired 4"), std::string::npos);
  EXPECT_EQ(reply["new"], 31);
  EXPECT_EQ(reply["retired"], 20);
}

TEST_F(ChangesTest, SubjectHistoryOldestFirstWithCurrentMarks) {
  // Subjects are matched without case or outer spaces. The entries are stored out of order, so the
  // output order has to come from the start of validity.
  put(proj(), "s2", "Use port 8081", march(5), {{"subject", "API Port "}, {"valid_to", march(9)}});
  put(proj(), "s1", " Use port 8080 ", march(2),
      {{"subject", "api port"}, {"valid_to", march(5)}, {"_uses_recent", 3}});
  put(proj(), "s3", "Use port 9000", march(9), {{"subject", "  api PORT"}});
  // With neither a creation time nor a start of validity, the start prints empty and sorts before
  // the dated ones. Having no end, it is marked current, as `s3` is, so several entries can carry
  // that mark.
  put(user(), "s4", "User port", "", {{"subject", "API PORT"}, {"valid_from", kAbsent}});
  put(proj(), "other", "Unrelated", march(2), {{"subject", "db"}});

  // The heading quotes the subject as it was asked, leading space included.
  const Json reply = engine().subject_history("ws", root_, std::string(" Api Port"));
  EXPECT_EQ(reply["block"],
            "## Evolution of ' Api Port'\n"
            "▸ [ → now] User port [m:s4]  ← CURRENT\n"
            "▸ [2026-03-02 → 2026-03-05] Use port 8080 [m:s1]\n"
            "▸ [2026-03-05 → 2026-03-09] Use port 8081 [m:s2]\n"
            "▸ [2026-03-09 → now] Use port 9000 [m:s3]  ← CURRENT");
  EXPECT_EQ(reply["n"], 4);
  ASSERT_EQ(reply["entries"].size(), 4u);
  // Index 1 is `s1`, stored with this internal field, which must not reach the caller.
  EXPECT_FALSE(reply["entries"][1].contains("_uses_recent"));
  EXPECT_EQ(reply.begin().key(), "block");
}

TEST_F(ChangesTest, SubjectHistoryRefusalAndQuotedUnknownSubjects) {
  EXPECT_EQ(engine().subject_history("ws", root_, std::string(" \t")),
            (Json{{"error", "empty subject"}}));
  EXPECT_EQ(engine().subject_history("ws", root_, std::nullopt), (Json{{"error", "empty subject"}}));
  // A single quote in the subject switches the quoting to double quotes, and a line break is
  // written as an escape, so the message stays on one line.
  EXPECT_EQ(engine().subject_history("ws", root_, std::string("it's"))["block"],
            "(no entries with subject \"it's\")");
  EXPECT_EQ(engine().subject_history("ws", root_, std::string("a\nb"))["block"],
            "(no entries with subject 'a\\nb')");
  EXPECT_EQ(engine().subject_history("ws", root_, std::string("x")),
            (Json{{"block", "(no entries with subject 'x')"}, {"n", 0}, {"entries", Json::array()}}));
}

TEST_F(ChangesTest, SubjectHistoryFoldsCaseFully) {
  // `ß` folds to `ss`, so both spellings become `strasse`; plain lower-casing would leave them
  // different.
  put(proj(), "s1", "street", march(2), {{"subject", "STRASSE"}});
  EXPECT_EQ(engine().subject_history("ws", root_, std::string("straße"))["n"], 1);
}

class RelatedTest : public ViewsTest {
 protected:
  // A failed assertion here ends only this helper, not the test that called it.
  void edge(const std::string& src, const std::string& rel, const std::string& dst,
            const std::string& fact_id) {
    Json e = fact_links::new_edge(src, rel, dst, fact_id);
    ASSERT_TRUE(fact_links::append_edge(fact_links::graph_path(proj()), e));
  }
};

TEST_F(RelatedTest, NeighboursBySalienceWithTheirHops) {
  put(proj(), "near1", "daemon uses sockets", march(1), {{"salience", 0.4}});
  put(proj(), "far1", "the run dir is a tmpfs", march(1), {{"salience", 0.9}, {"_dir", "x"}});
  put(proj(), "near2", "daemon writes logs", march(1), {{"salience", 0.4}});
  put(proj(), "gone", "retired", march(1), {{"valid_to", march(2)}});
  // The highest salience but no edge, so it must not appear: being linked decides what is listed,
  // salience only the order.
  put(proj(), "loner", "unlinked", march(1), {{"salience", 1.0}});
  edge("daemon", "uses", "sockets", "near1");
  edge("daemon", "writes", "logs", "near2");
  edge("daemon", "replaced", "pipes", "gone");
  put(proj(), "mid", "sockets live in the run dir", march(1), {{"salience", 0.3}});
  edge("sockets", "live_in", "rundir", "mid");
  // Reached from the daemon only by way of `sockets` and `rundir`, which makes this the distant
  // entry.
  edge("rundir", "mounted_on", "tmpfs", "far1");

  const Json reply = engine().related("ws", root_, "the daemon", 20);
  // The four are `far1` (0.9), `near1` and `near2` (0.4 each, in stored order) and `mid` (0.3).
  // The nearer entry does not win over the more salient one, and the retired entry is dropped
  // although its edge touches the daemon.
  ASSERT_EQ(reply["n"], 4) << reply.dump();
  EXPECT_EQ(reply["entries"][0]["id"], "far1");
  EXPECT_EQ(reply["entries"][0]["hop"], 2);
  EXPECT_EQ(reply["entries"][1]["id"], "near1");
  EXPECT_EQ(reply["entries"][1]["hop"], 1);
  EXPECT_EQ(reply["entries"][2]["id"], "near2");
  EXPECT_EQ(reply["entries"][3]["id"], "mid");
  EXPECT_FALSE(reply["entries"][0].contains("_dir"));
  EXPECT_EQ(reply["entries"][0].items().begin().key(), "id");

  // The unlinked `loner` ranks first at 1.0 but does not use up the limit, so `far1` is still
  // returned. With a limit of 0 the walk ends at `loner` and returns nothing.
  EXPECT_EQ(engine().related("ws", root_, "the daemon", 1)["n"], 1);
  // A limit of 0 stops after the first ranked entry, a neighbour or not.
  EXPECT_EQ(engine().related("ws", root_, "the daemon", 0)["n"], 0);
  EXPECT_EQ(engine().related("ws", root_, "", 20), (Json{{"entries", Json::array()}, {"n", 0}}));
  EXPECT_EQ(engine().related("ws", root_, "nothing shared", 20)["n"], 0);
}

}  // namespace
}  // namespace talvoreen::fact_views::test_support
