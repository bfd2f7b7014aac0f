// One memory that several processes meet in: two real daemons writing, erasing and compacting it
// at once, the first writes of a new memory, pins beside corrections, a stopped process of this
// user and another user who locks what he can open.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "server/daemon_process.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/modeless_mount.hpp"
#include "support/stopped_holder.hpp"

namespace talvoreen::daemon::test_support {
namespace {

using talvoreen::testing::ChildProcess;
using talvoreen::testing::eventually;
using talvoreen::testing::ModelessMount;
using talvoreen::testing::StoppedHolder;

// Words that no other fact of a test shares, so that no fact is the repeat of another.
std::string words_of(const std::string& tag) {
  return "note " + tag + "alpha " + tag + "beta " + tag + "gamma " + tag + "delta";
}

// The decoded lines of a log, in file order.
std::vector<Json> lines_of(const std::string& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (auto v = json::parse(line)) out.push_back(*v);
  }
  return out;
}

// What a reply says, whatever came back (null when no reply came in time).
bool ok(const Json& reply) { return json::get(reply, "ok") == true; }
std::string text_of(const Json& reply, std::string_view key) {
  const Json& v = json::get(reply, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

class SharedMemory : public ProjectDaemonTest {
 protected:
  SharedMemory() { files::make_dirs(root_); }
  // A second daemon on its own endpoint over the same data root and projects.
  std::unique_ptr<DaemonProcess> start_second() {
    auto d = std::make_unique<DaemonProcess>(sock2_, tmp_.path("daemon2.log"));
    EXPECT_TRUE(d->wait_listening()) << d->log();
    return d;
  }
  Json send_to(const std::string& sock, Json req, const std::string& root) const {
    req["root"] = root;
    return request_within(sock, req, kReplyWait);
  }
  std::string mem_dir(const std::string& root) const { return fact_vault::project_memory_dir(root); }
  // Both daemons remember a new version of the subject "db port" of `root` at the same instant;
  // their replies.
  std::array<Json, 2> remember_at_once(const std::string& root) const {
    std::latch go(2);
    std::array<Json, 2> replies;
    std::thread writers[2];
    for (int i = 0; i < 2; ++i) {
      writers[i] = std::thread([&, i] {
        const Json req = {{"op", "remember"}, {"root", root}, {"subject", "db port"},
                          {"text", "The database listens on port " + std::to_string(5400 + i)}};
        go.arrive_and_wait();
        replies[i] = request_within(i == 0 ? sock_ : sock2_, req, kReplyWait);
      });
    }
    for (std::thread& w : writers) w.join();
    return replies;
  }
  std::string log_of(const std::string& root) const { return fact_vault::jsonl_path(mem_dir(root)); }
  // The entries of a project log whose subject is `subject` and that are current.
  std::vector<std::string> current_of(const std::string& root, const std::string& subject) const {
    std::vector<std::string> out;
    const fact_vault::EntryListPtr entries = fact_vault::load_entries(log_of(root));
    for (const auto& e : *entries) {
      if (e->value("subject", "") == subject && fact_vault::is_current(*e)) out.push_back(e->value("id", ""));
    }
    return out;
  }

  const std::string sock2_ = tmp_.path("m2.sock");
};

// Two daemons remember a new version of one subject into a project that has no memory yet, at the
// same instant: the memory's lock is made before its first write, so one judges after the other
// and the subject keeps one current version.
TEST_F(SharedMemory, TheFirstWritesOfANewMemoryAreKeptApart) {
  auto a = start();
  auto b = start_second();
  constexpr int kTrials = 12;
  for (int t = 0; t < kTrials; ++t) {
    const std::string root = tmp_.path("fresh" + std::to_string(t));
    files::make_dirs(root);
    const std::array<Json, 2> replies = remember_at_once(root);
    for (const Json& r : replies) EXPECT_TRUE(ok(r)) << r;
    EXPECT_EQ(json::to_int(json::get(json::get(replies[0], "stats"), "superseded")).value_or(0) +
                  json::to_int(json::get(json::get(replies[1], "stats"), "superseded")).value_or(0),
              1)
        << replies[0] << replies[1];
    EXPECT_EQ(current_of(root, "db port").size(), 1u) << "trial " << t;
  }
}

// A project on a file system that keeps no modes (a Windows drive under WSL, a CIFS share): the
// lock files stay 0777, or a chmod fails. Writes answer at once all the same, and two daemons
// that write one subject at the same instant still judge one after the other.
TEST_F(SharedMemory, AProjectWhereModesAreNotKeptIsWrittenAtOnceAndStillOneAtATime) {
  const std::string source = tmp_.path("modeless-source");
  const std::string seen = tmp_.path("modeless");
  files::make_dirs(source);
  files::make_dirs(seen);
  const ModelessMount mount(source, seen, ModelessMount::Chmod::ignored);
  if (!mount.ready()) GTEST_SKIP() << "cannot try a file system that keeps no modes: " << mount.why_not();
  auto a = start();
  auto b = start_second();
  for (int t = 0; t < 6; ++t) {
    const std::string root = seen + "/p" + std::to_string(t);
    files::make_dirs(root);
    const std::array<Json, 2> replies = remember_at_once(root);
    for (const Json& r : replies) EXPECT_TRUE(ok(r)) << r;
    EXPECT_EQ(current_of(root, "db port").size(), 1u) << "trial " << t;
  }
}

// Two daemons on one project, with writers, erasers and consolidations (each a compaction) at once
// through both: every remember answered as stored is in the log, no erase answered as done comes
// back, in the log or in the view a reader watches meanwhile, and every consolidation completes.
TEST_F(SharedMemory, RewritesFromTwoDaemonsKeepEveryAcknowledgedLine) {
  constexpr int kSeeded = 60, kErasers = 3, kWriters = 6, kWrites = 25;
  const std::string dir = mem_dir(root_);
  files::make_dirs(dir);
  {
    std::ofstream out(log_of(root_));
    for (int i = 0; i < kSeeded; ++i) {
      Json e = fact_vault::new_entry(words_of("seed" + std::to_string(i)));
      e["id"] = fmt::format("5eed{:08x}", i);
      out << json::render_line(e);
    }
  }
  auto a = start();
  auto b = start_second();
  const std::string socks[2] = {sock_, sock2_};

  std::mutex mu;  // guards the four below
  std::set<std::string> stored, erased;
  std::set<int> erased_seeds;
  std::vector<std::string> failures;
  std::atomic<int> writers_left{kWriters};
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  // A write that answers that this daemon's writes before it held the memory past its time is
  // tried again, a few times at most: on a loaded machine two daemons' queues can be that long.
  const auto send_trying_again = [&](const std::string& sock, const Json& req) {
    Json r = send_to(sock, req, root_);
    for (int again = 0; again < 5 && asks_to_try_again(r); ++again) r = send_to(sock, req, root_);
    return r;
  };
  for (int w = 0; w < kWriters; ++w) {
    clients.emplace_back([&, w] {
      for (int n = 0; n < kWrites; ++n) {
        const Json r = send_trying_again(socks[(w + n) % 2], {{"op", "remember"}, {"text", words_of(fmt::format("w{}n{}", w, n))}});
        const std::lock_guard lock(mu);
        if (ok(r) && !text_of(r, "id").empty()) {
          stored.insert(text_of(r, "id"));
        } else {
          failures.push_back("remember: " + r.dump());
        }
      }
      --writers_left;
    });
  }
  for (int e = 0; e < kErasers; ++e) {
    clients.emplace_back([&, e] {
      for (int i = e; i < kSeeded; i += kErasers) {
        const std::string id = fmt::format("5eed{:08x}", i);
        const Json r = send_trying_again(socks[i % 2], {{"op", "erase"}, {"id", id}});
        const std::lock_guard lock(mu);
        if (ok(r)) {
          erased.insert(id);
          erased_seeds.insert(i);
        } else {
          failures.push_back("erase " + id + ": " + r.dump());
        }
      }
    });
  }
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&, c] {
      int passes = 0;
      while (writers_left > 0 || passes < 3) {
        const Json r = send_trying_again(socks[(c + passes) % 2], {{"op", "consolidate"}});
        ++passes;
        if (!r.contains("stats")) {
          const std::lock_guard lock(mu);
          failures.push_back("consolidate: " + r.dump());
        }
      }
    });
  }
  // A reader of the view: what an erase answered as done before a read began is not in it.
  std::vector<std::string> seen_back;
  std::thread viewer([&] {
    const std::string view = fact_vault::view_path(dir);
    while (!done) {
      std::set<int> gone;
      {
        const std::lock_guard lock(mu);
        gone = erased_seeds;
      }
      const std::string text = files::read_all(view).data;
      for (const int i : gone) {
        if (text.find(words_of("seed" + std::to_string(i))) != std::string::npos) {
          seen_back.push_back("seed" + std::to_string(i));
        }
      }
    }
  });
  for (std::thread& t : clients) t.join();
  done = true;
  viewer.join();
  EXPECT_TRUE(seen_back.empty()) << seen_back.size() << " erased entries seen back in the view, the first "
                                 << seen_back.front();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  ASSERT_TRUE(a->child().running()) << a->log();
  ASSERT_TRUE(b->child().running()) << b->log();

