/*
 * Exercises the resonance pipeline stage by stage and end to end: activation is seeded from a
 * question and the record, spread along steps and spine links, raised by co-edit, centrality and
 * backward-wave passes, then turned into a text profile. The passes share one ResonanceState,
 * whose step range and ordered events must be set before a pass runs. Small hand-made records make
 * the expected numbers traceable by hand, while the fixture-based tests read a ledger from a
 * temporary directory. Several checks compare the order in which steps entered the activation map
 * as well as their values.
 */
#include "journal/event_resonance.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/text.hpp"
#include "journal/resonance_test_support.hpp"
#include "support/temp_dir.hpp"
#include "journal/fact_links.hpp"

namespace talvoreen::event_journal {
namespace {

using resonance_testing::event;
using resonance_testing::fixture;
using resonance_testing::write_ledger;
using talvoreen::testing::ScopedTempDir;
using talvoreen::testing::write_file;

// Spelled out in full so that a change of wording in the rendered heading fails the tests. The
// second form, with the extra clause on repeated outputs, is expected once entropy_dedup is set.
const std::string kResonanceHeading =
    "## Resonance profile of the record (every step with content, resonant peaks in extra depth; "
    "edits later superseded are branch-labelled):";
const std::string kResonanceHeadingDedup =
    "## Resonance profile of the record (every step with content, resonant peaks in extra depth; "
    "edits later superseded are branch-labelled; repeated outputs shown once):";

// A state over hand-made events (each carrying its "step"), its range taken from them.
ResonanceState state_of(const std::vector<Json>& events) {
  // Needs at least one event, since front() and back() are read, and an integer "step" in each,
  // since at() throws on a missing key. The range is read after _step_order so that the two ends
  // are the lowest and highest step.
  ResonanceState st;
  for (const Json& e : events) st.ordered.push_back(std::make_shared<const Json>(e));
  st.ordered = _step_order(st.ordered);
  st.smin = st.ordered.front()->at("step").get<int64_t>();
  st.smax = st.ordered.back()->at("step").get<int64_t>();
  return st;
}

// Steps smin..smax, one plain event each.
ResonanceState range_state(int64_t smin, int64_t smax) {
  // smin must not exceed smax: an empty range would hand state_of no events to take its ends from.
  std::vector<Json> events;
  for (int64_t s = smin; s <= smax; ++s) events.push_back(Json{{"ev", "command"}, {"step", s}});
  return state_of(events);
}

// fields is taken by value, so the step is written to a copy; a "step" already in it would be
// overwritten.
Json at_step(int64_t step, Json fields) {
  fields["step"] = step;
  return fields;
}

// Keeps the map's iteration order, so comparing with a literal list checks the order of entry too,
// such as 10, 9, 11, 8, 12 after a spread from step 10.
std::vector<std::pair<int64_t, double>> items(const StepMap& m) { return {m.begin(), m.end()}; }

// "e x" repeated to `n` code points, non-ASCII included.
std::string long_text(size_t n, const std::string& seed = "\u00e9x") {
  // The seed must not be empty, or the loop would never end. Lengths count code points, so the
  // two-byte first character of the default seed counts as one.
  std::string out;
  while (text::length(out) < n) out += seed;
  // The last copy of the seed may overshoot: 500 from a 12-character seed takes 42 copies, 504
  // characters, and is cut back to 500.
  return text::head(out, n);
}

std::vector<std::string> lines_of(const std::string& s) { return text::split(s, "\n"); }

// =============================================================================================
// Activation

TEST(ResonancePulses, SpreadFromASingleSeed) {
  ResonanceState st = range_state(1, 20);
  // Each of the two pulses sends a x 0.5^d to steps up to 3 away, working from the activation at
  // the pulse's start. Step 9 gets 1.5 in the first pulse, then 1.5 again from step 10 plus 0.9375
  // from the other steps lit by then, 3.9375 in all. Step 10 gets back 1.96875 in the second,
  // giving 4.96875.
  st.bump(10, 3.0);
  _forward_pulses(st, {}, _spread_settings(false));
  const std::vector<std::pair<int64_t, double>> want = {
      {10, 4.96875}, {9, 3.9375},   {11, 3.9375},  {8, 2.625},   {12, 2.625},
      {7, 1.5},      {13, 1.5},     {6, 0.5625},   {14, 0.5625}, {5, 0.1875},
      {15, 0.1875},  {4, 0.046875}, {16, 0.046875}};
  // Exact comparison works because the seed and the halvings are all representable in binary; the
  // relational test below needs a tolerance.
  EXPECT_EQ(items(st.act), want);
}

TEST(ResonancePulses, RelationalSettingsDecayFasterAndPulseThrice) {
  ResonanceState one = range_state(1, 20);
  one.bump(10, 3.0);
  SpreadSettings first = _spread_settings(true);
  // Cutting the run to one pulse exposes the bare decay of 0.35 per step: 3.0 x 0.35 = 1.05 at
  // distance 1, 0.3675 at distance 2 and 0.128625 at distance 3.
  first.n_pulses = 1;
  _forward_pulses(one, {}, first);
  EXPECT_NEAR(one.act.get(9), 1.05, 1e-12);
  EXPECT_NEAR(one.act.get(12), 0.3675, 1e-12);
  EXPECT_NEAR(one.act.get(7), 0.128625, 1e-12);

  ResonanceState st = range_state(1, 20);
  st.bump(10, 3.0);
  _forward_pulses(st, {}, _spread_settings(true));
  EXPECT_NEAR(st.act.get(10), 5.844491, 5e-7);
  // Three pulses of reach 3 carry activation 9 steps at most, so steps 1 to 19 are lit from step
  // 10, while step 20, at distance 10, must not even have an entry.
  for (int64_t s = 1; s <= 19; ++s) EXPECT_GT(st.act.get(s), 0.0) << s;
  EXPECT_FALSE(st.act.contains(20));
}

TEST(ResonancePulses, SpineCarriesActivationBothWaysWithACapPerPulse) {
  ResonanceState st = range_state(1, 20);
  // Step 2 is 8 steps from the seed, beyond the reach of one pulse, so whatever it holds after the
  // first pulse came over the spine link.
  st.bump(10, 3.0);
  SpreadSettings one = _spread_settings(false);
  one.n_pulses = 1;
  _forward_pulses(st, {{2, 10}}, one);
  EXPECT_NEAR(st.act.get(2), 1.8, 1e-12);  // 3.0 x 0.6 along the spine
  // The second pulse brings step 10 1.96875 from its neighbours and 1.8 x 0.6 = 1.08 back from
  // step 2. The cap bounds the gain of one pulse and not the total, hence 3.0 + 3.0.
  _forward_pulses(st, {{2, 10}}, one);
  EXPECT_EQ(st.act.get(10), 6.0);  // its wave of 3.04875 is capped at 3.0
}

// Gives each test its own directory holding the seed ledger; tests that need other events replace
// them with write_ledger.
class ResonanceRecord : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir_ + "/ledger.jsonl", fixture("seeds.ledger.jsonl")); }
  // Builds the state by hand instead of through _resonant_activation, so that one pass can be
  // tested alone. The range 0 to 9 is fixed to suit the seed ledger; a test that writes other
  // events has to set its own.
  ResonanceState loaded() {
    QueryArgs args;
    // A limit far above the size of the record, with scaffold events kept, so that the passes see
    // the events uncut.
    args.limit = 1000000;
    args.drop_scaffold = false;
    ResonanceState st;
    st.ordered = _step_order(query(dir_, args).events);
    st.smin = 0;
    st.smax = 9;
    return st;
  }
  // Must stay declared before dir_, which is initialised from it; members are built in declaration
  // order.
  const ScopedTempDir tmp_{"resonance"};
  const std::string dir_ = tmp_.path();
};

