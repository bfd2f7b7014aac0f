// Fingerprints, anchoring of new entries, the staleness pass and rebaseline, read back through
// the memory store's own folding.
#include <sys/stat.h>

#include "common/digest.hpp"
#include "common/files.hpp"
#include "provenance/git_repo.hpp"
#include "provenance/provenance.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::provenance::testing {
namespace {

// Exercises the life of an entry's file fingerprints: taken when the entry is anchored, compared
// with the files by the staleness pass, and renewed by rebaseline. The fixture gives each test a
// git repository with a memory directory and log inside it. The staleness pass changes the
// caller's entries and appends to the log, so tests check the list in memory, the folded log, or
// both. Expected fingerprints are worked out here, as the first 12 hex digits of a SHA-1, and not
// with the function under test.
std::string fp(const std::string& bytes) { return digest::sha1_hex(bytes).substr(0, 12); }

// A project (a git repository) with its memory directory and entry log.
class AnchorTest : public ::testing::Test {
 protected:
  // The head cache belongs to the module, not to the fixture, so it is cleared on both sides of a
  // test to keep one repository's commit from showing up in another's.
  void SetUp() override { _clear_git_head_cache(); }
  void TearDown() override { _clear_git_head_cache(); }

  std::string root() const { return repo_.root(); }
  // `anchor_files` is given this directory and no root, so its place below the repository is what
  // ties an entry to the project's files.
  std::string mem_dir() const { return repo_.path(".talvoreen/memory"); }
  std::string jp() const { return fact_vault::jsonl_path(mem_dir()); }

  // A null `file_state` leaves the member out altogether. `extra` is applied last and can replace
  // the defaults, as when a test gives `valid_to` a date.
  Json entry(const std::string& id, Json file_state, Json extra = Json::object()) const {
    Json e = {{"id", id}, {"text", "about " + id}, {"valid_to", nullptr}};
    if (!file_state.is_null()) e["file_state"] = std::move(file_state);
    for (const auto& [k, v] : extra.items()) e[k] = v;
    return e;
  }

  // The folded entries of the log, each entry first appended as given.
  std::map<std::string, Json> folded(const std::vector<Json>& appended) const {
    // Reads what is already in the log and writes nothing: `appended` is just checked for
    // presence, so its entries must have gone through `stored()` before.
    std::map<std::string, Json> out;
    const fact_vault::EntryListPtr entries = fact_vault::load_entries(jp());
    for (const auto& e : *entries) out[(*e)["id"].get<std::string>()] = *e;
    for (const Json& e : appended) EXPECT_TRUE(out.count(e["id"].get<std::string>()));
    return out;
  }
  // Takes and returns the entries by value, which gives a test a list it can change next to the
  // lines in the log.
  std::vector<Json> stored(std::vector<Json> entries) const {
    for (const Json& e : entries) EXPECT_TRUE(fact_vault::append_entry(jp(), e));
    return entries;
  }
  std::string log_bytes() const { return read_file(jp()); }

