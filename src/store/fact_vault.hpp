#pragma once
// The memory store: entries, their append-only log with operation and use lines, folding, memo,
// compaction, co-retrieval and use roll-up logs, and the model-free injection block and view.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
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
// Files of a memory directory and who writes them
//
// memory.jsonl      entry lines and operation lines (pin, invalidate, set_salience, use, flag,
//                   feedback), appended one whole line at a time; replaced whole by compaction.
//                   A compacted log may begin with the record of the use lines it already holds:
//                     {"uses_folded": {"file": <inode>, "upto": <bytes>, "sha256": "<hex>"},
//                      "at": "<time>"}
//                   meaning "the counts of this log include the use lines in the first `upto`
//                   bytes of uses.jsonl, while uses.jsonl is that file (inode) and those bytes still
//                   have that SHA-256". Readers skip such use lines; the roll-up then cuts them.
//                   The line has no operation key and no id, so readers that do not know it skip it.
// uses.jsonl        {"use": <id>, "at": <time>} per use; cut (replaced, never truncated in place)
//                   by the roll-up once the log holds their counts.
// uses-rollup.jsonl {"days": {<day>: <count>}, "at": <time>} per roll-up. A roll-up line also
//                   names the use lines it counted, "folded": {same record as above}, so that a
//                   roll-up stopped before its cut never counts them twice.
// assoc.jsonl       {"co": [<id>, ...], "at": <time>} per co-retrieval.
//
// Locks. Every append to memory.jsonl and every rewrite of it holds the directory's hold
// (WriteHold, below); every append and rewrite of the other files holds that file's own advisory
// lock (files::LockedFile), a rewrite of one after the hold when it takes both, in this order:
// uses.jsonl, uses-rollup.jsonl. An append writes one whole line, starting on a fresh line after
// a torn one. A rewrite holds its locks from its read through its rename, renames only while
// they still hold, and always replaces a file through a rename, so a reader holding the old file
// keeps whole lines. Readers take no lock: they skip a line that is torn, not JSON, not valid
// UTF-8 or of the wrong shape, and never fail a whole file for one line. Other rewriters of
// memory.jsonl (erase, path migration) keep the lines they do not change, the record of folded
// use lines included; other rewriters of uses.jsonl go through rewrite_uses.

// ---------------------------------------------------------------------------------------------
// Holding a memory directory for writing
//
// A writer that judges what the log holds (an ingestion, a revision, a verdict, a pin, a forget,
// the consolidation's merges, prunes and salience changes) holds the directory from its read of
// the log through its last line, and every rewrite of memory.jsonl (compaction, erase, finishing
// noted erases, path migration) and of the view memory.md from its read through its rename: then
// no writer judges a state that is gone, and no rewrite puts back or drops a line it did not
// read. Every append to memory.jsonl holds it too (it has no lock of its own). One thread of one
// process holds a directory at a time, through the advisory lock of the directory's private lock
// file `.locks/write.lock` (files::PrivateLock), which no other user can open and the threads of
// this process take in turn. The hold is taken before the other files' own locks
// (files::LockedFile), never while one of those is held, and never twice by one thread.
class WriteHold {
 public:
  // Holds the directory `mem_dir`, waiting as the thread's files::LockWaitBound allows. With
  // `create` the folder and its lock file are made first, so that the first writes of a new
  // memory are held like any other. Throws WriteError, with nothing held, when it cannot be had:
  // the text names the folder, why (which process or which write of this one held it how long,
  // a refused folder or lock file, a lock the system would not give) and what to do. The take
  // counts as a write waiting for the directory (WaitingWrite) unless `counted` says that its
  // writes are counted already (a round of grouped writes, each counted by its caller).
  static WriteHold take(const std::string& mem_dir, bool create = false, bool counted = false);
  WriteHold(WriteHold&& other) noexcept;
  WriteHold& operator=(WriteHold&&) = delete;
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;
  ~WriteHold();

  const std::string& dir() const { return dir_; }
  // Whether this hold is of the directory that holds the file at `path`.
  bool covers(const std::string& path) const;
  // Whether the hold's lock file is still the one its name leads to (see PrivateLock::holds).
  bool still_held() const;
  const files::PrivateLock& lock() const { return *lock_; }
  // Whether this thread holds the directory of the file at `path`.
  static bool held_here(const std::string& path);