TEST_F(ResonanceRecord, SeedsComeFromEachKindOfEvidenceInOrder) {
  ResonanceState st = loaded();
  // Step 42 is named but lies outside 0 to 9, so it must leave no entry. Step 3 shows that
  // evidence adds up: it is named, pinned as relevant and an end of both flips.
  _seed_activation(st, dir_, "what broke at step 3 in src/app.py and step 42");
  // Named step 3 (3.0); steps 3 and 4 pinned as relevant (1.6, 1.6 x 11/12); flips at 3 since 1
  // and at 6 since 3 (1.2 each end); the reasoning turn at 4 (1.0); edits of src/app.py (0.9).
  const std::vector<int64_t> order = {3, 4, 1, 6, 2, 5};
  // Keys come in order of first mention: the named step, the relevant ones, the flip ends, then
  // the edits. A reordering of the seeding stages would show here even with equal sums.
  EXPECT_EQ(st.act.keys(), order);
  EXPECT_NEAR(st.act.get(3), 3.0 + 1.6 + 1.2 + 1.2, 1e-12);
  EXPECT_NEAR(st.act.get(4), 1.6 * (1.0 - 1.0 / 12.0) + 1.0, 1e-12);
  EXPECT_NEAR(st.act.get(1), 1.2, 1e-12);
  EXPECT_NEAR(st.act.get(6), 1.2, 1e-12);
  EXPECT_NEAR(st.act.get(2), 0.9, 1e-12);
  EXPECT_NEAR(st.act.get(5), 0.9, 1e-12);
}

