#pragma once
// The memory store: entries, their append-only log with operation and use lines, folding, memo,
// compaction, co-retrieval and use roll-up logs, and the model-free injection block and view.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"

namespace talvoreen::fact_vault {

// ---------------------------------------------------------------------------------------------
// Entry record and store constants

// Character budget of an injected block, read once from TALVOREEN_RETRIEVE_BUDGET at start-up.
extern const int64_t DEFAULT_BUDGET;
// The budget a given value of TALVOREEN_RETRIEVE_BUDGET yields (nullopt: the variable is unset).
int64_t budget_from_env_text(std::optional<std::string_view> value);

inline constexpr std::array<std::string_view, 4> MEMORY_TYPES = {"semantic", "procedural",
                                                                 "episodic", "entity"};

// Order of the rest group of an injection block; any other type ranks 9.
inline constexpr std::array<std::pair<std::string_view, int>, 4> _TYPE_PRIOR = {
    {{"semantic", 0}, {"procedural", 1}, {"entity", 2}, {"episodic", 3}}};
int _type_rank(const Json& entry);

// Now in UTC to the second: "YYYY-MM-DDTHH:MM:SS+00:00" (through the replaceable clock).
std::string _now();
// 12 lowercase hex digits of a fresh random UUID.
std::string _new_id();

// A new entry with the 11 keys in their fixed order. `text` is text or null; `kind` falls back to
// "semantic" unless it is one of MEMORY_TYPES; `salience` is a number or numeric text (TypeError /
// ValueError otherwise); `pinned` takes the value's truth; an empty `provenance` becomes
// {"source": "user"}.
Json new_entry(const Json& text, const Json& kind = "semantic", const Json& tags = nullptr,
               const Json& salience = 0.5, const Json& pinned = false,
               const Json& provenance = nullptr, const Json& supersedes = nullptr);

// ---------------------------------------------------------------------------------------------
// Memory directories and reader references

// Path rules take the platform as a parameter, defaulting to the running one.
using talvoreen::Platform;
using talvoreen::running_platform;

// The per-user data root, worked out from the environment at every call.
std::string _talvoreen_data_root(Platform platform = running_platform());

// Workspace and agent ids are single path components. The direct functions throw ValueError for
// an id that is empty, holds "/", "\\" or NUL, is "." or "..", so no id leaves the project tree.
std::string project_memory_dir(const std::string& root);
std::string user_memory_dir();
std::string memory_dir(const std::string& root, const std::string& ws_id);
std::string agent_memory_dir(const std::string& root, const std::string& ws_id,
                             const std::string& agent_id);

// "user" gives the user directory, every other word the project directory.
std::string scope_dir(const std::string& root, const std::string& ws_id, const std::string& scope);
// ("channel", workspace channel dir), ("project", ...), ("user", ...).
std::vector<std::pair<std::string, std::string>> scope_dirs(const std::string& root,
                                                            const std::string& ws_id);
// "project", "user", "channel:<ws>", "agent:<ws>/<agent>"; nullopt for anything else, and for
// ids that are unsafe as path components.
std::optional<std::string> dir_for_ref(const std::string& root, const std::string& ref);
// ("self", dir of the reference), ("project", ...), ("user", ...) without nulls or repeats.
std::vector<std::pair<std::string, std::string>> resolve_sources(const std::string& root,
                                                                 const std::string& reader_ref);
// "channel:<name>" for each folder under <root>/.talvoreen/workspaces, by code point.
std::vector<std::string> list_channel_refs(const std::string& root);

std::string jsonl_path(const std::string& mem_dir);
std::string core_path(const std::string& mem_dir);
std::string view_path(const std::string& mem_dir);
std::string assoc_path(const std::string& mem_dir);
// Files beside the log at `path`.
std::string uses_path(const std::string& path);
std::string uses_rollup_path(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Appends

// One process-wide lock around every open/write/close of a store log, and around whole-file
// rewrites of those logs. Not re-entrant: a holder must not append through _append_raw.
extern std::mutex _LOG_WRITE_LOCK;

// Appends `obj` (a map; TypeError otherwise) as one rendered line; false on an OS error. Render
// errors (DecodeError) reach the caller before the file is opened.
bool _append_raw(const std::string& path, const Json& obj);
bool append_entry(const std::string& path, const Json& entry);
bool append_pin(const std::string& path, const std::string& target_id, bool value = true);
bool append_invalidation(const std::string& path, const std::string& target_id,
                         const std::optional<std::string>& by = std::nullopt);
bool append_salience(const std::string& path, const std::string& target_id, double value);
bool append_flag(const std::string& path, const std::string& target_id, const std::string& key,
                 const Json& value = true);
// Writes to uses.jsonl beside `path`.
bool append_use(const std::string& path, const std::string& target_id);

// ---------------------------------------------------------------------------------------------
// Reading, folding and memo

// A log that exists but could not be opened or read. Never memoised, and never taken for an
// empty log: an empty list from a failed read would let a compaction wipe the log.
struct LogReadError : std::runtime_error {
  LogReadError(const std::string& path, int err);
  int err;
};

std::optional<files::FileIdent> _file_ident(const std::string& path);

// Loaded entries of the log at `path` with uses.jsonl folded in, as fresh top-level maps. A
// missing log gives {}. Throws LogReadError when the log exists but cannot be read, and
// DecodeError / TypeError / ValueError for malformed contents.
std::vector<Json> load_entries(const std::string& path);
// Parsed entries of the log without memo and without uses.jsonl (same errors).
std::vector<Json> _parse_entries(const std::string& path);
// Folds the use lines of `upath` into `entries`; a missing or unreadable file changes nothing.
void _fold_uses(std::vector<Json>& entries, const std::string& upath);
// The entries whose valid_to is empty, in order.
std::vector<Json> current_entries(const std::vector<Json>& entries);

// ---------------------------------------------------------------------------------------------
// Co-retrieval and use roll-up

using PairCounts = std::map<std::pair<std::string, std::string>, int64_t>;

bool append_assoc(const std::string& path, const Json& ids);
// Pair counts over the last `max_records` lines of assoc.jsonl.
PairCounts load_assoc(const std::string& path, int64_t max_records = 800);
// Day totals ({day: count}, days in first-met order) of uses-rollup.jsonl beside `path`.
Json load_uses_rollup(const std::string& path);
// Moves every use line of uses.jsonl beside `path` into a day-total line and empties it.
void _truncate_uses(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Compaction

// A log read for a rewrite: the loaded entries and exactly which bytes of memory.jsonl and
// uses.jsonl they were read from. Only load_for_rewrite makes one, so a rewrite can only follow
// a successful read.
class LogSnapshot {
 public:
  std::vector<Json> entries;  // the caller filters these and passes what it keeps

  uint64_t log_size() const { return log_size_; }
  uint64_t uses_size() const { return uses_size_; }

 private:
  friend LogSnapshot load_for_rewrite(const std::string& path);
  friend bool rewrite_log(const std::string& path, const std::vector<Json>& entries,
                          const LogSnapshot& read);
  LogSnapshot() = default;
  std::optional<files::FileIdent> log_ident_;  // nullopt: the log did not exist
  uint64_t log_size_ = 0;
  uint64_t uses_size_ = 0;
  Json uses_days_ = Json::object();  // day totals of those use lines
};

// Reads the log and uses.jsonl as one step under the write lock (same errors as load_entries,
// plus those of malformed use lines).
LogSnapshot load_for_rewrite(const std::string& path);

// Replaces the log by `entries` followed by every byte appended since `read`, then rolls the use
// lines folded into `read` up into the day totals. False, with the log untouched, when an OS
// error stops it, when the tail cannot be copied, or when the log was replaced or shortened
// since `read`.
bool rewrite_log(const std::string& path, const std::vector<Json>& entries,
                 const LogSnapshot& read);

// ---------------------------------------------------------------------------------------------
// Injection block, core text and view

// The trimmed core.md of a memory directory; "" when it cannot be read; DecodeError on bad UTF-8.
std::string read_core(const std::string& mem_dir);

// Glyph of an entry's type ("•" for semantic and any unknown type).
std::string_view _type_glyph(const Json& entry);
// Trimmed text, with the avoid prefix when the entry's polarity is "avoid".
std::string _entry_body(const Json& entry);
// valid_from, else created_at, else "".
std::string _sort_key(const Json& entry);
// The display line of an entry.
std::string _fmt_entry(const Json& entry);

std::string select_for_injection(const std::vector<Json>& entries, std::string_view core_text = "",
                                 int64_t budget = DEFAULT_BUDGET,
                                 const std::unordered_set<std::string>& boost_ids = {});
std::string render_view(const std::vector<Json>& entries);

}  // namespace talvoreen::fact_vault
