// The model runtime's calls against a server that fails as a real one does: oversized and empty
// inputs, a model still loading, start failures, a server that dies mid-answer.
// None of these may crash, hang, or come back as a success.
#include "common/http.hpp"
#include "common/process.hpp"
#include "models/model_runtime_support.hpp"
#include "support/ports.hpp"

namespace talvoreen::model_runtime {
namespace {

using namespace test_support;

using talvoreen::testing::free_port;

using ModelRuntimeFailures = ModelRuntimeTest;

TEST_F(ModelRuntimeFailures, EmbeddingsRefusedByTheServerAreNoAnswer) {
  const LlmServer server = spawn_standin(model_, {"--embeddings", "--pooling", "last", "-c", "64"});
  ASSERT_TRUE(_llm_embed(server.url, {"short text"}));
  // One input beyond the context, one empty input, or none at all: the whole call fails.
  EXPECT_EQ(_llm_embed(server.url, {"short text", std::string(400, 'x')}), std::nullopt);
  EXPECT_EQ(_llm_embed(server.url, {"short text", ""}), std::nullopt);
  EXPECT_EQ(_llm_embed(server.url, {}), std::nullopt);
  EXPECT_TRUE(_llm_health(server.url));  // the server stays up
}

TEST_F(ModelRuntimeFailures, ARerankPairOverTheBatchGivesNoScores) {
  const LlmServer server = spawn_standin(model_, {"--reranking", "-c", "512"});
  EXPECT_EQ(_llm_rerank(server.url, {{"parser", "parser cache"}, {"parser", "other"}}).size(), 2u);
  EXPECT_TRUE(_llm_rerank(server.url, {{"parser", "parser cache"}, {"parser", std::string(2000, 'd')}})
                  .empty());
}

TEST_F(ModelRuntimeFailures, CompletionsTheServerRefusesAreNoAnswer) {
  ASSERT_TRUE(talvoreen::testing::write_standin_model(model_, Json{{"default", R"([{"text": "a fact"}])"}}));
  const LlmServer chat = spawn_standin(model_, {"-c", "256", "--parallel", "2"});  // 128 per slot
  EXPECT_EQ(_llm_complete(chat.url, "hello"), R"([{"text": "a fact"}])");
  EXPECT_EQ(_llm_complete(chat.url, std::string(500, 'p')), std::nullopt);  // over the slot
  CancelEvent never{false};
  EXPECT_EQ(_llm_complete(chat.url, std::string(500, 'p'), 30.0, 800, &never), std::nullopt);

  // A reply cut at max_tokens is the server's answer, as far as it got: the reader of the
  // answer sees an unfinished array, never a complete one.
  const auto cut = _llm_complete(chat.url, "hello", 30.0, 3);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(std::string(R"([{"text": "a fact"}])").starts_with(*cut));
  EXPECT_LT(cut->size(), 20u);

  const LlmServer rerank = spawn_standin(model_, {"--reranking", "-c", "512"});
  EXPECT_EQ(_llm_complete(rerank.url, "hello"), std::nullopt);
}

// A stand-in that is still loading its model, started without waiting for it.
class Loading {
 public:
  explicit Loading(const std::string& model) : port_(free_port()) {
    process::SpawnOptions opts;
    opts.env = {{"STANDIN_NEVER_HEALTHY", "1"}};
    auto spawned = process::spawn({standin_program(), "-m", model, "--port", std::to_string(port_),
                                   "--embeddings", "--reranking"},
                                  opts);
    if (!spawned.child) throw std::runtime_error("cannot start the stand-in: " + spawned.error);
    child_ = spawned.child;
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until && http::get(url() + "/health", http::Timeouts::each(1)).status == 0)
      std::this_thread::sleep_for(20ms);
  }
  ~Loading() {
    child_->kill();
    child_->wait();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::shared_ptr<process::Child> child_;
};

TEST_F(ModelRuntimeFailures, AServerStillLoadingAnswersNothing) {
  const Loading server(model_);
  EXPECT_FALSE(_llm_health(server.url()));
  EXPECT_EQ(_llm_embed(server.url(), {"a"}), std::nullopt);
  EXPECT_TRUE(_llm_rerank(server.url(), {{"a", "a"}, {"a", "b"}}).empty());
  EXPECT_EQ(_llm_complete(server.url(), "hello"), std::nullopt);
}

TEST_F(ModelRuntimeFailures, StartsTheServerRefusesEndAtOnce) {
  struct Case {
    const char* name;
    std::string model;
    std::vector<std::string> extra;
  };
  const std::vector<Case> cases = {
      {"missing model file", dir_ + "/absent.gguf", {}},
      {"model is a folder", dir_, {}},
      {"empty speculative decoding type", model_, {"--spec-type", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpawnOutcome outcome = _start_llm_server(standin_program(), c.model, c.extra, Platform::other);
    EXPECT_FALSE(outcome.server);
    // The exit is noticed, not the 120 s deadline.
    EXPECT_TRUE(outcome.failure.starts_with("exit status 1")) << outcome.failure;
  }
}

TEST_F(ModelRuntimeFailures, GpuLayerWordsAreTakenByTheServer) {
  for (const char* ngl : {"auto", "all"}) {
    SCOPED_TRACE(ngl);
    ScopedEnv env("TALVOREEN_LLM_NGL", ngl);
    EXPECT_TRUE(_spawn_llm_server(standin_program(), model_, {}, Platform::other));
  }
}

TEST_F(ModelRuntimeFailures, AServerDyingMidAnswerEndsTheCallWithNothing) {
  // The answer would take ten minutes and the call waits as long: only the closed connection
  // can end it.
  ScopedEnv slow("STANDIN_REPLY_DELAY_MS", "600000");
  ScopedEnv dies("STANDIN_DIE_AFTER_MS", "1500");
  const LlmServer server = spawn_standin(model_, {"--embeddings"});
  EXPECT_EQ(_llm_complete(server.url, "hello", 600.0), std::nullopt);
  EXPECT_EQ(_llm_embed(server.url, {"a"}), std::nullopt);
  EXPECT_FALSE(_llm_health(server.url));
}

}  // namespace
}  // namespace talvoreen::model_runtime
