// Finding entries by id or prefix, pin, forget, core text replacement and verdict feedback,
// over real memory directories.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <thread>

#include "common/errors.hpp"
#include "engine/entry_ops_fixture.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;

// Shared seed for lookups by id. The ids are chosen to collide in three ways: two different ids
// share the prefix a1b2c3d4, one id stands in both logs, and one id stands twice in a single log.
// Several expectations below depend on exactly these collisions, so a new id added here must not
// begin like an existing one.
class EntryIds : public EntryOpsTest {
 protected:
  EntryIds() {
    store(proj_dir_, "a1b2c3d4e5f6");
    store(proj_dir_, "a1b2c3d4ffff");
    store(proj_dir_, "0123456789ab");
    store(user_dir_, "fedcba987654");
    store(user_dir_, "0123456789ab");  // the same id in both logs
    store(proj_dir_, "77778888aaaa");
    store(proj_dir_, "77778888aaaa");  // the same id on two lines of one log
  }
};

// Resolution trims the input, wants at least 8 characters, and counts distinct ids rather than
// lines. So 01234567 resolves although two logs hold a matching line, while a1b2c3d4 does not,
// because a1b2c3d4e5f6 and a1b2c3d4ffff both begin with it. One more character, a1b2c3d4e, settles
// it.
TEST_F(EntryIds, ResolvesFullIdsAndUniquePrefixesOfEightOrMore) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"a1b2c3d4e5f6", "a1b2c3d4e5f6"},
      {"  a1b2c3d4e5f6\n", "a1b2c3d4e5f6"},  // trimmed
      {"a1b2c3d4e", "a1b2c3d4e5f6"},
      {"a1b2c3d4", std::nullopt},            // two entries start with it
      {"fedcba9", std::nullopt},             // 7 characters, although unique
      {"fedcba98", "fedcba987654"},          // user log
      {"FEDCBA98", std::nullopt},            // letter case matters
      {"01234567", "0123456789ab"},          // one id on lines of both logs
      {"77778888", "77778888aaaa"},          // one id on two lines
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::nullopt, std::nullopt},
      {"ffffffffffff", std::nullopt},
  };
  for (const auto& [given, want] : cases) {
    EXPECT_EQ(engine_->_resolve_id(root_, "ws", given), want) << given.value_or("<none>");
  }
}

// Unlike _resolve_id, this lookup neither trims nor completes its input, so a caller holding a
// prefix has to resolve it first.
TEST_F(EntryIds, FindsTheDirectoryOfAnExactIdProjectFirst) {
  EXPECT_EQ(engine_->_find_dir(root_, "ws", "a1b2c3d4e5f6"), proj_dir_);
  EXPECT_EQ(engine_->_find_dir(root_, "ws", "fedcba987654"), user_dir_);
  // Stored in both logs: the project directory wins over the user directory.
  EXPECT_EQ(engine_->_find_dir(root_, "ws", "0123456789ab"), proj_dir_);
  EXPECT_EQ(engine_->_find_dir(root_, "ws", " a1b2c3d4e5f6"), std::nullopt);
  // Ten characters that match one entry alone are enough for _resolve_id but give nothing here.
  EXPECT_EQ(engine_->_find_dir(root_, "ws", "a1b2c3d4e5"), std::nullopt);
  EXPECT_EQ(engine_->_find_dir(root_, "ws", ""), std::nullopt);
}

// Forgetting closes an entry by setting valid_to and leaves it in its log, which is why both
// lookups still answer.
TEST_F(EntryIds, ForgottenEntriesStillResolveAndAreFound) {
  ASSERT_EQ(engine_->forget("ws", root_, "fedcba987654"), (Json{{"ok", true}}));
  EXPECT_EQ(engine_->_resolve_id(root_, "ws", "fedcba987654"), "fedcba987654");
  EXPECT_EQ(engine_->_find_dir(root_, "ws", "fedcba987654"), user_dir_);
  EXPECT_FALSE(read_back(user_dir_, "fedcba987654")["valid_to"].is_null());
}

