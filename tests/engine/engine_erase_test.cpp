// Erase: the entry and every line tied to it leave the files of its memory directory, links
// from later versions are cut, and lines appended meanwhile by a thread or another process stay.
#include <filesystem>
#include <thread>

#include "common/crash_points.hpp"
#include "common/errors.hpp"
#include "engine/entry_ops_fixture.hpp"
#include "journal/fact_links.hpp"
#include "store/embedding_shelf.hpp"
#include "support/child_process.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;
using talvoreen::testing::ChildProcess;

// Paths of the files in the project directory that an erase has to keep in step with the log. The
// use file's path is derived from the log's path, the graph and co-retrieval paths from the
// directory.
class Erase : public EntryOpsTest {
 protected:
  std::string log() const { return fact_vault::jsonl_path(proj_dir_); }
  std::string uses() const { return fact_vault::uses_path(log()); }
  std::string graph() const { return fact_links::graph_path(proj_dir_); }
  std::string assoc() const { return fact_vault::assoc_path(proj_dir_); }
  // Lines that are no JSON do not appear here, so tests look at the raw file when they care about
  // those.
  std::vector<std::string> co_lines() const {
    std::vector<std::string> out;
    for (const Json& l : json_lines(assoc())) out.push_back(l["co"].dump());
    return out;
  }
};

