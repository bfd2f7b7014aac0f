// Path migration: every stored path of a memory directory rewritten into stored form.
#include <cerrno>
#include <functional>
#include <system_error>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "journal/event_journal.hpp"
#include "journal/fact_links.hpp"
#include "store/embedding_shelf.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::event_journal {

namespace {

using Fix = std::function<void(Json&)>;

// A rewrite is redone from a fresh read when its file changed while it was being rebuilt (a
// writer that takes no lock appended); after this many tries the migration stops.
constexpr int kRewriteTries = 3;

[[noreturn]] void fail_os(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void norm_text_field(Json& rec, const char* key, const RootPairs& roots, bool non_empty) {
  if (!rec.contains(key) || !rec[key].is_string()) return;
  const std::string& v = rec[key].get_ref<const std::string&>();
  if (non_empty && v.empty()) return;
  rec[key] = norm_text(v, roots);
}

void fix_event(Json& e, const RootPairs& roots) {
  if (e.contains("path") && e["path"].is_string() && !e["path"].get_ref<const std::string&>().empty()) {
    e["path"] = norm_text(norm_path(e["path"].get<std::string>(), roots), roots);
  }
  for (const char* key : {"cmd", "old", "new"}) norm_text_field(e, key, roots, true);
}

void fix_edge(Json& e, const RootPairs& roots) {
  for (const char* key : {"node", "src_raw", "dst_raw"}) norm_text_field(e, key, roots, false);
  for (const char* key : {"src", "dst"}) {
    if (e.contains(key) && e[key].is_string()) e[key] = _norm_text_ci(e[key].get<std::string>(), roots);
  }
  if (e.contains("provenance") && e["provenance"].is_object()) {
    norm_text_field(e["provenance"], "of", roots, false);
  }
}

void fix_entry(Json& e, const RootPairs& roots) {
  for (const char* key : {"text", "detail", "command", "subject"}) {
    norm_text_field(e, key, roots, true);
  }
  if (e.contains("files") && e["files"].is_array()) {
    Json files = Json::array();
    for (const Json& f : e["files"]) {
      files.push_back(f.is_string() ? Json(norm_ref(f.get<std::string>(), roots)) : f);
    }
    e["files"] = std::move(files);
  }
  if (e.contains("file_state") && e["file_state"].is_object()) {
    // Two references that come out equal keep the first one's place and the last one's value.
    Json state = Json::object();
    for (const auto& [key, value] : e["file_state"].items()) state[norm_ref(key, roots)] = value;
    e["file_state"] = std::move(state);
  }
}

void fix_session(Json& e, const RootPairs& roots) {
  if (e.contains("path") && e["path"].is_string()) {
    e["path"] = norm_text(norm_path(e["path"].get<std::string>(), roots), roots);
  }
}

// Holds the lock its owner gave for `fname`, if any, for the life of the guard.
class OwnerLock {
 public:
  OwnerLock(const MigrationLocks& locks, const std::string& fname) {
    const auto hit = locks.find(fname);
    if (hit != locks.end() && hit->second) lock_ = std::unique_lock<std::mutex>(*hit->second);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// The file's bytes, or nullopt when it does not exist; other read errors are thrown.
std::optional<std::string> read_text(const std::string& p) {
  files::ReadResult r = files::confined::read_all(p);
  if (!r.ok) {
    if (r.missing()) return std::nullopt;
    fail_os(r.err, "cannot read " + p);
  }
  text::require_utf8(r.data, p);
  return std::move(r.data);
}

void replace_file(const std::string& p, std::string_view bytes) {
  if (!files::confined::replace_atomically(p, bytes, files::unique_tmp_path(p), 0644)) {
    fail_os(errno, "cannot replace " + p);
  }
}

// Rewrites one log record by record; returns the number of changed lines, or nullopt when the
// log does not exist. The log's advisory lock is held from the read through the replacement, so
// that no writer that takes it appends to the old file meanwhile; a caller that holds it already
// (through the owning store's own lock guard) says so with `locked_by_caller`, since a second
// flock on the same file from this process would wait for ever.
std::optional<int64_t> rewrite_log(const std::string& p, const Fix& fix,
                                   bool locked_by_caller = false) {
  const std::optional<files::LockedFile> locked =
      locked_by_caller ? std::nullopt : files::LockedFile::open_confined(p, false);
  if (!locked && !locked_by_caller) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    // A log this process may not open for writing is still replaced through a new file, unlocked.
    if (errno != EACCES && errno != EPERM) fail_os(errno, "cannot lock " + p);
  }
  for (int attempt = 1;; ++attempt) {
    const std::optional<files::FileIdent> before = files::confined::ident(p);
    const std::optional<std::string> data = read_text(p);
    if (!data) return std::nullopt;
    int64_t changed = 0;
    std::string out;
    for (const std::string_view raw : files::split_lines_universal(*data)) {
      if (text::strip(raw).empty()) continue;
      std::optional<Json> rec = json::parse(raw);
      if (!rec) {
        out.append(raw);
        out += '\n';
        continue;
      }
      if (!rec->is_object()) throw TypeError("not a record in " + p + ": " + std::string(raw));
      fix(*rec);
      const std::string line = json::render(*rec);
      changed += line != raw;
      out += line;
      out += '\n';
    }
    if (changed == 0) return 0;
    // A writer that takes no lock may have appended meanwhile: then read again.
    if (files::confined::ident(p) != before) {
      if (attempt < kRewriteTries) continue;
      throw std::runtime_error("kept changing while it was migrated: " + p);
    }
    replace_file(p, out);
    return changed;
  }
}

void remove_existing(const std::string& mem_dir, const std::string& fname, Json& counts) {
  const std::string p = files::join(mem_dir, fname);
  if (!files::confined::exists(p)) return;
  if (!files::confined::remove_file(p)) fail_os(errno, "cannot delete " + p);
  counts[fname] = -1;
}

}  // namespace

Json migrate_paths(const std::string& mem_dir, const std::optional<std::string>& root,
                   const MigrationLocks& locks) {
  const std::optional<std::string> project =
      root && !root->empty() ? root : root_for_mem_dir(mem_dir);
  const RootPairs roots = norm_roots(project);
  Json counts = Json::object();
  const auto rewrite = [&](const std::string& fname, void (*fix)(Json&, const RootPairs&),
                           bool locked_by_caller = false) {
    const auto n = rewrite_log(
        files::join(mem_dir, fname), [&](Json& e) { fix(e, roots); }, locked_by_caller);
    if (n) counts[fname] = *n;
  };

  {
    const std::lock_guard<std::mutex> hold(_LEDGER_WRITE_LOCK);
    rewrite("ledger.jsonl", fix_event);
  }
  {
    // The graph's own write lock, which its appenders in every process share; a graph that does
    // not exist when locked has nothing to migrate.
    const fact_links::GraphWriteLock hold(files::join(mem_dir, "graph.jsonl"));
    if (!hold.missing()) rewrite("graph.jsonl", fix_edge, /*locked_by_caller=*/true);
  }
  using FixRule = void (*)(Json&, const RootPairs&);
  const std::pair<std::string, FixRule> logs[] = {
      {"memory.jsonl", fix_entry}, {"sessions.jsonl", fix_session}};
  for (const auto& [fname, fix] : logs) {
    // The memory log is rewritten with its directory held, as every rewrite of it is.
    std::optional<fact_vault::WriteHold> dir_held;
    if (fname == "memory.jsonl" && files::confined::exists(files::join(mem_dir, fname))) {
      dir_held.emplace(fact_vault::WriteHold::take(mem_dir));
    }
    const OwnerLock hold(locks, fname);
    rewrite(fname, fix);
  }
  for (const std::string fname : {"memory.md", "core.md"}) {
    const OwnerLock hold(locks, fname);
    const std::string p = files::join(mem_dir, fname);
    const std::optional<std::string> before = read_text(p);
    if (!before) continue;
    const std::string after = norm_text(*before, roots);
    if (after == *before) continue;
    // Replaced whole, never truncated in place: a failed write must not lose the core text.
    replace_file(p, after);
    counts[fname] = 1;
  }
  remove_existing(mem_dir, "ledger-vec.jsonl", counts);
  if (json::is_set(json::get(counts, "memory.jsonl"))) {
    // Under the embedding store's locks, so that no writer pairs vectors across the deletions.
    for (const std::string& fname : embedding_shelf::_delete_embed_store(mem_dir)) counts[fname] = -1;
  }
  _clear_ledger_memo();
  files::confined::replace_atomically(files::join(mem_dir, ".paths-migrated"),
                                      json::render(counts, json::Ascii::escape), {}, 0666,
                                      /*sync=*/false);
  return counts;
}

}  // namespace talvoreen::event_journal