  std::set<std::string> logged;
  for (const Json& line : lines_of(log_of(root_))) {
    if (line.contains("id")) logged.insert(line.value("id", ""));
    for (const std::string& id : erased) {
      EXPECT_EQ(line.dump().find(id), std::string::npos) << "erased " << id << " is back: " << line;
    }
  }
  EXPECT_EQ(stored.size(), static_cast<size_t>(kWriters * kWrites));
  for (const std::string& id : stored) EXPECT_TRUE(logged.contains(id)) << "stored " << id << " was lost";
  EXPECT_EQ(erased.size(), static_cast<size_t>(kSeeded));
}

// A process that writes the memory as a daemon of the earlier lock layout does (its hold's lock file
// and the log's beside the files, taken again until the name leads to the file held), appending
// lines and now and then rewriting the whole log through a renamed file, while this daemon
// remembers and consolidates: neither loses a line of the other's, and no id is written twice.
TEST_F(SharedMemory, AWriterOfTheEarlierLockLayoutAndThisDaemonLoseNothingOfEachOther) {
  auto d = start();
  ASSERT_TRUE(ok(send({{"op", "remember"}, {"text", words_of("first")}})));
  const std::string dir = mem_dir(root_);
  const std::string log = log_of(root_);
  constexpr int kEarlierWrites = 120;
  ChildProcess earlier([&] {
    const auto take = [](const std::string& path) {
      for (;;) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return -1;
        struct stat held {}, named {};
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino) return fd;
        ::close(fd);
      }
    };
    for (int n = 0; n < kEarlierWrites; ++n) {
      const int hold = take(dir + "/.write.lock");
      const int file = take(dir + "/.memory.jsonl.lock");
      if (hold < 0 || file < 0) return 1;
      Json e = fact_vault::new_entry(words_of("earlier" + std::to_string(n)));
      e["id"] = fmt::format("ea51{:08x}", n);
      const std::string line = json::render_line(e);
      if (n % 3 == 0) {
        // A rewrite of the whole log: what it read, and its line.
        std::string bytes = files::read_all(log).data;
        if (!bytes.empty() && bytes.back() != '\n') bytes += '\n';
        if (!files::write_whole(log + ".earlier.tmp", bytes + line) ||
            ::rename((log + ".earlier.tmp").c_str(), log.c_str()) != 0) {
          return 2;
        }
      } else if (!files::append_whole(log, line)) {
        return 3;
      }
      ::close(file);
      ::close(hold);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  });
  std::mutex mu;  // guards the two below
  std::set<std::string> stored;
  std::vector<std::string> failures;
  std::atomic<bool> writing{true};
  std::vector<std::thread> clients;
  for (int w = 0; w < 4; ++w) {
    clients.emplace_back([&, w] {
      for (int n = 0; n < 30; ++n) {
        const Json r = send({{"op", "remember"}, {"text", words_of(fmt::format("w{}n{}", w, n))}});
        const std::lock_guard lock(mu);
        if (ok(r) && !text_of(r, "id").empty()) {
          stored.insert(text_of(r, "id"));
        } else {
          failures.push_back("remember: " + r.dump());
        }
      }
    });
  }
  clients.emplace_back([&] {
    while (writing) {
      const Json r = send({{"op", "consolidate"}});
      if (!r.contains("stats")) {
        const std::lock_guard lock(mu);
        failures.push_back("consolidate: " + r.dump());
      }
    }
  });
  EXPECT_EQ(earlier.exit_code(), 0);
  writing = false;
  for (std::thread& t : clients) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();

  std::map<std::string, int> written;
  for (const Json& line : lines_of(log)) {
    if (line.contains("id") && line.contains("text")) ++written[line.value("id", "")];
  }
  for (const std::string& id : stored) EXPECT_EQ(written[id], 1) << "remembered " << id;
  for (int n = 0; n < kEarlierWrites; ++n) {
    EXPECT_EQ(written[fmt::format("ea51{:08x}", n)], 1) << "the earlier writer's line " << n;
  }
}