TEST_F(Erase, RemovesTheEntryFromEveryFile) {
  // Pinned now and forgotten below: neither state keeps an entry from being erased.
  store(proj_dir_, "xxxxxxxxxxxx", {{"pinned", true}});
  store(proj_dir_, "keepkeepkeep", {}, "a kept fact");
  ASSERT_EQ(engine_->forget("ws", root_, "xxxxxxxxxxxx"), (Json{{"ok", true}}));
  // The later version must survive the erase with its supersedes link cut, or it would point at an
  // id that no longer exists.
  store(proj_dir_, "newernewerxx", {{"supersedes", "xxxxxxxxxxxx"}});
  fact_vault::append_salience(log(), "xxxxxxxxxxxx", 0.3);
  fact_vault::append_flag(log(), "xxxxxxxxxxxx", "code_changed", true);
  fact_vault::_append_raw(log(), {{"feedback", "xxxxxxxxxxxx"}, {"verdict", "stale"}, {"at", "t"}});
  // A line broken off in the middle, then a blank one. Neither parses, and the rewrite of the log
  // drops both.
  append_file(log(), "{\"torn\": \n\n");
  fact_vault::append_use(log(), "xxxxxxxxxxxx");
  fact_vault::append_use(log(), "keepkeepkeep");
  // Two lines that are no JSON, one of which has the id in quotes, to show that the use file is
  // matched by text and not by parsed fields.
  append_file(uses(), "not a use line\n" "a note on \"xxxxxxxxxxxx\"\n");
  fact_links::append_edge(graph(), fact_links::new_edge("a", "r", "b", "xxxxxxxxxxxx"));
  fact_links::append_edge(graph(), fact_links::new_edge("c", "r", "d", "keepkeepkeep"));
  append_file(graph(), "\nnot json\n");
  // Taking the id out leaves one, two, two and one ids. A co-retrieval line needs at least two to
  // say anything, so the first goes, the second shrinks to the same pair as the third, and the
  // last goes although it did not name the erased entry.
  for (const Json& co : {Json{"keepkeepkeep", "xxxxxxxxxxxx"},
                         Json{"keepkeepkeep", "newernewerxx", "xxxxxxxxxxxx"},
                         Json{"keepkeepkeep", "newernewerxx"}, Json{"keepkeepkeep"}}) {
    fact_vault::_append_raw(assoc(), {{"co", co}, {"at", "t"}});
  }
  append_file(assoc(), "garbage\n");
  // Two vectors, so that the check below can tell removal of one from loss of the whole store.
  embedding_shelf::_append_embed_vectors(proj_dir_, {{"xxxxxxxxxxxx", {1.0, 0.0}},
                                                     {"keepkeepkeep", {0.0, 1.0}}});
  // This file names the id too, but an erase does not rewrite it; the check near the end expects
  // the id to be still there.
  write_file(proj_dir_ + "/injected-recent.jsonl", "{\"ids\": [\"xxxxxxxxxxxx\"]}\n");

  ASSERT_TRUE(engine_->erase("ws", root_, "xxxxxxxxxxxx"));

  const std::vector<Json> lines = log_lines(proj_dir_);
  ASSERT_EQ(lines.size(), 3u);  // the kept entry, the later version, the flag line
  EXPECT_EQ(lines[0]["id"], "keepkeepkeep");
  EXPECT_EQ(lines[1]["id"], "newernewerxx");
  EXPECT_TRUE(lines[1]["supersedes"].is_null());
  EXPECT_EQ(lines[2]["flag"], "xxxxxxxxxxxx");
  EXPECT_EQ(file_lines(log()).size(), 3u) << "the torn and blank lines are gone";
  // Cutting the link does not retire the later version.
  EXPECT_TRUE(read_back(proj_dir_, "newernewerxx")["valid_to"].is_null());

  // Use lines are told by their raw text: a line that is no JSON stays unless it names the id.
  const std::vector<std::string> used = file_lines(uses());
  ASSERT_EQ(used.size(), 2u);
  EXPECT_EQ(json::parse(used[0]).value_or(nullptr)["use"], "keepkeepkeep");
  EXPECT_EQ(used[1], "not a use line");

  // Only the erased entry's edges go: the blank line and the line that is no JSON stay.
  const std::string graph_text = read_file(graph());
  // The pieces are views into graph_text, which therefore has to be a named string that outlives
  // them.
  const std::vector<std::string_view> g = files::split_lines_lf(graph_text);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_NE(g[0].find("keepkeepkeep"), std::string::npos);
  EXPECT_EQ(g[1], "");
  EXPECT_EQ(g[2], "not json");

  // Two equal lines are right: one was a pair from the start, the other was a list of three.
  // Duplicates are not merged.
  EXPECT_EQ(co_lines(), (std::vector<std::string>{R"(["keepkeepkeep","newernewerxx"])",
                                                  R"(["keepkeepkeep","newernewerxx"])"}));
  // In this file a line that is no JSON stays in place, unlike in the log.
  EXPECT_EQ(file_lines(assoc()).back(), "garbage");

  const auto vectors = embedding_shelf::_load_embed_cache(proj_dir_);
  EXPECT_FALSE(vectors->contains("xxxxxxxxxxxx"));
  EXPECT_TRUE(vectors->contains("keepkeepkeep"));

  // The readable view is there after the erase and still carries the kept fact.
  EXPECT_NE(read_file(fact_vault::view_path(proj_dir_)).find("a kept fact"), std::string::npos);
  EXPECT_NE(read_file(proj_dir_ + "/injected-recent.jsonl").find("xxxxxxxxxxxx"),
            std::string::npos);
  EXPECT_EQ(engine_->_find_dir(root_, "ws", "xxxxxxxxxxxx"), std::nullopt);
  // The erase replaces several files; none of its temporary copies may stay behind.
  for (const auto& f : std::filesystem::directory_iterator(proj_dir_)) {
    EXPECT_FALSE(f.path().string().ends_with(".tmp")) << f.path();
  }
}

