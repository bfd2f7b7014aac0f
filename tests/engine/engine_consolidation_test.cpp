// Consolidation passes over real memory directories with a fixed wall clock: salience decay and
// reinforcement, the memo, merging, pruning, log compaction and view, failures, and passes that
// run beside other writers (threads and a second process) or beside each other.
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>
#include <tuple>

#include "common/text.hpp"
#include "engine/daemon_constants.hpp"
#include "engine/engine_memory_fixture.hpp"
#include "store/scoring.hpp"
#include "support/child_process.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;

// An entry with words no other entry shares, so that only the entries a test makes alike merge.
Json entry_of(const std::string& id, const Json& fields = Json::object()) {
  std::string word;
  for (const char ch : id) {
    if (std::isalnum(static_cast<unsigned char>(ch))) word += ch;
  }
  Json e = fact_vault::new_entry(word + "alpha " + word + "beta " + word + "gamma");
  e["id"] = id;
  for (const auto& [k, v] : fields.items()) e[k] = v;
  return e;
}

class Consolidation : public MemoryEngineTest {
 protected:
  std::string log_of(const std::string& dir) const { return fact_vault::jsonl_path(dir); }

  // A timestamp `days` before the test's clock.
  static std::string ago(double days) { return scoring::_iso_days_ago(scoring::_now_dt(), days); }
  std::string minutes_ago(int m) const {
    return timeutil::iso_seconds(now_.load() - std::chrono::minutes(m));
  }

  void store(const Json& e, const std::string& dir = "") {
    ASSERT_TRUE(fact_vault::append_entry(log_of(dir.empty() ? proj_dir_ : dir), e));
  }
  // An entry created `days` ago (valid_from and created_at).
  void store_aged(const std::string& id, double days, Json fields = Json::object()) {
    fields["created_at"] = ago(days);
    fields["valid_from"] = ago(days);
    store(entry_of(id, fields));
  }
  void use(const std::string& id, const std::string& at, int times = 1) {
    for (int i = 0; i < times; ++i) {
      append_file(proj_dir_ + "/uses.jsonl", Json{{"use", id}, {"at", at}}.dump() + "\n");
    }
  }
  void invalidate(const std::string& id, const std::string& at, const std::string& by = "test") {
    append_file(log_of(proj_dir_),
                Json{{"invalidate", id}, {"at", at}, {"by", by}}.dump() + "\n");
  }

  // The entries of the directory's log by id, operation lines folded in.
  std::map<std::string, Json> entries(const std::string& dir = "") const {
    std::map<std::string, Json> out;
    const fact_vault::EntryListPtr entries =
        fact_vault::load_entries(log_of(dir.empty() ? proj_dir_ : dir));
    for (const auto& e : *entries) {
      out[(*e)["id"]] = *e;
    }
    return out;
  }
  // The ids of the log's entry lines, in file order.
  std::vector<std::string> entry_line_ids() const {
    std::vector<std::string> out;
    for (const Json& l : json_lines(log_of(proj_dir_))) {
      if (l.contains("id")) out.push_back(l["id"]);
    }
    return out;
  }
  // A second name for the log's file as it is now: the pass's compaction renames a new file over
  // the log, and this name keeps every line written to the old one, operation lines included.
  std::string keep_old_log() {
    const std::string keep = tmp_.path("old-log.jsonl");
    std::filesystem::remove(keep);
    if (!files::exists(log_of(proj_dir_))) write_file(log_of(proj_dir_), "");
    std::filesystem::create_hard_link(log_of(proj_dir_), keep);
    return keep;
  }
  // Entry id -> the `by` of its invalidation lines, from a kept old log.
  static std::map<std::string, std::string> invalidations(const std::string& old_log) {
    std::map<std::string, std::string> out;
    for (const Json& l : json_lines(old_log)) {
      if (l.contains("invalidate")) out[l["invalidate"]] = l["by"].is_string() ? l["by"] : "";
    }
    return out;
  }

