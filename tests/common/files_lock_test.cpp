// Locks only this user can take: the private lock files in their own folder beside the files
// locked, kept out of commits, mended in place and never replaced, what is refused there, the
// threads of this process served in turn, the bounded wait and what it says, and another user
// who locks what he can open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/modeless_mount.hpp"
#include "support/stopped_holder.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::files {
namespace {

using talvoreen::testing::ChildProcess;
using talvoreen::testing::ModelessMount;
using talvoreen::testing::StoppedHolder;

struct stat status_of(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// A pipe a child and the test talk over: one byte each way, or the end of it.
class Signal {
 public:
  Signal() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Signal() {
    close_read();
    close_write();
  }
  void send(char c) const { EXPECT_EQ(::write(fds_[1], &c, 1), 1); }
  // The next byte, or 0 once the writing end is closed.
  char receive() const {
    char c = 0;
    return ::read(fds_[0], &c, 1) == 1 ? c : 0;
  }
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

class PrivateLocks : public ::testing::Test {
 protected:
  PrivateLocks() { EXPECT_TRUE(make_dirs(mem_)); }
  std::string log() const { return join(mem_, "memory.jsonl"); }
  std::string locks() const { return join(mem_, kLockFolder); }
  std::string lock_of(std::string_view name) const { return join(locks(), lock_file_name(name)); }

  talvoreen::testing::ScopedTempDir tmp_{"locks"};
  const std::string mem_ = tmp_.path("proj/.talvoreen/memory");
};

// Runs a command in a folder; its exit status, and what it printed in `out`.
int run_in(const std::string& dir, const std::string& command, std::string* out = nullptr) {
  const std::string line = "cd '" + dir + "' && " + command + " 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  const int status = ::pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PrivateLocks, TheLockFilesAreThisUsersAloneAndStayOutOfEveryCommit) {
  ASSERT_TRUE(confined::append_locked(log(), "one\n"));
  const struct stat folder = status_of(locks());
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  const struct stat st = status_of(lock_of("memory.jsonl"));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The file itself is locked nowhere: others may read it, never hold its writers.
  EXPECT_EQ(read_all(log()).data, "one\n");

  // A project that commits its memory folder commits no lock file.
  const std::string project = tmp_.path("proj");
  std::string listed;
  ASSERT_EQ(run_in(project, "git init -q . && git add .talvoreen && git ls-files --others --ignored "
                            "--exclude-standard --directory; echo --; git ls-files", &listed), 0);
  EXPECT_NE(listed.find("--\n.talvoreen/memory/memory.jsonl\n"), std::string::npos) << listed;
  EXPECT_EQ(listed.substr(listed.find("--")).find(".locks"), std::string::npos) << listed;
}

// A lock folder or file that others may open (checked out with a repository, or made so by a
// chmod of the whole project) is mended in place, never replaced: whoever holds the file keeps
// holding the one the name leads to. One that is a link, no regular file, or another user's is
// refused and left as it is.
TEST_F(PrivateLocks, WhatOthersCouldOpenIsMendedInPlaceAndWhatLeadsElsewhereIsRefused) {
  ASSERT_TRUE(make_dirs(locks()));
  ASSERT_TRUE(write_whole(lock_of("memory.jsonl"), ""));
  ASSERT_EQ(::chmod(locks().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(lock_of("memory.jsonl").c_str(), 0666), 0);
  const ino_t planted = status_of(lock_of("memory.jsonl")).st_ino;
  ASSERT_TRUE(confined::append_locked(log(), "one\n"));
  EXPECT_EQ(status_of(locks()).st_mode & 0777, 0700u);
  const struct stat mended = status_of(lock_of("memory.jsonl"));
  EXPECT_EQ(mended.st_mode & 0777, 0600u);
  EXPECT_EQ(mended.st_ino, planted);

  const std::string elsewhere = tmp_.path("elsewhere");
  ASSERT_EQ(::symlink(elsewhere.c_str(), lock_of("uses.jsonl").c_str()), 0);
  errno = 0;
  EXPECT_FALSE(confined::append_locked(join(mem_, "uses.jsonl"), "x\n"));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(exists(elsewhere));
  EXPECT_FALSE(exists(join(mem_, "uses.jsonl")));

  ASSERT_TRUE(make_dirs(lock_of("assoc.jsonl")));
  EXPECT_FALSE(confined::append_locked(join(mem_, "assoc.jsonl"), "x\n"));
  EXPECT_EQ(errno, EISDIR);

  // A lock folder that is a link is refused too, and nothing is made where it leads.
  const std::string other = tmp_.path("proj/.talvoreen/other");
  ASSERT_TRUE(make_dirs(other));
  ASSERT_EQ(::symlink(elsewhere.c_str(), join(other, kLockFolder).c_str()), 0);
  EXPECT_FALSE(confined::append_locked(join(other, "memory.jsonl"), "x\n"));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(exists(elsewhere));

  if (::geteuid() == 0) {
    ASSERT_TRUE(write_whole(lock_of("graph.jsonl"), ""));
    ASSERT_EQ(::chmod(lock_of("graph.jsonl").c_str(), 0600), 0);
    ASSERT_EQ(::chown(lock_of("graph.jsonl").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(confined::append_locked(join(mem_, "graph.jsonl"), "x\n"));
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(failure_text(errno).find(lock_of("graph.jsonl") + " belongs to another user"), std::string::npos)
        << failure_text(errno);
  }
}

// A lock file removed or replaced by hand while it is held lets another taker in: the holder
// learns it before it renames, and leaves the file as it is rather than drop what the other
// wrote. Each lock file the name leads to is held by one taker at a time.
TEST_F(PrivateLocks, ARewriteWhoseLockFileWentAwayDoesNotRename) {
  ASSERT_TRUE(confined::append_locked(log(), "one\n"));
  for (const bool replaced : {false, true}) {
    std::optional<LockedFile> first = LockedFile::open_confined(log(), false);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->still_locked());
    const uint64_t read = static_cast<uint64_t>(first->ident()->size);
    if (replaced) {
      ASSERT_TRUE(write_whole(lock_of("memory.jsonl") + ".new", ""));
      ASSERT_EQ(::rename((lock_of("memory.jsonl") + ".new").c_str(), lock_of("memory.jsonl").c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(lock_of("memory.jsonl").c_str()), 0);
    }
    EXPECT_FALSE(first->still_locked());
    // Another process takes the lock file the name leads to now, and appends. (It takes nothing
    // else: the locks of earlier versions that every taker here takes too would keep it out.)
    ChildProcess other([&] {
      const std::optional<Folder> folder = Folder::open(mem_);
      const std::optional<PrivateLock> lock =
          folder ? PrivateLock::take(folder->fd(), mem_, lock_file_name("memory.jsonl"), {}, EarlierLocks{})
                 : std::nullopt;
      return lock && confined::append_whole(log(), "two\n") ? 0 : 1;
    });
    EXPECT_EQ(other.exit_code(), 0);
    errno = 0;
    EXPECT_FALSE(first->replace("rewritten\n", read));
    EXPECT_EQ(errno, ESTALE);
    EXPECT_NE(failure_text(ESTALE).find("its lock file " + lock_of("memory.jsonl") + " was removed or replaced while " +
                                        log() + " was rewritten"),
              std::string::npos)
        << failure_text(ESTALE);
    EXPECT_EQ(read_all(log()).data, "one\ntwo\n") << (replaced ? "replaced" : "removed");
    first.reset();
    ASSERT_TRUE(write_whole(log(), "one\n"));
  }
}

// The threads of this process take a lock in the order they came, each once the one before it
// is done; none is overtaken by a thread that came later.
TEST_F(PrivateLocks, TheThreadsOfThisProcessAreServedInTurn) {
  const std::optional<Folder> folder = Folder::open(mem_);
  ASSERT_TRUE(folder);
  std::optional<PrivateLock> first = PrivateLock::take(folder->fd(), mem_, "turns.lock");
  ASSERT_TRUE(first);
  constexpr int kThreads = 6;
  std::mutex mu;
  std::condition_variable queued;
  int waiting = 0;
  std::vector<int> served;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const double until = wait_clock() + 60.0;
      const LockWaitBound bound([&] { return until - wait_clock(); });
      const std::optional<PrivateLock> mine = PrivateLock::take(folder->fd(), mem_, "turns.lock", [&] {
        const std::lock_guard lock(mu);
        ++waiting;
        queued.notify_all();
      });
      ASSERT_TRUE(mine);
      const std::lock_guard lock(mu);
      served.push_back(i);
    });
    // Each queues before the next one starts.
    std::unique_lock lock(mu);
    queued.wait(lock, [&] { return waiting == i + 1; });
  }
  first.reset();
  for (std::thread& t : threads) t.join();
  std::vector<int> in_order(kThreads);
  std::iota(in_order.begin(), in_order.end(), 0);
  EXPECT_EQ(served, in_order);
}

// Takers in four processes, each opening the lock file itself: whatever mode the file has, only one
// of them holds it at a time. (Threads of one process would be lined up before the file.)
TEST_F(PrivateLocks, OneTakerAtATimeWhateverTheLockFilesMode) {
  ASSERT_TRUE(confined::append_locked(log(), ""));
  ASSERT_EQ(::chmod(lock_of("memory.jsonl").c_str(), 0644), 0);
  struct Shared {
    std::atomic<int> inside{0}, both{0};
  };
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  Shared* shared = new (mem) Shared();
  std::vector<ChildProcess> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        const double until = wait_clock() + 60.0;
        const LockWaitBound bound([&] { return until - wait_clock(); });
        const std::optional<LockedFile> held = LockedFile::open_confined(log(), false);
        if (!held) return 1;
        if (shared->inside.fetch_add(1) != 0) ++shared->both;
        std::this_thread::yield();
        shared->inside.fetch_sub(1);
      }
      return 0;
    });
  }
  for (ChildProcess& t : takers) EXPECT_EQ(t.exit_code(), 0);
  EXPECT_EQ(shared->both.load(), 0);
  ::munmap(mem, sizeof(Shared));
}

