#include "common/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using talvoreen::testing::ChildProcess;
using talvoreen::testing::eventually;
using talvoreen::testing::read_file;
using talvoreen::testing::ScopedEnv;
using talvoreen::testing::ScopedTempDir;

RunOptions with_timeout(double seconds) {
  RunOptions opts;
  opts.timeout = seconds;
  return opts;
}

// True when `pid` is gone or only a zombie waiting for someone else to reap it.
bool dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool becomes_dead(pid_t pid) {
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until) {
    if (dead(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::set<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> out;
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

struct ExitCase {
  std::vector<std::string> argv;
  int code;
  int signal;
  std::string out;
  std::string err;
};

TEST(ProcessRun, ReportsExitCodesSignalsAndBothStreams) {
  const std::vector<ExitCase> cases = {
      {{"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}, 3, 0, "out", "err"},
      {{"true"}, 0, 0, "", ""},
      {{"false"}, 1, 0, "", ""},
      {{"/bin/sh", "-c", "printf partial; kill -TERM $$"}, -1, SIGTERM, "partial", ""},
      {{"/bin/sh", "-c", "echo \"$0|$1|$2\"", "zero", "one word", "$HOME"}, 0, 0,
       "zero|one word|$HOME\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    const RunResult r = run(c.argv);
    ASSERT_TRUE(r.started());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status.code, c.code);
    EXPECT_EQ(r.status.signal, c.signal);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.succeeded(), c.code == 0 && c.signal == 0);
  }
}

TEST(ProcessRun, MissingProgramIsASpawnError) {
  for (const std::string prog : {"/nonexistent/dir/prog", "talvoreen-no-such-program-xyz"}) {
    const RunResult r = run({prog, "arg"});
    EXPECT_EQ(r.spawn_error, ENOENT) << prog;
    EXPECT_FALSE(r.succeeded());
  }
  EXPECT_EQ(run({}).spawn_error, EINVAL);
  EXPECT_EQ(spawn({"/nonexistent/dir/prog"}).error, ENOENT);
}

TEST(ProcessRun, LargeInputAndOutputsOnBothStreamsDoNotDeadlock) {
  // Each stream carries far more than a pipe buffer, so a runner that reads one stream at a time,
  // or writes all input before reading, blocks forever.
  std::string input(3 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 97) input[i] = '\n';
  RunOptions opts;
  opts.input = input;
  opts.timeout = 60;
  const RunResult r = run({"/bin/sh", "-c", "tee /dev/stderr"}, opts);
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err, input);
}

TEST(ProcessRun, StdinIsEmptyWithoutInputAndUnreadInputIsHarmless) {
  EXPECT_EQ(run({"cat"}, with_timeout(10)).out, "");
  // The child exits without reading; writing the rest must not raise SIGPIPE in the caller.
  RunOptions opts;
  opts.input = std::string(1 << 20, 'y');
  opts.timeout = 10;
  const RunResult r = run({"/bin/sh", "-c", "exec 0<&-; exit 4"}, opts);
  EXPECT_EQ(r.status.code, 4);
}

TEST(ProcessRun, WorkingDirectoryAndEnvironmentOverrides) {
  const ScopedTempDir tmp("proc");
  const std::string dir = tmp.path();
  const ScopedEnv keep("TALVOREEN_PROC_TEST_KEEP", "kept");
  RunOptions opts;
  opts.cwd = dir;
  opts.env = {{"HOME", "/first"}, {"TALVOREEN_PROC_NEW", "new value"}, {"HOME", "/override"}};
  const RunResult r = run({"/bin/sh", "-c",
                           "pwd; echo \"$HOME\"; echo \"$TALVOREEN_PROC_NEW\"; "
                           "echo \"$TALVOREEN_PROC_TEST_KEEP\"; env | grep -c '^HOME='"},
                          opts);
  ASSERT_TRUE(r.succeeded()) << r.err;
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.c_str(), real), nullptr);
  EXPECT_EQ(r.out, std::string(real) + "\n/override\nnew value\nkept\n1\n");
}

TEST(ProcessRun, DiscardedStreamsAreNotCaptured) {
  RunOptions opts;
  opts.out = Output::discard;
  opts.err = Output::discard;
  const RunResult r = run({"/bin/sh", "-c", "echo out; echo err >&2"}, opts);
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(ProcessRun, TimeoutKillsAndReapsTheChild) {
  // Left alone the child would exit 0 after 30 s: a kill for its time limit is the only way it
  // can end timed out and by SIGKILL.
  const RunResult r = run({"sleep", "30"}, with_timeout(0.3));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status.signal, SIGKILL);
  EXPECT_FALSE(r.succeeded());
  // The child was reaped: this process has no child left, not even a zombie.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessRun, TimeoutKillsTheWholeGroupOfAGroupLeader) {
  // The grandchild would keep the output pipe open for ten minutes: only a kill of the group
  // lets the run end before that.
  const ScopedTempDir dir("group");
  const std::string pid_file = dir.path("grandchild");
  RunOptions opts;
  opts.timeout = 2.0;
  opts.new_process_group = true;
  std::atomic<bool> back{false};
  RunResult r;
  std::thread runner([&] {
    r = run({"/bin/sh", "-c", "sleep 600 & echo $! > \"$0\"; wait", pid_file}, opts);
    back = true;
  });
  const auto give_up = Clock::now() + 120s;
  while (!back && Clock::now() < give_up) std::this_thread::sleep_for(20ms);
  const bool ended = back;
  const pid_t grandchild = std::atoi(read_file(pid_file).c_str());
  if (!ended && grandchild > 1) ::kill(grandchild, SIGKILL);  // ours: lets the runner finish
  runner.join();
  EXPECT_TRUE(ended) << "the run waited for the grandchild";
  EXPECT_TRUE(r.timed_out);
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(becomes_dead(grandchild));
}

TEST(ProcessRun, ChildInheritsNoDescriptorBeyondTheStandardThree) {
  // Opened without close-on-exec, as careless code elsewhere in the process might.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const RunResult r = run({"/bin/sh", "-c", "ls /proc/$$/fd"});
  ::close(leaked);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(r.succeeded()) << r.err;
  EXPECT_EQ(words(r.out), (std::set<std::string>{"0", "1", "2"}));
}

// Ignores and blocks SIGTERM in the test process for the lifetime of the guard.
class SigtermIgnored {
 public:
  SigtermIgnored() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ign, &old_action_);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  }
  ~SigtermIgnored() {
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    sigaction(SIGTERM, &old_action_, nullptr);
  }

 private:
  struct sigaction old_action_ {};
  sigset_t old_mask_;
};

