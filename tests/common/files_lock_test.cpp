// Locks only this user can take: the private lock file beside each file locked, what is refused
// there, the bounded wait and what it says, and another user who locks what he can open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "support/child_process.hpp"
#include "support/stopped_holder.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::files {
namespace {

using talvoreen::testing::ChildProcess;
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
  std::string lock_of(std::string_view name) const { return join(mem_, lock_file_name(name)); }

  talvoreen::testing::ScopedTempDir tmp_{"locks"};
  const std::string mem_ = tmp_.path("proj/.talvoreen/memory");
};

TEST_F(PrivateLocks, TheLockFileIsMadeForThisUserAlone) {
  ASSERT_TRUE(confined::append_locked(log(), "one\n"));
  const struct stat st = status_of(lock_of("memory.jsonl"));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The file itself is locked nowhere: others may read it, never hold its writers.
  EXPECT_EQ(read_all(log()).data, "one\n");
}

// A lock file that others may open (checked out with a repository, say) is made anew, for this
// user alone; one that is a link, no regular file, or another user's is refused and left as it is.
TEST_F(PrivateLocks, WhatOthersCouldOpenIsMadeAnewAndWhatLeadsElsewhereIsRefused) {
  ASSERT_TRUE(write_whole(lock_of("memory.jsonl"), ""));
  ASSERT_EQ(::chmod(lock_of("memory.jsonl").c_str(), 0666), 0);
  const ino_t planted = status_of(lock_of("memory.jsonl")).st_ino;
  ASSERT_TRUE(confined::append_locked(log(), "one\n"));
  const struct stat made = status_of(lock_of("memory.jsonl"));
  EXPECT_EQ(made.st_mode & 0777, 0600u);
  EXPECT_NE(made.st_ino, planted);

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
