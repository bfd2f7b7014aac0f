/*
 * Checks whether processes are alive, gathers this process and its later children under one handle
 * that can be killed at once, and finds and signals processes by a variable in their starting
 * environment. The public calls take a System, by default the host's, and branch to a Windows half
 * that works through a table of kernel32 functions or a POSIX half that calls the system directly.
 * On Windows, become_group_leader must succeed before kill_group can do anything, because the job
 * handle in g_job is the link between them. The identity and mark functions read /proc instead:
 * processes_marked takes a snapshot, and signal_marked checks each entry again before it sends.
 */
#include "platform/job_control.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#define NOMINMAX
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <algorithm>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

namespace talvoreen::job_control {

namespace {

using win::BOOL;
using win::DWORD;
using win::HANDLE;

// Written by a successful Windows become_group_leader, read by kill_group; never closed, so the
// kill-on-close job ends with the process.
std::atomic<HANDLE> g_job{nullptr};

constexpr std::string_view kDisabledLine =
    "job_control: DISABLED via TALVOREEN_NO_JOB_CONTROL \xe2\x80\x94 no job created";

#ifdef _WIN32
// The table is built once, on first use, and lives until the process ends, so the pointer may be
// kept. Out parameters pass through a local of the native type because win::DWORD and win::BOOL
// need not be the same types as the system's.
const win::Kernel32* system_kernel32() {
  static const win::Kernel32 k32 = [] {
    win::Kernel32 k;
    k.OpenProcess = [](DWORD access, BOOL inherit, DWORD pid) -> HANDLE {
      return ::OpenProcess(access, inherit, pid);
    };
    k.GetExitCodeProcess = [](HANDLE process, DWORD* exit_code) -> BOOL {
      ::DWORD code = 0;
      const ::BOOL ok = ::GetExitCodeProcess(process, &code);
      *exit_code = static_cast<DWORD>(code);
      return ok;
    };
    k.CloseHandle = [](HANDLE h) -> BOOL { return ::CloseHandle(h); };
    k.GetCurrentProcess = []() -> HANDLE { return ::GetCurrentProcess(); };
    k.IsProcessInJob = [](HANDLE process, HANDLE job, BOOL* result) -> BOOL {
      ::BOOL in_job = FALSE;
      const ::BOOL ok = ::IsProcessInJob(process, job, &in_job);
      *result = in_job;
      return ok;
    };
    k.CreateJobObjectW = [](void* security, const wchar_t* name) -> HANDLE {
      return ::CreateJobObjectW(static_cast<LPSECURITY_ATTRIBUTES>(security), name);
    };
    k.SetInformationJobObject = [](HANDLE job, int info_class, void* info, DWORD size) -> BOOL {
      return ::SetInformationJobObject(job, static_cast<JOBOBJECTINFOCLASS>(info_class), info, size);
    };
    k.AssignProcessToJobObject = [](HANDLE job, HANDLE process) -> BOOL {
      return ::AssignProcessToJobObject(job, process);
    };
    k.TerminateJobObject = [](HANDLE job, win::UINT code) -> BOOL {
      return ::TerminateJobObject(job, code);
    };
    k.GetLastError = []() -> DWORD { return static_cast<DWORD>(::GetLastError()); };
    return k;
  }();
  return &k32;
}
#else
// A null table makes the Windows half answer "alive" for a pid in range and false for the group
// calls.
const win::Kernel32* system_kernel32() { return nullptr; }
#endif

// Closes a handle on scope exit unless released; a failing close is not examined.
class HandleCloser {
 public:
  HandleCloser(const win::Kernel32& k32, HANDLE h) : k32_(k32), h_(h) {}
  // An exception that left a destructor would end the process, so one from the table's CloseHandle
  // is swallowed.
  ~HandleCloser() {
    if (!h_) return;
    try {
      k32_.CloseHandle(h_);
    } catch (...) {
    }
  }
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  void release() { h_ = nullptr; }

