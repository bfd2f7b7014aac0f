// Outcome feedback on injected memories against the stand-in extractor, run as a child process
// with scripted answers; the entry operations it calls are replaced by the test.
#include <fstream>
#include <mutex>

#include "common/text.hpp"
#include "engine/engine_memory_fixture.hpp"
#include "models/llm_templates.hpp"
#include "platform/session_dirs.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;

// Compared word for word with the reason passed to revise, so a change of wording in the engine
// has to be made here too.
constexpr const char* kReason = "auto-correction: this turn's record contradicted it";

// The engine with the directory lookup and the revise operation in the test's hands.
class FeedbackEngine : public TestEngine {
 public:
  using TestEngine::TestEngine;

  // Has to be set before any feedback runs, since calling an empty std::function throws; the
  // fixture's constructor does it.
  std::function<std::optional<std::string>(const std::string& id)> find_dir;
  // Answers of revise by entry id; an id without one is revised.
  std::map<std::string, Json> revise_answers;
  // Ids whose revision throws. This is checked before revise_answers, so an id in both throws.
  std::set<std::string> revise_throws;

  struct Revision {
    std::string id, text, why;
  };
  // Hands out a copy made under the lock, so a caller can walk it while the engine goes on
  // recording.
  std::vector<Revision> revisions() {
    std::lock_guard lock(mu_);
    return revisions_;
  }

  std::optional<std::string> _find_dir(const std::string&, const std::string&,
                                       const std::string& id) override {
    return find_dir(id);
  }
  Json revise(const std::string&, const std::string&, const std::string& id,
              const std::string& text, const std::optional<std::string>&,
              const std::optional<std::string>&, const std::optional<std::string>& why) override {
    {
      // The attempt is recorded before it can fail, so revisions() counts failed tries as well.
      // The lock covers only this list; the scripted answers are read without it and should be set
      // before feedback starts.
      std::lock_guard lock(mu_);
      revisions_.push_back({id, text, why.value_or("")});
    }
    if (revise_throws.contains(id)) throw std::runtime_error("revise failed");
    const auto it = revise_answers.find(id);
    if (it != revise_answers.end()) return it->second;
    // The default success: revising "m0" answers with the new id "r-m0" and names "m0" as
    // superseded. The log itself is not touched, so the old entry stays current.
    return {{"ok", true}, {"id", "r-" + id}, {"superseded", id}};
  }

 private:
  std::mutex mu_;  // guards revisions_
  std::vector<Revision> revisions_;
};

class EngineFeedback : public MemoryEngineTest {
 protected:
  EngineFeedback() {
    auto engine = std::make_unique<FeedbackEngine>(std::nullopt, seams_for(machine_));
    // A non-owning pointer taken before the move. Moving the unique_ptr leaves the object where it
    // is, so the pointer holds for as long as engine_ keeps this engine.
    fb_ = engine.get();
    engine_ = std::move(engine);
    fb_->find_dir = [this](const std::string& id) -> std::optional<std::string> {
      // The project's log is searched before the user's. An id that neither log yields gives
      // nullopt, which is how a vanished memory looks to the engine.
      for (const std::string& dir : {proj_dir_, user_dir_}) {
        const fact_vault::EntryListPtr entries =
            fact_vault::load_entries(fact_vault::jsonl_path(dir));
        for (const auto& e : *entries) {
          if ((*e)["id"] == id) return dir;
        }
      }
      return std::nullopt;
    };
    env_.set("TALVOREEN_EXTRACTOR_GGUF", extractor_gguf_);
  }

  // Starts the extractor with answers taken in turn.
  void extractor_answers(const std::vector<std::string>& answers) {
    // The answers are written into the model file before the server starts, and each chat request
    // uses up one of them. Feedback does not start an extractor itself, so a test expecting
    // verdicts must call this first.
    ASSERT_TRUE(talvoreen::testing::write_standin_model(extractor_gguf_, Json{{"queue", answers}}));
    ASSERT_TRUE(engine_->_extractor_url(true));
  }