TEST(ProcessRun, ChildGetsDefaultSignalActionsAndAnEmptyMask) {
  SigtermIgnored guard;
  // With an inherited SIG_IGN (or mask) the shell survives its own SIGTERM and exits 0.
  const RunResult r = run({"/bin/sh", "-c", "kill -TERM $$; sleep 5; exit 0"},
                          with_timeout(20));
  EXPECT_EQ(r.status.signal, SIGTERM);
  auto spawned = spawn({"sleep", "30"});
  ASSERT_TRUE(spawned);
  EXPECT_TRUE(spawned.child->terminate());
  const auto s = spawned.child->wait_for(10);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->signal, SIGTERM);
}

TEST(ProcessSpawn, PollTerminateAndCachedStatus) {
  auto spawned = spawn({"sleep", "30"});
  ASSERT_TRUE(spawned) << spawned.error;
  Child& child = *spawned.child;
  EXPECT_GT(child.pid(), 0);
  EXPECT_FALSE(child.poll());
  EXPECT_TRUE(child.running());
  EXPECT_FALSE(child.wait_for(0.1));
  EXPECT_TRUE(child.terminate());
  const auto s = child.wait_for(10);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->signal, SIGTERM);
  // Reaped: the status stays, and the handle refuses to signal the pid again.
  EXPECT_EQ(child.poll()->signal, SIGTERM);
  EXPECT_FALSE(child.terminate());
  EXPECT_FALSE(child.kill());
  EXPECT_EQ(child.wait().signal, SIGTERM);
}

TEST(ProcessSpawn, ExitCodeOfAChildThatEndsByItself) {
  auto spawned = spawn({"/bin/sh", "-c", "exit 7"});
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned.child->wait().code, 7);
  EXPECT_FALSE(spawned.child->running());
}

