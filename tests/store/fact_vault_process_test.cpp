// The store's logs under real processes: several writers, compactions and migrations in separate
// processes, killed with SIGKILL at random moments and between the steps of a compaction. Every
// acknowledged line must be there exactly once, every use counted once, every file must load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "journal/event_journal.hpp"
#include "store/fact_vault.hpp"
#include "store/fact_vault_fixture.hpp"
#include "store/scoring.hpp"
#include "common/crash_points.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"

namespace talvoreen::fact_vault {
namespace {

using namespace testing;
using talvoreen::testing::ChildProcess;
using talvoreen::testing::eventually;
using talvoreen::testing::process_state;

// Lines a child writes to its own file once an append has returned true. A kill can come between
// the append and this line, so a line may be in the log without being acknowledged, never the
// other way round.
class Acks {
 public:
  explicit Acks(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {}
  ~Acks() { ::close(fd_); }
  void add(const std::string& what) {
    const std::string line = what + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(97);
  }

 private:
  int fd_;
};

// What the children of a test acknowledged: "E <id>" for an entry, "U <id>" for a use of it.
std::set<std::string> acked(const std::string& dir, const std::string& kind) {
  std::set<std::string> out;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    for (const std::string& line : lines_of(read_file(file.path()))) {
      if (line.rfind(kind + " ", 0) == 0) out.insert(line.substr(kind.size() + 1));
    }
  }
  return out;
}

std::string multibyte_text(std::mt19937& rng, size_t min_bytes) {
  static const std::string kPieces[] = {"Ünïcödé ", "✓ done ", "日本語のテキスト ", "😀 ", "plain "};
  std::string out;
  while (out.size() < min_bytes) out += kPieces[rng() % 5];
  return out;
}

// One compaction as the daemon's consolidation does it: current entries, persisted fields only.
bool compact(const std::string& log) {
  const WriteHold hold = WriteHold::take(files::dirname(log), true);
  LogSnapshot snap = load_for_rewrite(log, hold);
  EntryList keep;
  for (const EntryPtr& e : current_entries(snap.entries)) {
    keep.push_back(std::make_shared<const Json>(scoring::_clean_entry(*e)));
  }
  return rewrite_log(log, keep, snap, hold);
}

int64_t rolled_up_total(const std::string& log) {
  int64_t total = 0;
  const Json days = load_uses_rollup(log);
  for (const auto& item : days.items()) total += item.value().get<int64_t>();
  return total;
}

// The hook of a child that dies at one step of its compaction.
const char* g_die_at = "";
void die_at_step(const char* step) {
  if (std::string_view(step) == g_die_at) ::raise(SIGKILL);
}

class ProcessTest : public StoreTest {
 protected:
  void SetUp() override {}  // children run on the real clock
  void TearDown() override {}
  std::string acks_dir() const { return path("acks"); }
  std::string acks(const std::string& who) const { return path("acks/" + who); }

  // A writer: entries with multi-byte text (now and then a large one) and a use of each.
  ChildProcess writer(const std::string& who) const {
    const std::string log_path = log();
    const std::string ack_path = acks(who);
    return ChildProcess([log_path, ack_path, who] {
      std::mt19937 rng(std::hash<std::string>()(who));
      Acks ack(ack_path);
      for (int i = 0;; ++i) {
        const std::string id = who + "-" + std::to_string(i);
        const size_t size = i % 16 == 15 ? 256 * 1024 : 40 + rng() % 400;
        if (!append_entry(log_path, {{"id", id}, {"text", multibyte_text(rng, size)}})) return 2;
        ack.add("E " + id);
        if (!append_use(log_path, id)) return 3;
        ack.add("U " + id);
      }
    });
  }

