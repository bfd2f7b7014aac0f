// Core reflection and insight synthesis against the stand-in extractor, run as a child process
// with scripted answers, and the deferred reflection that runs them before an idle extractor stops.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "common/text.hpp"
#include "engine/engine_memory_fixture.hpp"
#include "models/llm_templates.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;

// Counts of four words, so that texts sharing them point alike: enough to steer de-duplication
// (cosine 0.86 and above) apart from linking (0.35 and above).
std::optional<std::vector<model_runtime::Embedding>> word_vectors(
    const std::vector<std::string>& texts) {
  std::vector<model_runtime::Embedding> out;
  for (const std::string& t : texts) {
    // A text with "hollow" gets an empty vector, so a test can produce an insight that is stored
    // without any similarity to compare.
    if (t.find("hollow") != std::string::npos) {
      out.emplace_back();
      continue;
    }
    model_runtime::Embedding v;
    // Each word fills one slot: "build step" gives {1,0,0,0} and "build and cache insight" gives
    // {1,1,0,0}. Their cosine is 1/1.414 = 0.707, which links but does not merge. The vectors are
    // not scaled to length 1, and a text with none of the words stays all zeros.
    for (const char* w : {"build", "cache", "deploy", "docs"}) {
      v.push_back(t.find(w) != std::string::npos ? 1.0 : 0.0);
    }
    out.push_back(v);
  }
  return out;
}

// Fixture for calling reflection and synthesis directly on a list of entries. Tests script the
// extractor, pass entries in, and judge the outcome from the files in the project directory and
// from the prompts logged.
class Reflection : public MemoryEngineTest {
 protected:
  // Only names the model file. Nothing is started here, so a test that does not call
  // extractor_answers runs with a cold extractor.
  Reflection() { env_.set("TALVOREEN_EXTRACTOR_GGUF", extractor_gguf_); }

  // Starts the extractor: answers taken in turn, then `fallback` for every later completion.
  void extractor_answers(const std::vector<std::string>& answers, const std::string& fallback = "[]") {
    engine_->_unload_extractor_if_idle(0, /*force=*/true);  // a new script needs a new server
    ASSERT_TRUE(talvoreen::testing::write_standin_model(extractor_gguf_, Json{{"queue", answers}, {"default", fallback}}));
    // This call brings the server up. Reflection and synthesis use an extractor that is already
    // warm and do not start one themselves.
    ASSERT_TRUE(engine_->_extractor_url(true));
  }
  // Only chat completions count, so other logged requests do not disturb the totals. The list
  // grows during a test, which is why tests compare it with a running total.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const Json& r : log_events(log_, "request")) {
      if (r["path"] == "/v1/chat/completions") out.push_back(r["body"]["messages"][0]["content"]);
    }
    return out;
  }

  // Fields overwrite the defaults of new_entry but cannot remove one, so tests that need an absent
  // salience or type erase it afterwards.
  static Json fact(const std::string& id, const std::string& text, Json fields = Json::object()) {
    Json e = fact_vault::new_entry(text);
    e["id"] = id;
    for (const auto& [k, v] : fields.items()) e[k] = v;
    return e;
  }
  // `n` entries with texts of their own.
  static std::vector<Json> facts(int n) {
    std::vector<Json> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(fact(fmt::format("f{:02}", i), fmt::format("fact{} stands alone", i)));
    }
    return out;
  }
  // Stores the entries in the project log and returns them as the store hands them back.
  std::vector<Json> stored(const std::vector<Json>& entries) {
    // Entries are added to what the log already holds. Calling this with an empty list therefore
    // just reads back the current entries, including insights stored by an earlier round.
    for (const Json& e : entries) fact_vault::append_entry(fact_vault::jsonl_path(proj_dir_), e);
    std::vector<Json> out;
    for (const auto& e : fact_vault::current_entries(
             *fact_vault::load_entries(fact_vault::jsonl_path(proj_dir_)))) {
      out.push_back(*e);
    }
    return out;
  }
  std::vector<Json> insights_stored() const {
    std::vector<Json> out;
    const fact_vault::EntryListPtr entries =
        fact_vault::load_entries(fact_vault::jsonl_path(proj_dir_));
    for (const auto& e : *entries) {
      // The whole provenance object must match, so an entry that kept the model's own provenance
      // or carried an extra key would not be counted as an insight.
      if ((*e)["provenance"] == Json{{"source", "reflection"}}) out.push_back(*e);
    }
    return out;
  }
  std::vector<Json> summarizes_edges() const {
    std::vector<Json> out;
    // File order is kept, and the link tests rely on it. Edges with another relation are skipped.
    for (const Json& l : json_lines(proj_dir_ + "/graph.jsonl")) {
      if (l["rel"] == "summarizes") out.push_back(l);
    }
    return out;
  }

  // The qualified name calls MemoryEngine's own version even where the class of engine_ overrides
  // it; synthesize does the same.
  void reflect(const std::vector<Json>& cur) { engine_->MemoryEngine::_reflect_core(proj_dir_, cur); }
  int64_t synthesize(const std::vector<Json>& cur) {
    return engine_->MemoryEngine::_synthesize_insights(proj_dir_, cur);
  }
  std::string core() const { return read_file(proj_dir_ + "/core.md"); }
  // The marker is the count of current entries at the last synthesis, as plain decimal text such
  // as 6.
  std::string marker() const { return read_file(proj_dir_ + "/.reflected"); }
  bool has_marker() const { return files::exists(proj_dir_ + "/.reflected"); }
};

