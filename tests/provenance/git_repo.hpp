#pragma once
// Test support for the provenance tests: throw-away git repositories with commits at chosen
// dates, and a fake `git` program put first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::provenance::testing {

using talvoreen::testing::read_file;
using talvoreen::testing::ScopedEnv;
using talvoreen::testing::ScopedTempDir;
using talvoreen::testing::write_file;

// Runs git in `dir` without the user's or the system's configuration, the commit dates set to
// `date` when given. Fails the test when git fails.
inline std::string git_in(const std::string& dir, std::vector<std::string> args,
                          const std::string& date = "") {
  std::vector<std::string> argv{"git", "-C", dir};
  for (const char* setting : {"user.name=Test", "user.email=test@example.invalid",
                              "init.defaultBranch=main", "commit.gpgsign=false"}) {
    argv.insert(argv.end(), {"-c", setting});
  }
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions options;
  options.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  if (!date.empty()) {
    options.env.emplace_back("GIT_AUTHOR_DATE", date);
    options.env.emplace_back("GIT_COMMITTER_DATE", date);
  }
  options.timeout = 20;
  const process::RunResult r = process::run(argv, options);
  EXPECT_TRUE(r.succeeded()) << "git " << text::join(args, " ") << ": " << r.err;
  return text::strip(r.out);
}

// A fresh repository in a temporary folder.
class GitRepo {
 public:
  GitRepo() { git_in(root(), {"init", "-q"}); }

  const std::string& root() const { return tmp_.path(); }
  std::string path(const std::string& rel) const { return tmp_.path(rel); }

  void write(const std::string& rel, const std::string& bytes) const {
    write_file(path(rel), bytes);
  }

  // Stages everything and commits it at `date` (ISO 8601); returns the full commit name.
  std::string commit(const std::string& message, const std::string& date = "2024-01-01T12:00:00Z") {
    git_in(root(), {"add", "-A"});
    git_in(root(), {"commit", "-q", "--allow-empty", "-m", message}, date);
    return git_in(root(), {"rev-parse", "HEAD"});
  }
  std::string short_head() const { return git_in(root(), {"rev-parse", "--short", "HEAD"}); }

 private:
  ScopedTempDir tmp_{"git_repo"};
};

// A folder holding an executable `git` script, put first on PATH for the object's life.
class FakeGit {
 public:
  explicit FakeGit(const std::string& body) {
    const std::string script = tmp_.path("git");
    write_file(script, "#!/bin/sh\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
    const char* old = ::getenv("PATH");
    env_.set("PATH", tmp_.path() + ":" + (old ? old : ""));
  }
  std::string path(const std::string& rel) const { return tmp_.path(rel); }

 private:
  ScopedTempDir tmp_{"fake_git"};
  ScopedEnv env_;
};

}  // namespace talvoreen::provenance::testing
