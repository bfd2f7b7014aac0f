// Files of memory folders: a folder that may have come with a project's repository never leads a
// read or a write anywhere else through a symbolic link.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::files {
namespace {

// A write that got through a link would show as a difference from this text.
constexpr std::string_view kPrecious = "the user's own file\n";

// Uses lstat because stat would follow the link and report the type of its target.
bool is_link(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Reads with the plain form, which follows links and skips the confined checks, so it shows what a
// file really holds.
std::string raw_read(const std::string& p) { return read_all(p).data; }

// A project whose memory folder exists, and a folder outside it holding a file of the user's.
class ConfinedFiles : public ::testing::Test {
 protected:
  ConfinedFiles() {
    EXPECT_TRUE(make_dirs(mem_));
    EXPECT_TRUE(make_dirs(outside_));
    EXPECT_TRUE(write_whole(target_, kPrecious));
  }

  // Plants `name` in the memory folder as a link to the user's file; returns its path.
  std::string plant(std::string_view name, const std::string& to = {}) const {
    const std::string p = join(mem_, name);
    // symlink does not need its target to exist, which lets the same helper plant dangling links.
    EXPECT_EQ(::symlink((to.empty() ? target_ : to).c_str(), p.c_str()), 0) << p;
    return p;
  }

  // Declared first because members are initialised in order of declaration and the paths below are
  // made from it.
  const talvoreen::testing::ScopedTempDir tmp_{"confined"};
  const std::string root_ = tmp_.path("proj");
  const std::string mem_ = tmp_.path("proj/.talvoreen/memory");
  const std::string outside_ = tmp_.path("outside");
  const std::string target_ = tmp_.path("outside/precious");
};

// One way of writing, tried on a path where a link stands. It returns true when the write
// succeeded, so the tests expect false from each entry; the memory folder is passed for entries
// that need a second file there.
struct Writer {
  const char* name;
  std::function<bool(const std::string& link, const std::string& mem)> write;
};

const std::vector<Writer>& writers() {
  static const std::vector<Writer> table = {
      {"append_locked", [](auto& p, auto&) { return confined::append_locked(p, "x\n"); }},
      {"append_whole", [](auto& p, auto&) { return confined::append_whole(p, "x\n"); }},
      {"lock, creating",
       [](auto& p, auto&) { return LockedFile::open_confined(p, true).has_value(); }},
      {"lock", [](auto& p, auto&) { return LockedFile::open_confined(p, false).has_value(); }},
      {"replace", [](auto& p, auto&) { return confined::replace_atomically(p, "new\n"); }},
      {"write_new", [](auto& p, auto&) { return confined::write_new(p, "new\n"); }},
      {"truncate", [](auto& p, auto&) { return confined::truncate_to(p, 0); }},
      {"remove", [](auto& p, auto&) { return confined::remove_file(p); }},
      {"rename over",
       [](auto& p, auto& mem) {
         // The source is a fresh regular file, so only the rename meets the link. A plain rename
         // would not follow the link but replace it, which the test's check that the link still
         // stands would catch.
         const std::string from = join(mem, "mine.tmp");
         return confined::write_new(from, "new\n") && confined::rename(from, p);
       }},
      // A link planted at the name of a temporary file.
      {"replace through its temporary file",
       [](auto& p, auto& mem) {
         // Here core.md itself is free and the link stands at the temporary name given as third
         // argument, so the refusal has to come from that file.
         return confined::replace_atomically(join(mem, "core.md"), "new\n", p);
       }},
  };
  return table;
}

TEST_F(ConfinedFiles, EveryWriterRefusesALinkAndLeavesItsTargetAlone) {
  int n = 0;
  for (const Writer& w : writers()) {
    // Each writer gets its own name, since a refused link stays in place and symlink fails on a
    // name already taken.
    const std::string link = plant("f" + std::to_string(n++));
    // Cleared so that ELOOP left by the writer before cannot pass for this one's.
    errno = 0;
    EXPECT_FALSE(w.write(link, mem_)) << w.name;
    EXPECT_EQ(errno, ELOOP) << w.name;
    EXPECT_EQ(raw_read(target_), kPrecious) << w.name;
    // Removing or replacing the link itself would leave the target intact, so the link is checked
    // separately.
    EXPECT_TRUE(is_link(link)) << w.name;
  }
}

TEST_F(ConfinedFiles, ADanglingLinkNeverCreatesItsTarget) {
  // An ordinary open with O_CREAT follows a dangling link and creates the file it names, so the
  // check is that nothing appears outside.
  const std::string gone = join(outside_, "not-yet");
  int n = 0;
  for (const Writer& w : writers()) {
    const std::string link = plant("d" + std::to_string(n++), gone);
    EXPECT_FALSE(w.write(link, mem_)) << w.name;
    EXPECT_FALSE(exists(gone)) << w.name;
  }
}

TEST_F(ConfinedFiles, ReadsOfALinkReadAsMissing) {
  const std::string link = plant("memory.jsonl");
  for (const ReadResult& r :
       {confined::read_all(link), confined::read_from(link, 1, 4)}) {
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.refused);
    // A refused read counts as missing as well, so code that treats a missing file as empty does
    // the same with a planted link, while refused and err still tell the two apart.
    EXPECT_TRUE(r.missing());
    EXPECT_EQ(r.err, ELOOP);
  }
  EXPECT_FALSE(confined::lines(link));
  EXPECT_EQ(confined::open_read(link), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(confined::ident(link));
  // Reads the errno that ident has just set, so no other call may come between them.
  EXPECT_TRUE(refused(errno));
  EXPECT_FALSE(confined::exists(link));
  // Outside memory folders links are still followed.
  EXPECT_EQ(read_all(link).data, kPrecious);
}

TEST_F(ConfinedFiles, RegularFilesWorkAsTheirPlainForms) {
  const std::string log = join(mem_, "memory.jsonl");
  ASSERT_TRUE(confined::append_locked(log, "one\n"));
  ASSERT_TRUE(confined::append_whole(log, "two\n"));
  EXPECT_EQ(confined::read_all(log).data, "one\ntwo\n");
  // "one\n" is four bytes long, so offset 4 is where the second line starts.
  EXPECT_EQ(confined::read_from(log, 4).data, "two\n");
  EXPECT_EQ(confined::ident(log), ident(log));
  {
    // The block destroys the locked file before the same path is read, replaced and removed below.
    auto locked = LockedFile::open_confined(log, false);
    ASSERT_TRUE(locked);
    EXPECT_TRUE(locked->append("three\n"));
  }
  auto lines = confined::lines(log, 4);
  ASSERT_TRUE(lines);
  // A line comes back without its newline.
  EXPECT_EQ(lines->next()->bytes, "two");

  ASSERT_TRUE(confined::replace_atomically(log, "new\n", {}, 0640));
  EXPECT_EQ(raw_read(log), "new\n");
  EXPECT_TRUE(confined::truncate_to(log, 1));
  EXPECT_EQ(raw_read(log), "n");
  EXPECT_TRUE(confined::remove_file(log));
  // Removing a file that is not there counts as success, so a removal can be repeated.
  EXPECT_TRUE(confined::remove_file(log));  // already gone
  EXPECT_FALSE(exists(log));
  // Only the folder of lock files is left: no temporary file stays behind.
  auto names = Folder::open(mem_)->names();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{std::string(kLockFolder)});
}

TEST_F(ConfinedFiles, ALeftoverTemporaryFileIsReplacedByAFreshOne) {
  const std::string tmp = join(mem_, "core.md.tmp");
  ASSERT_TRUE(write_whole(tmp, "half written"));
  // The file left at the temporary name must neither make the call fail nor leak into the result,
  // and the name must be free again afterwards.
  ASSERT_TRUE(confined::replace_atomically(join(mem_, "core.md"), "whole\n", tmp));
  EXPECT_EQ(raw_read(join(mem_, "core.md")), "whole\n");
  EXPECT_FALSE(exists(tmp));
}

TEST_F(ConfinedFiles, NoFolderFromTheProjectsFolderDownMayBeALink) {
  // All cases link to this one folder, so it must still be empty after each. The linked paths lie
  // in separate trees, so one case's link cannot affect another.
  const std::string elsewhere = join(outside_, "memory-elsewhere");
  ASSERT_TRUE(make_dirs(elsewhere));
  struct Case {
    const char* what;
    std::string link;  // replaced by a link to `elsewhere`
    std::string file;  // what the daemon writes
  };
  const std::vector<Case> cases = {
      {".talvoreen", tmp_.path("p1/.talvoreen"), tmp_.path("p1/.talvoreen/memory/memory.jsonl")},
      {"memory", tmp_.path("p2/.talvoreen/memory"), tmp_.path("p2/.talvoreen/memory/memory.jsonl")},
      {"workspaces", tmp_.path("p3/.talvoreen/workspaces"),
       tmp_.path("p3/.talvoreen/workspaces/w/memory/memory.jsonl")},
      {"the user's memory folder", tmp_.path("data/memory"), tmp_.path("data/memory/memory.jsonl")},
  };
  for (const Case& c : cases) {
    // Only the parent is made, with the plain form, so that the link can take the place of the
    // last folder.
    ASSERT_TRUE(make_dirs(dirname(c.link))) << c.what;
    ASSERT_EQ(::symlink(elsewhere.c_str(), c.link.c_str()), 0) << c.what;
    errno = 0;
    // In the first case, following the link would create a memory folder inside elsewhere. In the
    // second, the folder asked for is the link itself, and it is refused although it leads to an
    // existing folder.
    EXPECT_FALSE(confined::make_dirs(dirname(c.file))) << c.what;
    EXPECT_EQ(errno, ELOOP) << c.what;
    EXPECT_FALSE(confined::append_locked(c.file, "x\n")) << c.what;
    EXPECT_FALSE(confined::read_all(c.file).ok) << c.what;
    EXPECT_TRUE(confined::read_all(c.file).missing()) << c.what;
    EXPECT_TRUE(Folder::open(elsewhere)->names()->empty()) << c.what;
  }
}

TEST_F(ConfinedFiles, ThePathAboveTheProjectsFolderIsTheUsersOwnAndMayHoldLinks) {
  // A project reached through a link of the user's, and a data root that is a link.
  const std::string via = tmp_.path("via");
  ASSERT_EQ(::symlink(root_.c_str(), via.c_str()), 0);
  EXPECT_TRUE(confined::append_locked(join(via, ".talvoreen/memory/memory.jsonl"), "x\n"));
  // Read back through the real path, which shows that the write went through the link into the
  // project.
  EXPECT_EQ(raw_read(join(mem_, "memory.jsonl")), "x\n");

  ASSERT_TRUE(make_dirs(tmp_.path("real-data")));
  ASSERT_EQ(::symlink(tmp_.path("real-data").c_str(), tmp_.path("data").c_str()), 0);
  // The link here is the data folder above memory, which is allowed; a link at data/memory itself
  // is refused in the test before.
  EXPECT_TRUE(confined::make_dirs(tmp_.path("data/memory")));
  EXPECT_TRUE(confined::append_locked(tmp_.path("data/memory/memory.jsonl"), "y\n"));
  EXPECT_EQ(raw_read(tmp_.path("real-data/memory/memory.jsonl")), "y\n");
}

TEST_F(ConfinedFiles, FilesOfOtherKindsAreRefusedWithoutBlocking) {
  // Opening a FIFO normally waits for the other end, and nothing opens it here, so a blocking open
  // would hang the test.
  const std::string fifo = join(mem_, "ledger.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Not a missing file but one that cannot be read, as a folder always was.
  const ReadResult r = confined::read_all(fifo);
  // Unlike a refused link it does not count as missing, so a caller cannot take it for an empty
  // file.
  EXPECT_FALSE(r.missing());
  EXPECT_EQ(r.err, EINVAL);
  EXPECT_FALSE(confined::append_locked(fifo, "x\n"));
  EXPECT_FALSE(confined::replace_atomically(fifo, "x\n"));

  const std::string folder = join(mem_, "memory.jsonl");
  ASSERT_TRUE(make_dirs(folder));
  EXPECT_FALSE(confined::append_whole(folder, "x\n"));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(confined::remove_file(folder));
  // The folder must survive the attempt to remove it as a file.
  EXPECT_TRUE(is_dir(folder));
}

// Sets the owner memory folders must have for one scope.
class OwnerScope {
 public:
  explicit OwnerScope(uid_t uid) { _set_folder_owner(uid); }
  // Clearing the owner in the destructor also covers a test that returns early from a failed
  // ASSERT.
  ~OwnerScope() { _set_folder_owner(std::nullopt); }
};

TEST_F(ConfinedFiles, AFolderOfAnotherUserIsRefused) {
  const std::string log = join(mem_, "memory.jsonl");
  ASSERT_TRUE(write_whole(log, "mine\n"));
  // Root gives the folder to another user; anyone else cannot, and has the folder taken for
  // another user's through the owner seam.
  const bool root = ::geteuid() == 0;
  {
    // Filled only when not running as root. It ends with the block, so the append after it runs
    // under the usual owner again.
    std::optional<OwnerScope> seam;
    if (root) {
      ASSERT_EQ(::chown(mem_.c_str(), 65534, 65534), 0);
    } else {
      // An id that differs from the folder's real owner, so the check fails without any change on
      // disk.
      seam.emplace(::geteuid() + 1);
    }
    errno = 0;
    EXPECT_FALSE(Folder::open(mem_));
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(confined::append_locked(log, "x\n"));
    const ReadResult r = confined::read_all(log);
    EXPECT_TRUE(r.refused);
    EXPECT_TRUE(r.missing());
    if (root) {
      ASSERT_EQ(::chown(mem_.c_str(), 0, 0), 0);
    }
  }
  // The same append that was refused inside the block now succeeds, so the refusal came from the
  // owner alone and left the text intact.
  EXPECT_TRUE(confined::append_locked(log, "x\n"));
  EXPECT_EQ(raw_read(log), "mine\nx\n");
}

// `.talvoreen/`, every folder in it and every memory file must be the user's own: one of another
// user's anywhere on that road is refused, its memory reads as empty and every write to it fails.
TEST_F(ConfinedFiles, AnythingOfAnotherUserBelowTheProjectsFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string log = join(mem_, "memory.jsonl");
  const std::string vectors = join(mem_, "embeddings.f32");
  const std::string journal = join(mem_, "ledger.jsonl");
  const std::string ws_log = tmp_.path("proj/.talvoreen/workspaces/w1/memory.jsonl");
  for (const std::string& f : {log, vectors, journal}) ASSERT_TRUE(write_whole(f, "mine\n"));
  ASSERT_TRUE(make_dirs(dirname(ws_log)));
  ASSERT_TRUE(write_whole(ws_log, "mine\n"));
  struct Case {
    std::string given;                 // the folder or file given to another user
    std::vector<std::string> refused;  // the files that then can be neither read nor written
    std::vector<std::string> kept;     // those that still can
  };
  // Giving away a folder blocks the files below it even though they keep their owner, while files
  // beside it still work: with the memory folder given away, the workspace's file can still be
  // written.
  const std::vector<Case> cases = {
      {tmp_.path("proj/.talvoreen"), {log, vectors, journal, ws_log}, {}},
      {mem_, {log, vectors, journal}, {ws_log}},
      {tmp_.path("proj/.talvoreen/workspaces"), {ws_log}, {log}},
      {log, {log}, {vectors, journal, ws_log}},
      {vectors, {vectors}, {log, journal}},
      {journal, {journal}, {log, vectors}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(c.given.c_str(), 65534, 65534), 0) << c.given;
    for (const std::string& f : c.refused) {
      // Taken anew each time because earlier cases append to the files they keep: log has gained
      // "y\n" from the workspaces case by the time its own turn comes.
      const std::string before = raw_read(f);
      errno = 0;
      EXPECT_FALSE(confined::append_locked(f, "x\n")) << c.given << ": " << f;
      EXPECT_EQ(errno, EPERM) << c.given << ": " << f;
      EXPECT_FALSE(confined::append_whole(f, "x\n")) << c.given << ": " << f;
      EXPECT_FALSE(confined::replace_atomically(f, "x\n")) << c.given << ": " << f;
      const ReadResult r = confined::read_all(f);
      EXPECT_TRUE(r.refused && r.missing()) << c.given << ": " << f;
      EXPECT_FALSE(confined::exists(f)) << c.given << ": " << f;
      EXPECT_EQ(raw_read(f), before) << c.given << ": " << f;
    }
    for (const std::string& f : c.kept) {
      EXPECT_TRUE(confined::append_locked(f, "y\n")) << c.given << ": " << f;
      EXPECT_TRUE(confined::read_all(f).ok) << c.given << ": " << f;
    }
    // Given back before the next case, so that one path at a time belongs to another user.
    ASSERT_EQ(::chown(c.given.c_str(), 0, 0), 0);
  }
  for (const std::string& f : {log, vectors, journal, ws_log}) {
    EXPECT_TRUE(confined::append_locked(f, "z\n")) << f;
  }
}

TEST_F(ConfinedFiles, ARefusalIsLoggedOncePerPathAndKind) {
  const std::string link = plant("uses.jsonl");
  const std::string fifo = join(mem_, "assoc.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::testing::internal::CaptureStderr();
  // Nine refused calls must give two log lines. The link is refused both for appending and for
  // reading, yet is logged once, so the kind is the reason for refusal and not the operation.
  for (int i = 0; i < 3; ++i) {
    confined::append_locked(link, "x\n");
    confined::read_all(link);
    confined::read_all(fifo);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  const auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("talvoreen-memory: refusing " + link + ": a symbolic link"), 1u) << log;
  EXPECT_EQ(count("talvoreen-memory: refusing " + fifo + ": not a regular file"), 1u) << log;
  // Counts all lines, so a third message with any other wording would fail as well.
  EXPECT_EQ(count("\n"), 2u) << log;
}

}  // namespace
}  // namespace talvoreen::files
