// Ingestion of candidate facts without an embedding server: the word-overlap duplicate test,
// episodic recurrence, supersession by id and by subject, the stored fields, graph edges, the
// co-retrieval line, path normalisation, the material's own time and appends that fail.
#include <sys/resource.h>

#include <set>

#include "engine/engine_memory_fixture.hpp"
#include "common/text.hpp"
#include "journal/fact_links.hpp"
#include "support/child_process.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;
using talvoreen::testing::ChildProcess;

// Words no other candidate of a test shares, so word overlap never joins two of them.
std::string unique_text(int i) {
  // For i = 3 this gives "note w3alpha w3beta w3gamma w3delta". Two such texts have just "note" in
  // common, one of nine distinct words. That holds as long as the numbers differ, so tests that
  // share one log across rows keep their number ranges apart.
  const std::string w = "w" + std::to_string(i);
  return "note " + w + "alpha " + w + "beta " + w + "gamma " + w + "delta";
}

// Candidates go in through the engine, and results are read back from the files on disk, so a test
// sees what was really written and not what the engine holds in memory. The helpers are public
// because one test hands the fixture to lambdas that set up their own history.
class EngineIngest : public MemoryEngineTest {
 public:
  // The candidates are taken by value because ingestion rewrites the list it is given; the
  // caller's own objects stay as they were. Leaving out `now` means the facts are stated live, and
  // the tests then expect the time 2025-06-01T12:00:00+00:00.
  Json ingest(std::vector<Json> candidates,
              const std::optional<timeutil::DateTime>& now = std::nullopt) {
    return engine_->ingest_candidates("ws", root_, candidates, now);
  }
  std::string log() const { return fact_vault::jsonl_path(proj_dir_); }
  // Copies each entry into a plain Json value, so a test can keep the result while later calls add
  // lines to the log.
  std::vector<Json> current() const {
    std::vector<Json> out;
    for (const auto& e : fact_vault::current_entries(*fact_vault::load_entries(log()))) {
      out.push_back(*e);
    }
    return out;
  }
  // Searches the whole loaded list and not just the current entries, so a retired fact is found as
  // well and its `valid_to` can be checked. An unknown id gives nullopt.
  std::optional<Json> stored(const std::string& id) const {
    const fact_vault::EntryListPtr entries = fact_vault::load_entries(log());
    for (const auto& e : *entries) {
      if ((*e)["id"] == id) return *e;
    }
    return std::nullopt;
  }
  // The count check is not fatal. If the id has no entry in the log the result is a null Json, and
  // the caller's own expectations then report the difference.
  Json only_new(const Json& stats) const {
    EXPECT_EQ(json::get(stats, "_new_ids").size(), 1u) << stats;
    return stored(new_id(stats)).value_or(Json());
  }
  // Appends an entry with `fields` over a new entry's and returns its id.
  std::string seed(const std::string& text, const Json& fields = Json::object()) {
    // Goes past the engine: no duplicate test, no supersession, no trimming. That lets a test
    // build states ingestion itself would avoid, such as two current facts with one subject, or an
    // entry with an older `valid_from`.
    Json e = fact_vault::new_entry(text);
    for (const auto& [k, v] : fields.items()) e[k] = v;
    fact_vault::append_entry(log(), e);
    return e["id"];
  }
  std::vector<Json> graph() const { return json_lines(fact_links::graph_path(proj_dir_)); }
};

// The expected counts have no `_new_ids` key. Calls that add nothing are compared with this
// directly, so they must leave that key out; calls that add something go through without_ids
// first.
Json stats_of(int added, int superseded, int skipped, int edges) {
  return {{"added", added}, {"superseded", superseded}, {"skipped", skipped}, {"edges", edges}};
}

// Works on its own copy, so the caller can still read the ids from its stats afterwards.
Json without_ids(Json stats) {
  stats.erase("_new_ids");
  return stats;
}

TEST_F(EngineIngest, NothingToIngestWritesNothing) {
  // An empty call must not even create the log file, which is why the next check asks for its
  // absence and not for an empty file.
  EXPECT_EQ(ingest({}), stats_of(0, 0, 0, 0));
  EXPECT_FALSE(files::exists(log()));
}

TEST_F(EngineIngest, BlankAndShapelessCandidatesAreSkipped) {
  // Five unusable shapes: blanks alone, a null text, a bare string in place of an object, a number
  // as text, and no text at all. Each one counts as skipped, and none may end the call with an
  // exception.
  const Json stats = ingest({Json{{"text", "  \n "}}, Json{{"text", nullptr}}, Json("a text"),
                             Json{{"text", 42}}, Json{{"subject", "no text"}}});
  EXPECT_EQ(stats, stats_of(0, 0, 5, 0));
  EXPECT_FALSE(files::exists(log()));
}

