// MemoryEngine: erase, the hard delete of one entry from the files of its memory directory that
// hold it (the ring of recently injected ids keeps the bare id until it rotates out).
// Each file is rewritten under the lock its appenders take, held from its read through its
// replacement, so a line appended meanwhile (by this process or another) is never dropped. The
// log is the point of no return: the view goes before it, every other file after it. An erase
// notes its id in the directory's `.erasing` before it rewrites the log and takes it out once
// every file is done, so what a stopped erase left in those files is finished by the next erase
// or by the daemon's background once it sees the directory again.
#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/crash_points.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "engine/memory_engine.hpp"
#include "journal/fact_links.hpp"
#include "store/embedding_shelf.hpp"

namespace talvoreen::daemon {

namespace {

// The keys by which a log line belongs to an entry.
constexpr std::array<std::string_view, 7> kTieKeys = {"id",           "invalidate", "pin", "use",
                                                      "set_salience", "feedback",   "supersedes"};

bool holds_id(const Json& line, std::string_view key, const std::string& id) {
  const Json& v = json::get(line, key);
  return v.is_string() && v.get_ref<const std::string&>() == id;
}

bool tied_to(const Json& line, const std::string& id) {
  for (const std::string_view key : kTieKeys) {
    if (holds_id(line, key, id)) return true;
  }
  return false;
}

// A JSON value that is no map cannot be told apart from the entry's lines, so it stops the erase
// before anything changes.
[[noreturn]] void refuse_line(std::string_view line) {
  throw TypeError("cannot erase: memory.jsonl holds a line that is not a map: " +
                  std::string(line.substr(0, 80)));
}

// A log line without the erased entry: nullopt when the line goes. A later version keeps its
// place with the link to the erased one cut; lines that are not JSON go.
std::optional<std::string> log_line_kept(std::string_view line, const std::string& id) {
  std::optional<Json> value = json::parse(line);
  if (!value) return std::nullopt;
  if (!value->is_object()) refuse_line(line);
  if (!tied_to(*value, id)) return std::string(line);
  if (!json::is_set(json::get(*value, "id")) || !holds_id(*value, "supersedes", id)) {
    return std::nullopt;
  }
  (*value)["supersedes"] = nullptr;
  return json::render(*value);
}

using IdSet = std::unordered_set<std::string>;

bool is_one_of(const Json& x, const IdSet& ids) {
  return x.is_string() && ids.contains(x.get_ref<const std::string&>());
}

// Whether a line names one of the ids between quotes, told by its raw text.
class QuotedIds {
 public:
  explicit QuotedIds(const IdSet& ids) : ids_(ids) {
    for (const std::string& id : ids) lengths_.insert(id.size());
  }
  bool named_in(std::string_view line) const {
    for (size_t q = line.find('"'); q != std::string_view::npos; q = line.find('"', q + 1)) {
      for (const size_t n : lengths_) {
        if (q + n + 1 < line.size() && line[q + n + 1] == '"' && ids_.contains(std::string(line.substr(q + 1, n)))) {
          return true;
        }
      }
    }
    return false;
  }

