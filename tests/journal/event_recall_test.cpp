/*
 * Checks how a question picks events out of a journal, and the small computations behind the
 * resonance profile. The recall tests write a journal to a temporary folder, ask a question and
 * compare the steps or tids that come back. Events whose step the question names are pinned first,
 * along with their successors; the others are ranked by the terms they share with the question,
 * where rarer terms weigh more and later times win ties. The remaining tests need no folder: they
 * drive the working state, the shortening of texts and the ordering helpers directly.
 */
#include "journal/event_recall.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/text.hpp"
#include "journal/resonance_test_support.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::event_journal {
namespace {

using resonance_testing::event;
using resonance_testing::write_ledger;

// Reads each step as an integer, so it suits only journals in which all returned events have one.
std::vector<int64_t> steps_of(const EventList& events) {
  std::vector<int64_t> out;
  for (const EventPtr& e : events) out.push_back((*e)["step"].get<int64_t>());
  return out;
}

// Tells events apart where steps repeat, which steps_of cannot do.
std::vector<std::string> tids_of(const EventList& events) {
  std::vector<std::string> out;
  for (const EventPtr& e : events) out.push_back((*e)["tid"].get<std::string>());
  return out;
}

// A journal of `n` plain commands "echo filler<i>" (steps 0 to n-1) with some commands replaced.
std::vector<Json> filler(int n) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i)
    out.push_back(event(i, "command", {{"cmd", "echo filler" + std::to_string(i)}}));
  return out;
}

class RelevantEvents : public ::testing::Test {
 protected:
  // Has to be declared before `dir_`, which is initialised from it; members are set up in the
  // order of their declaration.
  const talvoreen::testing::ScopedTempDir tmp_{"recall"};
  const std::string dir_ = tmp_.path();
};

TEST_F(RelevantEvents, MissingJournalGivesNothing) {
  const RelevantResult r = relevant_events(dir_, "why did parser.py fail", 6);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.coverage, (Json{{"n", 0}}));
}

TEST_F(RelevantEvents, NamedStepsComeFirstWithTheirSuccessors) {
  // Only steps 20 and 25 get the term parser_test.py. They score alike, so the later step 25 comes
  // before 20 in the results below.
  std::vector<Json> events = filler(30);
  events[20]["cmd"] = "pytest parser_test.py";
  events[25]["cmd"] = "vim parser_test.py";
  write_ledger(dir_, events);

  struct Case {
    std::string q;
    int64_t k;
    std::vector<int64_t> want;
  };
  // `k` limits the ranked events only. With k = 1 the third row still returns the pinned 4 and 5,
  // then 25, and leaves out 20.
  const std::vector<Case> cases = {
      // Pinned steps in step order, then the ranked ones; 12 and 13 are not ranked again.
      {"what did step 12 do to parser_test.py", 6, {12, 13, 25, 20}},
      {"steps 4 and 3: filler4", 6, {3, 4, 5}},  // each named step and its successor
      {"step 4 then step 4 parser_test.py", 1, {4, 5, 25}},
      {"step 7 filler", 0, {7, 8}},  // k = 0 keeps the pinned events only
      {"parser_test.py", 0, {}},
      {"step 99 and step 0 parser_test.py",
       6,
       {0, 1, 25, 20}},  // a step nobody carries pins nothing
  };
  for (const auto& c : cases) {
    const RelevantResult r = relevant_events(dir_, c.q, c.k);
    EXPECT_EQ(steps_of(r.events), c.want) << c.q;
    // "n" counts the events of the journal, not those returned.
    EXPECT_EQ(r.coverage["n"], 30) << c.q;
  }
}

TEST_F(RelevantEvents, ResultNeverHoldsMoreThanKPlusPinned) {
  std::vector<Json> events = filler(40);
  write_ledger(dir_, events);
  // Every event shares "echo" (weight ln 2); two are pinned.
  const RelevantResult r = relevant_events(dir_, "step 10 echo", 5);
  // Two pinned events and five ranked ones make seven; the other 33 match "echo" as well but
  // exceed `k`.
  EXPECT_EQ(r.events.size(), 7u);
  EXPECT_EQ(steps_of(r.events).at(0), 10);
  EXPECT_EQ(steps_of(r.events).at(1), 11);
}

