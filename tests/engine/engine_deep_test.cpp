// Deep retrieval, deep recall and `ask` end to end, with the stand-in model server as the
// extractor (scripted follow-up answers) and as the reader, each a child process.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/prompt_fixture.hpp"
#include "models/answerer.hpp"
#include "models/llm_templates.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;

constexpr const char* kFollowups = "## Follow-up evidence:\n";

class DeepTest : public PromptTest {
 protected:
  DeepTest() { engine_->deep_context = nullptr; }

  // The extractor answers the follow-up prompts with `answers` in turn, then "{}".
  void extractor_answers(const std::vector<std::string>& answers) {
    // ASSERT_TRUE leaves only this helper when it fails: the variable below then stays unset and
    // the calling test goes on without an extractor.
    ASSERT_TRUE(talvoreen::testing::write_standin_model(extractor_gguf_, Json{{"queue", answers}}));
    env_.set("TALVOREEN_EXTRACTOR_GGUF", extractor_gguf_);
  }
  // The prompts the stand-in servers were asked to complete, in order.
  std::vector<std::string> chat_prompts() {
    std::vector<std::string> out;
    for (const Json& e : log_events(log_, "request")) {
      // Extractor and reader log to the same file, so after an ask the reader's prompt stands
      // last. Only the last message of each request is kept, which leaves out anything sent before
      // it.
      if (e["path"] == "/v1/chat/completions") out.push_back(e["body"]["messages"].back()["content"]);
    }
    return out;
  }
  // Forced by default, so that the hops run whatever the prompt block already shows. The fixed
  // kNow keeps the output repeatable.
  std::string deep(const std::string& query, bool force = true, int64_t max_hops = 3,
                   int64_t budget = 2500) {
    const Json out = engine_->retrieve_iter("ws", root_, query, budget, kNow, std::nullopt, max_hops, force);
    EXPECT_TRUE(out.is_string());
    return out.get<std::string>();
  }
  // Fourteen entries near "alpha" and two near "token" that a query about alpha does not show.
  void alpha_and_token_memory() {
    use_words({"alpha", "token"});
    for (int i = 0; i < 14; ++i) add(project_dir(), "alpha fact " + std::to_string(i));
    add(project_dir(), "token refresh needs the 401 retry");
    add(project_dir(), "token cache lives in redis");
  }
};

// ---- Follow-up queries ----------------------------------------------------------------------------

TEST_F(DeepTest, FollowupLinesAreCleanedAndCapped) {
  const std::string long_line(121, 'x');
  // Line by line: the first loses its "1. " and also the trailing 401; "- None needed" and "NONE"
  // are refusals and go; "ok" is too short and the 121 characters too long; the bullet, the
  // carriage return and the star are stripped from the next two. That makes three queries, so
  // "fourth query" falls to the cap.
  extractor_answers({"1. auth token refresh 401\n- None needed\nNONE\nok\n" + long_line +
                     "\n\u2022 second query\r\n* third one\nfourth query"});
  // Thirteen entries, one more than the prompt may list.
  const auto entries = entries_in(project_dir(), 13, "alpha");
  EXPECT_EQ(engine_->_deep_followups("why 401?", entries),
            (std::vector<std::string>{"auth token refresh", "second query", "third one"}));
  const auto prompts = chat_prompts();
  ASSERT_EQ(prompts.size(), 1u);
  const std::string& p = prompts[0];
  // rfind from position 0 compared with 0 is a prefix test: the prompt must begin with exactly
  // this text.
  EXPECT_EQ(p.rfind(std::string(llm_templates::DEEP_RECALL_PROMPT) + "\n\nQuestion: why 401?\n\nMemories found:\n- alpha", 0), 0u);
  EXPECT_EQ(count_of(p, "\n- alpha"), 12u) << "twelve entries at most";
}

TEST_F(DeepTest, FollowupsWithoutExtractorOrAnswerAreNone) {
  EXPECT_TRUE(engine_->_deep_followups("q", {}).empty());
  // Two different ways of saying nothing, one for each call below: an empty completion, and a NONE
  // followed by an explanation.
  extractor_answers({"", "NONE - the memories answer it"});
  EXPECT_TRUE(engine_->_deep_followups("q", {}).empty());
  EXPECT_TRUE(engine_->_deep_followups("q", {}).empty());
  EXPECT_NE(chat_prompts().at(0).find("Memories found:\n(none)"), std::string::npos);
}

// ---- Deep retrieval -------------------------------------------------------------------------------

TEST_F(DeepTest, NamedIdentifiersStopAtThePromptBlock) {
  use_words({"deploy_cfg"});
  const std::string id = add(project_dir(), "deploy_cfg lives in ops/deploy.toml");
  // Not forced: the one identifier in the query is already shown by the prompt block, so that
  // block is the whole reply.
  const std::string out = deep("deploy_cfg", false);
  EXPECT_EQ(out, "\u2022 [June 1, 2025] deploy_cfg lives in ops/deploy.toml [m:" + id + "]");
  EXPECT_EQ(ring().size(), 1u) << "one retrieval only";
}