 private:
  WriteHold(std::string dir, files::PrivateLock lock);
  std::string dir_;
  std::optional<files::PrivateLock> lock_;  // empty once moved from
};

// One write of this process waiting for a memory directory, counted while it lives: once
// kWaitingWritesMost wait for one directory, another is refused at once, so that a memory held
// for long (by a stopped process, say) does not gather writes and threads without end.
inline constexpr size_t kWaitingWritesMost = 256;
class WaitingWrite {
 public:
  // Counts one more write waiting for `mem_dir`; throws WriteError (EAGAIN), counting nothing,
  // when kWaitingWritesMost wait for it already.
  explicit WaitingWrite(const std::string& mem_dir);
  ~WaitingWrite();
  WaitingWrite(const WaitingWrite&) = delete;
  WaitingWrite& operator=(const WaitingWrite&) = delete;
  // The writes waiting for `mem_dir` now.
  static size_t count(const std::string& mem_dir);

 private:
  std::shared_ptr<std::atomic<size_t>> count_;
};

// Replaces the file at `path` of the directory `hold` holds by `bytes`, through a temporary file of
// its own and a rename made only while the hold is still the one its lock file's name leads to
// (files::LockedFile::replace): the view, the merge marker. False, errno kept (ESTALE when the
// hold no longer holds), with the file as it was.
bool replace_held(const std::string& path, std::string_view bytes, const WriteHold& hold,
                  mode_t mode = 0666);

// The name of a memory directory's hold lock file, in its lock folder.
inline constexpr std::string_view kWriteHoldName = "write.lock";

// For tests: called with the directory when a taker of this process finds its hold held by
// another thread here and begins to wait. Null (the default) calls nothing.
using HoldWaitHook = void (*)(const std::string& mem_dir);
void _set_hold_wait_hook(HoldWaitHook hook);

// ---------------------------------------------------------------------------------------------
// Appends

// Appends `obj` (a map; TypeError otherwise) as one rendered line, under the directory's hold
// for memory.jsonl (this thread's, or one taken for the append) and under the file's own lock for
// any other file, on a fresh line; false on an OS error. Render errors (DecodeError) reach the
// caller before the file is opened.
bool _append_raw(const std::string& path, const Json& obj);
bool append_entry(const std::string& path, const Json& entry);
// Appends every line of `lines` (maps; TypeError otherwise) in one locked append: no reader and no
// stop sees some of them without the others, and a failed write leaves none written.
bool append_lines(const std::string& path, const std::vector<Json>& lines);
// Operation lines, as the appends below write them.
Json pin_line(const std::string& target_id, bool value);
Json invalidation_line(const std::string& target_id, const std::optional<std::string>& by);
Json salience_line(const std::string& target_id, double value);
Json flag_line(const std::string& target_id, const std::string& key, const Json& value);
bool append_pin(const std::string& path, const std::string& target_id, bool value = true);
bool append_invalidation(const std::string& path, const std::string& target_id,
                         const std::optional<std::string>& by = std::nullopt);
// One invalidate line without reason per id, all in one locked append.
bool append_invalidations(const std::string& path, const std::vector<std::string>& target_ids);
// A new version of a fact and the invalidate lines (without reason) of the versions it replaces,
// in one locked append: no reader and no stop in between sees the one without the others, and a
// failed write leaves both unwritten.
bool append_version(const std::string& path, const Json& entry, const std::vector<std::string>& replaced_ids);
bool append_salience(const std::string& path, const std::string& target_id, double value);
bool append_flag(const std::string& path, const std::string& target_id, const std::string& key,
                 const Json& value = true);
// Writes to uses.jsonl beside `path`.
bool append_use(const std::string& path, const std::string& target_id);
// Writes one use line per id to uses.jsonl beside `path`, all in one locked append, stamped `at`
// (none: now), the time of the use.
bool append_uses(const std::string& path, const std::vector<std::string>& target_ids,
                 const std::optional<std::string>& at = std::nullopt);

