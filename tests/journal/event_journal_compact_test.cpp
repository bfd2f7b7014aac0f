// Journal compaction: one line per tool call with its step, only when shorter and unchanged.
#include <chrono>
#include <filesystem>
#include <thread>

#include "common/files.hpp"
#include "journal/event_journal_test_support.hpp"

namespace talvoreen::event_journal::testing {
namespace {

using CompactTest = JournalTest;

// The line has no step, so compaction makes each line it keeps longer. A null outcome stands for a
// call whose result is not known yet.
std::string ev_line(const std::string& tid, const std::string& at, const Json& ok = true) {
  return json::render_line(
      Json{{"ev", "command"}, {"at", at}, {"tool", "Bash"}, {"ok", ok}, {"tid", tid}});
}

// Gives the names directly inside the folder apart from the journal and lock folders, so an empty
// list means that compaction left no temporary file behind.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name != "ledger.jsonl" && !talvoreen::files::is_lock_folder(name)) out.push_back(name);
  }
  return out;
}

TEST_F(CompactTest, KeepsTheLastLineOfEachTidWithItsStep) {
  const std::string old_text = ev_line("a", "2025-01-01T00:00:01", nullptr) +
                               ev_line("a", "2025-01-01T00:00:01", true);
  write_file(lpath(), old_text);
  const std::string want =
      "{\"ev\": \"command\", \"at\": \"2025-01-01T00:00:01\", \"tool\": \"Bash\", \"ok\": true, "
      "\"tid\": \"a\", \"step\": 0}\n";
  // The return value is the number of bytes saved. The two old lines take 87 bytes each, 174
  // together, and the kept line takes 98 with its step, so 76 are saved.
  EXPECT_EQ(rewrite_ledger(mem_dir), static_cast<int64_t>(old_text.size() - want.size()));
  EXPECT_EQ(read_file(lpath()), want);
  EXPECT_TRUE(leftovers(mem_dir).empty());
  // The stored steps are what a later reader keeps.
  EXPECT_EQ((*_parsed_ledger(lpath())->all[0])["step"], 0);
}

TEST_F(CompactTest, NotRewrittenUnlessStrictlyShorter) {
  // Two different calls leave nothing to drop, and adding a step to both would lengthen the text.
  const std::string text = ev_line("a", "2025-01-01T00:00:01") + ev_line("b", "2025-01-01T00:00:02");
  write_file(lpath(), text);
  const auto before = std::filesystem::last_write_time(lpath());
  EXPECT_EQ(rewrite_ledger(mem_dir), 0);
  EXPECT_EQ(read_file(lpath()), text);
  // The unchanged time shows that the file was not even written again with the same bytes.
  EXPECT_EQ(std::filesystem::last_write_time(lpath()), before);
  EXPECT_TRUE(leftovers(mem_dir).empty());
}

TEST_F(CompactTest, SortsByTimeDropsBadLinesKeepsScaffoldAndPairs) {
  const auto edit = [](const std::string& tid, const std::string& at, const std::string& o,
                       const std::string& n, bool scaffold) {
    Json rec{{"ev", "file_edit"}, {"at", at}, {"tool", "Edit"}, {"ok", true}, {"tid", tid},
             {"path", "./a.py"}, {"old", o}, {"new", n}};
    if (scaffold) rec["scaffold"] = 1;
    return json::render_line(rec);
  };
  // The kept lines grow by their steps, so the 300 characters of junk are there to make the result
  // shorter overall. The edit e2 undoes e1, but compaction keeps both, as it does the scaffold
  // edit: those are for readers to judge.
  write_file(lpath(), ev_line("late", "2025-01-01T00:00:09") + "{\"broken\": \n" +
                          std::string(300, 'z') + "\n" + edit("e1", "2025-01-01T00:00:01", "x = 1", "x = 2", false) +
                          edit("e2", "2025-01-01T00:00:02", "x = 2", "x = 1", false) +
                          edit("s1", "2025-01-01T00:00:03", "y = 1", "y = 2", true));
  EXPECT_GT(rewrite_ledger(mem_dir), 0);
  std::vector<std::string> tids;
  // The tids are read from the file's own lines, so this checks the stored order. "late" was
  // written first but has the latest time and must end up last.
  for (const std::string& line : file_lines(lpath())) tids.push_back((*json::parse(line))["tid"]);
  EXPECT_EQ(tids, (std::vector<std::string>{"e1", "e2", "s1", "late"}));
}

TEST_F(CompactTest, NothingToDo) {
  EXPECT_EQ(rewrite_ledger(mem_dir), 0);  // no journal, no folder
  EXPECT_FALSE(std::filesystem::exists(mem_dir));
  // None of these lines is a usable event: one is not JSON, one is an array and one has an empty
  // tid. An empty journal would be shorter, yet the file is left as it is.
  write_file(lpath(), "garbage\n[1]\n{\"tid\": \"\"}\n");
  EXPECT_EQ(rewrite_ledger(mem_dir), 0);
  EXPECT_EQ(read_file(lpath()), "garbage\n[1]\n{\"tid\": \"\"}\n");
}

