// The engine's state right after construction.
#include <filesystem>

#include "engine/engine_fixture.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;

// Builds engines and checks what they hold before any work is asked of them. Each entry of
// /proc/self/task is one thread of this process, so counts taken before and after construction
// tell whether the constructor left a new thread running. The other cases follow the source of the
// model directory, the clock fallback of the reader's last use, and whether a change to one engine
// shows in another.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(EngineState, ModelsDirFromArgumentElseEnvironment) {
  ScopedEnv env("TALVOREEN_MEMORY_MODELS", std::nullopt);
  EXPECT_EQ(MemoryEngine().models_dir, "");
  env.set("TALVOREEN_MEMORY_MODELS", "/env/models");
  EXPECT_EQ(MemoryEngine().models_dir, "/env/models");
  // An empty argument counts as none given, so the environment still decides; a non-empty one wins
  // over it.
  EXPECT_EQ(MemoryEngine("").models_dir, "/env/models");
  EXPECT_EQ(MemoryEngine("/arg/models").models_dir, "/arg/models");
}

TEST(EngineState, ConstructionOnlyCreatesState) {
  ScopedTempDir tmp("engine-state");
  ScopedEnv env("TALVOREEN_DATA_DIR", tmp.path("data"));
  const size_t threads = thread_count();
  MemoryEngine engine;
  EXPECT_LE(thread_count(), threads);  // other tests' reapers may end meanwhile
  // The variable names a path that nothing has made yet, so a constructor that created its data
  // folder would be caught here.
  EXPECT_FALSE(std::filesystem::exists(tmp.path("data")));
  EXPECT_TRUE(engine._models.copy().empty());
  EXPECT_TRUE(engine._seen_roots.empty());
  EXPECT_TRUE(engine._dirty_dirs.empty());
  EXPECT_FALSE(engine._extractor.load());
  EXPECT_FALSE(engine._reader.load());
  EXPECT_EQ(engine._reader_busy.load(), 0);
  EXPECT_EQ(engine._llm_inflight.load(), 0);
  EXPECT_EQ(engine._extractor_last_use.load(), 0.0);
  EXPECT_EQ(engine._last_extract_failed.load(), 0);
  EXPECT_STREQ(MemoryEngine::power_kind_name(engine._extract_power_kind.load()), "memory");
  EXPECT_EQ(engine._backfill_state.dump(),
            R"({"running":null,"queue":[],"pct":0,"error":null,"stop_sid":null})");
  EXPECT_FALSE(engine._backfill_worker_alive);
  EXPECT_EQ(engine._backfill_rate.load(), 0.0);
}

TEST(EngineState, ReaderLastUseReadsNowUntilSet) {
  auto machine = std::make_shared<Machine>();
  MemoryEngine engine(std::nullopt, seams_for(machine));
  EXPECT_EQ(engine.reader_last_use(), 1000.0);
  machine->advance(5.0);
  EXPECT_EQ(engine.reader_last_use(), 1005.0);
  engine._reader_last_use = 1001.0;
  // The clock stands at 1005 by now, so 1001 can only be the stored value: once set, it replaces
  // the fallback.
  EXPECT_EQ(engine.reader_last_use(), 1001.0);
}

TEST(EngineState, TwoEnginesShareNothing) {
  MemoryEngine a, b;
  a._seen_roots.add("/repo");
  a._model_state("embed")->update([](ModelServerState& s) { s.loading = true; });
  EXPECT_TRUE(b._seen_roots.empty());
  EXPECT_FALSE(b._model_state("embed")->get().loading);
  EXPECT_NE(a._models_lock, b._models_lock);
}

}  // namespace
}  // namespace talvoreen::daemon
