// Git lookups against real throw-away repositories.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "provenance/git_repo.hpp"
#include "provenance/provenance.hpp"

namespace talvoreen::provenance::testing {
namespace {

// Runs the git lookups against a real repository while the test moves the clock by hand. The test
// framework builds a new fixture for each test, so each one starts at 1000.0 with its own
// repository. The head cache and the clock hook outlive a fixture, so both are reset around each
// test. Tests commit through the repository helper, call a lookup, and step the clock to cross the
// cache's expiry.
class GitLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _clear_git_head_cache();
    // The hook captures this fixture, so TearDown has to remove it before the fixture is
    // destroyed.
    _set_monotonic_clock([this] { return now_.load(); });
  }
  void TearDown() override {
    _reset_monotonic_clock();
    _clear_git_head_cache();
  }
  // The load and the store are two steps, so a test that needs an exact time must advance from one
  // thread only.
  void advance(double seconds) { now_ = now_.load() + seconds; }

  // Atomic because the concurrent test reads the clock and advances it from several threads.
  std::atomic<double> now_{1000.0};
  GitRepo repo_;
};

TEST_F(GitLookupTest, HeadIsTheAbbreviatedCommit) {
  repo_.write("a.txt", "one\n");
  repo_.commit("first");
  EXPECT_EQ(git_head(repo_.root()), repo_.short_head());
}

TEST_F(GitLookupTest, HeadIsCachedForSixtySecondsPerRootText) {
  repo_.write("a.txt", "one\n");
  repo_.commit("first");
  const std::string first = repo_.short_head();
  // This call fills the cache at time 1000, which starts the minute that the later steps measure.
  ASSERT_EQ(git_head(repo_.root()), first);

  repo_.write("a.txt", "two\n");
  repo_.commit("second");
  advance(10);
  EXPECT_EQ(git_head(repo_.root()), first) << "a commit within the minute is not seen";
  // Now 59.9 seconds after the first call: a hit does not extend the entry, or the refresh at 60
  // below would not happen.
  advance(49.9);
  EXPECT_EQ(git_head(repo_.root()), first);
  // Another text for the same folder is another key.
  EXPECT_EQ(git_head(repo_.root() + "/"), repo_.short_head());
  advance(0.1);
  EXPECT_EQ(git_head(repo_.root()), repo_.short_head()) << "refreshed 60 s after the first call";
}

TEST_F(GitLookupTest, NoRepositoryIsRememberedAsNoValueToo) {
  const ScopedTempDir plain("not_git");
  EXPECT_EQ(git_head(plain.path()), std::nullopt);
  git_in(plain.path(), {"init", "-q"});
  // The folder now has a head, so the empty answer at 59 seconds can only come from the cache.
  git_in(plain.path(), {"commit", "-q", "--allow-empty", "-m", "x"}, "2024-01-01T00:00:00Z");
  advance(59);
  EXPECT_EQ(git_head(plain.path()), std::nullopt);
  advance(1);
  EXPECT_NE(git_head(plain.path()), std::nullopt);
}

TEST_F(GitLookupTest, MissingRootOrGitProgramGivesNoValue) {
  EXPECT_EQ(git_head(repo_.path("no/such/folder")), std::nullopt);
  const ScopedEnv no_path("PATH", "/nonexistent-bin");
  // This root has not been looked up in this test, so no cached head can answer in place of the
  // missing program.
  EXPECT_EQ(git_head(repo_.root()), std::nullopt);
  EXPECT_EQ(file_at_commit(repo_.root(), "HEAD", "a.txt"), std::nullopt);
  EXPECT_EQ(commit_at_time(repo_.root(), "2030-01-01"), std::nullopt);
}