 private:
  const IdSet& ids_;
  std::set<size_t> lengths_;
};

// A co-retrieval line without the ids; nullopt when fewer than two ids remain.
std::optional<std::string> assoc_line_kept(std::string_view line, const IdSet& ids) {
  std::optional<Json> value = json::parse(line);
  if (!value || !value->is_object()) return std::string(line);
  const Json& co = json::get(*value, "co");
  if (co.is_null()) return std::string(line);
  if (!co.is_array()) return std::string(line);
  Json left = Json::array();
  for (const Json& x : co) {
    if (!is_one_of(x, ids)) left.push_back(x);
  }
  if (left.size() < 2) return std::nullopt;
  (*value)["co"] = std::move(left);
  return json::render(*value);
}

// Rewrites a store file through `keep`: memory.jsonl under the directory's hold (`hold`),
// assoc.jsonl under its own lock, held from the read through the rename. True when the file is
// missing or was rewritten.
template <class Keep>
bool rewrite_store_file(const std::string& path, const fact_vault::WriteHold& hold, Keep&& keep) {
  std::optional<files::LockedFile> file =
      files::basename(path) == "memory.jsonl"
          ? files::LockedFile::open_guarded(path, /*create=*/false, hold.lock())
          : files::LockedFile::open_confined(path, /*create=*/false);
  if (!file) return errno == ENOENT;
  const files::ReadResult r = files::confined::read_all(path);
  if (!r.ok) return false;
  std::string out;
  for (const std::string_view line : files::split_lines_universal(r.data)) {
    if (std::optional<std::string> kept = keep(line)) {
      out += *kept;
      out += '\n';
    }
  }
  return file->replace(out, r.data.size(), "erase", 0666);
}

// Whether some line of the file passes `names`; a file that cannot be read names nothing.
template <class Names>
bool any_line(const std::string& path, Names&& names) {
  const files::ReadResult r = files::confined::read_all(path);
  if (!r.ok) return false;
  for (const std::string_view line : files::split_lines_universal(r.data)) {
    if (names(line)) return true;
  }
  return false;
}

// Throws when a line of the log is JSON but no map (see refuse_line).
void check_log_lines(const std::string& jp) {
  const files::ReadResult r = files::confined::read_all(jp);
  if (!r.ok) return;
  for (const std::string_view line : files::split_lines_universal(r.data)) {
    const std::optional<Json> value = json::parse(line);
    if (value && !value->is_object()) refuse_line(line);
  }
}

// The view as it stands once the entry is gone: its log's current entries without it. Rendered
// before the log is rewritten, so the view never shows an entry that a stopped erase already took
// from the log (nothing in the view names the id for a retry to find).
std::string view_without(const std::string& jp, const std::string& id) {
  fact_vault::EntryList rest;
  for (const fact_vault::EntryPtr& e : fact_vault::current_entries(*fact_vault::load_entries(jp))) {
    if (!holds_id(*e, "id", id)) rest.push_back(e);
  }
  return fact_vault::render_view(rest);
}

// Puts the view back as it was before a failed erase: the same bytes, or no file.
void restore_view(const std::string& vp, const files::ReadResult& before, const fact_vault::WriteHold& hold) {
  if (before.ok) {
    fact_vault::replace_held(vp, before.data, hold);
  } else if (before.missing()) {
    files::confined::remove_file(vp);
  }
}

// Whether the directory's vector store holds one of the ids; a store that cannot be read holds
// none.
bool has_vector(const std::string& dir, const IdSet& ids) {
  try {
    const auto store = embedding_shelf::_load_embed_cache(dir);
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return store->contains(id); });
  } catch (const std::exception&) {
    return false;
  }
}

// Every file of the directory but the log: use lines, vectors, graph edges and co-retrieval lines
// of the entries go, each file rewritten once for all of them. With `always` (an erase that has
// just rewritten the log) each file is rewritten as an erase rewrites it; otherwise only the
// files that still name one of the entries are, and the result tells whether there was one.
bool erase_leftovers(MemoryEngine& engine, const fact_vault::WriteHold& hold, const std::string& dir,
                     const IdSet& ids, bool always) {
  if (ids.empty()) return false;
  const std::string jp = fact_vault::jsonl_path(dir);
  const QuotedIds quoted(ids);
  const auto use_names = [&](std::string_view line) { return quoted.named_in(line); };
  const auto co_names = [&](std::string_view line) {
    const std::optional<Json> v = json::parse(line);
    if (!v || !v->is_object()) return false;
    const Json& co = json::get(*v, "co");
    return co.is_array() && std::any_of(co.begin(), co.end(), [&](const Json& x) { return is_one_of(x, ids); });
  };
  bool found = false;
  if (always || any_line(fact_vault::uses_path(jp), use_names)) {
    // The roll-up's record of the use lines the log already counts stays true through the store.
    // Lines are told by their raw text: one that is no JSON stays unless it names an id.
    fact_vault::rewrite_uses(jp, [&](std::string_view line) { return !use_names(line); });
    found = true;
  }
  if (always || has_vector(dir, ids)) {
    embedding_shelf::_remove_embed_vectors(dir, ids);
    found = true;
  }
  engine._matcache.erase(dir);
  const auto of_entry = [&](const Json& edge) { return is_one_of(json::get(edge, "fact_id"), ids); };
  const auto graph = fact_links::edit_graph(fact_links::graph_path(dir),
                                            {.drop = of_entry, .add = {}, .keep_blank_lines = true});
  found = found || (graph && graph->dropped > 0);
  const std::string ap = fact_vault::assoc_path(dir);
  if (always || any_line(ap, co_names)) {
    rewrite_store_file(ap, hold, [&](std::string_view line) { return assoc_line_kept(line, ids); });
    found = true;
  }
  return found;
}