// Corrections of one subject while other clients pin and unpin its newest version: a correction
// carries the pin its predecessor has where the correction is written, and a pin lands only on a
// version current where it is written (one replaced since is answered "not current").
TEST_F(SharedMemory, PinsBesideCorrectionsKeepThePinTheLogHas) {
  auto d = start();
  ASSERT_TRUE(ok(send({{"op", "remember"}, {"subject", "api port"}, {"text", "The API listens on port 1000"}})));
  constexpr int kCorrectors = 6, kCorrections = 12, kPinners = 4;
  std::atomic<int> correctors_left{kCorrectors};
  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<int> pins{0}, refused{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kCorrectors; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; n < kCorrections; ++n) {
        const Json r = send({{"op", "remember"}, {"subject", "api port"},
                             {"text", "The API listens on port " + std::to_string(2000 + c * 100 + n)}});
        if (!ok(r)) {
          const std::lock_guard lock(mu);
          failures.push_back(r.dump());
        }
      }
      --correctors_left;
    });
  }
  for (int p = 0; p < kPinners; ++p) {
    clients.emplace_back([&, p] {
      for (int n = 0; correctors_left > 0 || n < 20; ++n) {
        const std::vector<std::string> heads = current_of(root_, "api port");
        if (heads.empty()) continue;
        const Json r = send({{"op", "pin"}, {"id", heads.front()}, {"value", (p + n) % 2 == 0}});
        if (r == Json{{"ok", true}}) {
          ++pins;
        } else if (text_of(r, "error").starts_with("not current \u2014 the current version is ")) {
          ++refused;
        } else {
          const std::lock_guard lock(mu);
          failures.push_back("pin: " + r.dump());
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(pins.load(), 0) << refused.load() << " refused";

  // The log replayed line by line: each version's pin state where each line stands.
  std::map<std::string, bool> pinned;
  std::set<std::string> current;
  int corrections = 0;
  for (const Json& line : lines_of(log_of(root_))) {
    if (line.contains("id")) {
      const std::string id = line["id"];
      const bool is_pinned = json::is_set(line.value("pinned", Json()));
      if (line.value("supersedes", Json()).is_string()) {
        ++corrections;
        const std::string before = line["supersedes"];
        EXPECT_EQ(is_pinned, pinned[before]) << id << " carries another pin than " << before << " had";
      }
      pinned[id] = is_pinned;
      current.insert(id);
    } else if (line.contains("pin")) {
      const std::string id = line["pin"];
      EXPECT_TRUE(current.contains(id)) << "a pin of " << id << ", replaced before it";
      pinned[id] = json::is_set(line.value("value", Json()));
    } else if (line.contains("invalidate")) {
      current.erase(line.value("invalidate", ""));
    }
  }
  EXPECT_EQ(corrections, kCorrectors * kCorrections);
  EXPECT_EQ(current_of(root_, "api port").size(), 1u);
}

// A process of this user holds the memory and is stopped (a daemon stopped with Ctrl-Z, say): a
// remember waits for it only as long as its write may take, then answers why, naming the folder,
// the process and what to do, with nothing written.
TEST_F(SharedMemory, ARememberThatCannotHaveTheMemoryAnswersWhyWithNothingWritten) {
  auto d = start();
  ASSERT_TRUE(ok(send({{"op", "remember"}, {"text", "The build uses ninja."}})));
  const std::string before = files::read_all(log_of(root_)).data;
  const std::string dir = mem_dir(root_);
  StoppedHolder holder([&] { return std::make_optional(fact_vault::WriteHold::take(dir)); });
  ASSERT_TRUE(holder.stopped());

  const Json reply = send({{"op", "remember"}, {"text", "The tests run with ctest."}});
  const std::string pid = std::to_string(holder.pid());
  const std::string error = text_of(reply, "error");
  EXPECT_NE(error.find("cannot write to " + dir + ": process " + pid + " has held " + dir +
                       "/.locks/write.lock for at least "),
            std::string::npos)
      << reply;
  EXPECT_NE(error.find("and is stopped: continue it (kill -CONT " + pid + ") or end it, then try again"),
            std::string::npos)
      << reply;
  EXPECT_EQ(files::read_all(log_of(root_)).data, before) << "nothing written";

  EXPECT_EQ(holder.go_on(), 0);
  EXPECT_TRUE(ok(send({{"op", "remember"}, {"text", "The tests run with ctest."}})));
}

// While a stopped process holds the memory, every write queued behind it in the daemon, whatever
// its kind, answers within its bound with the error that names that process and what to do, and
// writes nothing.
TEST_F(SharedMemory, EveryWriteQueuedBehindAStoppedHolderNamesIt) {
  auto d = start();
  const Json first = send({{"op", "remember"}, {"subject", "db port"}, {"text", "The database listens on 5432."}});
  const std::string id = text_of(first, "id");
  ASSERT_FALSE(id.empty()) << first;
  const std::string dir = mem_dir(root_);
  const std::string before = files::read_all(log_of(root_)).data;
  StoppedHolder holder([&] { return std::make_optional(fact_vault::WriteHold::take(dir)); });
  ASSERT_TRUE(holder.stopped());
  const std::vector<Json> writes = {
      {{"op", "remember"}, {"text", "The queue is rabbitmq."}},
      {{"op", "remember"}, {"subject", "db port"}, {"text", "The database listens on 6543."}},
      {{"op", "remember"}, {"facts", Json::array({Json{{"text", "The cache is redis."}}})}},
      {{"op", "revise"}, {"id", id}, {"text", "The database listens on 7654."}},
      {{"op", "pin"}, {"id", id}},
      {{"op", "forget"}, {"id", id}},
      {{"op", "feedback"}, {"id", id}, {"verdict", "helpful"}},
      {{"op", "erase"}, {"id", id}},
      {{"op", "consolidate"}},
  };
  std::vector<Json> replies(writes.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < writes.size(); ++i) clients.emplace_back([&, i] { replies[i] = send(writes[i]); });
  for (std::thread& t : clients) t.join();
  const std::string pid = std::to_string(holder.pid());
  for (size_t i = 0; i < writes.size(); ++i) {
    const std::string error = replies[i].dump();
    EXPECT_NE(error.find("process " + pid + " has held " + dir + "/.locks/write.lock for at least"), std::string::npos)
        << writes[i] << " -> " << replies[i];
    EXPECT_NE(error.find("kill -CONT " + pid), std::string::npos) << writes[i] << " -> " << replies[i];
  }
  EXPECT_EQ(files::read_all(log_of(root_)).data, before) << "nothing written";
  EXPECT_EQ(holder.go_on(), 0);
}

// A stopped process holds the memory while writes arrive seconds apart: each answers at its own
// time, about 20 s after its own start, never before it and never together with a later one.
TEST_F(SharedMemory, EachWriteBehindAStoppedHolderAnswersAtItsOwnTime) {
  auto d = start();
  const Json first = send({{"op", "remember"}, {"text", words_of("first")}});
  const std::string id = text_of(first, "id");
  ASSERT_FALSE(id.empty()) << first;
  const std::string dir = mem_dir(root_);
  StoppedHolder holder([&] { return std::make_optional(fact_vault::WriteHold::take(dir)); });
  ASSERT_TRUE(holder.stopped());
  const std::vector<Json> writes = {
      {{"op", "remember"}, {"text", words_of("a")}},
      {{"op", "pin"}, {"id", id}},
      {{"op", "remember"}, {"text", words_of("b")}},
      {{"op", "remember"}, {"text", words_of("c")}},
      {{"op", "remember"}, {"text", words_of("d")}},
  };
  std::vector<double> took(writes.size());
  std::vector<Json> replies(writes.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < writes.size(); ++i) {
    clients.emplace_back([&, i] {
      const double started = files::wait_clock();
      replies[i] = send(writes[i]);
      took[i] = files::wait_clock() - started;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(i == 0 ? 1500 : 3000));
  }
  for (std::thread& t : clients) t.join();
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(writes[i].dump());
    EXPECT_GE(took[i], 19.5) << replies[i];
    EXPECT_LE(took[i], 22.5) << replies[i];
    EXPECT_NE(text_of(replies[i], "error").find("process " + std::to_string(holder.pid()) + " has held"), std::string::npos)
        << replies[i];
  }
  EXPECT_EQ(holder.go_on(), 0);
  EXPECT_TRUE(ok(send({{"op", "remember"}, {"text", words_of("after")}})));
}

// A stopped process holds the memory and 400 pins arrive at once: 256 of them wait, each for its
// own time, the rest are refused at once (before any that waited answers), saying so, and the
// daemon keeps no thread for them.
TEST_F(SharedMemory, WritesOfEveryKindCountTowardsTheQueuesBound) {
  auto d = start();
  const Json first = send({{"op", "remember"}, {"text", words_of("first")}});
  const std::string id = text_of(first, "id");
  ASSERT_FALSE(id.empty()) << first;
  const std::string dir = mem_dir(root_);
  const auto threads = [&] {
    std::ifstream in("/proc/" + std::to_string(d->child().pid()) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  };
  const int idle = threads();
  StoppedHolder holder([&] { return std::make_optional(fact_vault::WriteHold::take(dir)); });
  ASSERT_TRUE(holder.stopped());
  constexpr int kPins = 400;
  const int most = static_cast<int>(fact_vault::kWaitingWritesMost);
  std::mutex mu;  // guards the four below
  std::vector<double> refused_took, waited_took;
  std::string first_refusal, first_other;
  std::vector<std::thread> clients;
  for (int i = 0; i < kPins; ++i) {
    clients.emplace_back([&] {
      const double started = files::wait_clock();
      const Json r = send({{"op", "pin"}, {"id", id}});
      const double took = files::wait_clock() - started;
      const std::string error = text_of(r, "error");
      const std::lock_guard lock(mu);
      if (error.find("writes of this daemon wait for it already; try again once they are done") != std::string::npos) {
        refused_took.push_back(took);
        if (first_refusal.empty()) first_refusal = error;
      } else if (error.find("process " + std::to_string(holder.pid()) + " has held") != std::string::npos) {
        waited_took.push_back(took);
      } else if (first_other.empty()) {
        first_other = r.dump() + " after " + std::to_string(took) + " s";
      }
    });
  }
  // The threads while the refused ones are answered and the others wait (however slowly a loaded
  // machine answers them).
  const bool refusals_in = eventually([&] {
    const std::lock_guard lock(mu);
    return static_cast<int>(refused_took.size()) >= kPins - most || !waited_took.empty();
  }, 600.0);
  const int busy = threads();
  for (std::thread& t : clients) t.join();
  EXPECT_TRUE(refusals_in);
  EXPECT_TRUE(first_other.empty()) << first_other;
  EXPECT_EQ(static_cast<int>(refused_took.size() + waited_took.size()), kPins);
  EXPECT_LE(static_cast<int>(waited_took.size()), most);
  EXPECT_GE(static_cast<int>(waited_took.size()), most - 8);
  ASSERT_FALSE(refused_took.empty());
  ASSERT_FALSE(waited_took.empty());
  EXPECT_LT(*std::max_element(refused_took.begin(), refused_took.end()),
            *std::min_element(waited_took.begin(), waited_took.end()))
      << "a refusal waited as long as the writes that waited";
  EXPECT_EQ(first_refusal.rfind("cannot write to " + dir + ": ", 0), 0u) << first_refusal;
  EXPECT_LE(busy, idle + most + 16) << idle << " threads idle";
  EXPECT_EQ(holder.go_on(), 0);
}

// The folder of the memory's lock files cannot be had: it is a regular file, or a mount nothing can
// be written to, while the memory folder itself is writable. Every write answers an error that
// names that folder or its lock file and the cause, and writes nothing.
TEST_F(SharedMemory, AWriteThatCannotHaveItsLockFolderSaysWhichAndWhy) {
  auto d = start();
  const Json first = send({{"op", "remember"}, {"text", words_of("first")}});
  const std::string id = text_of(first, "id");
  ASSERT_FALSE(id.empty()) << first;
  const std::string dir = mem_dir(root_);
  const std::string locks = dir + "/.locks";
  const std::string before = files::read_all(log_of(root_)).data;
  const std::vector<Json> writes = {{{"op", "remember"}, {"text", words_of("second")}},
                                    {{"op", "pin"}, {"id", id}},
                                    {{"op", "erase"}, {"id", id}},
                                    {{"op", "consolidate"}},
                                    {{"op", "edit_core"}, {"text", "Run the linter."}}};
  const auto each_says = [&](const std::string& what) {
    for (const Json& w : writes) {
      const Json r = send(w);
      EXPECT_NE(text_of(r, "error").find(what), std::string::npos) << w << " -> " << r;
    }
    EXPECT_EQ(files::read_all(log_of(root_)).data, before);
  };

  ASSERT_EQ(std::system(("rm -rf '" + locks + "'").c_str()), 0);
  ASSERT_TRUE(files::write_whole(locks, "not a folder"));
  each_says(locks + ", where the lock files of " + dir + " are kept, is not a folder: move it away");
  ASSERT_TRUE(files::remove_file(locks));

  const std::string empty = tmp_.path("empty");
  ASSERT_TRUE(files::make_dirs(empty) && files::make_dirs(locks));
  const ModelessMount mount(empty, locks, ModelessMount::Chmod::ignored, /*read_only=*/true);
  if (!mount.ready()) GTEST_SKIP() << "cannot try a read-only lock folder: " << mount.why_not();
  each_says("cannot make or open the lock file " + locks + "/write.lock: Read-only file system");
}

// A process of this user holds every lock of one project's memory and is stopped. The prompt's
// path of that project waits for none of them: its retrievals answer, and the use lines they could
// not write are written once the locks are free. Another project is not held up at all, and a
// write of the held project answers within its bound, naming the holder.
TEST_F(SharedMemory, ALockHeldByAStoppedProcessHoldsUpNoRetrievalAndNoOtherProject) {
  auto d = start_answering(with_models());
  const std::string other = tmp_.path("other");
  files::make_dirs(other);
  for (const std::string& root : {root_, other}) {
    for (int i = 0; i < 3; ++i) {
      const Json r = send_to(sock_, {{"op", "remember"}, {"text", "The deploy port of service " + std::to_string(i) + " is 80" + std::to_string(i)}}, root);
      ASSERT_TRUE(ok(r)) << r;
    }
  }
  const std::string dir = mem_dir(root_);
  const std::string uses = dir + "/uses.jsonl";
  const auto use_lines = [&] { return lines_of(uses).size(); };
  const size_t uses_before = use_lines();
  struct Held {
    fact_vault::WriteHold hold;
    std::vector<files::LockedFile> files;
  };
  StoppedHolder holder([&] {
    auto held = std::make_optional(Held{fact_vault::WriteHold::take(dir), {}});
    for (const char* name : {"uses.jsonl", "assoc.jsonl", "injected-recent.jsonl", "embeddings.ids"}) {
      auto f = files::LockedFile::open_confined(dir + "/" + name, true);
      if (!f) return std::optional<Held>();
      held->files.push_back(std::move(*f));
    }
    return held;
  });
  ASSERT_TRUE(holder.stopped());

  // Any of these that waited for the stopped process would wait the whole bound of a lock (10 s)
  // at least: together they take a fraction of it.
  const double began = files::wait_clock();
  for (int i = 0; i < 3; ++i) {
    const Json block = send({{"op", "retrieve"}, {"query", "deploy port of service"}});
    EXPECT_NE(text_of(block, "block").find("deploy port"), std::string::npos) << block;
  }
  const std::string retrieved_by = fact_vault::_now();
  const Json elsewhere = send_to(sock_, {{"op", "retrieve"}, {"query", "deploy port of service"}}, other);
  EXPECT_NE(text_of(elsewhere, "block").find("deploy port"), std::string::npos) << elsewhere;
  EXPECT_TRUE(ok(send_to(sock_, {{"op", "remember"}, {"text", "The cache of the other project is memcached."}}, other)));
  EXPECT_LT(files::wait_clock() - began, files::kLockWaitSeconds);
  EXPECT_EQ(use_lines(), uses_before) << "the uses wait for their lock";

  const Json refused = send({{"op", "remember"}, {"text", "The queue is rabbitmq."}});
  EXPECT_NE(text_of(refused, "error").find("kill -CONT " + std::to_string(holder.pid())), std::string::npos)
      << refused;

  EXPECT_EQ(holder.go_on(), 0);
  EXPECT_TRUE(eventually([&] { return use_lines() >= uses_before + 3; })) << "the retrievals' uses are written later";
  // Stamped with the time of the retrievals, not of the writes, which came 20 s later at least.
  const std::vector<Json> uses_now = lines_of(uses);
  for (size_t i = uses_before; i < uses_now.size(); ++i) {
    EXPECT_LE(text_of(uses_now[i], "at"), retrieved_by) << uses_now[i];
  }
}

// Another user can open the memory folder and its log, both readable, and lock them: no write
// waits for that. The locks writers take are files he cannot open at all.
TEST_F(SharedMemory, AnotherUserWhoLocksTheFolderAndTheLogHoldsNoWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto d = start();
  const Json first = send({{"op", "remember"}, {"subject", "cache"}, {"text", "The cache is redis on 6379."}});
  const std::string id = text_of(first, "id");
  ASSERT_FALSE(id.empty()) << first;
  const std::string dir = mem_dir(root_);
  for (const std::string& p : {tmp_.path(), root_, root_ + "/.talvoreen", dir}) ::chmod(p.c_str(), 0755);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const std::string log = log_of(root_);
  ChildProcess other([&] {
    ::close(ready[0]);
    ::close(done[1]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 1;
    for (const char* lock : {"/.locks", "/.locks/write.lock"}) {
      if (::open((dir + lock).c_str(), O_RDONLY) >= 0 || errno != EACCES) return 2;
    }
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    const int file = ::open(log.c_str(), O_RDONLY);
    if (folder < 0 || file < 0) return 3;
    if (::flock(folder, LOCK_EX | LOCK_NB) != 0 || ::flock(file, LOCK_EX | LOCK_NB) != 0) return 4;
    if (::write(ready[1], "1", 1) != 1) return 5;
    char c = 0;
    return ::read(done[0], &c, 1) >= 0 ? 0 : 6;  // holds both until the test is done
  });
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the other user's child ended with " << other.exit_code();
  ::close(ready[0]);

  const Json remembered = send({{"op", "remember"}, {"subject", "cache"}, {"text", "The cache is redis on 6380."}});
  EXPECT_TRUE(ok(remembered)) << remembered;
  const std::string now = text_of(remembered, "id");
  const Json revised = send({{"op", "revise"}, {"id", now}, {"text", "The cache is redis on 6381."}});
  EXPECT_TRUE(ok(revised)) << revised;
  const std::string latest = text_of(revised, "id");
  EXPECT_TRUE(ok(send({{"op", "feedback"}, {"id", latest}, {"verdict", "helpful"}})));
  EXPECT_EQ(send({{"op", "pin"}, {"id", latest}}), Json({{"ok", true}}));
  EXPECT_EQ(send({{"op", "forget"}, {"id", latest}}), Json({{"ok", true}}));
  ::close(done[1]);
  EXPECT_EQ(other.exit_code(), 0);
}

}  // namespace
}  // namespace talvoreen::daemon::test_support
