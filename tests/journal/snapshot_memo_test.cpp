// What the journal derives once per snapshot (run signatures and flips, the recall window, the
// event window of the search by meaning) follows every change of the journal: growth by another
// writer, an outcome that completes an earlier call, compaction, rewrites and path migration.
#include <thread>

#include "common/files.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_journal_test_support.hpp"
#include "journal/event_recall.hpp"
#include "journal/event_search.hpp"

namespace talvoreen::event_journal::testing {
namespace {

Json run(int64_t step, const std::string& cmd, Json ok) {
  return Json{{"ev", "test_run"}, {"at", "2025-03-02T10:00:" + std::string(step < 10 ? "0" : "") + std::to_string(step)},
              {"tool", "Bash"}, {"ok", std::move(ok)}, {"tid", "t" + std::to_string(step)},
              {"cmd", cmd}};
}

class SnapshotMemoTest : public JournalTest {
 protected:
  void write(const std::vector<Json>& lines) { write_file(lpath(), render(lines)); }
  // Another writer's append: the file grows under the same inode.
  void append(const std::vector<Json>& lines) { ASSERT_TRUE(files::append_locked(lpath(), render(lines))); }
  // A rewrite that takes the journal's place by a rename.
  void replace(const std::vector<Json>& lines) {
    ASSERT_TRUE(files::replace_atomically(lpath(), render(lines), files::unique_tmp_path(lpath()), 0644));
  }

  // The flips computed straight from the journal's runs, without anything derived before.
  std::vector<Json> direct_flips(const Json& file = nullptr) {
    return flips_over_events(
        query(mem_dir, {.kind = Json::array({"test_run", "command"}), .file = file, .limit = 0}).events);
  }

 private:
  static std::string render(const std::vector<Json>& lines) {
    std::string text;
    for (const Json& line : lines) text += json::render_line(line);
    return text;
  }
};

TEST_F(SnapshotMemoTest, FlipsFollowAJournalThatAnotherWriterGrows) {
  write({run(1, "pytest tests/test_a.py", true)});
  EXPECT_TRUE(flips(mem_dir).flips.empty());

  append({run(2, "pytest tests/test_a.py", false)});
  ASSERT_EQ(flips(mem_dir).flips.size(), 1u);
  EXPECT_EQ(flips(mem_dir).flips[0]["to"], "fail");
  EXPECT_EQ(flips(mem_dir, "test_a.py").flips.size(), 1u);

  // A call without its outcome yet does not count; the line that brings the outcome replaces
  // the record, and the run counts from then on.
  append({run(3, "pytest tests/test_a.py", nullptr)});
  EXPECT_EQ(flips(mem_dir).flips.size(), 1u);
  append({run(3, "pytest tests/test_a.py", true)});
  const std::vector<Json> now = flips(mem_dir).flips;
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1]["to"], "pass");
  EXPECT_EQ(now, direct_flips());
  EXPECT_EQ(flips(mem_dir, "test_a.py").flips, direct_flips("test_a.py"));
}

TEST_F(SnapshotMemoTest, FlipsFollowCompactionRewritesAndPathMigration) {
  const std::string test = root + "/tests/test_a.py";
  write({run(1, "pytest " + test, true), run(2, "pytest " + test, nullptr), run(2, "pytest " + test, false)});
  const std::vector<Json> before = flips(mem_dir).flips;
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0]["cmd"], "test:pytest|" + test);

  ASSERT_GT(rewrite_ledger(mem_dir), 0);  // the repeated call is folded into one line
  EXPECT_EQ(flips(mem_dir).flips, before);

  migrate_paths(mem_dir, root);  // stored paths: the run signature changes with the command
  ASSERT_EQ(flips(mem_dir).flips.size(), 1u);
  EXPECT_EQ(flips(mem_dir).flips[0]["cmd"], "test:pytest|./tests/test_a.py");

  // A journal put in its place whole, with other runs in it.
  replace({run(1, "make check", false), run(2, "make check", true), run(3, "make check", false)});
  EXPECT_EQ(flips(mem_dir).flips.size(), 2u);
  EXPECT_EQ(flips(mem_dir).flips, direct_flips());
  EXPECT_TRUE(flips(mem_dir, "test_a.py").flips.empty());
}

TEST_F(SnapshotMemoTest, RelevantEventsFollowTheWindowAsItSlides) {
  std::vector<Json> lines;
  for (int i = 0; i < 4000; ++i) {
    Json e{{"ev", "command"}, {"at", "2025-03-02T10:00:00"}, {"tool", "Bash"}, {"ok", true},
           {"tid", "c" + std::to_string(i)}, {"cmd", "ls dir" + std::to_string(i % 50)}};
    if (i == 0) e["cmd"] = "grep alphaword src";
    lines.push_back(std::move(e));
  }
  write(lines);
  ASSERT_EQ(relevant_events(mem_dir, "where is alphaword").events.size(), 1u);

  // One more event: the oldest leaves the latest 4000, the new one is found.
  append({Json{{"ev", "command"}, {"at", "2025-03-02T10:00:01"}, {"tool", "Bash"}, {"ok", true},
               {"tid", "late"}, {"cmd", "grep betaword src"}}});
  EXPECT_TRUE(relevant_events(mem_dir, "where is alphaword").events.empty());
  const EventList found = relevant_events(mem_dir, "where is betaword").events;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ((*found[0])["tid"], "late");
}

TEST_F(SnapshotMemoTest, EventWindowFollowsTheJournal) {
  write({run(1, "pytest a", true), run(2, "pytest b", true)});
  ASSERT_EQ(event_search::event_window(mem_dir, 2)->events.size(), 2u);
  append({run(3, "pytest c", false)});
  const auto window = event_search::event_window(mem_dir, 2);
  ASSERT_EQ(window->events.size(), 2u);
  EXPECT_EQ((*window->events[1])["cmd"], "pytest c");
  for (size_t i = 0; i < window->events.size(); ++i) {
    EXPECT_EQ(window->texts[i], event_search::_event_text(*window->events[i]));
    EXPECT_EQ(window->sigs[i], event_search::_sig(*window->events[i]));
  }
}

TEST_F(SnapshotMemoTest, ReadersShareWhatIsDerivedWhileAWriterAppends) {
  write({run(0, "pytest tests/test_a.py", true)});
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        flips(mem_dir);
        flips(mem_dir, "test_a.py");
        relevant_events(mem_dir, "pytest test_a");
        event_search::event_window(mem_dir, 50);
      }
    });
  }
  for (int i = 1; i <= 150; ++i) append({run(i, i % 3 ? "pytest tests/test_a.py" : "pytest tests/test_b.py", i % 2 == 0)});
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(flips(mem_dir, nullptr, 0).flips, direct_flips());
  EXPECT_EQ(flips(mem_dir, "test_b.py", 0).flips, direct_flips("test_b.py"));
  EXPECT_EQ(event_search::event_window(mem_dir, 50)->events, query(mem_dir, {.limit = 50}).events);
}

}  // namespace
}  // namespace talvoreen::event_journal::testing
