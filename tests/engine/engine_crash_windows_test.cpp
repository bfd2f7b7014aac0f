// Writes that span several lines or files, stopped with SIGKILL between their steps in a child
// process: the next run (here, this process) finishes them, answers as the stopped one would
// have, and removes the temporary files the kill left.
#include <limits>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/crash_points.hpp"
#include "engine/entry_ops_fixture.hpp"
#include "journal/fact_links.hpp"
#include "store/embedding_shelf.hpp"
#include "support/child_process.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;
using talvoreen::testing::ChildProcess;

// The step at which a child stops itself.
std::string g_die_at;
void die_at_step(std::string_view step) {
  if (step == g_die_at) ::raise(SIGKILL);
}

const std::string kNotCurrent = "not current \u2014 revise the latest version (see get)";

class CrashWindows : public EntryOpsTest {
 protected:
  // Runs `op` in a child process that dies right after `step`.
  void killed_at(const std::string& step, const std::function<void()>& op) {
    ChildProcess child([&] {
      g_die_at = step;
      crash_points::set_hook(die_at_step);
      op();
      return 0;
    });
    ASSERT_EQ(child.exit_code(), -1) << "the child was to die after " << step;
  }

  std::string log() const { return fact_vault::jsonl_path(proj_dir_); }
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    for (const auto& f : std::filesystem::directory_iterator(proj_dir_)) {
      if (f.path().string().ends_with(".tmp")) out.push_back(f.path().filename());
    }
    return out;
  }
  // The entry lines that name `id` as the version they replace.
  std::vector<Json> successors(const std::string& id) const {
    std::vector<Json> out;
    for (const Json& l : log_lines(proj_dir_)) {
      if (l.contains("id") && l.value("supersedes", Json()) == id) out.push_back(l);
    }
    return out;
  }
  Json revise(const std::string& id, const std::string& text) {
    return engine_->revise("ws", root_, id, text, std::nullopt, std::nullopt, std::nullopt);
  }
};

// ---- revise ------------------------------------------------------------------------------------

// The retirement, the new version and its pin are one append: a kill right after it leaves the
// revision whole, and asking again answers as the killed one would have.
TEST_F(CrashWindows, ARevisionKilledAfterItsAppendAnswersOnRetryAsItWouldHave) {
  store(proj_dir_, "oldoldoldold", {{"pinned", true}}, "the port is 8080");
  killed_at("revise:written", [&] { revise("oldoldoldold", "the port is 9090"); });
  ASSERT_EQ(successors("oldoldoldold").size(), 1u);
  const std::string new_id = successors("oldoldoldold")[0]["id"];
  EXPECT_FALSE(read_back(proj_dir_, "oldoldoldold")["valid_to"].is_null());
  EXPECT_EQ(read_back(proj_dir_, new_id)["pinned"], true);
  const std::string before = read_file(log());
  EXPECT_EQ(revise("oldoldoldold", "the port is 9090"),
            (Json{{"ok", true}, {"id", new_id}, {"superseded", "oldoldoldold"}}));
  EXPECT_EQ(read_file(log()), before) << "nothing written again";
  EXPECT_EQ(revise("oldoldoldold", "the port is 7070"), (Json{{"error", kNotCurrent}}));
}

// A log written by a revision of an earlier version, which wrote its new version and its
// retirement of the old one as two appends and was stopped between them: the old version is still
// current beside its successor. Asking for the same revision again finishes it.
class RevisionCutOff : public CrashWindows {
 protected:
  std::string cut_off(bool pinned) {
    store(proj_dir_, "oldoldoldold", {{"pinned", pinned}}, "the port is 8080");
    store(proj_dir_, "newnewnewnew", {{"supersedes", "oldoldoldold"}, {"pinned", pinned}}, "the port is 9090");
    return "newnewnewnew";
  }
};

TEST_F(RevisionCutOff, TheSameRevisionAgainFinishesTheRetirementAndThePin) {
  const std::string new_id = cut_off(true);
  const Json reply = revise("oldoldoldold", "the port is 9090");
  EXPECT_EQ(reply, (Json{{"ok", true}, {"id", new_id}, {"superseded", "oldoldoldold"}}));
  EXPECT_FALSE(read_back(proj_dir_, "oldoldoldold")["valid_to"].is_null());
  const std::vector<Json> retired = ops(proj_dir_, "invalidate");
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0]["by"], "revise:" + new_id);
  ASSERT_EQ(ops(proj_dir_, "pin").size(), 1u);
  EXPECT_EQ(ops(proj_dir_, "pin")[0]["pin"], new_id);
  EXPECT_EQ(successors("oldoldoldold").size(), 1u) << "no second version";
  // Asked again, the finished revision answers the same and writes nothing.
  const std::string before = read_file(log());
  EXPECT_EQ(revise("oldoldoldold", "the port is 9090"), reply);
  EXPECT_EQ(read_file(log()), before);
}