TEST_F(EngineIngest, NewEntryCarriesTheCandidatesFieldsInOrder) {
  // The input is untidy on purpose: blanks around the text, subject and speaker, a number among
  // the tags, and a detail and a command longer than what is stored.
  const Json stats = ingest({Json{{"text", "  The build uses ninja with three jobs  "},
                                  {"type", "procedural"},
                                  {"tags", {"build", 7}},
                                  {"salience", 0.7},
                                  {"subject", " Build Tool "},
                                  {"polarity", "avoid"},
                                  {"detail", std::string(300, 'd')},
                                  {"command", std::string(250, 'c')},
                                  {"speaker", " Assistant "},
                                  {"provenance", {{"source", "extractor"}, {"steps", "3-4"}}}}});
  EXPECT_EQ(without_ids(stats), stats_of(1, 0, 0, 0));
  const Json e = json_lines(log()).at(0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  // Field order is part of the stored format here. The fields from `id` to `provenance` come
  // first, and the optional ones follow in the order polarity, detail, command, subject, whatever
  // order the candidate had them in.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "text", "tags", "created_at",
                                            "valid_from", "valid_to", "supersedes", "salience",
                                            "pinned", "provenance", "polarity", "detail",
                                            "command", "subject"}));
  EXPECT_EQ(e["type"], "procedural");
  EXPECT_EQ(e["text"], "The build uses ninja with three jobs");
  // The number 7 is dropped because it is not a string, and the trimmed subject joins the tags at
  // the end.
  EXPECT_EQ(e["tags"], Json({"build", "Build Tool"}));
  EXPECT_EQ(e["salience"], 0.7);
  EXPECT_EQ(e["supersedes"], nullptr);
  // The speaker does not become a field of its own: trimmed and in lower case, it is added to the
  // candidate's provenance.
  EXPECT_EQ(e["provenance"], Json({{"source", "extractor"}, {"steps", "3-4"},
                                   {"speaker", "assistant"}}));
  // 300 characters of detail are cut to 240, and below, 250 characters of command to 200. Too long
  // a value is shortened, not refused.
  EXPECT_EQ(e["detail"], std::string(240, 'd'));
  EXPECT_EQ(e["command"], std::string(200, 'c'));
  EXPECT_EQ(e["created_at"], "2025-06-01T12:00:00+00:00");
}

TEST_F(EngineIngest, OptionalFieldsKeepOnlyWhatCounts) {
  // An unknown type falls back to "semantic", while an unknown polarity, a speaker that does not
  // count and an empty detail leave no trace. None of these makes the candidate fail.
  Json e = only_new(ingest({Json{{"text", "Deploys go through the release branch"},
                                       {"type", "opinion"},
                                       {"polarity", "prefer"},
                                       {"speaker", "system"},
                                       {"detail", ""},
                                       {"tags", {"Release"}},
                                       {"subject", "release"}}}));
  EXPECT_EQ(e["type"], "semantic");
  EXPECT_FALSE(e.contains("polarity"));
  EXPECT_FALSE(e.contains("detail"));
  // Without a provenance in the candidate the source is filled in as "auto-local", and the speaker
  // "system" is not recorded.
  EXPECT_EQ(e["provenance"], Json({{"source", "auto-local"}}));
  EXPECT_EQ(e["tags"], Json({"Release"}));  // the subject is there apart from case
}

TEST_F(EngineIngest, SalienceIsHeldBetweenTheFloorAndOne) {
  // Values that are no number ("high", null, an array) take the default 0.6. Numbers, also those
  // written as text, are held to 0.05 through 1.0, so 5 becomes 1.0 and -1 becomes 0.05. The text
  // "nan" does not take the default but ends at 1.0.
  const std::vector<std::pair<Json, double>> cases = {
      {Json("high"), 0.6}, {Json(5), 1.0},        {Json(-1), 0.05},   {Json("nan"), 1.0},
      {Json(nullptr), 0.6}, {Json({1}), 0.6},    {Json("0.25"), 0.25}, {Json(0.05), 0.05}};
  for (size_t i = 0; i < cases.size(); ++i) {
    // All rows share one log, so each needs its own text; a repeated one would be skipped as a
    // duplicate and only_new would find no new id.
    Json e = only_new(ingest({Json{{"text", unique_text(static_cast<int>(i))},
                                         {"salience", cases[i].first}}}));
    EXPECT_EQ(e["salience"], cases[i].second) << cases[i].first;
  }
  EXPECT_EQ(only_new(ingest({Json{{"text", unique_text(99)}}}))["salience"], 0.6);
  // A scaffold note never gets more than its ceiling.
  EXPECT_EQ(only_new(ingest({Json{{"text", "Wrote a debug script to print the tokens"},
                                  {"salience", 0.9}}}))["salience"],
            0.12);
}

TEST_F(EngineIngest, WordOverlapFindsDuplicatesOfStoredAndJustAddedFacts) {
  seed("The daemon listens on a unix socket in the data root");
  // The first candidate repeats the seeded fact. The third repeats the second, which was added
  // moments before, so each addition has to be visible to the candidates after it in the same
  // call. One seeded and one added fact leave two current.
  const Json stats = ingest({Json{{"text", "the daemon listens on a unix socket in the data root"}},
                             Json{{"text", "Tests run with ctest in three jobs"}},
                             Json{{"text", "tests run with ctest in three jobs"}}});
  EXPECT_EQ(without_ids(stats), stats_of(1, 0, 2, 0));
  EXPECT_EQ(current().size(), 2u);
}

// Facts of two subjects are never one fact said again, however many words they share; a fact
// without a subject may still be a repeat of one with a subject, and the other way round.
TEST_F(EngineIngest, AFactOfOneSubjectIsNoRepeatOfAnotherSubjectsFact) {
  seed("The setting-1 service value is v4x1r382809", {{"subject", "setting-1"}});
  // The first candidate is close in words to the stored fact but has another subject, so it is
  // added. The second repeats the first under the same subject. The third has no subject and
  // matches the stored setting-1 fact apart from case, so it is skipped.
  const Json stats = ingest({Json{{"text", "The setting-0 service value is v1x0r191760"}, {"subject", "setting-0"}},
                             Json{{"text", "The setting-0 service value is v1x0r191760"}, {"subject", "setting-0"}},
                             Json{{"text", "the setting-1 service value is v4x1r382809"}}});
  EXPECT_EQ(without_ids(stats), stats_of(1, 0, 2, 0));
  EXPECT_EQ(current().size(), 2u);
}