// ---- Erases begun and not finished ------------------------------------------------------------

// The ids of the erases begun in a directory, one a line.
std::string pending_path(const std::string& dir) { return files::join(dir, ".erasing"); }

std::string pending_key(const std::string& dir, const std::string& id) { return dir + '\0' + id; }

std::vector<std::string> pending_ids(const std::string& dir) {
  const files::ReadResult r = files::confined::read_all(pending_path(dir));
  std::vector<std::string> ids;
  if (!r.ok) return ids;
  std::unordered_set<std::string_view> seen;
  for (const std::string_view line : files::split_lines_universal(r.data)) {
    if (!line.empty() && seen.insert(line).second) ids.emplace_back(line);
  }
  return ids;
}

bool note_pending(const std::string& dir, const std::string& id) {
  return files::confined::append_locked(pending_path(dir), id + "\n", 0644, /*make_parents=*/false);
}

// Takes the ids out of the directory's note, in one rewrite; the note goes with its last id.
void drop_pending(const std::string& dir, const IdSet& ids) {
  const std::string path = pending_path(dir);
  std::optional<files::LockedFile> file = files::LockedFile::open_confined(path, /*create=*/false);
  if (!file) return;
  const files::ReadResult r = files::confined::read_all(path);
  if (!r.ok) return;
  std::string rest;
  for (const std::string_view line : files::split_lines_universal(r.data)) {
    if (line.empty() || ids.contains(std::string(line))) continue;
    rest += line;
    rest += '\n';
  }
  if (rest.empty()) {
    files::confined::remove_file(path);
  } else {
    file->replace(rest, r.data.size(), "erase");
  }
}

}  // namespace

bool MemoryEngine::erase(const std::string& ws, const std::string& root,
                         const std::string& entry_id) {
  std::vector<std::string> dirs;
  for (const char* ref : {"project", "user"}) {
    if (const std::optional<std::string> dir = fact_vault::dir_for_ref(root, ref)) dirs.push_back(*dir);
  }
  // An erase of this id that a stop cut short is finished (here, or by the background already),
  // and this one answers for it, as the erase that was cut short would have.
  bool finished = false;
  for (const std::string& dir : dirs) {
    _finish_erases(dir);
    finished = _erases_finished.take(pending_key(dir, entry_id)) || finished;
  }
  const std::optional<std::string> d = _find_dir(root, ws, entry_id);
  // A log that is refused reads as empty: the entry may be in it, and nothing may change.
  _refuse_unreadable(root, "erase", d);
  if (!d) {
    // An erase stopped after its log rewrite left the id in other files: finish it there.
    if (entry_id.empty()) return false;
    bool found = finished;
    for (const std::string& dir : dirs) {
      if (!files::is_dir(dir)) continue;
      const fact_vault::WriteHold hold = fact_vault::WriteHold::take(dir);
      found = erase_leftovers(*this, hold, dir, {entry_id}, false) || found;
    }
    return found;
  }
  const std::string jp = fact_vault::jsonl_path(*d);
  const std::string vp = fact_vault::view_path(*d);
  // The view and the log change together for every writer of the view. The directory is held
  // from the note through the last file, so no other rewrite of the log and no writer that judges
  // it gets between them, in this process or another, and no compaction reads the use lines that
  // the erase is about to cut.
  const fact_vault::WriteHold hold = fact_vault::WriteHold::take(*d);
  check_log_lines(jp);
  // The log that cannot be read fails the erase with why, before anything is written.
  const std::string view = view_without(jp, entry_id);
  // Noted before the log changes, so that a stop after it leaves the rest to be finished.
  // Why a step failed is put in words at once, before the clean-up takes other locks.
  const auto failed = [&](const std::string& path) {
    const int err = errno;
    return WriteError(err, "cannot erase " + entry_id + ": " + path + ": " + files::failure_text(err));
  };
  if (!note_pending(*d, entry_id)) {
    const WriteError error = failed(pending_path(*d));
    drop_pending(*d, {entry_id});  // a note made empty goes
    throw error;
  }
  const files::ReadResult view_before = files::confined::read_all(vp);
  // A view that cannot be written would keep the erased text: the erase stops, with nothing
  // changed. One refused for where it leads (a planted link) is no file of this memory's.
  if (!fact_vault::replace_held(vp, view, hold) && !files::refused(errno)) {
    const WriteError error = failed(vp);
    drop_pending(*d, {entry_id});
    throw error;
  }
  crash_points::reached("erase:view-written");
  const auto in_log = [&](std::string_view line) { return log_line_kept(line, entry_id); };
  bool rewritten = false;
  try {
    rewritten = rewrite_store_file(jp, hold, in_log);
  } catch (...) {
    restore_view(vp, view_before, hold);
    drop_pending(*d, {entry_id});
    throw;
  }
  if (!rewritten) {
    const WriteError error = failed(jp);
    restore_view(vp, view_before, hold);
    drop_pending(*d, {entry_id});
    throw error;
  }
  crash_points::reached("erase:log-rewritten");
  erase_leftovers(*this, hold, *d, {entry_id}, true);
  crash_points::reached("erase:leftovers-erased");
  drop_pending(*d, {entry_id});
  return true;
}