// A thread whose turn it is takes the lock after waiting for another process; from then on it
// holds it at its own work, and a thread that may wait for no other process waits its turn behind
// it rather than give up as though it still waited for that process.
TEST_F(PrivateLocks, AHolderThatWaitedForAnotherProcessIsThenWaitedForAsAnyOther) {
  ASSERT_TRUE(confined::append_locked(log(), "one\n"));
  StoppedHolder holder([&] { return LockedFile::open_confined(log(), false); });
  ASSERT_TRUE(holder.stopped());
  std::atomic<bool> first_holds{false}, first_done{false};
  std::thread first([&] {
    const double until = wait_clock() + 60.0;
    const LockWaitBound bound([&] { return until - wait_clock(); });
    std::optional<LockedFile> held = LockedFile::open_confined(log(), false);
    first_holds = held.has_value();
    while (!first_done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first waits for the holder
  EXPECT_EQ(holder.go_on(), 0);
  ASSERT_TRUE(talvoreen::testing::eventually([&] { return first_holds.load(); }));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first_done = true;
  });
  {
    const NoWaitForOthers now_only;
    const double until = wait_clock() + 60.0;
    const LockWaitBound bound([&] { return until - wait_clock(); });
    EXPECT_TRUE(LockedFile::open_confined(log(), false)) << std::strerror(errno);
  }
  release.join();
  first.join();
}

// A wait for a lock another process holds sleeps until the lock is free or the time is up: the
// waiting thread is woken a few times, not every few milliseconds.
TEST_F(PrivateLocks, AWaitForAnotherProcessSleeps) {
  StoppedHolder holder([&] { return LockedFile::open_confined(log(), true); });
  ASSERT_TRUE(holder.stopped());
  const auto switches = [] {
    std::ifstream in("/proc/thread-self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
    return -1L;
  };
  const long before = switches();
  ASSERT_GE(before, 0);
  {
    const double until = wait_clock() + 2.0;
    const LockWaitBound bound([&] { return until - wait_clock(); });
    EXPECT_FALSE(LockedFile::open_confined(log(), true));
    EXPECT_EQ(errno, ETIMEDOUT);
  }
  const long woken = switches() - before;
  EXPECT_LT(woken, 40) << "woken " << woken << " times in a wait of 2 s";
  EXPECT_EQ(holder.go_on(), 0);
}

// The lock folder's .gitignore, removed by hand or by a git clean, is put back by the next lock;
// something else of that name is left as it is.
TEST_F(PrivateLocks, TheLockFoldersGitignoreComesBack) {
  ASSERT_TRUE(confined::append_locked(log(), "one\n"));
  const std::string keep_out = join(locks(), ".gitignore");
  const std::string made = read_all(keep_out).data;
  ASSERT_NE(made.find("\n*\n"), std::string::npos) << made;
  ASSERT_EQ(::unlink(keep_out.c_str()), 0);
  ASSERT_TRUE(confined::append_locked(log(), "two\n"));
  EXPECT_EQ(read_all(keep_out).data, made);
  ASSERT_EQ(::unlink(keep_out.c_str()), 0);
  ASSERT_TRUE(make_dirs(keep_out));
  ASSERT_TRUE(confined::append_locked(log(), "three\n"));
  EXPECT_TRUE(is_dir(keep_out));
}

// A file system that keeps no modes (a Windows drive under WSL, a CIFS share): the lock files stay
// 0777 whatever is asked, or a chmod fails. Neither is a reason to refuse the lock or to make the
// file again: it is taken at once, and still keeps a second taker out.
class ModelessLocks : public PrivateLocks, public ::testing::WithParamInterface<ModelessMount::Chmod> {};

TEST_P(ModelessLocks, TheLockIsTakenAsTheFileSystemKeepsItAndStillExcludes) {
  const std::string source = tmp_.path("source");
  const std::string seen = tmp_.path("seen");
  ASSERT_TRUE(make_dirs(source + "/.talvoreen") && make_dirs(seen));
  const ModelessMount mount(source, seen, GetParam());
  if (!mount.ready()) GTEST_SKIP() << "cannot try a file system that keeps no modes: " << mount.why_not();
  const std::string mem = seen + "/.talvoreen";
  const std::string log = mem + "/memory.jsonl";
  {
    const double until = wait_clock() + 30.0;
    const LockWaitBound bound([&] { return until - wait_clock(); });
    ASSERT_TRUE(confined::append_locked(log, "one\n")) << failure_text(errno);
  }
  const ino_t made = status_of(join(mem, kLockFolder, lock_file_name("memory.jsonl"))).st_ino;
  EXPECT_EQ(status_of(join(mem, kLockFolder)).st_mode & 0777, 0777u) << "the mount shows every mode as 0777";
  ASSERT_TRUE(confined::append_locked(log, "two\n"));
  EXPECT_EQ(status_of(join(mem, kLockFolder, lock_file_name("memory.jsonl"))).st_ino, made) << "never made again";
  EXPECT_EQ(read_all(log).data, "one\ntwo\n");

  StoppedHolder holder([&] { return LockedFile::open_confined(log, false); });
  ASSERT_TRUE(holder.stopped());
  {
    const double until = wait_clock() + 0.3;
    const LockWaitBound bound([&] { return until - wait_clock(); });
    EXPECT_FALSE(LockedFile::open_confined(log, false));
    EXPECT_EQ(errno, ETIMEDOUT);
  }
  EXPECT_EQ(holder.go_on(), 0);
}

INSTANTIATE_TEST_SUITE_P(Chmod, ModelessLocks,
                         ::testing::Values(ModelessMount::Chmod::ignored, ModelessMount::Chmod::refused),
                         [](const auto& info) {
                           return info.param == ModelessMount::Chmod::ignored ? "Ignored" : "Refused";
                         });

// A process of this user that holds a lock and is stopped keeps a writer only as long as the
// writer's bound: the writer then fails, saying which process holds the lock, that it is stopped
// and what to do.
TEST_F(PrivateLocks, AWaitThatRunsOutSaysWhoHoldsTheLock) {
  StoppedHolder holder([&] { return LockedFile::open_confined(log(), true); });
  ASSERT_TRUE(holder.stopped());
  const double until = wait_clock() + 0.3;
  {
    const LockWaitBound bound([&] { return until - wait_clock(); });
    errno = 0;
    EXPECT_FALSE(LockedFile::open_confined(log(), true));
    EXPECT_EQ(errno, ETIMEDOUT);
  }
  const std::string why = failure_text(ETIMEDOUT);
  const std::string pid = std::to_string(holder.pid());
  EXPECT_NE(why.find("process " + pid + " has held " + lock_of("memory.jsonl")), std::string::npos) << why;
  EXPECT_NE(why.find("and is stopped: continue it (kill -CONT " + pid + ") or end it, then try again"),
            std::string::npos)
      << why;
  EXPECT_EQ(holder.go_on(), 0);
  EXPECT_TRUE(LockedFile::open_confined(log(), true));
}

// A lock the system cannot give (no descriptor left) is an error, never a write without a lock.
TEST_F(PrivateLocks, ALockThatCannotBeTakenIsAnError) {
  ASSERT_TRUE(confined::append_locked(log(), "one\n"));
  ChildProcess child([&] {
    // A few descriptors above those open, then every one of them but one in use: the folder
    // opens, its lock file does not.
    int highest = 0;
    for (int fd = 0; fd < 65536; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
    }
    const rlimit few{static_cast<rlim_t>(highest + 16), static_cast<rlim_t>(highest + 16)};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 4;
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    if (errno != EMFILE || taken.size() < 2) return 2;
    ::close(taken.back());
    errno = 0;
    const bool locked = LockedFile::open_confined(log(), true).has_value();
    return locked ? 1 : errno == EMFILE ? 0 : 3;
  });
  EXPECT_EQ(child.exit_code(), 0);
  EXPECT_EQ(read_all(log()).data, "one\n");
}

// Another user may open the memory folder and the log, both readable, and lock them: no writer
// waits for that, and the lock files he cannot open at all.
TEST_F(PrivateLocks, AnotherUserHoldsNoWriter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(confined::append_locked(log(), "one\n"));
  for (const std::string& dir : {tmp_.path(), tmp_.path("proj"), tmp_.path("proj/.talvoreen"), mem_}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << dir;
  }
  ASSERT_EQ(::chmod(log().c_str(), 0644), 0);
  Signal ready, done;
  ChildProcess other([&] {
    ready.close_read();
    done.close_write();
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 1;
    const int lock = ::open(lock_of("memory.jsonl").c_str(), O_RDONLY);
    if (lock >= 0 || errno != EACCES) return 2;
    const int folder = ::open(mem_.c_str(), O_RDONLY | O_DIRECTORY);
    const int file = ::open(log().c_str(), O_RDONLY);
    if (folder < 0 || file < 0) return 3;
    if (::flock(folder, LOCK_EX | LOCK_NB) != 0 || ::flock(file, LOCK_EX | LOCK_NB) != 0) return 4;
    ready.send('1');
    done.receive();  // until the test is done
    return 0;
  });
  ready.close_write();
  done.close_read();
  ASSERT_EQ(ready.receive(), '1') << "the other user's child ended with " << other.exit_code();
  {
    const double until = wait_clock() + 30.0;
    const LockWaitBound bound([&] { return until - wait_clock(); });
    EXPECT_TRUE(confined::append_locked(log(), "two\n"));
  }
  done.close_write();
  EXPECT_EQ(other.exit_code(), 0);
  EXPECT_EQ(read_all(log()).data, "one\ntwo\n");
}

TEST(LockWaitBounds, TheNearerLimitHoldsAndTheOuterComesBack) {
  double outer_left = 5.0, inner_left = 9.0;
  const LockWaitBound outer([&] { return outer_left; });
  EXPECT_EQ(lock_wait_left(wait_clock()), 5.0);
  {
    const LockWaitBound inner([&] { return inner_left; });
    EXPECT_EQ(lock_wait_left(wait_clock()), 5.0);
    inner_left = 1.0;
    EXPECT_EQ(lock_wait_left(wait_clock()), 1.0);
  }
  EXPECT_EQ(lock_wait_left(wait_clock()), 5.0);
  outer_left = -1.0;
  EXPECT_LT(lock_wait_left(wait_clock()), 0.0);
}

}  // namespace
}  // namespace talvoreen::files
