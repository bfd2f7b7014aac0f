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

// Rewrites one log record by record under the lock its writers take (`file`, held from the read
// through the rename); returns the number of changed lines.
int64_t rewrite_log(files::LockedFile& file, const Fix& fix) {
  const std::string& p = file.path();
  const std::optional<std::string> data = read_text(p);
  if (!data) return 0;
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
  if (!file.replace(out, data->size(), "tmp", 0644)) fail_os(errno, "cannot replace " + p);
  return changed;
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
  if (!files::is_dir(mem_dir)) return counts;
  // The memory is held throughout: its log, its view and its core text are rewritten under the
  // hold, every other file under its own lock as well, as their writers take them.
  const fact_vault::WriteHold dir_held = fact_vault::WriteHold::take(mem_dir);
  const auto rewrite = [&](std::optional<files::LockedFile> file, const std::string& fname,
                           void (*fix)(Json&, const RootPairs&)) {
    if (!file) {
      if (errno == ENOENT || errno == ENOTDIR) return;
      fail_os(errno, "cannot lock " + files::join(mem_dir, fname));
    }
    const OwnerLock hold(locks, fname);
    counts[fname] = rewrite_log(*file, [&](Json& e) { fix(e, roots); });
  };
  const auto own_lock = [&](const std::string& fname) {
    return files::LockedFile::open_confined(files::join(mem_dir, fname), false);
  };
  const auto guarded = [&](const std::string& fname) {
    return files::LockedFile::open_guarded(files::join(mem_dir, fname), false, dir_held.lock());
  };
  rewrite(own_lock("ledger.jsonl"), "ledger.jsonl", fix_event);
  {
    // The graph's own write lock, which its appenders in every process share; a graph that does
    // not exist when locked has nothing to migrate.
    fact_links::GraphWriteLock hold(files::join(mem_dir, "graph.jsonl"));
    if (!hold.missing()) {
      const OwnerLock owner(locks, "graph.jsonl");
      counts["graph.jsonl"] = rewrite_log(hold.file(), [&](Json& e) { fix_edge(e, roots); });
    }
  }
  rewrite(guarded("memory.jsonl"), "memory.jsonl", fix_entry);
  rewrite(own_lock("sessions.jsonl"), "sessions.jsonl", fix_session);
  for (const std::string fname : {"memory.md", "core.md"}) {
    const OwnerLock hold(locks, fname);
    const std::string p = files::join(mem_dir, fname);
    const std::optional<std::string> before = read_text(p);
    if (!before) continue;
    const std::string after = norm_text(*before, roots);
    if (after == *before) continue;
    // Replaced whole, never truncated in place: a failed write must not lose the core text.
    if (!fact_vault::replace_held(p, after, dir_held, 0644)) fail_os(errno, "cannot replace " + p);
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