TEST_F(ResonanceRecord, NamedStepTwiceAndRelevanceWeightsByRank) {
  std::vector<Json> events;
  for (int i = 0; i < 30; ++i) events.push_back(event(i, "command", {{"cmd", "deploy"}}));
  write_ledger(dir_, events);
  ResonanceState st;
  st.ordered = _step_order(query(dir_, {.limit = 1000000, .drop_scaffold = false}).events);
  st.smin = 0;
  st.smax = 29;
  // Steps 0 and 2 pin 0 to 3; ten ranked events follow, the latest first (29 down to 20).
  _seed_activation(st, dir_, "steps 0 and 2 deploy, step 2 again");
  // Named once for 3.0 and first in relevance (rank 0), which earns the full 1.6. Step 2 is named
  // twice, so it gets 3.0 twice, and as rank 2 it loses 2/12 of the 1.6.
  EXPECT_NEAR(st.act.get(0), 3.0 + 1.6, 1e-12);
  EXPECT_NEAR(st.act.get(2), 3.0 + 3.0 + 1.6 * (1.0 - 2.0 / 12.0), 1e-12);
  // The four pins take ranks 0 to 3, so step 29 is rank 4, step 21 rank 12 and step 20 rank 13.
  EXPECT_NEAR(st.act.get(29), 1.6 * (1.0 - 4.0 / 12.0), 1e-12);
  // The weight has no floor at zero: 1.6 x (1 - 13/12) is about -0.133.
  EXPECT_NEAR(st.act.get(20), 1.6 * (1.0 - 13.0 / 12.0), 1e-12);  // the fourteenth subtracts
  // A bump by zero still makes an entry, and later passes and the key order can see it, so
  // presence is checked apart from the value.
  ASSERT_TRUE(st.act.contains(21));
  EXPECT_NEAR(st.act.get(21), 0.0, 1e-12);  // the thirteenth adds nothing
  EXPECT_FALSE(st.act.contains(19));
}

