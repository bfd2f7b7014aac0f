// The journal-derived edges of a project's graph, brought in step by the engine after a captured
// turn, also while other captures append edges to the same graph.
#include <set>
#include <thread>

#include "engine/engine_memory_fixture.hpp"
#include "journal/event_digests_fixture.hpp"
#include "journal/fact_links.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;
using event_journal::testing::ev;

// The step is pasted after "10:0", so it must stay between 0 and 9: step 3 gives 10:03:00, while
// 10 would give the malformed 10:010:00.
Json edit(int64_t step, const std::string& tid) {
  return ev(step, "file_edit", {{"at", "2025-05-01T10:0" + std::to_string(step) + ":00"},
                                {"tid", tid},
                                {"path", "./x.py"}});
}
// Shares the clock of edit(), so the step numbers alone place a run before or after the edits
// around it.
Json run(int64_t step, bool ok) {
  return ev(step, "test_run", {{"at", "2025-05-01T10:0" + std::to_string(step) + ":00"},
                               {"ok", ok},
                               {"cmd", "pytest t.py"}});
}

class EngineEventEdges : public MemoryEngineTest {
 protected:
  // Replaces the whole journal, one rendered line per event; an empty list leaves a journal file
  // with nothing in it.
  void journal(const std::vector<Json>& events) {
    std::string text;
    for (const Json& e : events) text += json::render_line(e);
    write_file(event_journal::ledger_path(proj_dir_), text);
  }
  std::string graph() const { return fact_links::graph_path(proj_dir_); }
  // Keeps source and relation but not the destination. A multiset, so an edge written twice shows
  // up as two entries instead of passing unnoticed.
  std::multiset<std::string> rels() const {
    std::multiset<std::string> out;
    for (const auto& e : fact_links::load_graph(graph())) {
      out.insert((*e)["src"].get<std::string>() + " " + (*e)["rel"].get<std::string>());
    }
    return out;
  }
  // The source tag decides an edge's fate: a derivation may drop a stale "auto-ledger" edge but
  // must leave one with another tag alone.
  static Json ledger_edge(const char* src, const char* rel, const char* dst,
                          const char* source = "auto-ledger") {
    return fact_links::new_edge(src, rel, dst, nullptr, Json{{"source", source}});
  }
};

// Covers two cases in turn: no journal file at all, then one without events.
TEST_F(EngineEventEdges, WithoutAJournalNothingIsWrittenNorCreated) {
  EXPECT_EQ(engine_->_derive_event_edges(proj_dir_), 0);
  journal({});
  EXPECT_EQ(engine_->_derive_event_edges(proj_dir_), 0);
  EXPECT_FALSE(files::exists(graph()));
}

TEST_F(EngineEventEdges, CountsTheEdgesAppendedAndDropsOnlyStaleJournalEdges) {
  // Failing run, edits a and b, passing run: this yields "a precedes b", and "b caused_fix"
  // because b is the last edit before the pass.
  journal({run(0, false), edit(1, "a"), edit(2, "b"), run(3, true)});
  ASSERT_TRUE(fact_links::append_edge(graph(), ledger_edge("gone", "precedes", "b")));
  ASSERT_TRUE(fact_links::append_edge(graph(), ledger_edge("kept", "precedes", "b", "auto-local")));
  ASSERT_TRUE(fact_links::append_edge(graph(), ledger_edge("A", "precedes", "B")));  // held already
  EXPECT_EQ(engine_->_derive_event_edges(proj_dir_), 1);  // b caused_fix; a precedes b was there
  EXPECT_EQ(rels(), (std::multiset<std::string>{"kept precedes", "a precedes", "b caused_fix"}));
  // A second derivation from the same journal must leave the file identical byte for byte.
  const std::string before = read_file(graph());
  EXPECT_EQ(engine_->_derive_event_edges(proj_dir_), 0);
  EXPECT_EQ(read_file(graph()), before);
}

TEST_F(EngineEventEdges, AGraphThatCannotBeWrittenGivesZero) {
  journal({run(0, false), edit(1, "a"), run(2, true)});
  // A directory at the graph's path makes writing a file there fail, though the journal does yield
  // an edge.
  std::filesystem::create_directories(graph());
  EXPECT_EQ(engine_->_derive_event_edges(proj_dir_), 0);
}

TEST_F(EngineEventEdges, RewritesNeverLoseEdgesThatCapturesAppendMeanwhile) {
  journal({run(0, false), edit(1, "a"), edit(2, "b"), run(3, true)});
  constexpr int kWriters = 3, kEach = 15;
  std::atomic<bool> done{false};
  std::thread deriver([&] {
    // Each round leaves a stale edge behind, so each derivation rewrites the whole file.
    while (!done) {
      fact_links::append_edge(graph(), ledger_edge("stale", "precedes", "z"));
      engine_->_derive_event_edges(proj_dir_);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Unique per writer and round, such as w2n14, so no two captures share a fact or an edge.
        const std::string tag = "w" + std::to_string(w) + "n" + std::to_string(i);
        std::vector<Json> c = {Json{{"text", "fact " + tag + "alpha " + tag + "beta"},
                                    {"relations", {{{"src", "ent" + tag}, {"dst", "other"}}}}}};
        engine_->ingest_candidates("ws", root_, c);
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so rewrites go on for as long as edges are being
  // appended.
  done = true;
  deriver.join();
  // Runs with no other thread active, so the checks below hold even if the deriver never completed
  // a round.
  engine_->_derive_event_edges(proj_dir_);
  const auto got = rels();
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      const std::string tag = "w" + std::to_string(w) + "n" + std::to_string(i);
      // Zero would mean a rewrite lost the edge, two that it was duplicated.
      EXPECT_EQ(got.count("ent" + tag + " related_to"), 1u) << tag;
    }
  }
  EXPECT_EQ(got.count("stale precedes"), 0u);
  EXPECT_EQ(got.count("b caused_fix"), 1u);
}

}  // namespace
}  // namespace talvoreen::daemon