// ---------------------------------------------------------------------------------------------
// Entry snapshots, reading and folding
//
// Entries handed out by the store are shared, immutable snapshots:
// - load_entries returns a list that is never changed: when the files change the store builds a
//   new list, and every list handed out before stays as it was. While the files are unchanged,
//   every load returns the same list, for the cost of two file status queries and a pointer copy.
// - No entry of such a list is ever changed either. A caller that changes entries (adds `_scope`
//   or `_dir`, lowers a salience during a pass) copies each entry it changes into a new EntryPtr
//   and builds its own list; one caller's changes never show up in another caller's result.
// - A list holds the entries of memory.jsonl in the order of their entry lines, operation lines
//   and use lines folded in (use_count, last_used and the transient _uses_recent from uses.jsonl).
// - A load of a log that only grew (lines appended since the last load) keeps each entry at its
//   place, and keeps its very object when no line appended since changed it: a caller that holds
//   an earlier list tells what changed by comparing the objects at each place, the same object
//   being the same entry unchanged. (It may build them all afresh instead, when the lines appended
//   changed too many; a caller then finds every one changed, which is never wrong.)
using EntryPtr = std::shared_ptr<const Json>;
using EntryList = std::vector<EntryPtr>;
using EntryListPtr = std::shared_ptr<const EntryList>;

// A log that exists but could not be opened or read. Never memoised, and never taken for an
// empty log: an empty list from a failed read would let a compaction wipe the log.
struct LogReadError : std::runtime_error {
  LogReadError(const std::string& path, int err);
  int err;
};

std::optional<files::FileIdent> _file_ident(const std::string& path);
// Whether the log at `path` is refused where it leads (a symbolic link, a folder or file of
// another user's), so that it reads as empty though it may hold entries; errno then tells why.
bool _log_refused(const std::string& path);

// The loaded entries of the log at `path`; an empty list when the log is missing. Throws
// LogReadError when the log exists but cannot be read. Parses only the lines appended since the
// last load while the files only grew; a line that does not decode is skipped.
EntryListPtr load_entries(const std::string& path);
// Parsed entries of the log, without memo and without uses.jsonl (same errors).
EntryList _parse_entries(const std::string& path);
// Folds every use line of `upath` into `entries`, replacing each entry it changes by a new copy;
// a missing or unreadable file changes nothing.
void _fold_uses(EntryList& entries, const std::string& upath);
// The entries whose valid_to is empty, in order (the same pointers).
// Whether the entry is current: its valid_to is empty.
bool is_current(const Json& entry);
EntryList current_entries(const EntryList& entries);
// current_entries of load_entries(path) as one shared list, the same while the log is unchanged;
// after a load that read only appended lines, only the entries it added or read again are looked
// at. Throws as load_entries does.
EntryListPtr load_current(const std::string& path);
// Whether an entry of load_entries(path) has the text `id` as its id, found without reading the
// entries themselves. Throws as load_entries does.
bool holds_entry(const std::string& path, std::string_view id);

// ---------------------------------------------------------------------------------------------
// Co-retrieval and use roll-up

// Counts of id pairs, each pair keyed (smaller id, larger id), kept in the order the pairs were
// first met: a reader that walks them gives the earliest pair precedence.
class PairCounts {
 public:
  using Pair = std::pair<std::string, std::string>;
  using Item = std::pair<Pair, int64_t>;
  using value_type = Item;
  using const_iterator = std::vector<Item>::const_iterator;
  using iterator = const_iterator;

  PairCounts() = default;
  PairCounts(std::initializer_list<Item> items) {
    for (const Item& item : items) add(item.first, item.second);
  }
  // Adds n to the pair's count; a pair not met before goes last.
  void add(const Pair& pair, int64_t n);
  // The pair's count; 0 when it was never met.
  int64_t at(const Pair& pair) const;
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  // Equal counts met in the same order.
  bool operator==(const PairCounts& other) const { return items_ == other.items_; }

