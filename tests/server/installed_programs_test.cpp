// Every installed program answers --help, -h and --version at once on standard output with
// status 0, before it reads its input or makes a file or a socket; and the programs that take no
// arguments refuse any other in one line with status 2.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/daemon_process.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;

class InstalledPrograms : public ::testing::Test {
 protected:
  InstalledPrograms() {
    env_.unset_prefixed("TALVOREEN_");
    env_.unset("CLAUDE_PROJECT_DIR");
    env_.set("HOME", home_);
    env_.set("XDG_DATA_HOME", tmp_.path("xdg"));
    env_.set("TALVOREEN_DATA_DIR", data_);
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(cwd_);
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }

  // Runs `program` with `arg` in an empty folder, its standard input a FIFO that it holds open
  // for reading and writing itself: a read of its input would wait until the time guard.
  process::RunResult run(const std::string& program, const std::string& arg) const {
    process::RunOptions opts;
    opts.cwd = cwd_;
    opts.timeout = 60;
    return process::run({"/bin/sh", "-c", "exec \"$1\" \"$2\" <> \"$0\"", fifo_,
                         binary_dir() + "/" + program, arg},
                        opts);
  }

  // Nothing was made by the runs: no data root, no endpoint, no file in the home or the folder.
  void expect_nothing_made() const {
    EXPECT_FALSE(std::filesystem::exists(data_));
    EXPECT_FALSE(std::filesystem::exists(tmp_.path("xdg")));
    EXPECT_TRUE(std::filesystem::is_empty(home_));
    EXPECT_TRUE(std::filesystem::is_empty(cwd_));
  }

  ScopedTempDir tmp_{"programs"};
  const std::string home_ = tmp_.path("home");
  const std::string cwd_ = tmp_.path("cwd");
  const std::string data_ = tmp_.path("data");
  const std::string fifo_ = tmp_.path("stdin.fifo");
  ScopedEnv env_;
};

const std::vector<std::string> kPrograms = {"recall_daemon",   "tool_gateway",  "prompt_enricher",
                                            "turn_recorder",   "capability",    "talvoreen-memory"};

TEST_F(InstalledPrograms, AnswerHelpAndVersionWithoutReadingOrMakingAnything) {
  for (const std::string& program : kPrograms) {
    for (const std::string arg : {"--help", "-h", "--version"}) {
      SCOPED_TRACE(program + " " + arg);
      const process::RunResult r = run(program, arg);
      EXPECT_FALSE(r.timed_out) << "it waited on its input";
      EXPECT_EQ(r.status.code, 0);
      EXPECT_EQ(r.err, "");
      if (arg == "--version") {
        EXPECT_EQ(r.out, program + " 0.1.0\n");
      } else {
        EXPECT_TRUE(r.out.starts_with("usage: " + program)) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
      }
    }
  }
  expect_nothing_made();
}

TEST_F(InstalledPrograms, ThoseWithoutArgumentsRefuseOneInOneLine) {
  for (const std::string program : {"tool_gateway", "capability"}) {
    for (const std::string arg : {"--verbose", "extra"}) {
      SCOPED_TRACE(program + " " + arg);
      const process::RunResult r = run(program, arg);
      EXPECT_FALSE(r.timed_out) << "it waited on its input";
      EXPECT_EQ(r.status.code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, program + ": unexpected argument: " + arg + " (see --help)\n");
    }
  }
  expect_nothing_made();
}

}  // namespace
}  // namespace talvoreen::daemon
