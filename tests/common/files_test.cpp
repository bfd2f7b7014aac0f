/*
 * Exercises the file helpers against a real file system: identity, reads, appends, whole-file
 * replacement, locks, path text and line splitting. Tests that touch the disk share a fixture that
 * holds a temporary folder, so a name such as "f" can be used again in many of them. Failures are
 * brought about by real conditions, such as a tight umask, a file size cap, FIFOs, symbolic links
 * and killed child processes. The helpers also check one another: write_whole sets up most files
 * and read_all reads them back, so a break in either shows up in many tests at once. Umask is
 * state of the whole process, so it is changed only for a scope.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "common/files.hpp"
#include "support/child_process.hpp"
#include "support/file_size_cap.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::files {
namespace {

namespace fs = std::filesystem;

using talvoreen::testing::FileSizeCap;
using talvoreen::testing::ScopedEnv;

// GoogleTest builds a new fixture object for each test, so the temporary folder lasts for one test
// and nothing carries over to the next.
class FilesTest : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return join(dir_, name); }
  // Uses EXPECT, not ASSERT, because a fatal assertion can only return from a void function. After
  // a failed read the test goes on with whatever data came back, and the message carries the
  // errno.
  std::string content(const std::string& p) const {
    const auto r = read_all(p);
    EXPECT_TRUE(r.ok) << p << " errno " << r.err;
    return r.data;
  }
  // The order is whatever the directory iterator gives, so a caller that expects several names
  // must sort them first.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    // The private lock files beside the files locked stay; they are no leftovers.
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (!is_lock_folder(e.path().filename().string())) names.push_back(e.path().filename());
    }
    return names;
  }
  // Follows links, as stat does. The mask drops the file type bits: 0100644 becomes 0644.
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // Must stay above dir_: members are initialised in the order of declaration, and dir_ takes its
  // value from this one.
  const talvoreen::testing::ScopedTempDir tmp_{"files_test"};
  const std::string dir_ = tmp_.path();
};

// n copies of c and a line feed.
std::string line_of(size_t n, char c) {
  std::string s(n, c);
  s.push_back('\n');
  return s;
}

// Sets the process umask for one scope.
class UmaskScope {
 public:
  // umask sets the new mask and returns the old one in one call. The mask belongs to the process,
  // so files made by other threads in this scope are affected too; the destructor puts it back
  // even when an ASSERT leaves the test early.
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(FilesTest, IdentFollowsLinksAndTracksChanges) {
  const auto p = path("log.jsonl");
  EXPECT_FALSE(ident(p));
  ASSERT_TRUE(write_whole(p, "one\n"));
  const auto first = ident(p);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 4);
  EXPECT_NE(first->inode, 0u);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The LL suffix makes the product 64 bits wide whatever the width of time_t; seconds times a
  // billion would not fit in 32.
  EXPECT_EQ(first->mtime_ns, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);

  ASSERT_EQ(::symlink(p.c_str(), path("link").c_str()), 0);
  // Equality covers the whole identity, so this fails if the link itself were examined: its inode
  // and size differ from those of the file.
  EXPECT_EQ(ident(path("link")), first);
  {
    const int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd_ident(fd), first);
    ::close(fd);
    EXPECT_FALSE(fd_ident(-1));
  }

  ASSERT_TRUE(append_whole(p, "two\n"));
  const auto second = ident(p);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size, 8);
  // An append keeps the inode and only grows the file, here from 4 to 8 bytes. The size alone
  // makes the identities differ, even if both writes fall within one tick of the file system
  // clock.
  EXPECT_EQ(second->inode, first->inode);
  EXPECT_NE(second, first);
}

TEST_F(FilesTest, KindTestsFollowLinks) {
  ASSERT_TRUE(write_whole(path("f"), "x"));
  ASSERT_TRUE(make_dirs(path("d")));
  ASSERT_EQ(::symlink(path("d").c_str(), path("ld").c_str()), 0);
  ASSERT_EQ(::symlink(path("gone").c_str(), path("broken").c_str()), 0);
  EXPECT_TRUE(is_file(path("f")));
  EXPECT_FALSE(is_dir(path("f")));
  EXPECT_TRUE(is_dir(path("ld")));
  EXPECT_FALSE(is_file(path("ld")));
  // The link stands in the folder, but its target was never made, and the question is asked of the
  // target.
  EXPECT_FALSE(exists(path("broken")));
  // A path that runs through a regular file cannot be resolved; the answer is a plain false.
  EXPECT_FALSE(is_dir(path("f/sub")));
}

TEST_F(FilesTest, ReadAllTellsMissingFromOtherFailures) {
  // The length is given because a string built from the bare literal would end at the NUL. All 4
  // bytes must come back.
  ASSERT_TRUE(write_whole(path("f"), std::string("a\0b\n", 4)));
  const auto ok = read_all(path("f"));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.data, std::string("a\0b\n", 4));

  const auto none = read_all(path("none"));
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.missing());
  EXPECT_EQ(none.err, ENOENT);

  // Here the system reports ENOTDIR rather than ENOENT, yet missing() must hold: nothing can exist
  // under a regular file.
  const auto under_file = read_all(path("f/x"));
  EXPECT_FALSE(under_file.ok);
  EXPECT_TRUE(under_file.missing());

  // A folder is there but has no bytes to read. Taking it for missing would let a caller treat a
  // wrong path as a file not yet written.
  const auto a_dir = read_all(dir_);
  EXPECT_FALSE(a_dir.ok);
  EXPECT_FALSE(a_dir.missing());
  EXPECT_EQ(a_dir.err, EISDIR);

  if (::geteuid() != 0) {  // root reads through permission bits
    ASSERT_TRUE(write_whole(path("secret"), "s"));
    ASSERT_EQ(::chmod(path("secret").c_str(), 0), 0);
    const auto denied = read_all(path("secret"));
    EXPECT_FALSE(denied.ok);
    EXPECT_FALSE(denied.missing());
    EXPECT_EQ(denied.err, EACCES);
  }
}

TEST_F(FilesTest, ReadFromOffsetAndLimit) {
  ASSERT_TRUE(write_whole(path("f"), "0123456789"));
  // With no max the read runs to the end. A max beyond the end is clipped, so offset 8 with 100
  // gives "89". An offset at the end (10) or past it (50) is a success with no data, not an error.
  const struct {
    uint64_t offset;
    std::optional<uint64_t> max;
    const char* want;
  } cases[] = {
      {0, std::nullopt, "0123456789"}, {4, std::nullopt, "456789"}, {4, 3, "456"},
      {8, 100, "89"},                  {10, std::nullopt, ""},      {50, std::nullopt, ""},
      {0, 0, ""},
  };
  for (const auto& c : cases) {
    const auto r = read_from(path("f"), c.offset, c.max);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.data, c.want) << c.offset;
  }
  EXPECT_TRUE(read_from(path("none"), 3).missing());
}

TEST_F(FilesTest, ReadRegularReadsOnlyRegularFilesAndNeverBlocks) {
  ASSERT_TRUE(write_whole(path("f"), "0123456789"));
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(path("f").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(read_regular(path("f"), 4).data, "0123");
  EXPECT_EQ(read_regular(path("link"), 100).data, "0123456789");
  // Each kind of refusal has its own errno: EINVAL for something that is neither file nor folder,
  // EISDIR for a folder, ENOENT for nothing there. Reading /dev/zero to its end would never
  // finish.
  const struct {
    std::string path;
    int err;
  } refused[] = {
      {path("fifo"), EINVAL}, {"/dev/zero", EINVAL}, {dir_, EISDIR}, {path("none"), ENOENT}};
  for (const auto& c : refused) {
    const auto r = read_regular(c.path, 100);
    EXPECT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
    EXPECT_TRUE(r.data.empty()) << c.path;
  }
}

TEST_F(FilesTest, RegularFileReadsBoundedRangesAndRefusesWhatCouldBlock) {
  ASSERT_TRUE(write_whole(path("f"), "0123456789"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  auto f = RegularFile::open(path("f"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 10u);
  EXPECT_EQ(f->read(7, 100).data, "789");
  EXPECT_EQ(f->read(2, 3).data, "234");
  EXPECT_EQ(f->read(20, 3).data, "");
  // Growth after the size was taken is not read past the count asked for.
  ASSERT_TRUE(append_whole(path("f"), "abc"));
  EXPECT_EQ(f->read(8, 2).data, "89");
  // The size is that of the file now, not the one seen at open: 10 bytes plus the 3 appended.
  EXPECT_EQ(f->size(), 13u);
  // Only the first entry spells out std::pair; the bare braces after it take their type from that
  // one.
  for (const auto& [p, err] : {std::pair{path("fifo"), EINVAL}, {std::string("/dev/zero"), EINVAL},
                               {dir_, EISDIR}, {path("none"), ENOENT}}) {
    // Cleared so that a value left by an earlier call cannot pass for the one open() must set.
    errno = 0;
    EXPECT_FALSE(RegularFile::open(p)) << p;
    EXPECT_EQ(errno, err) << p;
  }
}

TEST_F(FilesTest, RewriteLockedSeesTheCurrentBytesAndReplacesThemWhole) {
  const std::string p = path("sub/cursors.json");
  EXPECT_FALSE(rewrite_locked(p, [](const std::string&) { return std::string("x"); }, 0644, false))
      << "no folder made without make_parents";
  EXPECT_FALSE(fs::exists(path("sub")));
  // With the default arguments the missing folder is made, and the callback gets an empty string
  // for a file that does not exist yet. The bytes go from "" to "a" and then to "ab".
  ASSERT_TRUE(rewrite_locked(p, [](const std::string& cur) { return cur + "a"; }));
  ASSERT_TRUE(rewrite_locked(p, [](const std::string& cur) { return cur + "b"; }));
  EXPECT_EQ(content(p), "ab");
  const auto before = ident(p);
  // Returning nullopt means no change. Comparing identities shows more than comparing bytes would:
  // writing the same bytes again would give a new inode or a new modification time.
  ASSERT_TRUE(rewrite_locked(p, [](const std::string&) { return std::nullopt; }));
  EXPECT_EQ(ident(p), before) << "no new bytes: the file is left as it was";
  // Only the owner's read and write bits are checked, since the others depend on the umask the
  // tests run under.
  EXPECT_EQ(mode_of(p) & 0600, 0600u);
}

// Each round reads a number and writes it back plus one. If two threads ever read the same number,
// one step is lost and the total falls short of 6 * 40 = 240. These are threads of one process, so
// a lock owned by the process as a whole would not keep them apart.
TEST_F(FilesTest, ConcurrentRewritesEachBuildOnTheOthersResult) {
  const std::string p = path("counter");
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(rewrite_locked(p, [](const std::string& cur) {
          // The first round sees no bytes, and std::stoi throws on an empty string.
          return std::to_string((cur.empty() ? 0 : std::stoi(cur)) + 1);
        }));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(content(p), std::to_string(kThreads * kRounds));
  EXPECT_EQ(listing(), std::vector<std::string>{"counter"}) << "no temporary file left";
}

TEST_F(FilesTest, AppendCreatesParentsAndKeepsEarlierLines) {
  const auto p = path("a/b/c/memory.jsonl");
  ASSERT_TRUE(append_whole(p, "{\"n\": 1}\n"));
  ASSERT_TRUE(append_whole(p, "{\"n\": 2}\n"));
  EXPECT_EQ(content(p), "{\"n\": 1}\n{\"n\": 2}\n");
  EXPECT_TRUE(is_dir(path("a/b/c")));
}

TEST_F(FilesTest, AppendWithoutMakingParentsFailsOnMissingFolder) {
  errno = 0;
  // The last argument turns off the making of parent folders, so the open itself fails and its
  // ENOENT must reach the caller.
  EXPECT_FALSE(append_whole(path("nope/x.jsonl"), "x\n", 0644, false));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(exists(path("nope")));
}

TEST_F(FilesTest, AppendModeIsTheGivenBitsLessUmask) {
  // The bits asked for by default are 0644: a umask of 077 leaves 0600, and a umask of 0 still
  // gives 0644, not 0666.
  const struct {
    mode_t umask;
    mode_t want;
  } cases[] = {{022, 0644}, {077, 0600}, {0, 0644}};
  for (const auto& c : cases) {
    const UmaskScope scope(c.umask);
    // A mode is set only when a file is created, so each case needs a new name. The number is
    // printed in decimal: 022 gives "mode-18.jsonl".
    const auto p = path("mode-" + std::to_string(c.umask) + ".jsonl");
    ASSERT_TRUE(append_whole(p, "x\n"));
    EXPECT_EQ(mode_of(p), c.want) << std::oct << c.umask;
  }
}

TEST_F(FilesTest, AppendUnderARegularFileFailsAndLeavesItAlone) {
  ASSERT_TRUE(write_whole(path("blocker"), "keep"));
  errno = 0;
  EXPECT_FALSE(append_whole(path("blocker/memory.jsonl"), "x\n"));
  EXPECT_NE(errno, 0);
  // One level deeper, the append first has to make a folder under the regular file, so this fails
  // on a different step than the call above.
  EXPECT_FALSE(append_whole(path("blocker/deeper/memory.jsonl"), "x\n"));
  EXPECT_EQ(content(path("blocker")), "keep");
}

TEST_F(FilesTest, ConcurrentAppendsLeaveWholeLines) {
  const auto p = path("log.jsonl");
  std::mutex write_lock;  // the caller's lock around each append
  std::atomic<int> failures{0};
  auto worker = [&](char tag) {
    for (int i = 0; i < 1000; ++i) {
      std::string line(40, tag);
      line += ' ';
      line += std::to_string(i);
      line += '\n';
      const std::lock_guard guard(write_lock);
      if (!append_whole(p, line)) ++failures;
    }
  };
  std::thread a(worker, 'a'), b(worker, 'b');
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  // Must outlive lines, whose elements are views into this string.
  const std::string data = content(p);
  const auto lines = split_lines_lf(data);
  ASSERT_EQ(lines.size(), 2000u);
  // The back reference asks for the first letter 39 more times, so a line with bytes of both
  // threads does not match. The number runs from 0 to 999.
  const std::regex whole("([ab])\\1{39} [0-9]{1,3}");
  int next[2] = {0, 0};
  for (const auto line : lines) {
    ASSERT_TRUE(std::regex_match(line.begin(), line.end(), whole)) << line;
    // Each thread's lines stay in its own order.
    const int who = line[0] - 'a';
    // The number starts at index 41, after 40 letters and a space. Each thread's numbers must come
    // as 0, 1, 2 and so on, which catches a lost, doubled or reordered line.
    EXPECT_EQ(std::stoi(std::string(line.substr(41))), next[who]++);
  }
}

TEST_F(FilesTest, ShortWriteIsCutBackSoTheNextLineIsWhole) {
  const auto p = path("log.jsonl");
  const std::string first = "{\"id\": \"first\"}\n";
  ASSERT_TRUE(append_whole(p, first));
  {
    // Room for a few more bytes only: the write lands in part, then fails with EFBIG.
    const FileSizeCap cap(first.size() + 5);
    errno = 0;
    EXPECT_FALSE(append_whole(p, line_of(100, 'x')));
    // The cut back happens after the failed write, and must not replace the errno that explains
    // the failure.
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(content(p), first);
  }
  {
    // No room at all: the first write already fails; nothing changes.
    const FileSizeCap cap(first.size());
    EXPECT_FALSE(append_whole(p, "{\"id\": \"x\"}\n"));
    EXPECT_EQ(content(p), first);
  }
  ASSERT_TRUE(append_whole(p, "{\"id\": \"second\"}\n"));
  EXPECT_EQ(content(p), first + "{\"id\": \"second\"}\n");
}

TEST_F(FilesTest, WriteWholeTruncatesAndCreatesWithUmask) {
  const UmaskScope scope(022);
  const auto p = path("f");
  ASSERT_TRUE(write_whole(p, "a long first version\n"));
  // Shorter than the first version on purpose: without truncation, the tail of the old 21 bytes
  // would still follow these 6.
  ASSERT_TRUE(write_whole(p, "short\n"));
  EXPECT_EQ(content(p), "short\n");
  EXPECT_EQ(mode_of(p), 0644);
  // Unlike append_whole with its defaults, write_whole does not make the folder.
  EXPECT_FALSE(write_whole(path("missing/f"), "x"));
}

// Runs `write` on a thread and gives it generous time; one that is still blocked (in a FIFO's
// open or read) is woken by a reader and writer of the FIFO, so the test fails instead of hanging.
bool returns_without_waiting(const std::function<bool()>& write, const std::string& fifo) {
  // The future tells when the call has returned, which a bare thread cannot do with a time limit.
  std::packaged_task<bool()> task(write);
  std::future<bool> done = task.get_future();
  std::thread runner(std::move(task));
  const bool in_time = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!in_time) {
    // Opening with O_RDWR supplies both ends of the FIFO at once, which releases an open waiting
    // for either. The descriptor has to stay open until the task is done, so it is closed only
    // after the wait.
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    done.wait();
    if (fd >= 0) ::close(fd);
  }
  // Joined before get(), which throws again whatever the task threw; leaving with a joinable
  // thread would end the whole process.
  runner.join();
  // Being quick is not enough: the write must also have been refused.
  EXPECT_FALSE(done.get()) << "a write into what is no regular file of its own succeeded";
  return in_time;
}

// What stands where a writer is told to write: a link to someone's file, a dangling link whose
// target must not come into being, a FIFO that would block.
TEST_F(FilesTest, WritersNeverFollowALinkNorWaitOnAFifoAtTheFile) {
  const std::string target = path("precious");
  ASSERT_TRUE(write_whole(target, "keep me\n"));
  const std::string nowhere = path("made-through-a-link");
  ASSERT_EQ(::symlink(target.c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(nowhere.c_str(), path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

  // Each entry reduces one way of writing to a bool that is true on success. The LockedFile and
  // FileLock objects are temporaries, so a lock wrongly gained would be given up before the next
  // case runs.
  const struct {
    const char* name;
    std::function<bool(const std::string&)> write;
  } writers[] = {
      {"write_whole", [](const std::string& p) { return write_whole(p, "1"); }},
      {"append_whole", [](const std::string& p) { return append_whole(p, "x\n"); }},
      {"append_locked", [](const std::string& p) { return append_locked(p, "x\n"); }},
      {"rewrite_locked",
       [](const std::string& p) {
         return rewrite_locked(p, [](const std::string&) { return std::string("{}"); });
       }},
      {"truncate_to", [](const std::string& p) { return truncate_to(p, 0); }},
      {"LockedFile", [](const std::string& p) { return LockedFile::open(p, true).has_value(); }},
      {"FileLock", [](const std::string& p) { return FileLock(p).try_lock(); }},
  };
  for (const auto& w : writers) {
    for (const char* planted : {"link", "dangling", "fifo"}) {
      SCOPED_TRACE(std::string(w.name) + " at a " + planted);
      const std::string p = path(planted);
      EXPECT_TRUE(returns_without_waiting([&] { return w.write(p); }, path("fifo")));
    }
  }
  EXPECT_EQ(content(target), "keep me\n");
  // symlink_status looks at the name itself without following it, so this holds only if nothing at
  // all was made there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
  // A writer that put a new file in place of the link would leave the target's bytes intact; only
  // these checks on the planted names would notice.
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_TRUE(fs::is_symlink(path("dangling")));
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
}

TEST_F(FilesTest, ReplaceAtomicallyLeavesOnlyTheTarget) {
  const UmaskScope scope(022);
  const auto p = path("memory.jsonl");
  ASSERT_TRUE(write_whole(p, "old\n"));
  ASSERT_TRUE(replace_atomically(p, "new\n"));
  EXPECT_EQ(content(p), "new\n");
  EXPECT_EQ(mode_of(p), 0644);
  EXPECT_EQ(listing(), std::vector<std::string>{"memory.jsonl"});
}

TEST_F(FilesTest, ReplaceAtomicallyOverwritesALeftoverNamedTemporary) {
  const UmaskScope scope(022);
  const auto p = path("memory.jsonl");
  const auto tmp = p + ".compact.tmp";
  // Longer than the new content, so that a temporary opened without truncation would leave a tail
  // in the result.
  ASSERT_TRUE(write_whole(tmp, "leftover from a stopped run, longer than the new content\n"));
  // The leftover's narrower mode must not reach the target through the rename, which is why 0644
  // is expected below.
  ASSERT_EQ(::chmod(tmp.c_str(), 0600), 0);
  ASSERT_TRUE(replace_atomically(p, "new\n", tmp));
  EXPECT_EQ(content(p), "new\n");
  EXPECT_EQ(mode_of(p), 0644);
  EXPECT_FALSE(exists(tmp));
}

TEST_F(FilesTest, ReplaceAtomicallyDoesNotWriteThroughALinkAtTheTemporaryName) {
  const auto p = path("memory.jsonl");
  const auto tmp = p + ".compact.tmp";
  ASSERT_TRUE(write_whole(path("elsewhere"), "precious\n"));
  // A plain open of this name would write into "elsewhere", and the rename would then move the
  // link to p. Reading p would still give the new bytes, so the check on "elsewhere" is the one
  // that counts.
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), tmp.c_str()), 0);
  ASSERT_TRUE(replace_atomically(p, "new\n", tmp));
  EXPECT_EQ(content(p), "new\n");
  EXPECT_EQ(content(path("elsewhere")), "precious\n");
}

TEST_F(FilesTest, FailedReplaceLeavesTheTargetUntouched) {
  const auto p = path("memory.jsonl");
  const std::string old = line_of(64, 'o');
  ASSERT_TRUE(write_whole(p, old));
  const auto before = ident(p);

  // The temporary file cannot be created.
  EXPECT_FALSE(replace_atomically(p, "new\n", path("no-such-dir/x.tmp")));
  {
    // The temporary file cannot be written in full.
    const FileSizeCap cap(16);
    errno = 0;
    EXPECT_FALSE(replace_atomically(p, std::string(1000, 'n')));
    EXPECT_EQ(errno, EFBIG);
  }
  EXPECT_EQ(content(p), old);
  EXPECT_EQ(ident(p), before);
  EXPECT_EQ(listing(), std::vector<std::string>{"memory.jsonl"});  // no temporary left behind
}

TEST_F(FilesTest, FailedRenameRemovesTheTemporary) {
  // A file cannot be renamed over a folder. By then the temporary has been written, so this
  // reaches the cleanup after a late failure rather than an early refusal.
  ASSERT_TRUE(make_dirs(path("target-is-a-dir/inside")));
  const auto tmp = path("t.tmp");
  EXPECT_FALSE(replace_atomically(path("target-is-a-dir"), "x", tmp));
  EXPECT_FALSE(exists(tmp));
  EXPECT_TRUE(is_dir(path("target-is-a-dir/inside")));
}

TEST(UniqueTmpPath, NamesBesideThePathAndNeverRepeats) {
  // The form is path, tag, process id, number, "tmp". The process id tells whose temporary it is;
  // the number tells apart those of one process.
  const std::regex form("/d/memory\\.jsonl\\.compact\\." + std::to_string(::getpid()) +
                        "\\.[0-9]+\\.tmp");
  const auto a = unique_tmp_path("/d/memory.jsonl", "compact");
  const auto b = unique_tmp_path("/d/memory.jsonl", "compact");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
  // Without a tag, "tmp" is used. rfind with position 0 matches at the start only.
  EXPECT_EQ(unique_tmp_path("f").rfind("f.tmp.", 0), 0u);
}

TEST_F(FilesTest, ReplacingAFileRemovesTheTemporariesOfItsKilledWriters) {
  const auto p = path("memory.md");
  // A writer killed between its temporary file and its rename.
  talvoreen::testing::ChildProcess killed([&] {
    // The name is made inside the child, so it carries the child's process id and not that of the
    // test.
    write_whole(unique_tmp_path(p, "erase"), "half");
    ::raise(SIGKILL);
    return 0;
  });
  // -1 stands for a child that did not exit by itself. Asking here also makes sure it is gone
  // before the replacement looks for dead writers.
  ASSERT_EQ(killed.exit_code(), -1);
  const std::string mine = unique_tmp_path(p, "erase");          // this process's: a live writer
  // Built by hand in the form of unique_tmp_path, because only the running process's own id can be
  // had from that function.
  const std::string parent = p + ".tmp." + std::to_string(::getppid()) + ".0.tmp";  // alive
  ASSERT_TRUE(write_whole(mine, "x"));
  ASSERT_TRUE(write_whole(parent, "x"));
  // Near misses: no process id, a tag without numbers, one number where two are needed, another
  // file's temporary, and a name that merely begins with "memory.md".
  for (const char* other : {"memory.md.tmp", "memory.md.x.tmp", "memory.md.tmp.12.tmp",
                            "other.md.tmp.1.0.tmp", "memory.mdx.tmp.1.0.tmp"}) {
    ASSERT_TRUE(write_whole(path(other), "x"));  // not the form of a temporary of memory.md
  }
  // The killed child's temporary, the two of live processes and the five near misses; the target
  // does not exist yet. Afterwards there are 8 again, one gone and the target added, so the names
  // have to be compared and not just the count.
  ASSERT_EQ(listing().size(), 8u);

  ASSERT_TRUE(replace_atomically(p, "view\n"));
  std::vector<std::string> left = listing();
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {basename(mine), basename(parent), "memory.md",
                                   "memory.md.tmp", "memory.md.tmp.12.tmp", "memory.md.x.tmp",
                                   "memory.mdx.tmp.1.0.tmp", "other.md.tmp.1.0.tmp"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

TEST_F(FilesTest, MakeDirsLikeMkdirP) {
  EXPECT_TRUE(make_dirs(path("x/y/z")));
  EXPECT_TRUE(is_dir(path("x/y/z")));
  EXPECT_TRUE(make_dirs(path("x/y/z")));     // already there
  EXPECT_TRUE(make_dirs(path("x/y/w/")));    // trailing separator
  EXPECT_TRUE(make_dirs(path("x/../v/u")));  // ".." through an existing folder
  EXPECT_TRUE(is_dir(path("v/u")));
  ASSERT_TRUE(write_whole(path("file"), "x"));
  // The name being taken already is a success only when a folder holds it.
  EXPECT_FALSE(make_dirs(path("file")));
  EXPECT_FALSE(make_dirs(path("file/sub")));
  EXPECT_FALSE(make_dirs(""));
}

TEST_F(FilesTest, RemoveAndTruncate) {
  const auto p = path("f");
  ASSERT_TRUE(write_whole(p, "0123456789"));
  EXPECT_TRUE(truncate_to(p, 4));
  EXPECT_EQ(content(p), "0123");
  EXPECT_TRUE(remove_file(p));
  EXPECT_FALSE(exists(p));
  EXPECT_TRUE(remove_file(p));  // already gone
  // Truncating does not create the file, whereas removing one already gone succeeds, since the
  // wanted state is reached.
  EXPECT_FALSE(truncate_to(p, 0));
  EXPECT_FALSE(remove_file(dir_));  // a folder is not a file
}

TEST(Join, StandardJoiningRules) {
  // An absolute second part drops the first, an empty second part leaves a trailing separator, and
  // an empty first part adds none.
  const struct {
    const char *a, *b, *want;
  } cases[] = {
      {"/p", "x", "/p/x"},   {"/p/", "x", "/p/x"}, {"", "x", "x"},
      {"/p", "/abs", "/abs"}, {"/p", "", "/p/"},   {"/p/", "", "/p/"},
      {"", "", ""},          {"a", "..", "a/.."},  {"//", "x", "//x"},
  };
  for (const auto& c : cases) EXPECT_EQ(join(c.a, c.b), c.want) << c.a << " + " << c.b;
  EXPECT_EQ(join("/p", ".talvoreen", "memory"), "/p/.talvoreen/memory");
  EXPECT_EQ(join("", ".talvoreen", "memory"), ".talvoreen/memory");
  // The parts are joined from left to right: the empty one turns "/p/workspaces" into
  // "/p/workspaces/", and "memory" then needs no further separator.
  EXPECT_EQ(join("/p/", "workspaces", "", "memory"), "/p/workspaces/memory");
  // "/p/x" is dropped when "/q" comes, and "y" is joined to what is left.
  EXPECT_EQ(join("/p", "x", "/q", "y"), "/q/y");
}

TEST(Dirname, TextBeforeTheLastSeparator) {
  // The base is whatever follows the last separator, so "/a/b/" has an empty one, unlike with the
  // shell tools of these names. Separators at the end of the folder part are taken off ("a//b"
  // gives "a") unless it consists of nothing else ("//a" gives "//").
  const struct {
    const char *in, *dir, *base;
  } cases[] = {
      {"/a/b", "/a", "b"},
      {"/a/b/", "/a/b", ""},
      {"/a", "/", "a"},
      {"a", "", "a"},
      {"", "", ""},
      {"//a", "//", "a"},
      {"/", "/", ""},
      {"a//b", "a", "b"},
      {"a/b//c", "a/b", "c"},
      {"/p/.talvoreen/memory/memory.jsonl", "/p/.talvoreen/memory", "memory.jsonl"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dirname(c.in), c.dir) << c.in;
    EXPECT_EQ(basename(c.in), c.base) << c.in;
  }
}

TEST(HomeDir, FromEnvironmentThenPasswordDatabase) {
  {
    const ScopedEnv home("HOME", "/home/someone/");
    EXPECT_EQ(home_dir(), "/home/someone");
  }
  {
    // Set but empty is not the same as unset: it gives the root and does not fall back on the
    // password database.
    const ScopedEnv home("HOME", "");
    EXPECT_EQ(home_dir(), "/");
  }
  {
    const ScopedEnv home("HOME", std::nullopt);
    const auto h = home_dir();
    // What comes back depends on the account running the test, so only its form can be checked.
    EXPECT_FALSE(h.empty());
    EXPECT_TRUE(h == "~" || h.front() == '/') << h;
  }
}

struct SplitCase {
  std::string_view in;
  std::vector<std::string> want;
};

// Takes the splitter as a function pointer, so that both kinds share one loop. The views it
// returns are copied into strings to compare them with the expected ones.
void expect_splits(std::vector<std::string_view> (*split)(std::string_view),
                   std::initializer_list<SplitCase> cases) {
  for (const auto& c : cases) {
    const auto got = split(c.in);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want) << c.in;
  }
}

TEST(SplitLines, LineFeedOnly) {
  // A line feed ends a line rather than separating two, so "a\n" is one line and "" is none. One
  // CR before the end is dropped, even on a last line without a line feed: "\r" gives one empty
  // line.
  expect_splits(split_lines_lf, {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},  // one CR only
      {"a\rb\n", {"a\rb"}},  // a lone CR is no line end here
      {"\r", {""}},
      {std::string_view("x\0y\n", 4), {std::string("x\0y", 3)}},
  });
}

TEST(SplitLines, UniversalNewlines) {
  // CR LF counts as one end, but LF CR as two, hence two empty lines for "\n\r". The literals with
  // \x0b and \x85 are split because a hex escape would take in the letter b or c after it.
  expect_splits(split_lines_universal, {
      {"", {}},
      {"a", {"a"}},
      {"a\nb\r\nc\rd", {"a", "b", "c", "d"}},
      {"a\r\n", {"a"}},
      {"a\r", {"a"}},
      {"\r\r", {"", ""}},
      {"\r\n\r\n", {"", ""}},
      {"\n\r", {"", ""}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\x0b" "b\xc2\x85" "c", {"a\x0b" "b\xc2\x85" "c"}},  // only LF and CR end lines
  });
}

TEST_F(FilesTest, FileLockExcludesOtherHoldersUntilReleased) {
  // With nothing masked, the 0600 checked below can only come from the mode the lock asks for.
  const UmaskScope scope(0);
  const auto p = path("daemon.lock");
  FileLock first(p);
  ASSERT_TRUE(first.lock());
  EXPECT_TRUE(first.held());
  EXPECT_EQ(mode_of(p), 0600);

  // A second object in the same process and thread must be refused as well, so the lock belongs to
  // the object and not to the process.
  FileLock second(p);
  EXPECT_FALSE(second.try_lock());
  EXPECT_FALSE(second.held());

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    FileLock third(p);
    if (third.lock()) acquired = true;
  });
  // Gives the waiter time to reach lock(), where it has to stay until first lets go.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired);
  first.unlock();
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_FALSE(first.held());
  // third was released when its thread's function ended, so the lock is free again. A refused try
  // leaves the object fit for another.
  EXPECT_TRUE(second.try_lock());
}

TEST_F(FilesTest, SharedLocksCoexistButExcludeAnExclusiveOne) {
  const auto p = path("shared.lock");
  // The second argument chooses exclusive (true) or shared (false).
  FileLock r1(p, false), r2(p, false), w(p, true);
  ASSERT_TRUE(r1.try_lock());
  EXPECT_TRUE(r2.try_lock());
  EXPECT_FALSE(w.try_lock());
  r1.unlock();
  r2.unlock();
  EXPECT_TRUE(w.try_lock());
}

TEST_F(FilesTest, FileLockReleasesOnScopeExitAndFailsWithoutItsFolder) {
  const auto p = path("scoped.lock");
  { FileLock held(p); ASSERT_TRUE(held.lock()); }
  FileLock again(p);
  EXPECT_TRUE(again.try_lock());
  // The lock does not make the folder it would lie in; both the result and held() must say that
  // nothing was gained.
  FileLock nowhere(path("missing/x.lock"));
  EXPECT_FALSE(nowhere.lock());
  EXPECT_FALSE(nowhere.held());
}

TEST_F(FilesTest, AFolderIsLockedAsItselfWithNothingAddedToIt) {
  const auto dir = path("models");
  ASSERT_TRUE(make_dirs(dir));
  FileLock first(dir), second(dir);
  ASSERT_TRUE(first.lock());
  EXPECT_FALSE(second.try_lock());
  first.unlock();
  EXPECT_TRUE(second.try_lock());
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  // A models folder moved elsewhere and linked back is still locked as that folder.
  second.unlock();
  ASSERT_EQ(::symlink(dir.c_str(), path("linked-models").c_str()), 0);
  // A link to a folder is followed, while a link to a file is refused. Both names must lead to the
  // same lock, or two users of one folder would not see each other.
  FileLock through_link(path("linked-models"));
  ASSERT_TRUE(through_link.try_lock());
  EXPECT_FALSE(FileLock(dir).try_lock());
}

TEST_F(FilesTest, LockedAppendStartsOnAFreshLineAfterATornOne) {
  const auto p = path("torn.jsonl");
  talvoreen::testing::write_file(p, "{\"a\": 1}\n{\"b\": 2, \"tex");  // a writer killed in mid-line
  ASSERT_TRUE(append_locked(p, "{\"c\": 3}\n"));
  // The torn text stays as a line of its own, closed by an added line feed; otherwise the new
  // record would be joined to it and both would be unreadable.
  EXPECT_EQ(content(p), "{\"a\": 1}\n{\"b\": 2, \"tex\n{\"c\": 3}\n");
  ASSERT_TRUE(append_locked(p, "{\"d\": 4}\n"));  // no extra break after a whole line
  EXPECT_EQ(content(p), "{\"a\": 1}\n{\"b\": 2, \"tex\n{\"c\": 3}\n{\"d\": 4}\n");
}

TEST_F(FilesTest, LockedFileWithoutCreateReportsAMissingFile) {
  errno = 0;
  EXPECT_FALSE(LockedFile::open(path("none.jsonl"), false).has_value());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(exists(path("none.jsonl")));
  // With create set, the missing folder is made along with the file.
  auto made = LockedFile::open(path("sub/new.jsonl"), true);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->ident()->size, 0);
}

// Writers in several processes append while another process keeps rewriting the file through a
// temporary file and a rename, holding the lock from its read to the rename: no line is lost or
// doubled, however the appends and renames interleave.
TEST_F(FilesTest, LockedAppendsSurviveRewritesByOtherProcesses) {
  const auto p = path("shared.jsonl");
  constexpr int kWriters = 4;
  constexpr int kLines = 300;
  std::vector<talvoreen::testing::ChildProcess> kids;
  for (int w = 0; w < kWriters; ++w) {
    kids.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        // A failed expectation inside a child would not reach the parent's test result, so the
        // children report through their exit codes.
        if (!append_locked(p, "w" + std::to_string(w) + "-" + std::to_string(i) + "\n")) return 1;
      }
      return 0;
    });
  }
  talvoreen::testing::ChildProcess rewriter([&] {
    for (int round = 0; round < 200; ++round) {
      // Opened with create because the rewriter may run before the first append. held has to live
      // until after the rename: an append landing between the read and the rename would be missing
      // from the bytes put in place.
      auto held = LockedFile::open(p, true);
      if (!held) return 1;
      const auto r = read_all(p);
      if (!r.ok || !replace_atomically(p, r.data)) return 2;
    }
    return 0;
  });
  for (auto& k : kids) EXPECT_EQ(k.exit_code(), 0);
  EXPECT_EQ(rewriter.exit_code(), 0);
  std::map<std::string, int> seen;
  const std::string data = content(p);
  for (const auto line : split_lines_lf(data)) ++seen[std::string(line)];
  // 4 * 300 = 1200 different lines. A lost line lowers the number, and a torn one raises it by
  // adding a text nobody wrote.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLines));
  for (const auto& [line, n] : seen) EXPECT_EQ(n, 1) << line;
}

// A writer killed at random moments in the middle of large appends never makes a later line
// unreadable: every line the survivor appended afterwards is whole.
TEST_F(FilesTest, AppendsAfterAKilledWriterStayWhole) {
  const auto p = path("killed.jsonl");
  // One MiB per line makes it likely that the kill lands in the middle of a write.
  const std::string big(1 << 20, 'x');
  for (int round = 0; round < 5; ++round) {
    // The return type is written out because a lambda without a return statement would otherwise
    // give void.
    talvoreen::testing::ChildProcess writer([&]() -> int {
      for (;;) append_locked(p, big + "\n");
    });
    ::usleep(2000 + round * 3000);
    writer.kill();
    // The writer must be gone before the append below, which would otherwise compete with it for
    // the lock and the end of the file.
    writer.wait();
    ASSERT_TRUE(append_locked(p, "ok" + std::to_string(round) + "\n"));
  }
  int oks = 0;
  const std::string data = content(p);
  for (const auto line : split_lines_lf(data)) {
    // A torn run of x with the next record stuck to it starts with x, so it fails the check in the
    // else branch and is also missing from the count.
    if (line.starts_with("ok")) ++oks;
    else EXPECT_EQ(line.find_first_not_of('x'), std::string_view::npos);
  }
  EXPECT_EQ(oks, 5);
}

// Every line with its end flag, as the stream hands them out.
std::vector<std::pair<std::string, bool>> stream_lines(LineStream& stream) {
  // The bytes are copied because the next call may reuse what a line points to. The loop also ends
  // on a read error, so a caller that cares must ask error() afterwards.
  std::vector<std::pair<std::string, bool>> out;
  while (const auto line = stream.next()) out.emplace_back(std::string(line->bytes), line->ended);
  return out;
}

TEST_F(FilesTest, LineStreamSplitsAtLineFeedsOnlyFromAnyOffset) {
  // U+2028 is a line separator in Unicode but must not end a line here. The CR stays part of the
  // line, unlike with split_lines_lf.
  const std::string data = "one\r\ntwo\u2028still two\n\nlast";
  ASSERT_TRUE(write_whole(path("f"), data));
  const std::vector<std::pair<std::string, bool>> all = {
      {"one\r", true}, {"two\u2028still two", true}, {"", true}, {"last", false}};
  auto stream = LineStream::open(path("f"));
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream_lines(*stream), all);
  EXPECT_EQ(stream->error(), 0);

  // "one\r\n" takes 5 bytes, so offset 5 is the start of the second line.
  auto from_two = LineStream::open(path("f"), 5);
  EXPECT_EQ(stream_lines(*from_two), std::vector(all.begin() + 1, all.end()));
  // An offset inside a line yields the rest of that line; the stream does not skip ahead to the
  // next start.
  auto inside = LineStream::open(path("f"), 2);
  EXPECT_EQ(stream_lines(*inside)[0], (std::pair<std::string, bool>{"e\r", true}));
  auto past = LineStream::open(path("f"), data.size() + 5);
  EXPECT_TRUE(stream_lines(*past).empty());
}

TEST_F(FilesTest, LineStreamGathersLinesLongerThanOneRead) {
  // Used twice, once ended and once as the unended last line. The short "c" between them shows
  // that nothing of the gathered line is carried over.
  const std::string big(1000000, 'b');
  ASSERT_TRUE(write_whole(path("f"), "a\n" + big + "\nc\n" + big));
  auto stream = LineStream::open(path("f"));
  const std::vector<std::pair<std::string, bool>> want = {
      {"a", true}, {big, true}, {"c", true}, {big, false}};
  EXPECT_EQ(stream_lines(*stream), want);
}

TEST_F(FilesTest, LineStreamReportsOpenAndReadErrors) {
  errno = 0;
  EXPECT_FALSE(LineStream::open(path("missing")).has_value());
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  // A folder has to be refused by open() itself, not by the first next().
  EXPECT_FALSE(LineStream::open(dir_).has_value());
  EXPECT_EQ(errno, EISDIR);
}

// A FIFO is refused at once rather than waited on for a writer that may never come.
TEST_F(FilesTest, LineStreamRefusesWhatIsNoRegularFile) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  errno = 0;
  EXPECT_FALSE(LineStream::open(path("fifo")).has_value());
  EXPECT_EQ(errno, EINVAL);
  // Reading /dev/null would not block, but it is refused too: what counts is the kind of file.
  EXPECT_FALSE(LineStream::open("/dev/null").has_value());
}

}  // namespace
}  // namespace talvoreen::files