TEST(ProcessSpawn, OutputFileEnvironmentAndNoInheritedDescriptors) {
  const ScopedTempDir tmp("proc");
  const std::string dir = tmp.path();
  const std::string log = dir + "/out.log";
  const int leaked = ::open("/dev/null", O_RDONLY);
  SpawnOptions opts;
  opts.output_path = log;
  opts.env = {{"TALVOREEN_PROC_NEW", "from spawn"}};
  opts.cwd = dir;
  auto spawned = spawn(
      {"/bin/sh", "-c", "echo \"$TALVOREEN_PROC_NEW\"; echo to-err >&2; ls /proc/$$/fd"}, opts);
  ::close(leaked);
  ASSERT_TRUE(spawned);
  EXPECT_TRUE(spawned.child->wait().exited_ok());
  std::istringstream lines(read_file(log));
  std::string first, second, rest;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, rest, '\0');
  EXPECT_EQ(first, "from spawn");
  EXPECT_EQ(second, "to-err");
  EXPECT_EQ(words(rest), (std::set<std::string>{"0", "1", "2"}));
  // Appended, not truncated, by a second start.
  ASSERT_TRUE(spawn({"/bin/sh", "-c", "echo again"}, opts).child->wait().exited_ok());
  EXPECT_NE(read_file(log).find("to-err"), std::string::npos);
  EXPECT_NE(read_file(log).find("again"), std::string::npos);
}

TEST(ProcessSpawn, OutputFileInAMissingFolderIsASpawnError) {
  const ScopedTempDir tmp("proc");
  SpawnOptions opts;
  opts.output_path = tmp.path() + "/missing/out.log";
  EXPECT_EQ(spawn({"true"}, opts).error, ENOENT);
}

TEST(ProcessSpawn, GroupLeaderIsKilledWithItsWholeGroup) {
  const ScopedTempDir tmp("proc");
  const std::string log = tmp.path() + "/pids";
  for (const Group group : {Group::new_group, Group::new_session}) {
    SpawnOptions opts;
    opts.group = group;
    opts.output_path = log;
    auto spawned = spawn({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, opts);
    ASSERT_TRUE(spawned);
    EXPECT_TRUE(spawned.child->leads_group());
    EXPECT_EQ(getpgid(spawned.child->pid()), spawned.child->pid());
    pid_t grandchild = 0;
    for (int i = 0; i < 200 && grandchild == 0; ++i, std::this_thread::sleep_for(10ms))
      grandchild = std::atoi(read_file(log).c_str());
    ASSERT_GT(grandchild, 1);
    EXPECT_TRUE(spawned.child->kill());
    EXPECT_EQ(spawned.child->wait().signal, SIGKILL);
    EXPECT_TRUE(becomes_dead(grandchild));
    ::unlink(log.c_str());
  }
}

TEST(ProcessSpawn, ChildStaysInTheCallersGroupByDefault) {
  auto spawned = spawn({"sleep", "30"});
  ASSERT_TRUE(spawned);
  EXPECT_FALSE(spawned.child->leads_group());
  EXPECT_EQ(getpgid(spawned.child->pid()), getpgrp());
  EXPECT_TRUE(spawned.child->kill());
  EXPECT_EQ(spawned.child->wait().signal, SIGKILL);
}

TEST(ProcessSpawn, ThreadsSharingAHandleSeeOneStatus) {
  auto spawned = spawn({"/bin/sh", "-c", "sleep 0.2; exit 5"});
  ASSERT_TRUE(spawned);
  Child& child = *spawned.child;
  std::vector<std::thread> threads;
  std::vector<ExitStatus> seen(6);
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] {
      if (i % 2 == 0) {
        seen[i] = child.wait();
        return;
      }
      // Racing signals against the reaping done by the other threads.
      while (!child.poll()) {
        if (i == 1) child.terminate();
        std::this_thread::sleep_for(1ms);
      }
      seen[i] = *child.poll();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen[0].signal, SIGTERM);
  for (const ExitStatus& s : seen) {
    EXPECT_EQ(s.code, seen[0].code);
    EXPECT_EQ(s.signal, seen[0].signal);
  }
}