// Erases noted in `.erasing` whose log rewrite was done are finished together: every file of the
// directory is rewritten once for all of them, whatever the note holds. An id still in the log
// (an erase stopped before its rewrite) keeps everything.
TEST_F(Erase, ANotedEraseIsFinishedWithTheWholeNoteInOnePass) {
  store(proj_dir_, "keepkeepkeep", {}, "a kept fact");
  // This entry is in the log and also in the note, the case of an erase that stopped before its
  // log rewrite.
  embedding_shelf::IdVectors vectors = {{"keepkeepkeep", {0.0, 1.0}}};
  std::string note = "keepkeepkeep\n";
  // These ids are put in the side files and the note but not in the log, which is how things stand
  // when an erase has rewritten the log and stopped before the rest.
  for (int i = 0; i < 2000; ++i) {
    const std::string id = "gone" + std::to_string(100000000 + i);
    vectors.emplace_back(id, std::vector<double>{1.0, 0.0});
    fact_vault::append_use(log(), id);
    fact_links::append_edge(graph(), fact_links::new_edge("a", "r", "b" + std::to_string(i), id));
    note += id + "\n";
  }
  embedding_shelf::_append_embed_vectors(proj_dir_, vectors);
  write_file(proj_dir_ + "/.erasing", note);
  // Called directly, so the test does not depend on which operation would otherwise pick the note
  // up.
  engine_->_finish_erases(proj_dir_);
  // The note is removed once the work is done. Left in place, it would have the same ids handled
  // again.
  EXPECT_FALSE(std::filesystem::exists(proj_dir_ + "/.erasing"));
  const auto stored = embedding_shelf::_load_embed_cache(proj_dir_);
  // Of 2001 vectors only the one whose id is still in the log remains.
  EXPECT_EQ(stored->size(), 1u);
  EXPECT_TRUE(stored->contains("keepkeepkeep"));
  EXPECT_TRUE(file_lines(uses()).empty());
  EXPECT_TRUE(file_lines(graph()).empty());
  EXPECT_EQ(log_lines(proj_dir_).size(), 1u);
}

// A log that is refused (a link, another user's) reads as empty: the entries it may hold are no
// erased ones, and the noted erases wait, their files untouched.
TEST_F(Erase, NotedErasesWaitWhileTheLogIsRefused) {
  std::string note;
  embedding_shelf::IdVectors vectors;
  // All fifty entries really are in the log, so removing their vectors or edges would lose data of
  // living entries.
  for (int i = 0; i < 50; ++i) {
    const std::string id = "kept" + std::to_string(100000000 + i);
    store(proj_dir_, id);
    vectors.emplace_back(id, std::vector<double>{1.0, 0.0});
    fact_links::append_edge(graph(), fact_links::new_edge("a", "r", "b" + std::to_string(i), id));
    note += id + "\n";
  }
  embedding_shelf::_append_embed_vectors(proj_dir_, vectors);
  write_file(proj_dir_ + "/.erasing", note);
  const std::string moved = tmp_.path("moved.jsonl");
  ASSERT_EQ(::rename(log().c_str(), moved.c_str()), 0);
  // The content is still reachable through the link, so what makes the log read as empty is the
  // refusal of links and not a missing file. An id absent from such a reading must not be taken
  // for an erased one.
  ASSERT_EQ(::symlink(moved.c_str(), log().c_str()), 0);
  engine_->_finish_erases(proj_dir_);
  EXPECT_EQ(embedding_shelf::_load_embed_cache(proj_dir_)->size(), 50u);
  EXPECT_EQ(file_lines(graph()).size(), 50u);
  // The note stays byte for byte, so these erases can be settled when the log is readable again.
  EXPECT_EQ(read_file(proj_dir_ + "/.erasing"), note);
}