TEST_F(CompactTest, AnAppendMadeWhileCompactionWaitsIsCompactedWithTheRest) {
  const std::string text = ev_line("a", "2025-01-01T00:00:01", nullptr) +
                           ev_line("a", "2025-01-01T00:00:01", true);
  write_file(lpath(), text);
  int64_t saved = -1;
  std::thread compactor;
  {
    // While an append holds the journal's lock, compaction waits before it reads anything, so
    // the appended line is part of what it rewrites.
    std::optional<files::LockedFile> hold = files::LockedFile::open_confined(lpath(), false);
    ASSERT_TRUE(hold);
    compactor = std::thread([&] { saved = rewrite_ledger(mem_dir); });
    // The pause gives the other thread time to reach the lock. The final result does not hang on
    // it: a thread that starts late still finds the appended line.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Nothing of the compaction's yet but the lock files that earlier versions take, made for the
    // holds of the append and the compaction and removed with them.
    for (const std::string& name : leftovers(mem_dir)) {
      EXPECT_TRUE(name.starts_with('.') && name.ends_with(".lock")) << name;
    }
    // The line goes in through the file already held, so the lock is not given up between taking
    // it and appending.
    ASSERT_TRUE(hold->append(ev_line("b", "2025-01-01T00:00:02")));
  }
  // The lock is released when hold goes out of scope above. Joining inside that block would never
  // return, because compaction would be waiting for a lock that this thread still holds. After the
  // join, saved can be read without a race.
  compactor.join();
  EXPECT_GT(saved, 0);
  std::vector<std::string> tids;
  for (const std::string& line : file_lines(lpath())) tids.push_back((*json::parse(line))["tid"]);
  EXPECT_EQ(tids, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(leftovers(mem_dir).empty());
}

TEST_F(CompactTest, RemovesTemporaryFilesThatKilledRewritesLeft) {
  write_file(lpath(), ev_line("a", "2025-01-01T00:00:01", nullptr) +
                          ev_line("a", "2025-01-01T00:00:01", true));
  const std::string dead = lpath() + ".tmp.999999999.3.tmp";  // no such process
  const std::string live = lpath() + ".tmp.1.0.tmp";          // init is alive
  // The names follow the journal's path, ".tmp.", a process number, a second number and ".tmp".
  // The bare ".tmp" name has no process to ask about and is removed too.
  for (const std::string& name : {lpath() + ".tmp", dead, live, lpath() + ".tmp.x.1.tmp",
                                  mem_dir + "/memory.jsonl.tmp.999999999.1.tmp"}) {
    write_file(name, std::string(1000, 'x'));
  }
  EXPECT_GT(rewrite_ledger(mem_dir), 0);
  EXPECT_FALSE(std::filesystem::exists(lpath() + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_TRUE(std::filesystem::exists(lpath() + ".tmp.x.1.tmp"));  // not one of ours
  // Its process is just as dead, but the file belongs to memory.jsonl, and compacting the journal
  // must leave the temporary files of others alone.
  EXPECT_TRUE(std::filesystem::exists(mem_dir + "/memory.jsonl.tmp.999999999.1.tmp"));
}

TEST_F(CompactTest, ConcurrentIngestLosesNoEvent) {
  std::string text;
  // Two lines per call give every early compaction something to drop, so the journal is really
  // rewritten while the other thread appends.
  for (int i = 0; i < 200; ++i) {
    text += ev_line("x" + std::to_string(i), "2025-01-01T00:00:01", nullptr) +
            ev_line("x" + std::to_string(i), "2025-01-01T00:00:01", true);
  }
  write_file(lpath(), text);
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) {
      const std::string tid = "n" + std::to_string(i);
      ingest_raw(mem_dir, assistant(Json::array({tool_use(tid, "Bash", {{"command", "ls"}})}),
                                    "2025-01-02T00:00:00"));
    }
  });
  // Each rewrite races with the appends. An event written between a compaction's read and its
  // replacement of the text would vanish if the two did not exclude each other.
  for (int i = 0; i < 50; ++i) rewrite_ledger(mem_dir);
  writer.join();
  // One more pass after the writer has ended covers the events that came in after the loop's last
  // one.
  rewrite_ledger(mem_dir);
  _clear_ledger_memo();
  // The 200 calls that had two lines count once each, and the 100 appended ones make 300. A
  // smaller number would mean that an append was lost.
  EXPECT_EQ(_parsed_ledger(lpath())->all.size(), 300u);
  EXPECT_TRUE(leftovers(mem_dir).empty());
}

}  // namespace
}  // namespace talvoreen::event_journal::testing
