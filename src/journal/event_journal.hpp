#pragma once
// The event journal of a memory directory (ledger.jsonl): one line per agent tool call parsed
// from transcripts, de-duplicated appends, a cached incremental reader with step numbers,
// filtered queries, compaction, and the stored-path form ("." and "~") every store writes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace talvoreen::event_journal {

// =============================================================================================
// Event record
//
// A ledger event is a JSON object with, in this order: "ev" (kind: "file_edit", "file_create",
// "file_view", "test_run", "command", "inspect", "mcp_call", "subagent", "tool"), "at" (the
// transcript timestamp cut to 19 characters, "" when none), "tool", "ok" (true, false or null
// while no result was seen), "tid" (the call id, never empty), then when they apply "path"
// (stored form, <= 300 chars), "cmd" (<= 200), "old"/"new" (<= 400), "symbol", "scaffold" (1).
// Lines written by other tools may also carry "step" (int), "result" and "obs" (output texts);
// events whose "tool" is "think" hold reasoning text in "result". The reader adds "step".

// No journal ever holds 2^40 events, so no real step lies beyond this bound. The reader takes a
// stored step outside [-kStepBound, kStepBound] as the nearer bound, so the digests' arithmetic
// on steps (neighbours, spans, the step after a named one) never overflows.
inline constexpr int64_t kStepBound = int64_t{1} << 40;

// Events handed out by the reader are shared, immutable snapshots: copy the list, never the
// records, before filtering or reordering.
using EventPtr = std::shared_ptr<const Json>;
using EventList = std::vector<EventPtr>;

// memory directory joined with "ledger.jsonl"; touches no file.
std::string ledger_path(const std::string& mem_dir);

// =============================================================================================
// Stored paths

// Ordered (needle, replacement) pairs: the project root (lexical and link-resolved) -> ".", the
// home directory (as "~" expands now, and link-resolved at start-up) -> "~", each home string
// followed by its "-" form (separators written as "-"). Longest needle first, stable.
using RootPairs = std::vector<std::pair<std::string, std::string>>;

// The home directory with every symbolic link resolved, computed once per process.
const std::string& _home_real();

// The part of `mem_dir` before the first "/.talvoreen/", or nullopt when it holds none.
std::optional<std::string> root_for_mem_dir(std::string_view mem_dir);
// The pairs for a project root; with no root (or an empty one) the home pairs only.
RootPairs norm_roots(const std::optional<std::string>& root);
// One absolute path in stored form ("." or "~" prefixed); relative paths and paths under no root
// come back unchanged (not normalised).
std::string norm_path(const std::string& p, const RootPairs& roots);
// Free text with every occurrence of a needle replaced, unless a word character (or "-", for
// needles holding "/") follows it. Case-sensitive, no left boundary.
std::string norm_text(const std::string& s, const RootPairs& roots);
// A memory entry's file reference in stored form; also references that lost their leading "/".
std::string norm_ref(const std::string& ref, const RootPairs& roots);
// A stored path turned back into a usable one: "~" -> home, "." -> root, "./x" and "x" joined
// to the root; absolute paths unchanged. Without a root, "./x" becomes "x".
std::string resolve_norm(const std::optional<std::string>& root, const std::string& ref);
// norm_text for case-folded texts (fact graph node names): letter case ignored, and a needle ends
// only before "/", the end, white space or one of " ' ` : ; , ) ].
std::string _norm_text_ci(const std::string& s, const RootPairs& roots);

// =============================================================================================
// Transcript parsing

// Kind, raw path (as text, "" when the kind takes none) and detail text of one tool call.
struct Classified {
  std::string kind;
  std::string path;
  std::optional<std::string> detail;
};
Classified _classify(const std::string& name, const Json& inp);

// Whether an edit or creation event is scaffolding (throwaway debug files or debug prints).
bool _is_scaffold(const Json& rec);

// Per-parse cache of the enclosing-definition lookup: path -> decoded text, or nullopt when the
// path was not a readable regular file inside the project.
using SymbolFileCache = std::unordered_map<std::string, std::optional<std::string>>;
inline constexpr size_t kSymbolReadCap = 1048576;

// The name of the last definition head ("def", "class", "function", "const x =") above the first
// line of `old_string` (trimmed, >= 8 characters) in the file. Only regular files that lie inside
// the link-resolved project `root` are read (no FIFOs, devices or links out of the project), and
// only their first `cap` bytes. Never fails: any problem gives nullopt.
std::optional<std::string> _enclosing_symbol(const std::optional<std::string>& path,
                                             const std::string& old_string,
                                             const std::optional<std::string>& root,
                                             SymbolFileCache* cache = nullptr,
                                             size_t cap = kSymbolReadCap);

// Calls of one transcript import that still wait for their result, by tid: the events as the
// batch that held the call gave them (outcome null).
using WaitingCalls = std::unordered_map<std::string, Json>;

