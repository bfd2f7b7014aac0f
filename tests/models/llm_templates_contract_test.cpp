// Each prompt's contract, end to end through a model server: the caller's text (prompt plus its
// own material) is sent to the stand-in, which answers as a small model does (scripted replies,
// with the usual wrapping: prose, code fences, trailing commas), and the answer is read the way
// its caller reads it. No real model judges the wording here; these tests hold the forms.
#include <algorithm>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "models/llm_templates.hpp"
#include "models/model_runtime_support.hpp"

namespace talvoreen::llm_templates {
namespace {

using namespace model_runtime::test_support;
using model_runtime::_llm_complete;
using model_runtime::LlmServer;

// What the callers send, built as they build it.
std::string extraction(std::string_view prompt, const std::string& window) {
  return std::string(prompt) + "\n\nTRANSCRIPT:\n" + window;
}

// Pairs are numbered from 0, and a decision refers to its pair by that number in "i".
std::string reconcile(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < pairs.size(); ++i)
    lines.push_back(std::to_string(i) + ". NEW: " + pairs[i].first + "\n   EXISTING: " +
                    pairs[i].second);
  return std::string(RECONCILE_PROMPT) + "\n\n" + text::join(lines, "\n");
}

// Memories are numbered from 1, unlike the pairs of reconcile, so a verdict with "i" equal to 2
// speaks of memories[1].
std::string feedback(const std::vector<std::string>& memories, const std::string& transcript) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < memories.size(); ++i) lines.push_back(std::to_string(i + 1) + ". " + memories[i]);
  return std::string(AUTO_FEEDBACK_PROMPT) + "\n\nMEMORIES:\n" + text::join(lines, "\n") +
         "\n\nTRANSCRIPT:\n" + transcript;
}

std::string bullets(const std::vector<std::string>& items) {
  std::vector<std::string> lines;
  for (const std::string& t : items) lines.push_back("- " + t);
  return text::join(lines, "\n");
}

// The deep-recall reader: list markers and numbers dropped, NONE lines skipped, the first three
// lines of 3 to 120 characters kept.
std::vector<std::string> follow_ups(const std::string& answer) {
  // Compiled once, on the first call. The marker is optional: "1. deploy host name" becomes
  // "deploy host name", and a line without a marker loses only its leading spaces.
  static const Regex marker(R"(^\s*(?:[-*]|\d+[.)])\s*)");
  std::vector<std::string> out;
  for (const std::string& line : text::splitlines(answer)) {
    const std::string q = text::strip(marker.sub(line, "", 1));
    // A prefix test in any letter case, so a line such as "None of these" is skipped as well.
    if (text::upper(q).starts_with("NONE")) continue;
    if (text::length(q) < 3 || text::length(q) > 120) continue;
    // The limit counts accepted lines only; skipped ones take no place among the three.
    if (out.size() < 3) out.push_back(q);
  }
  return out;
}

class PromptContract : public ModelRuntimeTest {
 protected:
  // A stand-in extractor answering each kind of request from its script, started with the
  // extractor's own arguments.
  LlmServer start(const Json& rules) {
    // A request that no rule matches is answered "[]", so a test with a wrong match text sees an
    // empty result. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(talvoreen::testing::write_standin_model(model_, Json{{"rules", rules}, {"default", "[]"}}));
    // With a single slot each request has the full 5,120 tokens to itself, which the test of the
    // full window depends on.
    return spawn_standin(model_, {"-c", "5120", "--parallel", "1"});
  }
};

TEST_F(PromptContract, ExtractionAnswersBecomeCandidateFactsWithoutCopiedExamples) {
  // The reply combines three habits of small models: a sentence before the array, a code fence
  // around it and a comma after the last object. The second fact is the one that resembles a
  // prompt example.
  const std::string reply =
      "Here are the facts:\n```json\n["
      R"({"text": "The api service builds with bazel 7, not make.", "type": "semantic", "subject": "build", "tags": ["build"], "salience": 0.7},)"
      R"({"text": "The team uses the zorpanel build tool, not vintray.", "type": "semantic"},)"
      R"({"text": "Running ./scripts/ci.sh locally needs DOCKER_HOST unset.", "type": "procedural", "command": "./scripts/ci.sh", "polarity": "avoid"},)"
      R"({"text": "Fixed the flaky login test by waiting for the session cookie.", "type": "episodic", "subject": "session-gist", "salience": 0.3},)"
      "]\n```";
  const LlmServer server =
      start({{{"match", "TRANSCRIPT:"}, {"field", "last_user"}, {"reply", reply}}});
  // Both prompts get the same reply, because the rule matches the transcript heading that
  // extraction adds and not the wording of the prompt.
  for (std::string_view prompt : {EXTRACTION_PROMPT, EXTRACTION_PROMPT_CONVERSATIONAL}) {
    const auto answer = _llm_complete(server.url, extraction(prompt, "user: why does CI fail?"), 90.0, 1600);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(parse_failed(*answer));
    std::vector<Json> kept;
    // The returned vector lives until the loop ends, so its elements may be moved out.
    for (Json& c : parse_candidates(*answer))
      if (!_example_like(c["text"].get<std::string>())) kept.push_back(std::move(c));
    ASSERT_EQ(kept.size(), 3u);  // the copied example is dropped
    // Positions after the filter: four facts came in, the second was dropped, so the procedural
    // one moves from index 2 to 1 and the session gist from 3 to 2.
    EXPECT_EQ(kept[1]["polarity"], "avoid");
    EXPECT_EQ(kept[2]["subject"], "session-gist");
  }
}

