// Use lines, co-retrieval lines and the ring of recent injections, in one process and across
// processes that record at once or are killed mid-write.
#include <signal.h>

#include <latch>
#include <map>
#include <set>
#include <thread>

#include "engine/engine_memory_fixture.hpp"
#include "support/child_process.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;
using talvoreen::testing::ChildProcess;

// Gives n consecutive ids: ids_from(3, 3) is id3, id4, id5, and n = 0 gives an empty list.
std::vector<std::string> ids_from(int first, int n, const std::string& prefix = "id") {
  std::vector<std::string> out;
  for (int i = first; i < first + n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Offers two views of one ring: ring() is the path for checking the raw lines, recent() is what
// the engine's reader makes of them.
class EngineRecords : public MemoryEngineTest {
 protected:
  std::string ring() const { return MemoryEngine::_injected_path(root_); }
  std::vector<std::string> recent(const std::string& ws = "ws") {
    return engine_->_recent_injected(root_, ws);
  }
};

TEST_F(EngineRecords, RingLivesInTheProjectMemoryDirectory) {
  EXPECT_EQ(ring(), proj_dir_ + "/injected-recent.jsonl");
}

TEST_F(EngineRecords, RecordIsOneEscapedLineWithTheFirstSixteenIds) {
  engine_->_record_injected(root_, "wé", ids_from(0, 17));
  const auto lines = file_lines(ring());
  ASSERT_EQ(lines.size(), 1u);
  std::string ids;
  // The expected list is joined by hand, ", " between quoted ids, because the line is compared
  // byte for byte. It stops at id15, so the seventeenth id, id16, must be missing.
  for (const auto& id : ids_from(0, 16)) ids += (ids.empty() ? "\"" : ", \"") + id + "\"";
  EXPECT_EQ(lines[0], R"({"at": "2025-06-01T12:00:00+00:00", "ws": "w\u00e9", "ids": [)" + ids +
                          "]}");
  EXPECT_EQ(read_file(ring()).back(), '\n');
}

TEST_F(EngineRecords, EmptyIdsWriteNothing) {
  engine_->_record_injected(root_, "ws", {});
  // An entry is passed along but no id was used, so no use file may appear either.
  engine_->_record_uses({loaded_entry("a", proj_dir_)}, {});
  EXPECT_FALSE(files::exists(ring()));
  EXPECT_FALSE(files::exists(proj_dir_ + "/uses.jsonl"));
}

TEST_F(EngineRecords, WithoutAProjectMemoryDirectoryNoRingIsKept) {
  const std::string other = tmp_.path("bare");
  std::filesystem::create_directories(other);
  // The root itself exists and only its memory directory is missing. Recording must not create
  // that directory as a side effect.
  engine_->_record_injected(other, "ws", {"a"});
  EXPECT_FALSE(files::exists(fact_vault::project_memory_dir(other)));
  EXPECT_TRUE(engine_->_recent_injected(other, "ws").empty());
}

TEST_F(EngineRecords, TwentyFirstRecordingDropsTheOldest) {
  for (int i = 0; i < 21; ++i) engine_->_record_injected(root_, "ws", {"r" + std::to_string(i)});
  const auto records = json_lines(ring());
  ASSERT_EQ(records.size(), 20u);
  // The file runs from oldest to newest: after r0 to r20, r0 is gone and r1 leads.
  EXPECT_EQ(records.front()["ids"][0], "r1");
  EXPECT_EQ(records.back()["ids"][0], "r20");
}

TEST_F(EngineRecords, ReaderGivesNewestRecordFirstDistinctAndAtMostTwelve) {
  for (int r = 0; r < 5; ++r) engine_->_record_injected(root_, "ws", ids_from(r * 3, 3));
  // Records are read from the newest back, but the ids within one keep their order. Four records
  // of three fill the limit of twelve, so id0 to id2 of the oldest are left out.
  EXPECT_EQ(recent(), (std::vector<std::string>{"id12", "id13", "id14", "id9", "id10", "id11",
                                                "id6", "id7", "id8", "id3", "id4", "id5"}));
  // An id keeps the place of its latest injection; a repeated id within a record comes once.
  engine_->_record_injected(root_, "ws", {"id4", "id4", "new"});
  const auto got = recent();
  // id4 moves from the fourth record back to the front and appears once, although the new record
  // names it twice.
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3),
            (std::vector<std::string>{"id4", "new", "id12"}));
}