TEST_F(EntryIds, AnAppendJustMadeIsSeen) {
  // The miss has to come before the store: if the engine remembered this answer, or an older
  // reading of the log, the same question two lines down would fail.
  EXPECT_EQ(engine_->_find_dir(root_, "ws", "999999999999"), std::nullopt);
  store(user_dir_, "999999999999");
  EXPECT_EQ(engine_->_find_dir(root_, "ws", "999999999999"), user_dir_);
  EXPECT_EQ(engine_->_resolve_id(root_, "ws", "99999999"), "999999999999");
}

// Pin state is not edited in place. Both calls append a line to the log that holds the entry, here
// the user log, and the last line decides what is read back.
TEST_F(EntryIds, PinAndUnpinAppendLinesThatDecideThePinState) {
  ASSERT_EQ(engine_->pin("ws", root_, "fedcba987654"), (Json{{"ok", true}}));
  EXPECT_EQ(read_back(user_dir_, "fedcba987654")["pinned"], true);
  ASSERT_EQ(engine_->pin("ws", root_, "fedcba987654", false), (Json{{"ok", true}}));
  EXPECT_EQ(read_back(user_dir_, "fedcba987654")["pinned"], false);
  // Both lines are still there after the unpin, the later one with value false, and the project
  // log received none.
  const std::vector<Json> pins = ops(user_dir_, "pin");
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[1]["value"], false);
  EXPECT_TRUE(ops(proj_dir_, "pin").empty());
}

// An id that names no entry of this memory, for each operation on one entry: the reply says which
// id and why, with what the caller may have meant, and nothing is written.
TEST_F(EntryIds, AnIdThatNamesNoEntryIsRefusedWithWhy) {
  // Stored and then erased, this id must get the same answer as one that was never stored. It is
  // done before the logs are copied below, since the erase itself rewrites the project log.
  store(proj_dir_, "e4a5e4a5e4a5");
  ASSERT_TRUE(engine_->erase("ws", root_, "e4a5e4a5e4a5"));
  // A second project with a memory directory of its own: its entry exists on disk, but a lookup
  // from root_ reads only root_'s project log and the user log.
  const std::string other_root = tmp_.path("other");
  store(fact_vault::project_memory_dir(other_root), "0a0a0a0a0a0a");
  const std::string none = "unknown id: this memory holds no entry ";
  const struct {
    std::string id;
    std::string why;
  } ids[] = {
      {"ffffffffffff", none + "\"ffffffffffff\": it was never stored here, or it was erased"},
      {"e4a5e4a5e4a5", none + "\"e4a5e4a5e4a5\": it was never stored here, or it was erased"},  // erased
      {"0a0a0a0a0a0a", none + "\"0a0a0a0a0a0a\": it was never stored here, or it was erased"},  // another project's
      {"FEDCBA987654", none + "\"FEDCBA987654\": ids are lower case, fedcba987654 is one"},
  };
  // Copies of both logs, taken once the setup is complete, so that a line written by one of the
  // refused calls shows as a difference at the end.
  const std::string log_before = read_file(fact_vault::jsonl_path(proj_dir_));
  const std::string user_before = read_file(fact_vault::jsonl_path(user_dir_));
  for (const auto& c : ids) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(engine_->pin("ws", root_, c.id), (Json{{"ok", false}, {"error", c.why}}));
    EXPECT_EQ(engine_->pin("ws", root_, c.id, false), (Json{{"ok", false}, {"error", c.why}}));
    EXPECT_EQ(engine_->forget("ws", root_, c.id), (Json{{"ok", false}, {"error", c.why}}));
    EXPECT_FALSE(engine_->erase("ws", root_, c.id));
    // Because erase answers only true or false, the reason for its refusal is asked for
    // separately. The last argument names the operation; it shows in texts such as "pin takes a
    // whole id" below, not in these.
    EXPECT_EQ(engine_->_no_entry_text(root_, "ws", c.id, "erase"), c.why);
    // Feedback shares the refusal for unknown ids but does accept a prefix of 8 characters, so it
    // is left out of the whole-id checks after the loop.
    EXPECT_EQ(engine_->feedback("ws", root_, c.id, "helpful"), (Json{{"ok", false}, {"error", c.why}}));
  }
  // A prefix names the whole id for the operations that take only whole ids.
  EXPECT_EQ(engine_->pin("ws", root_, "fedcba98"),
            (Json{{"ok", false},
                  {"error", none + "\"fedcba98\": pin takes a whole id, and \"fedcba98\" begins fedcba987654"}}));
  EXPECT_EQ(engine_->forget("ws", root_, "fedcba98")["error"],
            none + "\"fedcba98\": forget takes a whole id, and \"fedcba98\" begins fedcba987654");
  EXPECT_EQ(read_file(fact_vault::jsonl_path(proj_dir_)), log_before);
  EXPECT_EQ(read_file(fact_vault::jsonl_path(user_dir_)), user_before);
}

