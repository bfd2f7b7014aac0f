#pragma once
// Helpers of the engine tests: an engine whose clock, RAM gate, idle spans and pauses the test
// drives, whose not-yet-built forward calls are replaced by callables, and which runs the
// stand-in model server as a real child process through TALVOREEN_LLM_BIN.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/platform.hpp"
#include "engine/memory_engine.hpp"
#include "models/model_runtime.hpp"
#include "models/model_runtime_support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::daemon::test_support {

using talvoreen::testing::ScopedEnv;
using talvoreen::testing::ScopedTempDir;
using model_runtime::test_support::log_events;
using model_runtime::test_support::standin_program;

// Everything the engine reaches the machine through, driven by the test. Shared with the
// engine's background threads, which may outlive a test's locals.
struct Machine {
  std::atomic<double> now{1000.0};
  std::mutex mu;  // guards the members below
  // Verdicts handed out in order; when they run out, every role is allowed.
  std::vector<Json> verdicts;
  std::vector<std::string> gate_roles;  // the roles the gate was asked about, in order
  std::atomic<bool> gate_throws{false};
  Json idle_spans = Json{{"reader", 900.0}};
  std::atomic<bool> spans_throw{false};
  std::vector<double> sleeps;
  std::atomic<bool> thread_fails{false};
  std::atomic<double> spawn_timeout{60.0};
  std::atomic<bool> spawn_throws{false};
  std::atomic<int> spawns{0};
  std::atomic<bool> hold_spawns{false};  // a start waits, once counted, until this is false

  void advance(double seconds) { now = now.load() + seconds; }

  Json verdict(const std::string& role) {
    std::lock_guard lock(mu);
    gate_roles.push_back(role);
    if (gate_throws.load()) throw std::runtime_error("gate unavailable");
    if (verdicts.empty()) return Json{{"allowed", true}, {"reason", ""}};
    Json v = verdicts.front();
    verdicts.erase(verdicts.begin());
    return v;
  }
  void refuse(const std::string& reason, int times = 1) {
    std::lock_guard lock(mu);
    for (int i = 0; i < times; ++i) verdicts.push_back({{"allowed", false}, {"reason", reason}});
  }
  void allow() {
    std::lock_guard lock(mu);
    verdicts.push_back({{"allowed", true}, {"reason", ""}});
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu);
    return gate_roles;
  }
  std::vector<double> paused() {
    std::lock_guard lock(mu);
    return sleeps;
  }
};

inline EngineSeams seams_for(const std::shared_ptr<Machine>& m) {
  EngineSeams s;
  s.monotonic = [m] { return m->now.load(); };
  s.sleep = [m](double sec) {
    std::lock_guard lock(m->mu);
    m->sleeps.push_back(sec);
  };
  s.role_allowed = [m](const std::string& role, int64_t) { return m->verdict(role); };
  s.idle_spans = [m] {
    if (m->spans_throw) throw std::runtime_error("no spans");
    std::lock_guard lock(m->mu);
    return m->idle_spans;
  };
  s.spawn = [m](const std::string& binp, const std::string& gguf,
                const std::vector<std::string>& args) {
    ++m->spawns;
    if (m->spawn_throws) throw std::runtime_error("cannot start");
    while (m->hold_spawns) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return model_runtime::_start_llm_server(binp, gguf, args, Platform::other,
                                            {m->spawn_timeout, 0.05});
  };
  s.start_thread = [m](std::function<void()> task) {
    if (m->thread_fails) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    std::thread(std::move(task)).detach();
  };
  return s;
}

// The engine with its forward calls replaced.
class TestEngine : public MemoryEngine {
 public:
  TestEngine(std::optional<std::string> models_dir, EngineSeams seams)
      : MemoryEngine(std::move(models_dir), std::move(seams)) {}

  // The deep context retrieve_iter gives for a query; empty: the engine's own.
  std::function<Json(const std::string& query)> deep_context = [](const std::string&) {
    return Json("");
  };
  std::function<void(const std::string&, const std::vector<Json>&)> reflect =
      [](const std::string&, const std::vector<Json>&) {};
  std::function<int64_t(const std::string&, const std::vector<Json>&)> insights =
      [](const std::string&, const std::vector<Json>&) { return int64_t{0}; };
  std::mutex calls_mu;
  std::vector<std::string> calls;  // "retrieve_iter ...", "reflect <dir>", "insights <dir>"