  // Stores one entry per (id, fields) in `dir` and records them as injected, in that order.
  void injected(const std::vector<std::pair<std::string, Json>>& entries,
                const std::string& ws = "ws") {
    std::vector<std::string> ids;
    for (const auto& [id, fields] : entries) {
      Json e = fact_vault::new_entry("memory " + id + " says something");
      e["id"] = id;
      // Given fields overwrite the defaults of a new entry, so a test names only what matters to
      // it.
      for (const auto& [k, v] : fields.items()) e[k] = v;
      // The string "absent" is a marker of this helper: it removes the key altogether, a different
      // case from a salience stored as null.
      if (e["salience"].is_string() && e["salience"] == "absent") e.erase("salience");
      fact_vault::append_entry(fact_vault::jsonl_path(proj_dir_), e);
      ids.push_back(id);
    }
    // The order of the ids matters: the prompt numbers the memories in it, and the scripted
    // verdicts refer to those numbers.
    engine_->_record_injected(root_, ws, ids);
  }

  int64_t feedback(const std::string& transcript = "the turn went as planned",
                   const std::string& ws = "ws") {
    // Returns how many verdicts were applied, which is not the number of memories or of verdicts
    // in the answer.
    return engine_->_auto_outcome_feedback(ws, root_, transcript);
  }