// A version that a later one replaced, or one forgotten already, is no longer current: forget
// writes nothing for it and names the current version, as pin does.
TEST_F(EntryIds, AForgetOfAVersionNoLongerCurrentWritesNothing) {
  // A direct forget writes an invalidate line whose "by" is null, which sets it apart from lines
  // such as "revise:..." or "feedback:wrong" that name a cause.
  ASSERT_EQ(engine_->forget("ws", root_, "a1b2c3d4e5f6"), (Json{{"ok", true}}));
  EXPECT_EQ(engine_->forget("ws", root_, "a1b2c3d4e5f6"),
            (Json{{"ok", false}, {"error", "not current \u2014 no version of it is current"}}));
  const std::vector<Json> inv = ops(proj_dir_, "invalidate");
  // Still one line after two calls, so the second forget was refused without writing.
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_TRUE(inv[0]["by"].is_null());
  // A revision made by hand in two steps: the new version points back through supersedes, and the
  // old one is closed by an invalidation naming its successor. With a current successor in place,
  // the refusal can name bbbbbbbbbbb2 instead of saying that no version is current.
  store(proj_dir_, "bbbbbbbbbbb2", {{"supersedes", "a1b2c3d4ffff"}});
  ASSERT_TRUE(fact_vault::append_invalidation(fact_vault::jsonl_path(proj_dir_), "a1b2c3d4ffff", "revise:bbbbbbbbbbb2"));
  EXPECT_EQ(engine_->forget("ws", root_, "a1b2c3d4ffff"),
            (Json{{"ok", false}, {"error", "not current \u2014 the current version is bbbbbbbbbbb2: forget that one"}}));
  // One line from the first forget and one from the invalidation appended by hand; the refused
  // forget added no third.
  EXPECT_EQ(ops(proj_dir_, "invalidate").size(), 2u);
}