  ChildProcess compactor() const {
    const std::string log_path = log();
    return ChildProcess([log_path] {
      for (;;) {
        compact(log_path);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return 0;
    });
  }

  // A compaction in a child process, killed right after `step`.
  void compact_in_a_child_that_dies_at(const char* step) const {
    const std::string log_path = log();
    ChildProcess child([log_path, step] {
      g_die_at = step;
      _set_rewrite_step_hook(die_at_step);
      compact(log_path);
      return 0;
    });
    EXPECT_EQ(child.exit_code(), -1) << "the child was to die after " << step;
  }

  // The end state every test asks for, once the last compaction has settled the files.
  void expect_each_acknowledged_line_once() {
    ASSERT_TRUE(compact(log()));
    const std::vector<Json> entries = loaded(log());
    std::map<std::string, int> seen;
    int64_t uses = 0;
    for (const Json& e : entries) {
      const std::string id = e["id"];
      ++seen[id];
      const int64_t n = e.value("use_count", int64_t{0});
      EXPECT_LE(n, 1) << id << " counted twice";
      uses += n;
    }
    for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id << " stands " << n << " times";
    for (const std::string& id : acked(acks_dir(), "E")) EXPECT_EQ(seen.count(id), 1u) << id << " lost";
    for (const std::string& id : acked(acks_dir(), "U")) {
      const auto it = std::find_if(entries.begin(), entries.end(),
                                   [&](const Json& e) { return e["id"] == id; });
      ASSERT_NE(it, entries.end()) << id;
      EXPECT_EQ(it->value("use_count", int64_t{0}), 1) << "use of " << id << " lost";
    }
    EXPECT_EQ(read_file(path("mem/uses.jsonl")), "");
    // The day totals hold every use exactly once too.
    EXPECT_EQ(rolled_up_total(log()), uses);
  }
};

TEST_F(ProcessTest, WritersAndACompactionKilledAtRandomLoseAndDoubleNothing) {
  std::filesystem::create_directories(acks_dir());
  std::mt19937 rng(42);
  std::vector<std::unique_ptr<ChildProcess>> children;
  int generation = 0;
  auto start = [&](size_t slot) {
    const std::string who = "w" + std::to_string(slot) + "g" + std::to_string(generation++);
    children[slot] = std::make_unique<ChildProcess>(slot == 0 ? compactor() : writer(who));
  };
  children.resize(4);
  for (size_t slot = 0; slot < children.size(); ++slot) start(slot);
  // At least 40 kills, and on until the writers have got work done; a loaded machine takes
  // longer, it does not end the run early.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int kills = 0; std::chrono::steady_clock::now() < give_up; ++kills) {
    if (kills >= 40 && kills % 10 == 0 && acked(acks_dir(), "U").size() > 50) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 30));
    const size_t slot = rng() % children.size();
    children[slot]->kill();
    children[slot]->wait();
    start(slot);
  }
  for (auto& child : children) {
    child->kill();
    child->wait();
  }
  expect_each_acknowledged_line_once();
  EXPECT_GT(acked(acks_dir(), "U").size(), 50u);  // the writers did get work done
}

TEST_F(ProcessTest, AKillInsideALargeMultiByteAppendLeavesALineTheNextAppendDoesNotContinue) {
  std::mt19937 rng(7);
  const std::string big = multibyte_text(rng, 4 << 20);
  int torn = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::filesystem::remove(log());
    ASSERT_TRUE(append_entry(log(), {{"id", "before"}, {"text", "first"}}));
    const auto before = static_cast<int64_t>(read_file(log()).size());
    const std::string log_path = log();
    ChildProcess child([log_path, big] {
      for (int i = 0;; ++i) append_entry(log_path, {{"id", "big" + std::to_string(i)}, {"text", big}});
      return 0;
    });
    // The file grows page by page while the write runs: kill as soon as it starts growing.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (files::ident(log()).value().size == before && std::chrono::steady_clock::now() < give_up) {
    }
    child.kill();
    child.wait();
    const std::string bytes = read_file(log());
    torn += bytes.back() != '\n';
    ASSERT_TRUE(append_entry(log(), {{"id", "after"}, {"text", "acknowledged ✓"}}));
    // The torn line stays behind as one bad line; everything else loads, the new entry intact.
    const std::vector<Json> entries = loaded(log());
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries.front()["id"], "before");
    EXPECT_EQ(entries.back()["id"], "after");
    EXPECT_EQ(entries.back()["text"], "acknowledged ✓");
    for (size_t i = 1; i + 1 < entries.size(); ++i) EXPECT_EQ(entries[i]["text"], big);
    // A compaction keeps all of it and drops the torn line.
    ASSERT_TRUE(compact(log()));
    EXPECT_EQ(loaded(log()), entries);
  }
  EXPECT_GT(torn, 0) << "no kill landed inside an append";
}