TEST_F(EngineIngest, EpisodicFactRecurringDaysLaterIsKeptBesideTheOldOne) {
  const Json episodic = {{"type", "episodic"}, {"subject", "staging deploy"}};
  // From 29 May to the clock's 1 June is three calendar days, enough for the same event to count
  // as having happened again.
  const std::string three_days = seed("Deployed the service to staging after the fix",
                                      {{"type", "episodic"},
                                       {"subject", "staging deploy"},
                                       {"valid_from", "2025-05-29T09:00:00+00:00"}});
  // Same type, same subject and the same words apart from case: for another kind of fact this
  // would be a repeat. Here the new entry is added, and the shared subject does not retire the old
  // one either, so both stay current.
  Json c = episodic;
  c["text"] = "deployed the service to staging after the fix";
  const Json stats = ingest({c});
  EXPECT_EQ(without_ids(stats), stats_of(1, 0, 0, 0));
  EXPECT_TRUE(json::is_empty(stored(three_days).value()["valid_to"]));
  EXPECT_EQ(only_new(stats)["supersedes"], nullptr);

  // Two similar episodic facts of one call: the second repeats the first.
  Json a = {{"type", "episodic"}}, b = a;
  a["text"] = "Rolled back the canary release on monday";
  b["text"] = "rolled back the canary release on monday";
  // Both carry the same date, so the recurrence rule does not apply between them and plain word
  // overlap decides.
  EXPECT_EQ(without_ids(ingest({a, b})), stats_of(1, 0, 1, 0));
}

TEST_F(EngineIngest, EpisodicFactTwoDaysAwayIsADuplicate) {
  // With `valid_from` empty the date comes from `created_at`. 30 May to 1 June is two calendar
  // days, one short of a recurrence, so the candidate is skipped.
  seed("Deployed the service to staging after the fix",
       {{"type", "episodic"}, {"created_at", "2025-05-30T09:00:00+00:00"}, {"valid_from", ""}});
  EXPECT_EQ(ingest({Json{{"type", "episodic"},
                         {"text", "deployed the service to staging after the fix"}}}),
            stats_of(0, 0, 1, 0));
}