TEST_F(GitLookupTest, HeadCacheIsSafeUnderConcurrentThreads) {
  repo_.write("a.txt", "one\n");
  repo_.commit("first");
  const std::string want = repo_.short_head();
  // The threads only count mismatches; the one assertion runs after the joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Six threads of 20 calls, each followed by a 7-second step, cross the 60-second expiry many
  // times, while thread 0 also clears the cache at i = 0, 5, 10 and 15. With a single commit,
  // hits, refreshes and clears must all give the same head.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (git_head(repo_.root()) != want) ++wrong;
        if (t == 0 && i % 5 == 0) _clear_git_head_cache();
        advance(7);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(GitLookupTest, TimedOutGitIsKilledAndReaped) {
  // The fake git records its pid, then sleeps far beyond the 3-second limit.
  const FakeGit fake("echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 60");
  EXPECT_EQ(git_head(repo_.root()), std::nullopt);
  const std::string pid_text = read_file(fake.path("pid"));
  const auto pid = text::parse_int(pid_text);
  ASSERT_TRUE(pid) << pid_text;
  errno = 0;
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still exists as a zombie, so ESRCH shows it was reaped as well as killed. The
  // exec in the script keeps the recorded pid that of the sleeping process.
  EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), -1) << "the timed-out child is gone";
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(GitLookupTest, ReadsOfAStalledGitEndAtTheirTimeLimit) {
  // Given half a minute this git would print an answer; within the 5-second limit it prints
  // nothing, so an answer means the limit was not kept.
  const FakeGit fake("sleep 30\necho 0123456789abcdef0123456789abcdef01234567");
  // Both start with a value, so an empty result must have come from the calls.
  std::optional<std::string> file = "unset", commit = "unset";
  // Run beside the other lookup so that the two time limits overlap instead of adding up.
  std::thread at_time([&] { commit = commit_at_time(repo_.root(), "2030-01-01"); });
  file = file_at_commit(repo_.root(), "HEAD", "a.txt");  // a bare name: one run of git
  at_time.join();
  EXPECT_EQ(file, std::nullopt);
  EXPECT_EQ(commit, std::nullopt);
}

TEST_F(GitLookupTest, FileAtCommitReadsTheTextAtThatCommit) {
  repo_.write("src/app.py", "v1\r\nline\rend\n");
  const std::string c1 = repo_.commit("first");
  repo_.write("src/app.py", "v2\n");
  repo_.commit("second");
  // Both CRLF and a lone CR come back as a single newline.
  EXPECT_EQ(file_at_commit(repo_.root(), c1, "src/app.py"), "v1\nline\nend\n");
  EXPECT_EQ(file_at_commit(repo_.root(), "HEAD", "src/app.py"), "v2\n");
  EXPECT_EQ(file_at_commit(repo_.root(), c1.substr(0, 8), repo_.path("src/app.py")),
            "v1\nline\nend\n")
      << "an absolute path inside the root is asked for by its relative path";
  EXPECT_EQ(file_at_commit(repo_.root(), "HEAD", "src/none.py"), std::nullopt);
  EXPECT_EQ(file_at_commit(repo_.root(), "0123456789ab", "src/app.py"), std::nullopt);
}

TEST_F(GitLookupTest, MovedFileIsFoundByItsUniqueName) {
  repo_.write("lib/main.py", "lib main\n");
  repo_.write("other.txt", "x\n");
  repo_.commit("first");
  // No such path exists in the commit, and lib/main.py is the only file named main.py.
  EXPECT_EQ(file_at_commit(repo_.root(), "HEAD", "src/app/main.py"), "lib main\n");
  // Outside the root git refuses the path; the name alone still finds it.
  EXPECT_EQ(file_at_commit(repo_.root(), "HEAD", "/elsewhere/lib/main.py"), "lib main\n");
  // A bare name is only looked up at the top of the tree.
  EXPECT_EQ(file_at_commit(repo_.root(), "HEAD", "main.py"), std::nullopt);

  repo_.write("tools/main.py", "tools main\n");
  repo_.commit("second");
  EXPECT_EQ(file_at_commit(repo_.root(), "HEAD", "src/app/main.py"), std::nullopt)
      << "two files of that name: no guess";
  // An exact path wins before any search by name, so the second main.py does not matter here.
  EXPECT_EQ(file_at_commit(repo_.root(), "HEAD", "lib/main.py"), "lib main\n");
}

