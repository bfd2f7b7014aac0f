// Edges derived from the journal and from facts, and the reconciliation of a graph's derived
// journal edges.
#include "journal/event_links.hpp"

#include <gtest/gtest.h>

#include "journal/event_digests.hpp"
#include "journal/event_digests_fixture.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::event_links {
namespace {

using event_journal::testing::as_events;
using event_journal::testing::DigestTest;
using event_journal::testing::ev;
using Triple = std::tuple<std::string, std::string, std::string>;

// Keeps source, relation and target in list order, so a comparison pins the normalised ends and
// the order of the edges but not fields such as "id" or "created_at".
std::vector<Triple> triples(const std::vector<Json>& edges) {
  std::vector<Triple> out;
  for (const Json& e : edges) out.emplace_back(e["src"], e["rel"], e["dst"]);
  return out;
}

// Takes the fields by value and sets "at" last, so an "at" among the passed fields would be
// overwritten.
Json edit(int64_t step, const std::string& at, Json fields = Json::object()) {
  fields["at"] = at;
  return ev(step, "file_edit", std::move(fields));
}

// The default command gives all runs of a test one signature, so a change of `ok` between two of
// them counts as a flip.
Json run(int64_t step, const std::string& at, bool ok, const std::string& cmd = "pytest t.py") {
  return ev(step, "test_run", {{"at", at}, {"ok", ok}, {"cmd", cmd}});
}

// The run signature of run(); made on first use, once the journal's runner tables exist.
const std::string& sig() {
  static const std::string s = event_journal::norm_run_sig("pytest t.py");
  return s;
}

TEST(EventLinksNode, FirstSetOfSymbolPathTid) {
  // The first field that is neither empty nor null is chosen, and only then stripped. Case is
  // kept, as " T1 " gives "T1".
  const std::pair<Json, std::string> cases[] = {
      {{{"symbol", " handler "}, {"path", "a.py"}, {"tid", "t"}}, "handler"},
      {{{"symbol", ""}, {"path", " a.py"}, {"tid", "t"}}, "a.py"},
      {{{"symbol", nullptr}, {"tid", " T1 "}}, "T1"},
      {{{"symbol", "   "}, {"path", "a.py"}}, ""},  // a blank symbol is chosen
      {Json::object(), ""},
  };
  for (const auto& [e, node] : cases) EXPECT_EQ(_node(e), node) << e.dump();
}

TEST(EventLinksFlips, OneOutcomePerFlipRecord) {
  // The first run only sets the outcome to compare with. The pass at 10:01 and the failure at
  // 10:02 each differ from the run before them, so three runs give two flips.
  const auto events = as_events({run(1, "2025-03-04T10:00:00", false),
                                 run(2, "2025-03-04T10:01:00", true),
                                 run(3, "2025-03-04T10:02:00", false)});
  const std::vector<Json> got = flips_from_events(events);
  ASSERT_EQ(got.size(), 2u);
  // Comparing the dumped text also pins the order of the keys, which a comparison of single fields
  // would let through.
  EXPECT_EQ(got[0].dump(), Json({{"at", "2025-03-04T10:01:00"}, {"sig", sig()},
                                 {"from_ok", false}, {"to_ok", true}})
                               .dump());
  EXPECT_EQ(got[1]["from_ok"], true);
  EXPECT_EQ(got[1]["to_ok"], false);
}

TEST(EventLinksCausal, AttributesEachFlipToTheLastEditAtOrBeforeIt) {
  const auto events = as_events({
      run(1, "2025-03-04T10:00:00", false),
      edit(2, "2025-03-04T10:01:00", {{"tid", "call_A"}, {"path", "./a.py"}}),
      edit(3, "2025-03-04T10:02:00", {{"tid", "call_B"}, {"path", "./b.py"}, {"symbol", "f"}}),
      run(4, "2025-03-04T10:02:00", true),  // same second as the edit: counts as prior
      edit(5, "2025-03-04T10:03:00", {{"tid", "call_C"}, {"path", "./a.py"}}),
      run(6, "2025-03-04T10:02:59", false),  // before call_C in time, after it in the list
  });
  // The fix at 10:02:00 goes to call_B, made in that same second. The break at 10:02:59 goes to
  // call_B as well: call_C comes earlier in the list, but its time of 10:03:00 is after the flip.
  // Time therefore decides before list position does.
  const std::vector<Json> edges = derive_causal_edges(events);
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(triples(edges), (std::vector<Triple>{{"call_b", "caused_fix", sig()},
                                                {"call_b", "caused_break", sig()}}));
  // "src" is lower-cased for matching while "src_raw" keeps the spelling of the journal.
  EXPECT_EQ(edges[0]["src_raw"], "call_B");
  EXPECT_EQ(edges[0]["provenance"].dump(),
            R"({"source":"auto-ledger","at":"2025-03-04T10:02:00"})");
  EXPECT_EQ(edges[0]["flip"], "fix");
  // call_B has both the path "./b.py" and the symbol "f"; the symbol wins, as in _node.
  EXPECT_EQ(edges[0]["node"], "f");
  EXPECT_EQ(edges[1]["flip"], "break");
  EXPECT_TRUE(edges[0]["fact_id"].is_null());
  // The loop gathers the keys in the order they are stored, so a field that is added, lost or
  // moved fails the test.
  std::vector<std::string> keys;
  for (const auto& item : edges[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "src", "src_raw", "rel", "dst", "dst_raw",
                                            "created_at", "valid_to", "fact_id", "provenance",
                                            "flip", "node"}));
}