  Json pass(const std::string& dir = "", bool force = false) {
    return engine_->_consolidate_dir(dir.empty() ? proj_dir_ : dir, std::nullopt, force);
  }
  int reflections() {
    int n = 0;
    for (const std::string& c : engine_->noted()) n += c.starts_with("reflect ");
    return n;
  }
  void use_embedder(Embedder e) { engine_->_embedder.store(std::make_shared<const Embedder>(e)); }
};

// ---- Salience --------------------------------------------------------------------------------

TEST_F(Consolidation, SalienceDecaysWithAgeAndRecoversWithUse) {
  const std::string now = ago(0);
  store_aged("ep10", 10, {{"type", "episodic"}});
  store_aged("ep10-used", 10, {{"type", "episodic"}});
  use("ep10-used", now, 2);
  store_aged("sem1", 1);
  store_aged("pinned", 400, {{"type", "episodic"}, {"pinned", true}});
  store(entry_of("no-time", {{"created_at", ""}, {"valid_from", ""}}));
  use("no-time", now, 3);
  store_aged("old-uses", 0);
  use("old-uses", ago(1000), 10);
  store_aged("capped", 0, {{"salience", 0.9}});
  use("capped", now, 10);
  store_aged("negative", 0, {{"salience", -0.3}});
  // An entry without a salience counts as 0.5.
  {
    Json e = entry_of("no-salience");
    e.erase("salience");
    e["created_at"] = e["valid_from"] = ago(10);
    e["type"] = "episodic";
    store(e);
  }

  const Json stats = pass();
  std::vector<std::string> keys;
  for (const auto& [k, v] : stats.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"decayed", "reinforced", "merged", "pruned", "code_stale",
                                            "cmd_missing", "insights", "current"}));
  EXPECT_EQ(stats["decayed"], 3);
  EXPECT_EQ(stats["reinforced"], 4);
  EXPECT_EQ(stats["current"], 9);

  const auto got = entries();
  const std::map<std::string, double> want = {
      {"ep10", 0.25},  {"ep10-used", 0.35}, {"sem1", 0.5},     {"pinned", 0.5},
      {"no-time", 0.65}, {"capped", 1.0},   {"negative", 0.0}, {"no-salience", 0.25},
      {"old-uses", 0.5 + 0.35 * (0.5 + 0.5 * std::pow(0.5, 1000.0 / 30.0))}};
  for (const auto& [id, sal] : want) {
    EXPECT_NEAR(got.at(id)["salience"].get<double>(), sal, 1e-9) << id;
  }
}

TEST_F(Consolidation, AStoredValueThatIsNoNumberReadsAsAbsentForThatEntryAlone) {
  // Absent, the salience is 0.5 and the use count 0: both decay as such an entry would.
  store_aged("bad", 10, {{"salience", "high"}, {"use_count", "many"}});
  // So does a salience that is no finite number, as a number or as text.
  store_aged("nan", 10, {{"salience", std::nan("")}});
  store_aged("inf", 10, {{"salience", "inf"}});
  store_aged("good", 10, {{"salience", 0.5}});
  const Json stats = pass();
  EXPECT_EQ(stats["decayed"], 4);
  EXPECT_TRUE(engine_->_consolidate_seen.get(proj_dir_));
  EXPECT_EQ(reflections(), 1);
  const auto got = entries();
  for (const char* id : {"bad", "nan", "inf"}) {
    EXPECT_NEAR(got.at(id)["salience"].get<double>(), got.at("good")["salience"].get<double>(), 1e-12) << id;
  }
}

// ---- Memo and the passes of every root --------------------------------------------------------