TEST_F(DeepTest, HopsAppendWhatFollowupQueriesFind) {
  alpha_and_token_memory();
  extractor_answers({"1. token refresh\n2. token cache"});
  // No entry holds qqqq_missing, so the prompt block leaves an identifier open; one hop allows one
  // extractor prompt.
  const std::string out = deep("alpha qqqq_missing", true, 1);
  const size_t at_followups = at(out, kFollowups);
  ASSERT_NE(at_followups, std::string::npos) << out;
  // The bullet takes three bytes in UTF-8 and the space one, hence 4. In the leading block a date
  // stands between bullet and text, so the first mention matches only if it is an undated
  // follow-up line.
  EXPECT_EQ(at(out, "token refresh needs"), at(out, "\u2022 token refresh needs") + 4)
      << "shown only in the follow-up section";
  EXPECT_GT(at(out, "token cache lives in redis"), at_followups);
  EXPECT_EQ(out.rfind("\u2022 [June 1, 2025] alpha fact", 0), 0u) << "the widened block leads";
  const std::string section = out.substr(at_followups);
  const size_t shown = count_of(section, "\n\u2022 ");
  EXPECT_GE(shown, 2u);
  EXPECT_LE(shown, 8u);
  EXPECT_EQ(count_of(section, "token cache lives in redis"), 1u) << "found by both queries, shown once";
  const auto prompts = chat_prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("Question: alpha qqqq_missing\n\nMemories found:\n- alpha fact"), std::string::npos);
  EXPECT_EQ(ring().size(), 3u) << "prompt block, widened block, compact block";
}

TEST_F(DeepTest, FallbackQueryIsTheFirstFourMissingIdentifiersSorted) {
  use_words({"alpha"});
  add(project_dir(), "alpha only");
  // No extractor is set, so the query is built from the missing identifiers. Sorted they are
  // alpha.py, beta_mod, gamma_y, omega_x, zeta_cfg: zeta_cfg is named first in the question but
  // sorts fifth and is left out.
  deep("zeta_cfg alpha.py beta_mod omega_x gamma_y", true, 1);
  bool asked = false;
  // The embedder also gets other texts, so every batch is searched for the fallback query in its
  // prefixed form.
  for (const auto& batch : words_->batches()) {
    for (const auto& t : batch) asked |= t == model_runtime::_e5_query("alpha.py beta_mod gamma_y omega_x");
  }
  EXPECT_TRUE(asked);
}

TEST_F(DeepTest, HopThatFindsNothingNewEndsTheHops) {
  use_words({"alpha"});
  add(project_dir(), "alpha one");
  // One answer for each permitted hop; the third must stay unused, as the second repeats a query
  // whose result is already shown.
  extractor_answers({"alpha", "alpha", "alpha"});
  const std::string out = deep("alpha qqqq_missing", true, 3);
  EXPECT_EQ(count_of(out, kFollowups), 1u);
  EXPECT_EQ(chat_prompts().size(), 2u) << "the second hop added nothing and ended the hops";
}

TEST_F(DeepTest, JournalTakesTheWholeRecordRoadWithoutHops) {
  alpha_and_token_memory();
  // Scripted although it must not be asked: without an extractor at hand, the empty prompt list
  // below would prove nothing.
  extractor_answers({"token refresh"});
  use_journal("ledger_digests/causal.jsonl");
  const std::string out = deep("alpha qqqq_missing npm test");
  EXPECT_EQ(out.rfind("## THE STORY (problem -> causal chain -> net result -> verification):\n", 0), 0u) << out;
  EXPECT_EQ(at(out, kFollowups), std::string::npos);
  EXPECT_TRUE(chat_prompts().empty());
  EXPECT_TRUE(starts().empty()) << "no extractor started";
  EXPECT_NE(at(out, "\u2022 [June 1, 2025] alpha fact"), std::string::npos) << "the compact block";
  EXPECT_EQ(ring().size(), 3u);
}

TEST_F(DeepTest, EmptyJournalCountsAsNone) {
  alpha_and_token_memory();
  extractor_answers({"token refresh"});
  // The journal file exists but has no content, and the hops must run as if there were none.
  talvoreen::testing::write_file(event_journal::ledger_path(project_dir()), "");
  EXPECT_NE(at(deep("alpha qqqq_missing", true, 1), kFollowups), std::string::npos);
  EXPECT_EQ(chat_prompts().size(), 1u);
}