// A torn line is dropped by an erase, but a line that parses to something other than a map stops
// it with TypeError. The check has to come before the first write, so that log, uses and graph are
// still in step afterwards.
TEST_F(Erase, ALogLineThatIsJsonButNoMapStopsItBeforeAnythingChanges) {
  store(proj_dir_, "xxxxxxxxxxxx");
  fact_vault::append_use(log(), "xxxxxxxxxxxx");
  fact_links::append_edge(graph(), fact_links::new_edge("a", "r", "b", "xxxxxxxxxxxx"));
  // An array, a string and a number. The first two hold the id and the last does not, so the
  // refusal depends on the kind of value and not on what it names.
  for (const char* odd : {"[\"xxxxxxxxxxxx\"]", "\"xxxxxxxxxxxx\"", "12"}) {
    const std::string with_odd = read_file(log()) + odd + "\n";
    write_file(log(), with_odd);
    const std::string uses_before = read_file(uses());
    const std::string graph_before = read_file(graph());
    EXPECT_THROW(engine_->erase("ws", root_, "xxxxxxxxxxxx"), TypeError) << odd;
    EXPECT_EQ(read_file(log()), with_odd) << odd;
    EXPECT_EQ(read_file(uses()), uses_before) << odd;
    EXPECT_EQ(read_file(graph()), graph_before) << odd;
    // Takes the odd line and its line end off again, three bytes for 12, so that the next round
    // starts from the plain log.
    write_file(log(), with_odd.substr(0, with_odd.size() - std::string(odd).size() - 1));
  }
  // Without such a line the same erase goes through.
  EXPECT_TRUE(engine_->erase("ws", root_, "xxxxxxxxxxxx"));
}

