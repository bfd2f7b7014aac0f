#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#if !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 34)
#include <dirent.h>
#include <sys/resource.h>
#define TALVOREEN_NO_CLOSEFROM 1
#endif

#include "common/files.hpp"

extern char** environ;

namespace talvoreen::process {

// The last bytes of a child's standard error, filled by the thread that drains the stream.
struct Child::Tail {
  explicit Tail(size_t cap) : cap(cap) {}
  const size_t cap;
  mutable std::mutex mu;  // guards bytes and ended
  mutable std::condition_variable changed;
  std::string bytes;
  bool ended = false;  // the stream reached its end (every writer closed it)
};

namespace {

using Clock = std::chrono::steady_clock;

// Owns a NULL-terminated array of C strings built from `items`.
class CStrings {
 public:
  explicit CStrings(std::vector<std::string> items) : items_(std::move(items)) {
    for (auto& s : items_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
  }
  char* const* get() { return ptrs_.data(); }

 private:
  std::vector<std::string> items_;
  std::vector<char*> ptrs_;
};

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The caller's environment with `overrides` laid over it; a name given twice takes its last value.
std::vector<std::string> merged_environment(const EnvOverrides& overrides) {
  auto overridden = [&](std::string_view name, size_t from) {
    for (size_t i = from; i < overrides.size(); ++i)
      if (overrides[i].first == name) return true;
    return false;
  };
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (!overridden(env_name(*e), 0)) out.emplace_back(*e);
  for (size_t i = 0; i < overrides.size(); ++i)
    if (!overridden(overrides[i].first, i + 1))
      out.push_back(overrides[i].first + "=" + overrides[i].second);
  return out;
}

struct FileActions {
  posix_spawn_file_actions_t a;
  FileActions() { posix_spawn_file_actions_init(&a); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Adds the actions that close every descriptor from 3 up in the child.
void close_inherited(posix_spawn_file_actions_t* actions, short* flags) {
#ifndef TALVOREEN_NO_CLOSEFROM
  (void)flags;
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
#elif defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  (void)actions;
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  (void)flags;
  // Without a close-from action, close what is open now: listed in /proc, else probed up to the
  // descriptor limit.
  if (DIR* d = opendir("/proc/self/fd")) {
    std::vector<int> fds;
    while (dirent* e = readdir(d))
      if (int fd = atoi(e->d_name); fd >= 3 && fd != dirfd(d)) fds.push_back(fd);
    closedir(d);
    for (int fd : fds) posix_spawn_file_actions_addclose(actions, fd);
    return;
  }
  rlimit lim{};
  long max_fd = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? static_cast<long>(lim.rlim_cur) : 1024;
  for (int fd = 3; fd < max_fd && fd < 65536; ++fd)
    if (fcntl(fd, F_GETFD) != -1) posix_spawn_file_actions_addclose(actions, fd);
#endif
}

// Sets what every child gets: no descriptor beyond 0, 1 and 2, an empty signal mask, default
// signal actions, its group or session, and its working folder.
void prepare(const std::optional<std::string>& cwd, Group group, FileActions& actions,
             SpawnAttr& attr) {
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  close_inherited(&actions.a, &flags);
  // Last, so the paths of earlier actions stay relative to the caller's directory.
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions.a, cwd->c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setsigdefault(&attr.a, &all);
  if (group == Group::new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr.a, 0);
  } else if (group == Group::new_session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attr.a, flags);
}

// Where the program is run from, the one rule of every start: a name with a "/" as it is; else
// the first entry of PATH (an empty one is the working folder the child gets) holding a regular
// file of that name that may be executed, so a folder or a file without the right is passed
// over, as execvp passes it over. 0 and `out` set, or ENOENT when no entry holds the name,
// EACCES when an entry held it but none may be executed.
int resolve_program(const std::string& program, const std::optional<std::string>& cwd, std::string& out) {
  if (program.empty()) return ENOENT;
  if (program.find('/') != std::string::npos) {
    out = program;
    return 0;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  int err = ENOENT;
  for (;;) {
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    // A relative entry is the child's, which runs in `cwd`.
    const std::string looked = candidate.front() != '/' && cwd ? *cwd + "/" + candidate : candidate;
    struct stat st {};
    if (::stat(looked.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && ::access(looked.c_str(), X_OK) == 0) {
        out = candidate;
        return 0;
      }
      err = EACCES;
    }
    if (colon == std::string_view::npos) return err;
    dirs.remove_prefix(colon + 1);
  }
}

// posix_spawn of a program found by resolve_program; allocates nothing, so a forked child may
// call it.
int launch(const char* program, CStrings& args, CStrings& envp, FileActions& actions,
           SpawnAttr& attr, pid_t* pid) {
  return posix_spawn(pid, program, &actions.a, &attr.a, args.get(), envp.get());
}

// Starts the child; returns 0 and sets *pid, or the errno of the failed start.
int start(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
          const EnvOverrides& env, Group group, FileActions& actions, pid_t* pid) {
  if (argv.empty()) return EINVAL;
  std::string program;
  if (const int err = resolve_program(argv[0], cwd, program); err != 0) return err;
  SpawnAttr attr;
  prepare(cwd, group, actions, attr);
  CStrings args(argv);
  CStrings envp(merged_environment(env));
  return launch(program.c_str(), args, envp, actions, attr, pid);
}

ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

// waitpid that retries on EINTR. An ECHILD (someone else reaped the child) counts as ended with
// an unknown status.
std::optional<ExitStatus> reap_pid(pid_t pid, bool block) {
  int raw = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &raw, block ? 0 : WNOHANG);
    if (r == pid) return decode(raw);
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    return ExitStatus{};
  }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Makes writes and reads of `fd` block or not; false (errno kept) when that cannot be set.
bool set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

// A pipe whose ends are closed on scope exit; both ends are close-on-exec in the caller.
struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  ~Pipe() {
    close_fd(r);
    close_fd(w);
  }
};

// write() that cannot raise SIGPIPE: the signal is blocked for this thread during the call and a
// SIGPIPE that the call itself raised is taken off the pending set before unblocking.
ssize_t write_quietly(int fd, const char* data, size_t n) {
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t w = ::write(fd, data, n);
  const int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

// Wires one output stream of the child: 1 or 2 to a pipe, to /dev/null, or left alone.
bool wire_output(FileActions& actions, Pipe& pipe, int target, Output mode) {
  if (mode == Output::inherit) return true;
  if (mode == Output::discard)
    return posix_spawn_file_actions_addopen(&actions.a, target, "/dev/null", O_WRONLY, 0) == 0;
  return pipe.open() && posix_spawn_file_actions_adddup2(&actions.a, pipe.w, target) == 0;
}

// Moves data between the caller and a started child until the child has ended and both output
// pipes are closed, or the deadline passes.
class Pump {
 public:
  Pump(pid_t pid, const RunOptions& options, Pipe& in, Pipe& out, Pipe& err, RunResult& result)
      : pid_(pid), options_(options), in_(in), out_(out), err_(err), result_(result) {
    if (options.timeout > 0)
      deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(options.timeout));
    pidfd_ = open_pidfd(pid);
    // Written without blocking; where that cannot be set, in pieces that a pipe ready for writing
    // always takes whole.
    if (in_.w >= 0 && !set_blocking(in_.w, false)) most_at_once_ = PIPE_BUF;
    if (in_.w >= 0 && (!options.input || options.input->empty())) close_fd(in_.w);
  }
  ~Pump() { close_fd(pidfd_); }

  void run() {
    for (;;) {
      if (!status_) status_ = reap_pid(pid_, false);
      if (status_) close_fd(in_.w);  // nobody is left to read it
      if (status_ && out_.r < 0 && err_.r < 0) break;
      const int wait_ms = next_wait_ms();
      if (wait_ms < 0) {
        time_out();
        break;
      }
      wait_and_move(wait_ms);
    }
    result_.status = status_.value_or(ExitStatus{});
  }

 private:
  // Milliseconds to wait in poll, or -1 when the deadline has passed.
  int next_wait_ms() const {
    int ms = 1000;
    if (!status_ && pidfd_ < 0) ms = 20;  // no exit notification: check again soon
    if (!deadline_) return ms;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
    if (left.count() <= 0) return -1;
    return static_cast<int>(std::min<int64_t>(ms, left.count()));
  }

  void wait_and_move(int wait_ms) {
    pollfd fds[4];
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    add(in_.w, POLLOUT);
    add(out_.r, POLLIN);
    add(err_.r, POLLIN);
    if (!status_) add(pidfd_, POLLIN);
    if (::poll(fds, n, wait_ms) <= 0) return;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_.w) feed();
      else if (fds[i].fd == out_.r) drain(out_.r, result_.out);
      else if (fds[i].fd == err_.r) drain(err_.r, result_.err);
    }
  }

