#pragma once
// Child processes started from an argument list (never a shell): short runs whose output is
// captured with a time limit, and long-lived children (model servers) watched through a handle.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvoreen::process {

// Where one output stream of a child goes.
enum class Output {
  capture,  // read into the result
  inherit,  // the caller's own stream
  discard,  // /dev/null
};

// How a child ended: `code` after a normal exit, `signal` when a signal ended it.
struct ExitStatus {
  int code = -1;   // exit status, -1 when a signal ended the child
  int signal = 0;  // terminating signal, 0 after a normal exit
  bool exited_ok() const { return signal == 0 && code == 0; }
};

// Environment entries (name, value) laid over the caller's environment: a name already present
// gets the new value, a new name is added. Everything else is inherited unchanged.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

struct RunOptions {
  std::optional<std::string> cwd;
  EnvOverrides env;
  // Bytes written to the child's standard input, which is then closed. Without them the child
  // reads /dev/null, so it can never wait on the caller's own input.
  std::optional<std::string> input;
  Output out = Output::capture;
  Output err = Output::capture;
  // Seconds after which the child is killed with SIGKILL (its whole process group when it leads
  // one) and reaped; 0 or less means no limit.
  double timeout = 0;
  // Start the child as the leader of a new process group, so a time-out also kills whatever it
  // started itself.
  bool new_process_group = false;
};

struct RunResult {
  int spawn_error = 0;  // errno when the program could not be started (ENOENT, EACCES, ...)
  ExitStatus status;    // meaningful only when spawn_error is 0
  bool timed_out = false;
  std::string out;  // captured standard output (Output::capture only)
  std::string err;  // captured standard error (Output::capture only)

  bool started() const { return spawn_error == 0; }
  // Started, not timed out, and exited with status 0.
  bool succeeded() const { return started() && !timed_out && status.exited_ok(); }
};

// Runs `argv` to its end: until the child has ended and its captured streams are closed (a
// grandchild that keeps them open keeps the call waiting, up to the time limit). argv[0] is
// looked up in PATH when it holds no "/". The child gets no descriptor of the caller beyond 0, 1
// and 2, an empty signal mask and every signal at its default action. Both captured streams are
// read together, so a child that fills one pipe while the caller waits on the other never
// deadlocks. An empty argv gives spawn_error EINVAL.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// The process group or session a long-lived child is placed in.
enum class Group {
  inherit,    // the caller's own group and session
  new_group,  // leader of a new process group
  new_session,  // leader of a new session (and so of a new group), detached from the terminal
};

struct SpawnOptions {
  std::optional<std::string> cwd;
  EnvOverrides env;
  // Standard output and standard error both go here, appended (created 0644 when missing);
  // without a path they go to /dev/null. Standard input is inherited.
  std::optional<std::string> output_path;
  Group group = Group::inherit;
  // When above 0, standard error goes instead to a pipe that a thread of the caller drains for
  // the child's lifetime, keeping only this many of its last bytes (Child::stderr_tail).
  size_t keep_stderr_tail = 0;
  // Standard input from a pipe, instead of the caller's own; the caller gets its writing end.
  bool pipe_input = false;
  // Standard output into a pipe, instead of `output_path`; the caller gets its reading end.
  // Standard error still goes to `output_path` or /dev/null.
  bool pipe_output = false;
  // The child is killed (SIGKILL) when this process ends, however it ends, SIGKILL included (on
  // Linux; elsewhere the option does nothing). The child is started by a thread that lasts as long
  // as the process: the kernel sends the signal when the thread that started a child ends.
  bool end_with_this_process = false;
};

struct SpawnResult;

// Starts `argv` without waiting for it. argv[0] is looked up in PATH when it holds no "/". The
// child inherits no descriptor of the caller beyond 0, 1 and 2, and gets an empty signal mask and
// default signal actions. A program that is missing or cannot be executed gives `error`.
SpawnResult spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// A started long-lived child. Every method may be called from any thread. The exit status is
// cached once the child has been reaped, and a reaped pid is never signalled again (its number
// may already belong to another process). Dropping the last handle neither signals nor reaps.
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // True when the child leads its own process group; signals then go to the whole group.
  bool leads_group() const { return leads_group_; }

  // Non-blocking: the exit status once the child has ended (reaping it), nullopt while it runs.
  std::optional<ExitStatus> poll();
  bool running() { return !poll().has_value(); }
  // SIGTERM, the polite stop. False when the child has already been reaped or the signal failed.
  bool terminate();
  // SIGKILL, the forced stop. False when the child has already been reaped or the signal failed.
  bool kill();
  // Waits up to `seconds` for the child to end; nullopt when it still runs afterwards.
  std::optional<ExitStatus> wait_for(double seconds);
  // Waits for the child to end, however long that takes.
  ExitStatus wait();
  // The last bytes the child wrote to standard error, when its start kept them (else ""). Waits
  // up to `seconds` for the stream to end first, so a child that has just ended has its last
  // words in it.
  std::string stderr_tail(double seconds = 0) const;

  struct Tail;  // the kept bytes, shared with the thread that drains the stream

 private:
  friend SpawnResult spawn(const std::vector<std::string>& argv, const SpawnOptions& options);
  Child(pid_t pid, bool leads_group);
  bool send(int sig);
  std::optional<ExitStatus> reap(bool block);

  const pid_t pid_;
  const bool leads_group_;
  int pidfd_ = -1;  // wakes waiters when the child ends; -1 where the kernel lacks it
  std::mutex mu_;   // guards status_, and is held across each reap and signal so they never race
  std::optional<ExitStatus> status_;
  std::shared_ptr<Tail> tail_;  // null unless the start kept standard error's tail
};

struct SpawnResult {
  std::shared_ptr<Child> child;  // null when the start failed
  int error = 0;                 // errno of a failed start
  // The caller's ends of the pipes that SpawnOptions asked for (-1 otherwise): the child's
  // standard input to write to, its standard output to read. The caller closes them.
  int input = -1;
  int output = -1;
  explicit operator bool() const { return child != nullptr; }
};

// Starts `argv` as a daemon that outlives the caller: in a new session of its own (no controlling
// terminal, its own process group), standard input, output and error on /dev/null, no other
// descriptor of the caller, an empty signal mask and default signal actions, and the caller's
// environment with `env` laid over it. It runs as a grandchild: the short-lived child between
// them is reaped here, so the caller never has a child of it to wait for. Returns 0, or the errno
// of a start that failed (a program that is missing or cannot be executed included).
int spawn_detached(const std::vector<std::string>& argv, const EnvOverrides& env = {});

// The absolute path of the running program's file, or nullopt where the system does not say.
std::optional<std::string> executable_path();

// Sets SIGPIPE to be ignored for the whole process, so a write to a closed pipe or socket fails
// with EPIPE instead of killing the program. Programs call it first thing; sockets still send
// with MSG_NOSIGNAL so library code is safe without it.
void ignore_sigpipe();

}  // namespace talvoreen::process