TEST_F(GitLookupTest, TextIsCutToMaxCharacters) {
  repo_.write("big.txt", std::string(25000, 'x'));
  repo_.write("wide.txt", "ééééé");
  repo_.commit("first");
  // The default limit is 20000 characters, so the last 5000 are dropped.
  EXPECT_EQ(file_at_commit(repo_.root(), "HEAD", "big.txt"), std::string(20000, 'x'));
  EXPECT_EQ(file_at_commit(repo_.root(), "HEAD", "big.txt", 0), std::string())
      << "an empty text is still a result";
  // Each é takes two bytes in UTF-8: three characters keep six bytes, while a cut at three bytes
  // would split the second one.
  EXPECT_EQ(file_at_commit(repo_.root(), "HEAD", "wide.txt", 3), "ééé") << "characters, not bytes";
}

TEST_F(GitLookupTest, BinaryFileReportsUndecodableOutput) {
  // The length is given because the text holds a zero byte, which would end a plain C string
  // early. 0xff never occurs in valid UTF-8.
  repo_.write("blob.bin", std::string("\xff\xfe\x00\x01", 4));
  repo_.commit("first");
  EXPECT_THROW(file_at_commit(repo_.root(), "HEAD", "blob.bin"), DecodeError);
}

TEST_F(GitLookupTest, EmptyArgumentsRunNoGit) {
  const FakeGit fake("touch \"$(dirname \"$0\")/ran\"\necho deadbeef");
  EXPECT_EQ(file_at_commit("", "HEAD", "a.txt"), std::nullopt);
  EXPECT_EQ(file_at_commit(repo_.root(), "", "a.txt"), std::nullopt);
  EXPECT_EQ(file_at_commit(repo_.root(), "HEAD", ""), std::nullopt);
  EXPECT_EQ(commit_at_time("", "2024-01-01"), std::nullopt);
  EXPECT_EQ(commit_at_time(repo_.root(), ""), std::nullopt);
  // The fake git leaves this marker whenever it runs, so its absence shows that no process was
  // started, which the empty results alone would not.
  EXPECT_FALSE(files::exists(fake.path("ran")));
}

TEST_F(GitLookupTest, CommitFromARequestIsNeverReadAsAnOption) {
  repo_.write("a.txt", "one\n");
  repo_.commit("first");
  const std::string out = repo_.path("leak.txt");
  EXPECT_EQ(file_at_commit(repo_.root(), "--output=" + out, "a.txt"), std::nullopt);
  EXPECT_EQ(file_at_commit(repo_.root(), "-p", "a.txt"), std::nullopt);
  // Had git taken the first argument as its output option, this file would exist.
  EXPECT_FALSE(files::exists(out));
}

TEST_F(GitLookupTest, CommitAtTimeIsTheNewestBeforeThatTime) {
  repo_.write("a.txt", "one\n");
  const std::string c1 = repo_.commit("first", "2024-01-01T12:00:00Z");
  repo_.write("a.txt", "two\n");
  const std::string c2 = repo_.commit("second", "2024-02-01T12:00:00Z");
  // The side branch starts at the first commit, so its later commit is not reachable from main.
  git_in(repo_.root(), {"checkout", "-q", "-b", "side", c1});
  repo_.write("b.txt", "side\n");
  const std::string side = repo_.commit("side", "2024-03-01T12:00:00Z");
  // With main checked out again, finding the side commit below requires looking beyond HEAD.
  git_in(repo_.root(), {"checkout", "-q", "main"});

  // The times asked for carry no zone, but each lies more than a day from the nearest commit, so
  // the local zone cannot change the answer.
  EXPECT_EQ(commit_at_time(repo_.root(), "2023-12-31T00:00:00"), std::nullopt);
  EXPECT_EQ(commit_at_time(repo_.root(), "2024-01-15T00:00:00"), c1.substr(0, 12));
  EXPECT_EQ(commit_at_time(repo_.root(), "2024-02-15T00:00:00"), c2.substr(0, 12));
  EXPECT_EQ(commit_at_time(repo_.root(), "2030-01-01T00:00:00"), side.substr(0, 12))
      << "the newest commit of any ref";
  const ScopedTempDir plain("not_git");
  EXPECT_EQ(commit_at_time(plain.path(), "2030-01-01T00:00:00"), std::nullopt);
}

}  // namespace
}  // namespace talvoreen::provenance::testing