TEST_F(EngineRecords, ReaderKeepsToTheWorkspaceAndTheAgeLimit) {
  engine_->_record_injected(root_, "ws", {"old"});
  advance_minutes(1);
  engine_->_record_injected(root_, "other", {"theirs"});
  engine_->_record_injected(root_, "ws", {"fresh"});
  advance_minutes(45);  // "old" is now 46 minutes old, "fresh" 45
  // The default limit includes a record of exactly 45 minutes. "theirs" is just as old but belongs
  // to another workspace.
  EXPECT_EQ(recent(), std::vector<std::string>{"fresh"});
  EXPECT_EQ(recent("other"), std::vector<std::string>{"theirs"});
  // The third argument replaces the age limit in minutes, and 50 lets the 46-minute-old record
  // back in.
  EXPECT_EQ(engine_->_recent_injected(root_, "ws", 50), (std::vector<std::string>{"fresh", "old"}));
}

TEST_F(EngineRecords, DamagedLinesAreSkippedByTheReaderAndDroppedByTheWriter) {
  // Two sound records, a and b, stand among four damaged lines: text that is not JSON, an array, a
  // byte that is not valid UTF-8, and a last line cut off without its newline. The number 7 in b's
  // list costs only that id, not the record.
  write_file(ring(),
             std::string(R"({"at": "2025-06-01T11:59:00+00:00", "ws": "ws", "ids": ["a"]})") +
                 "\nnot json\n[1, 2]\n{\"at\": \"bad \xff utf8\", \"ws\": \"ws\", \"ids\": [\"x\"]}\n"
                 R"({"at": "2025-06-01T11:59:30+00:00", "ws": "ws", "ids": ["b", 7]})" + "\n" +
                 R"({"at": "2025-06-01T11:59:40+00:00", "ws": "ws", "ids": ["torn)");
  EXPECT_EQ(recent(), (std::vector<std::string>{"b", "a"}));
  // The last line has no newline, so a plain append would glue the new record to the torn one and
  // lose both. The writer leaves a, b and c, each on a line of its own.
  engine_->_record_injected(root_, "ws", {"c"});
  const auto lines = file_lines(ring());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json_lines(ring()).size(), 3u);
  EXPECT_EQ(recent(), (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(EngineRecords, ThreadsRecordingAtOnceLoseNothing) {
  constexpr int kThreads = 4, kEach = 5;  // 20 recordings: exactly what the ring holds
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The other captures
    // may be references, since the threads are joined before those variables go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        engine_->_record_injected(root_, "ws", {"t" + std::to_string(t) + "-" + std::to_string(i)});
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const Json& rec : json_lines(ring())) seen.insert(rec["ids"][0].get<std::string>());
  // With no room to spare in the ring, a single lost or doubled recording would leave fewer than
  // 20 distinct ids.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

// Recordings that arrive together share rewrites of their rings; each caller returns once its
// own record is in its ring. 16 threads start at once, each with its own workspace and ids, spread
// over the roots of the case; each reads its workspace's recent ids right after its call returns.
TEST_F(EngineRecords, SixteenRecordingsAtOnceAreEachInTheRingWhenTheirCallReturns) {
  // Sixteen records fit into a ring of 20, so none of the current case can be pushed out. Records
  // of earlier cases can be, which is why the checks below look only for the current case's
  // workspaces.
  constexpr int kThreads = 16;
  const std::string other = tmp_.path("other");
  std::filesystem::create_directories(fact_vault::project_memory_dir(other));
  const std::string bare = tmp_.path("bare");  // no memory directory: no ring is kept
  std::filesystem::create_directories(bare);
  struct Case {
    const char* name;
    std::vector<std::string> roots;  // thread t records into roots[t % size]
  };
  const std::vector<Case> cases = {
      {"one project", {root_}},
      {"two projects", {root_, other}},
      {"a project and a root without a memory directory", {root_, bare}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    // One slot for each thread, sized beforehand: the threads write to different elements and the
    // results are read after the joins, so no lock is needed.
    std::vector<std::vector<std::string>> seen(kThreads);
    // No thread passes the latch until all 16 have arrived, which makes the calls overlap instead
    // of following thread creation.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    // The case number keeps workspaces apart between cases, as root_ and its ring are used in all
    // three: thread 7 of the second case records as ws1-7, with ids ws1-7-0 to ws1-7-2.
    const auto ws_of = [&](int t) { return "ws" + std::to_string(k) + "-" + std::to_string(t); };
    const auto ids_of_thread = [&](int t) { return ids_from(0, 3, ws_of(t) + "-"); };
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string& root = c.roots[t % c.roots.size()];
        start.arrive_and_wait();
        engine_->_record_injected(root, ws_of(t), ids_of_thread(t));
        seen[t] = engine_->_recent_injected(root, ws_of(t));
      });
    }
    for (auto& th : threads) th.join();

    std::map<std::string, std::set<std::string>> want;  // ring -> the workspaces recorded there
    for (int t = 0; t < kThreads; ++t) {
      const std::string& root = c.roots[t % c.roots.size()];
      if (root == bare) {
        EXPECT_TRUE(seen[t].empty()) << t;
        continue;
      }
      EXPECT_EQ(seen[t], ids_of_thread(t)) << "thread " << t << " did not see its record";
      want[MemoryEngine::_injected_path(root)].insert(ws_of(t));
    }
    EXPECT_FALSE(files::exists(fact_vault::project_memory_dir(bare)));
    for (const auto& [ring_path, workspaces] : want) {
      // Each ring holds its records, whole, and the records of earlier cases.
      std::set<std::string> found;
      for (const Json& rec : json_lines(ring_path)) {
        const std::string ws = rec["ws"].get<std::string>();
        if (workspaces.contains(ws)) {
          // A set alone would hide a record written twice, so the result of each insert is
          // checked. The comparison with `workspaces` after the loop then finds lost ones.
          EXPECT_TRUE(found.insert(ws).second) << ws << " recorded twice";
          // Takes the thread number from the end of the name: ws1-12 gives 12.
          const int t = std::stoi(ws.substr(ws.rfind('-') + 1));
          EXPECT_EQ(rec["ids"], Json(ids_of_thread(t)));
        }
      }
      EXPECT_EQ(found, workspaces) << ring_path;
      // json_lines leaves out what it cannot decode, so a damaged line shows up as a difference
      // between the two counts.
      EXPECT_EQ(json_lines(ring_path).size(), file_lines(ring_path).size()) << "a line that does not decode";
      EXPECT_LE(file_lines(ring_path).size(), 20u);
    }
  }
}

