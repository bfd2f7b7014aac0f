// Path migration of a memory directory into stored-path form.
#include <filesystem>
#include <thread>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "journal/event_journal_test_support.hpp"

namespace talvoreen::event_journal::testing {
namespace {

// The helpers take names relative to the memory directory. touch() writes a single character,
// enough for files whose mere presence is tested.
class MigrateTest : public JournalTest {
 protected:
  std::string at(const std::string& name) const { return mem_dir + "/" + name; }
  void touch(const std::string& name) { write_file(at(name), "x"); }
  bool exists(const std::string& name) const { return std::filesystem::exists(at(name)); }
};

TEST_F(MigrateTest, RewritesEveryLogAndCountsChangedLines) {
  const std::string r = root;
  // Only the first line holds the root, so the expected count for this log is 1 although it has
  // two lines.
  write_file(at("ledger.jsonl"),
             json::render_line(Json{{"ev", "test_run"}, {"tid", "t1"}, {"path", r + "/src/app.py"},
                                    {"cmd", "pytest " + r + "/tests"}, {"old", ""}}) +
                 json::render_line(Json{{"ev", "command"}, {"tid", "t2"}, {"cmd", "ls"}}));
  // src is written in lower case and src_raw with its letter case kept. Both must lose the root,
  // as must the path nested inside provenance.
  write_file(at("graph.jsonl"),
             json::render_line(Json{{"id", "g1"},
                                    {"src", text::lower(r) + "/src/app.py"},
                                    {"src_raw", r + "/src/App.py"},
                                    {"rel", "edits"},
                                    {"dst", "x"},
                                    {"provenance", {{"of", r + "/src/app.py"}}}}));
  // Some paths lack their leading slash, and one list item is a number that must pass through
  // unchanged. The file_state keys with and without the slash both become "./a.py", so two members
  // fall together.
  write_file(at("memory.jsonl"),
             json::render_line(Json{{"id", "m1"},
                                    {"text", "see " + r + "/README.md"},
                                    {"files", Json::array({r + "/src/app.py", r.substr(1) + "/b.py", home.substr(1) + "/plan.md", 7})},
                                    {"file_state", {{r + "/a.py", 1}, {"z", 2}, {r.substr(1) + "/a.py", 3}}}}) +
                 json::render_line(Json{{"op", "pin"}, {"id", "m1"}}));
  write_file(at("sessions.jsonl"), json::render_line(Json{{"path", home + "/.claude/s.jsonl"}, {"n", 1}}));
  write_file(at("memory.md"), "# View\n- " + r + "/src/app.py\n");
  write_file(at("core.md"), "nothing to change\n");
  // These files are removed and not rewritten, so their content does not matter here.
  for (const char* name : {"ledger-vec.jsonl", "embeddings.f32", "embeddings.ids", "embeddings.meta.json"}) {
    touch(name);
  }

  const Json counts = migrate_paths(mem_dir);
  // A positive count is the number of changed lines and -1 marks a removed file. core.md had
  // nothing to change and is left out. The rendered text is compared, so the order of the entries
  // is checked too.
  EXPECT_EQ(json::render(counts),
            R"({"ledger.jsonl": 1, "graph.jsonl": 1, "memory.jsonl": 1, "sessions.jsonl": 1, )"
            R"("memory.md": 1, "ledger-vec.jsonl": -1, "embeddings.f32": -1, "embeddings.ids": -1, )"
            R"("embeddings.meta.json": -1})");
  // The marker file holds the same counts that the call returns, written with non-ASCII characters
  // escaped.
  EXPECT_EQ(read_file(at(".paths-migrated")), json::render(counts, json::Ascii::escape));

  EXPECT_EQ(file_lines(at("ledger.jsonl")),
            (std::vector<std::string>{
                R"({"ev": "test_run", "tid": "t1", "path": "./src/app.py", "cmd": "pytest ./tests", "old": ""})",
                R"({"ev": "command", "tid": "t2", "cmd": "ls"})"}));
  const Json edge = *json::parse(read_file(at("graph.jsonl")));
  EXPECT_EQ(edge["src"], "./src/app.py");
  EXPECT_EQ(edge["src_raw"], "./src/App.py");
  EXPECT_EQ(edge["provenance"]["of"], "./src/app.py");
  const std::vector<std::string> mem = file_lines(at("memory.jsonl"));
  ASSERT_EQ(mem.size(), 2u);
  const Json entry = *json::parse(mem[0]);
  EXPECT_EQ(entry["text"], "see ./README.md");
  EXPECT_EQ(entry["files"], Json::array({"./src/app.py", "./b.py", "~/plan.md", 7}));
  // Keys that come out equal: the first one's place, the last one's value.
  EXPECT_EQ(json::render(entry["file_state"]), R"({"./a.py": 3, "z": 2})");
  EXPECT_EQ(mem[1], R"({"op": "pin", "id": "m1"})");
  EXPECT_EQ(*json::parse(read_file(at("sessions.jsonl"))), (Json{{"path", "~/.claude/s.jsonl"}, {"n", 1}}));
  EXPECT_EQ(read_file(at("memory.md")), "# View\n- ./src/app.py\n");
  EXPECT_EQ(read_file(at("core.md")), "nothing to change\n");
  for (const char* name : {"ledger-vec.jsonl", "embeddings.f32", "embeddings.ids", "embeddings.meta.json"}) {
    EXPECT_FALSE(exists(name)) << name;
  }
}

TEST_F(MigrateTest, ASecondRunChangesNothingButTheEventIndex) {
  write_file(at("ledger.jsonl"), json::render_line(Json{{"tid", "t"}, {"path", root + "/a.py"}}));
  migrate_paths(mem_dir);
  // The time is taken after the first run. An equal time later shows that the log was not written
  // again, which equal content alone would not show.
  const auto stamp = std::filesystem::last_write_time(at("ledger.jsonl"));
  touch("ledger-vec.jsonl");
  touch("embeddings.f32");
  const Json counts = migrate_paths(mem_dir);
  // ledger-vec.jsonl goes even though no ledger line changed. The embeddings file stays, since
  // this directory has no memory log that could have changed.
  EXPECT_EQ(json::render(counts), R"({"ledger.jsonl": 0, "ledger-vec.jsonl": -1})");
  EXPECT_EQ(std::filesystem::last_write_time(at("ledger.jsonl")), stamp);
  EXPECT_TRUE(exists("embeddings.f32"));
}

TEST_F(MigrateTest, EncodingAloneCountsAsAChange) {
  // The file holds the six characters of the escape, not the letter itself. The parsed value stays
  // the same, but the line is written back with the raw letter and so differs. That counts as one
  // change and is enough to drop the embeddings file.
  write_file(at("memory.jsonl"), "{\"id\": \"m\", \"text\": \"caf\\u00e9\"}\n");
  touch("embeddings.ids");
  const Json counts = migrate_paths(mem_dir);
  EXPECT_EQ(counts["memory.jsonl"], 1);
  EXPECT_EQ(read_file(at("memory.jsonl")), "{\"id\": \"m\", \"text\": \"café\"}\n");
  EXPECT_FALSE(exists("embeddings.ids"));
}

TEST_F(MigrateTest, BlankLinesGoOnlyFromRewrittenLogsAndBadLinesStay) {
  const std::string keep = "{\"a\": 1}\n\n   \n{\"b\": 2}\n";
  write_file(at("sessions.jsonl"), keep);
  // Only the first line has a path to replace. Rewriting the log for it also drops the blank lines
  // and the carriage return, yet the count stays 1. The line that does not parse is kept as it is.
  write_file(at("graph.jsonl"), "{\"node\": \"" + root + "/x\"}\r\n\r\nnot json {\n\n{\"node\": \"y\"}\n");
  const Json counts = migrate_paths(mem_dir);
  EXPECT_EQ(counts["sessions.jsonl"], 0);
  EXPECT_EQ(read_file(at("sessions.jsonl")), keep);
  EXPECT_EQ(counts["graph.jsonl"], 1);
  EXPECT_EQ(read_file(at("graph.jsonl")), "{\"node\": \"./x\"}\nnot json {\n{\"node\": \"y\"}\n");
}

TEST_F(MigrateTest, CaseFoldedGraphNamesAndRootChoice) {
  // An explicit root overrides the one the folder names.
  const std::string other = "/Users/dev/proj";
  // src matches although its case differs from the root's, and dst is the root itself in capitals,
  // which becomes "." with nothing after it.
  write_file(at("graph.jsonl"), json::render_line(Json{{"src", "/users/dev/proj/x"},
                                                       {"src_raw", "/users/dev/proj/x"},
                                                       {"dst", "/USERS/DEV/PROJ"}}));
  migrate_paths(mem_dir, other);
  const Json edge = *json::parse(read_file(at("graph.jsonl")));
  EXPECT_EQ(edge["src"], "./x");
  EXPECT_EQ(edge["src_raw"], "/users/dev/proj/x");  // compared with letter case
  EXPECT_EQ(edge["dst"], ".");
}

TEST_F(MigrateTest, OutsideAnyProjectOnlyHomePairsApply) {
  // This folder belongs to no project, so no root can be derived from it and the project path
  // stays absolute. The expected text relies on the fixture's root not lying below its home
  // directory.
  const std::string user_mem = base + "/data/memory";
  write_file(user_mem + "/memory.jsonl",
             json::render_line(Json{{"text", "at " + home + "/x and " + root + "/y"}}));
  migrate_paths(user_mem);
  EXPECT_EQ((*json::parse(read_file(user_mem + "/memory.jsonl")))["text"],
            "at ~/x and " + root + "/y");
}

TEST_F(MigrateTest, ErrorsStopTheMigrationAndKeepTheLogBeingRead) {
  write_file(at("ledger.jsonl"), json::render_line(Json{{"tid", "t"}, {"path", root + "/a.py"}}));
  // The second line is valid JSON but not an object, which raises an error, unlike text that does
  // not parse. The first line would have changed, so finding the old bytes afterwards shows that
  // nothing is written before the whole log has been read.
  const std::string bad = json::render_line(Json{{"text", root + "/x"}}) + "[1, 2]\n";
  write_file(at("memory.jsonl"), bad);
  touch("ledger-vec.jsonl");
  EXPECT_THROW(migrate_paths(mem_dir), TypeError);
  EXPECT_EQ(read_file(at("memory.jsonl")), bad);
  EXPECT_NE(read_file(at("ledger.jsonl")).find("./a.py"), std::string::npos);  // done before
  // Removing the index and writing the marker come after the logs, so a run that fails midway
  // leaves the index in place and no marker.
  EXPECT_TRUE(exists("ledger-vec.jsonl"));
  EXPECT_FALSE(exists(".paths-migrated"));

  // An empty log lets the second run get past memory.jsonl and reach core.md, where the byte 0xFF
  // is not valid UTF-8. Here it raises an error and is not replaced.
  write_file(at("memory.jsonl"), "");
  write_file(at("core.md"), "bad \xFF byte " + root);
  EXPECT_THROW(migrate_paths(mem_dir), DecodeError);
}

TEST_F(MigrateTest, MissingFolderGivesEmptyCounts) {
  EXPECT_EQ(migrate_paths(base + "/none/.talvoreen/memory"), Json::object());
}

TEST_F(MigrateTest, ClearsTheReaderMemo) {
  write_file(at("ledger.jsonl"), json::render_line(Json{{"tid", "t"}, {"path", root + "/a.py"}}));
  // This read fills the memo for the ledger. Without clearing it, the read after the migration
  // could still return the absolute path.
  const auto before = _parsed_ledger(lpath());
  migrate_paths(mem_dir);
  const auto after = _parsed_ledger(lpath());
  EXPECT_EQ((*after->all[0])["path"], "./a.py");
}

TEST_F(MigrateTest, HoldsTheOwnersLockWhileRewritingTheirFiles) {
  write_file(at("memory.jsonl"), json::render_line(Json{{"text", root + "/x"}}));
  std::mutex store_lock;
  std::atomic<bool> finished{false};
  // Declared outside the block so that it can be joined after the lock is released. Joining inside
  // would deadlock, because the migrator waits for that lock.
  std::thread migrator;
  {
    const std::lock_guard<std::mutex> hold(store_lock);
    migrator = std::thread([&] {
      // Locks are passed by file name as plain pointers, so the mutex must outlive the call. With
      // no root given, it is derived from the folder.
      migrate_paths(mem_dir, std::nullopt, {{"memory.jsonl", &store_lock}});
      finished = true;
    });
    // While the store's lock is held its log is neither read nor replaced, so an append made
    // now is part of what the migration rewrites.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // EXPECT and not ASSERT, because returning here with the thread unjoined would terminate the
    // program. A migrator that starts late cannot fail this check; it only makes the check weaker.
    EXPECT_FALSE(finished);
    append_file(at("memory.jsonl"), json::render_line(Json{{"text", root + "/y"}}));
  }
  migrator.join();
  EXPECT_EQ(file_lines(at("memory.jsonl")),
            (std::vector<std::string>{R"({"text": "./x"})", R"({"text": "./y"})"}));
}

TEST_F(MigrateTest, TheJournalRewriteHoldsTheJournalLock) {
  write_file(at("ledger.jsonl"), json::render_line(Json{{"tid", "t"}, {"path", root + "/a.py"}}));
  std::atomic<bool> finished{false};
  std::thread migrator;
  {
    const std::optional<files::LockedFile> hold = files::LockedFile::open_confined(at("ledger.jsonl"), false);
    // ASSERT may return here because the thread has not been started yet.
    ASSERT_TRUE(hold);
    migrator = std::thread([&] {
      migrate_paths(mem_dir);
      finished = true;
    });
    // The wait gives the migrator time to reach the lock. The lock is released at the end of the
    // block, and only then can the join below succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(finished);
  }
  migrator.join();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace talvoreen::event_journal::testing