  // Operation lines of the project log, by kind, as (id, rest of the line).
  std::vector<Json> ops(const std::string& key) const {
    std::vector<Json> out;
    for (const Json& l : json_lines(fact_vault::jsonl_path(proj_dir_))) {
      // An operation is recognised by the key it carries, such as "feedback" or "set_salience";
      // lines without that key are passed over, and log order is kept.
      if (l.contains(key)) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> used() const {
    std::vector<std::string> out;
    // Reads the project's uses only; a use of a user memory is written beside that memory and does
    // not show here.
    for (const Json& l : json_lines(proj_dir_ + "/uses.jsonl")) out.push_back(l["use"]);
    return out;
  }
  std::vector<Json> chats() const {
    std::vector<Json> out;
    for (const Json& r : log_events(log_, "request")) {
      // Drops requests to other paths, so that the count reflects only the times the model was
      // asked to judge.
      if (r["path"] == "/v1/chat/completions") out.push_back(r["body"]);
    }
    return out;
  }

  FeedbackEngine* fb_ = nullptr;
};

// Renders the items as the JSON array the model is supposed to reply with.
std::string verdicts(const std::vector<Json>& items) { return Json(items).dump(); }

TEST_F(EngineFeedback, OnlyRecentInjectionsOfTheWorkspaceAreJudged) {
  extractor_answers({verdicts({{{"i", 0}, {"v", "confirmed"}}})});
  injected({{"m0", {}}});
  // Takes m0 out of the window for recent injections, so the default workspace has nothing left to
  // judge.
  advance_minutes(46);
  EXPECT_EQ(feedback(), 0);
  injected({{"m1", {}}}, "other");
  // The new injection belongs to "other" and must not be judged for "ws".
  EXPECT_EQ(feedback(), 0);
  EXPECT_EQ(feedback("", "other"), 0);  // an empty transcript
  EXPECT_TRUE(chats().empty());
  // The single queued answer is still there because none of the three calls before reached the
  // model.
  EXPECT_EQ(feedback("the turn", "other"), 1);
  EXPECT_EQ(chats().size(), 1u);
}

TEST_F(EngineFeedback, NothingHappensWithoutARunningExtractor) {
  injected({{"m0", {}}});
  // Injections are waiting, but feedback uses only an extractor that is already running and does
  // not spawn one for itself.
  EXPECT_EQ(feedback(), 0);
  EXPECT_EQ(machine_->spawns.load(), 0);
  EXPECT_TRUE(ops("feedback").empty());
}

TEST_F(EngineFeedback, PromptNumbersTheCurrentMemoriesFromZero) {
  extractor_answers({"[]"});
  // Three things are traced through the prompt: the 200 characters of m0 are cut to 160, the
  // invalidated "gone" is left out, and m2 therefore gets number 1 instead of 2.
  injected({{"m0", {{"text", std::string(200, 'a')}}}, {"gone", {}}, {"m2", {{"text", "b"}}}});
  fact_vault::append_invalidation(fact_vault::jsonl_path(proj_dir_), "gone");
  // The cut falls right after the 8000 x's, so any character of the tail in the prompt would mean
  // the limit had moved.
  const std::string transcript = std::string(8000, 'x') + "tail not shown";
  EXPECT_EQ(feedback(transcript), 0);
  ASSERT_EQ(chats().size(), 1u);
  const std::string prompt = chats()[0]["messages"][0]["content"];
  EXPECT_EQ(prompt, std::string(llm_templates::AUTO_FEEDBACK_PROMPT) + "\n\nMEMORIES:\n0. " +
                        std::string(160, 'a') + "\n1. b\n\nTRANSCRIPT:\n" + std::string(8000, 'x'));
  EXPECT_EQ(chats()[0]["max_tokens"], 800);
}

TEST_F(EngineFeedback, VerdictsAreReadTolerantly) {
  // Only the first three items count. " Confirmed " is trimmed and lowercased, "2" is read as a
  // number and 2.9 is truncated to 2. With four memories, -1 and 4 are out of range; the rest lack
  // a known verdict, an index or the object form.
  extractor_answers({"Here you go: " +
                     verdicts({{{"i", 0}, {"v", " Confirmed "}},
                               {{"i", "2"}, {"v", "confirmed"}},
                               {{"i", 2.9}, {"v", "CONFIRMED"}},
                               {{"i", -1}, {"v", "confirmed"}},
                               {{"i", 4}, {"v", "confirmed"}},
                               {{"i", 1}, {"v", "maybe"}},
                               {{"i", 1}, {"v", nullptr}},
                               {{"v", "confirmed"}},
                               Json("confirmed")}) +
                     " Hope that helps."});
  injected({{"m0", {}}, {"m1", {}}, {"m2", {}}, {"m3", {}}});
  EXPECT_EQ(feedback(), 3);
  // m2 appears twice: two verdicts on one memory are both applied, not merged.
  EXPECT_EQ(used(), (std::vector<std::string>{"m0", "m2", "m2"}));
  std::vector<std::string> judged;
  for (const Json& l : ops("feedback")) {
    judged.push_back(l["feedback"]);
    // The whole line is compared, so an extra key, such as "revised" on a plain confirmation,
    // would fail here.
    EXPECT_EQ(l, Json({{"feedback", l["feedback"]},
                       {"verdict", "confirmed"},
                       {"auto", true},
                       {"at", "2025-06-01T12:00:00+00:00"}}));
  }
  EXPECT_EQ(judged, (std::vector<std::string>{"m0", "m2", "m2"}));
}

// Each verdict moves the salience the log holds when it is written: a second verdict on one memory
// builds on the first, never on the value the model was shown.
TEST_F(EngineFeedback, SalienceMovesFromTheValueTheLogHolds) {
  extractor_answers({verdicts({{{"i", 0}, {"v", "confirmed"}},
                               {{"i", 1}, {"v", "contradicted"}},
                               {{"i", 2}, {"v", "confirmed"}},
                               {{"i", 3}, {"v", "contradicted"}},
                               {{"i", 4}, {"v", "confirmed"}},
                               {{"i", 4}, {"v", "confirmed"}}})});
  injected({{"m0", {{"salience", 0.97}}},
            {"m1", {{"salience", 0.08}}},
            {"m2", {{"salience", "absent"}}},
            {"m3", {{"salience", nullptr}}},
            {"m4", {{"salience", 0.2}}}});
  EXPECT_EQ(feedback(), 6);
  std::vector<std::pair<std::string, double>> got;
  // Collected in log order, which has to match the order of the verdicts for the comparison by
  // index below.
  for (const Json& l : ops("set_salience")) got.emplace_back(l["set_salience"], l["value"]);
  ASSERT_EQ(got.size(), 6u);
  // A confirmation adds 0.06, capped at 1: 0.97 becomes 1.0. An absent or null salience counts as
  // 0.5, giving 0.56 when confirmed and 0.25 when contradicted. The cut of 0.08 stops at the floor
  // of 0.05. m4 climbs from 0.2 to 0.26, then to 0.32.
  const std::vector<std::pair<std::string, double>> want = {
      {"m0", 1.0}, {"m1", 0.05}, {"m2", 0.56}, {"m3", 0.25}, {"m4", 0.26}, {"m4", 0.32}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first);
    EXPECT_DOUBLE_EQ(got[i].second, want[i].second) << want[i].first;
  }
  // Contradicted memories do not count as used, so m1 and m3 are missing.
  EXPECT_EQ(used(), (std::vector<std::string>{"m0", "m2", "m4", "m4"}));
}

// A value written while the model judged (a decay, another verdict) stands: the verdict moves the
// salience the log holds once it is written, not the one the model was shown.
TEST_F(EngineFeedback, AValueWrittenWhileTheModelJudgedIsBuiltOn) {
  extractor_answers({verdicts({{{"i", 0}, {"v", "confirmed"}}})});
  injected({{"m0", {{"salience", 0.9}}}});
  // A copy of the fixture's lookup, taken first; the replacement would otherwise end up calling
  // itself.
  const auto find = fb_->find_dir;
  bool written = false;
  fb_->find_dir = [&, find](const std::string& id) {
    // The lookup serves as the moment to slip in another writer. The flag keeps it to one write,
    // however often the engine looks the id up.
    if (!written) written = fact_vault::append_salience(fact_vault::jsonl_path(proj_dir_), id, 0.4);
    return find(id);
  };
  EXPECT_EQ(feedback(), 1);
  std::vector<double> values;
  for (const Json& l : ops("set_salience")) values.push_back(l["value"]);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_DOUBLE_EQ(values[0], 0.4);
  // 0.4 plus 0.06. Building on the 0.9 stored at injection would have given 0.96.
  EXPECT_DOUBLE_EQ(values[1], 0.46);
}

class EngineFeedbackRevision : public EngineFeedback {
 protected:
  // The turn's record: the quotes sit after the first 8000 characters, spaced and cased unlike
  // the model's quotations.
  const std::string transcript_ = std::string(8500, 'x').append(
      "\nThe API server   port is NOW 8081\nfor the tests; "
      "the cache holds 64 MB; logs go to /var/log/app; "
      "builds use clang 14; tests take two minutes.");