 private:
  struct PairHash {
    size_t operator()(const Pair& p) const {
      const size_t a = std::hash<std::string>{}(p.first);
      return a ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
  };
  std::vector<Item> items_;
  std::unordered_map<Pair, size_t, PairHash> slot_;
};

bool append_assoc(const std::string& path, const Json& ids, const std::optional<std::string>& at = std::nullopt);
// Pair counts over the last `max_records` lines of assoc.jsonl.
PairCounts load_assoc(const std::string& path, int64_t max_records = 800);

// Where the last read of a file that only grows stopped: after its last whole line. The file's
// first bytes and the bytes just before that point tell whether it is still the same file, only
// grown.
struct ReadMark {
  uint64_t resume = 0;
  std::string head;
  std::string before;
};

// One co-retrieval line that counts: its ids as keys that order the way the ids compare (texts by
// code point; numbers by value, held in `numbers`), and a mask of their hashes for quick misses.
struct AssocLine {
  std::vector<std::string> keys;
  std::vector<double> numbers;  // empty for a line of texts
  uint64_t mask = 0;

  static uint64_t bit(std::string_view key);
  bool may_hold(uint64_t bits) const { return (mask & bits) != 0; }
  // Calls f(a, b) for each two positions of the line, in position order, as the positions of its
  // pair's smaller and larger key.
  template <class F>
  void for_each_pair(F&& f) const {
    for (size_t i = 0; i < keys.size(); ++i) {
      for (size_t j = i + 1; j < keys.size(); ++j) {
        const bool before = numbers.empty() ? keys[i] < keys[j] : numbers[i] < numbers[j];
        if (before) f(i, j);
        else f(j, i);
      }
    }
  }
};
using AssocLinePtr = std::shared_ptr<const AssocLine>;  // null: a line that counts for nothing

// The last lines of one assoc.jsonl as one read saw them, and where that read stopped, so that a
// later read of a file that only grew parses just the appended lines. Never changed once made.
struct AssocWindow {
  files::FileIdent ident;          // of the file read
  // The file read, kept open: a file met at the path later with its number is this very file.
  std::shared_ptr<const files::PinnedFile> file;
  ReadMark mark;                   // just past the last line that ended
  std::vector<AssocLinePtr> lines; // the last `max_records` lines that ended, oldest first
  std::optional<AssocLinePtr> tail;  // a last line without its end: counted, but read again
  int64_t max_records = 800;

  // The counted lines: the last `max_records` of `lines` followed by `tail`.
  template <class F>
  void for_each_counted(F&& f) const {
    const size_t n = lines.size() + (tail ? 1 : 0);
    const size_t keep = max_records <= 0 ? 0 : std::min<size_t>(n, static_cast<size_t>(max_records));
    for (size_t i = n - keep; i < lines.size(); ++i) f(lines[i]);
    if (tail && keep > 0) f(*tail);
  }
  PairCounts counts() const;
  // The counts of the pairs that hold one of `ids`; the other pairs are left out.
  PairCounts counts_with(const std::unordered_set<std::string>& ids) const;
  // Whether no pair is counted.
  bool empty() const;
  // The count of one pair (keyed as in PairCounts); 0 when it is not counted.
  int64_t at(const std::pair<std::string, std::string>& pair) const;
};

// Reads assoc.jsonl into a window of its last `max_records` lines. Given `earlier`, a window of
// the same path, the file it read (kept open) grown since (larger, the same bytes around where
// `earlier` stopped) is read from there on and its lines added to a copy of `earlier`'s; any
// other file, one renamed over it included, is read whole. nullopt when the file cannot be read.
std::optional<AssocWindow> read_assoc(const std::string& path, const AssocWindow* earlier = nullptr,
                                      int64_t max_records = 800);
// Day totals ({day: count}, days in first-met order) of uses-rollup.jsonl beside `path`; sums
// saturate, and a negative count is skipped like one without an integer value.
Json load_uses_rollup(const std::string& path);
// Moves every use line of uses.jsonl beside `path` into a day-total line and cuts them.
void _truncate_uses(const std::string& path);

// Rewrites uses.jsonl beside the log at `path`, keeping, as they are, the lines whose raw text
// `keep` accepts (whether they decode or not). Every rewriter of uses.jsonl (erase, migration)
// goes through here: it first rolls up and cuts the use lines that the log already counts, so the
// record of them stays true. False when an OS error stops it (nothing changed then).
bool rewrite_uses(const std::string& path, const std::function<bool(std::string_view line)>& keep);

// ---------------------------------------------------------------------------------------------
// Compaction

// A log read for a rewrite: the loaded entries and exactly which bytes of memory.jsonl and
// uses.jsonl they were read from. Only load_for_rewrite makes one, so a rewrite can only follow
// a successful read.
class LogSnapshot {
 public:
  EntryList entries;  // the caller filters these and passes what it keeps