TEST(EventLinksCausal, EdgeCasesOfTheAttributedEdit) {
  struct Case {
    const char* name;
    std::vector<Json> events;
    std::vector<Triple> want;
  };
  // Each row isolates one reason for an edge to be missing or to get another source. A single run
  // has nothing to differ from, hence no flip. Without a tid, " ./A.py " is stripped and
  // lower-cased to "./a.py", but its leading "./" stays. In the last row the edit at step 3 has
  // neither tid nor path, so the flip gives no edge, although step 2 has the usable tid "a".
  const Case cases[] = {
      {"no edits", {run(1, "t1", false), run(2, "t2", true)}, {}},
      {"no flips", {edit(1, "t1", {{"tid", "a"}}), run(2, "t2", true)}, {}},
      {"edit one second after the flip",
       {run(1, "2025-01-01T00:00:00", false), run(2, "2025-01-01T00:00:01", true),
        edit(3, "2025-01-01T00:00:02", {{"tid", "a"}})},
       {}},
      {"two edits of one second: the later in the list",
       {run(1, "t0", false), edit(2, "t1", {{"tid", "a"}}), edit(3, "t1", {{"tid", "b"}}),
        run(4, "t2", true)},
       {{"b", "caused_fix", sig()}}},
      {"no tid: the stripped path stands for it",
       {run(1, "t0", false), edit(2, "t1", {{"tid", nullptr}, {"path", " ./A.py "}}),
        run(3, "t2", true)},
       {{"./a.py", "caused_fix", sig()}}},
      {"last edit names nothing: no earlier edit is tried",
       {run(1, "t0", false), edit(2, "t1", {{"tid", "a"}}), edit(3, "t1", {{"tid", ""}}),
        run(4, "t2", true)},
       {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(triples(derive_causal_edges(as_events(c.events))), c.want) << c.name;
  }
}

TEST(EventLinksCausal, FlipWithoutATimeOnlyTakesEditsWithoutOne) {
  // A flip has no "at" when its run has none; an edit with a time then never counts as prior.
  Json early = run(1, "", false);
  Json late = run(3, "", true);
  // run() writes "at" in every case, so the key has to be erased to get a run without a time. The
  // edit further down keeps its "at" as an empty string, and the two still match.
  early.erase("at");
  late.erase("at");
  EXPECT_TRUE(derive_causal_edges(as_events({early, edit(2, "t1", {{"tid", "a"}}), late})).empty());
  Json timeless = edit(2, "", {{"tid", "a"}});
  const auto edges = derive_causal_edges(as_events({early, timeless, late}));
  ASSERT_EQ(edges.size(), 1u);
  // The missing time of the flip shows up as an empty string here, whereas a precedes edge records
  // null for a later edit without "at".
  EXPECT_EQ(edges[0]["provenance"]["at"], "");
}

TEST(EventLinksCausal, CallerProvenanceAndFactId) {
  const auto events = as_events({run(1, "t0", false), edit(2, "t1", {{"tid", "a"}}),
                                 run(3, "t2", true)});
  // The given provenance replaces the default one, so the source is "mine" and the extra key "x"
  // survives.
  const auto edges =
      derive_causal_edges(events, "f1", Json{{"at", "old"}, {"source", "mine"}, {"x", 1}});
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0]["fact_id"], "f1");
  // "at" keeps its place and takes the flip's time.
  EXPECT_EQ(edges[0]["provenance"].dump(), R"({"at":"t2","source":"mine","x":1})");
}