// ---- Core reflection -------------------------------------------------------------------------

TEST_F(Reflection, NothingHappensWithoutEntriesOrAWarmExtractor) {
  write_file(proj_dir_ + "/core.md", "set by an agent\n");
  reflect(facts(3));
  // No spawn shows that a cold extractor makes reflection do nothing instead of starting a server.
  EXPECT_EQ(machine_->spawns.load(), 0);
  // The fallback is long enough to be accepted, so only the empty entry list can explain an
  // unchanged core text.
  extractor_answers({}, "a long enough core text for the project");
  reflect({});
  EXPECT_TRUE(prompts().empty());
  EXPECT_EQ(core(), "set by an agent\n");
}

TEST_F(Reflection, TheTrimmedAnswerReplacesTheCoreTextWhenLongEnough) {
  write_file(proj_dir_ + "/core.md", "set by an agent\n");
  // This letter takes two bytes in UTF-8: 19 of them are 38 bytes and 20 are 40. The limit of 20
  // must therefore count characters, since a byte count would accept both.
  const std::string twenty = text::to_utf8(std::u32string(20, U'\u00fc'));
  const std::string nineteen = text::to_utf8(std::u32string(19, U'\u00fc'));
  extractor_answers({nineteen, twenty, "\n\n  The build uses ninja; tests run with ctest.  \n\n", ""});
  reflect(facts(3));
  EXPECT_EQ(core(), "set by an agent\n");
  reflect(facts(3));
  EXPECT_EQ(core(), twenty + "\n");
  reflect(facts(3));
  EXPECT_EQ(core(), "The build uses ninja; tests run with ctest.\n");
  reflect(facts(3));  // an empty answer
  EXPECT_EQ(core(), "The build uses ninja; tests run with ctest.\n");
  // One request per call, including the two whose answers were rejected: a short or empty answer
  // is not asked for again.
  EXPECT_EQ(prompts().size(), 4u);
}

TEST_F(Reflection, ThePromptListsTheTwentyFourTopRankedEntries) {
  std::vector<Json> cur;
  // A shared date takes recency out of the ranking, leaving pins and salience to decide.
  const std::string t = "2025-05-01T00:00:00+00:00";
  for (int i = 0; i < 10; ++i) cur.push_back(fact(fmt::format("e{:02}", i), fmt::format("low{}", i), {{"salience", 0.3}, {"valid_from", t}}));
  Json no_salience = fact("e10", "middle", {{"valid_from", t}});
  // With the field gone, this entry must rank between the 0.9 and the 0.4 entries.
  no_salience.erase("salience");
  cur.push_back(no_salience);
  cur.push_back(fact("e11", "high", {{"salience", 0.9}, {"valid_from", t}}));
  for (int i = 12; i < 28; ++i) cur.push_back(fact(fmt::format("e{:02}", i), fmt::format("tie{}", i), {{"salience", 0.4}, {"valid_from", t}}));
  // A pin outranks any salience here: 0.1 pinned comes before 0.9 unpinned. Between the two pinned
  // entries salience decides again.
  cur.push_back(fact("p1", "pinned low", {{"salience", 0.1}, {"pinned", true}, {"valid_from", t}}));
  cur.push_back(fact("p2", "pinned higher", {{"salience", 0.2}, {"pinned", true}, {"valid_from", t}}));
  extractor_answers({"a core text that is long enough"});
  reflect(cur);
  std::string want = std::string(llm_templates::CORE_REFLECT_PROMPT) +
                     "\n\nFACTS:\n- pinned higher\n- pinned low\n- high\n- middle";
  for (int i = 12; i < 28; ++i) want += fmt::format("\n- tie{}", i);
  // The two pinned entries, "high", "middle" and 16 ties take 20 of the 24 places, so four of the
  // ten low entries fit. Equal entries keep their input order, which makes them low0 to low3.
  for (int i = 0; i < 4; ++i) want += fmt::format("\n- low{}", i);
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0], want);
}

