#pragma once
// Code provenance: git lookups for a project, and memory entries anchored to the files and the
// commit they talk about, with the staleness pass that flags entries whose code changed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace talvoreen::provenance {

// =============================================================================================
// Git lookups
//
// Every lookup runs the `git` program from PATH with an argument list ("git", "-C", root, ...),
// never a shell, under its own time limit; a child that outlives it is killed and reaped. A run
// that cannot start, times out or exits badly makes the answer nullopt. Standard output is read
// as UTF-8 text with CR LF and lone CR folded into LF; output that is not UTF-8 throws
// DecodeError. Commit names that begin with "-" are refused without running git, and revisions
// follow "--end-of-options", so nothing a request sends is read as an option.

inline constexpr double GIT_HEAD_TIMEOUT = 3.0;     // seconds, rev-parse of HEAD
inline constexpr double GIT_READ_TIMEOUT = 5.0;     // seconds, each run of the other lookups
inline constexpr double GIT_HEAD_CACHE_TTL = 60.0;  // seconds an answer of git_head is reused
inline constexpr int64_t FILE_AT_MAX = 20000;       // characters of text file_at_commit hands back

// One run of git: its exit code (-1 when a signal ended it) and its standard output as text.
struct GitRun {
  int exit_code = -1;
  std::string out;
};

// Runs "git", "-C", `root` and then `args` under `timeout` seconds; nullopt when git could not
// start or ran out of time. Callers put "--end-of-options" before any revision in `args`.
std::optional<GitRun> run_git(const std::string& root, std::vector<std::string> args,
                              double timeout);

// The abbreviated commit of HEAD in the working tree at `root`, or nullopt. Answers (nullopt
// included) are cached per root text, exactly as given, for GIT_HEAD_CACHE_TTL seconds of the
// monotonic clock. Safe from any thread; no lock is held while git runs, so two threads that miss
// at once may both run it and the later answer is kept.
std::optional<std::string> git_head(const std::string& root);

// The text of `relpath` (relative to `root`, or absolute) at `commit`, cut to `max_bytes`
// characters. When the path is not in that commit and names a folder too, a file of the same
// name found exactly once anywhere in that commit's tree is taken instead (a moved file).
std::optional<std::string> file_at_commit(const std::string& root, const std::string& commit,
                                          const std::string& relpath,
                                          int64_t max_bytes = FILE_AT_MAX);

// The first 12 characters of the newest commit (of any ref) dated before `iso_ts`, or nullopt.
std::optional<std::string> commit_at_time(const std::string& root, const std::string& iso_ts);

// Test seams: the monotonic clock of the head cache (seconds), and emptying the cache.
void _set_monotonic_clock(std::function<double()> source);
void _reset_monotonic_clock();
void _clear_git_head_cache();

// =============================================================================================
// Anchoring and staleness
//
// Entry anchor fields: "files" (stored-form references found in text, detail and command),
// "file_state" (reference -> fingerprint), "provenance"."commit", "code_changed",
// "command_missing". Later changes reach the log as flag and salience operation lines.

inline constexpr uint64_t FINGERPRINT_BYTES = 1048576;  // only the first MiB is fingerprinted
inline constexpr int64_t STALENESS_CAP = 150;           // file-checked entries per pass
inline constexpr double STALE_SALIENCE_FACTOR = 0.85;
inline constexpr double STALE_SALIENCE_FLOOR = 0.05;

// The project root of a memory directory (the part before "/.talvoreen/"), or nullopt.
std::optional<std::string> root_for_mem_dir(std::string_view mem_dir);

// First 12 hex digits of the SHA-1 of the file's first MiB; nullopt when the path is missing,
// unreadable, or not a regular file (a FIFO or device is never opened for a blocking read).
std::optional<std::string> hash_file(const std::string& path);

// The existing path that a stored reference names: "~" and "~/..." under the home folder, "./x"
// and "x" under `root`, absolute paths as they are; nullopt when nothing exists there.
std::optional<std::string> resolve_ref_path(const std::string& root, const std::string& ref);

// Reference -> fingerprint for each reference (a list of texts, or null) that names a readable
// regular file, keyed exactly as written.
Json file_state_for(const std::string& root, const Json& refs);

// Records on a new entry the files its text names, their fingerprints and the current commit
// (the last two only inside a project). Never throws: a failure keeps what was set before it.
void anchor_files(Json& entry, const std::string& mem_dir);

// The script a command runs ("bash x/y.sh" -> "x/y.sh", "./run.sh --fast" -> "./run.sh"), or
// nullopt when it names none.
std::optional<std::string> _command_target(std::string_view cmd);

struct StaleCounts {
  int64_t code_stale = 0;
  int64_t cmd_missing = 0;
};

// What a staleness pass found: the ids of current entries whose anchored files changed, and of
// those whose command's script is gone.
struct StaleFindings {
  std::unordered_set<std::string> code_changed;
  std::unordered_set<std::string> command_missing;
};

// Re-fingerprints the anchored files of at most `cap` current entries of `cur` that are not
// flagged yet, and looks for their commands' scripts; writes nothing, so it runs with nothing
// held. Without a root it finds nothing. Throws ValueError on a finding for an entry without an
// id.
StaleFindings find_stale(const std::vector<Json>& cur, const std::optional<std::string>& root_dir,
                         int64_t cap = STALENESS_CAP);
// Flags, in one append to the log `jp`, the entries of `cur` that `found` names and that are still
// current and not flagged: code_changed with the salience cut from its value in `cur` (unless
// pinned), command_missing. `cur` (the caller's own list, changed in place) is read with the
// directory held, which the caller keeps through the append, so no verdict or decay written in
// between is overwritten. Throws ValueError for a salience that is no number, WriteError when the
// append fails.
StaleCounts write_stale(const std::string& jp, std::vector<Json>& cur, const StaleFindings& found);
// find_stale and write_stale in one (the caller holds the directory, or nobody else writes it).
StaleCounts staleness_pass(const std::string& jp, std::vector<Json>& cur,
                           const std::optional<std::string>& root_dir, int64_t cap = STALENESS_CAP);

// After helpful feedback: clears both staleness flags and records fresh fingerprints of the
// entry's files (when a root is given and they differ). Changes only the log.
void rebaseline(const std::string& jp, const Json& entry,
                const std::optional<std::string>& root_dir);

}  // namespace talvoreen::provenance