TEST_F(DeepTest, FailedWidenedRetrievalFallsBackToThePromptBlock) {
  use_words({"alpha"});
  add(project_dir(), "alpha only");
  // Taken before use_embedder replaces the embedder, so that the wrapper can still pass calls on
  // to it.
  const auto inner = words_->callable();
  std::atomic<int> calls{0};
  use_embedder([&](const std::vector<std::string>& texts) {
    // Only the second embedding call throws. The first has already served the prompt block, which
    // is what remains to return.
    if (++calls == 2) throw std::runtime_error("embedding server went away");
    return inner(texts);
  });
  StderrCapture err;
  const std::string out = deep("alpha qqqq_missing");
  EXPECT_EQ(out.rfind("\u2022 [June 1, 2025] alpha only", 0), 0u);
  EXPECT_EQ(at(out, kFollowups), std::string::npos);
  EXPECT_NE(err.take().find("embedding server went away"), std::string::npos);
}

// ---- Deep recall ----------------------------------------------------------------------------------

TEST_F(DeepTest, DeepRecallEmptyAndOffline) {
  // Nothing is configured here, yet the reply is an empty success: the check for an empty memory
  // comes before the one for models. With one entry added, the same call reports models-offline.
  EXPECT_EQ(engine_->deep_recall("ws", root_, "q"), (Json{{"block", ""}, {"followups", Json::array()}, {"n", 0}}));
  add(project_dir(), "alpha one");
  EXPECT_EQ(engine_->deep_recall("ws", root_, "q"), (Json{{"error", "models-offline"}, {"unavailable", true}}));
  EXPECT_TRUE(starts().empty());
}

TEST_F(DeepTest, DeepRecallPoolsFollowupResults) {
  alpha_and_token_memory();
  // Raises the alpha entries to thirty, more than the 24 a reply may hold, so the limit is really
  // tested and the token entries must win places against them.
  for (int i = 14; i < 30; ++i) add(project_dir(), "alpha fact " + std::to_string(i));
  extractor_answers({"token refresh\ntoken cache\nNONE"});
  const Json reply = engine_->deep_recall("ws", root_, "alpha", 6000);
  EXPECT_EQ(reply["followups"], (Json{"token refresh", "token cache"}));
  const std::string block = reply["block"];
  EXPECT_NE(block.find("token refresh needs the 401 retry"), std::string::npos);
  EXPECT_NE(block.find("token cache lives in redis"), std::string::npos);
  EXPECT_EQ(reply["n"], static_cast<int64_t>(count_of(block, "\u2022 [")));
  EXPECT_LE(reply["n"].get<int64_t>(), 24);
  EXPECT_TRUE(ring().empty()) << "deep recall leaves the injection ring alone";
}

// ---- ask ------------------------------------------------------------------------------------------

TEST_F(DeepTest, AskAnswersFromTheDeepContextWithTheStandinReader) {
  alpha_and_token_memory();
  // The blanks and the newline around the answer are there to be trimmed from the reply.
  ASSERT_TRUE(talvoreen::testing::write_standin_model(reader_gguf_, Json{{"default", "  use the 401 retry \n"}}));
  env_.set("TALVOREEN_READER_GGUF", reader_gguf_);
  extractor_answers({"token refresh"});
  AskOptions options;
  options.include_context = true;
  const Json reply = engine_->ask("ws", root_, "alpha qqqq_missing", options);
  ASSERT_TRUE(reply.contains("answer")) << reply.dump();
  EXPECT_EQ(reply["answer"], "use the 401 retry");
  const std::string ctx = reply["context"];
  EXPECT_NE(ctx.find(kFollowups), std::string::npos);
  EXPECT_EQ(reply["ctx_chars"], static_cast<int64_t>(text::length(ctx)));
  const auto prompts = chat_prompts();
  // At least two, because the number of hops is left open: once its one scripted answer is used,
  // the extractor replies "{}".
  ASSERT_GE(prompts.size(), 2u) << "follow-up completions, then the reader";
  EXPECT_NE(prompts[0].find("Question: alpha qqqq_missing"), std::string::npos);
  // The reader must see exactly the context that the reply returns, so the prompt is rebuilt from
  // it and compared whole.
  EXPECT_EQ(prompts.back(), answerer::build_prompt(ctx, "alpha qqqq_missing", answerer::default_framing()));
}

TEST_F(DeepTest, AskOnEmptyMemoryStartsNoReader) {
  // A reader is configured so that the zero spawns below show it was left unstarted, not that
  // there was none to start.
  ASSERT_TRUE(talvoreen::testing::write_standin_model(reader_gguf_, Json{{"default", "x"}}));
  env_.set("TALVOREEN_READER_GGUF", reader_gguf_);
  use_words({"alpha"});
  EXPECT_EQ(engine_->ask("ws", root_, "anything at all"),
            (Json{{"error", "no-context"}, {"hint", "memory is empty for this project"}}));
  EXPECT_EQ(machine_->spawns.load(), 0);
}

}  // namespace
}  // namespace talvoreen::daemon