 private:
  // Held by reference: the table must outlive the closer.
  const win::Kernel32& k32_;
  HANDLE h_;
};

// ---- POSIX ----

bool posix_pid_alive(int64_t pid) {
#ifdef _WIN32
  (void)pid;
  return false;
#else
  // The cast below would otherwise cut the number down to some other process's: with a 32-bit
  // pid_t, 4294967297 would become 1.
  if (pid > std::numeric_limits<pid_t>::max()) {
    throw std::out_of_range("pid out of range: " + std::to_string(pid));
  }
  // Signal 0 delivers nothing and only checks that the pid exists. A zombie still counts as alive
  // here, unlike in running_since.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;  // it exists but belongs to someone else
#endif
}

bool posix_become_group_leader() {
#ifdef _WIN32
  return false;
#else
  // Fails for a session leader, which may not change its group; the caller then gets false.
  return ::setpgid(0, 0) == 0;  // setpgrp(): a group of our own, led by us
#endif
}

bool posix_kill_group() {
#ifdef _WIN32
  return false;
#else
  // Without an earlier successful become_group_leader this may be the group inherited from the
  // parent, and the kill would reach its members too. The caller is in the group as well, so a
  // successful kill takes it down.
  const pid_t group = ::getpgid(0);
  if (group < 0) return false;
  return ::killpg(group, SIGKILL) == 0;
#endif
}

// ---- Windows ----

bool windows_pid_alive(int64_t pid, const win::Kernel32* k32) {
  if (pid > std::numeric_limits<DWORD>::max()) return false;  // no Windows process has such an id
  // Whatever cannot be determined counts as alive here: no table, a failed exit code query or an
  // exception.
  if (k32 == nullptr) return true;
  try {
    const HANDLE process =
        k32->OpenProcess(win::kProcessQueryLimitedInformation, 0, static_cast<DWORD>(pid));
    // Access denied proves that a process is there; any other failure to open it counts as gone.
    if (process == nullptr) return k32->GetLastError() == win::kErrorAccessDenied;
    HandleCloser closer(*k32, process);
    DWORD code = 0;
    if (!k32->GetExitCodeProcess(process, &code)) return true;
    // An ended process can still be opened while someone holds a handle to it, so the exit code
    // decides. A process that ended with this very code reads as alive.
    return code == win::kStillActive;
  } catch (...) {
    return true;
  }
}

void log_inherited_job(const LogFn& log, const win::Kernel32& k32) {
  try {
    BOOL already = 0;
    // The null job asks about membership in any job at all. The answer is only logged, and a
    // failure here must not stop the group setup.
    if (k32.IsProcessInJob(k32.GetCurrentProcess(), nullptr, &already) && log) {
      log(std::string("job_control: inherited an existing job = ") + (already ? "True" : "False"));
    }
  } catch (...) {
  }
}

bool job_control_switched_off() {
  // Only the exact text "0" keeps job control on once the variable has a value; "false" switches
  // it off too.
  const auto value = env::value("TALVOREEN_NO_JOB_CONTROL");
  return value && *value != "0";
}

bool windows_become_group_leader(const LogFn& log, const win::Kernel32* k32) {
  if (k32 == nullptr) return false;
  try {
    log_inherited_job(log, *k32);
    if (job_control_switched_off()) {
      if (log) log(kDisabledLine);
      return false;
    }
    const HANDLE job = k32->CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return false;
    // On each failure below, the closer closes the new job and g_job keeps its earlier value.
    HandleCloser closer(*k32, job);
    win::JobExtendedLimitInformation info;
    std::memset(&info, 0, sizeof(info));  // padding included: the structure goes to the kernel
    // Kill-on-close ends the job's processes when its last handle closes; breakaway lets a child
    // leave if it is started with the flag that asks for it.
    info.BasicLimitInformation.LimitFlags =
        win::kJobObjectLimitKillOnJobClose | win::kJobObjectLimitBreakawayOk;
    // The limits come before the assignment, so a failure here leaves this process outside the
    // job.
    if (!k32->SetInformationJobObject(job, win::kJobObjectExtendedLimitInformation, &info,
                                      sizeof(info))) {
      return false;
    }
    if (!k32->AssignProcessToJobObject(job, k32->GetCurrentProcess())) {
      // Read before logging, since calls made by the log function could overwrite the last error.
      const DWORD err = k32->GetLastError();
      if (log) {
        log("job_control: AssignProcessToJobObject failed (err=" + std::to_string(err) +
            "); helper cleanup falls back to explicit kills");
      }
      return false;
    }
    // This process is now in the job, so letting the closer close the last handle would kill it.
    closer.release();
    g_job.store(job);
    return true;
  } catch (...) {
    return false;
  }
}

bool windows_kill_group(const win::Kernel32* k32) {
  const HANDLE job = g_job.load();
  if (job == nullptr || k32 == nullptr) return false;
  try {
    return k32->TerminateJobObject(job, win::kTerminateExitCode) != 0;
  } catch (...) {
    return false;
  }
}

}  // namespace

System host_system() {
  return System{running_platform() == Platform::windows, system_kernel32()};
}

bool pid_alive(int64_t pid) { return pid_alive(pid, host_system()); }

bool pid_alive(int64_t pid, const System& sys) {
  // To kill(), 0 and negative numbers mean process groups or every process, so they must not get
  // that far.
  if (pid <= 0) return false;
  return sys.is_win ? windows_pid_alive(pid, sys.kernel32) : posix_pid_alive(pid);
}

bool become_group_leader(const LogFn& log) { return become_group_leader(log, host_system()); }

bool become_group_leader(const LogFn& log, const System& sys) {
  return sys.is_win ? windows_become_group_leader(log, sys.kernel32) : posix_become_group_leader();
}

bool kill_group() { return kill_group(host_system()); }

bool kill_group(const System& sys) {
  return sys.is_win ? windows_kill_group(sys.kernel32) : posix_kill_group();
}

win::HANDLE _job() { return g_job.load(); }
// Forgets the handle without closing it, since closing the last one would trigger kill-on-close.
void _reset_job() { g_job.store(nullptr); }

// ---- identities and marks -------------------------------------------------------------------

namespace {

std::string proc_path(int64_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// The fields of /proc/<pid>/stat after the command name (which may hold spaces and parentheses),
// starting with field 3, the state.
std::vector<std::string> stat_fields_after_name(int64_t pid) {
  const files::ReadResult stat = files::read_all(proc_path(pid, "stat"));
  if (!stat.ok) return {};
  // The last parenthesis ends the name: "7 (a) b) S 1" leaves "S" and "1", while the first one
  // would give "b)" as the state.
  const size_t close = stat.data.rfind(')');
  if (close == std::string::npos) return {};
  return text::split_ws(std::string_view(stat.data).substr(close + 1));
}

// The value of `name` in a NUL-separated environment block.
std::optional<std::string> value_in_environ(std::string_view block, std::string_view name) {
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find('\0', start);
    // The last entry may lack its NUL.
    if (end == std::string_view::npos) end = block.size();
    const std::string_view entry = block.substr(start, end - start);
    // The size test keeps the index in range, and the "=" test stops "FOO" from matching
    // "FOOBAR=1". "FOO=" gives an empty value, not none; of duplicates, the first wins.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<int64_t> listed_pids() {
  std::vector<int64_t> pids;
#ifndef _WIN32
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry = e->d_name;
    // Skips the entries of /proc that are not processes, such as "self" and "meminfo".
    if (entry.empty() || entry.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (const auto pid = text::parse_int(entry); pid && *pid > 0) pids.push_back(*pid);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the result ascending by pid.
  std::sort(pids.begin(), pids.end());
#endif
  return pids;
}

bool owned_by(int64_t pid, int64_t uid) {
#ifdef _WIN32
  (void)pid;
  (void)uid;
  return false;
#else
  struct stat st {};
  // A process that has gone by now fails the stat and counts as not owned.
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 &&
         static_cast<int64_t>(st.st_uid) == uid;
#endif
}

// The mark `name` in the environment process `pid` started with; none when unreadable.
std::optional<std::string> mark_of(int64_t pid, std::string_view name) {
  const files::ReadResult env = files::read_all(proc_path(pid, "environ"));
  if (!env.ok) return std::nullopt;
  return value_in_environ(env.data, name);
}

#if !defined(_WIN32) && defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
// A handle on the process itself, not its number; -1 where the kernel lacks it.
int open_pidfd(int64_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}
bool send_through(int pidfd, int sig) {
  // Fails once the process behind the handle has ended, even if its number has been reused.
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}
#endif

}  // namespace

std::optional<std::string> running_since(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::vector<std::string> f = stat_fields_after_name(pid);
  // f[0] is field 3 (the state), so field 22 (the start time) is f[19].
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return std::nullopt;
  // The start time in clock ticks since boot, as text. With the pid it tells a process from a
  // later one that got the same number.
  return f[19];
}

std::vector<MarkedProcess> processes_marked(std::string_view name, int64_t uid) {
  std::vector<MarkedProcess> out;
  for (const int64_t pid : listed_pids()) {
    // Filtering by owner first avoids reading the environments of other users' processes.
    if (!owned_by(pid, uid)) continue;
    // Unreadable (gone meanwhile, or not ours after all): not listed.
    if (auto mark = mark_of(pid, name)) out.push_back({pid, std::move(*mark)});
  }
  return out;
}

bool signal_marked(const MarkedProcess& p, std::string_view name, int sig) {
#ifdef _WIN32
  (void)p;
  (void)name;
  (void)sig;
  return false;
#else
  // Refuses init as well as the numbers that kill() would take as a group or as everyone.
  if (p.pid <= 1) return false;
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  // Held from before the mark is read again, the handle names the process that carries it.
  const int pidfd = open_pidfd(p.pid);
  if (pidfd >= 0) {
    // An unreadable environment gives no mark, which equals no text, so nothing is sent. If the
    // process ends after the handle was opened and a newcomer with the same mark takes its number,
    // the comparison may pass, but the send still goes to the old process and fails.
    const bool sent = mark_of(p.pid, name) == p.mark && send_through(pidfd, sig);
    ::close(pidfd);
    return sent;
  }
  if (errno != ENOSYS) return false;  // gone
#endif
  // Without process handles the number is checked again just before the signal.
  return mark_of(p.pid, name) == p.mark && ::kill(static_cast<pid_t>(p.pid), sig) == 0;
#endif
}

}  // namespace talvoreen::job_control
