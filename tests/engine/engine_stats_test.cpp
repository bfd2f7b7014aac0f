// Usage statistics: counts of current entries, types, pins and uses over the project and user
// directories, utilization, and the per-day series with its bounds.
#include "engine/entry_ops_fixture.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;

// Stores entries and use records in the project and user directories, then compares the JSON that
// the engine's statistics call answers. The present day is 2025-06-01 in these cases, so a series
// ends there and reaches back by the number of days asked for. Totals and series are checked
// apart, because a use older than the window still counts in the total.
class Stats : public EntryOpsTest {
 protected:
  Json stats(int64_t days = 30) { return engine_->stats(root_, days); }
};

TEST_F(Stats, EmptyMemoryHasAZeroPointPerDay) {
  const Json s = stats(3);
  EXPECT_EQ(s["memories"], 0);
  EXPECT_EQ(s["byType"], Json::object());
  EXPECT_EQ(s["pinned"], 0);
  EXPECT_EQ(s["recalls"], 0);
  EXPECT_EQ(s["utilization"], 0);
  EXPECT_EQ(s["days"], Json::array({{{"d", "2025-05-30"}, {"created", 0}, {"recalled", 0}},
                                     {{"d", "2025-05-31"}, {"created", 0}, {"recalled", 0}},
                                     {{"d", "2025-06-01"}, {"created", 0}, {"recalled", 0}}}));
  // The expected names are not in alphabetical order, so this comparison also holds the order in
  // which the fields are written.
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"memories", "byType", "pinned", "recalls",
                                            "utilization", "days"}));
}

TEST_F(Stats, WindowLengths) {
  // Zero and negative lengths give an empty series, 400 passes uncut, and 2^40 is held to the
  // maximum instead of building that many points.
  const std::vector<std::pair<int64_t, size_t>> cases = {
      {1, 1}, {0, 0}, {-5, 0}, {400, 400}, {int64_t{1} << 40, MemoryEngine::_STATS_MAX_DAYS}};
  for (const auto& [days, points] : cases) {
    const Json s = stats(days);
    EXPECT_EQ(s["days"].size(), points) << days;
    if (points > 0) {
      EXPECT_EQ(s["days"].back()["d"], "2025-06-01") << days;
    }
  }
}

TEST_F(Stats, UtilizationRoundsHalvesToEven) {
  // 1/8 is 12.5 and goes down to 12, 3/8 is 37.5 and goes up to 38: rounding halves up would give
  // 13 for the first, cutting off would give 37 for the second.
  const std::vector<std::tuple<int, int, int>> cases = {{1, 8, 12}, {3, 8, 38}, {1, 3, 33}};
  for (const auto& [used, total, want] : cases) {
    // Each row has a directory of its own, so the entries of one do not change the share of the
    // next.
    const std::string dir = tmp_.path("u" + std::to_string(used) + "-" + std::to_string(total));
    std::filesystem::create_directories(fact_vault::project_memory_dir(dir));
    for (int i = 0; i < total; ++i) {
      Json e = fact_vault::new_entry("f" + std::to_string(i));
      // Two uses for each used entry show that entries are counted, not uses: one of eight must
      // give 12, where two uses over eight would give 25.
      e["use_count"] = i < used ? 2 : 0;
      fact_vault::append_entry(fact_vault::jsonl_path(fact_vault::project_memory_dir(dir)), e);
    }
    EXPECT_EQ(engine_->stats(dir, 1)["utilization"], want) << used << "/" << total;
  }
}

TEST_F(Stats, CountsBothDirectoriesUsesAndTheSeries) {
  const std::string plog = fact_vault::jsonl_path(proj_dir_);
  const std::string ulog = fact_vault::jsonl_path(user_dir_);
  store(proj_dir_, "p1", {{"type", "procedural"}, {"pinned", true}});
  // The null removes the type from the stored entry, which is then counted as semantic.
  store(proj_dir_, "p2", {{"type", nullptr}, {"created_at", "2025-05-31T08:00:00+00:00"}});
  store(proj_dir_, "gone", {{"created_at", "2025-05-31T09:00:00+00:00"}});
  engine_->forget("ws", root_, "gone");
  store(user_dir_, "u1", {{"type", "entity"}});
  fact_vault::append_use(plog, "p1");
  fact_vault::append_use(ulog, "u1");
  append_file(fact_vault::uses_path(plog), "{\"use\": \"gone\", \"at\": \"2020-01-01T00:00:00+00:00\"}\n");
  append_file(fact_vault::uses_path(plog), "{\"at\": \"2025-06-01T00:00:00+00:00\"}\n");
  append_file(fact_vault::uses_path(ulog), "{\"use\": \"u1\", \"at\": \"2025-06-01T0");  // torn
  write_file(fact_vault::uses_rollup_path(plog),
             "{\"days\": {\"2025-05-31\": 4, \"2019-01-01\": 5}, \"at\": \"x\"}\nnot json\n");

  const Json s = stats(2);
  EXPECT_EQ(s["memories"], 3);
  EXPECT_EQ(s["byType"], (Json{{"procedural", 1}, {"semantic", 1}, {"entity", 1}}));
  EXPECT_EQ(s["pinned"], 1);
  // Two uses in the project's file (p1 and the forgotten entry), one in the user's, and 4 and 5
  // from the rollup, whose 2019 day lies outside the window. The line without an id, the torn line
  // and the rollup line that is not JSON add nothing.
  EXPECT_EQ(s["recalls"], 2 + 1 + 4 + 5);
  EXPECT_EQ(s["utilization"], 67);  // p1 and u1 of three
  EXPECT_EQ(s["days"], Json::array({{{"d", "2025-05-31"}, {"created", 1}, {"recalled", 4}},
                                     {{"d", "2025-06-01"}, {"created", 2}, {"recalled", 2}}}));
}

}  // namespace
}  // namespace talvoreen::daemon