TEST(EventLinksPrecedes, ChainsSuccessiveEditsOfOneKey) {
  // The chain key is the symbol when there is one and the path otherwise. For "./x.py" the chain
  // runs a, b, c: the view at step 5 is passed over, while the creation at step 6 counts as an
  // edit. Step 9 touches the same file but has the key "other", so it links to nothing.
  const auto events = as_events({
      edit(1, "t1", {{"tid", "a"}, {"path", "./x.py"}}),
      edit(2, "t2", {{"tid", "a"}, {"path", "./x.py"}}),  // the same call: no edge
      edit(3, "t3", {{"tid", nullptr}, {"path", "./x.py"}}),  // no tid: skipped, chain kept
      edit(4, "t4", {{"tid", "b"}, {"path", "./x.py"}}),
      ev(5, "file_view", {{"tid", "v"}, {"path", "./x.py"}}),
      ev(6, "file_create", {{"tid", "c"}, {"path", "./x.py"}, {"at", "t6"}}),
      // the same symbol in two files is one chain; a file with and without symbol two
      edit(7, "t7", {{"tid", "s1"}, {"path", "./p.py"}, {"symbol", "run"}}),
      edit(8, "t8", {{"tid", "s2"}, {"path", "./q.py"}, {"symbol", "run"}}),
      edit(9, "t9", {{"tid", "d"}, {"path", "./x.py"}, {"symbol", "other"}}),
  });
  const auto edges = derive_precedes_edges(events);
  EXPECT_EQ(triples(edges), (std::vector<Triple>{{"a", "precedes", "b"},
                                                {"b", "precedes", "c"},
                                                {"s1", "precedes", "s2"}}));
  // "at" is the time of the later edit of the pair (t4, not t1), and "of" is the key the two edits
  // share.
  EXPECT_EQ(edges[0]["provenance"].dump(), R"({"source":"auto-ledger","at":"t4","of":"./x.py"})");
  EXPECT_EQ(edges[1]["provenance"]["at"], "t6");
  EXPECT_EQ(edges[2]["provenance"]["of"], "run");
  EXPECT_TRUE(edges[0]["fact_id"].is_null());
  Json no_at = edit(2, "", {{"tid", "z"}, {"path", "./x.py"}});
  no_at.erase("at");
  // The list is built by hand, since it pairs an event already made with one whose "at" has been
  // erased.
  const EventList pair{events[0], std::make_shared<const Json>(no_at)};
  EXPECT_TRUE(derive_precedes_edges(pair)[0]["provenance"]["at"].is_null());
}

TEST(EventLinksBridge, OneEdgePerNormalisedPair) {
  // Of the twelve combinations two remain. "Parser" and "  parser " normalise to one name, the two
  // spellings of the path to one target, and the empty entity and blank target are left out.
  const auto edges = derive_bridge_edges({"Parser", "  parser ", "", "Lexer"},
                                         {"src/parse.py", "SRC/parse.py", " "}, "f9");
  EXPECT_EQ(triples(edges), (std::vector<Triple>{{"parser", "implemented_in", "src/parse.py"},
                                                {"lexer", "implemented_in", "src/parse.py"}}));
  // Of several spellings that normalise alike, the first one met supplies the raw form.
  EXPECT_EQ(edges[0]["src_raw"], "Parser");
  EXPECT_EQ(edges[0]["fact_id"], "f9");
  EXPECT_EQ(edges[0]["provenance"].dump(), R"({"source":"auto-bridge"})");
  const auto self = derive_bridge_edges({"a.py"}, {"A.py"}, nullptr, Json{{"source", "x"}});
  ASSERT_EQ(self.size(), 1u);  // an entity equal to its target still links
  EXPECT_EQ(self[0]["provenance"].dump(), R"({"source":"x"})");
}