TEST_F(ProcessTest, AKillBetweenTheStepsOfACompactionCountsEachUseOnce) {
  for (const char* step : {"renamed", "rolled-up", "cut"}) {
    SCOPED_TRACE(step);
    std::filesystem::remove_all(path("mem"));
    for (int i = 0; i < 5; ++i) {
      const std::string id = "e" + std::to_string(i);
      ASSERT_TRUE(append_entry(log(), {{"id", id}, {"text", "t"}}));
      for (int k = 0; k <= i; ++k) ASSERT_TRUE(append_use(log(), id));
    }
    compact_in_a_child_that_dies_at(step);
    // Right after the kill, and after the next compaction has finished the work.
    for (int round = 0; round < 2; ++round) {
      const std::vector<Json> entries = loaded(log());
      ASSERT_EQ(entries.size(), 5u);
      for (int i = 0; i < 5; ++i) EXPECT_EQ(entries[i]["use_count"], i + 1) << i;
      if (round == 0) {
        ASSERT_TRUE(compact(log()));
      }
    }
    EXPECT_EQ(rolled_up_total(log()), 15);
    EXPECT_EQ(read_file(path("mem/uses.jsonl")), "");
    // Uses after the recovery count on top, once.
    ASSERT_TRUE(append_use(log(), "e0"));
    ASSERT_TRUE(compact(log()));
    EXPECT_EQ(loaded(log()).at(0)["use_count"], 2);
    EXPECT_EQ(rolled_up_total(log()), 16);
  }
}

// Another rewriter of uses.jsonl (erase) after a compaction stopped half-way: it first finishes
// the roll-up, so what the log already counts is neither counted again nor lost.
TEST_F(ProcessTest, RewriteUsesAfterAStoppedCompactionKeepsTheCountsTrue) {
  for (const char* step : {"renamed", "rolled-up"}) {
    SCOPED_TRACE(step);
    std::filesystem::remove_all(path("mem"));
    ASSERT_TRUE(append_entry(log(), {{"id", "a"}, {"text", "t"}}));
    ASSERT_TRUE(append_entry(log(), {{"id", "b"}, {"text", "t"}}));
    for (const char* id : {"a", "b", "a"}) ASSERT_TRUE(append_use(log(), id));
    compact_in_a_child_that_dies_at(step);
    ASSERT_TRUE(append_use(log(), "b"));  // after the stop: not yet counted anywhere
    // Erase-like: drop the use lines of "b".
    ASSERT_TRUE(rewrite_uses(log(), [](std::string_view line) {
      return line.find(R"("b")") == std::string_view::npos;
    }));
    std::vector<Json> entries = loaded(log());
    EXPECT_EQ(entries.at(0)["use_count"], 2);
    EXPECT_EQ(entries.at(1)["use_count"], 1);  // its folded use stays, the later one is gone
    EXPECT_EQ(rolled_up_total(log()), 3);
    ASSERT_TRUE(compact(log()));
    entries = loaded(log());
    EXPECT_EQ(entries.at(0)["use_count"], 2);
    EXPECT_EQ(entries.at(1)["use_count"], 1);
    EXPECT_EQ(rolled_up_total(log()), 3);
  }
}