TEST_F(RelevantEvents, OnlyTheFirstEventOfARepeatedStepIsPinnedAndTheOthersDrop) {
  // The extra fields override the step that event() sets, while the tid still follows the first
  // argument.
  std::vector<Json> events = {
      event(1, "command", {{"cmd", "make alpha"}, {"step", 7}}),
      event(2, "command", {{"cmd", "make beta"}, {"step", 7}}),
      event(3, "command", {{"cmd", "make gamma"}, {"step", 9}}),
  };
  write_ledger(dir_, events);
  const RelevantResult r = relevant_events(dir_, "at step 7 make beta", 6);
  // t1 pinned; t2 carries the pinned step and is neither pinned nor ranked; t3 ranks on "make".
  EXPECT_EQ(tids_of(r.events), (std::vector<std::string>{"t1", "t3"}));
}

TEST_F(RelevantEvents, RareTermsOutweighCommonOnes) {
  // 100 events: "alpha" in 2 of them, "beta" and "gamma" in 20 each, "every" in all.
  std::vector<Json> events;
  for (int i = 0; i < 100; ++i) {
    std::string cmd = "every " + std::to_string(i);
    if (i < 2) cmd += " alpha";
    if (i >= 50 && i < 70) cmd += " beta gamma";
    events.push_back(event(i, "command", {{"cmd", cmd}}));
  }
  write_ledger(dir_, events);
  // ln(1 + 100/2) = 3.93 beats ln 6 + ln 6 = 3.58; "every" adds ln 2 to all alike.
  const RelevantResult r = relevant_events(dir_, "alpha beta gamma every", 3);
  // t0 and t1 score alike, so the later t1 leads. The third place goes to t69, the latest of the
  // twenty events from t50 to t69 that hold "beta" and "gamma".
  EXPECT_EQ(tids_of(r.events), (std::vector<std::string>{"t1", "t0", "t69"}));

  // An event that shares only the term every event holds still ranks (weight ln 2).
  const RelevantResult common = relevant_events(dir_, "every", 2);
  EXPECT_EQ(tids_of(common.events), (std::vector<std::string>{"t99", "t98"}));
}

TEST_F(RelevantEvents, EqualScoresPutTheLaterTimeFirstThenJournalOrder) {
  std::vector<Json> events = {
      event(1, "command", {{"cmd", "deploy"}}),
      event(5, "command", {{"cmd", "deploy"}}),
      event(5, "command", {{"cmd", "deploy"}}),
      event(3, "command", {{"cmd", "deploy"}}),
  };
  // Both events made with 5 would carry the tid "t5", so the second is renamed to make their order
  // visible.
  events[2]["tid"] = "t5b";
  Json no_time = event(0, "command", {{"cmd", "deploy"}});
  no_time["at"] = "";
  no_time["tid"] = "t-none";
  events.push_back(no_time);
  write_ledger(dir_, events);
  const RelevantResult r = relevant_events(dir_, "deploy", 10);
  // t5 and t5b share score and time and stay in journal order. An event with an empty time comes
  // after all that have one.
  EXPECT_EQ(tids_of(r.events), (std::vector<std::string>{"t5", "t5b", "t3", "t1", "t-none"}));
}

TEST_F(RelevantEvents, QuestionsWithoutSharedTermsGiveNothing) {
  write_ledger(dir_, filler(5));
  for (const std::optional<std::string>& q :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{"is it ok? a b"},
        std::optional<std::string>{"unrelated words"}}) {
    const RelevantResult r = relevant_events(dir_, q, 6);
    EXPECT_TRUE(r.events.empty()) << q.value_or("<none>");
    // The count stays 5 even when nothing matches, which sets this case apart from a missing
    // journal with its count of 0.
    EXPECT_EQ(r.coverage["n"], 5);
  }
  // A named step alone is no term: "12" is too short, so nothing at all comes back.
  EXPECT_TRUE(relevant_events(dir_, "12", 6).events.empty());
}

TEST_F(RelevantEvents, ReadsTheDurableEventsAndHandsBackTheReadersRecords) {
  std::vector<Json> events = filler(6);
  events[3] = event(3, "file_edit",
                    {{"path", "./dbg.py"}, {"old", ""}, {"new", "print(x)"}, {"scaffold", 1}});
  events[4]["cmd"] = "make target";
  write_ledger(dir_, events);
  // Step 3 is a scaffold edit: the durable view has no event there, so nothing is pinned for it.
  const RelevantResult r = relevant_events(dir_, "step 3 make target", 6);
  EXPECT_EQ(steps_of(r.events), (std::vector<int64_t>{4}));

  QueryArgs args;
  args.limit = 4000;
  const QueryResult q = query(dir_, args);
  // The list holds shared pointers, so std::find compares addresses. An equal event in another
  // object would not be found.
  const auto same = std::find(q.events.begin(), q.events.end(), r.events.at(0));
  EXPECT_NE(same, q.events.end());  // the very record, not a copy
}