TEST_F(PromptContract, AnEmptyExtractionIsNoFailureButProseIs) {
  // Both requests carry the same prompt, so the rules have to tell them apart by the window text.
  const LlmServer server = start({{{"match", "nothing here"}, {"reply", "[]"}},
                                  {{"match", "small talk"}, {"reply", "No facts worth keeping."}}});
  const auto empty = _llm_complete(server.url, extraction(EXTRACTION_PROMPT, "nothing here"));
  ASSERT_TRUE(empty);
  // Reading either answer as an array gives an empty list; parse_failed is what separates "nothing
  // to keep" from "not understood".
  EXPECT_FALSE(parse_failed(*empty));
  const auto prose = _llm_complete(server.url, extraction(EXTRACTION_PROMPT, "small talk"));
  ASSERT_TRUE(prose);
  EXPECT_TRUE(parse_failed(*prose));  // the caller asks again
}

TEST_F(PromptContract, AFullWindowFitsTheExtractorsContextWithRoomForTheAnswer) {
  // The largest window the extraction sends (3,500 characters of an ordinary transcript) with
  // either prompt, and an answer of the full 1,600 tokens, all within one 5,120-token slot.
  std::string window;
  while (window.size() < 3500) window += "assistant: ran `make -C src test` (exit 2); see parser.c:41\n";
  // The loop adds whole lines and may run past the size, so the text is cut back to exactly 3,500
  // characters.
  window.resize(3500);
  // Reckoned at three characters a token: 3 * 1600 - 2 letters plus the two brackets make 4,800
  // characters. The content is no valid JSON, which does no harm, since the answer is compared as
  // plain text.
  const std::string long_answer = "[" + std::string(3 * 1600 - 2, 'a') + "]";
  const LlmServer server = start({{{"match", "TRANSCRIPT:"}, {"reply", long_answer}}});
  for (std::string_view prompt : {EXTRACTION_PROMPT, EXTRACTION_PROMPT_CONVERSATIONAL}) {
    const auto answer = _llm_complete(server.url, extraction(prompt, window), 90.0, 1600);
    ASSERT_TRUE(answer) << "the prompt and a full window overflow the extractor's context";
    // Equality also shows that the answer was not cut short by the token limit.
    EXPECT_EQ(*answer, long_answer);
  }
}

TEST_F(PromptContract, ReconcileDecisionsArePerListedPair) {
  // The comma before the closing bracket makes this invalid as strict JSON, so the decisions are
  // reached only through the repair.
  const LlmServer server = start({{{"match", "EXISTING:"},
                                   {"reply", R"([{"i": 0, "op": "update"}, {"i": 1, "op": "confirm"},])"}}});
  const auto answer = _llm_complete(
      server.url, reconcile({{"Deploys go to tarn-05 now.", "Deploys go to tarn-04."},
                             {"Tests run with pytest -q.", "The test command is pytest -q."},
                             {"Docs live in docs/.", "The API uses REST."}}));
  ASSERT_TRUE(answer);
  // Decisions have no "text", so parse_candidates would drop them all; the plain array reader
  // keeps them.
  const std::vector<Json> decisions = parse_json_array(*answer);
  ASSERT_EQ(decisions.size(), 2u);  // pair 2 has no decision: separate
  EXPECT_EQ(decisions[0], Json({{"i", 0}, {"op", "update"}}));
  EXPECT_EQ(decisions[1]["op"], "confirm");
}

TEST_F(PromptContract, FeedbackVerdictsNameTheMemoryAsNumberedFromOne) {
  const std::string reply =
      R"(Verdicts: [{"i": 2, "v": "contradicted", "fix": "The cache lives in ~/.cache/app.", "evidence": "ls ~/.cache/app"}])";
  // The reply opens with a word of prose and has no code fence, so the reader must find the array
  // by its brackets.
  const LlmServer server = start({{{"match", "MEMORIES:"}, {"reply", reply}}});
  const auto answer = _llm_complete(
      server.url, feedback({"CI runs on push.", "The cache lives in /tmp/app."}, "$ ls ~/.cache/app"));
  ASSERT_TRUE(answer);
  const std::vector<Json> verdicts = parse_json_array(*answer);
  ASSERT_EQ(verdicts.size(), 1u);
  // The number names the second memory of the list, the one about the cache.
  EXPECT_EQ(verdicts[0]["i"], 2);
  EXPECT_EQ(verdicts[0]["v"], "contradicted");
  EXPECT_FALSE(verdicts[0]["evidence"].get<std::string>().empty());
}