  // Without `deep_context` the engine's own deep retrieval runs.
  Json retrieve_iter(const std::string& ws, const std::string& root, const std::string& query,
                     int64_t budget, const std::optional<timeutil::DateTime>& now,
                     const std::optional<std::string>& agent, int64_t max_hops,
                     bool force_deep) override {
    note("retrieve_iter " + ws + " " + root + " " + std::to_string(budget) + " " +
         agent.value_or("-") + (force_deep ? " deep" : ""));
    if (!deep_context) {
      return MemoryEngine::retrieve_iter(ws, root, query, budget, now, agent, max_hops, force_deep);
    }
    return deep_context(query);
  }
  void _reflect_core(const std::string& dir, const std::vector<Json>& cur) override {
    note("reflect " + dir + " " + std::to_string(cur.size()));
    reflect(dir, cur);
  }
  int64_t _synthesize_insights(const std::string& dir, const std::vector<Json>& cur) override {
    note("insights " + dir + " " + std::to_string(cur.size()));
    return insights(dir, cur);
  }
  std::vector<std::string> noted() {
    std::lock_guard lock(calls_mu);
    return calls;
  }

 private:
  void note(std::string s) {
    std::lock_guard lock(calls_mu);
    calls.push_back(std::move(s));
  }
};

// Polls `done` until it holds or `seconds` pass; true when it held.
inline bool eventually(const std::function<bool()>& done, double seconds = 15.0) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Standard error captured for one scope of the test (one capture at a time).
class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  std::string take() {
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

inline size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// A clean environment for the model roles, the stand-in as the server program, model files in a
// temporary folder and an empty registry of spawned servers before and after each test.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    env_.unset_prefixed("TALVOREEN_");
    env_.unset_prefixed("STANDIN_");
    env_.set("TALVOREEN_DATA_DIR", tmp_.path("data"));
    env_.set("TALVOREEN_LLM_BIN", standin_program());
    env_.set("STANDIN_LOG", log_);
    for (const auto& f : {embed_gguf_, rerank_gguf_, extractor_gguf_, reader_gguf_}) {
      talvoreen::testing::write_standin_model(f);
    }
  }
  void SetUp() override { model_runtime::kill_spawned_llms(); }
  void TearDown() override {
    // A background start still running would register its server after the clean-up.
    for (const auto& [role, rec] : engine_->_models.copy()) {
      EXPECT_TRUE(eventually([&rec = rec] { return !rec->get().loading && !rec->get().checking; })) << role;
    }
    model_runtime::kill_spawned_llms();
  }

  void use_embed_files() {
    env_.set("TALVOREEN_EMBED_GGUF", embed_gguf_);
    env_.set("TALVOREEN_RERANK_GGUF", rerank_gguf_);
  }
  // Waits for the role's background start to end.
  bool settled(const std::string& role) {
    const auto rec = engine_->_model_state(role);
    return eventually([&] { return !rec->get().loading; });
  }
  // The role's callable once its server answers (an external one: once its check, made in the
  // background, found it up).
  // The role's callable once it is up. A health check that outlasted its short wait (a loaded
  // machine) is made again when next due: the test's clock is moved there, so the test waits for
  // a check that succeeds rather than for its clock.
  template <class Callable, class Get>
  Callable up(const std::string& role, Get get) {
    Callable got;
    EXPECT_TRUE(eventually([&] {
      if ((got = get())) return true;
      const auto s = engine_->_model_state(role)->get();
      if (!s.checking && !s.ok && s.next && *s.next > machine_->now.load()) machine_->now = *s.next;
      return false;
    }));
    return got;
  }
  Embedder embedder_up() { return up<Embedder>("embed", [&] { return engine_->_ensure_embedder(); }); }
  Reranker reranker_up() { return up<Reranker>("rerank", [&] { return engine_->_ensure_reranker(); }); }
  // Waits for the role's background health check to end, when one runs.
  bool checked(const std::string& role) {
    const auto rec = engine_->_model_state(role);
    return eventually([&] { return !rec->get().checking; });
  }
  std::vector<Json> starts() { return log_events(log_, "start"); }

  ScopedTempDir tmp_{"engine"};
  const std::string log_ = tmp_.path("standin.jsonl");
  const std::string embed_gguf_ = tmp_.path("embed.gguf");
  const std::string rerank_gguf_ = tmp_.path("rerank.gguf");
  const std::string extractor_gguf_ = tmp_.path("extractor.gguf");
  const std::string reader_gguf_ = tmp_.path("reader.gguf");
  ScopedEnv env_;
  std::shared_ptr<Machine> machine_ = std::make_shared<Machine>();
  std::unique_ptr<TestEngine> engine_ =
      std::make_unique<TestEngine>(std::nullopt, seams_for(machine_));
};

// The ids of a list of entries, in order.
inline std::vector<std::string> ids_of(const fact_vault::EntryList& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(json::get(*e, "id").get<std::string>());
  return out;
}

}  // namespace talvoreen::daemon::test_support
