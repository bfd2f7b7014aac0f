#pragma once
// Shared paths of the product: the data root, project namespaces and their marker files, the
// daemon endpoint, agent directories, capped debug logs, the external session registry, agent
// host detection and the choice of orphaned speech processes to reap.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/platform.hpp"

namespace talvoreen::session_dirs {

using OptText = std::optional<std::string>;

// Path rules take the platform as a parameter, defaulting to the running one.
using talvoreen::Platform;
using talvoreen::running_platform;

// ---------------------------------------------------------------------------------------------
// Data root and namespaces

// Values fixed when the module is loaded: the per-user Claude Code folder, the data root, and the
// namespace index in it. Later changes of the environment do not move them.
std::string CLAUDE_DIR();
std::string TALVOREEN_ROOT();
std::string NS_INDEX_FILE();
// Works the load-time values out again from the environment as it is now, as a fresh load of the
// module would. Meant for tests, which must point the data root at a temporary folder.
void reload_load_time_values();

// The data root by the current environment: TALVOREEN_DATA_DIR, else the platform's per-user
// data folder. Creates nothing.
std::string talvoreen_data_root(Platform platform = running_platform());

// True when `name` can stand as one path component below a folder: non-empty, not "." or "..",
// no separator ("/", and "\\" or ":" on Windows) and no NUL.
bool is_single_component(std::string_view name, Platform platform = running_platform());

std::string _sanitize(std::string_view p);
std::string _canonical_key(const OptText& transcript_path = std::nullopt,
                           const OptText& cwd = std::nullopt);
// The namespace index as an object (possibly empty); every fault of the file gives {}.
Json _read_index();
std::string ns_key(const OptText& transcript_path = std::nullopt, const OptText& cwd = std::nullopt);
// A hook payload member that names a path: text, or none when absent or null; any other value
// throws TypeError.
OptText _payload_text(const Json& payload, std::string_view key);
// Pins the namespace of this process (and of children started later) from a hook payload.
// Throws TypeError when the payload is no map or "transcript_path" / "cwd" is neither text nor
// null, before anything is set.
std::string ns_from_payload(const Json& payload);
std::string ns_dir(const OptText& transcript_path = std::nullopt, const OptText& cwd = std::nullopt);
std::string _p(std::string_view basename, const OptText& transcript_path = std::nullopt,
               const OptText& cwd = std::nullopt);
std::string memory_sock(const OptText& transcript_path = std::nullopt,
                        const OptText& cwd = std::nullopt);
std::string memory_unavailable(const OptText& transcript_path = std::nullopt,
                               const OptText& cwd = std::nullopt);

// ---------------------------------------------------------------------------------------------
// External session ids

inline constexpr std::string_view _EXT_SID_OK =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
bool _ext_sid_ok(const OptText& sid);
// The payload's "session_id" when it is valid and the caller is none of the product's own
// agents, subprocesses or advisors; any payload value is accepted.
OptText external_session_id(const Json& payload);

// ---------------------------------------------------------------------------------------------
// Capped debug logs

// Whether this program is the single-executable build of the product (debug logs off by default)
// or any other run (debug logs on).
enum class BuildKind { single_executable, other };
#ifdef TALVOREEN_SINGLE_EXECUTABLE_BUILD
inline constexpr BuildKind kThisBuild = BuildKind::single_executable;
#else
inline constexpr BuildKind kThisBuild = BuildKind::other;
#endif

bool debug_logging_enabled(BuildKind build = kThisBuild);
void debug_append(const std::string& path, std::string_view line, int max_lines = 100,
                  BuildKind build = kThisBuild);
// Appends `line` as one entry and keeps the newest `max_lines` entries (at least the new one).
// Operating-system failures end the call quietly; a file or line that is not UTF-8 throws
// DecodeError and leaves the file as it was.
void append_capped(const std::string& path, std::string_view line, int max_lines = 10);

// ---------------------------------------------------------------------------------------------
// Namespace marker, state, log and spool paths: each is _p(its file name, transcript_path, cwd).

#define TALVOREEN_NAMESPACE_FILES(X)                                           \
  X(permission_pending, "talvoreen-permission-pending")                        \
  X(permission_resolved_ids, "talvoreen-permission-resolved-ids")              \
  X(picker_pending, "talvoreen-picker-pending")                                \
  X(attention_needed, "talvoreen-attention-needed")                            \
  X(dictating, "talvoreen-dictating")                                          \
  X(listener_active, "talvoreen-listener-active")                              \
  X(active, "talvoreen-active")                                                \
  X(mute_while_speaking, "talvoreen-mute-while-speaking")                      \
  X(muted, "talvoreen-muted")                                                  \
  X(claude_working, "claude-working")                                          \
  X(claude_workflow_active, "claude-workflow-active")                          \
  X(abort_active, "talvoreen-abort-active")                                    \
  X(chime_claimed, "talvoreen-chime-claimed")                                  \
  X(graceful_stop, "talvoreen-graceful-stop")                                  \
  X(suppress_taskstart, "talvoreen-suppress-taskstart")                        \
  X(generating, "talvoreen-generating")                                        \
  X(last_utterance, "talvoreen-last-utterance.json")                           \
  X(recent_cue, "talvoreen-recent-cue.json")                                   \
  X(voice_queue_dir, "talvoreen-voice-queue.d")                                \
  X(voice_cancel_dir, "talvoreen-voice-cancel.d")                              \
  X(speaking_levels, "talvoreen-speaking-levels.json")                         \
  X(advisory_board, "talvoreen-advisory-board")                                \
  X(advisory_board_loop_count, "advisory-board-loop-count")                    \
  X(advisory_board_review_log, "advisory-board-review.log")                    \
  X(advisory_board_last_review, "advisory-board-last-review.json")             \
  X(advisory_board_status, "talvoreen-advisory-board-status.json")             \
  X(poller_debug_log, "talvoreen-poller-debug.log")                            \
  X(notification_debug_log, "talvoreen-notification-debug.jsonl")             \
  X(permission_audit_log, "talvoreen-permission-audit.jsonl")                  \
  X(pulse_debug_log, "talvoreen-pulse-debug.log")

#define TALVOREEN_DECLARE_NAMESPACE_FILE(getter, file)                  \
  std::string getter(const OptText& transcript_path = std::nullopt,    \
                     const OptText& cwd = std::nullopt);
TALVOREEN_NAMESPACE_FILES(TALVOREEN_DECLARE_NAMESPACE_FILE)
#undef TALVOREEN_DECLARE_NAMESPACE_FILE

// ---------------------------------------------------------------------------------------------
// Agent directories and agent markers

// The calling agent's directory below "agents" of the namespace directory, created if missing;
// none when the caller has no usable agent identity.
OptText agent_dir(const OptText& transcript_path = std::nullopt, const OptText& cwd = std::nullopt,
                  const OptText& session_id = std::nullopt);
OptText _agent_marker(std::string_view name, const OptText& transcript_path = std::nullopt,
                      const OptText& cwd = std::nullopt, const OptText& session_id = std::nullopt);
void _touch(const OptText& path);
void _rm(const OptText& path);
void set_agent_working(const OptText& transcript_path = std::nullopt,
                       const OptText& cwd = std::nullopt, const OptText& session_id = std::nullopt);
void clear_agent_working(const OptText& transcript_path = std::nullopt,
                         const OptText& cwd = std::nullopt,
                         const OptText& session_id = std::nullopt);
void set_agent_permission(const OptText& transcript_path = std::nullopt,
                          const OptText& cwd = std::nullopt,
                          const OptText& session_id = std::nullopt);
void clear_agent_permission(const OptText& transcript_path = std::nullopt,
                            const OptText& cwd = std::nullopt,
                            const OptText& session_id = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Agent host detection

bool hosted_in_vscode(Platform platform = running_platform());

// Windows process inspection, behind a seam of its own: every call may throw when the process
// has gone or access is denied, which ends the walk.
class ProcessInspector {
 public:
  virtual ~ProcessInspector() = default;
  virtual void open(long long pid) = 0;  // throws when there is no such process
  virtual std::vector<std::string> cmdline(long long pid) = 0;
  virtual std::string exe_name(long long pid) = 0;
  virtual std::optional<long long> parent(long long pid) = 0;  // none at the top
};

// Where the ancestor walk gets its facts; tests feed fixtures through it.
struct HostProbe {
  std::function<long long()> parent_pid;  // parent of the calling process
  // Output of `ps -o ppid=,command= -p PID`; none when ps cannot start, fails or times out.
  std::function<OptText(long long pid)> ps;
  // The Windows facility; null (or a throw) when it is missing.
  std::function<std::unique_ptr<ProcessInspector>()> load_inspector;
};
HostProbe default_host_probe();

struct AncestorWalk {
  std::optional<long long> pid;  // nearest Claude Code process
  OptText kind;                  // "panel" or "cli", none with pid
  std::vector<long long> chain;  // parent first, at most 15
};
AncestorWalk _claude_ancestor(Platform platform = running_platform(),
                              const HostProbe& probe = default_host_probe());

// ---------------------------------------------------------------------------------------------
// External agent session registry

// Liveness of a stored "pid" value: through job_control, falling back to a check of its own.
bool _stored_pid_alive(const Json& pid, Platform platform = running_platform());

// What the registry consults outside the file system; the defaults are the real ones.
struct RegistryProbes {
  Platform platform = running_platform();
  HostProbe host = default_host_probe();
  std::function<bool(const Json& pid)> pid_alive;  // null: _stored_pid_alive
  std::function<void(double seconds)> sleep;       // null: this thread sleeps
};

std::string _next_external_name(const std::string& agents_root);
void note_external_session(const Json& payload, const RegistryProbes& probes = {});
void touch_external_session(const Json& payload);
void drop_external_session(const Json& payload);

// ---------------------------------------------------------------------------------------------
// Orphaned speech processes

// Picks the product's orphaned speech processes out of a listing with one process per line:
// owner uid, pid, parent pid, command line. Only processes of `uid` (none: this process's
// effective user), re-parented to 1, other than `me`, whose program is one of the speech programs
// installed under a path holding "talvoreen" are taken.
std::vector<long long> orphan_pids_to_reap(const OptText& ps_output, long long me,
                                           std::optional<long long> uid = std::nullopt);
// The listing orphan_pids_to_reap reads, from `ps`; none when ps cannot run.
OptText orphan_listing();

}  // namespace talvoreen::session_dirs
