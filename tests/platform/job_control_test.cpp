/*
 * Checks process liveness, process-group and job control, and marked helper processes through the
 * functions the program itself calls. The Windows road runs against a fake table of kernel32
 * functions handed in through System, so it needs no Windows: a test sets the fake's answers,
 * calls the function, then compares the recorded calls, log lines and stored job. The stored job
 * outlives a single call, so the WindowsJob fixture resets it around each test. The POSIX road
 * uses real forks, signals and pipes, and whatever would change or kill the test runner's own
 * group happens in a child. The last tests start real sleep processes and find them again by an
 * environment variable.
 */
#include "platform/job_control.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"

namespace talvoreen::job_control {
namespace {

using win::BOOL;
using win::DWORD;
using win::HANDLE;

// Handles here are plain numbers that are compared and printed but never dereferenced. Giving the
// process and the job different values lets a recorded call show which one was passed.
HANDLE handle(uintptr_t v) { return reinterpret_cast<HANDLE>(v); }
const HANDLE kProcessHandle = handle(0x10);
const HANDLE kSelf = handle(~uintptr_t{0});  // the pseudo-handle of the caller
const HANDLE kJobHandle = handle(0x20);

// Stands in for kernel32: answers as configured and records every call in order.
struct FakeKernel32 {
  std::vector<std::string> calls;
  // The defaults let the job steps succeed, so a test sets just the answer it wants to change. For
  // pid_alive they describe a process that has already exited with code 0.
  HANDLE open_result = kProcessHandle;
  DWORD last_error = 0;
  BOOL exit_ok = 1;
  DWORD exit_code = 0;
  BOOL in_job_ok = 1;
  BOOL in_job = 0;
  HANDLE job_result = kJobHandle;
  BOOL set_info_ok = 1;
  BOOL assign_ok = 1;
  BOOL terminate_ok = 1;
  // Copy of the bytes given to SetInformationJobObject, taken during the call because the buffer
  // belongs to the caller and may be gone afterwards.
  std::vector<unsigned char> info_bytes;
  win::Kernel32 k32;