TEST(ResonanceQuestionFiles, TakesAtMostFourFragments) {
  // In the first case setup.cfg comes fifth and is left out. The third keeps the leading "./" but
  // not the colon after the name, and a missing question gives an empty list.
  const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> cases = {
      {"Why did src/app/main.py, utils.py, api/views.py, models.py and setup.cfg change?",
       {"src/app/main.py", "utils.py", "api/views.py", "models.py"}},
      {"a.b and x.yz are too short", {}},
      {"see ./lib/x-y.tsx: line", {"./lib/x-y.tsx"}},
      {std::nullopt, {}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(_question_files(q), want) << q.value_or("<none>");
}

TEST_F(ResonanceRecord, SpineLinksToolCallsThroughTheGraph) {
  write_file(fact_links::graph_path(dir_), fixture("seeds.graph.jsonl"));
  const ResonanceState st = loaded();
  // The expected pair (9, 2) runs backward in time, so code that uses a spine may not assume that
  // the first step is the lower one.
  const Spine spine = _spine_of(st.ordered, fact_links::load_graph(fact_links::graph_path(dir_)));
  // Folded ends find mixed-case call ids; command texts and other kinds link nothing.
  EXPECT_EQ(spine, (Spine{{2, 5}, {0, 3}, {9, 2}}));
}

TEST(ResonanceSpine, LaterEventOfACallIdWinsAndExactIdsComeFirst) {
  // Call "A" occurs at steps 1 and 3 and must resolve to 3. "B" and "b" differ only in case, and
  // the link must end at step 8, the exact match, not at 6. The second edge joins the same calls
  // under another kind, and still just one pair comes out.
  ResonanceState st = state_of({at_step(1, {{"tid", "A"}}), at_step(3, {{"tid", "A"}}),
                                at_step(6, {{"tid", "B"}}), at_step(8, {{"tid", "b"}})});
  fact_links::EdgeList graph = {
      std::make_shared<Json>(fact_links::new_edge("A", "precedes", "B")),
      std::make_shared<Json>(fact_links::new_edge("A", "other_kind", "B"))};
  // "a" finds the folded id of the later "A"; "b" is an id of its own.
  EXPECT_EQ(_spine_of(st.ordered, graph), (Spine{{3, 8}}));
}

TEST(ResonanceCoEdit, FilesEditedTogetherShareActivation) {
  // The pairs a.py and b.py at steps 3 and 5 and at 10 and 12 lie 2 apart and count; steps 5 and
  // 10 are 5 apart and do not.
  ResonanceState st = state_of({
      at_step(3, {{"ev", "file_edit"}, {"path", "a.py"}}),
      at_step(5, {{"ev", "file_create"}, {"path", "b.py"}}),
      at_step(10, {{"ev", "file_edit"}, {"path", "a.py"}}),
      at_step(12, {{"ev", "file_edit"}, {"path", "b.py"}}),
      // Five steps apart: never counted.
      at_step(20, {{"ev", "file_edit"}, {"path", "c.py"}}),
      at_step(25, {{"ev", "file_edit"}, {"path", "d.py"}}),
      at_step(30, {{"ev", "file_edit"}, {"path", "c.py"}}),
      at_step(35, {{"ev", "file_edit"}, {"path", "d.py"}}),
      // Once only: not enough.
      at_step(40, {{"ev", "file_edit"}, {"path", "e.py"}}),
      at_step(41, {{"ev", "file_edit"}, {"path", "f.py"}}),
      // A view is no edit.
      at_step(42, {{"ev", "file_view"}, {"path", "e.py"}}),
      at_step(43, {{"ev", "file_view"}, {"path", "f.py"}}),
  });
  // a.py's steps hold 1.0 + 0.5 = 1.5 and b.py's nothing, so each of b.py's two steps gains 0.4 x
  // 1.5 / 2 = 0.3. Steps 20 and 40 are bumped so that a wrongly accepted pair, c.py with d.py or
  // e.py with f.py, would show as extra entries.
  st.bump(3, 1.0);
  st.bump(10, 0.5);
  st.bump(20, 2.0);
  st.bump(40, 2.0);
  _co_edit_pass(st);
  // Pair (a.py, b.py), two co-edits, weight 0.4: b.py's steps get 0.4 x 1.5 / 2 each; a.py gets
  // 0.4 x 0 / 2, its partner's sum taken before the pair added anything.
  const std::vector<std::pair<int64_t, double>> want = {
      {3, 1.0}, {10, 0.5}, {20, 2.0}, {40, 2.0}, {5, 0.4 * 1.5 / 2}, {12, 0.4 * 1.5 / 2}};
  // The size check catches entries that the loop over the expected steps would miss.
  ASSERT_EQ(st.act.size(), want.size());
  for (const auto& [s, a] : want) EXPECT_NEAR(st.act.get(s), a, 1e-12) << s;
}

TEST(ResonanceCoEdit, PairsWithoutActivationStillCreateZeroEntries) {
  ResonanceState st = state_of({
      at_step(0, {{"ev", "file_edit"}, {"path", "x.py"}}),
      at_step(1, {{"ev", "file_edit"}, {"path", "y.py"}}),
      at_step(2, {{"ev", "file_edit"}, {"path", "x.py"}}),
      at_step(3, {{"ev", "file_edit"}, {"path", "y.py"}}),
      at_step(4, {{"ev", "file_edit"}, {"path", "x.py"}}),
  });
  // y.py's steps 1 and 3 enter before x.py's 0, 2 and 4, although x.py was edited first; the
  // comparison below fixes that order.
  _co_edit_pass(st);
  // Four co-edits within reach: weight capped at 0.6, nothing to share, entries made at 0.0.
  EXPECT_EQ(items(st.act), (std::vector<std::pair<int64_t, double>>{
                               {1, 0.0}, {3, 0.0}, {0, 0.0}, {2, 0.0}, {4, 0.0}}));
}

TEST(ResonanceEigenPrior, CentralityOfTheStepGraph) {
  ResonanceState three = range_state(0, 2);
  // Scores are scaled so that the most central step gets 0.9. Step 1 lies next to both others and
  // takes it; steps 0 and 2 are mirror images and share one lower value.
  _eigen_prior(three, {});
  EXPECT_EQ(three.act.keys(), (std::vector<int64_t>{1, 2, 0}));
  EXPECT_NEAR(three.act.get(1), 0.9, 1e-12);
  EXPECT_NEAR(three.act.get(0), 0.7588754466636795, 1e-12);
  EXPECT_NEAR(three.act.get(2), 0.7588754466636795, 1e-12);

  // Same-file links and steps no event carries.
  ResonanceState sparse = state_of(
      {at_step(0, {{"path", "a.py"}}), at_step(2, Json::object()), at_step(4, {{"path", "a.py"}})});
  // Steps 1 and 3 have no event but lie within 0 to 4, so they take part in the graph and here
  // score highest. The layout is symmetric about step 2, hence the equal pairs 0 and 4, and 1 and
  // 3.
  _eigen_prior(sparse, {});
  EXPECT_NEAR(sparse.act.get(1), 0.9, 1e-12);
  EXPECT_NEAR(sparse.act.get(3), 0.9, 1e-12);
  EXPECT_NEAR(sparse.act.get(2), 0.3879819391733687, 1e-12);
  EXPECT_NEAR(sparse.act.get(0), 0.36270406368599206, 1e-12);
  EXPECT_NEAR(sparse.act.get(4), 0.36270406368599206, 1e-12);
}

TEST(ResonanceEigenPrior, SingleStepRecordAddsNothing) {
  // With a single step there is nothing to rank against, and even the link from 7 to itself must
  // leave both the activation and the neighbour table empty.
  ResonanceState st = range_state(7, 7);
  _eigen_prior(st, {{7, 7}});
  EXPECT_TRUE(st.act.empty());
  EXPECT_TRUE(st.neigh.empty());
}

TEST(ResonanceStandingWave, BackwardWaveReinforcesWhereItMeetsActivation) {
  std::vector<Json> events;
  // Events are placed so that events[i] is step i, which the two replacements below depend on.
  for (int64_t s = 0; s <= 40; ++s) events.push_back(at_step(s, {{"ev", "command"}}));
  events[5] = at_step(5, {{"ev", "file_edit"}, {"path", "a.py"}});
  events[30] = at_step(30, {{"ev", "test_run"}});
  ResonanceState st = state_of(events);
  // The sources at 5, 20 and 30 are at least 10 steps apart and two pulses carry 6, so none alters
  // another's peak. Step 2 is 3 away from step 5 and ends at half its source value: 2.0 x (0.125 +
  // 0.125 + 0.25) = 1.0.
  st.bump(5, 1.0);
  st.bump(2, 0.5);
  st.bump(15, -1.0);
  const std::vector<Json> flips = {
      Json{{"step", 20}, {"since_step", nullptr}, {"to", "pass"}},
      Json{{"step", 38}, {"since_step", 37}, {"to", "fail"}},  // a break adds nothing
  };
  _standing_wave(st, {}, flips);
  // A lone source m ends at m x (1 + 1.3125 / 2) after the two backward pulses.
  EXPECT_NEAR(st.back.get(5), 2.0 * 1.65625, 1e-12);   // the last edit of a.py
  EXPECT_NEAR(st.back.get(20), 1.6 * 1.65625, 1e-12);  // a fix
  EXPECT_NEAR(st.back.get(30), 1.5 * 1.65625, 1e-12);  // the final test run
  EXPECT_NEAR(st.back.get(2), 1.0, 1e-12);
  // Steps 37 and 38 are 7 and 8 away from the test run at 30, out of its reach, so an entry there
  // could only come from the break.
  EXPECT_FALSE(st.back.contains(37));
  EXPECT_FALSE(st.back.contains(38));
  // Interference: act += min(0.8 x act x back, 2.5) where the product is positive.
  EXPECT_NEAR(st.act.get(5), 1.0 + 2.5, 1e-12);
  // At step 5 the product 0.8 x 1.0 x 3.3125 = 2.65 exceeds the cap, so 2.5 is added; at step 2 it
  // is 0.4, well below it.
  EXPECT_NEAR(st.act.get(2), 0.5 + 0.8 * 0.5 * 1.0, 1e-12);
  // The fix at 20 sends a positive wave to step 15, so the product with -1.0 is negative and the
  // step stays as it was.
  EXPECT_NEAR(st.act.get(15), -1.0, 1e-12);
  // Steps 20 and 30 have a backward wave but no activation, and the pass must not create entries
  // for them.
  EXPECT_EQ(st.act.size(), 3u);
}

TEST_F(ResonanceRecord, EmptyOrStepLessRecordGivesEmptyText) {
  // A directory of its own, because SetUp has already put the seed ledger into dir_.
  const ScopedTempDir empty_tmp("resonance-empty");
  const std::string empty_dir = empty_tmp.path();
  EXPECT_EQ(resonant_record(empty_dir, "anything at step 3"), "");
  // The step is a string here, so the record has an event but no usable step number, and the
  // result must be as empty as for no record.
  write_ledger(empty_dir, {event(1, "command", {{"cmd", "ls"}, {"step", "one"}})});
  EXPECT_EQ(resonant_record(empty_dir, "anything at step 3"), "");
}

TEST_F(ResonanceRecord, ActivationRunsEveryPassAndSurvivesABrokenGraph) {
  std::filesystem::create_directory(fact_links::graph_path(dir_));  // unreadable as a file
  const std::string q = "what broke at step 3 in src/app.py";
  // The two option sets differ only in standing_wave, so any difference between their activations
  // comes from the backward wave.
  ResonantOptions no_wave;
  no_wave.relational = no_wave.induction = no_wave.eigen_prior = true;
  ResonantOptions all = no_wave;
  all.standing_wave = true;
  const auto plain = _resonant_activation(dir_, q);
  const auto without = _resonant_activation(dir_, q, no_wave);
  const auto full = _resonant_activation(dir_, q, all);
  ASSERT_TRUE(plain && without && full);
  EXPECT_EQ(plain->ordered.size(), 10u);
  EXPECT_EQ(_peak_order(plain->act).front(), 3);
  // The final test run (step 6) lies where the backward wave meets the forward activation.
  EXPECT_GT(full->act.get(6), without->act.get(6));
  // The centrality prior scores the whole range, so each step has an entry even if no seed or
  // pulse came near it.
  for (int64_t s = 0; s <= 9; ++s) EXPECT_TRUE(without->act.contains(s)) << s;
}

TEST_F(ResonanceRecord, ProfileGivesTheNamedStepExtraDepth) {
  std::vector<Json> events;
  for (int i = 0; i < 60; ++i) {
    // The result holds no newline, so each event gives exactly two lines: step s has its header at
    // 1 + 2s and its body at 2 + 2s, after the heading at 0.
    events.push_back(
        event(i, "command", {{"cmd", "run " + std::to_string(i)}, {"result", long_text(3000)}}));
  }
  write_ledger(dir_, events);
  const std::string got = resonant_record(dir_, "what happened at step 40?");
  const std::vector<std::string> lines = lines_of(got);
  ASSERT_EQ(lines.size(), 1u + 2 * 60);
  EXPECT_EQ(lines[0], kResonanceHeading);
  EXPECT_EQ(lines[1 + 2 * 40], "[step 40] command: run 40 [ok]");
  EXPECT_NE(lines[2 + 2 * 40].find("chars omitted]"), std::string::npos);
  // The 6 is the indent, arrow and space before a body; the 24 is the omission marker with its two
  // spaces, ellipses and a four-digit count.
  EXPECT_EQ(text::length(lines[2 + 2 * 40]), 6u + 843 + 517 + 24);  // a resonant peak
  EXPECT_EQ(text::length(lines[2 + 2 * 5]), 6u + 254 + 156 + 24);   // far from it
}

// =============================================================================================
// Rendering

TEST(ResonanceRender, ListsEveryStepWithMarksLabelsAndFailures) {
  // Covers the status marks: true gives [ok], false and 0 give [FAILED], null or a missing value
  // gives none. The observation is printed for false at steps 7 and 12 but not for 0 at step 9. A
  // missing "ev" prints as None, and an empty "new" prints no body.
  ResonanceState st = state_of({
      at_step(2, {{"ev", "file_edit"},
                  {"path", "src/app.py"},
                  {"ok", true},
                  {"new", "x = 1\ny = 2"},
                  {"old", "x = 0"}}),
      at_step(5, {{"ev", "file_edit"}, {"path", "src/app.py"}, {"ok", true}, {"new", "x = 3"}}),
      at_step(7, {{"ev", "test_run"},
                  {"cmd", "pytest -q tests/test_api.py"},
                  {"ok", false},
                  {"result", "E   AssertionError\nline2"},
                  {"obs", "FAILED t\nboom"}}),
      at_step(8, {{"ev", "file_edit"}, {"path", "src/app.py"}, {"ok", nullptr}, {"new", "z"}}),
      at_step(9, {{"cmd", "ls"}, {"ok", 0}, {"obs", "not shown"}}),
      at_step(10, {{"ev", "tool"}, {"tool", "think"}, {"result", "thinking"}}),
      at_step(11, {{"ev", "file_view"}, {"path", "./README.md"}, {"ok", true}, {"new", ""}}),
      at_step(12, {{"ev", "file_edit"}, {"ok", false}, {"obs", "no such file"}}),
  });
  st.bump(7, 2.0);
  // An edit's label names the next edit of the same path, not the last one: step 2 points to 5 and
  // step 5 to 8. Continued body lines are indented by six spaces, while a failure's newlines
  // become spaces so that it stays on one line.
  EXPECT_EQ(_render_profile(st, "why"),
            kResonanceHeading +
                "\n[step 2] file_edit: src/app.py [ok] [later modified at step 5]"
                "\n    \u2192 x = 1\n      y = 2"
                "\n[step 5] file_edit: src/app.py [ok] [later modified at step 8]"
                "\n    \u2192 x = 3"
                "\n[step 7] test_run: pytest -q tests/test_api.py [FAILED]"
                "\n    \u2192 E   AssertionError\n      line2"
                "\n    \u2717 FAILED t boom"
                "\n[step 8] file_edit: src/app.py"
                "\n    \u2192 z"
                "\n[step 9] None: ls [FAILED]"
                "\n[step 10] tool: think"
                "\n    \u2192 thinking"
                "\n[step 11] file_view: ./README.md [ok]"
                "\n[step 12] file_edit:  [FAILED]"
                "\n    \u2717 no such file");
}

TEST(ResonanceRender, LongSubjectsAndFailureOutputsAreCutHeadAndTail) {
  const std::string cmd = long_text(300, "c");
  const std::string obs = long_text(500, "o\n");
  // The expected text is built with _head_tail itself, so this checks the limits, 110 for the
  // subject and 200 for the failure output, and not how the cut is made.
  ResonanceState st =
      state_of({at_step(1, {{"ev", "command"}, {"cmd", cmd}, {"ok", false}, {"obs", obs}})});
  const std::vector<std::string> lines = lines_of(_render_profile(st, std::nullopt));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "[step 1] command: " + _head_tail(cmd, 110) + " [FAILED]");
  EXPECT_EQ(lines[2], "    \u2717 " + text::replace_all(_head_tail(obs, 200), "\n", " "));
}

TEST(ResonanceRender, BodyDepthFollowsThePeaks) {
  const std::string out3000 = long_text(3000);
  const std::string edit2000 = long_text(2000, "n");
  ResonanceState st = state_of({
      at_step(1, {{"ev", "command"}, {"result", out3000}}),
      at_step(2, {{"ev", "command"}, {"result", out3000}}),
      at_step(3, {{"ev", "file_edit"}, {"new", edit2000}}),
      at_step(4, {{"ev", "file_edit"}, {"new", edit2000}}),
      at_step(5, {{"ev", "file_edit"}, {"old", edit2000}, {"result", ""}}),
  });
  // Only steps 1 and 3 become peaks and get the depth of 1400; the rest get 450.
  st.bump(1, 1.0);
  st.bump(3, 2.0);
  st.bump(4, 0.0);  // zero activation is never a peak, even with the threshold at 0.0
  const std::vector<std::string> lines = lines_of(_render_profile(st, std::nullopt));
  ASSERT_EQ(lines.size(), 11u);
  // A cut in the middle leaves 40 characters of the depth unused for text: 843 + 517 = 1360 of
  // 1400, omitting 3000 - 1360 = 1640. Below the peaks it is 254 + 156 = 410 of 450, omitting
  // 2590.
  EXPECT_EQ(lines[2], "    \u2192 " + text::head(out3000, 843) +
                          " \u2026[1640 chars omitted]\u2026 " + text::tail(out3000, 517));
  EXPECT_EQ(lines[4], "    \u2192 " + text::head(out3000, 254) +
                          " \u2026[2590 chars omitted]\u2026 " + text::tail(out3000, 156));
  EXPECT_EQ(lines[6], "    \u2192 " + text::head(edit2000, 1400));  // edits keep their head
  EXPECT_EQ(lines[8], "    \u2192 " + text::head(edit2000, 450));
  EXPECT_EQ(lines[10], "    \u2192 " + text::head(edit2000, 450));  // old text, no observation
}

TEST(ResonanceRender, TiesAtTheThresholdMakeMorePeaks) {
  std::vector<Json> events;
  for (int64_t s = 0; s < 25; ++s) events.push_back(at_step(s, {{"new", long_text(2000)}}));
  ResonanceState st = state_of(events);
  // The threshold is the 14th highest value, 5.0, and a step that equals it counts as a peak: 13
  // above plus 5 tied gives 18. The seven steps at 1.0 stay shallow.
  for (int64_t s = 0; s < 13; ++s) st.bump(s, 10.0 + static_cast<double>(s));
  for (int64_t s = 13; s < 18; ++s) st.bump(s, 5.0);  // 14th to 18th highest share 5.0
  for (int64_t s = 18; s < 25; ++s) st.bump(s, 1.0);
  const std::vector<std::string> lines = lines_of(_render_profile(st, std::nullopt));
  size_t deep = 0;
  // Bodies sit at the even indices from 2 on, since each step prints a header and a one-line body.
  for (size_t i = 2; i < lines.size(); i += 2) deep += text::length(lines[i]) == 6 + 1400 ? 1 : 0;
  EXPECT_EQ(deep, 18u);
}

TEST(ResonanceRender, EmptyActivationCutsEveryBodyAt450) {
  ResonanceState st = state_of({at_step(0, {{"new", long_text(600)}})});
  // With no activation there are no peaks, so the shallow cap applies. A text from "new" is cut at
  // its head with no omission marker.
  const std::string got = _render_profile(st, std::nullopt);
  EXPECT_EQ(got, kResonanceHeading + "\n[step 0] None: \n    \u2192 " + long_text(450));
}

TEST(ResonanceRender, RepeatedOutputsShownOnceWithTheFlag) {
  // Builds a fresh state for each rendering, as rendering takes the state by mutable reference and
  // can change its activation.
  const auto make = [] {
    return state_of({
        at_step(4, {{"ev", "command"}, {"cmd", "make"}, {"ok", false}, {"result", "boom"}}),
        at_step(9, {{"ev", "command"},
                    {"cmd", "make"},
                    {"ok", false},
                    {"result", "boom"},
                    {"obs", "exit 2"}}),
    });
  };
  ResonanceState plain = make();
  EXPECT_EQ(_render_profile(plain, std::nullopt),
            kResonanceHeading + "\n[step 4] command: make [FAILED]\n    \u2192 boom" +
                "\n[step 9] command: make [FAILED]\n    \u2192 boom\n    \u2717 exit 2");
  ResonanceState dedup = make();
  ResonantOptions opts;
  opts.entropy_dedup = true;
  // Only the repeated body is replaced by a pointer to step 4; the header, the failure mark and
  // step 9's own observation must still appear.
  EXPECT_EQ(_render_profile(dedup, std::nullopt, opts),
            kResonanceHeadingDedup + "\n[step 4] command: make [FAILED]\n    \u2192 boom" +
                "\n[step 9] command: make [FAILED]\n    \u2192 (output identical to step 4)" +
                "\n    \u2717 exit 2");
}

TEST(ResonanceRender, QueryMatchedLinesRescueWhatTheCutLeftOut) {
  // The first line and the filler take 520 characters, past the cap of 450, so the later matching
  // lines fall outside the shown part and the first stays inside it.
  const std::string filler = long_text(500, "filler line\n");
  const std::string body = "shown retry_backoff\n" + filler +
                           "\n  the retry_backoff fix  \nretry_backoff and jitter_ms\nnothing here";
  ResonanceState st = state_of({
      at_step(1, {{"ev", "file_edit"}, {"new", body}}),
      at_step(2, {{"ev", "file_edit"}, {"new", "short retry_backoff"}}),
  });
  const std::string got = _render_profile(st, "Why was the retry_backoff and jitter_ms changed?");
  // Two lines at most per step, most hits first; lines the cut body shows are not repeated.
  const std::string rendered = text::replace_all(text::head(body, 450), "\n", "\n      ");
  // The line with both terms comes first although it is later in the body, and the other loses its
  // surrounding blanks. Step 2 is shown whole, so it has nothing to rescue.
  EXPECT_EQ(got, kResonanceHeading + "\n[step 1] file_edit: \n    \u2192 " + rendered +
                     "\n      \u22ef query-matched lines: retry_backoff and jitter_ms | "
                     "the retry_backoff fix" +
                     "\n[step 2] file_edit: \n    \u2192 short retry_backoff");

  // Terms of fewer than four characters or stop words rescue nothing.
  ResonanceState again = state_of({at_step(1, {{"ev", "file_edit"}, {"new", body}})});
  // "fix" and "the" do occur in a line that was cut off, so a missing length or stop-word filter
  // would bring that line back.
  EXPECT_EQ(_render_profile(again, "why did the agent fix it").find("query-matched"),
            std::string::npos);
}

TEST(ResonanceRender, AtMostTwelveRescuedLinesLaterStepsFirst) {
  std::vector<Json> events;
  for (int64_t s = 0; s < 13; ++s) {
    // 460 characters of padding push the marker line past the cap of 450, so every step has
    // exactly one line to rescue.
    events.push_back(
        at_step(s, {{"new", long_text(460, "pad ") + "\nmarker_word " + std::to_string(s)}}));
  }
  ResonanceState st = state_of(events);
  const std::string got = _render_profile(st, "marker_word");
  for (int64_t s = 0; s < 13; ++s) {
    // The newline or end of text after the number is needed: without it "marker_word 1" would also
    // be found in "marker_word 10". Step 12 is rendered last and has no newline after it.
    const bool placed = got.find("query-matched lines: marker_word " + std::to_string(s) + "\n") !=
                            std::string::npos ||
                        got.ends_with("query-matched lines: marker_word " + std::to_string(s));
    // Thirteen steps compete for twelve places, and the earliest, step 0, is the one that loses.
    EXPECT_EQ(placed, s != 0) << s;
  }
}

TEST(ResonanceRender, BudgetCutsAtCodePoints) {
  ResonanceState st = state_of({at_step(0, {{"new", long_text(300)}})});
  const std::string full = _render_profile(st, std::nullopt);
  ResonantOptions opts;
  // The extra 40 code points reach 17 into the body, whose text mixes one- and two-byte
  // characters, so a cut that counted bytes would give another length.
  opts.budget_chars = static_cast<int64_t>(text::length(kResonanceHeading)) + 40;
  ResonanceState again = state_of({at_step(0, {{"new", long_text(300)}})});
  const std::string cut = _render_profile(again, std::nullopt, opts);
  EXPECT_EQ(text::length(cut), static_cast<size_t>(opts.budget_chars));
  EXPECT_TRUE(full.starts_with(cut));
}

TEST(ResonanceRender, EnergyBudgetSharesDepthByActivation) {
  const std::string body = long_text(2000, "n");
  const auto make = [&body] {
    return state_of({at_step(0, {{"new", body}}), at_step(1, {{"new", body}})});
  };
  // The pool is what the budget leaves after 225 per event and a fixed 4000. It is divided by each
  // step's share of the activation, and fractions are dropped: 450 + 412.5 gives 862 and 450 +
  // 137.5 gives 587.
  ResonantOptions opts;
  opts.energy_budget = true;
  opts.budget_chars = 5000;  // pool 5000 - 2 x 225 - 4000 = 550
  ResonanceState st = make();
  st.bump(0, 3.0);
  st.bump(1, 1.0);
  std::vector<std::string> lines = lines_of(_render_profile(st, std::nullopt, opts));
  EXPECT_EQ(text::length(lines[2]), 6u + 862);  // 450 + 0.75 x 550
  EXPECT_EQ(text::length(lines[4]), 6u + 587);  // 450 + 0.25 x 550

  // A budget the events use up leaves no pool: every cap is 450, peaks included.
  std::vector<Json> many;
  // 100 events x 225 = 22500 already exceeds the budget of 20000, so even step 10, the only active
  // one, gets no more than 450.
  for (int64_t s = 0; s < 100; ++s) many.push_back(at_step(s, {{"new", body}}));
  ResonanceState crowd = state_of(many);
  crowd.bump(10, 9.0);
  opts.budget_chars = 20000;
  lines = lines_of(_render_profile(crowd, std::nullopt, opts));
  // The budget also cuts the finished text, so the line of step 10 must be known to exist before
  // it is indexed.
  ASSERT_GT(lines.size(), 2u + 2 * 10);
  EXPECT_EQ(text::length(lines[2 + 2 * 10]), 6u + 450);
}

TEST(ResonanceRender, EchoPulseLiftsStepsSharingRareTermsOfThePeaks) {
  std::vector<Json> events;
  for (int64_t s = 0; s < 30; ++s)
    events.push_back(at_step(s, {{"cmd", "step " + std::to_string(s)}}));
  events[10]["result"] = "zebraword found, common_term";
  events[25]["result"] = "the zebraword again";
  // Together with step 10 this puts the term in five steps, over the limit of 3. Were it taken as
  // rare, steps 3 to 6 would gain entries.
  for (int64_t s : {3, 4, 5, 6}) events[s]["result"] = "common_term";
  ResonanceState st = state_of(events);
  st.bump(10, 5.0);
  ResonantOptions opts;
  opts.pulse_echo = true;
  // Called for its effect on st.act; the text is not used. The echo first gives step 25 its 0.5,
  // then one pulse spreads 0.5 and 0.25 of each value to distances 1 and 2. Steps 9 and 11 would
  // get 2.5 from step 10 but are held at 2.0, while steps 24 and 26 get the plain 0.25.
  _render_profile(st, std::nullopt, opts);
  // "zebraword" is rare (2 steps); "common_term" is in 5 steps, above max(3, 30 / 12).
  const std::vector<std::pair<int64_t, double>> want = {
      {10, 5.0},  {25, 0.5},  {9, 2.0},   {11, 2.0},   {8, 1.25},
      {12, 1.25}, {24, 0.25}, {26, 0.25}, {23, 0.125}, {27, 0.125}};
  EXPECT_EQ(items(st.act), want);
}

}  // namespace
}  // namespace talvoreen::event_journal