// A file that cannot be written (a full disk, a size limit) stops the erase before its log
// changes: the error names the file and the system's words for why, and every file stays.
TEST_F(Erase, AWriteThatFailsSaysWhichFileAndWhyAndChangesNothing) {
  store(proj_dir_, "xxxxxxxxxxxx");
  store(proj_dir_, "yyyyyyyyyyyy");
  const std::string before = read_file(log());
  try {
    // Declared inside the try block, so the cap is lifted while the exception unwinds, before the
    // handler and the checks after it run.
    const FileSizeCap cap(1);
    engine_->erase("ws", root_, "xxxxxxxxxxxx");
    ADD_FAILURE() << "an erase that could not write answered";
  } catch (const WriteError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot erase xxxxxxxxxxxx: " + proj_dir_ + "/"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(": File too large"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(log()), before);
  // A note left behind would announce an erase that did not take place.
  EXPECT_FALSE(files::exists(proj_dir_ + "/.erasing"));
  // The same call succeeds once the cap is gone, so the failure left nothing that blocks a retry.
  EXPECT_TRUE(engine_->erase("ws", root_, "xxxxxxxxxxxx"));
}

// The memory's lock file removed while an erase rewrites (by hand, or by a git clean): the erase
// writes nothing and says what happened and to try again, not the system's bare words.
TEST_F(Erase, ALockFileRemovedWhileItRewritesIsSaidSo) {
  store(proj_dir_, "xxxxxxxxxxxx");
  store(proj_dir_, "yyyyyyyyyyyy");
  const std::string before = read_file(log());
  // Static because the hook below captures nothing; a lambda can use a static variable without
  // capturing it.
  static std::string lock_file;
  lock_file = proj_dir_ + "/.locks/write.lock";
  // The hook is told the name of the step being reached. Removing the lock file at this one puts
  // the loss in the middle of the erase, after the lock was taken.
  crash_points::set_hook([](std::string_view step) {
    if (step == "replace memory.md") ::unlink(lock_file.c_str());
  });
  try {
    engine_->erase("ws", root_, "xxxxxxxxxxxx");
    ADD_FAILURE() << "an erase whose lock file went away answered";
  } catch (const WriteError& e) {
    // The code is ESTALE, so a caller can recognise this case without reading the message.
    EXPECT_EQ(e.code().value(), ESTALE);
    EXPECT_NE(std::string(e.what()).find("its lock file " + lock_file + " was removed or replaced while"),
              std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("nothing was written; try again"), std::string::npos) << e.what();
  }
  // Reset before the retry, which would otherwise lose its lock file at the same step again.
  crash_points::set_hook(nullptr);
  EXPECT_EQ(read_file(log()), before);
  EXPECT_TRUE(engine_->erase("ws", root_, "xxxxxxxxxxxx"));
}

// An erase takes a whole id exactly as stored. It does not complete a prefix or trim a space,
// although feedback accepts a prefix, since removal cannot be taken back.
TEST_F(Erase, APrefixOrAnUnknownIdChangesNothing) {
  store(proj_dir_, "xxxxxxxxxxxx");
  const std::string before = read_file(log());
  for (const std::string id : {"xxxxxxxx", " xxxxxxxxxxxx", "", "yyyyyyyyyyyy"}) {
    EXPECT_FALSE(engine_->erase("ws", root_, id)) << id;
  }
  EXPECT_EQ(read_file(log()), before);
}

TEST_F(Erase, ErasingTheNewerVersionLeavesTheOlderRetired) {
  store(proj_dir_, "oldoldoldold");
  store(proj_dir_, "newnewnewnew", {{"supersedes", "oldoldoldold"}});
  // This line belongs to the older entry but names the newer one in its "by" field. It has to
  // outlive the erase of the newer: dropping it would make the replaced fact current again.
  fact_vault::append_invalidation(log(), "oldoldoldold", "revise:newnewnewnew");
  ASSERT_TRUE(engine_->erase("ws", root_, "newnewnewnew"));
  EXPECT_FALSE(read_back(proj_dir_, "oldoldoldold")["valid_to"].is_null());
  EXPECT_EQ(ops(proj_dir_, "invalidate").size(), 1u);
}

TEST_F(Erase, AnIdInBothLogsLeavesTheProjectOnly) {
  store(proj_dir_, "bothbothboth");
  store(user_dir_, "bothbothboth");
  // One call erases from one directory, the project's when both hold the id. The copy in the user
  // log would take a second call.
  ASSERT_TRUE(engine_->erase("ws", root_, "bothbothboth"));
  EXPECT_TRUE(read_back(proj_dir_, "bothbothboth").is_null());
  EXPECT_FALSE(read_back(user_dir_, "bothbothboth").is_null());
  // The erased entry was the log's only line, so the file ends up with no bytes at all.
  EXPECT_EQ(size_of(log()), 0) << "no lone line end is left";
}

TEST_F(Erase, UsesAlreadyCountedByTheLogAreRolledUpNotCountedTwice) {
  store(proj_dir_, "xxxxxxxxxxxx");
  store(proj_dir_, "keepkeepkeep");
  fact_vault::append_use(log(), "keepkeepkeep");
  fact_vault::append_use(log(), "xxxxxxxxxxxx");
  // A compaction folds the two uses into the log, then a new use comes in.
  {
    // The hold is passed to both the load and the rewrite, so no other writer comes between them.
    // The block ends it before the next use is appended.
    const fact_vault::WriteHold hold = fact_vault::WriteHold::take(files::dirname(log()), true);
    fact_vault::LogSnapshot snap = fact_vault::load_for_rewrite(log(), hold);
    ASSERT_TRUE(fact_vault::rewrite_log(log(), snap.entries, snap, hold));
  }
  fact_vault::append_use(log(), "keepkeepkeep");
  // One use folded into the log plus the new one from the use file. The folded use must not be
  // read from the use file a second time.
  ASSERT_EQ(read_back(proj_dir_, "keepkeepkeep")["use_count"], 2);

  ASSERT_TRUE(engine_->erase("ws", root_, "xxxxxxxxxxxx"));
  // A rewrite of the use file that forgot which lines the log had already counted would give 3
  // here.
  EXPECT_EQ(read_back(proj_dir_, "keepkeepkeep")["use_count"], 2);
  const Json stats = engine_->stats(root_, 1);
  // Two uses of the kept entry and one of the erased entry make 3.
  EXPECT_EQ(stats["recalls"], 3) << "rolled-up uses of the erased entry still count";
}

// Appends entries, uses, edges and co-retrieval lines, one of each per round.
int append_rounds(const std::string& dir, const std::string& tag, int rounds) {
  const std::string log = fact_vault::jsonl_path(dir);
  for (int i = 0; i < rounds; ++i) {
    // Starting at 100000 keeps the number at six digits, so the ids have one length, kid100000 to
    // kid100149 in the test below.
    const std::string id = tag + std::to_string(100000 + i);
    Json e = fact_vault::new_entry("appended " + id);
    e["id"] = id;
    // The chain stops at the first append that fails and returns 1, which the process variant
    // hands back as the child's exit code.
    if (!fact_vault::append_entry(log, e) || !fact_vault::append_use(log, id) ||
        !fact_links::append_edge(fact_links::graph_path(dir),
                                 fact_links::new_edge(id, "r", "x", id)) ||
        !fact_vault::append_assoc(fact_vault::assoc_path(dir), Json{id, "other"})) {
      return 1;
    }
  }
  return 0;
}

// The parameter picks who appends during the erases: true for a child process, false for a thread
// of this one. Locking that works only inside one process would pass the second and fail the
// first.
class EraseWhileAppending : public Erase, public ::testing::WithParamInterface<bool> {
 protected:
  // Gathers the ids found in four files and expects those of the given rounds in every one,
  // because a rewrite that copied a file just before an append would lose the line from that file
  // alone.
  void check_survivors(const std::string& tag, int rounds) {
    std::set<std::string> entries, used, edges, co;
    for (const Json& l : log_lines(proj_dir_)) {
      // The log also holds operation lines, which have no id of their own.
      if (l.contains("id")) entries.insert(l["id"]);
    }
    for (const Json& l : json_lines(uses())) used.insert(l["use"]);
    for (const Json& l : json_lines(graph())) edges.insert(l["fact_id"]);
    // The appended id comes first in its pair, the way append_rounds writes it.
    for (const Json& l : json_lines(assoc())) co.insert(l["co"][0]);
    for (int i = 0; i < rounds; ++i) {
      const std::string id = tag + std::to_string(100000 + i);
      EXPECT_TRUE(entries.contains(id)) << id;
      EXPECT_TRUE(used.contains(id)) << id;
      EXPECT_TRUE(edges.contains(id)) << id;
      EXPECT_TRUE(co.contains(id)) << id;
    }
    for (const std::string& id : entries) EXPECT_FALSE(id.starts_with("old")) << id;
  }
};

TEST_P(EraseWhileAppending, NoAppendedLineIsLost) {
  // Thirty erases, each rewriting the files, run against 150 rounds of four appends, to give the
  // two sides many chances to meet.
  const int kOld = 30, kRounds = 150;
  for (int i = 0; i < kOld; ++i) {
    const std::string id = "old" + std::to_string(100000000 + i);
    store(proj_dir_, id);
    fact_vault::append_use(log(), id);
    fact_links::append_edge(graph(), fact_links::new_edge(id, "r", "x", id));
    // Once the old id is taken out, "other" is left alone and the line is dropped.
    fact_vault::append_assoc(assoc(), Json{"other", id});
  }
  const auto erase_all = [&] {
    for (int i = 0; i < kOld; ++i) {
      EXPECT_TRUE(engine_->erase("ws", root_, "old" + std::to_string(100000000 + i)));
    }
  };
  if (GetParam()) {
    // Started before the erases so that the two overlap. The child calls only the append functions
    // and leaves the engine to this process.
    ChildProcess child([&] { return append_rounds(proj_dir_, "kid", kRounds); });
    erase_all();
    EXPECT_EQ(child.exit_code(), 0);
  } else {
    std::thread writer([&] { EXPECT_EQ(append_rounds(proj_dir_, "kid", kRounds), 0); });
    erase_all();
    // The thread must have ended before the survivors are counted, or rounds still to come would
    // look like lost lines.
    writer.join();
  }
  check_survivors("kid", kRounds);
}

// Names the two runs, so a failure report says process or thread in place of an index.
INSTANTIATE_TEST_SUITE_P(ThreadOrProcess, EraseWhileAppending, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "process" : "thread"; });

}  // namespace
}  // namespace talvoreen::daemon