  GitRepo repo_;
};

// ---- Fingerprints and references ------------------------------------------------------------

TEST_F(AnchorTest, FingerprintIsSha1OfTheFirstMebibyte) {
  repo_.write("a.py", "print(1)\n");
  EXPECT_EQ(hash_file(repo_.path("a.py")), fp("print(1)\n"));

  // The file is 100 bytes longer than the part that is read, so changing its last byte must leave
  // the fingerprint alone.
  std::string big(FINGERPRINT_BYTES + 100, 'a');
  repo_.write("big.bin", big);
  const auto before = hash_file(repo_.path("big.bin"));
  EXPECT_EQ(before, fp(big.substr(0, FINGERPRINT_BYTES)));
  big.back() = 'b';
  repo_.write("big.bin", big);
  EXPECT_EQ(hash_file(repo_.path("big.bin")), before) << "bytes after the first MiB do not count";
}

TEST_F(AnchorTest, OnlyRegularFilesAreFingerprinted) {
  EXPECT_EQ(hash_file(repo_.path("missing.py")), std::nullopt);
  EXPECT_EQ(hash_file(repo_.root()), std::nullopt) << "a folder";
  EXPECT_EQ(hash_file("/dev/null"), std::nullopt) << "a device";
  const std::string fifo = repo_.path("pipe.py");
  // Opening a FIFO for reading normally waits for a writer, so a type check that came too late
  // would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(hash_file(fifo), std::nullopt) << "a FIFO with no writer must not block";
  repo_.write("real.py", "x\n");
  ASSERT_EQ(::symlink(repo_.path("real.py").c_str(), repo_.path("link.py").c_str()), 0);
  EXPECT_EQ(hash_file(repo_.path("link.py")), fp("x\n")) << "links are followed";

  // The FIFO is dropped from the map, and the keys keep the spelling they were given: "./link.py"
  // stays with its leading dot.
  const Json state = file_state_for(root(), Json::array({"pipe.py", "real.py", "./link.py"}));
  EXPECT_EQ(state, Json({{"real.py", fp("x\n")}, {"./link.py", fp("x\n")}}));
}

TEST_F(AnchorTest, ReferencesResolveUnderRootHomeOrAsAbsolutePaths) {
  const ScopedTempDir home("home");
  // Declared after `home`, so HOME is put back before the temporary folder is removed.
  const ScopedEnv env("HOME", home.path());
  write_file(home.path("notes.md"), "n");
  repo_.write("src/a.py", "a");
  ASSERT_TRUE(files::make_dirs(repo_.path("scripts")));
  const struct {
    std::string ref;
    // No value is expected where nothing exists at the path. Folders do resolve, as "./scripts"
    // and "~" show, even though they cannot be fingerprinted.
    std::optional<std::string> want;
  } cases[] = {
      {"src/a.py", repo_.path("src/a.py")},
      {"./src/a.py", repo_.path("src/a.py")},
      {"./scripts", repo_.path("scripts")},
      {"~/notes.md", home.path("notes.md")},
      {"~", home.path()},
      {repo_.path("src/a.py"), repo_.path("src/a.py")},
      {"src/b.py", std::nullopt},
      {"/no/such/file.py", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_ref_path(root(), c.ref), c.want) << c.ref;
}

// ---- Anchoring ------------------------------------------------------------------------------

TEST_F(AnchorTest, NewEntryGetsFilesFingerprintsAndCommit) {
  repo_.write("src/app.py", "app\n");
  repo_.commit("first");
  // Names one existing file twice, by relative and by absolute path, and one file that does not
  // exist.
  Json e = fact_vault::new_entry("src/app.py is loaded by " + root() +
                                 "/src/app.py; see docs/todo.py too");
  anchor_files(e, mem_dir());
  EXPECT_EQ(e["files"], Json::array({"src/app.py", "docs/todo.py"}))
      << "one reference for the file named twice; a file that does not exist yet is kept";
  EXPECT_EQ(e["file_state"], Json({{"src/app.py", fp("app\n")}}));
  EXPECT_EQ(e["provenance"], Json({{"source", "user"}, {"commit", repo_.short_head()}}));
}

TEST_F(AnchorTest, AbsolutePathFirstIsStoredInItsRootForm) {
  repo_.write("src/app.py", "app\n");
  // The absolute path is met first, in the text, and the command then names the same file from the
  // root. The stored form is the command's "./src/app.py", which does not depend on where the
  // repository lies.
  Json e = {{"id", "e1"}, {"text", "edit " + root() + "/src/app.py"}, {"command", "./src/app.py"}};
  anchor_files(e, mem_dir());
  EXPECT_EQ(e["files"], Json::array({"./src/app.py"}));
  EXPECT_EQ(e["file_state"], Json({{"./src/app.py", fp("app\n")}}));
  EXPECT_FALSE(e.contains("provenance")) << "no commit yet, so no provenance map is made";
}

TEST_F(AnchorTest, UserMemoryEntryGetsFilesOnly) {
  repo_.write("src/app.py", "app\n");
  repo_.commit("first");
  Json e = {{"id", "e1"}, {"text", "src/app.py matters"}, {"provenance", {{"source", "user"}}}};
  // This directory is not the project's memory directory, so neither fingerprints nor a commit are
  // added, although the file and a commit both exist.
  anchor_files(e, repo_.path("user-memory"));
  EXPECT_EQ(e["files"], Json::array({"src/app.py"}));
  EXPECT_FALSE(e.contains("file_state"));
  EXPECT_EQ(e["provenance"], Json({{"source", "user"}}));
}

TEST_F(AnchorTest, EntriesWithoutReferencesOrWithOddFieldsAreLeftAlone) {
  const Json plain = {{"id", "e1"}, {"text", "prefer tabs"}, {"detail", ""}};
  Json e = plain;
  anchor_files(e, mem_dir());
  EXPECT_EQ(e, plain);
  // The text does name a file, but `detail` is an array; not even `files` is added.
  const Json odd = {{"id", "e2"}, {"text", "src/app.py"}, {"detail", {1, 2}}};
  e = odd;
  anchor_files(e, mem_dir());
  EXPECT_EQ(e, odd) << "a non-text field ends anchoring quietly";
}

// ---- Command targets ------------------------------------------------------------------------

TEST(CommandTarget, FindsTheScriptACommandRuns) {
  // After an interpreter, options are skipped to reach the script: "bash -x scripts/deploy.sh"
  // gives the path. "python -m pytest tests" gives nothing, since -m runs a module, and "sh -e -x"
  // runs out of words. Otherwise the first word counts if it is a path, as in "bin/tool arg",
  // while "make" does not.
  const struct {
    std::string cmd;
    std::optional<std::string> want;
  } cases[] = {
      {"python -m pytest tests", std::nullopt},
      {"bash -x scripts/deploy.sh", "scripts/deploy.sh"},
      {"./run.sh --fast", "./run.sh"},
      {"make test", std::nullopt},
      {"python", std::nullopt},
      {"node build.mjs", "build.mjs"},
      {"python3 tool.py --x", "tool.py"},
      {"sh -e -x", std::nullopt},
      {"npx jest", std::nullopt},
      {"bin/tool arg", "bin/tool"},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_command_target(c.cmd), c.want) << c.cmd;
}

// ---- Staleness pass -------------------------------------------------------------------------

TEST_F(AnchorTest, ChangedOrDeletedFileFlagsTheEntryAndCutsSalience) {
  repo_.write("a.py", "a2\n");
  repo_.write("b.py", "b\n");
  // In "changed", b.py still matches and a.py does not: one differing file is enough to flag the
  // entry.
  std::vector<Json> cur = stored({
      entry("changed", {{"b.py", fp("b\n")}, {"a.py", fp("a1\n")}}),
      entry("deleted", {{"gone.py", fp("g\n")}}, {{"salience", 0.8}}),
      entry("same", {{"b.py", fp("b\n")}}),
  });
  const StaleCounts counts = staleness_pass(jp(), cur, root());
  EXPECT_EQ(counts.code_stale, 2);
  EXPECT_EQ(counts.cmd_missing, 0);
  EXPECT_EQ(cur[0]["code_changed"], true);
  EXPECT_DOUBLE_EQ(cur[1]["salience"].get<double>(), 0.8 * 0.85);
  EXPECT_FALSE(cur[2].contains("code_changed"));

  auto by_id = folded(cur);
  EXPECT_EQ(by_id["changed"]["code_changed"], true);
  // An entry without a salience is cut from 0.5: 0.5 * 0.85 = 0.425.
  EXPECT_DOUBLE_EQ(by_id["changed"]["salience"].get<double>(), 0.425);
  EXPECT_EQ(by_id["deleted"]["code_changed"], true);
  EXPECT_FALSE(by_id["same"].contains("code_changed"));
  EXPECT_EQ(by_id["changed"]["file_state"], cur[0]["file_state"]) << "fingerprints stay";
}

// What the files say is found with nothing held; it is written on the entries as the log holds
// them once held: a salience written between the two is the one cut, an entry flagged or retired
// between them gets no second line.
TEST_F(AnchorTest, FindingsAreWrittenOnTheEntriesAsTheyAreOnceHeld) {
  const std::vector<Json> before = stored({
      entry("decayed", {{"gone.py", fp("g\n")}}, {{"salience", 0.8}}),
      entry("flagged", {{"gone.py", fp("g\n")}}),
      entry("retired", {{"gone.py", fp("g\n")}}),
  });
  // Takes the findings from the old state; the changes to `now` below then play the part of what
  // was written before the log was held.
  const StaleFindings found = find_stale(before, root());
  EXPECT_EQ(found.code_changed.size(), 3u);
  std::vector<Json> now = before;
  now[0]["salience"] = 0.4;
  now[1]["code_changed"] = true;
  now[2]["valid_to"] = "2026-01-01T00:00:00+00:00";
  const StaleCounts counts = write_stale(jp(), now, found);
  EXPECT_EQ(counts.code_stale, 1);
  // The cut starts from the newer 0.4 and gives 0.34; starting from the 0.8 seen by `find_stale`
  // would give 0.68 and undo the decay.
  EXPECT_DOUBLE_EQ(now[0]["salience"].get<double>(), 0.4 * 0.85);
  const std::string log = log_bytes();
  size_t flags = 0;
  // The changes to `now` were made in memory and never appended, so the flag lines found here come
  // from `write_stale`: one, for "decayed".
  for (size_t at = log.find("\"flag\""); at != std::string::npos; at = log.find("\"flag\"", at + 1)) ++flags;
  EXPECT_EQ(flags, 1u);
}

TEST_F(AnchorTest, SalienceCutHasAFloorAndSparesPinnedEntries) {
  const struct {
    Json extra;
    Json want;
  } cases[] = {
      {{{"salience", 0.5}}, 0.425},   {Json::object(), 0.425},
      {{{"salience", 0.05}}, 0.05},   {{{"salience", 0.055}}, 0.05},
      {{{"salience", "0.5"}}, 0.425}, {{{"salience", 0.9}, {"pinned", true}}, 0.9},
  };
  for (const auto& c : cases) {
    std::vector<Json> cur = {entry("e", {{"gone.py", "000000000000"}}, c.extra)};
    staleness_pass(jp(), cur, root());
    EXPECT_EQ(cur[0]["code_changed"], true);
    // The fallback of 0.5 applies only when the member is missing; a missing salience would
    // therefore fail against 0.425.
    EXPECT_EQ(cur[0].value("salience", Json(0.5)), c.want) << c.extra.dump();
  }
}

TEST_F(AnchorTest, UnreadableSalienceOrMissingIdEndsThePass) {
  // Unlike the string "0.5", "high" cannot be read as a number, and the error reaches the caller.
  std::vector<Json> bad_salience = {entry("e", {{"gone.py", "0"}}, {{"salience", "high"}})};
  EXPECT_THROW(staleness_pass(jp(), bad_salience, root()), ValueError);
  // Without an id there is no entry for a log line to refer to.
  std::vector<Json> no_id = {{{"file_state", {{"gone.py", "0"}}}}};
  EXPECT_THROW(staleness_pass(jp(), no_id, root()), ValueError);
}

TEST_F(AnchorTest, PassChecksAtMostCapEntriesInListOrder) {
  std::vector<Json> cur;
  for (int i = 0; i < 200; ++i) {
    // Both the file and the script are missing for all 200 entries, so the two counts show how
    // many entries were looked at: the default cap of 150.
    cur.push_back(entry("e" + std::to_string(i), {{"gone.py", "000000000000"}},
                        {{"command", "bash gone.sh"}}));
  }
  const StaleCounts counts = staleness_pass(jp(), cur, root());
  EXPECT_EQ(counts.code_stale, 150);
  EXPECT_EQ(counts.cmd_missing, 150) << "entries past the cap are passed over whole";
  EXPECT_EQ(cur[149]["command_missing"], true);
  // Index 150 is the first entry past the cap.
  EXPECT_FALSE(cur[150].contains("code_changed"));
  EXPECT_FALSE(cur[150].contains("command_missing"));
}

TEST_F(AnchorTest, FlaggedInvalidatedAndUnanchoredEntriesDoNotCountTowardTheCap) {
  std::vector<Json> cur = {
      entry("flagged", {{"gone.py", "0"}}, {{"code_changed", true}}),
      entry("old", {{"gone.py", "0"}}, {{"valid_to", "2025-01-01T00:00:00+00:00"}}),
      entry("bare", nullptr),
      entry("counted", {{"gone.py", "0"}}),
  };
  // With a cap of 1, the fourth entry is reached only if the three before it use none of it.
  const StaleCounts counts = staleness_pass(jp(), cur, root(), 1);
  EXPECT_EQ(counts.code_stale, 1);
  EXPECT_EQ(cur[3]["code_changed"], true);
  EXPECT_FALSE(cur[1].contains("code_changed"));
  // A second cut would have stored 0.425 here.
  EXPECT_EQ(cur[0].value("salience", Json(0.5)), 0.5)
      << "an already flagged entry is not cut again";
}

TEST_F(AnchorTest, MissingCommandScriptIsFlaggedOnce) {
  repo_.write("scripts/ok.sh", "echo\n");
  ASSERT_TRUE(files::make_dirs(repo_.path("tools")));
  // The spaces around the first command do not hide its script. "./tools" is a folder and counts
  // as present, and "make test" names no script to look for.
  std::vector<Json> cur = stored({
      entry("missing", nullptr, {{"command", "  bash scripts/deploy.sh --now "}}),
      entry("present", nullptr, {{"command", "sh scripts/ok.sh"}}),
      entry("folder", nullptr, {{"command", "./tools arg"}}),
      entry("plain", nullptr, {{"command", "make test"}}),
  });
  StaleCounts counts = staleness_pass(jp(), cur, root());
  EXPECT_EQ(counts.cmd_missing, 1);
  EXPECT_EQ(cur[0]["command_missing"], true);
  EXPECT_FALSE(cur[0].contains("code_changed"));

  std::vector<Json> again;
  // Takes the entries from the log this time, so the flag that prevents a second check is the
  // stored one and not the one left in `cur`.
  for (const auto& [id, e] : folded(cur)) again.push_back(e);
  const std::string before = log_bytes();
  counts = staleness_pass(jp(), again, root());
  EXPECT_EQ(counts.cmd_missing, 0);
  EXPECT_EQ(log_bytes(), before) << "a flagged command is not checked again";
}

TEST_F(AnchorTest, NoRootMeansNoPass) {
  std::vector<Json> cur = {entry("e", {{"gone.py", "0"}}, {{"command", "bash x.sh"}})};
  // A missing root and an empty one are treated alike.
  for (const auto& root_dir : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const StaleCounts counts = staleness_pass(jp(), cur, root_dir);
    EXPECT_EQ(counts.code_stale + counts.cmd_missing, 0);
  }
  // The log was never created, so the pass wrote nothing at all.
  EXPECT_FALSE(files::exists(jp()));
}

// ---- Rebaseline -----------------------------------------------------------------------------

TEST_F(AnchorTest, RebaselineClearsFlagsAndRecordsFreshFingerprints) {
  repo_.write("a.py", "a2\n");
  // One recorded file has changed and the other is gone; `files` names both, and the new map is
  // built from those still there.
  const Json e = entry("e", {{"a.py", fp("a1\n")}, {"gone.py", fp("g")}},
                       {{"files", {"a.py", "gone.py"}},
                        {"code_changed", true},
                        {"command_missing", true},
                        {"salience", 0.3}});
  stored({e});
  rebaseline(jp(), e, root());
  // Rebaseline takes the entry as const, so its effect can be seen only by reading the log back.
  const Json after = folded({e})["e"];
  EXPECT_EQ(after["code_changed"], false);
  EXPECT_EQ(after["command_missing"], false);
  EXPECT_EQ(after["file_state"], Json({{"a.py", fp("a2\n")}}));
  // Clearing the flags does not give back salience lost to earlier cuts.
  EXPECT_EQ(after["salience"], 0.3);

  std::vector<Json> cur = {after};
  EXPECT_EQ(staleness_pass(jp(), cur, root()).code_stale, 0) << "the new baseline holds";
}

TEST_F(AnchorTest, RebaselineOfVanishedFilesRecordsAnEmptyMap) {
  const Json e = entry("e", {{"gone.py", fp("g")}}, {{"files", {"gone.py"}}});
  stored({e});
  rebaseline(jp(), e, root());
  const Json after = folded({e})["e"];
  // The empty map has to be written: if the old one stayed, gone.py would flag the entry again at
  // the next pass.
  EXPECT_EQ(after["file_state"], Json::object());
  std::vector<Json> cur = {after};
  EXPECT_EQ(staleness_pass(jp(), cur, root()).code_stale, 0) << "nothing left to fingerprint";
}

TEST_F(AnchorTest, RebaselineOfAnUnchangedEntryAppendsNothing) {
  repo_.write("a.py", "a\n");
  repo_.write("b.py", "b\n");
  // The recorded map lists the files in another order: maps compare by keys and values.
  const Json e =
      entry("e", {{"b.py", fp("b\n")}, {"a.py", fp("a\n")}}, {{"files", {"a.py", "b.py"}}});
  stored({e});
  const std::string before = log_bytes();
  rebaseline(jp(), e, root());
  // Comparing the bytes proves that no line was added, even one that would fold to the same entry.
  EXPECT_EQ(log_bytes(), before);
}

TEST_F(AnchorTest, RebaselineWithoutRootOnlyClearsFlags) {
  repo_.write("a.py", "a\n");
  const Json e = entry("e", nullptr, {{"files", {"a.py"}}, {"code_changed", true}});
  stored({e});
  // Without a root the paths cannot be resolved, so a.py gets no fingerprint although it exists
  // and is listed.
  rebaseline(jp(), e, std::nullopt);
  const Json after = folded({e})["e"];
  EXPECT_EQ(after["code_changed"], false);
  // Flags the entry never had are not added as false.
  EXPECT_FALSE(after.contains("command_missing"));
  EXPECT_FALSE(after.contains("file_state"));
}

}  // namespace
}  // namespace talvoreen::provenance::testing
