// End-of-turn capture through the engine, with the stand-in as the extractor.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "engine/engine_extraction_support.hpp"
#include "journal/fact_links.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon::test_support {
namespace {

class EngineCapture : public ExtractionTest {
 protected:
  EngineCapture() { std::filesystem::create_directories(root_); }

  std::string mem_dir() const { return fact_vault::scope_dir(root_, "w1", "channel"); }
  // Copies each loaded entry out of the shared list. Nothing is filtered by validity, so a retired
  // entry would count as well.
  std::vector<Json> stored() const {
    std::vector<Json> out;
    const fact_vault::EntryListPtr entries =
        fact_vault::load_entries(fact_vault::jsonl_path(mem_dir()));
    for (const auto& e : *entries) {
      out.push_back(*e);
    }
    return out;
  }
  MemoryEngine::Capture given(std::vector<Json> candidates, std::string transcript = "") {
    MemoryEngine::TurnInput in;
    in.transcript = std::move(transcript);
    in.candidates = std::move(candidates);
    // The clock is fixed because the day ends up in stored data: the session summaries below
    // expect 2025-03-05 in their subject.
    in.now = timeutil::parse_iso("2025-03-05T12:00:00+00:00");
    return engine_->extract("w1", root_, in);
  }
  size_t implemented_in_edges() const {
    size_t n = 0;
    for (const auto& e : fact_links::load_graph(fact_links::graph_path(mem_dir()))) {
      // The comparison yields 0 or 1, so the sum is the number of matching edges.
      n += (*e)["rel"] == "implemented_in";
    }
    return n;
  }