// A line that could not be written is an error that says which log and why.
TEST_F(EntryIds, AFailedAppendIsNoSuccess) {
  // The fixture's constructor has stored its entries before this cap exists, so the lookups
  // succeed and only the writes below run into it.
  const FileSizeCap limit(1);
  // The three operations are wrapped in one signature so that they share the checks. The bool is
  // not examined: a return of either value reaches ADD_FAILURE, because the call is expected to
  // throw.
  for (const auto& write : {std::function<bool()>([&] { return engine_->pin("ws", root_, "a1b2c3d4e5f6")["ok"] == true; }),
                            std::function<bool()>([&] { return engine_->forget("ws", root_, "a1b2c3d4e5f6")["ok"] == true; }),
                            std::function<bool()>([&] { return engine_->feedback("ws", root_, "a1b2c3d4e5f6", "helpful")["ok"] == true; })}) {
    try {
      write();
      ADD_FAILURE() << "a failed append answered";
    } catch (const std::system_error& e) {
      // Only the directory and its slash are matched, then the system's text for the error, so the
      // check does not depend on the rest of the wording.
      EXPECT_NE(std::string(e.what()).find(proj_dir_ + "/"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(": File too large"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(ops(proj_dir_, "feedback").empty()) << "a verdict that could not be written leaves nothing";
}

// ---- core text

class CoreText : public EntryOpsTest {};

// Only the scope "user" selects the user file. Other names, even the made-up "anything", write the
// project's file, and a write replaces the whole text.
TEST_F(CoreText, WritesTheScopesCoreFileExactly) {
  const std::string proj_core = fact_vault::core_path(proj_dir_);
  const std::string user_core = fact_vault::core_path(user_dir_);
  for (const std::string scope : {"channel", "project", "anything"}) {
    ASSERT_TRUE(engine_->edit_core("ws", root_, "rules for " + scope, scope));
    EXPECT_EQ(read_file(proj_core), "rules for " + scope);
  }
  // Leading spaces and the line end are kept: core text is stored byte for byte, without the
  // trimming that ids get.
  ASSERT_TRUE(engine_->edit_core("ws", root_, "  mine\n", "user"));
  EXPECT_EQ(read_file(user_core), "  mine\n");
  // Empty text empties the file but does not remove it, so existence and content are checked
  // separately.
  ASSERT_TRUE(engine_->edit_core("ws", root_, "", "user"));
  EXPECT_TRUE(std::filesystem::exists(user_core));
  EXPECT_EQ(read_file(user_core), "");
}

TEST_F(CoreText, CreatesAMissingDirectory) {
  const std::string other = tmp_.path("elsewhere");
  // The scope is left out here, and the default writes to the project's core file.
  ASSERT_TRUE(engine_->edit_core("ws", other, "x"));
  EXPECT_EQ(read_file(fact_vault::core_path(fact_vault::project_memory_dir(other))), "x");
}

// A core write that fails answers false, where a failed pin or forget throws, so callers have to
// look at the result.
TEST_F(CoreText, AFailedWriteKeepsTheOldTextAndLeavesNoTemporary) {
  ASSERT_TRUE(engine_->edit_core("ws", root_, "old text"));
  {
    // The inner block ends the cap before the checks, which then run under normal conditions.
    const FileSizeCap limit(1);
    EXPECT_FALSE(engine_->edit_core("ws", root_, "a much longer new text"));
  }
  EXPECT_EQ(read_file(fact_vault::core_path(proj_dir_)), "old text");
  // A leftover temporary file would show that the failed write did not clean up after itself.
  for (const auto& f : std::filesystem::directory_iterator(proj_dir_)) {
    EXPECT_FALSE(f.path().string().ends_with(".tmp")) << f.path();
  }
}

TEST_F(CoreText, ConcurrentWritersLeaveOneWholeText) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // A text is 2000 copies of one letter, a to d by thread. A mixture of two writers would then
      // show as a second letter, and a partly written file as a shorter length.
      const std::string text(2000, static_cast<char>('a' + t));
      for (int i = 0; i < 30; ++i) EXPECT_TRUE(engine_->edit_core("ws", root_, text));
    });
  }
  // Shared by the reader and the main thread, hence atomic; it is set only after the writers are
  // joined, so the reader overlaps their whole run.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      const std::string seen = read_file(fact_vault::core_path(proj_dir_));
      if (seen.empty()) continue;  // not written yet
      EXPECT_EQ(seen.size(), 2000u);
      // Looks for a character that differs from the first; npos means the text came from one
      // writer alone.
      EXPECT_EQ(seen.find_first_not_of(seen[0]), std::string::npos);
    }
  });
  for (auto& w : writers) w.join();
  // Without this the reader would loop forever and the join below would not return.
  stop = true;
  reader.join();
}

// ---- verdicts