TEST_F(Consolidation, UnchangedDirectoriesAreSkippedUntilTheirLogChangesOrTimePasses) {
  const std::string root2 = tmp_.path("proj2");
  const std::string proj2 = fact_vault::project_memory_dir(root2);
  std::filesystem::create_directories(proj2);
  std::filesystem::create_directories(user_dir_);
  store(entry_of("p1"));
  store(entry_of("u1"), user_dir_);
  engine_->_seen_roots.add(root_);
  engine_->_seen_roots.add(root2);

  const Json first = engine_->consolidate_all();
  EXPECT_EQ(first["scopes"], 4);
  EXPECT_EQ(reflections(), 3);  // the user directory's second visit is skipped
  const Json zero = {{"scopes", 4}, {"merged", 0}, {"pruned", 0},
                     {"reinforced", 0}, {"decayed", 0}, {"insights", 0}};
  EXPECT_EQ(engine_->consolidate_all(), zero);
  EXPECT_EQ(reflections(), 3);
  EXPECT_EQ(pass(), Json({{"decayed", 0}, {"reinforced", 0}, {"merged", 0}, {"pruned", 0},
                          {"skipped", 1}}));

  store(entry_of("p2"));  // only this directory's log changed
  engine_->consolidate_all();
  EXPECT_EQ(reflections(), 4);

  machine_->advance(CONSOLIDATE_FORCE_SEC - 1);
  engine_->consolidate_all();
  EXPECT_EQ(reflections(), 4);
  machine_->advance(1);
  engine_->consolidate_all();
  EXPECT_EQ(reflections(), 7);

  // On request the pass always runs.
  const Json forced = engine_->consolidate("ws", root_);
  EXPECT_EQ(forced["current"], 2);
  EXPECT_EQ(reflections(), 8);
}

TEST_F(Consolidation, AFailingDirectoryIsLeftOutOfTheTotals) {
  const std::string root2 = tmp_.path("proj2");
  const std::string proj2 = fact_vault::project_memory_dir(root2);
  std::filesystem::create_directories(proj2);
  std::filesystem::create_directories(log_of(proj_dir_));  // a log that cannot be read
  fact_vault::append_entry(log_of(proj2), entry_of("ep", {{"type", "episodic"},
                                                          {"created_at", ago(10)},
                                                          {"valid_from", ago(10)}}));
  engine_->_seen_roots.add(root_);
  engine_->_seen_roots.add(root2);
  engine_->_seen_roots.add(tmp_.path("no-memory-here"));
  const Json totals = engine_->consolidate_all();
  EXPECT_EQ(totals["scopes"], 1);
  EXPECT_EQ(totals["decayed"], 1);
  EXPECT_THROW(engine_->consolidate("ws", root_), std::exception);
}

// ---- Merging ---------------------------------------------------------------------------------

struct MergeCase {
  std::string name;
  // id, salience, pinned, minutes before now it was created, its text's group (same group: same
  // text)
  struct Item {
    std::string id;
    double salience;
    bool pinned;
    int minutes_ago;
    int group;
  };
  std::vector<Item> items;
  std::optional<int> marker_minutes_ago;
  std::map<std::string, std::string> dropped;  // id -> by
};