  // The lambdas capture this, so the fake has to stay where it was built. A copy's functions would
  // still record into the original and read their answers from it.
  FakeKernel32() {
    k32.OpenProcess = [this](DWORD access, BOOL inherit, DWORD pid) {
      calls.push_back(fmt::format("OpenProcess({:#x},{},{})", access, inherit, pid));
      return open_result;
    };
    k32.GetExitCodeProcess = [this](HANDLE h, DWORD* code) {
      calls.push_back(fmt::format("GetExitCodeProcess({})", h));
      *code = exit_code;
      // The exit code is written even when the call is set to fail. With exit_ok = 0 and exit_code
      // = 0 the code alone would read as dead, so only a caller that checks the return value
      // answers alive.
      return exit_ok;
    };
    k32.CloseHandle = [this](HANDLE h) {
      calls.push_back(fmt::format("CloseHandle({})", h));
      return BOOL{1};
    };
    k32.GetCurrentProcess = [this] {
      calls.push_back("GetCurrentProcess()");
      return kSelf;
    };
    k32.IsProcessInJob = [this](HANDLE process, HANDLE job, BOOL* result) {
      calls.push_back(fmt::format("IsProcessInJob({},{})", process, job));
      *result = in_job;
      return in_job_ok;
    };
    k32.CreateJobObjectW = [this](void* security, const wchar_t* name) {
      calls.push_back(fmt::format("CreateJobObjectW({},{})", security,
                                  static_cast<const void*>(name)));
      return job_result;
    };
    k32.SetInformationJobObject = [this](HANDLE job, int info_class, void* info, DWORD size) {
      calls.push_back(fmt::format("SetInformationJobObject({},{},{})", job, info_class, size));
      const auto* bytes = static_cast<const unsigned char*>(info);
      info_bytes.assign(bytes, bytes + size);
      return set_info_ok;
    };
    k32.AssignProcessToJobObject = [this](HANDLE job, HANDLE process) {
      calls.push_back(fmt::format("AssignProcessToJobObject({},{})", job, process));
      return assign_ok;
    };
    k32.TerminateJobObject = [this](HANDLE job, win::UINT code) {
      calls.push_back(fmt::format("TerminateJobObject({},{})", job, code));
      return terminate_ok;
    };
    // Recorded like the other calls because the fake's error value never changes by itself.
    // Whether the caller asked at the right moment can only be seen from the position in the list.
    k32.GetLastError = [this] {
      calls.push_back("GetLastError()");
      return last_error;
    };
  }
  // Points into this object, so the fake must outlive the System made from it. The flag selects
  // the Windows road on whatever platform the test runs.
  System sys() const { return System{true, &k32}; }
};

// Prints a handle the same way the fake does, so that expected and recorded strings match. The
// pattern is a run-time value, hence fmt::runtime: a malformed one throws when the test runs
// instead of failing the build.
std::string call(const char* pattern, HANDLE a) { return fmt::format(fmt::runtime(pattern), a); }

// Collects log lines.
struct Lines {
  std::vector<std::string> lines;
  LogFn fn() {
    // Stores a copy of the text, since a string_view may refer to a buffer that ends with the
    // call. The returned function refers to this object and must not outlive it.
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

using talvoreen::testing::ScopedEnv;

// Base of the job tests. It resets the stored job on both sides of a test, because a handle left
// by one test would make a later check for nullptr fail or give kill_group something to terminate.
class WindowsJob : public ::testing::Test {
 protected:
  void SetUp() override { _reset_job(); }
  void TearDown() override { _reset_job(); }
  FakeKernel32 fake;
  Lines log;
  // Keeps the switch unset during a test, so a value in the environment that started the run
  // cannot turn the job off.
  ScopedEnv no_switch{"TALVOREEN_NO_JOB_CONTROL", std::nullopt};
};

const std::string kInheritedFalse = "job_control: inherited an existing job = False";
// The escaped bytes are the UTF-8 form of a long dash. The space after them also ends the last
// escape, which would otherwise take in a following hex digit.
const std::string kDisabled =
    "job_control: DISABLED via TALVOREEN_NO_JOB_CONTROL \xe2\x80\x94 no job created";

// ---- structure layout ----

TEST(WindowsStructures, LayoutMatchesThePublishedOne) {
  using win::IoCounters;
  using win::JobBasicLimitInformation;
  using win::JobExtendedLimitInformation;
  static_assert(sizeof(void*) == 8, "offsets below are those of a 64-bit build");
  // The 64 bytes include padding: LimitFlags takes 16 to 19 and the next field starts at 24,
  // ActiveProcessLimit takes 40 to 43 and Affinity starts at 48. A field of the wrong width would
  // shift what follows it.
  EXPECT_EQ(sizeof(JobBasicLimitInformation), 64u);
  EXPECT_EQ(sizeof(IoCounters), 48u);
  // 64 bytes of basic limits, 48 of counters and four 8-byte memory fields make 144, the size that
  // become_group_leader passes along with the structure.
  EXPECT_EQ(sizeof(JobExtendedLimitInformation), 144u);
  EXPECT_EQ(offsetof(JobBasicLimitInformation, PerJobUserTimeLimit), 8u);
  EXPECT_EQ(offsetof(JobBasicLimitInformation, LimitFlags), 16u);
  EXPECT_EQ(offsetof(JobBasicLimitInformation, MinimumWorkingSetSize), 24u);
  EXPECT_EQ(offsetof(JobBasicLimitInformation, MaximumWorkingSetSize), 32u);
  EXPECT_EQ(offsetof(JobBasicLimitInformation, ActiveProcessLimit), 40u);
  EXPECT_EQ(offsetof(JobBasicLimitInformation, Affinity), 48u);
  EXPECT_EQ(offsetof(JobBasicLimitInformation, PriorityClass), 56u);
  EXPECT_EQ(offsetof(JobBasicLimitInformation, SchedulingClass), 60u);
  EXPECT_EQ(offsetof(IoCounters, OtherTransferCount), 40u);
  EXPECT_EQ(offsetof(JobExtendedLimitInformation, IoInfo), 64u);
  EXPECT_EQ(offsetof(JobExtendedLimitInformation, ProcessMemoryLimit), 112u);
  EXPECT_EQ(offsetof(JobExtendedLimitInformation, JobMemoryLimit), 120u);
  EXPECT_EQ(offsetof(JobExtendedLimitInformation, PeakProcessMemoryUsed), 128u);
  EXPECT_EQ(offsetof(JobExtendedLimitInformation, PeakJobMemoryUsed), 136u);
}

// ---- pid_alive, Windows road ----

struct WinAliveCase {
  const char* name;
  bool open_fails;
  DWORD last_error;
  BOOL exit_ok;
  DWORD exit_code;
  bool alive;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const WinAliveCase& c, std::ostream* os) { *os << c.name; }

class WindowsPidAlive : public ::testing::TestWithParam<WinAliveCase> {};

TEST_P(WindowsPidAlive, AnswersFromTheProcessHandle) {
  const WinAliveCase& c = GetParam();
  FakeKernel32 fake;
  fake.open_result = c.open_fails ? nullptr : kProcessHandle;
  fake.last_error = c.last_error;
  fake.exit_ok = c.exit_ok;
  fake.exit_code = c.exit_code;

  EXPECT_EQ(pid_alive(4242, fake.sys()), c.alive);

  std::vector<std::string> expected = {"OpenProcess(0x1000,0,4242)"};
  if (c.open_fails) {
    // The error code is asked for only after a failed open, and there is no CloseHandle because no
    // handle was obtained.
    expected.push_back("GetLastError()");
  } else {
    expected.push_back(call("GetExitCodeProcess({})", kProcessHandle));
    expected.push_back(call("CloseHandle({})", kProcessHandle));
  }
  EXPECT_EQ(fake.calls, expected);
}

// Doubt counts as alive. A refused open (5) and an unreadable exit code both give true, while
// error 87 and a readable exit code of 0 or 1 give false. Code 259 is the one readable exit code
// here that means still running.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsPidAlive,
    ::testing::Values(WinAliveCase{"AccessDeniedIsAlive", true, 5, 1, 0, true},
                      WinAliveCase{"NoSuchProcessIsDead", true, 87, 1, 0, false},
                      WinAliveCase{"StillActiveIsAlive", false, 0, 1, 259, true},
                      WinAliveCase{"ExitedZeroIsDead", false, 0, 1, 0, false},
                      WinAliveCase{"ExitedOneIsDead", false, 0, 1, 1, false},
                      WinAliveCase{"ExitCodeUnreadableIsAlive", false, 0, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsPidAliveEdges, NonPositivePidsMakeNoCall) {
  FakeKernel32 fake;
  EXPECT_FALSE(pid_alive(0, fake.sys()));
  EXPECT_FALSE(pid_alive(-5, fake.sys()));
  EXPECT_TRUE(fake.calls.empty());
}

// An empty function entry stands for a call that cannot be made. By then OpenProcess has
// succeeded, so the handle must be closed on this path too or it would leak.
TEST(WindowsPidAliveEdges, CallThatCannotBeMadeReadsAliveAndStillClosesTheHandle) {
  FakeKernel32 fake;
  fake.k32.GetExitCodeProcess = nullptr;
  EXPECT_TRUE(pid_alive(7, fake.sys()));
  EXPECT_EQ(fake.calls.back(), call("CloseHandle({})", kProcessHandle));

  EXPECT_TRUE(pid_alive(7, System{true, nullptr}));  // kernel32 not loadable
}

// 2 to the power 32 does not fit a 32-bit DWORD and would be cut down to 0. The range check
// therefore has to come before OpenProcess, which the empty call list shows.
TEST(WindowsPidAliveEdges, PidBeyondTheWindowsRangeIsDead) {
  FakeKernel32 fake;
  EXPECT_FALSE(pid_alive(int64_t{1} << 32, fake.sys()));
  EXPECT_TRUE(fake.calls.empty());
}

// ---- become_group_leader and kill_group, Windows road ----

TEST_F(WindowsJob, CreatesKillOnCloseJobHoldingTheCaller) {
  ASSERT_TRUE(become_group_leader(log.fn(), fake.sys()));

  EXPECT_EQ(log.lines, std::vector<std::string>{kInheritedFalse});
  // The order matters: the probe for an inherited job comes before the new job exists, and the
  // limits are set before the process joins, so the caller is never in a job without them.
  const std::vector<std::string> expected = {
      "GetCurrentProcess()",
      call("IsProcessInJob({},0x0)", kSelf),
      "CreateJobObjectW(0x0,0x0)",
      call("SetInformationJobObject({},9,144)", kJobHandle),
      "GetCurrentProcess()",
      fmt::format("AssignProcessToJobObject({},{})", kJobHandle, kSelf),
  };
  EXPECT_EQ(fake.calls, expected);  // no CloseHandle: the job lives as long as the process
  EXPECT_EQ(_job(), kJobHandle);

  // Zero-filled, padding too, except LimitFlags = 0x2800 at offset 16.
  ASSERT_EQ(fake.info_bytes.size(), 144u);
  std::vector<unsigned char> want(144, 0);
  // The flags are stored little-endian, so 0x2800 puts its low byte 0x00 at offset 16 and 0x28 at
  // offset 17.
  want[16] = 0x00;
  want[17] = 0x28;
  EXPECT_EQ(fake.info_bytes, want);

  // Drops the setup calls so that the next comparison shows kill_group makes exactly one call, on
  // the stored job.
  fake.calls.clear();
  EXPECT_TRUE(kill_group(fake.sys()));
  EXPECT_EQ(fake.calls, std::vector<std::string>{call("TerminateJobObject({},1)", kJobHandle)});
}

// One way for a step to go wrong. arrange changes the fake before the call, and job_closed says
// whether the new job's handle must have been closed again.
struct JobFailureCase {
  const char* name;
  std::function<void(FakeKernel32&)> arrange;
  bool result;
  std::vector<std::string> lines;
  bool job_closed;
};
void PrintTo(const JobFailureCase& c, std::ostream* os) { *os << c.name; }

// Takes the parameter through WithParamInterface because WindowsJob already derives from
// testing::Test, and TestWithParam would bring in a second copy of that base.
class WindowsJobSteps : public WindowsJob, public ::testing::WithParamInterface<JobFailureCase> {};

// A job that was created but could not be set up or joined must be closed and not stored. When
// creation itself fails there is nothing to close.
TEST_P(WindowsJobSteps, EachStepFailsAsDescribed) {
  const JobFailureCase& c = GetParam();
  c.arrange(fake);
  EXPECT_EQ(become_group_leader(log.fn(), fake.sys()), c.result);
  EXPECT_EQ(log.lines, c.lines);
  const std::string close = call("CloseHandle({})", kJobHandle);
  const bool closed = std::find(fake.calls.begin(), fake.calls.end(), close) != fake.calls.end();
  EXPECT_EQ(closed, c.job_closed);
  EXPECT_EQ(_job(), c.result ? kJobHandle : nullptr);
}

const std::string kAssignFailed =
    "job_control: AssignProcessToJobObject failed (err=5); helper cleanup falls back to explicit "
    "kills";

// The probe only informs: being in a job already, a failed probe and a missing probe function all
// still end in true. Creating, configuring and joining are required. A refused assign adds its own
// line with the error number, whereas the other failures leave just the probe's line.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsJobSteps,
    ::testing::Values(
        JobFailureCase{"AlreadyInAJob", [](FakeKernel32& f) { f.in_job = 1; }, true,
                       {"job_control: inherited an existing job = True"}, false},
        JobFailureCase{"ProbeFailsSilently", [](FakeKernel32& f) { f.in_job_ok = 0; }, true, {},
                       false},
        JobFailureCase{"ProbeCannotBeCalled",
                       [](FakeKernel32& f) { f.k32.IsProcessInJob = nullptr; }, true, {}, false},
        JobFailureCase{"CreateFails", [](FakeKernel32& f) { f.job_result = nullptr; }, false,
                       {kInheritedFalse}, false},
        JobFailureCase{"SetInformationFails", [](FakeKernel32& f) { f.set_info_ok = 0; }, false,
                       {kInheritedFalse}, true},
        JobFailureCase{"AssignFails",
                       [](FakeKernel32& f) {
                         f.assign_ok = 0;
                         f.last_error = 5;
                       },
                       false, {kInheritedFalse, kAssignFailed}, true},
        JobFailureCase{"AssignCannotBeCalled",
                       [](FakeKernel32& f) { f.k32.AssignProcessToJobObject = nullptr; }, false,
                       {kInheritedFalse}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// On Windows a later call such as CloseHandle may overwrite the thread's last error, so it has to
// be read before the cleanup. The logged number alone cannot prove that, as the fake returns 1234
// at any time; the neighbouring entries in the call list can.
TEST_F(WindowsJob, LastErrorIsReadRightAfterTheFailedAssign) {
  fake.assign_ok = 0;
  fake.last_error = 1234;
  EXPECT_FALSE(become_group_leader(log.fn(), fake.sys()));
  const auto assign = std::find_if(fake.calls.begin(), fake.calls.end(), [](const auto& c) {
    return c.starts_with("AssignProcessToJobObject");
  });
  ASSERT_NE(assign, fake.calls.end());
  EXPECT_EQ(*(assign + 1), "GetLastError()");
  EXPECT_EQ(log.lines.back(),
            "job_control: AssignProcessToJobObject failed (err=1234); helper cleanup falls back "
            "to explicit kills");
}

struct SwitchCase {
  const char* name;
  std::optional<std::string> value;
  bool job_made;
};
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class WindowsJobSwitch : public WindowsJob, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(WindowsJobSwitch, OnlyUnsetEmptyOrZeroKeepsTheJob) {
  // Built after the fixture's own guard on the same variable and destroyed before it, so the two
  // nest.
  ScopedEnv env("TALVOREEN_NO_JOB_CONTROL", GetParam().value);
  const bool made = become_group_leader(log.fn(), fake.sys());
  EXPECT_EQ(made, GetParam().job_made);
  if (GetParam().job_made) {
    EXPECT_EQ(log.lines, std::vector<std::string>{kInheritedFalse});
  } else {
    // The probe runs and logs before the switch is looked at, so a disabled run still reports
    // whether a job was inherited.
    EXPECT_EQ(log.lines, (std::vector<std::string>{kInheritedFalse, kDisabled}));
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "CreateJobObjectW(0x0,0x0)"), 0);
  }
}

// The value is compared as exact text. Only "0" and the empty string count as off; " 0 " is not
// trimmed, "00" is not read as a number, and words such as "no" or "false" disable the job like
// "1" does.
INSTANTIATE_TEST_SUITE_P(
    Values, WindowsJobSwitch,
    ::testing::Values(SwitchCase{"Unset", std::nullopt, true}, SwitchCase{"Empty", "", true},
                      SwitchCase{"Zero", "0", true}, SwitchCase{"One", "1", false},
                      SwitchCase{"No", "no", false}, SwitchCase{"False", "false", false},
                      SwitchCase{"ZeroWithBlanks", " 0 ", false},
                      SwitchCase{"DoubleZero", "00", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The first log call belongs to the probe. An exception from it must not stop the later steps, so
// the job is still made and stored.
TEST_F(WindowsJob, ThrowingLogInTheProbeIsIgnored) {
  const LogFn throwing = [](std::string_view) { throw std::runtime_error("log broke"); };
  EXPECT_TRUE(become_group_leader(throwing, fake.sys()));
  EXPECT_EQ(_job(), kJobHandle);
}

TEST_F(WindowsJob, ThrowingLogAfterAFailedAssignStillClosesTheJob) {
  fake.assign_ok = 0;
  int calls = 0;
  const LogFn throwing = [&](std::string_view) {
    // The first line comes from the probe and the second reports the failed assign. Throwing on
    // the second hits the moment when a job handle is open and still has to be closed.
    if (++calls == 2) throw std::runtime_error("log broke");
  };
  EXPECT_FALSE(become_group_leader(throwing, fake.sys()));
  EXPECT_EQ(fake.calls.back(), call("CloseHandle({})", kJobHandle));
  EXPECT_EQ(_job(), nullptr);
}

TEST_F(WindowsJob, WithoutLogTheSameStepsRun) {
  FakeKernel32 with_log;
  ASSERT_TRUE(become_group_leader(log.fn(), with_log.sys()));
  // Clears the job stored by the first run so that both runs start from the same state and their
  // call lists can be compared.
  _reset_job();
  ASSERT_TRUE(become_group_leader({}, fake.sys()));
  EXPECT_EQ(fake.calls, with_log.calls);
}

// Without a stored job kill_group returns false and makes no call, so a null handle never reaches
// TerminateJobObject. This holds both before any attempt and after a failed one.
TEST_F(WindowsJob, KillGroupNeedsAJob) {
  EXPECT_FALSE(kill_group(fake.sys()));
  EXPECT_TRUE(fake.calls.empty());

  fake.job_result = nullptr;
  EXPECT_FALSE(become_group_leader(log.fn(), fake.sys()));
  fake.calls.clear();
  EXPECT_FALSE(kill_group(fake.sys()));
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(WindowsJob, KillGroupReportsTheTerminateResult) {
  ASSERT_TRUE(become_group_leader(log.fn(), fake.sys()));
  fake.terminate_ok = 0;
  EXPECT_FALSE(kill_group(fake.sys()));
  EXPECT_EQ(_job(), kJobHandle);  // neither closed nor cleared
  fake.k32.TerminateJobObject = nullptr;
  EXPECT_FALSE(kill_group(fake.sys()));
}

// The earlier handle must stay open: closing the last handle of a kill-on-close job ends the
// processes in it, and the caller is one of them.
TEST_F(WindowsJob, ALaterJobReplacesTheStoredOneWithoutClosingIt) {
  ASSERT_TRUE(become_group_leader(log.fn(), fake.sys()));
  fake.job_result = handle(0x30);
  fake.calls.clear();
  ASSERT_TRUE(become_group_leader(log.fn(), fake.sys()));
  EXPECT_EQ(_job(), handle(0x30));
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), call("CloseHandle({})", kJobHandle)),
            0);

  // A failed call leaves the stored job as it was.
  fake.job_result = nullptr;
  EXPECT_FALSE(become_group_leader(log.fn(), fake.sys()));
  EXPECT_EQ(_job(), handle(0x30));
}

// With no function table both calls return false before the probe, so not even its line is logged.
TEST_F(WindowsJob, WithoutKernel32NothingIsMade) {
  const System missing{true, nullptr};
  EXPECT_FALSE(become_group_leader(log.fn(), missing));
  EXPECT_FALSE(kill_group(missing));
  EXPECT_TRUE(log.lines.empty());
}

// ---- the POSIX road, for real ----

// Runs `body` in a forked child and returns the raw wait status.
int run_in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit ends the child without running exit handlers or flushing output buffers copied from the
  // parent, so the test runner's own cleanup and output happen once.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A child ended by a signal gives -1, which no real exit code (0 to 255) can equal, so a crash
// never passes for a result.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
bool killed_by_sigkill(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

TEST(PosixPidAlive, BasicAnswers) {
  EXPECT_FALSE(pid_alive(0));  // signal 0 to pid 0 would reach our whole group
  EXPECT_FALSE(pid_alive(-5));
  EXPECT_TRUE(pid_alive(::getpid()));
  // 2147483648 does not fit an int. This road throws for it, whereas the Windows road answers
  // false for a number beyond its range.
  EXPECT_THROW(pid_alive(int64_t{INT_MAX} + 1), std::out_of_range);
}

// WNOWAIT waits for the child's exit but leaves it unreaped, so its number stays taken and still
// counts as alive. Only the waitpid afterwards frees it.
TEST(PosixPidAlive, ExitedChildIsAliveUntilReaped) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);  // a zombie now
  EXPECT_TRUE(pid_alive(pid));
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(pid_alive(pid));
}

TEST(PosixPidAlive, ProcessOfAnotherUserIsAlive) {
  if (::geteuid() != 0) {
    EXPECT_TRUE(pid_alive(1));  // init belongs to root: permission denied means alive
    return;
  }
  // Root may signal any process, so as root the refusal has to be provoked: a child gives up its
  // rights and asks about the parent. This is done in a child because the step cannot be taken
  // back. Exit code 2 means the user change failed, 1 a wrong answer.
  const pid_t parent = ::getpid();
  const int status = run_in_child([&] {
    if (::setuid(65534) != 0) return 2;
    return pid_alive(parent) ? 0 : 1;
  });
  EXPECT_EQ(exit_code(status), 0);
}

// Runs in a child so that the test runner keeps its own process group.
TEST(PosixGroup, BecomeGroupLeaderLeadsANewGroup) {
  const int status = run_in_child([] {
    if (!become_group_leader()) return 1;
    return ::getpgrp() == ::getpid() ? 0 : 2;
  });
  EXPECT_EQ(exit_code(status), 0);
}

// A session leader already leads its group and the system refuses to move it, so the call must
// return false, here without logging anything. setsid itself works because a freshly forked child
// leads no group yet.
TEST(PosixGroup, SessionLeaderCannotBecomeGroupLeader) {
  const int status = run_in_child([] {
    if (::setsid() < 0) return 2;
    int logged = 0;
    const bool made = become_group_leader([&](std::string_view) { ++logged; });
    return (!made && logged == 0) ? 0 : 1;
  });
  EXPECT_EQ(exit_code(status), 0);
}

// Waits until every writer of the pipe is gone (its read end sees end of file).
bool writers_gone(int read_fd) {
  pollfd p{read_fd, POLLIN, 0};
  // 300 rounds of at most 100 ms give up after about 30 seconds.
  for (int i = 0; i < 300; ++i) {  // a safety net so a broken kill cannot hang the run
    if (::poll(&p, 1, 100) > 0) {
      char c;
      // A read of 0 bytes means that no process holds the write end any more. Any byte that did
      // arrive is dropped and the loop goes on.
      if (::read(read_fd, &c, 1) == 0) return true;
    }
  }
  return false;
}

// The group's first process died of SIGKILL, and so did every helper holding the pipe.
void expect_group_killed(pid_t first, int fds[2]) {
  ::close(fds[1]);
  // The parent's own write end has to be closed by this point; while it is open the pipe never
  // reaches end of file.
  int status = 0;
  ::waitpid(first, &status, 0);
  EXPECT_TRUE(killed_by_sigkill(status)) << "status " << status;
  // A helper of the first process is not our child and cannot be waited for, so its death is seen
  // through the pipe it held open.
  EXPECT_TRUE(writers_gone(fds[0]));
  ::close(fds[0]);
}

TEST(PosixGroup, KillGroupKillsTheLeaderAndItsHelpers) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::close(fds[0]);
    if (!become_group_leader()) ::_exit(2);
    // Forked after the new group exists, so the helper inherits both the group and the write end.
    // Forked earlier, it would stay in the old group and survive the kill.
    if (::fork() == 0) {  // a helper holding the pipe open
      ::pause();
      ::_exit(0);
    }
    kill_group();
    ::_exit(3);  // only when the kill did not reach us
  }
  expect_group_killed(leader, fds);
}

TEST(PosixGroup, KillGroupWithoutLeadershipKillsTheInheritedGroup) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t job = ::fork();
  if (job == 0) {  // stands for a shell's job: a group whose leader started us
    ::close(fds[0]);
    ::setpgid(0, 0);
    // The grandchild never becomes a leader, so kill_group hits the group it inherited, including
    // the paused parent. The setpgid before this fork keeps that group apart from the test
    // runner's, which would otherwise be killed as well.
    if (::fork() == 0) {
      kill_group();
      ::_exit(3);
    }
    ::pause();
    ::_exit(0);
  }
  expect_group_killed(job, fds);
}

// ---- marked helpers, for real ----

// Children of this test, each a long sleep with its own environment; killed when the test ends.
class MarkedHelpers : public ::testing::Test {
 protected:
  // Runs even when an assertion ended the test early. Waiting after the kill reaps the child, so
  // no zombie is left behind.
  ~MarkedHelpers() override {
    for (const auto& c : children_) {
      if (c->running()) c->kill();
      c->wait();
    }
  }
  // No mark leaves the variable out, while an empty string sets it to an empty value; the tests
  // rely on that difference. It throws because ASSERT macros work only in functions returning
  // void.
  std::shared_ptr<process::Child> helper(const std::optional<std::string>& mark) {
    process::SpawnOptions opts;
    if (mark) opts.env = {{name_, *mark}};
    auto r = process::spawn({"sleep", "600"}, opts);
    if (!r) throw std::runtime_error("cannot start sleep");
    children_.push_back(r.child);
    return r.child;
  }
  // An empty optional means the process is not listed, whereas an empty string means it is listed
  // with an empty mark.
  std::optional<std::string> listed_mark(int64_t pid) const {
    for (const MarkedProcess& p : processes_marked(name_, ::geteuid()))
      if (p.pid == pid) return p.mark;
    return std::nullopt;
  }