TEST(ProcessSpawn, PipesForStandardInputAndOutput) {
  SpawnOptions opts;
  opts.pipe_input = true;
  opts.pipe_output = true;
  auto spawned = spawn({"/bin/sh", "-c", "read line; echo \"got $line\"; echo to-err >&2"}, opts);
  ASSERT_TRUE(spawned);
  ASSERT_GE(spawned.input, 0);
  ASSERT_GE(spawned.output, 0);
  ASSERT_EQ(::write(spawned.input, "hello\n", 6), 6);
  ::close(spawned.input);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(spawned.output, buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(spawned.output);
  EXPECT_EQ(out, "got hello\n");  // standard error went to /dev/null, not into the pipe
  EXPECT_TRUE(spawned.child->wait().exited_ok());
  const auto plain = spawn({"true"});
  EXPECT_EQ(plain.input, -1);
  ASSERT_TRUE(plain);
  plain.child->wait();  // no child is left behind for a later test to find
}

// A child started to end with this process outlives the thread that started it, and ends when
// that process is killed, SIGKILL included.
// The starter of ProcessSpawn.AChildThatEndsWithThisProcessOutlivesItsThreadButNotItsProcess, run
// as a program of its own (this test binary started afresh, so no thread of the test process is
// copied into it): it starts the child from a thread that then ends, and waits to be killed.
TEST(ProcessSpawnStarter, StartsAChildFromAThreadThatEnds) {
  const char* pid_file = std::getenv("TALVOREEN_TEST_STARTER_PID_FILE");
  if (pid_file == nullptr) GTEST_SKIP() << "run by the test that kills it";
  SpawnOptions opts;
  opts.end_with_this_process = true;
  std::shared_ptr<Child> child;
  std::thread([&] {
    child = spawn({"/bin/sh", "-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 600", pid_file},
                  opts)
                .child;
  }).join();
  ASSERT_TRUE(child);
  for (;;) ::pause();  // until the test kills it
}

TEST(ProcessSpawn, AChildThatEndsWithThisProcessOutlivesItsThreadButNotItsProcess) {
  const ScopedTempDir tmp("ending");
  const std::string pid_file = tmp.path() + "/pid";
  const std::optional<std::string> self = executable_path();
  ASSERT_TRUE(self);
  SpawnOptions opts;
  opts.env = {{"TALVOREEN_TEST_STARTER_PID_FILE", pid_file}};
  const SpawnResult starter =
      spawn({*self, "--gtest_filter=ProcessSpawnStarter.StartsAChildFromAThreadThatEnds"}, opts);
  ASSERT_TRUE(starter);
  ASSERT_TRUE(eventually([&] { return files::exists(pid_file); }, 60.0));
  const pid_t grandchild = static_cast<pid_t>(std::stol(files::read_all(pid_file).data));
  EXPECT_FALSE(dead(grandchild)) << "ended with the thread that started it";
  starter.child->kill();
  starter.child->wait();
  EXPECT_TRUE(eventually([&] { return dead(grandchild); }, 60.0)) << "outlived the process that started it";
  if (!dead(grandchild)) ::kill(grandchild, SIGKILL);
}

// When no thread can be made to start it, a child that is to end with this process is not
// started at all: one started by the caller's thread would end with that thread.
TEST(ProcessSpawn, AChildThatEndsWithThisProcessIsNotStartedWithoutItsThread) {
  ChildProcess no_threads([] {
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 46);  // more than any machine maps
    if (pthread_setattr_default_np(&huge) != 0) return 2;
    SpawnOptions opts;
    opts.end_with_this_process = true;
    const SpawnResult r = spawn({"/bin/true"}, opts);
    if (r.child) r.child->wait();
    return r.child ? 3 : r.error == EAGAIN ? 0 : 4;
  });
  EXPECT_EQ(no_threads.exit_code(), 0);
}

// A start whose output cannot be opened at once (a FIFO that nobody reads) fails at once, and
// holds no later start of either kind.
TEST(ProcessSpawn, AStartThatWouldBlockFailsAndHoldsNoOtherStart) {
  const ScopedTempDir tmp("fifo");
  const std::string fifo = tmp.path() + "/out";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool ending : {true, false}) {
    SCOPED_TRACE(ending);
    SpawnOptions opts;
    opts.end_with_this_process = ending;
    opts.output_path = fifo;
    std::atomic<bool> done{false};
    int error = 0;
    std::thread first([&] {
      error = spawn({"/bin/true"}, opts).error;
      done = true;
    });
    const bool returned = eventually([&] { return done.load(); }, 60.0);
    if (!returned) {
      const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets a stuck start go on
      first.join();
      ::close(reader);
    } else {
      first.join();
    }
    EXPECT_TRUE(returned) << "the start waited for a reader";
    EXPECT_EQ(error, ENXIO);
    SpawnOptions plain;
    plain.end_with_this_process = ending;
    const SpawnResult next = spawn({"/bin/true"}, plain);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next.child->wait().exited_ok());
  }
}

