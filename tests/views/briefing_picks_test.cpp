// The briefing's picks from one list, kept per list: a later cutoff on the same list, a list with
// an entry more, and created_at values that are no texts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "views/briefing_picks.hpp"

namespace talvoreen::fact_views {
namespace {

// Checks how one entry list is split into pinned rules, warnings and recent entries, and that
// picks kept between calls do not leak into another cutoff, another list or another thread.
// `pick_entry` builds the shared, constant entries, `briefing_picks` splits them, and `ids`
// reduces each part to its ids so that order can be compared. The first test walks through cutoffs
// on one thread; the second takes single-threaded results as the reference for concurrent calls.
fact_vault::EntryPtr pick_entry(const std::string& id, Json created, Json extra = Json::object()) {
  Json e = {{"id", id}, {"text", "t " + id}, {"created_at", std::move(created)}};
  for (const auto& [k, v] : extra.items()) e[k] = v;
  return std::make_shared<const Json>(std::move(e));
}

// Keeps the order of the list, which the comparisons rely on.
std::vector<std::string> ids(const fact_vault::EntryList& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back((*e)["id"]);
  return out;
}

TEST(BriefingPicks, FollowTheCutoffAndTheList) {
  // The warning is within reach of several cutoffs but stays out of the recent part. `a` and `b`
  // are equal in salience and time, so their list order decides.
  const fact_vault::EntryList entries = {
      pick_entry("old", "2026-01-01T00:00:00+00:00"),
      pick_entry("pin", "2026-03-10T00:00:00+00:00", {{"pinned", true}}),
      pick_entry("warn", "2026-03-11T00:00:00+00:00", {{"polarity", "avoid"}}),
      // Shares the id of a pinned entry: never recent.
      pick_entry("pin", "2026-03-12T00:00:00+00:00"),
      pick_entry("num", 20260313, {{"salience", 0.9}}),
      pick_entry("a", "2026-03-12T00:00:00+00:00", {{"salience", 0.7}}),
      pick_entry("b", "2026-03-12T00:00:00+00:00", {{"salience", 0.7}}),
      pick_entry("none", nullptr),
      pick_entry("c", "2026-03-14T00:00:00+00:00"),
  };
  // An entry created exactly at the cutoff is still recent, as `a` and `b` show in the first case.
  // `c` comes before `old` although it is later in the list: with no salience on either, the newer
  // one wins. The null time passes only the empty cutoff.
  const struct {
    std::string cutoff;
    std::vector<std::string> recent;
  } cases[] = {
      // "20260313" sorts after every "2026-..." text, before "3".
      {"2026-03-12T00:00:00+00:00", {"num", "a", "b", "c"}},
      {"2026-03-13T00:00:00+00:00", {"num", "c"}},
      {"2026-03-15", {"num"}},
      {"3", {}},
      {"2025", {"num", "a", "b", "c", "old"}},
      {"", {"num", "a", "b", "c", "old", "none"}},
  };
  // The cutoffs move forward and then back again on the same list, so an entry dropped for a later
  // cutoff has to return for an earlier one. Rules and warnings do not depend on the cutoff.
  for (const auto& c : cases) {
    const BriefingPicks p = briefing_picks(entries, c.cutoff);
    EXPECT_EQ(ids(p.rules), std::vector<std::string>{"pin"});
    EXPECT_EQ(ids(p.avoid), std::vector<std::string>{"warn"});
    EXPECT_EQ(ids(p.recent), c.recent) << c.cutoff;
  }
  // A list with one entry more, unpinned and another warning: picked afresh.
  fact_vault::EntryList more = entries;
  // Its salience of 0.9 puts the new warning ahead of the older one, which has none.
  more.push_back(pick_entry("warn2", "2026-03-14T00:00:00+00:00", {{"polarity", "avoid"}, {"salience", 0.9}}));
  const BriefingPicks p = briefing_picks(more, "2026-03-13T00:00:00+00:00");
  EXPECT_EQ(ids(p.avoid), (std::vector<std::string>{"warn2", "warn"}));
  EXPECT_EQ(ids(p.recent), (std::vector<std::string>{"num", "c"}));
  EXPECT_TRUE(briefing_picks({}, "").rules.empty());
}

TEST(BriefingPicks, ThreadsOnSeveralListsShareTheKeptPicks) {
  std::vector<fact_vault::EntryList> lists(3);
  // Each list gets 100 entries dated March 10 to 14. Those with `i % 5 == 0` are the warnings and
  // fall on March 10, before the cutoff.
  for (int i = 0; i < 300; ++i) {
    const std::string day = "2026-03-" + std::to_string(10 + i % 5) + "T00:00:00+00:00";
    lists[i % 3].push_back(pick_entry("e" + std::to_string(i), day,
                                      {{"pinned", i % 7 == 0}, {"salience", (i % 10) / 10.0},
                                       {"polarity", i % 5 == 0 ? "avoid" : "prefer"}}));
  }
  const std::string cutoff = "2026-03-12T00:00:00+00:00";
  // The reference is computed before the threads start and only read afterwards, so it needs no
  // lock.
  std::vector<std::vector<std::string>> want;
  for (const auto& l : lists) {
    const BriefingPicks p = briefing_picks(l, cutoff);
    want.push_back(ids(p.rules));
    for (const auto* part : {&p.avoid, &p.recent}) {
      const auto more = ids(*part);
      want.back().insert(want.back().end(), more.begin(), more.end());
    }
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 30; ++round) {
        // Now and then a list of fresh copies of the entries, so records are kept and dropped.
        const size_t k = static_cast<size_t>((t + round) % 3);
        // This copies the pointers, not the entries, so replacing them below leaves the shared
        // lists as they were.
        fact_vault::EntryList list = lists[k];
        if (round % 4 == 0) {
          for (auto& e : list) e = std::make_shared<const Json>(*e);
        }
        const BriefingPicks p = briefing_picks(list, cutoff);
        std::vector<std::string> got = ids(p.rules);
        for (const auto* part : {&p.avoid, &p.recent}) {
          const auto more = ids(*part);
          got.insert(got.end(), more.begin(), more.end());
        }
        if (got != want[k]) ++wrong;
      }
    });
  }
  // The joins must come before the count is read, or late mismatches would be missed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace talvoreen::fact_views