class Verdicts : public EntryOpsTest {
 protected:
  Json verdict(const std::string& id, const std::string& v) {
    return engine_->feedback("ws", root_, id, v);
  }
  // Values come in log order, one for each step taken, so back() is the newest and the size counts
  // the steps.
  std::vector<double> saliences(const std::string& dir) const {
    std::vector<double> out;
    for (const Json& l : ops(dir, "set_salience")) out.push_back(l["value"].get<double>());
    return out;
  }
};

TEST_F(Verdicts, RefusalsWriteNothing) {
  store(proj_dir_, "a1b2c3d4e5f6");
  store(proj_dir_, "bbbbbbbbbbbb");
  ASSERT_EQ(engine_->forget("ws", root_, "bbbbbbbbbbbb"), (Json{{"ok", true}}));
  // Measured after the forget, which appends a line of its own.
  const int64_t before = size_of(fact_vault::jsonl_path(proj_dir_));
  const std::string never = ": it was never stored here, or it was erased";
  // The second case has a bad id and a bad verdict and reports the verdict, so that is checked
  // first. In the fourth, a1b2c3d is one character short of a usable prefix and is treated like an
  // unknown id.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"a1b2c3d4e5f6", "helpful!", "verdict must be helpful|wrong|stale"},
      {"nothing-such", "", "verdict must be helpful|wrong|stale"},
      {"nothing-such", "wrong", "unknown id: this memory holds no entry \"nothing-such\"" + never},
      {"a1b2c3d", "wrong", "unknown id: this memory holds no entry \"a1b2c3d\"" + never},
      {"bbbbbbbbbbbb", "stale", "not current \u2014 no version of it is current"},
  };
  for (const auto& [id, v, error] : cases) {
    EXPECT_EQ(verdict(id, v), (Json{{"ok", false}, {"error", error}})) << id << " " << v;
  }
  EXPECT_EQ(size_of(fact_vault::jsonl_path(proj_dir_)), before);
}

TEST_F(Verdicts, HelpfulReinforcesByPrefixAndRecordsTheNormalisedVerdict) {
  store(proj_dir_, "a1b2c3d4e5f6", {{"salience", nullptr}, {"code_changed", true}});
  // The verdict is trimmed and put in lower case before it is compared, and the prefix is resolved
  // first, so the stored line carries the full id and plain "helpful".
  EXPECT_EQ(verdict("a1b2c3d4", "  HeLpFul "), (Json{{"ok", true}, {"applied", "reinforced"}}));
  const std::vector<Json> fb = ops(proj_dir_, "feedback");
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0]["feedback"], "a1b2c3d4e5f6");
  EXPECT_EQ(fb[0]["verdict"], "helpful");
  // An entry given no salience starts from 0.5, and a helpful verdict adds 0.12, which makes 0.62.
  EXPECT_EQ(saliences(proj_dir_), std::vector<double>{0.62});
  const Json e = read_back(proj_dir_, "a1b2c3d4e5f6");
  EXPECT_EQ(e["helpful_count"], 1);
  EXPECT_EQ(e["use_count"], 1);
  EXPECT_FALSE(e["last_used"].is_null());
  EXPECT_EQ(e["code_changed"], false);  // the mark is cleared
}

