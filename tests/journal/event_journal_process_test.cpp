// The journal shared by real processes: writers, compactions and path migrations side by side,
// and SIGKILL at random moments, lose no acknowledged event and leave a journal that loads.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "common/files.hpp"
#include "journal/event_journal_test_support.hpp"
#include "support/ack_log.hpp"
#include "support/child_process.hpp"

namespace talvoreen::event_journal::testing {
namespace {

using talvoreen::testing::ChildProcess;
using talvoreen::testing::note_items;
using talvoreen::testing::noted_items;

// One call with its result; `payload` makes the line long (a file creation keeps 400 characters
// of its content).
std::string call_text(const std::string& tid, const std::string& payload = "") {
  if (payload.empty()) {
    return assistant(Json::array({tool_use(tid, "Bash", {{"command", "make " + tid}})})) + result(tid);
  }
  return assistant(Json::array({tool_use(tid, "Write", {{"file_path", "/tmp/" + tid}, {"content", payload}})})) +
         result(tid);
}

// How often each tid stands on a line of the journal, and how many lines do not read.
struct Census {
  std::map<std::string, int> lines_per_tid;
  int unreadable = 0;
};

Census census(const std::string& path) {
  Census c;
  const files::ReadResult r = files::read_all(path);
  for (const std::string_view line : files::split_lines_lf(r.data)) {
    const std::optional<Json> rec = json::parse(line);
    if (!rec || !rec->is_object() || !(*rec)["tid"].is_string()) {
      ++c.unreadable;
      continue;
    }
    ++c.lines_per_tid[(*rec)["tid"].get<std::string>()];
  }
  return c;
}

std::set<std::string> reader_tids(const std::string& lpath) {
  _clear_ledger_memo();
  std::set<std::string> out;
  const std::shared_ptr<const ParsedLedger> ledger = _parsed_ledger(lpath);
  for (const EventPtr& e : ledger->all) out.insert((*e)["tid"].get<std::string>());
  return out;
}

using ProcessTest = JournalTest;

TEST_F(ProcessTest, WritersBesideCompactionAndMigrationInOtherProcessesLoseNothing) {
  constexpr int kWriters = 4, kCalls = 150, kOldLines = 100;
  std::vector<ChildProcess> kids;
  for (int w = 0; w < kWriters; ++w) {
    kids.emplace_back([this, w] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string tid = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (ingest_raw(mem_dir, call_text(tid)) != 1) return 1;
      }
      return 0;
    });
  }
  // Lines in the spelled-out form that path migration rewrites, appended as an older writer did.
  kids.emplace_back([this] {
    for (int i = 0; i < kOldLines; ++i) {
      const Json rec{{"ev", "file_view"}, {"at", "2025-01-01T00:00:00"}, {"tool", "Read"}, {"ok", true},
                     {"tid", "old" + std::to_string(i)}, {"path", root + "/src/app.py"}};
      if (!files::confined::append_locked(lpath(), json::render_line(rec))) return 1;
    }
    return 0;
  });
  kids.emplace_back([this] {
    for (int i = 0; i < 60; ++i) {
      rewrite_ledger(mem_dir);
      ::usleep(1000);
    }
    return 0;
  });
  kids.emplace_back([this] {
    for (int i = 0; i < 40; ++i) {
      migrate_paths(mem_dir);
      ::usleep(1500);
    }
    return 0;
  });
  for (ChildProcess& k : kids) ASSERT_EQ(k.exit_code(), 0);

  const Census c = census(lpath());
  EXPECT_EQ(c.unreadable, 0);
  EXPECT_EQ(c.lines_per_tid.size(), static_cast<size_t>(kWriters * kCalls + kOldLines));
  for (const auto& [tid, n] : c.lines_per_tid) EXPECT_EQ(n, 1) << tid;
  EXPECT_EQ(reader_tids(lpath()).size(), c.lines_per_tid.size());
}

// A contains line of `tid` that reads, found without parsing the whole journal.
bool has_readable_line(const std::string& path, const std::string& tid) {
  const files::ReadResult r = files::read_all(path);
  const std::string needle = "\"tid\": \"" + tid + "\"";
  for (const std::string_view line : files::split_lines_lf(r.data)) {
    if (line.find(needle) == std::string_view::npos) continue;
    const std::optional<Json> rec = json::parse(line);
    if (rec && (*rec)["tid"] == tid) return true;
  }
  return false;
}