TEST_F(PromptContract, InsightsAreCandidateFacts) {
  const LlmServer server = start(
      {{{"match", "RECENT MEMORIES:"},
        {"reply", R"([{"text": "Flaky tests in this project come from shared temp folders.", "subject": "tests", "tags": ["insight"]}])"}}});
  // The section of existing facts is left empty, as when nothing is known yet; its heading is sent
  // all the same.
  const std::string sent = std::string(INSIGHT_PROMPT) + "\n\nRECENT MEMORIES:\n" +
                           bullets({"Test A failed on a shared /tmp folder.", "Test B too."}) +
                           "\n\nEXISTING FACTS:\n";
  const auto answer = _llm_complete(server.url, sent);
  ASSERT_TRUE(answer);
  // The insight has no "type" and still counts: a non-blank text is what makes an object a
  // candidate.
  EXPECT_EQ(parse_candidates(*answer).size(), 1u);
}

TEST_F(PromptContract, DeepRecallAnswersAreQueryLinesOrNone) {
  // Six lines for a limit of three. "* x" leaves one character and is too short, NONE is skipped,
  // and "more" is long enough but comes after the third accepted line.
  const LlmServer server =
      start({{{"match", "Question: where"}, {"reply", "1. deploy host name\n- tarn-04 ssh key\n* x\nNONE\nrollback script path\nmore"}},
             {{"match", "Question: done"}, {"reply", "NONE"}}});
  auto ask = [&server](const std::string& q, const std::string& found) {
    return _llm_complete(server.url,
                         std::string(DEEP_RECALL_PROMPT) + "\n\nQuestion: " + q + "\n\nMemories found:\n" + found);
  };
  const auto answer = ask("where do we deploy?", "(none)");
  ASSERT_TRUE(answer);
  EXPECT_EQ(follow_ups(*answer), (std::vector<std::string>{"deploy host name", "tarn-04 ssh key",
                                                           "rollback script path"}));
  // The question text selects the second rule, whose reply is the bare word NONE and gives no
  // query at all.
  const auto none = ask("done?", "- it is done");
  ASSERT_TRUE(none);
  EXPECT_TRUE(follow_ups(*none).empty());
}

TEST_F(PromptContract, CoreReflectionAnswersTheTextItself) {
  const std::string core = "- Build with bazel 7.\n- Never run ci.sh with DOCKER_HOST set.";
  // The added line break stands for the loose ending of a model's answer; the comparison below
  // strips it, while the break between the two bullets has to survive.
  const LlmServer server = start({{{"match", "FACTS:"}, {"reply", core + "\n"}}});
  const auto answer = _llm_complete(server.url, std::string(CORE_REFLECT_PROMPT) + "\n\nFACTS:\n" +
                                                    bullets({"Builds use bazel 7."}));
  ASSERT_TRUE(answer);
  // This answer is used as plain text, so no array reader is involved.
  EXPECT_EQ(text::strip(*answer), core);
  EXPECT_GE(text::length(text::strip(*answer)), 20u);
}

TEST(PromptTexts, EachStatesItsAnswerFormAndShowsOnlyGuardedExamples) {
  for (std::string_view p : {EXTRACTION_PROMPT, EXTRACTION_PROMPT_CONVERSATIONAL, RECONCILE_PROMPT,
                             AUTO_FEEDBACK_PROMPT, INSIGHT_PROMPT}) {
    // On failure the first 60 characters are printed, enough to tell which prompt of the loop is
    // meant.
    EXPECT_NE(p.find("JSON array"), std::string_view::npos) << p.substr(0, 60);
    EXPECT_NE(p.find("and nothing else"), std::string_view::npos) << p.substr(0, 60);
  }
  for (std::string_view p : {EXTRACTION_PROMPT, EXTRACTION_PROMPT_CONVERSATIONAL}) {
    // The shared rule has to appear word for word in both prompts, so editing it in one of them
    // alone fails here.
    EXPECT_NE(p.find(_SESSION_SUMMARY_RULE), std::string_view::npos);
    EXPECT_NE(p.find("\"session-gist\""), std::string_view::npos);
    // The example array closing the prompt parses as facts, and every one of them is a fact the
    // guard drops when a model copies it back.
    const std::vector<Json> shown = parse_candidates(p.substr(p.rfind("\n[{")));
    // The count guards the loop below, which would pass without checking anything if the examples
    // no longer parsed.
    EXPECT_EQ(shown.size(), 3u);
    for (const Json& c : shown) EXPECT_TRUE(_example_like(c["text"].get<std::string>())) << c;
  }
  // These are the words that the readers of the answers test for. follow_ups, for example, skips a
  // line by its NONE, so a prompt that no longer names the word would break the agreement.
  EXPECT_NE(DEEP_RECALL_PROMPT.find("NONE"), std::string_view::npos);
  EXPECT_NE(RECONCILE_PROMPT.find("\"update\""), std::string_view::npos);
  EXPECT_NE(AUTO_FEEDBACK_PROMPT.find("\"contradicted\""), std::string_view::npos);
  EXPECT_NE(CORE_REFLECT_PROMPT.find("no code fence"), std::string_view::npos);
}

}  // namespace
}  // namespace talvoreen::llm_templates