TEST_F(RevisionCutOff, AnotherTextFindsTheOldVersionRetired) {
  const std::string new_id = cut_off(false);
  EXPECT_EQ(revise("oldoldoldold", "the port is 7070"), (Json{{"error", kNotCurrent}}));
  EXPECT_EQ(ops(proj_dir_, "invalidate")[0]["by"], "revise:" + new_id);
  EXPECT_EQ(successors("oldoldoldold").size(), 1u);
  // The new version is the one to revise now.
  EXPECT_EQ(revise(new_id, "the port is 7070")["ok"], true);
}

// ---- erase -------------------------------------------------------------------------------------

class EraseStopped : public CrashWindows, public ::testing::WithParamInterface<const char*> {
 protected:
  // An entry named in every file of its directory, beside one that stays.
  void store_named_everywhere() {
    store(proj_dir_, "goneeeeeeeee", {}, "the secret is swordfish");
    store(proj_dir_, "keptkeptkept", {}, "the build uses ninja");
    store(proj_dir_, "laterlaterla", {{"supersedes", "goneeeeeeeee"}}, "the secret moved");
    fact_vault::append_invalidation(log(), "goneeeeeeeee", "revise:laterlaterla");
    fact_vault::append_use(log(), "goneeeeeeeee");
    fact_vault::append_use(log(), "keptkeptkept");
    fact_links::append_edge(graph(), fact_links::new_edge("vault", "uses", "swordfish", "goneeeeeeeee"));
    fact_links::append_edge(graph(), fact_links::new_edge("build", "uses", "ninja", "keptkeptkept"));
    fact_vault::append_assoc(assoc(), Json{"goneeeeeeeee", "keptkeptkept", "laterlaterla"});
    embedding_shelf::_append_embed_vectors(proj_dir_, {{"goneeeeeeeee", {1.0, 0.0}},
                                                       {"keptkeptkept", {0.0, 1.0}}});
    // A view rendered while the entry was current.
    write_file(fact_vault::view_path(proj_dir_),
               "# Channel memory\n\n## Facts & decisions\n\u2022 the secret is swordfish\n");
  }
  std::string graph() const { return fact_links::graph_path(proj_dir_); }
  std::string assoc() const { return fact_vault::assoc_path(proj_dir_); }

  void expect_no_trace_of_the_entry() {
    for (const std::string& line : file_lines(log())) {
      const Json l = *json::parse(line);
      for (const char* key : {"id", "invalidate", "use", "supersedes", "pin"}) {
        EXPECT_NE(l.value(key, Json()), "goneeeeeeeee") << line;
      }
    }
    EXPECT_FALSE(read_back(proj_dir_, "keptkeptkept").is_null());
    EXPECT_EQ(read_file(fact_vault::uses_path(log())).find("goneeeeeeeee"), std::string::npos);
    EXPECT_EQ(read_file(graph()).find("goneeeeeeeee"), std::string::npos);
    EXPECT_NE(read_file(graph()).find("keptkeptkept"), std::string::npos);
    EXPECT_EQ(read_file(assoc()).find("goneeeeeeeee"), std::string::npos);
    const auto vectors = embedding_shelf::_load_embed_cache(proj_dir_);
    EXPECT_FALSE(vectors->contains("goneeeeeeeee"));
    EXPECT_TRUE(vectors->contains("keptkeptkept"));
    const std::string view = read_file(fact_vault::view_path(proj_dir_));
    EXPECT_EQ(view.find("swordfish"), std::string::npos) << view;
    EXPECT_NE(view.find("the build uses ninja"), std::string::npos) << view;
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
  }
};

TEST_P(EraseStopped, TheRetryFinishesItAndAnswersTrue) {
  store_named_everywhere();
  killed_at(GetParam(), [&] { engine_->erase("ws", root_, "goneeeeeeeee"); });
  EXPECT_TRUE(engine_->erase("ws", root_, "goneeeeeeeee"));
  expect_no_trace_of_the_entry();
  // Once nothing names it, the id is unknown again.
  EXPECT_FALSE(engine_->erase("ws", root_, "goneeeeeeeee"));
}

