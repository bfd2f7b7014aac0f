// One project's memory shared by two daemons and other processes, without models:
//   - "rewrites": two daemons over one project, for `seconds` (default 40): 6 writers remember new
//     facts, 2 more remember new versions of 8 subjects, 6 erasers erase facts the writers were
//     told were stored, 4 clients consolidate (each pass a compaction), all alternating between the
//     daemons. Then: acknowledged remembers missing from memory.jsonl, ids written as more than one
//     entry, acknowledged erases whose id is back in it, subjects left with more than one current
//     version, consolidations that failed;
//   - "fresh": trials of two daemons remembering one subject into a project that has no memory yet,
//     at the same instant: trials that ended with two current versions;
//   - "held": the time a remember takes to answer while another user (nobody; root only) locks the
//     memory folder and memory.jsonl, and while a stopped process of this user holds the memory
//     (its lock files and its folder), and what it answers then.
// With --before <recall_daemon> (given more than once, several), each section runs for that
// daemon too, one after the other in the same run. With --beside <recall_daemon> (given more than
// once, several), "rewrites" and "fresh" also run with one daemon of this tree and one of that
// program over the same memory (a user with two installs, one of them not upgraded yet).
// Usage: bench_daemon_shared_memory [--before <recall_daemon>] [--beside <recall_daemon>]
//        [--only rewrites,fresh,held] [seconds] [trials]   (defaults: 40 seconds, 30 trials)
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_bench_support.hpp"

