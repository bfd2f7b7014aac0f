// What daemons of earlier versions locked, taken by every write here too: their lock files beside
// the memory files, and the log and the folder themselves. A stopped process of theirs keeps a write
// waiting, and says so; a taker of theirs waits for a hold of ours; a lock file made for a hold
// goes with it; a rewrite's new log is locked before it takes the name; what this process or
// another user holds is not waited for.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/files.hpp"
#include "store/fact_vault.hpp"
#include "store/fact_vault_fixture.hpp"
#include "support/child_process.hpp"
#include "support/stopped_holder.hpp"

namespace talvoreen::fact_vault {
namespace {

using namespace testing;
using talvoreen::testing::ChildProcess;
using talvoreen::testing::StoppedHolder;

class EarlierLocks : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(append_entry(log(), {{"id", "a"}, {"text", "first"}}));
    ASSERT_TRUE(append_uses(log(), {"a"}));
  }
  std::string mem() const { return path("mem"); }
  std::string in_mem(const std::string& name) const { return name.empty() ? mem() : mem() + "/" + name; }
};

// How a daemon of the earlier layout takes a lock file beside the files: made when missing,
// locked, and taken again until the name leads to the file it holds.
int take_as_earlier_layout(const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return -1;
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino) return fd;
    ::close(fd);
  }
  return -1;
}

// How the layout before it locked the shared files and the memory folder: on the file itself.
int lock_itself(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return -1;
  return fd;
}

struct Held {
  const char* name;  // in the memory folder; "" for the folder itself
  bool lock_file;    // a lock file of the earlier layout, else the file or folder itself
  bool log;          // what it guards: the log, else uses.jsonl
};

class EarlierHolder : public EarlierLocks, public ::testing::WithParamInterface<Held> {};