TEST_F(ProcessTest, AMigrationInOneProcessKeepsTheLinesAnotherAppends) {
  std::filesystem::create_directories(acks_dir());
  const std::string root = path("proj");
  const std::string mem = root + "/.talvoreen/memory";
  const std::string log_path = jsonl_path(mem);
  const std::string ack_path = acks("writer");
  ChildProcess writer([log_path, ack_path, root] {
    Acks ack(ack_path);
    for (int i = 0;; ++i) {
      const std::string id = "m" + std::to_string(i);
      // Each entry names a path under the root, so each migration has lines to rewrite.
      if (!append_entry(log_path, {{"id", id}, {"text", "see " + root + "/src/a.py"}})) return 2;
      ack.add("E " + id);
    }
  });
  // Migrations run while the writer appends: on until both have done enough, however slowly.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int migrations = 0;
  while (std::chrono::steady_clock::now() < give_up) {
    if (migrations >= 20 && migrations % 10 == 0 && acked(acks_dir(), "E").size() >= 200) break;
    if (files::exists(log_path)) {
      event_journal::migrate_paths(mem, root);
      ++migrations;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.kill();
  writer.wait();
  event_journal::migrate_paths(mem, root);  // the lines appended after the last one
  std::map<std::string, int> seen;
  for (const Json& e : loaded(log_path)) {
    ++seen[e["id"].get<std::string>()];
    EXPECT_EQ(e["text"], "see ./src/a.py") << e["id"];
  }
  EXPECT_GT(migrations, 10);
  for (const std::string& id : acked(acks_dir(), "E")) EXPECT_EQ(seen[id], 1) << id;
}

TEST_F(ProcessTest, CompactionRemovesOnlyStaleTemporariesOfTheStore) {
  ASSERT_TRUE(append_entry(log(), {{"id", "a"}, {"text", "t"}}));
  ChildProcess alive([] {
    ::pause();
    return 0;
  });
  ChildProcess dead([] { return 0; });
  dead.wait();
  const std::string live = std::to_string(alive.pid());
  const std::string gone = std::to_string(dead.pid());
  const std::vector<std::string> stale = {
      "memory.jsonl.compact.tmp",                  // the compaction's own: we hold the log
      "memory.jsonl.tmp." + live + ".3.tmp",       // a rewrite of a file we hold locked
      "uses.jsonl.cut." + live + ".1.tmp",
      "assoc.jsonl.tmp." + gone + ".2.tmp",        // its writer is gone
      "uses-rollup.jsonl.tmp." + gone + ".0.tmp"};
  const std::vector<std::string> kept = {
      "assoc.jsonl.tmp." + live + ".2.tmp",        // its writer may still be at work
      "ledger.jsonl.tmp." + gone + ".1.tmp",       // not the store's
      "embeddings.f32.tmp", "notes.tmp", "memory.jsonl.tmp.x.1.tmp"};
  for (const auto* names : {&stale, &kept}) {
    for (const std::string& name : *names) write_file(path("mem/" + name), "partial");
  }
  // A writer whose id a process has now that started after the file last changed is gone too.
  const std::string reused = "assoc.jsonl.tmp." + live + ".4.tmp";
  write_file(path("mem/" + reused), "partial");
  const struct timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("mem/" + reused).c_str(), hour_ago, 0), 0);
  ASSERT_TRUE(compact(log()));
  for (const std::string& name : stale) EXPECT_FALSE(files::exists(path("mem/" + name))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(files::exists(path("mem/" + name))) << name;
  EXPECT_FALSE(files::exists(path("mem/" + reused)));
}

// What is done by hand to a memory's lock files while another process holds them.
enum class ByHand { opened_to_others, removed };

// A compaction of another process stopped just before its rename (a daemon stopped with Ctrl-Z),
// while its memory's lock files are opened to others (chmod -R g+w of a shared repository) or
// removed by hand. A writer of this process then waits for it: the lock file is mended in place and
// never made anew, and with it removed the compaction still holds the lock files that earlier
// versions take beside the log. Nothing is lost when the compaction goes on, and one whose lock
// file went away no longer renames.
class HeldByHand : public ProcessTest, public ::testing::WithParamInterface<ByHand> {};

TEST_P(HeldByHand, AWriteBesideAStoppedCompactionIsNeverLost) {
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(append_entry(log(), {{"id", "e" + std::to_string(i)}, {"text", "fact " + std::to_string(i)}}));
  }
  ChildProcess compactor([this] {
    crash_points::set_hook([](std::string_view step) {
      if (step == "replace memory.jsonl") ::raise(SIGSTOP);
    });
    if (compact(log())) return 0;
    // Refused, and saying why in words, once its lock file went away.
    return errno == ESTALE && files::failure_text(ESTALE).find(" was removed or replaced while ") != std::string::npos
               ? 3
               : 1;
  });
  ASSERT_TRUE(eventually([&] { return process_state(compactor.pid()) == 'T'; })) << "the compaction never stopped";

  const std::string dir = files::dirname(log());
  if (GetParam() == ByHand::opened_to_others) {
    ASSERT_EQ(std::system(("chmod -R g+w,o+rw '" + dir + "'").c_str()), 0);
  } else {
    ASSERT_EQ(std::system(("rm -f '" + dir + "'/.locks/*.lock").c_str()), 0);
  }
  bool written = false;
  {
    const double until = files::wait_clock() + 0.5;
    const files::LockWaitBound bound([&] { return until - files::wait_clock(); });
    written = append_entry(log(), {{"id", "late"}, {"text", "written beside the compaction"}});
  }
  EXPECT_FALSE(written);
  EXPECT_NE(files::failure_text(errno).find(" has held "), std::string::npos) << files::failure_text(errno);
  compactor.kill(SIGCONT);
  EXPECT_EQ(compactor.exit_code(), GetParam() == ByHand::removed ? 3 : 0);
  if (!written) {
    ASSERT_TRUE(append_entry(log(), {{"id", "late"}, {"text", "written after it"}}));
  }
  const EntryListPtr entries = load_entries(log());
  EXPECT_EQ(entries->size(), 21u);
  EXPECT_TRUE(holds_entry(log(), "late"));
}

INSTANTIATE_TEST_SUITE_P(Locks, HeldByHand, ::testing::Values(ByHand::opened_to_others, ByHand::removed),
                         [](const auto& info) {
                           return info.param == ByHand::removed ? "Removed" : "OpenedToOthers";
                         });

}  // namespace
}  // namespace talvoreen::fact_vault