// One rule finds a program named without a "/" on PATH for every start: an entry that holds a
// folder or a file that may not be run by that name is passed over.
TEST(ProcessSpawn, APathEntryThatHoldsNoProgramOfTheNameIsPassedOver) {
  const ScopedTempDir tmp("path");
  const std::string folder = tmp.path() + "/a", plain = tmp.path() + "/b", real = tmp.path() + "/c";
  std::filesystem::create_directories(folder + "/talvoreen-probe");
  std::filesystem::create_directories(plain);
  std::filesystem::create_directories(real);
  ASSERT_TRUE(files::write_whole(plain + "/talvoreen-probe", "#!/bin/sh\nexit 7\n"));
  ASSERT_TRUE(files::write_whole(real + "/talvoreen-probe", "#!/bin/sh\nexit 0\n"));
  ASSERT_EQ(::chmod((real + "/talvoreen-probe").c_str(), 0755), 0);
  const char* path = std::getenv("PATH");
  const ScopedEnv env("PATH", folder + ":" + plain + ":" + real + ":" + (path != nullptr ? path : ""));
  for (const bool ending : {true, false}) {
    SpawnOptions opts;
    opts.end_with_this_process = ending;
    const SpawnResult r = spawn({"talvoreen-probe"}, opts);
    ASSERT_TRUE(r) << ending << " " << r.error;
    EXPECT_TRUE(r.child->wait().exited_ok()) << ending;
    EXPECT_EQ(spawn({"talvoreen-no-such-program"}, opts).error, ENOENT) << ending;
  }
  const ScopedEnv only_others("PATH", folder + ":" + plain);
  EXPECT_EQ(spawn({"talvoreen-probe"}, {}).error, EACCES);
}

// The same start, in this process: the child gets the standard streams, environment and working
// folder spawn() gives, and a program that cannot be run is reported as by spawn().
TEST(ProcessSpawn, AChildThatEndsWithThisProcessIsStartedAsAnyOther) {
  const ScopedTempDir tmp("ending");
  SpawnOptions opts;
  opts.end_with_this_process = true;
  opts.pipe_output = true;
  opts.cwd = tmp.path();
  opts.env = {{"TALVOREEN_PROC_ENDING", "set"}};
  // ls lists its own descriptors once the shell is gone: 0, 1 and 2, and the folder it reads.
  auto spawned = spawn({"sh", "-c", "pwd; echo $TALVOREEN_PROC_ENDING; exec ls /proc/self/fd"}, opts);
  ASSERT_TRUE(spawned);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(spawned.output, buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(spawned.output);
  EXPECT_TRUE(spawned.child->wait().exited_ok());
  char real[PATH_MAX];
  ASSERT_NE(realpath(tmp.path().c_str(), real), nullptr);
  // Nothing but 0, 1 and 2 came with it.
  EXPECT_EQ(out, std::string(real) + "\nset\n0\n1\n2\n3\n");
  EXPECT_EQ(spawn({tmp.path() + "/missing"}, opts).error, ENOENT);
}

// The detached program leads a session of its own, has /dev/null as its standard streams, and is
// no child of the caller.
TEST(ProcessSpawnDetached, RunsInASessionOfItsOwnOnTheNullDevice) {
  const ScopedTempDir tmp("proc");
  const std::string out = tmp.path() + "/out";
  // The descriptors are read before any redirection of the script's own.
  const std::string script =
      "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
      "echo \"$$ $1 $TALVOREEN_PROC_DETACHED\" > " + out + ".tmp; cat /proc/$$/stat >> " + out +
      ".tmp; echo \"$fds\" >> " + out + ".tmp; mv " + out + ".tmp " + out;
  ASSERT_EQ(spawn_detached({"/bin/sh", "-c", script, "sh", "arg"},
                           {{"TALVOREEN_PROC_DETACHED", "set"}}),
            0);
  std::string text;
  for (int i = 0; i < 500 && text.empty(); ++i, std::this_thread::sleep_for(10ms))
    text = read_file(out);
  std::istringstream lines(text);
  pid_t pid = 0;
  std::string arg, value;
  lines >> pid >> arg >> value;
  EXPECT_EQ(arg, "arg");
  EXPECT_EQ(value, "set");
  std::string stat;
  std::getline(lines, stat);
  std::getline(lines, stat);
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, std::to_string(pid)) << stat;
  EXPECT_EQ(pgrp, std::to_string(pid)) << stat;
  EXPECT_TRUE(text.ends_with("\n/dev/null\n/dev/null\n/dev/null\n")) << text;
  // Its session was its own; it was never ours to reap.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  EXPECT_EQ(spawn_detached({tmp.path() + "/missing"}), ENOENT);
  EXPECT_EQ(spawn_detached({}), EINVAL);
}

TEST(ProcessPath, TheRunningProgramsOwnFile) {
  const auto path = executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->starts_with("/"));
  EXPECT_TRUE(path->ends_with("/common_tests")) << *path;
}

}  // namespace
}  // namespace talvoreen::process