void MemoryEngine::_finish_erases(const std::string& dir) {
  if (!files::confined::exists(pending_path(dir))) return;
  // Under the hold an erase keeps from its note through its log rewrite, in every process: a note
  // read here is of an erase that rewrote the log, or of one that stopped before it did.
  const fact_vault::WriteHold hold = fact_vault::WriteHold::take(dir);
  // A log that is refused reads as empty: the entries it may hold keep their other files.
  const std::string jp = fact_vault::jsonl_path(dir);
  if (fact_vault::_log_refused(jp)) return;
  const fact_vault::EntryListPtr entries = fact_vault::load_entries(jp);
  std::unordered_set<std::string_view> logged;
  for (const fact_vault::EntryPtr& e : *entries) {
    const Json& id = json::get(*e, "id");
    if (id.is_string()) logged.insert(id.get_ref<const std::string&>());
  }
  // The whole note in one pass: an erase that stopped before its log rewrite answered nothing and
  // erased nothing; the others are finished together, each file rewritten once.
  const std::vector<std::string> noted = pending_ids(dir);
  IdSet finished;
  for (const std::string& id : noted) {
    if (!logged.contains(id)) finished.insert(id);
  }
  erase_leftovers(*this, hold, dir, finished, false);
  for (const std::string& id : finished) _erases_finished.add(pending_key(dir, id));
  drop_pending(dir, IdSet(noted.begin(), noted.end()));
}

void MemoryEngine::_finish_stopped_erases() {
  // The files of a memory directory that are rewritten through temporary files of their own.
  static const std::vector<std::string> kRewritten = {
      "memory.jsonl", "uses.jsonl",     "uses-rollup.jsonl", "assoc.jsonl",   "memory.md",
      "core.md",      ".merged-at",     ".reflected",        ".erasing",      ".paths-migrated",
      "graph.jsonl",  "ledger.jsonl",   "ledger-vec.jsonl",  "sessions.jsonl", "injected-recent.jsonl"};
  for (const std::string& root : _seen_roots.copy()) {
    for (const char* ref : {"project", "user"}) {
      const std::optional<std::string> dir = fact_vault::dir_for_ref(root, ref);
      if (!dir || !_erases_looked_at.add(*dir)) continue;
      _finish_erases(*dir);
      // What a process killed in the middle of a rewrite left; those of live processes stay.
      if (const size_t removed = files::remove_stale_tmps_in(*dir, kRewritten); removed > 0) {
        log_line("removed " + std::to_string(removed) + " temporary file(s) that stopped processes left in " + *dir);
      }
    }
  }
}

}  // namespace talvoreen::daemon