TEST_F(RelevantEvents, TermsComeFromTheSixTextFieldsOnly) {
  std::vector<Json> events = {
      event(1, "command", {{"tool", "zebra_tool"}, {"obs", "zebra_obs"}}),
      event(2, "file_edit", {{"path", "./a.py"}, {"symbol", "zebra_symbol"}}),
      event(3, "command", {{"result", "ZEBRA_RESULT here"}}),
      event(4, "file_edit", {{"old", "zebra_old"}, {"new", 0}}),
  };
  write_ledger(dir_, events);
  const RelevantResult r =
      relevant_events(dir_, "zebra_tool zebra_obs zebra_symbol zebra_result zebra_old", 6);
  // t1 has its words only in "tool" and "obs", which are not searched. Each of the other three
  // shares one word found in no other event, weight ln(1 + 4/1), so the later time decides.
  // "ZEBRA_RESULT" matches in spite of its case.
  EXPECT_EQ(tids_of(r.events), (std::vector<std::string>{"t4", "t3", "t2"}));
}

// =============================================================================================
// Working state of the resonance profile

ResonanceState state(int64_t smin, int64_t smax) {
  ResonanceState st;
  st.smin = smin;
  st.smax = smax;
  return st;
}

TEST(ResonanceState, BumpAddsOnlyWithinTheRecord) {
  struct Case {
    Json step;
    bool counts;
  };
  // Both ends of the range count, so 3 and 9 pass while 2 and 10 do not. Only JSON integers are
  // taken: "5", 5.0 and true are refused rather than converted.
  const std::vector<Case> cases = {
      {3, true},    {9, true},        {6, true},    {2, false},    {10, false},
      {"5", false}, {nullptr, false}, {5.0, false}, {true, false}, {Json::array({5}), false},
  };
  for (const auto& c : cases) {
    ResonanceState st = state(3, 9);
    st.bump(c.step, 1.5);
    EXPECT_EQ(st.act.size(), c.counts ? 1u : 0u) << c.step.dump();
    EXPECT_TRUE(st.back.empty());
  }
}

TEST(ResonanceState, BumpSumsWithoutClippingAndZeroStillCreates) {
  ResonanceState st = state(0, 20);
  st.bump(4, 0.0);
  st.bump(7, 1.2);
  st.bump(7, 0.9);
  // 1.2 and 0.9 add up to 2.1 with no upper limit, and the -3.0 that follows leaves -0.9 with no
  // lower one.
  EXPECT_NEAR(st.act.get(7), 2.1, 1e-12);
  st.bump(7, -3.0);
  EXPECT_NEAR(st.act.get(7), -0.9, 1e-12);
  // A bump of 0.0 still makes an entry, so the presence of a key does not mean that its value is
  // above zero.
  ASSERT_TRUE(st.act.contains(4));
  EXPECT_EQ(st.act.keys(), (std::vector<int64_t>{4, 7}));
}

TEST(ResonanceState, BackwardBumpKeepsItsOwnMap) {
  ResonanceState st = state(0, 5);
  st.bbump(Json(2), 1.0);
  st.bbump(6, 1.0);  // out of range
  st.bump(3, 2.0);
  EXPECT_EQ(st.back.keys(), (std::vector<int64_t>{2}));
  EXPECT_EQ(st.act.keys(), (std::vector<int64_t>{3}));
}

TEST(ResonanceState, AddLinksOneDirection) {
  ResonanceState st = state(0, 1);  // links check no range
  // A link from a step to itself or with a missing end leaves no trace, not even an empty row for
  // step 4.
  st._add(4, 4, 1.0);
  st._add(std::nullopt, 7, 1.0);
  st._add(4, std::nullopt, 1.0);
  EXPECT_TRUE(st.neigh.empty());
  st._add(4, 7, 0.5);
  st._add(4, 7, 0.5);
  // Weights of a repeated link add up: 0.5 twice gives 1.0. The reverse link has to be added on
  // its own.
  EXPECT_EQ(st.neigh.get(4).get(7), 1.0);
  EXPECT_FALSE(st.neigh.contains(7));
}