class Merging : public Consolidation, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(Merging, TheWeakerOfEachNearDuplicatePairIsRetired) {
  const MergeCase& c = GetParam();
  for (const auto& it : c.items) {
    Json e = entry_of(it.id, {{"salience", it.salience}, {"pinned", it.pinned}});
    if (it.group == 1) e["text"] = "the deploy script lives in tools";
    if (it.group == 2) e["text"] = "nightly backups run at noon";
    e["created_at"] = e["valid_from"] = minutes_ago(it.minutes_ago);
    store(e);
  }
  if (c.marker_minutes_ago) write_file(proj_dir_ + "/.merged-at", minutes_ago(*c.marker_minutes_ago) + "\n");
  const std::string old_log = keep_old_log();
  const Json stats = pass();
  EXPECT_EQ(stats["merged"], static_cast<int64_t>(c.dropped.size()));
  EXPECT_EQ(invalidations(old_log), c.dropped);
  const auto got = entries();
  for (const auto& it : c.items) {
    EXPECT_EQ(json::is_set(got.at(it.id)["valid_to"]), c.dropped.contains(it.id)) << it.id;
  }
  EXPECT_EQ(text::strip(read_file(proj_dir_ + "/.merged-at")), "2025-06-01T12:00:00+00:00");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Merging,
    ::testing::Values(
        MergeCase{"HigherRankStays", {{"a", 0.5, false, 2, 1}, {"b", 0.8, false, 1, 1}}, {}, {{"a", "merge:b"}}},
        MergeCase{"EqualKeysKeepTheOuterEntry",
                  {{"a", 0.5, false, 1, 1}, {"b", 0.5, false, 1, 1}}, {}, {{"b", "merge:a"}}},
        MergeCase{"PinnedEntryAbsorbsItsUnpinnedDuplicate",
                  {{"p", 0.1, true, 2, 1}, {"u", 0.9, false, 1, 1}}, {}, {{"u", "merge:p"}}},
        MergeCase{"OldDuplicateOfANewPinnedEntryStays",
                  {{"old", 0.5, false, 60, 1}, {"p", 0.5, true, 1, 1}}, 30, {}},
        MergeCase{"AWinnerAbsorbsSeveral",
                  {{"w", 0.9, false, 3, 1}, {"d1", 0.5, false, 2, 1}, {"d2", 0.4, false, 1, 1}}, {},
                  {{"d1", "merge:w"}, {"d2", "merge:w"}}},
        MergeCase{"ALoserStopsComparing",
                  {{"a", 0.3, false, 3, 1}, {"b", 0.9, false, 2, 1}, {"c", 0.1, false, 1, 1}}, {},
                  {{"a", "merge:b"}, {"c", "merge:b"}}},
        MergeCase{"OnlyEntriesSinceTheMarkerAreOuter",
                  {{"o1", 0.5, false, 60, 1}, {"o2", 0.9, false, 50, 1}, {"n", 0.1, false, 1, 2}}, 30,
                  {}},
        MergeCase{"DifferentTextsStay", {{"a", 0.5, false, 1, 0}, {"b", 0.5, false, 1, 0}}, {}, {}}),
    [](const auto& info) { return info.param.name; });