// More recordings at once than the ring keeps: it holds exactly the newest 20, in the order the
// records arrived, every line whole. The ring's file lock is held while the recordings arrive, so
// the first caller's rewrite waits for it, and every other record arrives, one at a time, while it
// waits.
TEST_F(EngineRecords, MoreRecordingsAtOnceThanTheRingKeepsLeaveTheNewestTwenty) {
  constexpr int kRecords = 32;
  // The seeds fill part of the ring first and must all be pushed out: 5 + 32 records leave room
  // for r12 to r31 only.
  for (int i = 0; i < 5; ++i) engine_->_record_injected(root_, "ws", {"seed" + std::to_string(i)});
  auto& q = engine_->_injected_queue;
  const auto queued = [&] { return q.watch().queued; };
  // The count keeps rising and does not drop when the writer takes records out, so arrivals are
  // measured from this starting value, which the seeds may already have raised.
  const uint64_t before = queued();
  std::optional<files::LockedFile> held = files::LockedFile::open_confined(ring(), false, 0644, false);
  ASSERT_TRUE(held);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRecords; ++i) {
    threads.emplace_back([&, i] { engine_->_record_injected(root_, "ws", {"r" + std::to_string(i)}); });
    // The next thread starts only once this record has arrived. That fixes the order as r0 to r31,
    // which the final check relies on.
    ASSERT_TRUE(eventually([&] { return queued() == before + i + 1; }, 60.0)) << i;
    if (i == 0) {
      // The first caller took its own record and now waits for the file's lock.
      ASSERT_TRUE(eventually([&] {
        // Both fields come from one snapshot; two calls to watch() could combine different
        // moments.
        const grouped_writer::Watch w = q.watch();
        return w.writing && w.waiting == 0;
      }, 60.0));
    }
  }
  // The lock has to be released before the joins, because the callers are waiting behind it and
  // would never return. By now all 32 records have arrived.
  held.reset();
  for (auto& th : threads) th.join();

  const auto lines = file_lines(ring());
  const auto records = json_lines(ring());
  ASSERT_EQ(lines.size(), 20u);
  ASSERT_EQ(records.size(), 20u) << "a line that does not decode";
  for (size_t i = 0; i < records.size(); ++i) {
    // 32 - 20 + i: the first line holds r12 and the last r31.
    EXPECT_EQ(records[i]["ids"], Json::array({"r" + std::to_string(kRecords - 20 + static_cast<int>(i))})) << i;
  }
  EXPECT_EQ(read_file(ring()).back(), '\n');
}

