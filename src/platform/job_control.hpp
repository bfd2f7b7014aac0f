#pragma once
// Process liveness and process groups: whether a pid is alive, a group (POSIX) or job object
// (Windows) that the caller's helpers join, and killing that whole group at once; and the
// identity of a running process and the marks its helpers carry in their environment.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvoreen::job_control {

// Receives one diagnostic line (beginning "job_control: ", no line end).
using LogFn = std::function<void(std::string_view line)>;

// The Windows types, structures and kernel32 calls the module uses, declared as Windows
// publishes them so that the Windows road can be driven by a stand-in on any system.
namespace win {

using HANDLE = void*;
using BOOL = int32_t;
using DWORD = uint32_t;
using UINT = uint32_t;

struct JobBasicLimitInformation {  // JOBOBJECT_BASIC_LIMIT_INFORMATION
  int64_t PerProcessUserTimeLimit;
  int64_t PerJobUserTimeLimit;
  uint32_t LimitFlags;
  uintptr_t MinimumWorkingSetSize;
  uintptr_t MaximumWorkingSetSize;
  uint32_t ActiveProcessLimit;
  uintptr_t Affinity;
  uint32_t PriorityClass;
  uint32_t SchedulingClass;
};

struct IoCounters {  // IO_COUNTERS
  uint64_t ReadOperationCount;
  uint64_t WriteOperationCount;
  uint64_t OtherOperationCount;
  uint64_t ReadTransferCount;
  uint64_t WriteTransferCount;
  uint64_t OtherTransferCount;
};

struct JobExtendedLimitInformation {  // JOBOBJECT_EXTENDED_LIMIT_INFORMATION
  JobBasicLimitInformation BasicLimitInformation;
  IoCounters IoInfo;
  uintptr_t ProcessMemoryLimit;
  uintptr_t JobMemoryLimit;
  uintptr_t PeakProcessMemoryUsed;
  uintptr_t PeakJobMemoryUsed;
};

static_assert(sizeof(IoCounters) == 48);
static_assert(sizeof(void*) != 8 || sizeof(JobBasicLimitInformation) == 64);
static_assert(sizeof(void*) != 8 || sizeof(JobExtendedLimitInformation) == 144);

inline constexpr DWORD kProcessQueryLimitedInformation = 0x1000;
inline constexpr DWORD kErrorAccessDenied = 5;
inline constexpr DWORD kStillActive = 259;  // exit code of a process that has not ended
inline constexpr uint32_t kJobObjectLimitKillOnJobClose = 0x2000;
inline constexpr uint32_t kJobObjectLimitBreakawayOk = 0x800;
inline constexpr int kJobObjectExtendedLimitInformation = 9;
inline constexpr UINT kTerminateExitCode = 1;

// The kernel32 functions the module calls. An empty member is a call that cannot be made.
struct Kernel32 {
  std::function<HANDLE(DWORD access, BOOL inherit, DWORD pid)> OpenProcess;
  std::function<BOOL(HANDLE process, DWORD* exit_code)> GetExitCodeProcess;
  std::function<BOOL(HANDLE handle)> CloseHandle;
  std::function<HANDLE()> GetCurrentProcess;
  std::function<BOOL(HANDLE process, HANDLE job, BOOL* result)> IsProcessInJob;
  std::function<HANDLE(void* security, const wchar_t* name)> CreateJobObjectW;
  std::function<BOOL(HANDLE job, int info_class, void* info, DWORD size)> SetInformationJobObject;
  std::function<BOOL(HANDLE job, HANDLE process)> AssignProcessToJobObject;
  std::function<BOOL(HANDLE job, UINT exit_code)> TerminateJobObject;
  std::function<DWORD()> GetLastError;  // the thread's last error
};

}  // namespace win

// The platform an operation runs on: Windows or POSIX, and on Windows the kernel32 calls
// (null when the library cannot be loaded).
struct System {
  bool is_win = false;
  const win::Kernel32* kernel32 = nullptr;
};
// This process's platform, fixed at build time.
System host_system();

// Whether `pid` names a live process (another user's process counts). pid <= 0 is false without
// a system call. On POSIX a pid outside pid_t's range throws std::out_of_range.
bool pid_alive(int64_t pid);
bool pid_alive(int64_t pid, const System& sys);

// Makes the caller lead a new process group (POSIX) or join a new kill-on-close job object
// (Windows), so its later helpers can be killed with it. Diagnostic lines go to `log`.
bool become_group_leader(const LogFn& log = {});
bool become_group_leader(const LogFn& log, const System& sys);

// Kills the caller's whole process group or job, the caller included; true when issued.
bool kill_group();
bool kill_group(const System& sys);

// When the running process `pid` started, in the system's own units (clock ticks after boot on
// Linux): with the pid, an identity that a later process reusing the number does not share.
// None when no such process runs (one that has ended but is not yet reaped included) or where
// the system does not tell (no /proc).
std::optional<std::string> running_since(int64_t pid);

// A process of the caller's user and the value of one variable of the environment it started
// with: how helpers marked by their starter are found again, whatever their program is called.
struct MarkedProcess {
  int64_t pid = 0;
  std::string mark;
};
// Every process of user `uid` whose starting environment sets `name`, in pid order. Empty where
// environments cannot be read (no /proc); another user's processes are never listed.
std::vector<MarkedProcess> processes_marked(std::string_view name, int64_t uid);
// Sends `sig` to `p.pid` only while that process still carries the mark it was listed with: a
// process that took the number over since is never signalled. True when the signal was sent.
bool signal_marked(const MarkedProcess& p, std::string_view name, int sig);

// The job handle of the last successful Windows become_group_leader (null: none yet).
win::HANDLE _job();
void _reset_job();  // tests only

}  // namespace talvoreen::job_control