  // Built from the base fixture's tmp_, and ready before the constructor body creates the
  // directory.
  const std::string root_ = tmp_.path("proj");
};

TEST_F(EngineCapture, GivenCandidatesAreCompletedAndStoredWithoutTheLocalCurator) {
  const std::string transcript = R"({"message":{"model": "claude-sonnet-4","content":"hi"}})";
  const auto cap = given({{{"text", "The parser rejects tabs in keys."}},
                          {{"text", "Builds use ninja."},
                           {"provenance", {{"source", "mine"}, {"domain", "kept"}}}},
                          {{"text", "   "}}},
                         transcript);
  EXPECT_EQ(cap.failed, 0);
  // Three candidates go in and two are added: the one whose text is all spaces is dropped without
  // counting as failed.
  EXPECT_EQ(cap.stats["added"], 2);
  EXPECT_EQ(cap.stats["confirmed"], 0);
  const auto entries = stored();
  ASSERT_EQ(entries.size(), 2u);
  const Json& p0 = entries[0]["provenance"];
  EXPECT_EQ(p0["source"], "auto-local");
  EXPECT_EQ(p0["channel"], "w1");
  EXPECT_FALSE(p0.contains("curator"));
  // The transcript names a model, yet given candidates carry neither curator nor model, since no
  // local extraction ran.
  EXPECT_FALSE(p0.contains("model"));
  // Provenance fields the candidate brings win over the default source, auto-local.
  EXPECT_EQ(entries[1]["provenance"]["source"], "mine");
  EXPECT_EQ(entries[1]["provenance"]["domain"], "kept");
}

TEST_F(EngineCapture, SessionGistBecomesADatedSummaryOrIsDropped) {
  struct Case {
    std::string subject, text;
    Json tags;
    bool kept;
  };
  // The first subject matches despite its spaces and capitals. The second text is dropped for its
  // markup and the third for its length of 19 characters.
  const std::vector<Case> cases = {
      {" Session-GIST ", "Worked on the parser today.", nullptr, true},
      {"session-gist", "Fixed <b>the</b> lexer edge.", nullptr, false},
      {"session-gist", "nineteen characters", nullptr, false},
      {"session-gist", "Summarised the release notes.", Json::array({"session-summary"}), true},
  };
  for (const auto& c : cases) {
    Json cand{{"text", c.text}, {"subject", c.subject}};
    // Leaves the key out altogether when the case has no tags, rather than storing a null.
    if (!c.tags.is_null()) cand["tags"] = c.tags;
    const auto cap = given({cand});
    EXPECT_EQ(cap.stats["added"], c.kept ? 1 : 0) << c.text;
  }
  const auto entries = stored();
  ASSERT_EQ(entries.size(), 2u);
  for (const Json& e : entries) {
    EXPECT_EQ(e["subject"], "session:w1:2025-03-05");
    EXPECT_EQ(e["type"], "episodic");
    // Exactly one covers both kept cases: the tag is added where it was missing and not doubled
    // where the candidate already had it.
    EXPECT_EQ(std::count(e["tags"].begin(), e["tags"].end(), Json("session-summary")), 1);
  }
}

TEST_F(EngineCapture, LocalExtractionStampsTheCuratorModelAndTaskLine) {
  rules({{{"match", "QQCAPTURE"}, {"reply", facts({"The cache lives in build/cache."})}}});
  // With no candidates set, extract has to ask the extractor about the transcript.
  MemoryEngine::TurnInput in;
  in.transcript = R"({"message":{"model": "claude-opus-4","content":"QQCAPTURE done"}})";
  in.goal = "fix   the\n\n parser";
  const auto cap = engine_->extract("w1", root_, in);
  EXPECT_EQ(cap.failed, 0);
  EXPECT_EQ(cap.stats["added"], 1);
  const auto pieces = sent_pieces();
  ASSERT_FALSE(pieces.empty());
  // Runs of spaces and newlines in the goal shrink to single spaces, and the task line comes
  // directly before the transcript's opening brace.
  EXPECT_NE(pieces[0].find("[task] The agent in this session is working on: fix the parser\n{"),
            std::string::npos);
  const Json prov = stored().at(0)["provenance"];
  // The curator is the local model that extracted the fact; the model is the one named in the
  // transcript.
  EXPECT_EQ(prov["curator"], "qwen3-4b-local");
  EXPECT_EQ(prov["model"], "claude-opus-4");
}

TEST_F(EngineCapture, TheFailedCountIsThisCallsOwn) {
  rules({{{"match", "QQDOWN"}, {"status", 500}}});
  MemoryEngine::TurnInput in;
  in.transcript = "user: QQDOWN please";
  EXPECT_GT(engine_->extract("w1", root_, in).failed, 0);
  // Another extraction's count on the engine does not leak into a call that extracts nothing.
  engine_->_last_extract_failed = 7;
  // The planted 7 must not show up here: the result reports 0 for a call that extracts nothing.
  EXPECT_EQ(given({{{"text", "A fact worth keeping here."}}}).failed, 0);
}

TEST_F(EngineCapture, EntityFactsAreLinkedToTheFilesTheyNameOnce) {
  const Json entity{{"text", "ParserCore reads tokens; see src/parse.py."},
                    {"type", "entity"},
                    {"subject", "ParserCore"}};
  given({entity});
  EXPECT_EQ(implemented_in_edges(), 1u);
  // New wording, but the same subject and file, so the edge count stays at 1.
  given({Json{{"text", "ParserCore is the token reader in src/parse.py."},
              {"type", "entity"},
              {"subject", "ParserCore"}}});
  EXPECT_EQ(implemented_in_edges(), 1u);
}

TEST_F(EngineCapture, ABadFilesListEndsOnlyTheLinking) {
  const auto cap = given({{{"text", "Lexer sits in lex.py here."},
                           {"type", "entity"},
                           {"subject", "Lexer"},
                           {"files", Json::array({Json::array({"x"})})}}});
  // The nested array in files is no path, yet the fact itself is still stored; no edge is made,
  // although the text also names lex.py.
  EXPECT_EQ(cap.stats["added"], 1);
  EXPECT_EQ(implemented_in_edges(), 0u);
}

TEST_F(EngineCapture, ACandidateThatIsNotAMapFailsTheCall) {
  MemoryEngine::TurnInput in;
  in.candidates = std::vector<Json>{Json("plain text")};
  // A candidate of the wrong shape throws out of extract instead of being added to the failed
  // count.
  EXPECT_THROW(engine_->extract("w1", root_, in), TypeError);
}

}  // namespace
}  // namespace talvoreen::daemon::test_support