// ---- Insight synthesis -----------------------------------------------------------------------

TEST_F(Reflection, InsightsNeedEntriesAndAWarmExtractor) {
  // Eight entries with no marker would be growth enough, so the cold extractor alone stops this
  // run. No marker is written, so the growth still counts once the extractor is warm.
  EXPECT_EQ(synthesize(facts(8)), 0);
  EXPECT_EQ(machine_->spawns.load(), 0);
  EXPECT_FALSE(has_marker());
  extractor_answers({});
  EXPECT_EQ(synthesize({}), 0);
  EXPECT_FALSE(has_marker());
  EXPECT_TRUE(prompts().empty());
}

// One case: the marker file before the call (nullopt for no file), the number of current entries,
// and whether the model should be asked.
struct Growth {
  std::optional<std::string> marker;
  int count;
  bool runs;
};

TEST_F(Reflection, InsightsRunOnceTheCurrentCountGrewBySix) {
  extractor_answers({});
  // A run needs count minus marker to be at least 6: 17 - 12 = 5 is skipped, 18 - 12 = 6 runs. A
  // missing, empty or non-numeric marker counts as 0, blanks around the number are ignored, and a
  // count below the marker does not run.
  const std::vector<Growth> cases = {{std::nullopt, 5, false}, {std::nullopt, 6, true},
                                     {"12", 17, false},        {"12", 18, true},
                                     {" 12\n", 18, true},      {"abc", 6, true},
                                     {"", 6, true},            {"30", 20, false},
                                     {"30", 35, false},        {"30", 36, true}};
  size_t calls = 0;
  for (const Growth& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.marker.value_or("none"), c.count));
    std::filesystem::remove(proj_dir_ + "/.reflected");
    if (c.marker) write_file(proj_dir_ + "/.reflected", *c.marker);
    // The scripted answer is an empty array, so the result is 0 whether or not the model was
    // asked. The prompt count and the marker tell the two apart.
    EXPECT_EQ(synthesize(facts(c.count)), 0);
    if (c.runs) ++calls;
    EXPECT_EQ(prompts().size(), calls);
    const std::optional<std::string> now_marker =
        has_marker() ? std::optional(marker()) : std::nullopt;
    // A run rewrites the marker with the new count even though it found no insight. A skipped call
    // leaves the old text exactly as it was.
    EXPECT_EQ(now_marker, c.runs ? std::optional(std::to_string(c.count)) : c.marker);
  }
}

TEST_F(Reflection, ThePromptShowsTheNewestMemoriesAndTheFirstSemanticFacts) {
  std::vector<Json> cur;
  for (int i = 0; i < 18; ++i) {
    cur.push_back(fact(fmt::format("s{:02}", i), fmt::format("semantic{}", i),
                       {{"created_at", fmt::format("2025-05-{:02}T00:00:00+00:00", i + 1)}}));
  }
  cur.push_back(fact("ep", "episode", {{"type", "episodic"}, {"created_at", "2025-05-30T00:00:00+00:00"}}));
  cur.push_back(fact("same1", "same time one", {{"type", "procedural"}, {"created_at", "2025-05-29T00:00:00+00:00"}}));
  cur.push_back(fact("same2", "same time two", {{"type", "procedural"}, {"created_at", "2025-05-29T00:00:00+00:00"}}));
  // An empty creation time sorts behind all dated entries, so this one falls outside the recent
  // list.
  Json untyped = fact("untyped", "no type", {{"created_at", ""}});
  untyped.erase("type");
  cur.push_back(untyped);
  extractor_answers({});
  synthesize(cur);
  std::string want = std::string(llm_templates::INSIGHT_PROMPT) +
                     "\n\nRECENT MEMORIES:\n- episode\n- same time one\n- same time two";
  // Three newer entries and semantic17 down to semantic1 make 20 recent memories out of 22.
  // Entries with the same time keep their input order.
  for (int i = 17; i >= 1; --i) want += fmt::format("\n- semantic{}", i);
  // The second list holds the first 15 semantic entries in input order, not by date, so an entry
  // can appear in both lists.
  want += "\n\nEXISTING FACTS:\n- semantic0";
  for (int i = 1; i < 15; ++i) want += fmt::format("\n- semantic{}", i);
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0], want);

  std::vector<Json> none;
  for (int i = 0; i < 6; ++i) none.push_back(fact(fmt::format("x{}", i), "x", {{"type", "episodic"}}));
  // The first run left a marker of 22, against which six entries would be no growth.
  std::filesystem::remove(proj_dir_ + "/.reflected");
  synthesize(none);
  ASSERT_EQ(prompts().size(), 2u);
  EXPECT_TRUE(prompts()[1].ends_with("\n\nEXISTING FACTS:\n")) << prompts()[1];
}