TEST_F(EngineRecords, ProcessesRecordingAtOnceLoseNothing) {
  std::vector<ChildProcess> children;
  for (int p = 0; p < 2; ++p) {
    children.emplace_back([this, p] {
      // Each child builds its own engine, so the two have no queue in common and can coordinate
      // only through the ring's file.
      MemoryEngine engine;
      for (int i = 0; i < 10; ++i) {
        engine._record_injected(root_, "ws", {"p" + std::to_string(p) + "-" + std::to_string(i)});
      }
      return 0;
    });
  }
  for (auto& c : children) EXPECT_EQ(c.exit_code(), 0);
  std::set<std::string> seen;
  for (const Json& rec : json_lines(ring())) seen.insert(rec["ids"][0].get<std::string>());
  // Two children with ten recordings each fill the ring exactly, so a rewrite that overlooked the
  // other process's record would show as a missing id.
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(EngineRecords, AWriterKilledMidwayNeverLeavesTheRingEmptyOrTorn) {
  // Without this record, a child killed before its first write would leave no ring at all, and the
  // check for a non-empty one would fail.
  engine_->_record_injected(root_, "ws", ids_from(0, 16, "seed"));
  for (int round = 0; round < 5; ++round) {
    ChildProcess child([this] {
      MemoryEngine engine;
      // Runs until the process is killed. Sixteen ids, the most a record keeps, make the lines
      // long.
      for (int i = 0;; ++i) engine._record_injected(root_, "ws", ids_from(i, 16));
      return 0;
    });
    // The wait grows from 20 to 80 ms in steps of 15, so the kill lands at a different point of
    // the writing in each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 15 * round));
    child.kill(SIGKILL);
    // The child must be gone before the ring is read, or it might still be changing the file.
    child.wait();
    const auto lines = file_lines(ring());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(json_lines(ring()).size(), lines.size()) << "a torn line in the ring";
    EXPECT_EQ(read_file(ring()).back(), '\n');
  }
}

TEST_F(EngineRecords, UsesGoToEachEntrysOwnDirectoryWithOneCoRetrievalLinePerDirectory) {
  std::filesystem::create_directories(user_dir_);
  const fact_vault::EntryList entries = {loaded_entry("p2", proj_dir_), loaded_entry("p1", proj_dir_),
                                         loaded_entry("u1", user_dir_), loaded_entry("nodir", "")};
  // The ids include a repeated p2, an entry without a directory and an id that no entry has; the
  // last two leave no line anywhere.
  engine_->_record_uses(entries, {"p2", "u1", "p1", "p2", "nodir", "unknown"});
  const auto uses = [](const std::string& dir) {
    // A multiset, so that a second use line for p2 would be noticed.
    std::multiset<std::string> out;
    for (const Json& l : json_lines(dir + "/uses.jsonl")) {
      out.insert(l["use"].get<std::string>());
      EXPECT_EQ(l["at"], "2025-06-01T12:00:00+00:00");
    }
    return out;
  };
  EXPECT_EQ(uses(proj_dir_), (std::multiset<std::string>{"p1", "p2"}));
  EXPECT_EQ(uses(user_dir_), std::multiset<std::string>{"u1"});
  const auto co = json_lines(proj_dir_ + "/assoc.jsonl");
  ASSERT_EQ(co.size(), 1u);
  // The ids are in sorted order, although p2 was used first.
  EXPECT_EQ(co[0]["co"], Json({"p1", "p2"}));
  // Only u1 belongs to this directory, and a single id has nothing to be paired with.
  EXPECT_FALSE(files::exists(user_dir_ + "/assoc.jsonl"));
}

TEST_F(EngineRecords, OfTwoEntriesWithOneIdTheLastGivesTheDirectory) {
  std::filesystem::create_directories(user_dir_);
  engine_->_record_uses({loaded_entry("x", proj_dir_), loaded_entry("y", proj_dir_), loaded_entry("x", user_dir_)},
                        {"x", "y"});
  // x is in both directories; its later entry decides, so its use goes to the user directory and
  // only y's to the project.
  EXPECT_EQ(json_lines(user_dir_ + "/uses.jsonl").size(), 1u);
  EXPECT_EQ(json_lines(proj_dir_ + "/uses.jsonl").size(), 1u);
  EXPECT_FALSE(files::exists(proj_dir_ + "/assoc.jsonl"));  // x and y were shown from two directories
}

TEST_F(EngineRecords, ALongerListThatStartsTheSameIsLookedUpAfresh) {
  std::filesystem::create_directories(user_dir_);
  const fact_vault::EntryPtr x = loaded_entry("x", proj_dir_);
  engine_->_record_uses({x}, {"x"});
  // The same first entry, then a later entry of the same id: the later one now counts.
  engine_->_record_uses({x, loaded_entry("x", user_dir_)}, {"x"});
  // A lookup kept from the first call would send both uses to the project directory, giving two
  // lines here and none in the user directory.
  EXPECT_EQ(json_lines(proj_dir_ + "/uses.jsonl").size(), 1u);
  EXPECT_EQ(json_lines(user_dir_ + "/uses.jsonl").size(), 1u);
}

TEST_F(EngineRecords, SeventeenIdsGiveSeventeenUseLines) {
  fact_vault::EntryList entries;
  for (const auto& id : ids_from(0, 17)) entries.push_back(loaded_entry(id, proj_dir_));
  engine_->_record_uses(entries, ids_from(0, 17));
  engine_->_record_injected(root_, "ws", ids_from(0, 17));
  // The limit of 16 ids belongs to the ring alone: use lines and the co-retrieval line take all
  // 17.
  EXPECT_EQ(json_lines(proj_dir_ + "/uses.jsonl").size(), 17u);
  EXPECT_EQ(json_lines(proj_dir_ + "/assoc.jsonl").at(0)["co"].size(), 17u);
  EXPECT_EQ(json_lines(ring()).at(0)["ids"].size(), 16u);
}

TEST_F(EngineRecords, FilesThatCannotBeWrittenCostTheCallerNothing) {
  // Folders where the files should be: every open for writing fails.
  for (const char* name : {"injected-recent.jsonl", "uses.jsonl", "assoc.jsonl"}) {
    std::filesystem::create_directories(proj_dir_ + "/" + name);
  }
  EXPECT_NO_THROW(engine_->_record_injected(root_, "ws", {"a"}));
  // Two ids of one directory are needed here, as a single one would never lead to a write of
  // assoc.jsonl.
  EXPECT_NO_THROW(engine_->_record_uses({loaded_entry("a", proj_dir_), loaded_entry("b", proj_dir_)},
                                        {"a", "b"}));
  EXPECT_TRUE(recent().empty());
  // The folder is still in place, so the failed write did not replace it with a file.
  EXPECT_TRUE(files::is_dir(ring()));
}

}  // namespace
}  // namespace talvoreen::daemon