// A stopped process of an earlier version holds one of its locks: a write of what it guards waits
// for it within the write's time, writes nothing, and says which process holds what and that it is
// an earlier version's lock; once the process goes on, the write goes through.
TEST_P(EarlierHolder, AWriteWaitsForWhatAnEarlierVersionHolds) {
  const Held held = GetParam();
  const std::string path = in_mem(held.name);
  StoppedHolder holder([&] {
    const int fd = held.lock_file ? take_as_earlier_layout(path) : lock_itself(path);
    return fd >= 0;
  });
  ASSERT_TRUE(holder.stopped());
  const auto write = [&] { return held.log ? append_entry(log(), {{"id", "b"}, {"text", "second"}}) : append_uses(log(), {"a"}); };
  const std::string before_log = read_file(log()), before_uses = read_file(uses_path(log()));
  {
    const double until = files::wait_clock() + 0.3;
    const files::LockWaitBound bound([&] { return until - files::wait_clock(); });
    errno = 0;
    bool written = false;
    try {
      written = write();
    } catch (const WriteError& e) {
      errno = e.code().value();
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(errno, ETIMEDOUT);
  }
  const std::string why = files::failure_text(ETIMEDOUT);
  EXPECT_NE(why.find("process " + std::to_string(holder.pid()) + " has held " + path +
                     ", which an earlier version of this daemon locks,"),
            std::string::npos)
      << why;
  EXPECT_NE(why.find("is stopped"), std::string::npos) << why;
  EXPECT_EQ(read_file(log()), before_log);
  EXPECT_EQ(read_file(uses_path(log())), before_uses);
  EXPECT_EQ(holder.go_on(), 0);
  EXPECT_TRUE(write());
}

INSTANTIATE_TEST_SUITE_P(Layouts, EarlierHolder,
                         ::testing::Values(Held{".write.lock", true, true}, Held{".memory.jsonl.lock", true, true},
                                           Held{"", false, true}, Held{"memory.jsonl", false, true},
                                           Held{".uses.jsonl.lock", true, false}, Held{"uses.jsonl", false, false}),
                         [](const auto& info) {
                           std::string name = info.param.name[0] ? info.param.name : "folder";
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// A taker of the earlier layout waits while this process holds the memory, and gets in once it
// lets go: its line comes after ours. The lock file made for the hold goes with it.
TEST_F(EarlierLocks, ATakerOfTheEarlierLayoutWaitsForAHoldOfOurs) {
  // The child is forked before the hold is taken: a child forked after it would share the hold's
  // descriptors, and so its locks.
  int go[2], ready[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  ChildProcess earlier([&] {
    ::close(go[1]);
    ::close(ready[0]);
    char c = 0;
    if (::read(go[0], &c, 1) != 1 || ::write(ready[1], "1", 1) != 1) return 2;
    const int w = take_as_earlier_layout(in_mem(".write.lock"));
    const int l = take_as_earlier_layout(in_mem(".memory.jsonl.lock"));
    if (w < 0 || l < 0) return 1;
    const int fd = ::open(log().c_str(), O_WRONLY | O_APPEND);
    const std::string line = "{\"id\": \"theirs\", \"text\": \"written by an earlier version\"}\n";
    return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 3;
  });
  ::close(go[0]);
  ::close(ready[1]);
  std::optional<WriteHold> hold = WriteHold::take(mem());
  ASSERT_TRUE(files::is_file(in_mem(".write.lock"))) << "the earlier layout's lock file is made for the hold";
  ASSERT_EQ(::write(go[1], "1", 1), 1);
  ::close(go[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_TRUE(append_entry(log(), {{"id", "ours"}, {"text", "written under the hold"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(holds_entry(log(), "theirs")) << "the earlier version wrote while we held the memory";
  hold.reset();
  EXPECT_EQ(earlier.exit_code(), 0);
  const std::vector<std::string> lines = lines_of(read_file(log()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("\"ours\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"theirs\""), std::string::npos);
}

// The earlier layout's lock files that a hold made are removed when it ends (so nothing of them
// is left for a commit); those found in place are left, as a daemon of that version may use them.
TEST_F(EarlierLocks, ALockFileMadeForAHoldGoesWithItAndOneFoundStays) {
  for (const char* name : {".write.lock", ".memory.jsonl.lock"}) EXPECT_FALSE(files::exists(in_mem(name))) << name;
  {
    const WriteHold hold = WriteHold::take(mem());
    for (const char* name : {".write.lock", ".memory.jsonl.lock"}) EXPECT_TRUE(files::is_file(in_mem(name))) << name;
  }
  for (const char* name : {".write.lock", ".memory.jsonl.lock"}) EXPECT_FALSE(files::exists(in_mem(name))) << name;

  ASSERT_TRUE(files::write_whole(in_mem(".write.lock"), ""));
  struct stat found {};
  ASSERT_EQ(::stat(in_mem(".write.lock").c_str(), &found), 0);
  ASSERT_TRUE(append_entry(log(), {{"id", "b"}, {"text", "second"}}));
  struct stat after {};
  ASSERT_EQ(::stat(in_mem(".write.lock").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, found.st_ino);
  EXPECT_FALSE(files::exists(in_mem(".memory.jsonl.lock")));
}

// A rewrite of the log under a hold locks the new file before it takes the name, so that the
// layout that locked the log itself never finds it free while the hold lasts.
TEST_F(EarlierLocks, ARewrittenLogIsLockedBeforeItTakesTheName) {
  // A probe of its own (a child forked now would share the hold's descriptors): a flock on a
  // descriptor of its own, which any other holder of the file keeps out.
  const auto free_now = [&] {
    const int fd = ::open(log().c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  };
  {
    const WriteHold hold = WriteHold::take(mem());
    std::optional<files::LockedFile> file = files::LockedFile::open_guarded(log(), false, hold.lock());
    ASSERT_TRUE(file);
    const std::string bytes = read_file(log());
    ASSERT_TRUE(file->replace(bytes + bytes, bytes.size()));
    EXPECT_FALSE(free_now()) << "the new log was free while the hold lasted";
  }
  EXPECT_TRUE(free_now());
}

// What this process holds of the earlier layout (through another of its locks), or what another
// user's process holds, keeps no write waiting: this process's threads take turns on its own lock
// files, and no other user holds a write off.
TEST_F(EarlierLocks, WhatThisProcessOrAnotherUserHoldsIsNotWaitedFor) {
  const int ours = take_as_earlier_layout(in_mem(".write.lock"));
  ASSERT_GE(ours, 0);
  {
    const double until = files::wait_clock() + 5.0;
    const files::LockWaitBound bound([&] { return until - files::wait_clock(); });
    const double started = files::wait_clock();
    EXPECT_TRUE(append_entry(log(), {{"id", "b"}, {"text", "second"}}));
    EXPECT_LT(files::wait_clock() - started, 1.0);
  }
  ::close(ours);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  ChildProcess other([&] {
    ::close(ready[0]);
    ::close(done[1]);
    const int fd = ::open(in_mem(".write.lock").c_str(), O_RDWR);  // opened before it gives up root
    if (fd < 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::flock(fd, LOCK_EX) != 0) return 1;
    if (::write(ready[1], "1", 1) != 1) return 2;
    char c = 0;
    return ::read(done[0], &c, 1) >= 0 ? 0 : 3;
  });
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  {
    const double until = files::wait_clock() + 5.0;
    const files::LockWaitBound bound([&] { return until - files::wait_clock(); });
    const double started = files::wait_clock();
    EXPECT_TRUE(append_entry(log(), {{"id", "c"}, {"text", "third"}}));
    EXPECT_LT(files::wait_clock() - started, 1.0);
  }
  ::close(done[1]);
  ::close(ready[0]);
  EXPECT_EQ(other.exit_code(), 0);
}

}  // namespace
}  // namespace talvoreen::fact_vault