TEST_F(Reflection, AtMostTwoInsightsAreStoredAsTheEnginesOwnSemanticFacts) {
  const std::vector<Json> cur = stored(facts(6));
  // The array is found behind leading prose. The model's type, salience and provenance are
  // overruled while its subject is kept, and the third insight is dropped.
  extractor_answers({R"(Here: [{"text": "insight one about builds", "type": "episodic", "salience": 0.1,
    "provenance": {"source": "model"}, "subject": "builds"}, {"text": "insight two about deploys"},
    {"text": "insight three"}])"});
  EXPECT_EQ(synthesize(cur), 2);
  const auto got = insights_stored();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["text"], "insight one about builds");
  EXPECT_EQ(got[0]["subject"], "builds");
  for (const Json& e : got) {
    EXPECT_EQ(e["type"], "semantic");
    EXPECT_EQ(e["salience"], 0.65);
  }
  // The marker holds the six entries passed in, without the two insights just stored.
  EXPECT_EQ(marker(), "6");
}

TEST_F(Reflection, AnUnusableAnswerStoresNothingButMovesTheMarker) {
  // The first answer holds no array at all, the second an entry whose text is a number. Each uses
  // up its run without storing anything.
  extractor_answers({"I could not find anything general to say.", R"([{"text": 5}])"});
  EXPECT_EQ(synthesize(stored(facts(6))), 0);
  EXPECT_EQ(marker(), "6");
  std::filesystem::remove(proj_dir_ + "/.reflected");
  // Adds nothing to the log, so the same six entries are passed again.
  EXPECT_EQ(synthesize(stored({})), 0);
  EXPECT_TRUE(insights_stored().empty());
  EXPECT_EQ(marker(), "6");
}

TEST_F(Reflection, InsightsAreLinkedToTheFactsTheySummarise) {
  // The two unrelated facts have all-zero vectors and must get no edge. Each insight shares one
  // word with two facts, giving 0.707 four times.
  engine_->_embedder.store(std::make_shared<const Embedder>(word_vectors));
  const std::vector<Json> cur = stored({fact("f-build", "build step"), fact("f-cache", "cache folder"),
                                        fact("f-deploy", "deploy target"), fact("f-docs", "docs site"),
                                        fact("f-x", "unrelated one"), fact("f-y", "unrelated two")});
  extractor_answers({R"([{"text": "build and cache insight"}, {"text": "deploy and docs insight"}])"});
  EXPECT_EQ(synthesize(cur), 2);
  const auto ids = insights_stored();
  ASSERT_EQ(ids.size(), 2u);
  std::vector<std::tuple<std::string, std::string, double>> got;
  for (const Json& e : summarizes_edges()) {
    got.emplace_back(e["src"], e["dst"], e["sim"]);
    EXPECT_EQ(e["fact_id"], e["src"]);
    EXPECT_EQ(e["provenance"], Json({{"source", "auto-insight"}}));
  }
  const std::string i1 = ids[0]["id"], i2 = ids[1]["id"];
  // Exact comparison works because the similarity is stored rounded to three places. Among equal
  // similarities the later entry comes first, so f-cache precedes f-build.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, double>>{
                     {i1, "f-cache", 0.707}, {i1, "f-build", 0.707},
                     {i2, "f-docs", 0.707}, {i2, "f-deploy", 0.707}}));
}

