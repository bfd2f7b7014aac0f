// The model roles against the ways a real model server fails (the stand-in fails the same way):
// none of them may crash, hang, or pass for a success, and a server that refused one request keeps
// serving the next.
#include <atomic>
#include <optional>
#include <thread>

#include "engine/engine_fixture.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;

// `n` words of ordinary text: at least `n` tokens.
std::string words(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "word" : " word";
  return out;
}

using EngineFailures = EngineTest;

TEST_F(EngineFailures, EmbeddingRequestsTheServerRefuses) {
  use_embed_files();
  ASSERT_FALSE(engine_->_ensure_embedder());
  ASSERT_TRUE(settled("embed"));
  const auto embed = engine_->_ensure_embedder();
  ASSERT_TRUE(embed);
  const auto proc = engine_->_model_state("embed")->get().proc;
  const std::vector<std::vector<std::string>> refused = {
      {"fine", ""},  // one bad input fails the whole request
      {""},          // empty input
      {},            // no input at all
  };
  for (const auto& texts : refused) EXPECT_FALSE(embed(texts)) << texts.size();
  EXPECT_EQ(embed({"fine", "also fine"})->size(), 2u);
  // Every character a token of its own: longer than the context once cut as prose is, refused,
  // then cut to half as many tokens and taken.
  const std::string dense(5000, '(');
  EXPECT_EQ(embed({dense})->size(), 1u);
  EXPECT_EQ(embed({"fine", dense})->size(), 2u);
  // Ordinary text beyond the context is cut to fit before it is sent.
  EXPECT_EQ(embed({"fine", words(3000)})->size(), 2u);
  EXPECT_EQ(engine_->_model_state("embed")->get().proc, proc);
}

TEST_F(EngineFailures, RerankPairsTheServerRefuses) {
  env_.set("TALVOREEN_RERANK_GGUF", rerank_gguf_);
  ASSERT_FALSE(engine_->_ensure_reranker());
  ASSERT_TRUE(settled("rerank"));
  const auto rerank = engine_->_ensure_reranker();
  ASSERT_TRUE(rerank);
  // A (query, document) pair beyond the 512-token batch once cut as prose is fails the whole
  // request; cut to half as many tokens it is taken.
  EXPECT_EQ(rerank({{"alpha", "alpha"}, {"alpha", std::string(2000, '(')}}).size(), 2u);
  // Ordinary text beyond the batch is cut to fit before it is sent.
  EXPECT_EQ(rerank({{"alpha", "alpha"}, {"alpha", words(600)}}).size(), 2u);
  EXPECT_EQ(rerank({{"alpha", "alpha"}, {"alpha", "beta"}}), (std::vector<double>{1.0, 0.0}));
}

TEST_F(EngineFailures, ExtractorPromptBeyondItsSlotFailsAndTheServerStays) {
  env_.set("TALVOREEN_EXTRACTOR_GGUF", extractor_gguf_);
  // Two slots of 5120 tokens each: a prompt of 6000 words fits no slot.
  EXPECT_FALSE(engine_->_extractor_complete(words(6000), true));
  EXPECT_EQ(engine_->_llm_inflight.load(), 0);
  EXPECT_EQ(engine_->_extractor_complete("short", false), "{}");
  EXPECT_EQ(machine_->spawns.load(), 1);
}

TEST_F(EngineFailures, UnknownSpeculativeTypeFailsTheStartAtOnce) {
  env_.set("TALVOREEN_EXTRACTOR_GGUF", extractor_gguf_);
  env_.set("TALVOREEN_EXTRACT_SPEC_TYPE", "bogus");
  // The wait for readiness is far longer than the test may take: only the server's own exit can
  // end the start before it.
  machine_->spawn_timeout = 300.0;
  StderrCapture err;
  EXPECT_FALSE(engine_->_extractor_url(true));
  // The exit is noticed (not the deadline) and said, with the server's own words.
  EXPECT_EQ(err.take(), "talvoreen-memory: extractor server failed to start: exit status 1 \u2014 "
                        "talvoreen-llm-standin: error: unknown speculative decoding type: 'bogus'\n");
  EXPECT_FALSE(engine_->_extractor.load());
}

TEST_F(EngineFailures, MalformedRepliesAreFailures) {
  use_embed_files();
  env_.set("TALVOREEN_EXTRACTOR_GGUF", extractor_gguf_);
  env_.set("STANDIN_MALFORMED", "1");
  ASSERT_FALSE(engine_->_ensure_embedder());
  ASSERT_TRUE(settled("embed"));
  EXPECT_FALSE(engine_->_ensure_embedder()({"x"}));
  ASSERT_FALSE(engine_->_ensure_reranker());
  ASSERT_TRUE(settled("rerank"));
  EXPECT_TRUE(engine_->_ensure_reranker()({{"a", "a"}, {"a", "b"}}).empty());
  EXPECT_FALSE(engine_->_extractor_complete("x", true));
}

TEST_F(EngineFailures, ReaderContextBeyondItsWindowIsAFailedAnswer) {
  ASSERT_TRUE(talvoreen::testing::write_standin_model(reader_gguf_, Json{{"default", "answer"}}));
  env_.set("TALVOREEN_READER_GGUF", reader_gguf_);
  const std::string huge = words(40000);  // more than the 32768-token window
  engine_->deep_context = [&](const std::string&) { return Json(huge); };
  EXPECT_EQ(engine_->ask("proj", "/repo", "q"),
            (Json{{"error", "reader-failed"}, {"hint", "the reader model gave no answer"}}));
  engine_->deep_context = [](const std::string&) { return Json("a small context"); };
  EXPECT_EQ(engine_->ask("proj", "/repo", "q")["answer"], "answer");
  EXPECT_EQ(machine_->spawns.load(), 1);
}

TEST_F(EngineFailures, AnswerCutAtTheTokenLimitIsStillAnAnswer) {
  ASSERT_TRUE(talvoreen::testing::write_standin_model(reader_gguf_, Json{{"default", "one two three four five six seven eight"}}));
  env_.set("TALVOREEN_READER_GGUF", reader_gguf_);
  engine_->deep_context = [](const std::string&) { return Json("ctx"); };
  AskOptions options;
  options.max_tokens = 3;
  const Json reply = engine_->ask("proj", "/repo", "q", options);
  ASSERT_TRUE(reply.contains("answer")) << reply.dump();
  EXPECT_FALSE(reply["answer"].get<std::string>().empty());
  EXPECT_NE(reply["answer"], "one two three four five six seven eight");
}

}  // namespace
}  // namespace talvoreen::daemon