  void feed() {
    const std::string& data = *options_.input;
    const size_t chunk = std::min<size_t>(data.size() - written_, most_at_once_);
    const ssize_t w = write_quietly(in_.w, data.data() + written_, chunk);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (w < 0) return close_fd(in_.w);  // the child closed its input early
    written_ += static_cast<size_t>(w);
    if (written_ == data.size()) close_fd(in_.w);
  }

  static void drain(int& fd, std::string& sink) {
    char buf[65536];
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      sink.append(buf, static_cast<size_t>(r));
      return;
    }
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) return;
    close_fd(fd);
  }

  // Kills the child (its group when it leads one) and reaps it. A child already reaped is never
  // signalled: its pid may belong to another process by now.
  void time_out() {
    result_.timed_out = true;
    if (status_) return;
    ::kill(options_.new_process_group ? -pid_ : pid_, SIGKILL);
    status_ = reap_pid(pid_, true);
  }

  const pid_t pid_;
  const RunOptions& options_;
  Pipe &in_, &out_, &err_;
  RunResult& result_;
  std::optional<Clock::time_point> deadline_;
  int pidfd_ = -1;
  size_t written_ = 0;
  size_t most_at_once_ = 65536;  // bytes of input written at once
  std::optional<ExitStatus> status_;
};