// Waits (a few seconds at most) until the file is longer than `size`.
void wait_for_growth(const std::string& path, int64_t size) {
  for (int i = 0; i < 20000; ++i) {
    const auto id = files::ident(path);
    if (id && id->size > size) return;
    ::usleep(100);
  }
}

int64_t size_of(const std::string& path) {
  const auto id = files::ident(path);
  return id ? id->size : 0;
}

TEST_F(ProcessTest, KillsInsideLargeAppendsAndCompactionsCostNoAcknowledgedEvent) {
  const std::string acked = base + "/acked.txt";
  // Lines of multi-byte text, so that a line cut inside a character and continued would spoil
  // the file for a strict reader.
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "→";
  std::mt19937 rng(7);
  std::set<std::string> parents;
  int torn = 0;
  for (int round = 0; round < 10; ++round) {
    {
      // Large appends as the journal's writer makes them, one after another, so that most kills
      // land inside one; the same calls each time, so compaction keeps the journal small.
      const int64_t acked_size = size_of(acked);
      ChildProcess writer([&, round] {
        std::string block;
        std::vector<std::string> tids;
        for (int k = 0; k < 50; ++k) {
          const std::string tid = "big-" + std::to_string(k);
          block += json::render_line(Json{{"ev", "file_edit"}, {"at", "2025-01-01T00:00:01"},
                                          {"tool", "Edit"}, {"ok", true}, {"tid", tid},
                                          {"path", "./a.py"}, {"old", wide}, {"new", wide},
                                          {"cmd", std::to_string(round)}});
          tids.push_back(tid);
        }
        for (int n = 0; n < 20; ++n) {  // a few MB at most, so the journal stays small
          if (!files::confined::append_locked(lpath(), block)) return 1;
          if (n == 0) note_items(acked, tids);
        }
        return 0;
      });
      wait_for_growth(acked, acked_size);
      ::usleep(rng() % 2000);
      writer.kill();
      writer.wait();
      torn += files::read_from(lpath(), static_cast<uint64_t>(size_of(lpath()) - 1)).data != "\n";
    }
    if (round % 4 == 3) {
      // Transcript ingest and compactions in other processes, killed at random.
      const int64_t acked_size = size_of(acked);
      std::vector<ChildProcess> kids;
      kids.emplace_back([&, round] {
        KnownMap known;
        for (int batch = 0;; ++batch) {
          std::string text;
          std::vector<std::string> tids;
          for (int k = 0; k < 20; ++k) {
            const std::string tid = "c" + std::to_string(round) + "-" + std::to_string(batch) + "-" + std::to_string(k);
            text += call_text(tid, wide);
            tids.push_back(tid);
          }
          if (ingest_raw(mem_dir, text, false, &known) > 0) note_items(acked, tids);
        }
        return 0;
      });
      wait_for_growth(acked, acked_size);
      kids.emplace_back([this] {
        for (;;) {
          rewrite_ledger(mem_dir);
          ::usleep(100);
        }
        return 0;
      });
      for (ChildProcess& k : kids) {
        ::usleep(rng() % 5000);
        k.kill();
        k.wait();
      }
    }
    // The next append after a kill is acknowledged and reads back.
    const std::string tid = "parent-" + std::to_string(round);
    ASSERT_EQ(ingest_raw(mem_dir, call_text(tid)), 1);
    ASSERT_TRUE(has_readable_line(lpath(), tid)) << "after round " << round;
    parents.insert(tid);
    if (round % 4 == 3) rewrite_ledger(mem_dir);  // keeps the journal small
  }
  RecordProperty("torn_appends", torn);
  std::set<std::string> want = noted_items(acked);
  want.insert(parents.begin(), parents.end());
  const std::set<std::string> seen = reader_tids(lpath());
  for (const std::string& t : want) EXPECT_TRUE(seen.contains(t)) << t;
  // No temporary file of a killed compaction is left once a compaction has run.
  for (const auto& entry : std::filesystem::directory_iterator(mem_dir)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

}  // namespace
}  // namespace talvoreen::event_journal::testing