  static Json contradicted(int i, const std::string& fix, const std::string& evidence) {
    return {{"i", i}, {"v", "contradicted"}, {"fix", fix}, {"evidence", evidence}};
  }
  // Keyed by memory, so a later line for the same id replaces an earlier one. A line without the
  // key reads as not revised.
  std::map<std::string, bool> revised_flags() const {
    std::map<std::string, bool> out;
    for (const Json& l : ops("feedback")) out[l["feedback"]] = l.value("revised", false);
    return out;
  }
  // Holds every memory whose salience was written. The tests using it send only contradictions, so
  // each id here was cut rather than raised.
  std::set<std::string> cut() const {
    std::set<std::string> out;
    for (const Json& l : ops("set_salience")) out.insert(l["set_salience"]);
    return out;
  }
};

TEST_F(EngineFeedbackRevision, OnlyBackedCorrectionsOfUnpinnedEntriesAreRevisedAtMostThree) {
  env_.set("TALVOREEN_AUTO_REVISE", "1");
  // The evidence is looked for in the whole transcript, beyond the 8000 characters the model sees,
  // with case and runs of whitespace evened out: "port is now  8081 for the" matches "port is NOW
  // 8081\nfor the".
  extractor_answers({verdicts({
      contradicted(0, " The API port is\n8081 ", "port is now  8081 for the"),  // revised
      contradicted(1, "Port 8081", "port is now"),                        // 11 characters
      contradicted(2, "Port 8081", "the port moved to 8081"),             // not in the turn
      contradicted(3, "Port 8081", "port is now 8081"),                   // pinned
      contradicted(4, "", "port is now 8081"),                            // no fix
      contradicted(5, "Cache is 64 MB", "the cache holds 64 MB"),         // revised
      contradicted(6, "Logs in /var/log/app", "logs go to /var/log/app"),  // revised
      contradicted(7, "Builds use clang 14", "builds use clang 14"),      // a fourth
  })});
  std::vector<std::pair<std::string, Json>> entries;
  for (int i = 0; i < 8; ++i) {
    entries.emplace_back("m" + std::to_string(i), i == 3 ? Json{{"pinned", true}} : Json::object());
  }
  injected(entries);
  // All eight verdicts count as applied, whether they ended in a revision or in a cut.
  EXPECT_EQ(feedback(transcript_), 8);
  const auto revs = fb_->revisions();
  ASSERT_EQ(revs.size(), 3u);
  EXPECT_EQ(revs[0].id, "m0");
  // The line break inside the fix becomes a space and its ends are trimmed before it is stored as
  // the new text.
  EXPECT_EQ(revs[0].text, "The API port is 8081");
  EXPECT_EQ(revs[0].why, kReason);
  EXPECT_EQ(revs[1].id, "m5");
  EXPECT_EQ(revs[2].id, "m6");
  // m7 has sound evidence but comes after three revisions, so it falls back to the cut like the
  // unbacked ones. Revised memories keep their salience.
  EXPECT_EQ(cut(), (std::set<std::string>{"m1", "m2", "m3", "m4", "m7"}));
  const auto flags = revised_flags();
  EXPECT_TRUE(flags.at("m0") && flags.at("m5") && flags.at("m6"));
  EXPECT_FALSE(flags.at("m1") || flags.at("m7"));
  // An unrevised line leaves the key out instead of writing false, which revised_flags() could not
  // tell apart.
  EXPECT_FALSE(ops("feedback")[1].contains("revised"));
}

TEST_F(EngineFeedbackRevision, AFailedRevisionFallsBackToTheCutAndDoesNotCount) {
  env_.set("TALVOREEN_AUTO_REVISE", "1");
  // An answer carrying an error is one way to fail and an exception, set up next, is the other;
  // both must lead to the cut.
  fb_->revise_answers["m0"] = {{"error", "not current — revise the latest version (see get)"}};
  fb_->revise_throws.insert("m1");
  std::vector<Json> items;
  for (int i = 0; i < 5; ++i) items.push_back(contradicted(i, "Port 8081", "port is now 8081"));
  extractor_answers({verdicts(items)});
  injected({{"m0", {}}, {"m1", {}}, {"m2", {}}, {"m3", {}}, {"m4", {}}});
  EXPECT_EQ(feedback(transcript_), 5);
  // Five attempts for a limit of three: m0 and m1 fail without using it up, so m2, m3 and m4 can
  // all still be revised.
  EXPECT_EQ(fb_->revisions().size(), 5u);
  EXPECT_EQ(cut(), (std::set<std::string>{"m0", "m1"}));
  const auto flags = revised_flags();
  EXPECT_FALSE(flags.at("m0") || flags.at("m1"));
  EXPECT_TRUE(flags.at("m2") && flags.at("m3") && flags.at("m4"));
}

TEST_F(EngineFeedbackRevision, TheSwitchIsReadAtEveryContradiction) {
  const Json backed = contradicted(0, "Port 8081", "port is now 8081");
  extractor_answers({verdicts({backed}), verdicts({backed}), verdicts({backed})});
  // One recording serves all three calls, since judging a memory does not remove it from the
  // recent injections.
  injected({{"m0", {}}});
  EXPECT_EQ(feedback(transcript_), 1);  // off: only the cut
  EXPECT_TRUE(fb_->revisions().empty());
  session_dirs::reload_load_time_values();  // the data root of this test
  // The file is empty: its presence is what counts, not its content.
  write_file(tmp_.path("data") + "/memory-auto-revise", "");
  EXPECT_EQ(feedback(transcript_), 1);  // the flag file turns it on
  EXPECT_EQ(fb_->revisions().size(), 1u);
  // Removed first, so that the last call depends on the variable alone.
  std::filesystem::remove(tmp_.path("data") + "/memory-auto-revise");
  env_.set("TALVOREEN_AUTO_REVISE", "true");  // only "1" counts
  EXPECT_EQ(feedback(transcript_), 1);
  EXPECT_EQ(fb_->revisions().size(), 1u);
}

TEST_F(EngineFeedback, UnusableAnswersApplyNothing) {
  extractor_answers(
      {"I cannot judge these memories.", "", "[{\"i\": 0, \"v\": \"confirmed\"},]", "[]"});
  injected({{"m0", {}}});
  // Each call takes the next answer: prose, an empty reply, the array with the stray comma, an
  // empty array. Only the third, call 2, yields a verdict.
  for (int call = 0; call < 4; ++call) EXPECT_EQ(feedback(), call == 2 ? 1 : 0) << call;
  // The array with a trailing comma is repaired; the others leave the log as it was.
  EXPECT_EQ(ops("feedback").size(), 1u);
}

TEST_F(EngineFeedback, EntriesOfBothDirectoriesAndOnlyFoundOnesAreJudged) {
  std::filesystem::create_directories(user_dir_);
  Json u = fact_vault::new_entry("user memory");
  u["id"] = "u0";
  fact_vault::append_entry(fact_vault::jsonl_path(user_dir_), u);
  injected({{"m0", {}}, {"lost", {}}});
  engine_->_record_injected(root_, "ws", {"u0"});
  // The init-capture copies the old lookup before the assignment replaces it, so inner still
  // reaches the logs for every id except "lost".
  fb_->find_dir = [this, inner = fb_->find_dir](const std::string& id) {
    return id == "lost" ? std::nullopt : inner(id);
  };
  extractor_answers({verdicts({{{"i", 0}, {"v", "confirmed"}},
                               {{"i", 1}, {"v", "confirmed"}},
                               {{"i", 2}, {"v", "confirmed"}}})});
  // With "lost" dropped, only two memories are numbered, 0 and 1, so the verdict on 2 refers to
  // nothing.
  EXPECT_EQ(feedback(), 2);
  // The use is logged in the directory the memory was found in, not always in the project's.
  EXPECT_EQ(json_lines(user_dir_ + "/uses.jsonl").size(), 1u);
  EXPECT_EQ(used(), std::vector<std::string>{"m0"});
}

TEST_F(EngineFeedback, AFailingModelCallAppliesNothing) {
  // Set before the extractor starts, because a child process gets its environment at launch. The
  // queued verdict is valid, so only the status can make the call fail.
  env_.set("STANDIN_HTTP_STATUS", "500");
  extractor_answers({verdicts({{{"i", 0}, {"v", "confirmed"}}})});
  injected({{"m0", {}}});
  EXPECT_EQ(feedback(), 0);
  EXPECT_TRUE(ops("feedback").empty());
}

}  // namespace
}  // namespace talvoreen::daemon