// Reads the stream until its end, keeping only its last bytes; owns and closes `fd`. Reading on
// keeps a chatty child from blocking on a full pipe.
void drain_into(int fd, const std::shared_ptr<Child::Tail>& tail) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(tail->mu);
    tail->bytes.append(buf, static_cast<size_t>(n));
    if (tail->bytes.size() > tail->cap) tail->bytes.erase(0, tail->bytes.size() - tail->cap);
  }
  ::close(fd);
  {
    std::lock_guard lock(tail->mu);
    tail->ended = true;
  }
  tail->changed.notify_all();
}

// Starts the thread that drains the read end of `pipe` into a new tail; the thread owns that end
// from here on. Before the child starts, so a start without a drain never happens: a child
// writing into a pipe nobody reads would block, or die of SIGPIPE once the end was closed.
std::shared_ptr<Child::Tail> start_draining(Pipe& pipe, size_t cap) {
  auto tail = std::make_shared<Child::Tail>(cap);
  std::thread(drain_into, pipe.r, tail).detach();
  pipe.r = -1;
  return tail;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  RunResult result;
  FileActions actions;
  Pipe in, out, err;
  const bool wired =
      (options.input ? in.open() && posix_spawn_file_actions_adddup2(&actions.a, in.r, 0) == 0
                     : posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0) ==
                           0) &&
      wire_output(actions, out, 1, options.out) && wire_output(actions, err, 2, options.err);
  if (!wired) {
    result.spawn_error = errno != 0 ? errno : EMFILE;
    return result;
  }

  pid_t pid = -1;
  const Group group = options.new_process_group ? Group::new_group : Group::inherit;
  const int rc = start(argv, options.cwd, options.env, group, actions, &pid);
  // The child holds its own copies of these ends; ours must go so end-of-file can arrive.
  close_fd(in.r);
  close_fd(out.w);
  close_fd(err.w);
  if (rc != 0) {
    result.spawn_error = rc;
    return result;
  }
  Pump(pid, options, in, out, err, result).run();
  return result;
}