  // A name no other process on the machine carries.
  const std::string name_ = fmt::format("TALVOREEN_TEST_MARK_{}", ::getpid());
  std::vector<std::shared_ptr<process::Child>> children_;
};

TEST_F(MarkedHelpers, AreListedWithTheirMarkAndSignalledOnlyWhileTheyCarryIt) {
  const auto a = helper("a 1");
  const auto b = helper("");
  const auto unmarked = helper(std::nullopt);
  // The environment shows once each child runs its own program.
  ASSERT_TRUE(talvoreen::testing::eventually([&] { return listed_mark(a->pid()) && listed_mark(b->pid()); }));
  EXPECT_EQ(listed_mark(a->pid()), "a 1");
  EXPECT_EQ(listed_mark(b->pid()), "");
  EXPECT_FALSE(listed_mark(unmarked->pid()));
  EXPECT_FALSE(listed_mark(::getpid()));
  EXPECT_TRUE(processes_marked(name_, static_cast<int64_t>(::geteuid()) + 1).empty())
      << "another user's processes are never listed";

  // Listed with one mark, now carrying another (its number taken over): left alone.
  for (const MarkedProcess& stale : {MarkedProcess{a->pid(), "a 2"}, MarkedProcess{b->pid(), "x"},
                                     MarkedProcess{unmarked->pid(), ""}})
    EXPECT_FALSE(signal_marked(stale, name_, SIGTERM)) << stale.pid;
  // The three stale entries cover a different mark, a mark where the real one is empty, and an
  // empty mark where the variable is missing. SIGTERM would have ended a plain sleep, so finding
  // them running shows that nothing was sent.
  EXPECT_TRUE(a->running() && b->running() && unmarked->running());

  EXPECT_TRUE(signal_marked({a->pid(), "a 1"}, name_, SIGTERM));
  const auto status = a->wait_for(60);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(signal_marked({a->pid(), "a 1"}, name_, SIGTERM)) << "an ended process";
}

// Unlike pid_alive, running_since gives nothing for a zombie: an exited child has no start time
// here even before it is reaped. Two reads for a live process must agree, since the value serves
// to tell it from a later process with the same number.
TEST(RunningSince, IsTheStartOfALiveProcessOnly) {
  const auto mine = running_since(::getpid());
  ASSERT_TRUE(mine);
  EXPECT_EQ(running_since(::getpid()), mine) << "the same process, the same identity";
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);  // a zombie now
  EXPECT_FALSE(running_since(pid));
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(running_since(pid));
  EXPECT_FALSE(running_since(0));
}

}  // namespace
}  // namespace talvoreen::job_control
