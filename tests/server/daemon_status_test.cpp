// The status report over an engine whose model roles run the stand-in as real child processes.
#include "server/daemon_status.hpp"

#include <gtest/gtest.h>

#include "server/daemon_process.hpp"
#include "engine/engine_fixture.hpp"
#include "platform/session_dirs.hpp"
#include "support/ports.hpp"

namespace talvoreen::daemon {
namespace {

using test_support::EngineTest;
using test_support::eventually;
using test_support::keys_of;

// Fixture for reading the report under "status" from a real engine. The base constructor has
// already run when this one reloads the session_dirs values, so the reload sees the environment
// EngineTest prepared.
class StatusTest : public EngineTest {
 protected:
  StatusTest() { session_dirs::reload_load_time_values(); }
  ~StatusTest() override {
    // The unset has to come before the reload, or the values kept for later tests would still come
    // from this test's directory. env_ is still alive here because a derived destructor runs
    // before its base's.
    env_.unset("TALVOREEN_DATA_DIR");
    session_dirs::reload_load_time_values();
  }
  // Builds a new report on each call, so tests that follow a change of state must call it again;
  // an earlier Json does not update.
  Json status() { return _status(*engine_, Json{{"ok", true}})["status"]; }
  void use_extractor_files() { env_.set("TALVOREEN_EXTRACTOR_GGUF", extractor_gguf_); }
};

TEST_F(StatusTest, NothingConfiguredNothingRunning) {
  const Json reply = _status(*engine_, Json{{"ok", true}});
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"ok", "status", "embedder", "reranker"}));
  const Json& st = reply["status"];
  EXPECT_EQ(keys_of(st), (std::vector<std::string>{"online", "embedder", "reranker", "extractor",
                                                   "warming", "disabled", "dormant",
                                                   "availableNow"}));
  for (const char* key : {"online", "embedder", "reranker", "extractor", "warming", "disabled",
                          "dormant"}) {
    EXPECT_EQ(st[key], false) << key;
  }
  // The value depends on the machine running the test, so only its type is checked.
  EXPECT_TRUE(st["availableNow"].is_number_integer() || st["availableNow"].is_null());
  EXPECT_EQ(reply["embedder"], false);
  EXPECT_EQ(reply["reranker"], false);
}

TEST_F(StatusTest, KeysTheCallerAlreadyHoldsStay) {
  const Json reply = _status(*engine_, Json{{"entries", Json::array()}, {"reranker", "mine"}});
  // Order counts in this comparison: the caller's keys keep their places, and only the missing
  // ones are appended. "reranker" therefore stays second and is not added again after "embedder".
  EXPECT_EQ(keys_of(reply),
            (std::vector<std::string>{"entries", "reranker", "status", "embedder"}));
  EXPECT_EQ(reply["reranker"], "mine");
}

TEST_F(StatusTest, DormantThenWarmingThenOnline) {
  use_embed_files();
  // Holds the load open for 600 ms so the report taken right after the background start still
  // finds it warming.
  env_.set("STANDIN_LOAD_DELAY_MS", "600");
  Json st = status();
  EXPECT_EQ(st["dormant"], true);
  EXPECT_EQ(st["warming"], false);
  EXPECT_TRUE(starts().empty()) << "the report starts nothing";

  engine_->_ensure_embedder();  // the background start
  st = status();
  EXPECT_EQ(st["warming"], true);
  EXPECT_EQ(st["dormant"], false);
  EXPECT_EQ(st["online"], false);

  ASSERT_TRUE(settled("embed"));
  st = status();
  EXPECT_EQ(st["online"], true);
  EXPECT_EQ(st["embedder"], true);
  EXPECT_EQ(st["warming"], false);
  EXPECT_EQ(st["dormant"], false);
  // One start in total: none of the three reports launched another server.
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(StatusTest, AnExternalEmbedderThatFailedItsCheckIsDormant) {
  // Nothing should be listening on a port just found free, so the health check fails.
  env_.set("TALVOREEN_EMBED_URL",
           "http://127.0.0.1:" + std::to_string(talvoreen::testing::free_port()));
  engine_->_ensure_embedder();  // its health check fails
  const Json st = status();
  EXPECT_EQ(st["online"], false);
  EXPECT_EQ(st["dormant"], true);
}

TEST_F(StatusTest, AProgramWithoutAnEmbeddingModelIsNotDormant) {
  env_.set("TALVOREEN_EMBED_GGUF", "");
  EXPECT_EQ(status()["dormant"], false);
}

TEST_F(StatusTest, AnExternalExtractorIsNeverProbed) {
  env_.set("TALVOREEN_LLM_URL", "http://127.0.0.1:9");
  use_extractor_files();
  // The refusal is scripted as a trap: had the report consulted the gate, "gated" would appear and
  // asked() would not be empty.
  machine_->refuse("extractor skipped: needs ~9.9 GB free (model + headroom)");
  const Json st = status();
  EXPECT_EQ(st["extractor"], true);
  EXPECT_FALSE(st.contains("gated"));
  EXPECT_TRUE(machine_->asked().empty());
}

TEST_F(StatusTest, ARefusedExtractorShowsTheGateReason) {
  use_extractor_files();
  machine_->refuse("extractor skipped: needs ~9.9 GB free (model + headroom)");
  Json st = status();
  // The flag stays true under a refusal; the gate is reported separately, beside it.
  EXPECT_EQ(st["extractor"], true);
  EXPECT_EQ(st["gated"], (Json{{"extractor", "extractor skipped: needs ~9.9 GB free (model + "
                                              "headroom)"}}));
  machine_->refuse("");
  EXPECT_EQ(status()["gated"]["extractor"], "low memory");
  // Each report uses up one scripted verdict: the call above took the last, so this one finds no
  // refusal and omits the key altogether.
  EXPECT_FALSE(status().contains("gated")) << "allowed once the verdicts run out";
}

TEST_F(StatusTest, AMissingExtractorFileAddsNothing) {
  env_.set("TALVOREEN_EXTRACTOR_GGUF", tmp_.path("no-such.gguf"));
  // A verdict is waiting, so a missing "gated" shows that the absent file kept it out of the
  // report.
  machine_->refuse("refused");
  EXPECT_FALSE(status().contains("gated"));
}

TEST_F(StatusTest, AStoredRefusalStaysUntilALaterLoadIsAllowed) {
  // Sets the reason directly in the role's record, with no load attempted, so the report can only
  // have read it from there.
  engine_->_model_state("rerank")->update([](ModelServerState& s) { s.gate_reason = "no room"; });
  EXPECT_EQ(status()["gated"], (Json{{"rerank", "no room"}}));
  engine_->_model_state("rerank")->update([](ModelServerState& s) { s.gate_reason = ""; });
  EXPECT_FALSE(status().contains("gated"));
}

}  // namespace
}  // namespace talvoreen::daemon
