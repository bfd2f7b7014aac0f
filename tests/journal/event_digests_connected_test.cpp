// The record connected to a question: seeds, graph links, reasoning turns, same-file history.
#include <gtest/gtest.h>

#include "common/regex.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_digests_fixture.hpp"
#include "journal/fact_links.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::event_journal {
namespace {

using talvoreen::testing::append_file;
using talvoreen::testing::read_file;
using talvoreen::testing::write_file;
using testing::ev;
using Steps = std::vector<int64_t>;

// The steps of a rendered trajectory window, in order.
Steps steps_of(const std::string& block) {
  static const Regex head(R"((?m)^\[step (\d+)\])");
  Steps out;
  for (const Regex::Match& m : head.finditer(block)) out.push_back(std::stoll(std::string(m.str(1))));
  return out;
}

// A plain command at `step` whose words no question below uses.
Json plain(int64_t step) { return ev(step, "command", {{"cmd", "run job" + std::to_string(step)}}); }

Json think(int64_t step) {
  return ev(step, "tool", {{"tool", "think"}, {"result", "pondering" + std::to_string(step)}});
}

Json edit_of(int64_t step, const std::string& path, Json more = Json::object()) {
  more["path"] = path;
  return ev(step, "file_edit", std::move(more));
}

class ConnectedRecord : public testing::DigestTest {
 protected:
  // A journal of `n` plain steps with some steps replaced.
  std::string record(int64_t n, const std::map<int64_t, Json>& special = {}) {
    std::vector<Json> lines;
    for (int64_t s = 0; s < n; ++s) {
      const auto hit = special.find(s);
      lines.push_back(hit != special.end() ? hit->second : plain(s));
    }
    return journal(lines);
  }

  static void add_edge(const std::string& dir, const std::string& src, const std::string& rel,
                       const std::string& dst, Json extra = Json::object()) {
    Json e = fact_links::new_edge(src, rel, dst, nullptr, Json{{"source", "auto-ledger"}});
    for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
    ASSERT_TRUE(fact_links::append_edge(fact_links::graph_path(dir), e));
  }