// Every step an erase takes, in order; "replace <file>" stops with that file's temporary file
// written and not yet renamed.
INSTANTIATE_TEST_SUITE_P(Steps, EraseStopped,
                         ::testing::Values("replace memory.md", "erase:view-written",
                                           "replace memory.jsonl", "erase:log-rewritten",
                                           "replace graph.jsonl", "replace assoc.jsonl"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST_F(CrashWindows, AnIdNoFileNamesChangesNothing) {
  store(proj_dir_, "keptkeptkept");
  fact_vault::append_use(log(), "keptkeptkept");
  fact_vault::append_assoc(fact_vault::assoc_path(proj_dir_), Json{"keptkeptkept", "otherotherot"});
  const auto ident = [](const std::string& p) { return files::ident(p); };
  const auto uses_before = ident(fact_vault::uses_path(log()));
  const auto assoc_before = ident(fact_vault::assoc_path(proj_dir_));
  for (const std::string id : {"keptkept", "", "otherother", "nonononono12"}) {
    EXPECT_FALSE(engine_->erase("ws", root_, id)) << id;
  }
  EXPECT_EQ(ident(fact_vault::uses_path(log())), uses_before);
  EXPECT_EQ(ident(fact_vault::assoc_path(proj_dir_)), assoc_before);
}

// ---- vectors computed while an erase runs -------------------------------------------------------

TEST_F(CrashWindows, AnEntryErasedWhileItsVectorIsComputedGetsNoVectorStored) {
  store(proj_dir_, "goneeeeeeeee", {}, "the secret is swordfish");
  store(proj_dir_, "keptkeptkept", {}, "the build uses ninja");
  const fact_vault::EntryList entries = {loaded_entry("goneeeeeeeee", proj_dir_, "the secret"),
                                         loaded_entry("keptkeptkept", proj_dir_, "the build")};
  // The erase is acknowledged while the (first) model call that computes the vectors runs.
  bool erased = false;
  const Embedder erasing = [&](const std::vector<std::string>& texts) {
    if (!std::exchange(erased, true)) {
      std::thread([&] { EXPECT_TRUE(engine_->erase("ws", root_, "goneeeeeeeee")); }).join();
    }
    return std::optional(std::vector<model_runtime::Embedding>(texts.size(), model_runtime::Embedding{0.6, 0.8}));
  };
  // Without a time limit: the test waits for the erase, however long a loaded machine takes.
  engine_->_stored_vectors(erasing, entries, 0, std::numeric_limits<double>::infinity());
  const auto vectors = embedding_shelf::_load_embed_cache(proj_dir_);
  EXPECT_FALSE(vectors->contains("goneeeeeeeee"));
  EXPECT_TRUE(vectors->contains("keptkeptkept"));
}

// ---- consolidation -----------------------------------------------------------------------------

// An erase asked for while a compaction holds the log (read, not yet renamed) waits for the
// compaction, then erases from the compacted log: no line the compaction did not read is dropped,
// and the erased entry does not come back.
MemoryEngine* g_engine = nullptr;
std::string g_root;
std::thread g_eraser;
std::mutex g_waiting_mu;
std::condition_variable g_waiting_cv;
bool g_hold_waited = false;
void note_waiting(const std::string&) {
  const std::lock_guard lock(g_waiting_mu);
  g_hold_waited = true;
  g_waiting_cv.notify_all();
}
void erase_during_compaction(std::string_view step) {
  if (step != "consolidate:log-read" || g_eraser.joinable()) return;
  g_eraser = std::thread([] { EXPECT_TRUE(g_engine->erase("ws", g_root, "goneeeeeeeee")); });
  std::unique_lock lock(g_waiting_mu);
  g_waiting_cv.wait(lock, [] { return g_hold_waited; });
}

TEST_F(CrashWindows, AnEraseDuringACompactionWaitsForItAndErasesFromTheCompactedLog) {
  store(proj_dir_, "fadingfading", {{"salience", 0.9}, {"valid_from", "2025-01-01T00:00:00+00:00"}});
  store(proj_dir_, "goneeeeeeeee");
  store(proj_dir_, "keptkeptkept");
  g_engine = engine_.get();
  g_root = root_;
  g_hold_waited = false;
  fact_vault::_set_hold_wait_hook(note_waiting);
  crash_points::set_hook(erase_during_compaction);
  Json stats;
  EXPECT_NO_THROW(stats = engine_->consolidate("ws", root_));
  crash_points::set_hook(nullptr);
  ASSERT_TRUE(g_eraser.joinable());
  g_eraser.join();
  fact_vault::_set_hold_wait_hook(nullptr);
  EXPECT_EQ(stats["decayed"], 1);
  // One line per entry, the pass's new salience folded in; the erased one gone after it.
  const std::vector<Json> lines = log_lines(proj_dir_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["id"], "fadingfading");
  EXPECT_LT(lines[0]["salience"].get<double>(), 0.9);
  EXPECT_EQ(lines[1]["id"], "keptkeptkept");
}

// A compaction that begins while an erase takes its entry from the other files of the directory
// waits for the erase to be done: it never reads the use lines the erase is about to cut, and it
// completes.
std::thread g_consolidator;
Json g_consolidated;
bool g_compaction_read = false;  // guarded by g_waiting_mu, as the one below
bool g_compaction_may_go = false;
void compact_while_erasing(std::string_view step) {
  if (step == "erase:log-rewritten" && !g_consolidator.joinable()) {
    g_consolidator = std::thread([] {
      try {
        g_consolidated = g_engine->consolidate("ws", g_root);
      } catch (const std::exception& e) {
        g_consolidated = e.what();
      }
    });
    // On once the compaction waits for the directory, or has read the log and its use lines.
    std::unique_lock lock(g_waiting_mu);
    g_waiting_cv.wait(lock, [] { return g_hold_waited || g_compaction_read; });
  } else if (step == "consolidate:log-read") {
    std::unique_lock lock(g_waiting_mu);
    g_compaction_read = true;
    g_waiting_cv.notify_all();
    g_waiting_cv.wait(lock, [] { return g_compaction_may_go; });
  }
}

TEST_F(CrashWindows, ACompactionBegunDuringAnEraseWaitsForItsLastFileAndCompletes) {
  store(proj_dir_, "goneeeeeeeee");
  store(proj_dir_, "keptkeptkept");
  const std::string jp = fact_vault::jsonl_path(proj_dir_);
  ASSERT_TRUE(fact_vault::append_uses(jp, {"goneeeeeeeee", "keptkeptkept"}));
  g_engine = engine_.get();
  g_root = root_;
  g_hold_waited = g_compaction_read = g_compaction_may_go = false;
  fact_vault::_set_hold_wait_hook(note_waiting);
  crash_points::set_hook(compact_while_erasing);
  EXPECT_TRUE(engine_->erase("ws", root_, "goneeeeeeeee"));
  {
    const std::lock_guard lock(g_waiting_mu);
    g_compaction_may_go = true;
    g_waiting_cv.notify_all();
  }
  ASSERT_TRUE(g_consolidator.joinable());
  g_consolidator.join();
  crash_points::set_hook(nullptr);
  fact_vault::_set_hold_wait_hook(nullptr);
  ASSERT_TRUE(g_consolidated.is_object()) << g_consolidated;
  EXPECT_EQ(g_consolidated["current"], 1) << g_consolidated;
  std::vector<Json> entries;  // the log's entry lines (a marker line notes the uses it folded in)
  for (const Json& l : log_lines(proj_dir_)) {
    if (l.contains("id")) entries.push_back(l);
  }
  ASSERT_EQ(entries.size(), 1u) << Json(entries).dump();
  EXPECT_EQ(entries[0]["id"], "keptkeptkept");
  EXPECT_EQ(entries[0]["use_count"], 1) << "its use line folded in once";
  EXPECT_EQ(files::read_all(fact_vault::uses_path(jp)).data.find("goneeeeeeeee"), std::string::npos);
}

class ConsolidationStopped : public CrashWindows,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(ConsolidationStopped, TheNextPassRemovesTheTemporaryFileLeft) {
  store(proj_dir_, "keptkeptkept", {}, "the build uses ninja");
  killed_at(GetParam(), [&] { engine_->consolidate("ws", root_); });
  ASSERT_EQ(temporaries().size(), 1u) << "the kill left the file being written";
  engine_->consolidate("ws", root_);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Files, ConsolidationStopped,
                         ::testing::Values("replace .merged-at", "replace memory.md"),
                         [](const auto& info) {
                           return std::string(info.param) == "replace .merged-at" ? "marker"
                                                                                 : "view";
                         });

}  // namespace
}  // namespace talvoreen::daemon