namespace {

using namespace daemon_bench;

constexpr std::array<const char*, 3> kSections = {"rewrites", "fresh", "held"};

Json reply_of(const std::string& sock, const Json& req) {
  try {
    return talvoreen::json::parse(send(sock, req, kLongReply)).value_or(Json());
  } catch (const std::exception&) {
    return Json();
  }
}
bool ok(const Json& r) { return talvoreen::json::get(r, "ok") == true; }
std::string text_of(const Json& r, const char* key) {
  const Json& v = talvoreen::json::get(r, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A fresh folder below /tmp for one run.
std::string fresh_dir(const char* tag) {
  std::string pattern = std::string("/tmp/shared_memory_") + tag + "_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

// Two daemons over their own data roots, under `dir`: of `program`, or the first of `program` and
// the second of `other`.
struct Pair {
  Pair(const std::string& dir, const std::string& program, const std::optional<std::string>& other = std::nullopt)
      : a(dir + "/a", DaemonOptions{false, program, {}}), b(dir + "/b", DaemonOptions{false, other.value_or(program), {}}) {
    a.wait_for(Json{{"op", "ping"}}, "{");
    b.wait_for(Json{{"op", "ping"}}, "{");
  }
  const std::string& sock(int i) const { return i % 2 == 0 ? a.sock() : b.sock(); }
  Daemon a, b;
};

void make_dirs(const std::string& d) { fs::create_directories(d); }

void rewrites(const std::string& label, const std::string& program, int seconds,
              const std::optional<std::string>& other = std::nullopt) {
  const std::string dir = fresh_dir("rewrites");
  make_dirs(dir + "/a");
  make_dirs(dir + "/b");
  const std::string root = dir + "/proj";
  make_dirs(root);
  const std::string log = root + "/.talvoreen/memory/memory.jsonl";
  Pair daemons(dir, program, other);

  std::mutex mu;  // guards the five below
  std::vector<std::string> unerased;  // stored and not erased (yet)
  std::set<std::string> stored, erased;
  int consolidations = 0, consolidations_failed = 0;
  std::string first_failure;  // what the first consolidation that failed answered
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int w = 0; w < 6; ++w) {
    clients.emplace_back([&, w] {
      for (int n = 0; !stop; ++n) {
        const std::string tag = "w" + std::to_string(w) + "n" + std::to_string(n);
        const Json r = reply_of(daemons.sock(w + n), {{"op", "remember"}, {"root", root},
                                                      {"text", "note " + tag + "alpha " + tag + "beta " + tag + "gamma"}});
        if (!ok(r) || text_of(r, "id").empty()) continue;
        const std::lock_guard lock(mu);
        stored.insert(text_of(r, "id"));
        unerased.push_back(text_of(r, "id"));
      }
    });
  }
  // New versions of a few subjects: each must end with one current version.
  constexpr int kSubjects = 8;
  for (int w = 0; w < 2; ++w) {
    clients.emplace_back([&, w] {
      for (int n = 0; !stop; ++n) {
        const std::string subject = "setting " + std::to_string(n % kSubjects);
        reply_of(daemons.sock(w + n), {{"op", "remember"}, {"root", root}, {"subject", subject},
                                       {"text", subject + " is now value " + std::to_string(w) + "x" + std::to_string(n)}});
      }
    });
  }
  for (int e = 0; e < 6; ++e) {
    clients.emplace_back([&, e] {
      std::mt19937 rng(static_cast<unsigned>(e));
      for (int n = 0; !stop; ++n) {
        std::string id;
        {
          const std::lock_guard lock(mu);
          if (unerased.size() > 20) {
            const size_t at = rng() % unerased.size();
            id = unerased[at];
            unerased.erase(unerased.begin() + static_cast<std::ptrdiff_t>(at));
          }
        }
        if (id.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        const Json r = reply_of(daemons.sock(e + n), {{"op", "erase"}, {"root", root}, {"id", id}});
        const std::lock_guard lock(mu);
        if (ok(r)) erased.insert(id);
      }
    });
  }
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; !stop; ++n) {
        const Json r = reply_of(daemons.sock(c + n), {{"op", "consolidate"}, {"root", root}});
        const std::lock_guard lock(mu);
        ++consolidations;
        if (r.is_object() && r.contains("stats")) continue;
        if (consolidations_failed++ == 0) first_failure = r.is_null() ? "no answer" : r.dump();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& t : clients) t.join();

  std::set<std::string> logged, back, retired;
  std::map<std::string, int> written;                 // entry lines per id
  std::map<std::string, std::set<std::string>> versions;  // ids per subject
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto v = talvoreen::json::parse(line);
    if (!v || !v->is_object()) continue;
    if (v->contains("id")) {
      logged.insert(text_of(*v, "id"));
      ++written[text_of(*v, "id")];
      if (!text_of(*v, "subject").empty() && talvoreen::json::get(*v, "valid_to").is_null()) {
        versions[text_of(*v, "subject")].insert(text_of(*v, "id"));
      }
    }
    if (v->contains("invalidate")) retired.insert(text_of(*v, "invalidate"));
    for (const char* key : {"id", "invalidate", "pin", "set_salience", "supersedes"}) {
      if (erased.contains(text_of(*v, key))) back.insert(text_of(*v, key));
    }
  }
  int lost = 0, twice = 0, forked = 0;
  for (const std::string& id : stored) lost += !erased.contains(id) && !logged.contains(id);
  for (const auto& [id, n] : written) twice += n > 1;
  for (const auto& [subject, ids] : versions) {
    int current = 0;
    for (const std::string& id : ids) current += !retired.contains(id);
    forked += current > 1;
  }
  std::printf("%-8s rewrites: %4zu acknowledged remembers, %3d missing from memory.jsonl, %3d ids written twice;"
              " %4zu acknowledged erases, %3zu back; %d of %zu subjects forked; %4d consolidations, %3d failed\n",
              label.c_str(), stored.size(), lost, twice, erased.size(), back.size(), forked, versions.size(),
              consolidations, consolidations_failed);
  if (!first_failure.empty()) std::printf("%-8s   the first that failed answered: %s\n", label.c_str(), first_failure.c_str());
  fs::remove_all(dir);
}

void fresh(const std::string& label, const std::string& program, int trials,
           const std::optional<std::string>& other = std::nullopt) {
  const std::string dir = fresh_dir("fresh");
  make_dirs(dir + "/a");
  make_dirs(dir + "/b");
  Pair daemons(dir, program, other);
  int forked = 0, failed = 0;
  for (int t = 0; t < trials; ++t) {
    const std::string root = dir + "/proj" + std::to_string(t);
    make_dirs(root);
    std::latch go(2);
    std::array<Json, 2> replies;
    std::array<std::thread, 2> writers;
    for (int i = 0; i < 2; ++i) {
      writers[i] = std::thread([&, i] {
        const Json req{{"op", "remember"}, {"root", root}, {"subject", "db port"},
                       {"text", "The database listens on port " + std::to_string(5400 + i)}};
        go.arrive_and_wait();
        replies[i] = reply_of(daemons.sock(i), req);
      });
    }
    for (std::thread& w : writers) w.join();
    failed += !ok(replies[0]) + !ok(replies[1]);
    int current = 0;
    std::ifstream in(root + "/.talvoreen/memory/memory.jsonl");
    std::set<std::string> retired;
    std::vector<std::string> ids;
    for (std::string line; std::getline(in, line);) {
      const auto v = talvoreen::json::parse(line);
      if (!v || !v->is_object()) continue;
      if (v->contains("id") && talvoreen::json::get(*v, "valid_to").is_null()) ids.push_back(text_of(*v, "id"));
      if (v->contains("invalidate")) retired.insert(text_of(*v, "invalidate"));
    }
    for (const std::string& id : ids) current += !retired.contains(id);
    forked += current > 1;
  }
  std::printf("%-8s fresh: %d of %d trials left two current versions; %d remembers failed\n", label.c_str(), forked,
              trials, failed);
  fs::remove_all(dir);
}

// A child that locks the files and folders `paths` (as another user when `as_nobody`), says so
// on `ready` and then stops itself (`stop`) or waits for `done` to close.
pid_t holder(const std::vector<std::string>& paths, bool as_nobody, bool stop, const int (&ready)[2], const int (&done)[2]) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close(ready[0]);
  ::close(done[1]);
  const int ready_fd = ready[1], done_fd = done[0];
  if (as_nobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
  for (const std::string& p : paths) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::flock(fd, LOCK_EX);
  }
  if (::write(ready_fd, "1", 1) != 1) ::_exit(2);
  if (stop) ::raise(SIGSTOP);
  char c = 0;
  if (::read(done_fd, &c, 1) < 0) ::_exit(3);
  ::_exit(0);
}

void held(const std::string& label, const std::string& program) {
  const std::string dir = fresh_dir("held");
  const std::string root = dir + "/proj";
  make_dirs(root);
  Daemon d(dir, DaemonOptions{false, program, {}});
  d.wait_for(Json{{"op", "ping"}}, "{");
  const std::string mem = root + "/.talvoreen/memory";
  reply_of(d.sock(), {{"op", "remember"}, {"root", root}, {"text", "The build uses ninja."}});
  ::chmod(dir.c_str(), 0755);
  ::chmod(root.c_str(), 0755);
  ::chmod((root + "/.talvoreen").c_str(), 0755);
  ::chmod(mem.c_str(), 0755);
  struct Case {
    const char* what;
    bool nobody, stop;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"another user locks the folder and memory.jsonl", true, false, {mem, mem + "/memory.jsonl"}},
      {"a stopped process of this user holds the memory", false, true,
       {mem + "/.locks/write.lock", mem + "/.write.lock", mem + "/.memory.jsonl.lock", mem, mem + "/memory.jsonl"}},
  };
  for (const Case& c : cases) {
    if (c.nobody && ::geteuid() != 0) {
      std::printf("%-8s held: %s: (needs root)\n", label.c_str(), c.what);
      continue;
    }
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
    const pid_t pid = holder(c.paths, c.nobody, c.stop, ready, done);
    ::close(ready[1]);
    ::close(done[0]);
    char ch = 0;
    if (::read(ready[0], &ch, 1) != 1) return;
    // The holder lets go after kHeldFor at most: a remember that waits that long waits as long as
    // it is held.
    constexpr double kHeldFor = 40.0;
    const auto t0 = Clock::now();
    std::atomic<bool> answered{false};
    std::thread letting_go([&] {
      while (!answered && millis_since(t0) < kHeldFor * 1000) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::close(done[1]);
      ::kill(pid, SIGCONT);
    });
    Json r;
    try {
      r = talvoreen::json::parse(send(d.sock(), {{"op", "remember"}, {"root", root}, {"text", std::string("A fact while ") + c.what + "."}},
                                      kHeldFor + 30)).value_or(Json());
    } catch (const std::exception&) {
    }
    const double ms = millis_since(t0);
    answered = true;
    letting_go.join();
    std::string said = r.dump();
    if (said.size() > 240) said = said.substr(0, 240) + "...";
    std::printf("%-8s held: %s: remember answered in %.0f ms%s: %s\n", label.c_str(), c.what, ms,
                ms >= kHeldFor * 1000 ? " (once the holder let go)" : "", said.c_str());
    ::close(ready[0]);
    ::waitpid(pid, nullptr, 0);
  }
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  // --beside is this benchmark's own; the rest are read as every side-by-side benchmark reads them.
  std::vector<std::string> beside;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--beside" && i + 1 < argc) {
      beside.emplace_back(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  const auto args = side_by_side_args(static_cast<int>(rest.size()), rest.data(), kSections);
  if (!args) {
    std::fprintf(stderr, "usage: bench_daemon_shared_memory [--before <recall_daemon>] [--beside <recall_daemon>] [--only rewrites,fresh,held] [seconds] [trials]\n");
    return 2;
  }
  const int seconds = args->plain.size() > 0 ? std::atoi(args->plain[0].c_str()) : 40;
  const int trials = args->plain.size() > 1 ? std::atoi(args->plain[1].c_str()) : 30;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("load %s\n", load_average().c_str());
  for (const auto& [label, program] : args->programs) {
    const std::string name = label.empty() ? "this" : label;
    if (args->runs("rewrites")) rewrites(name, program, seconds);
    if (args->runs("fresh")) fresh(name, program, trials);
    if (args->runs("held")) held(name, program);
  }
  for (size_t i = 0; i < beside.size(); ++i) {
    const std::string name = "this+" + std::to_string(i + 1);
    std::printf("%-8s = this tree's daemon beside %s\n", name.c_str(), beside[i].c_str());
    if (args->runs("rewrites")) rewrites(name, "", seconds, beside[i]);
    if (args->runs("fresh")) fresh(name, "", trials, beside[i]);
  }
  return 0;
}