  // The hand-made record of tests/fixtures/connected: a parser fixed over two edits, a lexer
  // edited twice, an entity implemented in the lexer.
  std::string fixture() {
    const std::string dir = empty_dir();
    for (const char* name : {"ledger.jsonl", "graph.jsonl"}) {
      write_file(dir + "/" + name,
                 read_file(std::string(TALVOREEN_FIXTURES "/connected/") + name));
    }
    return dir;
  }
};

TEST_F(ConnectedRecord, WhatFixedATestOfTheFixture) {
  // Seeds: the three runs of the test (its name is a term of theirs) and the flip's two runs;
  // the reasoning turn and each seed's neighbours join them.
  EXPECT_EQ(connected_record(fixture(), "what fixed tests/test_parse.py"),
            "## Trajectory window (exact turns, in order, around the relevant steps)\n"
            "[step 0] tool: think\n"
            "    → Plan: the header parser drops the last field.\n"
            "[step 1] file_view: ./src/parse.py [ok]\n"
            "[step 2] test_run: pytest tests/test_parse.py [FAILED]\n"
            "    → 1 failed\n"
            "[step 3] file_edit: ./src/parse.py [ok]\n"
            "    → fields\n"
            "[step 4] file_edit: ./src/lexer.py [ok]\n"
            "    → TOKENS = 3\n"
            "[step 5] test_run: pytest tests/test_parse.py [FAILED]\n"
            "    → 1 failed\n"
            "[step 6] file_edit: ./src/parse.py [ok]\n"
            "    → list(fields)\n"
            "[step 7] test_run: pytest tests/test_parse.py [ok]\n"
            "    → 1 passed\n"
            "[step 8] command: git status [ok]");
}

TEST_F(ConnectedRecord, AnEntityReachesTheEditsOfItsFile) {
  // "tokenizer" is implemented in ./src/lexer.py: both lexer edits (4 and 11) are linked.
  EXPECT_EQ(steps_of(connected_record(fixture(), "how did the tokenizer change")),
            (Steps{0, 1, 4, 5, 6, 7, 8, 11}));
}

TEST_F(ConnectedRecord, ANamedStepWithItsNeighboursLinksAndReasoning) {
  const std::string dir = record(40, {{5, think(5)}, {30, think(30)}});
  add_edge(dir, "t12", "precedes", "t20");
  // Step 12 is named; the relevant events add it and the step after it.
  EXPECT_EQ(steps_of(connected_record(dir, "what happened at step 12")),
            (Steps{5, 11, 12, 13, 14, 20, 30}));
}

TEST_F(ConnectedRecord, NamedStepsBeyondTheRecordGiveNothing) {
  const std::string dir = record(40);
  EXPECT_EQ(steps_of(connected_record(dir, "show steps 3, 4 and 5")), (Steps{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(connected_record(dir, "what happened at step 100"), "");
  EXPECT_EQ(connected_record(dir, "nothing named here"), "");
  EXPECT_EQ(connected_record(empty_dir(), "what happened at step 1"), "");
}

TEST_F(ConnectedRecord, TheFirstFourFileNamesMatchPathsBySubstring) {
  // A name needs three characters before its extension ("io.py" alone is none).
  const std::string dir = record(60, {{10, edit_of(10, "./src/app/io.py")},
                                      {20, edit_of(20, "./bbb.py")},
                                      {30, edit_of(30, "./ccc.py")},
                                      {40, edit_of(40, "./ddd.py")},
                                      {50, edit_of(50, "./eee.py")}});
  EXPECT_EQ(steps_of(connected_record(dir, "compare app/io.py bbb.py ccc.py ddd.py eee.py")),
            (Steps{9, 10, 11, 19, 20, 21, 29, 30, 31, 39, 40, 41}));
}

TEST_F(ConnectedRecord, SameFileHistoryKeepsTheTwelveEarliestOfThatPath) {
  std::map<int64_t, Json> special;
  for (int64_t s = 1; s <= 30; ++s) special[s * 2] = edit_of(s * 2, "./hot.py");  // 2..60
  special[61] = ev(61, "test_run", {{"cmd", "pytest"}});  // no path: never same-file
  special[62] = ev(62, "file_view", {{"path", "./hot.py"}});  // not an edit
  const std::string dir = record(70, special);
  Steps want{9, 10, 11};  // step 10 named
  for (int64_t s = 1; s <= 12; ++s) want.push_back(s * 2);
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(steps_of(connected_record(dir, "step 10", std::nullopt)), want);
}

TEST_F(ConnectedRecord, TheCapKeepsTheLowestSteps) {
  std::map<int64_t, Json> special;
  for (int64_t s = 0; s < 60; ++s) special[s] = think(s);
  const std::string dir = record(80, special);
  const Steps got = steps_of(connected_record(dir, "what happened at step 70"));
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(got.back(), 39);
  // All of them: 60 reasoning turns, 69 to 72 around the named step and the one after it.
  EXPECT_EQ(steps_of(connected_record(dir, "step 70", std::nullopt)).size(), 64u);
  EXPECT_EQ(connected_record(dir, "step 70", 0), "");
}

TEST_F(ConnectedRecord, EditOrderFollowsThreePrecedesEdgesEachWay) {
  // A chain t25 -> t26 -> ... -> t39 through the seed t33, seeded alone by its file name (a
  // named step would also seed the step after it).
  const std::string dir = record(40, {{33, edit_of(33, "./chain.py")}});
  for (int64_t s = 25; s < 39; ++s) {
    add_edge(dir, "t" + std::to_string(s), "precedes", "t" + std::to_string(s + 1));
  }
  EXPECT_EQ(steps_of(connected_record(dir, "look at chain.py")),
            (Steps{30, 31, 32, 33, 34, 35, 36}));
}

TEST_F(ConnectedRecord, CausalEdgesLinkByCallNodeOrQuestionTerm) {
  const std::string dir = record(40, {
      {10, edit_of(10, "./src/fix.py", {{"symbol", "Handler"}})},
      {20, edit_of(20, "./src/other.py", {{"tid", "Call_X"}})},
      {25, edit_of(25, "./src/node.py")},
  });
  // Hit by the seed's call id: linked to the edit's step through its tid.
  add_edge(dir, "t30", "caused_fix", "test:pytest|t.py", {{"node", "x"}});
  // Hit by the seed's node as the journal holds it (any case): src has no tid, so the events
  // whose place equals it are linked.
  add_edge(dir, "./src/node.py", "caused_break", "cmd:make", {{"node", "Handler"}});
  // Hit by a question term in the run signature; the stored src is case-folded and so never
  // matches the call id Call_X.
  add_edge(dir, "Call_X", "caused_fix", "test:pytest|tests/test_widget.py", {{"node", "y"}});
  EXPECT_EQ(steps_of(connected_record(dir, "look at src/fix.py and tests/test_widget.py")),
            (Steps{9, 10, 11, 25}));
  EXPECT_EQ(steps_of(connected_record(dir, "step 30")), (Steps{29, 30, 31, 32}));
}

TEST_F(ConnectedRecord, AMalformedEdgeEndsTheGraphWalkKeepingEarlierLinks) {
  const std::string dir = record(40, {{10, edit_of(10, "./src/fix.py")}});
  add_edge(dir, "t10", "precedes", "t20");
  add_edge(dir, "t30", "caused_fix", "test:x|fix.py");  // linked: "fix.py" is a question term
  // Not a seed's call; a node that is a number cannot be compared as text.
  append_file(fact_links::graph_path(dir),
              R"({"src": "other", "rel": "caused_fix", "dst": "d", "node": 5})" "\n");
  add_edge(dir, "t35", "caused_fix", "test:y|fix.py");  // after it: never read
  // The edit-order walk comes after the edges, so t20 is not linked either.
  EXPECT_EQ(steps_of(connected_record(dir, "why fix.py")), (Steps{9, 10, 11, 30}));
  // Without the graph at all: seeds, neighbours and same-file history only.
  ASSERT_TRUE(files::remove_file(fact_links::graph_path(dir)));
  EXPECT_EQ(steps_of(connected_record(dir, "why fix.py")), (Steps{9, 10, 11}));
}

}  // namespace
}  // namespace talvoreen::event_journal