  uint64_t log_size() const { return log_size_; }
  uint64_t uses_size() const { return uses_.upto; }

  // Which use lines a log counts: the first `upto` bytes of the uses.jsonl whose inode is `file`,
  // while those bytes have the SHA-256 `sha256`.
  struct UsesBatch {
    uint64_t file = 0;
    uint64_t upto = 0;
    std::string sha256;
  };

 private:
  friend LogSnapshot load_for_rewrite(const std::string& path, const WriteHold& hold);
  friend bool rewrite_log_rendered(const std::string& path, std::string_view body,
                                   const LogSnapshot& read, const WriteHold& hold, bool* tail_kept);
  LogSnapshot() = default;
  bool log_existed_ = false;
  uint64_t log_size_ = 0;
  std::string log_sha256_;  // of the first log_size_ bytes read
  UsesBatch uses_;  // upto 0: no use lines to fold
};

// Reads the log and uses.jsonl as one step under the locks (same errors as load_entries). The
// caller holds the log's directory (`hold`) until its rewrite_log is done.
LogSnapshot load_for_rewrite(const std::string& path, const WriteHold& hold);

// Replaces the log by `entries` followed by every byte appended since `read`, then rolls the use
// lines folded into `read` up into the day totals and cuts them from uses.jsonl, all under the
// locks. Removes stale temporary files of the store left in the directory by stopped processes.
// False, with the log untouched, when an OS error stops it, when the tail cannot be copied, or
// when the log is not the one read, only grown: its first bytes are no longer those read (by
// their SHA-256, which no other file has: an inode number can come back), or uses.jsonl was cut
// since `read` (errno ESTALE for these two). The caller holds the directory (`hold`) from its load_for_rewrite on, so no other
// rewrite gets between them; the check keeps the lines of any that does all the same.
bool rewrite_log(const std::string& path, const EntryList& entries, const LogSnapshot& read,
                 const WriteHold& hold);
// The same for entries rendered already, one line each (json::render_line), in `body`: a caller
// that renders each entry as it goes keeps no second copy of the memory. `tail_kept`, when given,
// tells whether lines appended after the read were kept behind them.
bool rewrite_log_rendered(const std::string& path, std::string_view body, const LogSnapshot& read,
                          const WriteHold& hold, bool* tail_kept = nullptr);

// For crash tests: called with the name of each step a rewrite has just completed ("renamed",
// "rolled-up", "cut"), while its locks are held. Null (the default) calls nothing.
using RewriteStepHook = void (*)(const char* step);
void _set_rewrite_step_hook(RewriteStepHook hook);

// For tests: called with each step a load of a log through the memo has just completed: "opened"
// (the files are open and the refresh is next, the slot's refresh lock held) and "stored" (the
// slot is stored in the memo, the list about to be returned). Null (the default) calls nothing.
using LoadStepHook = void (*)(const char* step);
void _set_load_step_hook(LoadStepHook hook);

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

// How an entry is written as one line of a block; the display line when none is given.
using EntryLine = std::function<std::string(const Json&)>;

// The core text, then the current entries (pinned, boosted, the rest by type; newest first in
// each group) as lines of `line`, those that fit the budget; pinned ones always.
std::string select_for_injection(const EntryList& entries, std::string_view core_text = "",
                                 int64_t budget = DEFAULT_BUDGET,
                                 const std::unordered_set<std::string>& boost_ids = {},
                                 const EntryLine& line = nullptr);
std::string render_view(const EntryList& entries);

}  // namespace talvoreen::fact_vault