// Helpful adds 0.12 and stops at 1.0; stale halves and stops at 0.05. So 0.95 would reach 1.07 and
// becomes 1.0, 0.02 would fall to 0.01 and becomes 0.05, and 0.8 becomes 0.4. A number written as
// text counts as that number: "0.3" gives 0.42. An absent value starts from 0.5, so stale gives
// 0.25.
TEST_F(Verdicts, SalienceStepsTable) {
  struct Case {
    Json salience;
    std::string verdict;
    double want;
  };
  const std::vector<Case> cases = {
      {0.95, "helpful", 1.0}, {1.7, "helpful", 1.0}, {"0.3", "helpful", 0.42},
      {0.02, "stale", 0.05},  {0.8, "stale", 0.4},   {nullptr, "stale", 0.25},
      // No finite number reads as absent, and is never stepped into a value that is none.
      {std::nan(""), "helpful", 0.62}, {"inf", "stale", 0.25},
      {-std::numeric_limits<double>::infinity(), "helpful", 0.62},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A single digit completes the id to twelve characters, which holds for up to ten cases.
    const std::string id = "c0000000000" + std::to_string(n++);
    store(user_dir_, id, {{"salience", c.salience}});
    ASSERT_EQ(verdict(id, c.verdict)["ok"], true) << id;
    // The cases share the user log, so only the last salience line belongs to the current one.
    EXPECT_NEAR(saliences(user_dir_).back(), c.want, 1e-9) << id;
  }
  // The id ending in 5 is the sixth row, the null salience with a stale verdict.
  EXPECT_EQ(read_back(user_dir_, "c00000000005")["stale_count"], 1);
}

// A pin does not protect against "wrong". The entry is closed with "feedback:wrong" as the cause,
// and a second verdict is refused before it can add a feedback line.
TEST_F(Verdicts, WrongRetiresEvenAPinnedEntryOnce) {
  store(proj_dir_, "a1b2c3d4e5f6", {{"pinned", true}});
  EXPECT_EQ(verdict("a1b2c3d4e5f6", "wrong"), (Json{{"ok", true}, {"applied", "retired"}}));
  const std::vector<Json> inv = ops(proj_dir_, "invalidate");
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0]["by"], "feedback:wrong");
  EXPECT_EQ(verdict("a1b2c3d4e5f6", "wrong")["error"], "not current \u2014 no version of it is current");
  EXPECT_EQ(ops(proj_dir_, "feedback").size(), 1u);
}

TEST_F(Verdicts, ANonNumericSalienceFailsTheCall) {
  // An explicit null is a stored value, not a missing one: it fails like any non-number.
  const std::vector<Json> bad = {"high", nullptr, Json::array({0.5}), Json::object()};
  int n = 0;
  for (const Json& salience : bad) {
    const std::string id = "bad00000000" + std::to_string(n++);
    // Built by hand and not through store, because here the null must stand in the line itself. A
    // null passed to store in the table above steps from 0.5, while this one throws.
    Json e = fact_vault::new_entry("fact " + id);
    e["id"] = id;
    e["salience"] = salience;
    ASSERT_TRUE(fact_vault::append_entry(fact_vault::jsonl_path(proj_dir_), e));
    for (const char* v : {"stale", "helpful"})
      EXPECT_THROW(verdict(id, v), ValueError) << salience.dump() << " " << v;
  }
  // No step was recorded for a value that could not be read as a number.
  EXPECT_TRUE(saliences(proj_dir_).empty());
}

// Reading the salience and writing the next one must be a single step across threads. If two
// verdicts read the same value, two of the lines would be equal and the last would fall short.
TEST_F(Verdicts, ConcurrentVerdictsOnOneEntryLoseNoStep) {
  store(proj_dir_, "a1b2c3d4e5f6", {{"salience", 0.1}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] { EXPECT_EQ(verdict("a1b2c3d4e5f6", "helpful")["ok"], true); });
  }
  for (auto& t : threads) t.join();
  // Each verdict started from the value the previous one wrote.
  const std::vector<double> seen = saliences(proj_dir_);
  ASSERT_EQ(seen.size(), 6u);
  // The steps run 0.22, 0.34 and so on to 0.82. Starting at 0.1 keeps the sixth step below the
  // limit of 1.0, which would otherwise hide a lost one.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_NEAR(seen[i], 0.1 + 0.12 * (i + 1), 1e-9);
  EXPECT_EQ(read_back(proj_dir_, "a1b2c3d4e5f6")["helpful_count"], 6);
}

}  // namespace
}  // namespace talvoreen::daemon