TEST_F(EngineIngest, EpisodicRecurrenceTable) {
  const auto at = [](std::string_view iso) { return timeutil::parse_iso(iso); };
  const Json epi = {{"type", "episodic"}};
  const auto stored_on = [](const std::string& when) {
    return Json{{"type", "episodic"}, {"valid_from", when}};
  };
  // `a` is the candidate, `b` the stored entry, and `now` the material's own time, where nullopt
  // stands for the test clock on 1 June 2025.
  struct Case {
    Json a, b;
    std::optional<timeutil::DateTime> now;
    bool want;
  };
  // The rule counts calendar dates, not hours: 29 May 23:00 to 1 June 12:00 is just 61 hours, yet
  // three dates apart and so a recurrence. The distance counts in both directions. Both facts have
  // to be episodic, and a missing, impossible or unreadable date gives false, which leaves the
  // pair to the duplicate test.
  const std::vector<Case> cases = {
      {epi, stored_on("2025-05-29T23:00:00+00:00"), std::nullopt, true},  // 3 days before today
      {epi, stored_on("2025-05-30"), std::nullopt, false},
      {epi, stored_on("2025-06-04T00:00:00"), std::nullopt, true},  // 3 days ahead
      {epi, stored_on("2025-05-20"), at("2025-05-22T23:59:00+00:00"), false},
      {epi, stored_on("2025-05-20"), at("2025-05-23T00:00:00-05:00"), true},  // its own date
      {Json{{"type", "semantic"}}, stored_on("2025-01-01"), std::nullopt, false},
      {epi, Json{{"type", "semantic"}, {"valid_from", "2025-01-01"}}, std::nullopt, false},
      {epi, stored_on("2025-02-30"), std::nullopt, false},
      {epi, stored_on("not a date"), std::nullopt, false},
      {epi, Json{{"type", "episodic"}, {"valid_from", ""}, {"created_at", "2025-01-01T00:00:00"}},
       std::nullopt, true},
      {epi, Json{{"type", "episodic"}}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Called on the class itself, without a log or an engine object, so the date rule is tested
    // apart from word overlap and storage.
    EXPECT_EQ(MemoryEngine::_episodic_recurrence(c.a, c.b, c.now), c.want) << c.b;
  }
}

TEST_F(EngineIngest, ExplicitSupersedesRetiresOnlyAKnownCurrentEntry) {
  const std::string old_id = seed("Release builds use the O2 optimisation flag");
  const std::string retired = seed("Logs rotate every day at midnight");
  // Retired with no successor, so following this id leads to no current version.
  fact_vault::append_invalidation(log(), retired);
  // An unknown id, a retired one and a current one. All three candidates are added, since a
  // useless reference does not cost the fact itself, but just the last retires something.
  const Json stats = ingest({Json{{"text", unique_text(1)}, {"supersedes", "000000000000"}},
                             Json{{"text", unique_text(2)}, {"supersedes", retired}},
                             Json{{"text", unique_text(3)}, {"supersedes", old_id}}});
  EXPECT_EQ(without_ids(stats), stats_of(3, 1, 0, 0));
  // An id that led nowhere is stored as null, so the log holds no link to an entry that was not
  // replaced.
  EXPECT_EQ(stored(new_id(stats, 0)).value_or(Json())["supersedes"], nullptr);
  EXPECT_EQ(stored(new_id(stats, 1)).value_or(Json())["supersedes"], nullptr);
  EXPECT_EQ(stored(new_id(stats, 2)).value_or(Json())["supersedes"], old_id);
  EXPECT_FALSE(json::is_empty(stored(old_id).value()["valid_to"]));
  const auto lines = json_lines(log());
  // The invalidation is the last line, after the new entry's own. The replacement is on disk
  // before the old fact is retired, so a failure between the two steps cannot lose both.
  EXPECT_EQ(lines.back(), Json({{"invalidate", old_id},
                                {"at", "2025-06-01T12:00:00+00:00"},
                                {"by", nullptr}}));
}

TEST_F(EngineIngest, SubjectSupersessionFollowsStepSpans) {
  struct Case {
    Json stored_steps, candidate_steps;
    bool retired;
  };
  // Same subject, but the steps decide: spans that overlap retire the stored fact (15-20 and 12-15
  // meet at 15), and spans apart keep both. A span missing on either side does not protect the
  // stored fact. In [40, 38] the order does not matter, so 39 lies inside. In the last row both
  // stay, although 11 lies within 10 to 12.
  const std::vector<Case> cases = {
      {Json("10-12"), Json("40-45"), false}, {Json("15-20"), Json("12-15"), true},
      {Json({40, 38}), Json("39"), true},    {nullptr, Json("5"), true},
      {Json("7"), nullptr, true},            {Json("3, 9, 11"), Json("10 to 12"), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each row has a subject of its own, so the facts earlier rows left in the shared log cannot
    // be retired by a later one.
    const std::string subject = "Subject " + std::to_string(i);
    Json prov = {{"source", "auto-local"}};
    if (!cases[i].stored_steps.is_null()) prov["steps"] = cases[i].stored_steps;
    const std::string old_id =
        seed(unique_text(100 + static_cast<int>(i)), {{"subject", subject}, {"provenance", prov}});
    // The subject is sent in lower case with blanks around it while the stored one is "Subject 0",
    // so the match must ignore both differences.
    Json c = {{"text", unique_text(200 + static_cast<int>(i))},
              {"subject", "  " + text::lower(subject) + " "}};
    if (!cases[i].candidate_steps.is_null()) c["provenance"] = {{"steps", cases[i].candidate_steps}};
    const Json stats = ingest({c});
    // The outcome shows in three places that must agree: the count, the `valid_to` of the old
    // entry and the `supersedes` link of the new one.
    EXPECT_EQ(stats["superseded"], cases[i].retired ? 1 : 0) << i;
    EXPECT_EQ(json::is_empty(stored(old_id).value()["valid_to"]), !cases[i].retired) << i;
    EXPECT_EQ(only_new(stats)["supersedes"], cases[i].retired ? Json(old_id) : Json(nullptr)) << i;
  }
}

// Corrections of one fact by subject or by id: the new text is close to the old one by nature
// (word overlap 0.6 or more, or the same words once the short ones are dropped), yet it replaces
// it. The old text said again, blanks and the final full stop aside, is a duplicate and changes
// nothing; a change of case alone is a correction, since names in code differ by case.
const std::vector<std::pair<std::string, std::string>> kCorrections = {
    {"The handler is named getUserId", "The handler is named getUserID"},
    {"Set LOG_LEVEL=Debug", "Set LOG_LEVEL=DEBUG"},
    {"The project uses Node 18", "The project uses Node 20"},
    {"Run the tests with make test -j4", "Run the tests with make test -j8"},
    {"The settings live in config/app.yaml", "The settings live in config/app.toml"},
    {"The API server listens on port 8080", "The API server listens on port 9090"},
    {"The staging host is db1.internal", "The staging host is db2.internal"},
    {"Python 3.10 is the supported interpreter", "Python 3.12 is the supported interpreter"},
    {"Builds use the -O2 flag", "Builds use the -O3 flag"},
    {"Logs are written to /var/log/app", "Logs are written to /srv/log/app"},
    {"The cache holds 512 MB", "The cache holds 2 GB"},
    {"Migrations run with alembic upgrade head", "Migrations run with alembic upgrade heads"},
};

TEST_F(EngineIngest, ACorrectionBySubjectReplacesTheFactItIsCloseTo) {
  for (size_t i = 0; i < kCorrections.size(); ++i) {
    const auto& [was, now] = kCorrections[i];
    // The number keeps the rows apart: a fact of one subject is neither a repeat nor a replacement
    // of another subject's fact.
    const std::string subject = "setting " + std::to_string(i);
    const std::string old_id = only_new(ingest({Json{{"text", was}, {"subject", subject}}}))["id"];
    // The same subject makes this an update of the line, so closeness in words must not turn it
    // into a skipped duplicate. "Node 18" against "Node 20" has to give one added and one
    // superseded.
    const Json stats = ingest({Json{{"text", now}, {"subject", subject}}});
    EXPECT_EQ(without_ids(stats), stats_of(1, 1, 0, 0)) << now;
    EXPECT_EQ(only_new(stats)["supersedes"], old_id) << now;
    EXPECT_FALSE(json::is_empty(stored(old_id).value()["valid_to"])) << was;
    // Said again, with blanks around it and a full stop: skipped, nothing retired.
    const size_t lines = json_lines(log()).size();
    EXPECT_EQ(without_ids(ingest({Json{{"text", "  " + now + ". "}, {"subject", subject}}})),
              stats_of(0, 0, 1, 0));
    // The line count is checked beside the stats, since a skipped candidate must not leave even an
    // invalidation in the log.
    EXPECT_EQ(json_lines(log()).size(), lines) << now;
  }
}

// An update that names what it replaces, by subject or by id, is a repeat only of that version's
// own text: a different fact close to it in words does not stop it (the consolidation's merge joins
// near facts later), and both stay current beside the update.
TEST_F(EngineIngest, AnUpdateIsARepeatOnlyOfTheVersionItReplaces) {
  // One row holds two current facts: one that merely resembles the update, and one the update
  // really replaces.
  struct Case {
    const char* near;      // a current fact the update is close to, which it does not replace
    const char* replaced;  // the version it replaces
    const char* update;
    bool by_id;            // named by id, else by the subject "the line"
  };
  // In the first row the near fact has the very text of the update, port 6543, yet the update
  // still replaces the 5432 fact. A test that compared the update with all stored facts would skip
  // it and leave the outdated port current.
  const std::vector<Case> cases = {
      {"The database listens on port 6543", "The database listens on port 5432",
       "The database listens on port 6543", false},
      {"The staging cluster runs in the eu-central-1 region for staging",
       "The staging cluster runs in the eu-west-1 region", "The staging cluster runs in the eu-central-1 region",
       true},
      {"The API listens on port 7070 behind the proxy", "The API listens on port 8080",
       "The API listens on port 7070", false},
  };
  for (const Case& c : cases) {
    // The rows reuse the subject "the line", so each starts from an empty project directory;
    // otherwise the version left by the row before would be replaced too.
    std::filesystem::remove_all(proj_dir_);
    std::filesystem::create_directories(proj_dir_);
    const std::string near = seed(c.near);
    // Only this entry gets the subject. The near one has none, so an update by subject cannot
    // reach it.
    const std::string replaced = seed(c.replaced, {{"subject", "the line"}});
    Json update = {{"text", c.update}};
    if (c.by_id) {
      update["supersedes"] = replaced;
    } else {
      update["subject"] = "the line";
    }
    const Json stats = ingest({update});
    EXPECT_EQ(without_ids(stats), stats_of(1, 1, 0, 0)) << c.update;
    EXPECT_EQ(only_new(stats)["supersedes"], replaced) << c.update;
    EXPECT_FALSE(json::is_empty(stored(replaced).value()["valid_to"])) << c.update;
    // The near fact is left alone, even where its text equals the update's. Both remain current
    // after the call.
    EXPECT_TRUE(json::is_empty(stored(near).value()["valid_to"])) << c.update;
  }
}

TEST_F(EngineIngest, ACorrectionInTheSameCallReplacesTheFactAddedBeforeIt) {
  // The first fact is stored and then retired within the same call, so two are added and one is
  // superseded, and the log keeps the older version as history.
  const Json stats = ingest({Json{{"text", "The project uses Node 18"}, {"subject", "node"}},
                             Json{{"text", "The project uses Node 20"}, {"subject", "node"}}});
  EXPECT_EQ(without_ids(stats), stats_of(2, 1, 0, 0));
  const auto cur = current();
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_EQ(cur[0]["text"], "The project uses Node 20");
}

// An update names its line by subject or by id, directly or through the versions that replaced
// the fact since: it replaces whatever version of that line is current, however close in words,
// and only the current text said again is a repeat.
TEST_F(EngineIngest, AnUpdateReplacesTheCurrentVersionOfTheLineItNames) {
  struct Case {
    const char* what;
    // Each function builds its own history through the fixture's helpers and returns the stats of
    // the last call alone, the one the checks below are about.
    std::function<Json(EngineIngest&)> update;  // the stats of the update; the line set up first
    std::string current;                        // the one current text of the line after it
    std::string subject;                        // the line's subject, "" for none
  };
  const auto texts_of = [](const std::vector<Json>& entries) {
    std::vector<std::string> out;
    for (const Json& e : entries) out.push_back(e["text"]);
    return out;
  };
  const std::vector<Case> cases = {
      {"by the id of a version replaced since",
       [](EngineIngest& t) {
         // v18 is no longer current when the third text names it. Its successor, "Node 20", has to
         // be found through the `supersedes` link and retired in its place.
         const std::string v18 = t.seed("The project uses Node 18");
         t.ingest({Json{{"text", "The project uses Node 20"}, {"supersedes", v18}}});
         return t.ingest({Json{{"text", "The project uses Node 22"}, {"supersedes", v18}}});
       },
       "The project uses Node 22", ""},
      {"by the subject of a fact an update by id replaced",
       [](EngineIngest& t) {
         // The 9090 update names no subject of its own. The line must still answer to "API port",
         // also in another case, after the entry that first held the subject was retired.
         const std::string p8080 = t.seed("The API listens on port 8080", {{"subject", "api port"}});
         t.ingest({Json{{"text", "The API listens on port 9090"}, {"supersedes", p8080}}});
         return t.ingest({Json{{"text", "The API listens on port 7070"}, {"subject", "API port"}}});
       },
       "The API listens on port 7070", "api port"},
      {"by the subject of a fact replaced by a version stored without one",
       [](EngineIngest& t) {
         // Written straight to the log, so the 9090 version has no subject. The retired 8080 entry
         // still has it, and the link from 9090 back to 8080 is what leads the update to the
         // current version.
         const std::string p8080 = t.seed("The API listens on port 8080", {{"subject", "api port"}});
         fact_vault::append_invalidation(t.log(), p8080);
         t.seed("The API listens on port 9090", {{"supersedes", p8080}});
         return t.ingest({Json{{"text", "The API listens on port 7070"}, {"subject", "api port"}}});
       },
       "The API listens on port 7070", "api port"},
      {"by a subject two current facts share",
       [](EngineIngest& t) {
         // Seeding avoids the supersession that ingestion would apply, which leaves two current
         // facts with one subject. The update has to retire both.
         t.seed("The project uses Node 16", {{"subject", "node"}});
         t.seed("The project uses Node 18", {{"subject", "node"}});
         return t.ingest({Json{{"text", "The project uses Node 20"}, {"subject", "node"}}});
       },
       "The project uses Node 20", "node"},
      {"by the id of a line that forked (both versions name the one it replaced)",
       [](EngineIngest& t) {
         // Two entries name v18 as the one they replaced, so following the id forward gives two
         // current versions, and both have to go.
         const std::string v18 = t.seed("The project uses Node 18");
         t.seed("The project uses Node 20", {{"supersedes", v18}});
         t.seed("The project uses Node 22", {{"supersedes", v18}});
         fact_vault::append_invalidation(t.log(), v18);
         return t.ingest({Json{{"text", "The project uses Node 24"}, {"supersedes", v18}}});
       },
       "The project uses Node 24", ""},
      {"by an unknown id, with its subject",
       [](EngineIngest& t) {
         // An id that is not in the log must not stop the update from finding its line; the
         // subject is used instead.
         t.seed("The API listens on port 8080", {{"subject", "api port"}});
         return t.ingest({Json{{"text", "The API listens on port 7070"}, {"subject", "api port"},
                               {"supersedes", "0123456789ab"}}});
       },
       "The API listens on port 7070", "api port"},
      {"by the id of a fact forgotten since, with its subject",
       [](EngineIngest& t) {
         // The forgotten fact exists but has no successor, so its id leads to nothing current, and
         // the subject again decides which line is replaced.
         t.seed("The API listens on port 8080", {{"subject", "api port"}});
         const std::string gone = t.seed("The API is served by gunicorn");
         fact_vault::append_invalidation(t.log(), gone);
         return t.ingest({Json{{"text", "The API listens on port 7070"}, {"subject", "api port"},
                               {"supersedes", gone}}});
       },
       "The API listens on port 7070", "api port"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(proj_dir_);
    std::filesystem::create_directories(proj_dir_);
    const Json stats = c.update(*this);
    EXPECT_EQ(stats["added"], 1) << c.what << ": " << stats;
    // At least one and not exactly one, because the shared subject and the forked line retire two
    // versions each.
    EXPECT_GE(stats["superseded"], 1) << c.what;
    // Comparing the whole list shows both that the update is current and that no other version of
    // the line was left beside it.
    EXPECT_EQ(texts_of(current()), std::vector<std::string>{c.current}) << c.what;
    // The current text said again changes nothing.
    const size_t lines = json_lines(log()).size();
    // The added full stop makes the text differ in bytes but not in content. The subject is sent
    // along where the line has one; the other lines have to recognise the repeat by its text.
    Json again = {{"text", c.current + "."}};
    if (!c.subject.empty()) again["subject"] = c.subject;
    EXPECT_EQ(without_ids(ingest({again})),
              stats_of(0, 0, 1, 0)) << c.what;
    EXPECT_EQ(json_lines(log()).size(), lines) << c.what;
  }
}

TEST_F(EngineIngest, AnUpdateByIdKeepsTheSubjectOfTheFactItReplaces) {
  // The subject is on the old entry alone. The new version must take it over, or a later update by
  // subject would miss the line.
  const std::string old_id = seed("The API listens on port 8080", {{"subject", "api port"}});
  // Looked up with json::get: a field a failing ingestion left out fails the test, not the binary.
  const Json kept = only_new(ingest({Json{{"text", "The API listens on port 9090"}, {"supersedes", old_id}}}));
  EXPECT_EQ(json::get(kept, "subject"), "api port");
  // The inherited subject goes into the tags as well, the same as one that a candidate brings
  // itself.
  EXPECT_EQ(json::get(kept, "tags"), Json({"api port"}));
  // One that brings its own subject keeps it.
  const Json own = only_new(ingest({Json{{"text", "The admin API listens on port 9191"},
                                         {"subject", "admin port"},
                                         {"supersedes", json::get(kept, "id")}}}));
  EXPECT_EQ(json::get(own, "subject"), "admin port");
  EXPECT_EQ(json::get(own, "supersedes"), json::get(kept, "id"));
}

// Said again with a final full stop or with other blanks, a pinned fact stays as it is: no new
// version, no lost pin, no salience set back. A real correction keeps the pin, and a line left
// with two current versions is mended by saying one of them again.
TEST_F(EngineIngest, ARestatementChangesNothingAndACorrectionKeepsThePin) {
  // Pin and salience are set by hand here, and 0.95 differs from the 0.7 sent below, so a
  // restatement that wrote anything would show.
  const std::string old_id = seed("The API listens on port 9090",
                                  {{"subject", "api port"}, {"pinned", true}, {"salience", 0.95}});
  const size_t lines = json_lines(log()).size();
  // Final punctuation, repeated full stops, tabs and doubled blanks, also a blank before the full
  // stop, must all compare equal to the stored text.
  for (const std::string said : {"The API listens on port 9090.", "The API listens on port 9090!",
                                 "  The  API listens\ton port 9090 . ", "The API listens on port 9090..."}) {
    EXPECT_EQ(without_ids(ingest({Json{{"text", said}, {"subject", "api port"}, {"salience", 0.7}}})),
              stats_of(0, 0, 1, 0)) << said;
  }
  EXPECT_EQ(json_lines(log()).size(), lines);
  Json fixed = only_new(ingest({Json{{"text", "The API listens on port 7070"}, {"subject", "api port"}}}));
  EXPECT_EQ(fixed["supersedes"], old_id);
  // The candidate says nothing of a pin; it is carried over from the entry being replaced.
  EXPECT_EQ(fixed["pinned"], true);
  const auto cur = current();
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_EQ(cur[0]["pinned"], true);

  // Seeded past the engine, so 6060 and 7070 are now both current under one subject.
  const std::string other = seed("The API listens on port 6060", {{"subject", "api port"}});
  const Json again = ingest({Json{{"text", "The API listens on port 7070."}, {"subject", "api port"}}});
  // Nothing is added: the restated 7070 entry stays with its id, and the other version is retired.
  // A skipped candidate can therefore still supersede, and the two counts are independent.
  EXPECT_EQ(without_ids(again), stats_of(0, 1, 1, 0));
  EXPECT_FALSE(json::is_empty(stored(other).value()["valid_to"]));
  ASSERT_EQ(current().size(), 1u);
  EXPECT_EQ(current()[0]["id"], fixed["id"]);
}

TEST_F(EngineIngest, SameSubjectTwiceInOneCallRetiresTheFirstAddition) {
  // The texts have almost nothing in common and the subjects differ in case, so the subject alone
  // ties them together. The later candidate wins.
  const Json stats = ingest({Json{{"text", unique_text(1)}, {"subject", "cache size"}},
                             Json{{"text", unique_text(2)}, {"subject", "Cache Size"}}});
  EXPECT_EQ(without_ids(stats), stats_of(2, 1, 0, 0));
  const auto cur = current();
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_EQ(cur[0]["id"], new_id(stats, 1));
}

TEST_F(EngineIngest, RelationsGiveRelationAndBridgeEdges) {
  // Four relations, two of them incomplete: an empty `rel` falls back to "related_to", a missing
  // `dst` gives no relation edge, and an item that is no map is ignored.
  const Json stats = ingest({Json{{"text", "The parser lives in src/parse.py"},
                                  {"relations",
                                   {{{"src", "Parser"}, {"rel", ""}, {"dst", "Lexer"}},
                                    {{"src", "Tokenizer"}},
                                    {{"src", "Parser"}, {"rel", "feeds"}, {"dst", "Checker"}},
                                    "not a map"}}}});
  Json e = only_new(stats);
  // The file comes from the path in the text, as the candidate has no field for it. The check is
  // fatal because the next line reads the first element.
  ASSERT_EQ(e["files"].size(), 1u);
  const std::string file = e["files"][0];
  const auto edges = graph();
  std::vector<std::vector<std::string>> got;
  for (const Json& g : edges) {
    got.push_back({g["src_raw"], g["rel"], g["dst_raw"], g["provenance"]["source"]});
    EXPECT_EQ(g["fact_id"], e["id"]);
  }
  // Relation edges come first, then one bridge edge from each distinct name to the file, in order
  // of first appearance. Parser occurs in two relations but gets one bridge, and Tokenizer gets
  // one despite its missing `dst`. Two relations and four bridges make six.
  const std::vector<std::vector<std::string>> want = {
      {"Parser", "related_to", "Lexer", "auto-local"},
      {"Parser", "feeds", "Checker", "auto-local"},
      {"Parser", "implemented_in", file, "auto-bridge"},
      {"Lexer", "implemented_in", file, "auto-bridge"},
      {"Tokenizer", "implemented_in", file, "auto-bridge"},
      {"Checker", "implemented_in", file, "auto-bridge"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(stats["edges"], 6);
}

TEST_F(EngineIngest, AdditionsOfOneCallShareOneCoRetrievalLine) {
  // One addition has nothing to be paired with, so the file for co-retrieval is not even created.
  ingest({Json{{"text", unique_text(0)}}});
  EXPECT_FALSE(files::exists(fact_vault::assoc_path(proj_dir_)));
  std::vector<Json> many;
  for (int i = 1; i <= 20; ++i) many.push_back({{"text", unique_text(i)}});
  const Json stats = ingest(many);
  ASSERT_EQ(stats["added"], 20);
  std::vector<std::string> ids = stats["_new_ids"];
  // The line holds at most 16 ids, taken after sorting. Of the 20 added here the 16 smallest are
  // expected, not the first 16 in order of arrival.
  std::sort(ids.begin(), ids.end());
  ids.resize(16);
  const auto co = json_lines(fact_vault::assoc_path(proj_dir_));
  ASSERT_EQ(co.size(), 1u);
  EXPECT_EQ(co[0]["co"], Json(ids));
}

TEST_F(EngineIngest, AbsolutePathsOfTheProjectAreStoredRelative) {
  std::vector<Json> candidates = {Json{{"text", "Build with " + root_ + "/tools/make.sh first"},
                                       {"command", root_ + "/tools/make.sh --all"},
                                       {"detail", 12},
                                       {"subject", root_ + "/tools"}}};
  // Calls the engine directly and not through the fixture's ingest, whose copy would hide the
  // changes made to the caller's list.
  Json e = only_new(engine_->ingest_candidates("ws", root_, candidates));
  EXPECT_EQ(e["text"], "Build with ./tools/make.sh first");
  EXPECT_EQ(e["command"], "./tools/make.sh --all");
  // A detail that is a number is stored as text, while the caller's candidate, checked below,
  // keeps the number: that conversion happens on the entry alone.
  EXPECT_EQ(e["detail"], "12");
  EXPECT_EQ(e["subject"], "./tools");
  // The caller's candidate is rewritten too.
  EXPECT_EQ(candidates[0]["text"], "Build with ./tools/make.sh first");
  EXPECT_EQ(candidates[0]["detail"], 12);
}

TEST_F(EngineIngest, MaterialTimeDatesTheEntryAndTheRecurrenceTest) {
  seed("Migrated the orders table to the new schema",
       {{"type", "episodic"}, {"valid_from", "2025-01-09T10:00:00+00:00"}});
  // The time has a fraction and an offset other than UTC, to show below what the stored form
  // keeps.
  const auto when = timeutil::parse_iso("2025-01-10T08:30:15.5+02:00");
  const Json c = {{"type", "episodic"}, {"text", "migrated the orders table to the new schema"}};
  // Dated by its own time the fact is a day from the stored one: a duplicate.
  EXPECT_EQ(ingest({c}, when), stats_of(0, 0, 1, 0));
  // Today it would be months away: a recurrence.
  EXPECT_EQ(ingest({c})["added"], 1);

  Json e = only_new(ingest({Json{{"text", unique_text(1)}}}, when));
  // The half second is dropped and the offset +02:00 is kept, not converted to UTC. Both dates of
  // the entry come from the material's time and not from the clock.
  EXPECT_EQ(e["created_at"], "2025-01-10T08:30:15+02:00");
  EXPECT_EQ(e["valid_from"], "2025-01-10T08:30:15+02:00");
}

TEST_F(EngineIngest, AnImportedFactRetiresAStoredOneOfItsSubjectOnlyWhenNotOlder) {
  struct Case {
    const char* material;  // the time of the imported material
    bool retires;
  };
  // The instants are compared, not the clock readings: 11:00+02:00 is 09:00 UTC, equal to this
  // time, and a tie lets the imported fact retire the stored one.
  const std::string stated = "2025-03-10T09:00:00+00:00";  // when the stored fact was stated
  const std::vector<Case> cases = {
      {"2025-01-05T10:00:00+00:00", false},
      {"2025-03-10T11:00:00+02:00", true},  // the same instant
      {"2025-04-01T10:00:00Z", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string subject = "deploy target " + std::to_string(i);
    const int n = static_cast<int>(i);
    // The stored fact is pinned, which does not protect it from a replacement that is as new or
    // newer.
    const std::string old_id = seed(unique_text(300 + n), {{"subject", subject}, {"pinned", true},
                                                           {"created_at", stated},
                                                           {"valid_from", stated}});
    const Json stats = ingest({Json{{"text", unique_text(400 + n)}, {"subject", subject}}},
                              timeutil::parse_iso(cases[i].material));
    Json added = only_new(stats);
    EXPECT_EQ(stats["superseded"], cases[i].retires ? 1 : 0) << i;
    EXPECT_EQ(json::is_empty(stored(old_id).value()["valid_to"]), !cases[i].retires) << i;
    if (cases[i].retires) {
      EXPECT_EQ(added["supersedes"], old_id) << i;
      EXPECT_TRUE(added["valid_to"].is_null()) << i;
    } else {
      // Kept as the earlier version of the subject, replaced when the stored fact was stated.
      EXPECT_TRUE(added["supersedes"].is_null()) << i;
      // Material from January was valid until the March fact was stated, so the entry is stored
      // already closed at that time. It is added as history without becoming current, and the
      // stored fact stays as it was.
      EXPECT_EQ(added["valid_to"], stated) << i;
    }
  }
  // Stated live (no time of its own), a fact is never older than what is stored.
  const std::string old_id = seed(unique_text(500), {{"subject", "live"}, {"valid_from", stated}});
  // The live call is dated 1 June by the test clock, later than the March date of the stored fact,
  // so it retires it.
  EXPECT_EQ(ingest({Json{{"text", unique_text(501)}, {"subject", "live"}}})["superseded"], 1);
  EXPECT_FALSE(json::is_empty(stored(old_id).value()["valid_to"]));
}

TEST_F(EngineIngest, UserScopeWritesTheUserMemory) {
  std::vector<Json> c = {Json{{"text", "The user prefers tabs"}}};
  // The last argument picks the memory: the entry goes to the user's log, and the project's log is
  // not created although the project root is passed as usual.
  const Json stats = engine_->ingest_candidates("ws", root_, c, std::nullopt, "user");
  EXPECT_EQ(stats["added"], 1);
  EXPECT_EQ(json_lines(fact_vault::jsonl_path(user_dir_)).size(), 1u);
  EXPECT_FALSE(files::exists(log()));
}

// A child that can grow no file past a limit just above the log's size: an entry line does not
// fit, an invalidation line would.
Json ingest_with_full_disk(const std::string& root, const std::string& log, Json candidate,
                           const std::string& out) {
  // The size limit applies to a whole process, so it is set in a child and the test's own writes
  // are unaffected. The result comes back through the file `out`.
  ChildProcess child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond the limit fails with an error and does not end the
    // process. The limit is relative to the log's present size, so the log must exist before the
    // call.
    const auto size = static_cast<rlim_t>(std::filesystem::file_size(log));
    const rlimit lim{size + 120, size + 120};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
    MemoryEngine engine;
    std::vector<Json> candidates = {std::move(candidate)};
    Json stats;
    // An exception cannot cross from the child to the test, so its message is passed on as an
    // `error` field in place of the stats.
    try {
      stats = engine.ingest_candidates("ws", root, candidates);
    } catch (const std::exception& e) {
      stats = {{"error", e.what()}};
    }
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &none);
    // The exit codes tell failures of the setup apart: 2 when the limit could not be set, 3 when
    // the result could not be written, and 0 also when ingestion itself failed as expected.
    return files::write_whole(out, stats.dump()) ? 0 : 3;
  });
  EXPECT_EQ(child.exit_code(), 0);
  // An unreadable result becomes a null Json, so the caller's check for `error` fails the test
  // cleanly.
  return json::parse(read_file(out)).value_or(Json());
}

TEST_F(EngineIngest, AnEntryWhoseAppendFailsEndsTheCallAndRetiresNothing) {
  const std::string old_id = seed("The cache lives in redis", {{"subject", "cache"}});
  // The 200 characters of detail alone exceed the 120 bytes of room, so the entry line cannot fit.
  // The shared subject and the relation are there because they would retire the old fact and add
  // an edge if the call went on.
  const Json stats = ingest_with_full_disk(
      root_, log(),
      {{"text", "The cache moved to memcached after the outage in the spring of this year"},
       {"subject", "cache"},
       {"detail", std::string(200, 'x')},
       {"relations", {{{"src", "cache"}, {"dst", "memcached"}}}}},
      tmp_.path("stats.json"));
  ASSERT_TRUE(stats.contains("error")) << stats;
  EXPECT_NE(stats["error"].get<std::string>().find("could not store a memory entry"),
            std::string::npos);
  // An invalidation would still have fitted into the log, so the old fact is current because the
  // engine stores the new entry first and stops there, not because the limit blocked its
  // retirement.
  const auto cur = current();
  ASSERT_EQ(cur.size(), 1u);
  EXPECT_EQ(cur[0]["id"], old_id);
  EXPECT_EQ(json_lines(log()).size(), 1u);
  // Edges refer to the entry's id, so none may be written for an entry that was not stored.
  EXPECT_TRUE(graph().empty());
}

}  // namespace
}  // namespace talvoreen::daemon