TEST(HeadTail, KeepsHeadAndTailAroundACountedMarker) {
  struct Case {
    int64_t len;
    int64_t cap;
    size_t head;
    size_t tail;
  };
  // The rows fit one rule: the cap less 40 is shared out, about 62 percent to the head and the
  // rest to the tail, with at least one character each. For 110 that is 70, split into 43 and 27.
  // The minimum means a small cap can be exceeded: 100 characters cut to 10 give 24, marker
  // included.
  const std::vector<Case> cases = {
      {111, 110, 43, 27}, {3000, 1400, 843, 517}, {3000, 450, 254, 156},
      {100, 40, 1, 1},    {100, 10, 1, 1},        {43, 42, 1, 1},
  };
  for (const auto& c : cases) {
    // Two-byte characters: lengths count code points.
    std::string txt;
    for (int64_t i = 0; i < c.len; ++i) txt += (i % 2 == 0) ? "\u00e9" : "x";
    const std::string got = _head_tail(txt, c.cap);
    const int64_t omitted = c.len - static_cast<int64_t>(c.head + c.tail);
    const std::string want = text::head(txt, c.head) + " \u2026[" + std::to_string(omitted) +
                             " chars omitted]\u2026 " + text::tail(txt, c.tail);
    EXPECT_EQ(got, want) << c.len << "/" << c.cap;
  }
  // 43 + 27 characters and a marker of 22 make 92.
  EXPECT_EQ(text::length(_head_tail(std::string(111, 'a'), 110)), 92u);
}

TEST(HeadTail, ShortTextsAndOtherValues) {
  EXPECT_EQ(_head_tail(std::string(110, 'a'), 110), std::string(110, 'a'));
  EXPECT_EQ(_head_tail("", 0), "");
  EXPECT_EQ(_head_tail(1234567, 100), "1234567");
  // A number is turned into text before it is measured: nine digits exceed the cap of 8, so the
  // first and last stay and seven are counted as omitted.
  EXPECT_EQ(_head_tail(123456789, 8), "1 \u2026[7 chars omitted]\u2026 9");
  EXPECT_EQ(_head_tail(nullptr, 10), "None");
}

TEST(ResonanceComputations, SearchTextKeepsEverySeparator) {
  // Six fields joined by single spaces always give five separators, even around empty fields. Here
  // one stands before the path and four after it.
  EXPECT_EQ(_search_text(Json{{"path", "./Src/App.PY"}}), " ./src/app.py    ");
  EXPECT_EQ(
      _search_text(
          Json{{"cmd", "Make"}, {"symbol", 0}, {"new", false}, {"old", "ÄB"}, {"result", nullptr}}),
      "make    äb ");
}

TEST(ResonanceComputations, StepOrderDropsNonIntegersAndIsStable) {
  const EventList events = {
      std::make_shared<const Json>(Json{{"step", 5}, {"tid", "a"}}),
      std::make_shared<const Json>(Json{{"step", "2"}, {"tid", "b"}}),
      std::make_shared<const Json>(Json{{"step", 1}, {"tid", "c"}}),
      std::make_shared<const Json>(Json{{"step", 5}, {"tid", "d"}}),
      std::make_shared<const Json>(Json{{"tid", "e"}}),
      std::make_shared<const Json>(Json{{"step", 1.0}, {"tid", "f"}}),
  };
  // Of the two events at step 5, a stays before d as in the input. The step 1.0 is dropped, not
  // read as 1.
  EXPECT_EQ(tids_of(_step_order(events)), (std::vector<std::string>{"c", "a", "d"}));
}

TEST(ResonanceComputations, PeakOrderKeepsEntryOrderOnTies) {
  StepMap act;
  act[9] = 1.0;
  act[3] = 2.0;
  act[1] = 1.0;
  act[7] = 2.0;
  act[9] = 1.0;  // assigning again keeps the place
  // Steps 3 and 7 share the peak of 2.0 and come in the order they were entered. Among those at
  // 1.0, step 9 precedes 1 because it was entered first; sorting ties by step would reverse them.
  EXPECT_EQ(_peak_order(act), (std::vector<int64_t>{3, 7, 9, 1}));
}

}  // namespace
}  // namespace talvoreen::event_journal