#ifdef __linux__
namespace {

// One thread that lives as long as the process and starts the children that must end with it:
// the kernel's parent-death signal follows the thread that forked a child, not the process.
// Its state is never destroyed, so no exit of the process waits on it.
class LastingStarter {
 public:
  // The starter of this process: a process forked from one that had a starter has none (its
  // thread stayed behind), and makes its own.
  static LastingStarter& get() {
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, [] { instance().store(nullptr); }); });
    LastingStarter* current = instance().load();
    if (current != nullptr) return *current;
    auto* fresh = new LastingStarter();
    if (instance().compare_exchange_strong(current, fresh)) return *fresh;
    delete fresh;
    return *current;
  }
  // Runs `job` on the thread and waits for it; false, and nothing run, when no thread could be
  // made (a child started by the caller's thread would end with that thread).
  bool run(const std::function<void()>& job) {
    std::unique_lock lock(mu_);
    if (!started_) {
      try {
        std::thread([this] { serve(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        return false;
      }
    }
    bool done = false;
    jobs_.push_back([&] {
      job();
      const std::lock_guard hold(mu_);
      done = true;
      changed_.notify_all();
    });
    changed_.notify_all();
    changed_.wait(lock, [&] { return done; });
    return true;
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  static std::atomic<LastingStarter*>& instance() {
    static std::atomic<LastingStarter*> starter{nullptr};
    return starter;
  }

  std::mutex mu_;  // guards jobs_ and started_
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

// The descriptors the child of spawn() gets as its own 0, 1 and 2 (-1 leaves one as it is).
struct ChildStreams {
  int sink;      // dup'ed to 1 and 2, before the descriptors below
  int in = -1;   // dup'ed to 0
  int out = -1;  // dup'ed to 1
  int err = -1;  // dup'ed to 2
};

// The longest a child started to end with this process may take from its fork to its exec: the
// one thread that starts such children waits for no one longer.
constexpr int kStartMillis = 10000;

// Starts the child as spawn() does, set to be killed when the thread that forks it ends (the
// caller runs this on LastingStarter's thread). Between the fork and the exec the child makes
// system calls only; a failure there reaches the caller through a close-on-exec pipe.
int start_ending_with_parent(const std::vector<std::string>& argv, const SpawnOptions& options,
                             const ChildStreams& streams, pid_t* pid) {
  if (argv.empty()) return EINVAL;
  std::string program;
  if (const int err = resolve_program(argv[0], options.cwd, program); err != 0) return err;
  CStrings args(argv);
  CStrings envp(merged_environment(options.env));
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (child == 0) {
    const auto fail = [&](int err) {
      while (::write(report[1], &err, sizeof err) < 0 && errno == EINTR) {
      }
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);  // the parent ended before the signal was set
    sigset_t none;
    sigemptyset(&none);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (::dup2(streams.sink, 1) < 0 || ::dup2(1, 2) < 0) fail(errno);
    if (streams.in >= 0 && ::dup2(streams.in, 0) < 0) fail(errno);
    if (streams.out >= 0 && ::dup2(streams.out, 1) < 0) fail(errno);
    if (streams.err >= 0 && ::dup2(streams.err, 2) < 0) fail(errno);
    // Every descriptor from 3 up closes, but the report pipe, which closes at the exec.
    for (int f = 3; f < report[1]; ++f) ::close(f);
    if (::syscall(SYS_close_range, report[1] + 1, ~0U, 0) != 0) {
      for (int f = report[1] + 1; f < 65536; ++f) ::close(f);
    }
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) fail(errno);
    if (options.group == Group::new_group && ::setpgid(0, 0) != 0) fail(errno);
    if (options.group == Group::new_session && ::setsid() < 0) fail(errno);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), args.get(), envp.get());
    fail(errno);
  }
  ::close(report[1]);
  // A child that neither runs its program nor fails in time is given up, so that it holds no
  // later start.
  pollfd ready{report[0], POLLIN, 0};
  int polled = 0;
  while ((polled = ::poll(&ready, 1, kStartMillis)) < 0 && errno == EINTR) {
  }
  if (polled == 0) {
    ::close(report[0]);
    ::kill(child, SIGKILL);
    reap_pid(child, true);
    return ETIMEDOUT;
  }
  int err = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) {
    reap_pid(child, true);
    return err != 0 ? err : ECHILD;
  }
  *pid = child;
  return 0;
}

}  // namespace
#endif

SpawnResult spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  FileActions actions;
  // The output is opened here, never blocking: a FIFO that nobody reads is refused at once rather
  // than holding the start.
  const char* sink_path = options.output_path ? options.output_path->c_str() : "/dev/null";
  const int flags = options.output_path ? O_WRONLY | O_CREAT | O_APPEND : O_WRONLY;
  const files::Fd sink(::open(sink_path, flags | O_NONBLOCK | O_CLOEXEC, 0644));
  if (sink.get() < 0) return SpawnResult{nullptr, errno};
  // The child writes to it blocking, as to any output of its own.
  if (!set_blocking(sink.get(), true)) return SpawnResult{nullptr, errno};
  if (posix_spawn_file_actions_adddup2(&actions.a, sink.get(), 1) != 0 ||
      posix_spawn_file_actions_adddup2(&actions.a, 1, 2) != 0)
    return SpawnResult{nullptr, errno != 0 ? errno : ENOMEM};
  // The pipes come last, so standard output moves to its pipe after standard error took the sink.
  Pipe in, out;
  if ((options.pipe_input &&
       (!in.open() || posix_spawn_file_actions_adddup2(&actions.a, in.r, 0) != 0)) ||
      (options.pipe_output &&
       (!out.open() || posix_spawn_file_actions_adddup2(&actions.a, out.w, 1) != 0)))
    return SpawnResult{nullptr, errno != 0 ? errno : EMFILE};

  Pipe err;
  std::shared_ptr<Child::Tail> tail;
  if (options.keep_stderr_tail > 0) {
    if (!err.open() || posix_spawn_file_actions_adddup2(&actions.a, err.w, 2) != 0)
      return SpawnResult{nullptr, errno != 0 ? errno : EMFILE};
    try {
      tail = start_draining(err, options.keep_stderr_tail);
    } catch (const std::system_error& e) {
      return SpawnResult{nullptr, e.code().value() != 0 ? e.code().value() : EAGAIN};
    }
  }

  pid_t pid = -1;
  int rc = 0;