TEST(EventLinksCos, Table) {
  using V = std::vector<double>;
  // Vectors of unequal length, of no length or of zero norm give 0.0 instead of an error or a
  // division by zero. For (1, 2) and (2, 4) the product is 10 and the norms are √5 and √20, so the
  // result is 1.
  const std::tuple<V, V, double> cases[] = {
      {{1, 0}, {0, 1}, 0.0}, {{1, 0}, {1, 0, 0}, 0.0}, {{0, 0}, {1, 2}, 0.0},
      {{}, {}, 0.0},         {{1, 2}, {2, 4}, 1.0},    {{1, 0}, {-1, 0}, -1.0},
  };
  for (const auto& [a, b, want] : cases) EXPECT_NEAR(_cos(a, b), want, 1e-12);
}

TEST(EventLinksSummarizes, BestFiveAboveTheThreshold) {
  // Vectors at a chosen cosine with the insight's; (7, 18, 5, 1, 1) has norm 20, so its cosine is
  // exactly 7 / 20, the threshold.
  const std::vector<double> insight{1, 0, 0, 0, 0};
  // The vector has length 1 and the insight lies along the first axis, so its cosine is just the
  // first component `c`.
  const auto at_cos = [](double c) { return std::vector<double>{c, std::sqrt(1 - c * c), 0, 0, 0}; };
  const std::vector<IdVector> specifics = {
      {"ins", at_cos(1.0)},   {"f1", {7, 18, 5, 1, 1}}, {"f2", at_cos(0.34)},
      {"f3", at_cos(0.9)},    {"f4", at_cos(0.87654)},  {"f5", at_cos(0.9)},
      {"f6", at_cos(0.5)},    {"f7", at_cos(0.6)},
  };
  const auto edges = derive_summarizes_edges("ins", insight, specifics);
  std::vector<std::string> dsts;
  for (const Json& e : edges) dsts.push_back(e["dst"]);
  // "ins" is skipped despite its cosine of 1, since an insight does not summarise itself, and f2
  // falls below 0.35. Of the equal f3 and f5 the later one comes first. f1 is the sixth candidate
  // and is cut by the default limit of five.
  EXPECT_EQ(dsts, (std::vector<std::string>{"f5", "f3", "f4", "f7", "f6"}));
  // The similarity is stored to three decimals: 0.87654 becomes 0.877.
  EXPECT_EQ(edges[2]["sim"], 0.877);
  EXPECT_EQ(edges[0]["fact_id"], "ins");
  EXPECT_EQ(edges[0]["provenance"].dump(), R"({"source":"auto-insight"})");
  EXPECT_EQ(derive_summarizes_edges("ins", insight, specifics, 10).size(), 6u);  // 0.35 qualifies
  EXPECT_TRUE(derive_summarizes_edges("ins", insight, specifics, 0).empty());
}

TEST(EventLinksAll, BridgeOnlyWithEntitiesAndTargets) {
  const auto events = as_events({run(1, "t0", false),
                                 edit(2, "t1", {{"tid", "a"}, {"path", "./x.py"}}),
                                 edit(3, "t2", {{"tid", "b"}, {"path", "./x.py"}}),
                                 run(4, "t3", true)});
  // Causal edges come before precedes edges. Edit b is the last one before the pass at t3, and a
  // and b share a path. The entity "X" adds nothing as long as there are no targets; with one
  // target it gives the third edge.
  EXPECT_EQ(triples(derive_all(events, {"X"}, {})),
            (std::vector<Triple>{{"b", "caused_fix", sig()}, {"a", "precedes", "b"}}));
  EXPECT_EQ(derive_all(events, {"X"}, {"x.py"}).size(), 3u);
  // Deriving again gives the same triples in the same order.
  EXPECT_EQ(triples(derive_all(events)), triples(derive_all(events)));
}