// Ledger events of the tool calls in transcript text, in block order, with outcomes from result
// blocks that follow their call in the same text. Lines end at "\n" only; a line that is not
// JSON or has a shape that cannot be walked is skipped alone. In backfill mode no file is read.
// With `waiting`, a result whose call is not in this text completes a waiting call of an earlier
// batch (its event, now with the outcome, is returned at the result's place), and this text's
// calls that are still without a result are added to it.
std::vector<Json> parse_events(std::string_view raw_text, bool backfill = false,
                               const std::optional<std::string>& root = std::nullopt,
                               WaitingCalls* waiting = nullptr);

// =============================================================================================
// Appends and ingest

// Every append to the journal holds its advisory file lock (files::LockedFile); compaction and
// path migration hold it too, and the memory's hold before it (fact_vault::WriteHold), from
// their read of the journal through its replacement.

// Bytes at the end of the journal read to learn which calls it already holds.
inline constexpr int64_t LEDGER_TAIL_CAP = 524288;

// tid -> the "ok" value (true, false or null) the journal holds for it.
using KnownMap = std::unordered_map<std::string, Json>;
KnownMap _known_tids(const std::string& lpath);

// Parses `raw_text` and appends, in one write, every event whose tid is unknown or known only
// with a null outcome while the event has one. The write holds the journal's advisory file lock, and starts on a fresh line even after a torn one. Returns the
// number of lines appended; 0 on any failure (nothing torn is left behind). Creates nothing when
// there is nothing to write. `known`, when given, is used instead of the journal's tail and
// updated; `waiting` carries the calls of one import across its batches (see parse_events).
int64_t ingest_raw(const std::string& mem_dir, std::string_view raw_text, bool backfill = false,
                   KnownMap* known = nullptr, WaitingCalls* waiting = nullptr);
// The same for the daemon's requests, telling a failed write apart: nullopt when there were
// events to append and the folder could not be made or the append failed.
std::optional<int64_t> ingest_raw_checked(const std::string& mem_dir, std::string_view raw_text);
// A whole transcript file in batches of 400 lines (backfill mode, one known map for all). A
// call whose result lands in a later batch gets its outcome all the same.
int64_t ingest_file(const std::string& mem_dir, const std::string& path);

// =============================================================================================
// Cached reader

// What the reader gives back: every event (one per tid: its first line's place, its last line's
// content) sorted by "at" with a "step" each, the durable events (no scaffolding, no edit pairs
// that undo each other), and the coverage record {"n", "observed_from", "observed_to"} ({"n": 0}
// alone when the journal is missing or unreadable).
struct ParsedLedger {
  EventList all;
  EventList durable;
  Json coverage;
};

inline constexpr size_t _LEDGER_MEMO_CAP = 8;

// The journal at `lpath`, through a process-wide memo keyed by the path as given, which keeps the
// file it read open: that same file unchanged (mtime ns, size) returns the same snapshot; that same
// file grown is parsed from the end of the last complete line read before, without copying what
// the earlier parse built; any other file (one renamed over it, even with its old number) is read
// whole. Safe to call from any thread.
std::shared_ptr<const ParsedLedger> _parsed_ledger(const std::string& lpath);
// The same parse of the journal's bytes `data`, whole, without the memo: what a rewrite of the
// journal writes back is parsed from the very bytes it read.
std::shared_ptr<const ParsedLedger> _parse_ledger_bytes(std::string data);
// Empties the reader's memo (after files were rewritten behind its back).
void _clear_ledger_memo();

// Data derived from the reader's snapshot of a journal, kept per journal path and built again
// whenever the reader hands out another snapshot (the journal grew, or was compacted, rewritten or
// migrated), so it can never outlive the records it was derived from. The builder gets the value
// derived from the previous snapshot, still alive while it runs: records carried into the new
// snapshot are the same objects, so what was derived per record can be reused by identity, and
// a snapshot that only added events to the one before (grown_from) can be derived from its tail.
// Safe to call from any thread; concurrent misses both build and the later store wins.
template <typename T>
class SnapshotMemo {
 public:
  // `then` is the snapshot `before` was derived from; both are null on a first build.
  using Build = std::function<std::shared_ptr<const T>(const ParsedLedger& now, const ParsedLedger* then,
                                                       const T* before)>;