TEST_F(Reflection, InsightsWithoutVectorsOrWithADuplicateGetNoLinks) {
  const std::vector<Json> base = {fact("f-build", "build step"), fact("f-cache", "cache folder"),
                                  fact("f-deploy", "deploy target"), fact("f-docs", "docs site"),
                                  fact("f-x", "unrelated one"), fact("f-y", "unrelated two")};
  {
    SCOPED_TRACE("no embedder");
    extractor_answers({R"([{"text": "build and cache insight"}])"});
    EXPECT_EQ(synthesize(stored(base)), 1);
    EXPECT_TRUE(summarizes_edges().empty());
  }
  engine_->_embedder.store(std::make_shared<const Embedder>(word_vectors));
  {
    SCOPED_TRACE("one insight without a vector");
    // The earlier round left a marker of 6, and the one insight added since is too little growth
    // for another run.
    std::filesystem::remove(proj_dir_ + "/.reflected");
    extractor_answers({R"([{"text": "hollow deploy insight"}, {"text": "deploy and docs insight"}])"});
    EXPECT_EQ(synthesize(stored({})), 2);
    const auto edges = summarizes_edges();
    // Both insights are stored, but the two edges belong to the second one, since the empty vector
    // matches nothing.
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[0]["dst"], "f-docs");
  }
  {
    SCOPED_TRACE("a duplicate");
    std::filesystem::remove(proj_dir_ + "/.reflected");
    const size_t before = summarizes_edges().size();
    // "build step" repeats a stored text and is not counted as new. The other insight would reach
    // 0.707 with f-cache and f-docs, yet one duplicate leaves the whole batch without links.
    extractor_answers({R"([{"text": "build step"}, {"text": "cache and docs insight"}])"});
    EXPECT_EQ(synthesize(stored({})), 1);
    EXPECT_EQ(summarizes_edges().size(), before);
  }
}

// ---- Within a pass and before an idle stop ---------------------------------------------------

TEST_F(Reflection, APassCountsItsInsightsApartFromTheCurrentEntries) {
  stored(facts(6));
  extractor_answers({R"([{"text": "insight one about builds"}, {"text": "insight two about deploys"}])"});
  const Json stats = engine_->_consolidate_dir(proj_dir_, std::nullopt, true);
  EXPECT_EQ(stats["insights"], 2);
  // Six, not eight: the two new insights are reported only under their own key.
  EXPECT_EQ(stats["current"], 6);
  EXPECT_EQ(insights_stored().size(), 2u);
}

TEST_F(Reflection, AnIdleExtractorFirstRunsTheDeferredReflection) {
  // A plain MemoryEngine runs the pass here instead of the fixture's engine_, on the same
  // simulated machine, so advancing that clock makes its extractor idle.
  MemoryEngine real(std::nullopt, seams_for(machine_));
  stored(facts(6));
  // A directory whose pass fails: its log cannot be read.
  std::filesystem::create_directories(fact_vault::jsonl_path(user_dir_));
  const std::string missing = tmp_.path("gone/.talvoreen/memory");
  // The answers are taken in order, so the core text must be requested before the insights.
  ASSERT_TRUE(talvoreen::testing::write_standin_model(extractor_gguf_,
                            Json{{"queue", {"The project builds with ninja and tests with ctest.",
                                            R"([{"text": "insight one about builds"}])"}}}));
  ASSERT_TRUE(real._extractor_url(true));
  // The unreadable and the missing directory must not keep the project's reflection from running.
  for (const std::string& d : {proj_dir_, user_dir_, missing}) real._dirty_dirs.add(d);
  // 200 is past the idle limit of 120 passed below.
  machine_->advance(200);
  StderrCapture err;
  real._unload_extractor_if_idle(120);
  EXPECT_NE(err.take().find("talvoreen-memory: extractor unloaded (idle)"), std::string::npos);
  EXPECT_EQ(core(), "The project builds with ninja and tests with ctest.\n");
  EXPECT_EQ(insights_stored().size(), 1u);
  EXPECT_EQ(marker(), "6");
  EXPECT_FALSE(files::exists(user_dir_ + "/core.md"));
  // The pass must not create a directory that has disappeared.
  EXPECT_FALSE(files::exists(missing));
  // Failed and missing directories leave the set too, not just the one that succeeded.
  EXPECT_TRUE(real._dirty_dirs.empty());
  EXPECT_EQ(real._extractor.load(), nullptr);
}

}  // namespace
}  // namespace talvoreen::daemon