// Near duplicates of which one is part of a line of versions (a subject, or the version it
// replaced): the merge keeps every line, so a later update of the line lands in it. Facts of two
// subjects are no duplicates, a pin and a line both stay, and so do the heads of two lines; two
// current versions of one subject are one fact.
TEST_F(Consolidation, AMergeKeepsEveryLineOfVersions) {
  struct Case {
    std::string name;
    Json plain;   // fields of the plain fact, created first
    Json lined;   // fields of the near one, created last
    std::map<std::string, std::string> dropped;
  };
  const std::vector<Case> cases = {
      {"a line by id alone stays", {{"salience", 0.9}}, {{"supersedes", "firstversion"}}, {{"plain", "merge:lined"}}},
      {"a line by subject alone stays", {{"salience", 0.9}}, {{"subject", "db port"}}, {{"plain", "merge:lined"}}},
      {"two subjects are two facts", {{"subject", "db port"}}, {{"subject", "cache port"}}, {}},
      {"a pinned plain fact and a line both stay", {{"pinned", true}}, {{"subject", "db port"}}, {}},
      {"without lines the higher rank stays", {{"salience", 0.9}}, {{"salience", 0.5}}, {{"lined", "merge:plain"}}},
      {"a subject's head and a pinned revision of another line both stay", {{"subject", "db port"}},
       {{"supersedes", "anotherfact"}, {"pinned", true}}, {}},
      {"two lines by id alone both stay", {{"supersedes", "onefact"}}, {{"supersedes", "anotherfact"}}, {}},
      {"two versions of one subject are one fact", {{"subject", "db port"}, {"salience", 0.9}},
       {{"subject", "db port"}}, {{"lined", "merge:plain"}}},
      // Last: the update below continues this line.
      {"the line stays though the plain fact ranks higher", {{"salience", 0.9}},
       {{"subject", "db port"}, {"supersedes", "firstversion"}}, {{"plain", "merge:lined"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(proj_dir_);
    std::filesystem::create_directories(proj_dir_);
    Json first = entry_of("firstversion", {{"subject", "db port"}, {"created_at", minutes_ago(30)}});
    first["text"] = "the database listens on port 5432";
    store(first);
    invalidate("firstversion", minutes_ago(2), "test");
    for (const auto& [id, fields, at] : {std::tuple("plain", c.plain, 20), std::tuple("lined", c.lined, 1)}) {
      Json e = entry_of(id, fields);
      e["text"] = "the database listens on port 6543";
      e["created_at"] = e["valid_from"] = minutes_ago(at);
      store(e);
    }
    const std::string old_log = keep_old_log();
    pass("", true);
    std::map<std::string, std::string> merged = invalidations(old_log);
    merged.erase("firstversion");
    EXPECT_EQ(merged, c.dropped);
  }
  // The update that names the line's first version lands in it, and its subject has one current
  // version.
  std::vector<Json> update = {Json{{"text", "the database listens on port 7654"}, {"supersedes", "firstversion"}}};
  const Json stats = engine_->ingest_candidates("ws", root_, update);
  EXPECT_EQ(stats["superseded"], 1) << stats;
  int current = 0;
  for (const auto& [id, e] : entries()) {
    if (!json::is_set(e["valid_to"])) {
      ++current;
      EXPECT_EQ(e["text"], "the database listens on port 7654") << id;
      EXPECT_EQ(e["supersedes"], "lined");
    }
  }
  EXPECT_EQ(current, 1);
}

TEST_F(Consolidation, AtMostTheFourHundredNewestEntriesAreComparedEachPass) {
  for (const int n : {400, 401}) {
    SCOPED_TRACE(n);
    std::filesystem::remove_all(proj_dir_);
    std::filesystem::create_directories(proj_dir_);
    Json pinned = entry_of("pinned", {{"pinned", true}, {"created_at", ago(1)}});
    pinned["text"] = "the release checklist sits in docs";
    store(pinned);
    write_file(proj_dir_ + "/.merged-at", ago(0.5));
    // The oldest new entry repeats the pinned one; it is an outer entry only among 400.
    Json first = entry_of("first", {{"created_at", ago(0.4)}});
    first["text"] = pinned["text"];
    store(first);
    for (int i = 1; i < n; ++i) store(entry_of(fmt::format("n{:03}", i), {{"created_at", ago(0.3)}}));
    const Json stats = pass();
    EXPECT_EQ(stats["merged"], n == 400 ? 1 : 0);
  }
}

TEST_F(Consolidation, WithEmbeddingsTheVectorsDecideAndAreStored) {
  // Texts that share "cluster" words point the same way, whatever else they say.
  use_embedder([](const std::vector<std::string>& texts) {
    std::vector<model_runtime::Embedding> out;
    for (const std::string& t : texts) {
      model_runtime::Embedding v(4, 0.0);
      v[t.find("cluster-a") != std::string::npos ? 0 : t.find("cluster-b") != std::string::npos ? 1 : 2] = 1.0;
      if (t.find("lonely") != std::string::npos) v = {0.0, 0.0, 0.0, 1.0};
      out.push_back(v);
    }
    return std::optional(out);
  });
  store(entry_of("x", {{"text", "cluster-a release notes go in docs"}, {"salience", 0.7}}));
  store(entry_of("y", {{"text", "cluster-a nothing alike in wording"}}));
  store(entry_of("z", {{"text", "cluster-b release notes go in docs"}}));
  store(entry_of("w", {{"text", "lonely release notes go in docs"}}));
  const std::string old_log = keep_old_log();
  EXPECT_EQ(pass()["merged"], 1);
  EXPECT_EQ(invalidations(old_log), (std::map<std::string, std::string>{{"y", "merge:x"}}));
  const std::string ids = read_file(proj_dir_ + "/embeddings.ids");
  for (const char* id : {"x", "y", "z", "w"}) EXPECT_NE(ids.find(id), std::string::npos) << id;
}

// ---- Pruning ---------------------------------------------------------------------------------

TEST_F(Consolidation, OldUnusedFadedEntriesArePruned) {
  // Saliences under 0.02 never move in the salience step, so pruning sees them as stored.
  store_aged("faded", 121, {{"type", "episodic"}, {"salience", 0.01}});
  store_aged("used-once", 121, {{"type", "episodic"}, {"salience", 0.01}, {"use_count", 1}});
  store_aged("just-120", 120, {{"type", "episodic"}, {"salience", 0.01}});
  store_aged("pinned", 121, {{"salience", 0.01}, {"pinned", true}});
  store_aged("other-type", 121, {{"salience", 0.01}, {"type", "note"}});
  {
    Json e = entry_of("no-type", {{"salience", 0.01}, {"created_at", ago(121)}, {"valid_from", ""}});
    e.erase("type");
    store(e);
  }
  const std::string old_log = keep_old_log();
  EXPECT_EQ(pass()["pruned"], 2);
  EXPECT_EQ(invalidations(old_log),
            (std::map<std::string, std::string>{{"faded", "prune"}, {"no-type", "prune"}}));
  const auto got = entries();
  EXPECT_EQ(got.size(), 6u);  // pruned entries stay in the log as recently invalidated
}

// ---- Compaction and the view -----------------------------------------------------------------

TEST_F(Consolidation, TheLogIsRewrittenAsCurrentEntriesThenRecentlyInvalidatedOnes) {
  store_aged("e1", 0);
  use("e1", ago(0), 2);
  store_aged("gone29", 0);
  invalidate("gone29", ago(29));
  store_aged("gone31", 0);
  invalidate("gone31", ago(31));
  store_aged("e4", 0);
  fact_vault::append_pin(log_of(proj_dir_), "e4");
  store_aged("e5", 0);
  pass();
  EXPECT_EQ(entry_line_ids(), (std::vector<std::string>{"e1", "e4", "e5", "gone29"}));
  for (const Json& l : json_lines(log_of(proj_dir_))) {
    EXPECT_TRUE(l.contains("id") || l.contains("uses_folded")) << l.dump();
  }
  const auto got = entries();
  EXPECT_EQ(got.at("e1")["use_count"], 2);
  EXPECT_EQ(got.at("e4")["pinned"], true);
  EXPECT_EQ(read_file(proj_dir_ + "/uses.jsonl"), "");
  EXPECT_EQ(read_file(proj_dir_ + "/memory.md"),
            fact_vault::render_view(fact_vault::current_entries(*fact_vault::load_entries(log_of(proj_dir_)))));
  EXPECT_EQ(read_file(proj_dir_ + "/memory.md").find("gone29"), std::string::npos);
}

// A pass over a project that has no memory yet (a consolidate asked before its first write)
// leaves an empty one, as over a folder without a log.
TEST_F(Consolidation, ADirectoryWithoutALogGetsAnEmptyOneAndAnEmptyView) {
  for (const bool folder_there : {true, false}) {
    SCOPED_TRACE(folder_there ? "a folder without a log" : "no folder yet");
    std::filesystem::remove_all(proj_dir_);
    if (folder_there) std::filesystem::create_directories(proj_dir_);
    Json stats;
    ASSERT_NO_THROW(stats = pass(proj_dir_, /*force=*/true));
    EXPECT_EQ(stats["current"], 0);
    EXPECT_TRUE(files::exists(log_of(proj_dir_)));
    EXPECT_EQ(read_file(proj_dir_ + "/memory.md"), "# Channel memory\n\n_(empty)_\n");
    // No temporary file is left behind.
    for (const auto& f : std::filesystem::directory_iterator(proj_dir_)) {
      EXPECT_FALSE(f.path().string().ends_with(".tmp")) << f.path();
    }
  }
}

TEST_F(Consolidation, WritesThatLandDuringThePassAreKept) {
  store_aged("e1", 0);
  store_aged("e2", 0);
  std::atomic<bool> done{false};
  // The merge step asks for vectors after the pass has read the log: another writer adds an
  // entry and retires e2 at that moment.
  // No vector comes back, so the merge step compares words.
  use_embedder([&](const std::vector<std::string>&) {
    if (!done.exchange(true)) {
      fact_vault::append_entry(log_of(proj_dir_), entry_of("late"));
      fact_vault::append_invalidation(log_of(proj_dir_), "e2", "revise:x");
    }
    return std::optional<std::vector<model_runtime::Embedding>>();
  });
  pass();
  const std::vector<std::string> ids = entry_line_ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "late"), 1);
  const auto got = entries();
  ASSERT_TRUE(got.contains("e2"));  // invalidated meanwhile: kept for the retention period
  EXPECT_TRUE(json::is_set(got.at("e2")["valid_to"]));
  EXPECT_FALSE(json::is_set(got.at("late")["valid_to"]));
}

TEST_F(Consolidation, AnotherProcessAppendingDuringPassesLosesNothing) {
  for (int i = 0; i < 50; ++i) store_aged(fmt::format("base{:02}", i), 0);
  const std::string jp = log_of(proj_dir_);
  const std::string finished = tmp_.path("writer-finished");
  talvoreen::testing::ChildProcess writer([jp, finished] {
    for (int i = 0; i < 300; ++i) {
      if (!fact_vault::append_entry(jp, entry_of(fmt::format("child{:03}", i)))) return 1;
    }
    write_file(finished, "");
    return 0;
  });
  int passes = 0;
  while (!files::exists(finished) && passes < 1000) {
    pass("", true);
    ++passes;
  }
  EXPECT_EQ(writer.exit_code(), 0);
  pass("", true);
  std::map<std::string, int> seen;
  for (const std::string& id : entry_line_ids()) ++seen[id];
  EXPECT_EQ(seen.size(), 350u);
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
}

// ---- Passes beside each other ------------------------------------------------------------------

TEST_F(Consolidation, TwoPassesOverOneDirectoryNeverOverlap) {
  store_aged("e1", 0);
  std::atomic<int> active{0}, most{0};
  engine_->reflect = [&](const std::string&, const std::vector<Json>&) {
    most = std::max(most.load(), ++active);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    --active;
  };
  std::vector<std::thread> passes;
  for (int i = 0; i < 3; ++i) passes.emplace_back([&] { pass("", true); });
  pass("", true);
  for (auto& t : passes) t.join();
  EXPECT_EQ(reflections(), 4);
  EXPECT_EQ(most.load(), 1);
}

TEST_F(Consolidation, AnInsightRunWaitsForThePassOverItsDirectory) {
  model_runtime::test_support::CannedServer llm;
  env_.set("TALVOREEN_LLM_URL", llm.base());
  for (int i = 0; i < 8; ++i) store_aged(fmt::format("e{}", i), 0);
  std::atomic<bool> run_done{false}, done_during_pass{false};
  std::thread run;
  engine_->reflect = [&](const std::string& dir, const std::vector<Json>& cur) {
    run = std::thread([&, dir, cur] {
      engine_->MemoryEngine::_synthesize_insights(dir, cur);
      run_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done_during_pass = run_done.load();
  };
  pass();
  run.join();
  EXPECT_FALSE(done_during_pass.load());
  EXPECT_TRUE(run_done.load());
}

}  // namespace
}  // namespace talvoreen::daemon