  std::shared_ptr<const T> get(const std::string& lpath,
                               const std::shared_ptr<const ParsedLedger>& snapshot,
                               const Build& build) {
    std::shared_ptr<const Slot> before;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (const auto hit = slots_.find(lpath); hit != slots_.end()) before = hit->second;
    }
    if (before && before->source == snapshot) return before->value;
    std::shared_ptr<const T> value = build(*snapshot, before ? before->source.get() : nullptr,
                                           before ? before->value.get() : nullptr);
    auto slot = std::make_shared<const Slot>(Slot{snapshot, value});
    const std::lock_guard<std::mutex> hold(mutex_);
    if (slots_.size() >= _LEDGER_MEMO_CAP && !slots_.contains(lpath)) slots_.clear();
    slots_[lpath] = std::move(slot);
    return value;
  }

 private:
  struct Slot {
    std::shared_ptr<const ParsedLedger> source;  // held, so its address names it alone
    std::shared_ptr<const T> value;
  };
  std::mutex mutex_;  // guards slots_ (the map only; a slot is immutable)
  std::unordered_map<std::string, std::shared_ptr<const Slot>> slots_;
};

// Whether `now` holds every event of `then`, the same records in the same order, at its start
// (so it only added events after them).
bool grown_from(const EventList& now, const EventList& then);

// The sort key of an event: its "at" when it is a non-empty text, else "".
std::string _sort_key(const Json& ev);
// The events without the pairs of file edits in which a later edit undoes an earlier one on the
// same path.
EventList _net_reverts(const EventList& events);

// =============================================================================================
// Query

struct QueryArgs {
  Json kind = nullptr;   // null, one "ev" kind, or a list of kinds; empty values filter nothing
  Json file = nullptr;   // a file fragment (non-texts in their text form)
  Json since = nullptr;  // keep events whose "at" >= its first 19 characters
  Json ok = nullptr;     // null: any outcome; true/false: exactly that; anything else: nothing
  int64_t limit = 100;   // keep the last `limit` (0: all; -k: drop the first k)
  bool drop_scaffold = true;  // true: start from the durable events, false: from all
};

struct QueryResult {
  EventList events;  // a new list; the records are the reader's shared snapshots
  Json coverage;
};

// The filtered view of a memory directory's journal that every reader uses:
//   query(mem_dir, {.kind = Json::array({"test_run", "command"}), .limit = 1000000})
QueryResult query(const std::string& mem_dir, const QueryArgs& args = {});
// The same view of one snapshot of the reader (`mem_dir` gives the roots of the file filter).
QueryResult query_snapshot(const ParsedLedger& ledger, const std::string& mem_dir,
                           const QueryArgs& args = {});

// Whether a lower-cased stored path matches a lower-cased fragment or its base name.
bool _path_matches(std::string_view path, std::string_view frag, std::string_view base);

// The `file` filter of query on its own: an event matches when its lower-cased path matches the
// fragment (as given, in stored path form, or with stored roots in the text) or its base name,
// when its lower-cased command holds a fragment, or when its lower-cased symbol is one.
class FileFilter {
 public:
  FileFilter(const std::string& mem_dir, const Json& file);
  bool operator()(const Json& e) const;
  // The same test on fields already lower-cased ("" for a missing one).
  bool matches(std::string_view path, std::string_view cmd, std::string_view symbol) const;

 private:
  std::vector<std::string> frags_;  // distinct, in sorted order
  std::string base_;
};

// =============================================================================================
// Compaction and path migration

// Rewrites the journal as one line per event with its step, when that is strictly shorter.
// Holds the journal's locks from its read through the rename, so an append waits and lands in
// the new file; temporary files that killed rewrites left beside the journal are removed.
// Returns the bytes saved, or 0.
int64_t rewrite_ledger(const std::string& mem_dir);

// Locks of the stores that write the other files of a memory directory, by file name
// ("graph.jsonl", "memory.jsonl", "sessions.jsonl", "memory.md", "core.md"). Each lock given is
// held while its file is read and replaced, so that none of its owner's writes is lost; the
// advisory lock of each log it rewrites is held with it, for writers in other processes.
using MigrationLocks = std::map<std::string, std::mutex*>;

// Brings every stored path of a memory directory into stored form (journal, fact graph, memory
// log, sessions ledger, memory.md, core.md), deletes the derived indexes, clears the reader's
// memo and writes the ".paths-migrated" marker. Returns the counts per file. Throws on a record
// that is not an object (TypeError), on text that is not UTF-8 (DecodeError) and on file errors
// (std::system_error); the steps done before stay.
Json migrate_paths(const std::string& mem_dir, const std::optional<std::string>& root = std::nullopt,
                   const MigrationLocks& locks = {});

// =============================================================================================
// Shared by the journal's sources.
namespace detail {
// UTF-8 text with every ill-formed sequence replaced by U+FFFD (one per maximal subpart).
std::string decode_lossy(std::string_view bytes);
// Lexical normalisation of a path ("//" prefix kept, "." and ".." resolved, "" -> ".").
std::string normpath(std::string_view p);
// Every symbolic link resolved as far as the path exists; the missing rest stays lexical.
std::string resolve_links(const std::string& p);
}  // namespace detail

}  // namespace talvoreen::event_journal
