/*
 * Checks the path from a single entry to a final order. recency_score feeds hybrid_score,
 * rank_entries sorts by that score, and the ranked pairs then go to the rerank gate or to
 * diversify_ranked; _rank_key gives a separate order that needs no semantic value. Nearly all
 * cases pass a fixed now, so expected scores can be compared exactly. Much of the rest pins down
 * what missing, empty, mistyped or non-finite fields count as, which differs between functions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/clock.hpp"
#include "store/fact_vault_fixture.hpp"
#include "store/scoring.hpp"

namespace talvoreen::scoring {
namespace {

using fact_vault::testing::share;
using timeutil::DateTime;

using fact_vault::testing::at;
using fact_vault::testing::kScoringNow;

// ---- Recency ----------------------------------------------------------------------------------

TEST(Recency, HalvesEveryHalfLife) {
  // The default half-life is 30 days: 8 February is 30 days before now and gives 0.5, 9 January is
  // 60 days and gives 0.25. A time ahead of now counts as age zero, so the score does not pass 1.
  // Null, unreadable text and numbers give 0 without an error.
  const std::vector<std::pair<Json, double>> cases{
      {"2025-03-10T12:00:00+00:00", 1.0},
      {"2025-02-08T12:00:00+00:00", 0.5},
      {"2025-01-09T12:00:00+00:00", 0.25},
      {"2025-03-10T14:00:00+02:00", 1.0},
      {"2025-04-01T00:00:00+00:00", 1.0},  // future
      {Json(), 0.0},
      {"", 0.0},
      {"not a time", 0.0},
      {Json(1741608000), 0.0},
  };
  for (const auto& [ts, want] : cases) EXPECT_EQ(recency_score(ts, kScoringNow), want) << ts.dump();
  // The third argument replaces the half-life: one day old with a half-life of one day is 0.5.
  EXPECT_EQ(recency_score("2025-03-09T12:00:00+00:00", kScoringNow, 1.0), 0.5);
}

TEST(Recency, NaiveTimestampCountsAsUtc) {
  EXPECT_EQ(recency_score("2025-02-23T06:00:00", kScoringNow),
            recency_score("2025-02-23T06:00:00+00:00", kScoringNow));
  // A bare date stands for midnight UTC of that day.
  EXPECT_EQ(recency_score("2025-02-08", kScoringNow), recency_score("2025-02-08T00:00:00Z", kScoringNow));
}

TEST(Recency, TinyOrNegativeHalfLifeFloorsAtAMicroDay) {
  // The floor of 1e-6 days is 0.0864 s. An age of 100 s is then about 1157 halvings, too small for
  // a double, so it reads as exactly 0; an age of 1 s is about 11.6 halvings and stays above 0.
  // Without the floor, a half-life of 0 would divide by zero and a negative one would make scores
  // grow with age.
  for (const double h : {0.0, -5.0, 1e-9}) {
    EXPECT_EQ(recency_score("2025-03-10T12:00:00+00:00", kScoringNow, h), 1.0) << h;
    EXPECT_EQ(recency_score("2025-03-10T11:58:20+00:00", kScoringNow, h), 0.0) << h;  // 100 s old
    EXPECT_GT(recency_score("2025-03-10T11:59:59+00:00", kScoringNow, h), 0.0) << h;
  }
}

TEST(Recency, NaiveNowIsAnErrorOnceTheTimestampReads) {
  const DateTime naive = at("2025-03-10T12:00:00");
  EXPECT_THROW(recency_score("2025-03-01T00:00:00+00:00", naive), TypeError);
  // The timestamp is read first, so an unreadable one returns 0 before the missing offset of now
  // can matter.
  EXPECT_EQ(recency_score("garbage", naive), 0.0);
}

TEST(Recency, DefaultNowIsTheClock) {
  timeutil::set_clock([] { return at("2025-03-10T12:00:00+00:00").utc(); });
  const double r = recency_score("2025-02-08T12:00:00+00:00");
  // The clock is shared by the whole process, so it is put back before the result is checked and
  // later tests see real time again.
  timeutil::reset_clock();
  EXPECT_EQ(r, 0.5);
}

// ---- Hybrid score -----------------------------------------------------------------------------

Json worked_example() {
  // Fifteen days old is half a half-life, so recency is 2^-0.5, about 0.7071. With a semantic
  // value of 0.8 the sum is 0.62 * 0.8 + 0.13 * 0.7071 + 0.15 * 0.5 + 0.1 * 1.0, about 0.7629.
  return {{"type", "semantic"}, {"salience", 0.5}, {"valid_from", "2025-02-23T12:00:00+00:00"}};
}

TEST(HybridScore, WorkedExampleAndPinnedBoost) {
  Json e = worked_example();
  EXPECT_EQ(hybrid_score(e, 0.8, kScoringNow), 0.7629238815542511);
  e["pinned"] = true;
  // A pin adds 1000 to the finished score. The sum keeps fewer decimals than the unpinned score
  // because the larger number uses up digits of the double.
  EXPECT_EQ(hybrid_score(e, 0.8, kScoringNow), 1000.7629238815542);
  // A semantic value given as numeric text is read as its number.
  EXPECT_EQ(hybrid_score(e, Json("0.8"), kScoringNow), 1000.7629238815542);
}

TEST(HybridScore, SalienceReading) {
  // No timestamp: recency 0; type semantic: prior 1.0; semantic value 0.
  const auto score_with = [](double sal) { return 0.62 * 0 + 0.13 * 0.0 + 0.15 * sal + 0.1 * 1.0; };
  // A salience that is present but empty (null, 0, empty text, false) counts as 0, while a missing
  // key counts as 0.5, as the last check shows. Numeric text and true are converted, and 2 passes
  // through without being capped at 1.
  const std::vector<std::pair<Json, double>> cases{
      {Json(), 0.0},  {Json(0), 0.0},     {Json(""), 0.0},     {Json(false), 0.0},
      {Json(0.7), 0.7}, {Json("0.7"), 0.7}, {Json(true), 1.0}, {Json(2), 2.0},
  };
  for (const auto& [sal, want] : cases) {
    // The comparison is exact, so the order of additions in score_with matters: summing the same
    // terms in another order can change the last bit.
    EXPECT_EQ(hybrid_score({{"type", "semantic"}, {"salience", sal}}, 0.0, kScoringNow), score_with(want))
        << sal.dump();
  }
  EXPECT_EQ(hybrid_score({{"type", "semantic"}}, 0.0, kScoringNow), score_with(0.5));
}

TEST(HybridScore, TypePriorAndTimestampChoice) {
  // With no timestamp and a semantic value of 0, only salience and type prior are left. Taking off
  // the default salience term, 0.15 * 0.5, leaves 0.1 times the prior; the subtraction rounds,
  // hence the DOUBLE_EQ checks. A missing type, or one in the wrong case, gets a prior of 0.5.
  const auto prior_of = [](const Json& e) { return hybrid_score(e, 0.0, kScoringNow) - 0.15 * 0.5; };
  EXPECT_DOUBLE_EQ(prior_of({{"type", "procedural"}}), 0.1 * 0.9);
  EXPECT_DOUBLE_EQ(prior_of({{"type", "entity"}}), 0.1 * 0.7);
  EXPECT_DOUBLE_EQ(prior_of({{"type", "Semantic"}}), 0.1 * 0.5);
  EXPECT_DOUBLE_EQ(prior_of(Json::object()), 0.1 * 0.5);

  // An empty valid_from falls through to created_at, here 30 days old and so worth 0.13 * 0.5.
  // When both are filled in, valid_from wins.
  const Json fallback = {{"valid_from", ""}, {"created_at", "2025-02-08T12:00:00+00:00"}};
  const Json neither = {{"valid_from", nullptr}};
  const Json both = {{"valid_from", "2025-03-10T12:00:00+00:00"},
                     {"created_at", "2025-02-08T12:00:00+00:00"}};
  const double base = hybrid_score(neither, 0.0, kScoringNow);
  EXPECT_DOUBLE_EQ(hybrid_score(fallback, 0.0, kScoringNow) - base, 0.13 * 0.5);
  EXPECT_DOUBLE_EQ(hybrid_score(both, 0.0, kScoringNow) - base, 0.13 * 1.0);
}

TEST(HybridScore, WeightsAreReadByName) {
  // The shuffled order would give a wrong score if weights were read by position, and the unknown
  // name with weight 9.0 would show at once if it were added in.
  const std::vector<RealItem> only_semantic{
      {"type_prior", 0.0}, {"salience", 0.0}, {"extra", 9.0}, {"recency", 0.0}, {"semantic", 1.0}};
  EXPECT_EQ(hybrid_score(worked_example(), 0.25, kScoringNow, only_semantic), 0.25);
  // The type_prior weight is missing here, which is an error and not a weight of 0.
  const std::vector<RealItem> lacking{{"semantic", 1.0}, {"recency", 0.0}, {"salience", 0.0}};
  EXPECT_THROW(hybrid_score(worked_example(), 0.25, kScoringNow, lacking), ValueError);
}

// NaN and the infinities among them: a hand-edited or shared log may hold them, as numbers or as
// text, and one of them must neither fail a ranking nor lift its entry above every other.
std::vector<Json> non_finite_saliences() {
  const double inf = std::numeric_limits<double>::infinity();
  return {Json(std::nan("")), Json(inf), Json(-inf), Json("nan"), Json("inf"), Json("-Infinity")};
}

TEST(HybridScore, AStoredSalienceWithoutAFiniteNumberReadsAsAbsent) {
  // The yardstick is an entry with no salience key, which scores with the default of 0.5.
  const double absent = hybrid_score(Json::object(), 0.5, kScoringNow);
  std::vector<Json> bad_values = {Json("high"), Json::array({1}), Json{{"v", 1}}};
  for (const Json& v : non_finite_saliences()) bad_values.push_back(v);
  for (const Json& bad : bad_values) {
    EXPECT_EQ(hybrid_score({{"salience", bad}}, 0.5, kScoringNow), absent) << bad;
  }
  EXPECT_EQ(_salience_term({{"salience", nullptr}}), 0.0);  // empty, as before
}

TEST(HybridScore, NonNumericValuesAreErrors) {
  // Unlike a stored salience, the semantic argument has no fallback: text that is no number is a
  // ValueError and null is a TypeError. An entry that is not a map is a TypeError as well.
  EXPECT_THROW(hybrid_score(worked_example(), Json("close"), kScoringNow), ValueError);
  EXPECT_THROW(hybrid_score(worked_example(), Json(), kScoringNow), TypeError);
  EXPECT_THROW(hybrid_score(Json::array(), 0.5, kScoringNow), TypeError);
}

// ---- Ranking ----------------------------------------------------------------------------------

std::vector<std::string> ids_of(const Ranked& ranked) {
  std::vector<std::string> ids;
  for (const auto& [e, score] : ranked) ids.push_back(json::to_text(json::get(*e, "id")));
  return ids;
}

// Keeps the pairs in the given order and does not sort them, so a caller must list them as already
// ranked.
Ranked ranked_list(std::vector<std::pair<Json, double>> pairs) {
  Ranked out;
  for (auto& [e, score] : pairs) out.emplace_back(std::make_shared<const Json>(std::move(e)), score);
  return out;
}

TEST(RankEntries, SortsByScoreStablyWithSemanticValuesById) {
  const std::vector<Json> entries{
      {{"id", "a"}, {"type", "semantic"}},
      {{"id", "b"}, {"type", "semantic"}},
      {{"id", "c"}, {"type", "semantic"}},
      {{"type", "semantic"}},  // no id: semantic value 0
      {{"id", "p"}, {"type", "episodic"}, {"salience", 0}, {"pinned", true}},
      {{"id", "d"}, {"type", "semantic"}},
  };
  // The semantic term lifts c to 0.558 + 0.175 = 0.733 and d to 0.248 + 0.175 = 0.423. The entries
  // a, b and the one without an id tie at 0.175 and keep their input order, and the pin puts p
  // first. The id zzz matches no entry and has no effect.
  const SemanticById sims{{"c", 0.9}, {"d", 0.4}, {"zzz", 1.0}};
  const Ranked ranked = rank_entries(share(entries), sims, kScoringNow);
  EXPECT_EQ(ids_of(ranked), (std::vector<std::string>{"p", "c", "d", "a", "b", "None"}));
  EXPECT_GE(ranked[0].second, 1000.0);
  EXPECT_EQ(ranked[1].second, hybrid_score(entries[2], 0.9, kScoringNow));
  EXPECT_EQ(*ranked[1].first, entries[2]);
}

TEST(RankEntries, EmptyInputAndAnEntryWithAnUnusableSalience) {
  EXPECT_TRUE(rank_entries({}, {}, kScoringNow).empty());
  // The bad salience reads as absent: it ties with "a" and keeps its place after it.
  const std::vector<Json> one_bad{{{"id", "a"}}, {{"id", "b"}, {"salience", "lots"}}, {{"id", "c"}, {"salience", 0.9}}};
  const Ranked ranked = rank_entries(share(one_bad), {}, kScoringNow);
  EXPECT_EQ(ids_of(ranked), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(ranked[1].second, ranked[2].second);
}

// ---- Rerank gate -------------------------------------------------------------------------------

TEST(RerankGate, TheLeaderSkipsTheRerankOnlyByTheFullMargin) {
  // The gate looks at scores, so one shared entry can stand in for each pair.
  const auto e = std::make_shared<const Json>(Json{{"id", "a"}});
  const auto ranked = [&](std::vector<double> scores) {
    Ranked out;
    for (const double s : scores) out.emplace_back(e, s);
    return out;
  };
  // The scores below are picked around this margin, with leads of 0.05 and 0.04, so the test stops
  // here if the constant changes.
  ASSERT_EQ(RERANK_SKIP_MARGIN, 0.05);
  EXPECT_TRUE(leads_by_skip_margin(ranked({0.80, 0.75})));   // a lead of the margin: no rerank
  EXPECT_FALSE(leads_by_skip_margin(ranked({0.80, 0.76})));  // short of it: rerank
  EXPECT_FALSE(leads_by_skip_margin(ranked({0.80})));        // one pair has no lead
  EXPECT_FALSE(leads_by_skip_margin(ranked({})));
}

// ---- Rank key ---------------------------------------------------------------------------------

TEST(RankKey, PinThenSalienceThenTimestamp) {
  // Keys compare part by part: the pin decides before salience is looked at, so 0.1 with a pin
  // beats 0.9 without one.
  const RankKey pinned_low = _rank_key({{"pinned", true}, {"salience", 0.1}});
  const RankKey unpinned_high = _rank_key({{"salience", 0.9}});
  EXPECT_GT(pinned_low, unpinned_high);

  const RankKey later = _rank_key({{"salience", 0.5}, {"valid_from", "2025-03-02T00:00:00+00:00"}});
  // The later created_at must not help: valid_from is set, so it alone gives the timestamp part.
  const RankKey earlier = _rank_key({{"salience", 0.5}, {"valid_from", "2025-03-01T00:00:00+00:00"},
                                     {"created_at", "2025-03-09T00:00:00+00:00"}});
  const RankKey undated = _rank_key({{"salience", 0.5}});
  EXPECT_GT(later, earlier);
  EXPECT_GT(earlier, undated);
  // A missing timestamp becomes empty text, which sorts below any date.
  EXPECT_EQ(undated, RankKey(0, 0.5, ""));
  EXPECT_EQ(_rank_key({{"created_at", "2025-03-09"}, {"valid_from", ""}}), RankKey(0, 0.5, "2025-03-09"));
  EXPECT_EQ(_rank_key({{"salience", "0.25"}, {"pinned", 0}}), RankKey(0, 0.25, ""));
}

TEST(RankKey, ASalienceWithoutAFiniteNumberReadsAsAbsent) {
  // Null differs from the hybrid score here: _rank_key reads it as absent, giving 0.5, where
  // _salience_term gives 0.
  std::vector<Json> bad_values = {Json(nullptr), Json("x"), Json::array({0.9})};
  for (const Json& v : non_finite_saliences()) bad_values.push_back(v);
  for (const Json& bad : bad_values) {
    EXPECT_EQ(_rank_key({{"salience", bad}, {"pinned", true}}), RankKey(1, 0.5, "")) << bad;
  }
}

// ---- Diversification --------------------------------------------------------------------------

Json from_channel(const std::string& id, const std::string& channel) {
  return {{"id", id}, {"provenance", {{"channel", channel}}}};
}

TEST(Diversify, FirstPairsOfEachSourceThenTheRestInOrder) {
  const Ranked ranked = ranked_list({
      {from_channel("a1", "A"), 0.9}, {from_channel("a2", "A"), 0.8}, {from_channel("a3", "A"), 0.7},
      {from_channel("b1", "B"), 0.6}, {from_channel("a4", "A"), 0.5}, {from_channel("b2", "B"), 0.4},
      {from_channel("b3", "B"), 0.3},
  });
  const Ranked before = ranked;
  // The default allows two pairs per source in the first pass. That pass takes a1, a2, b1 and b2
  // and holds back a3, a4 and b3, which then follow in their ranked order. Scores travel with
  // their entries, so b1 still carries 0.6 in third place.
  const Ranked out = diversify_ranked(ranked);
  EXPECT_EQ(ids_of(out), (std::vector<std::string>{"a1", "a2", "b1", "b2", "a3", "a4", "b3"}));
  EXPECT_EQ(out[2].second, 0.6);
  EXPECT_EQ(ranked, before);
  // A limit of zero or less turns the spreading off and leaves the order as it was.
  EXPECT_EQ(ids_of(diversify_ranked(ranked, 0)), ids_of(ranked));
  EXPECT_EQ(ids_of(diversify_ranked(ranked, -1)), ids_of(ranked));
}

TEST(Diversify, SourceIsChannelElseSessionElseShared) {
  const Ranked ranked = ranked_list({
      {{{"id", "1"}, {"provenance", {{"channel", "C"}, {"session", "S"}}}}, 0},  // keyed C
      {{{"id", "2"}, {"provenance", {{"channel", ""}, {"session", "S"}}}}, 0},   // keyed S
      {{{"id", "3"}, {"provenance", {{"session", "S"}}}}, 0},
      {{{"id", "4"}, {"provenance", {{"channel", "C"}}}}, 0},
      {{{"id", "5"}}, 0},                                        // no provenance: shared source
      {{{"id", "6"}, {"provenance", {{"source", "user"}}}}, 0},  // neither key: shared source
      {{{"id", "7"}, {"provenance", {{"channel", 7}}}}, 0},      // the number 7 is not "7"
      {{{"id", "8"}, {"provenance", {{"channel", "7"}}}}, 0},
  });
  // With one pair per source, the first pass takes 1 (C), 2 (S), 5 (shared), 7 (the number) and 8
  // (the text). Entries 3, 4 and 6 repeat S, C and the shared source, so they go to the end in
  // their old order.
  EXPECT_EQ(ids_of(diversify_ranked(ranked, 1)),
            (std::vector<std::string>{"1", "2", "5", "7", "8", "3", "4", "6"}));
}

TEST(Diversify, ProvenanceThatIsNoMapIsAnError) {
  const Ranked ranked = ranked_list({{{{"id", "1"}, {"provenance", "agent"}}, 0.1}});
  EXPECT_THROW(diversify_ranked(ranked), TypeError);
  // Empty text counts as having no provenance, so it does not raise the error that other text
  // does.
  const Ranked empty_text = ranked_list({{{{"id", "1"}, {"provenance", ""}}, 0.1}});
  EXPECT_EQ(diversify_ranked(empty_text).size(), 1u);
}

}  // namespace
}  // namespace talvoreen::scoring