// Works on graph files on disk, so that the tests see what reconciliation really wrote, including
// lines that are not edges.
class EventLinksReconcile : public DigestTest {
 protected:
  // Returns the edges in file order; a line that does not parse yields no entry.
  std::vector<Triple> stored(const std::string& dir) {
    std::vector<Triple> out;
    for (const auto& e : fact_links::load_graph(fact_links::graph_path(dir))) {
      out.emplace_back((*e)["src"], (*e)["rel"], (*e)["dst"]);
    }
    return out;
  }
};

TEST_F(EventLinksReconcile, AddsWhatIsMissingAndDropsWhatTheJournalNoLongerYields) {
  // This journal yields exactly two edges: a precedes b, and b caused_fix the run signature.
  const std::string dir = journal({run(0, "t0", false),
                                   edit(1, "t1", {{"tid", "a"}, {"path", "./x.py"}}),
                                   edit(2, "t2", {{"tid", "b"}, {"path", "./x.py"}}),
                                   run(3, "t3", true)});
  const std::string graph = fact_links::graph_path(dir);
  const auto ledger_edge = [](const char* src, const char* rel, const char* dst,
                              const char* source) {
    return fact_links::new_edge(src, rel, dst, nullptr, Json{{"source", source}});
  };
  // An edge is dropped only if its source is "auto-ledger", its relation is one derived from
  // events, and the journal does not yield it. That holds for the second and third edge. The first
  // is still derived, the fourth belongs to the user, and implemented_in is not a relation of the
  // journal, so these three stay.
  ASSERT_TRUE(fact_links::append_edge(graph, ledger_edge("a", "precedes", "b", "auto-ledger")));
  ASSERT_TRUE(fact_links::append_edge(graph, ledger_edge("z", "precedes", "b", "auto-ledger")));
  ASSERT_TRUE(fact_links::append_edge(graph, ledger_edge("z", "caused_fix", "s", "auto-ledger")));
  ASSERT_TRUE(fact_links::append_edge(graph, ledger_edge("z", "precedes", "y", "user")));
  ASSERT_TRUE(fact_links::append_edge(graph, ledger_edge("p", "implemented_in", "q", "auto-ledger")));
  // A line that cannot be parsed must survive the rewrite of the file.
  talvoreen::testing::append_file(graph, "not json\n");

  const auto counts = reconcile_event_edges(dir);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->dropped, 2);
  EXPECT_EQ(counts->added, 1);
  // Kept edges hold their places and the new one goes to the end.
  EXPECT_EQ(stored(dir), (std::vector<Triple>{{"a", "precedes", "b"},
                                             {"z", "precedes", "y"},
                                             {"p", "implemented_in", "q"},
                                             {"b", "caused_fix", sig()}}));
  EXPECT_NE(talvoreen::testing::read_file(graph).find("not json\n"), std::string::npos);

  // A second run finds the graph up to date and leaves the file alone.
  const std::string before = talvoreen::testing::read_file(graph);
  const auto again = reconcile_event_edges(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dropped + again->added, 0);
  EXPECT_EQ(talvoreen::testing::read_file(graph), before);
}

TEST_F(EventLinksReconcile, AnEmptyJournalChangesNothing) {
  const std::string dir = empty_dir();
  const std::string graph = fact_links::graph_path(dir);
  // The edge has the source and relation that would get it dropped, yet an empty journal must not
  // count as proof that it is outdated. Otherwise a lost journal would wipe the derived edges.
  ASSERT_TRUE(fact_links::append_edge(
      graph, fact_links::new_edge("a", "precedes", "b", nullptr, Json{{"source", "auto-ledger"}})));
  const std::string before = talvoreen::testing::read_file(graph);
  ASSERT_TRUE(reconcile_event_edges(dir));
  EXPECT_EQ(talvoreen::testing::read_file(graph), before);
  // Nor is a graph made where there is none.
  const std::string bare = empty_dir();
  ASSERT_TRUE(reconcile_event_edges(bare));
  EXPECT_FALSE(files::exists(fact_links::graph_path(bare)));
}

}  // namespace
}  // namespace talvoreen::event_links