#ifdef __linux__
  if (options.end_with_this_process) {
    const ChildStreams streams{sink.get(), options.pipe_input ? in.r : -1, options.pipe_output ? out.w : -1,
                               options.keep_stderr_tail > 0 ? err.w : -1};
    if (!LastingStarter::get().run([&] { rc = start_ending_with_parent(argv, options, streams, &pid); })) {
      rc = EAGAIN;
    }
  } else {
    rc = start(argv, options.cwd, options.env, options.group, actions, &pid);
  }
#else
  rc = start(argv, options.cwd, options.env, options.group, actions, &pid);
#endif
  close_fd(err.w);  // the child holds its own copy; the drain ends when the child's closes
  if (rc != 0) return SpawnResult{nullptr, rc};
  auto child = std::shared_ptr<Child>(new Child(pid, options.group != Group::inherit));
  child->tail_ = std::move(tail);
  SpawnResult result{std::move(child), 0};
  // The child holds its own copies; the caller keeps the other ends.
  result.input = std::exchange(in.w, -1);
  result.output = std::exchange(out.r, -1);
  return result;
}

int spawn_detached(const std::vector<std::string>& argv, const EnvOverrides& env) {
  if (argv.empty()) return EINVAL;
  FileActions actions;
  for (const int fd : {0, 1, 2}) {
    if (posix_spawn_file_actions_addopen(&actions.a, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0) != 0)
      return errno != 0 ? errno : ENOMEM;
  }
  std::string program;
  if (const int err = resolve_program(argv[0], std::nullopt, program); err != 0) return err;
  SpawnAttr attr;
  prepare(std::nullopt, Group::new_session, actions, attr);
  CStrings args(argv);
  CStrings envp(merged_environment(env));
  // Everything is prepared before the fork: the intermediate child only starts the program and
  // leaves with the outcome as its exit status.
  const pid_t middle = ::fork();
  if (middle < 0) return errno;
  if (middle == 0) {
    pid_t pid = -1;
    const int rc = launch(program.c_str(), args, envp, actions, attr, &pid);
    ::_exit(rc > 0 && rc < 256 ? rc : (rc == 0 ? 0 : EIO));
  }
  const ExitStatus status = reap_pid(middle, true).value_or(ExitStatus{});
  if (status.signal != 0 || status.code < 0) return ECHILD;
  return status.code;
}

std::optional<std::string> executable_path() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Child::Child(pid_t pid, bool leads_group)
    : pid_(pid), leads_group_(leads_group), pidfd_(open_pidfd(pid)) {}

Child::~Child() { close_fd(pidfd_); }

std::optional<ExitStatus> Child::reap(bool block) {
  if (!status_) status_ = reap_pid(pid_, block);
  return status_;
}

std::optional<ExitStatus> Child::poll() {
  std::lock_guard lock(mu_);
  return reap(false);
}

bool Child::send(int sig) {
  std::lock_guard lock(mu_);
  if (reap(false)) return false;
  return ::kill(leads_group_ ? -pid_ : pid_, sig) == 0;
}

bool Child::terminate() { return send(SIGTERM); }
bool Child::kill() { return send(SIGKILL); }

std::optional<ExitStatus> Child::wait_for(double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, seconds)));
  for (;;) {
    if (auto s = poll()) return s;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // The pidfd turns readable when the child ends; without one, look again shortly.
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

ExitStatus Child::wait() {
  for (;;)
    if (auto s = wait_for(3600)) return *s;
}

std::string Child::stderr_tail(double seconds) const {
  if (!tail_) return "";
  std::unique_lock lock(tail_->mu);
  tail_->changed.wait_for(lock, std::chrono::duration<double>(std::max(0.0, seconds)),
                          [&] { return tail_->ended; });
  return tail_->bytes;
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace talvoreen::process
