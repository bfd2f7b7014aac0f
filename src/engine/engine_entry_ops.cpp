// MemoryEngine: operations on one stored entry or on a core text: finding an entry by id or
// prefix, pinning, forgetting, replacing core.md, and verdict feedback.
#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "engine/log_lines.hpp"
#include "engine/memory_engine.hpp"
#include "provenance/provenance.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

// Ids of at least this many characters may name an entry by prefix.
constexpr size_t kMinPrefix = 8;

// Verdict effects.
constexpr double kHelpfulStep = 0.12;
constexpr double kStaleFactor = 0.5;
constexpr double kSalienceFloor = 0.05;
constexpr double kDefaultSalience = 0.5;

// The directories searched for an entry, in order: the project's, then the user's.
std::vector<std::string> lookup_dirs(const std::string& root) {
  std::vector<std::string> out;
  for (const char* ref : {"project", "user"}) {
    if (auto d = fact_vault::dir_for_ref(root, ref)) out.push_back(std::move(*d));
  }
  return out;
}

// Every entry of a directory's log; a log that cannot be read counts as empty.
fact_vault::EntryListPtr entries_of(const std::string& mem_dir) {
  try {
    return fact_vault::load_entries(fact_vault::jsonl_path(mem_dir));
  } catch (const fact_vault::LogReadError&) {
    return std::make_shared<const fact_vault::EntryList>();
  }
}

const std::string* id_of(const Json& entry) {
  const Json& id = json::get(entry, "id");
  return id.is_string() ? &id.get_ref<const std::string&>() : nullptr;
}

// The positions of the entries of `entries` whose id is the text `id`, in list order.
std::vector<uint32_t> positions_of(const fact_vault::EntryList& entries, const EntryKeyHashes& keys,
                                   const std::string& id) {
  std::vector<uint32_t> out = keys.id_candidates(id);
  std::erase_if(out, [&](uint32_t i) {
    const std::string* eid = id_of(*entries[i]);
    return eid == nullptr || *eid != id;
  });
  return out;
}

// The first of the project and user memory directories whose log holds an entry with this id.
std::optional<std::string> dir_holding(MemoryEngine& engine, const std::string& root, const std::string& id) {
  for (const std::string& d : lookup_dirs(root)) {
    const auto entries = entries_of(d);
    if (!positions_of(*entries, *engine._key_hashes_of(entries), id).empty()) return d;
  }
  return std::nullopt;
}

// The stored salience as a number: 0.5 when the entry has none, or one that is no finite number
// (NaN, an infinity); any other value that is no number, an explicit null included, fails the
// call.
double salience_of(const Json& entry) {
  if (!entry.contains("salience")) return kDefaultSalience;
  const Json& v = entry.at("salience");
  if (!json::to_double(v)) throw ValueError("salience is not a number: " + json::to_text(v));
  return scoring::stored_number(v).value_or(kDefaultSalience);
}

Json refused(std::string_view error) { return Json{{"ok", false}, {"error", error}}; }

// Why an entry that a later version replaced (or that was retired) takes no `verb`: the current
// versions of its line, which the caller may act on instead.
std::string not_current_text(LogLines& lines, const std::string& id, std::string_view verb) {
  const std::vector<std::string> heads = lines.heads({id}, nullptr);
  if (heads.empty()) return "not current \u2014 no version of it is current";
  std::string names;
  for (const std::string& h : heads) names += (names.empty() ? "" : ", ") + h;
  if (heads.size() == 1) return "not current \u2014 the current version is " + names + ": " + std::string(verb) + " that one";
  return "not current \u2014 the current versions are " + names + ": " + std::string(verb) + " one of those";
}

// A line that could not be appended to the file at `path`: the error says which, why and what to
// do.
[[noreturn]] void write_failed(std::string_view verb, const std::string& path) {
  const int err = errno;
  throw WriteError(err, "cannot " + std::string(verb) + ": " + path + ": " + files::failure_text(err));
}

}  // namespace

std::shared_ptr<std::mutex> MemoryEngine::_dir_lock(std::string_view kind,
                                                    const std::string& mem_dir) {
  return _dir_locks.get_or_emplace(std::string(kind) + '\n' + mem_dir,
                                   [] { return std::make_shared<std::mutex>(); });
}

std::shared_ptr<const EntryKeyHashes> MemoryEngine::_key_hashes_of(const fact_vault::EntryListPtr& entries) {
  return entry_key_hashes(_entry_key_hashes, entries);
}

std::optional<std::string> MemoryEngine::_resolve_id(const std::string& root, const std::string&,
                                                     const std::optional<std::string>& entry_id) {
  const std::string want = text::strip(entry_id.value_or(""));
  if (want.empty()) return std::nullopt;
  // A full id found in any log is the answer, whatever prefixes other ids share with it.
  if (dir_holding(*this, root, want)) return want;
  if (text::length(want) < kMinPrefix) return std::nullopt;
  std::set<std::string> by_prefix;
  for (const std::string& d : lookup_dirs(root)) {
    const auto entries = entries_of(d);
    for (const auto& e : *entries) {
      const std::string* id = id_of(*e);
      if (id && id->starts_with(want)) by_prefix.insert(*id);
    }
  }
  if (by_prefix.size() != 1) return std::nullopt;
  return *by_prefix.begin();
}

std::optional<std::string> MemoryEngine::_find_dir(const std::string& root, const std::string&,
                                                   const std::string& entry_id) {
  return dir_holding(*this, root, entry_id);
}

void MemoryEngine::_refuse_unreadable(const std::string& root, std::string_view verb,
                                      const std::optional<std::string>& found) {
  for (const std::string& d : lookup_dirs(root)) {
    if (found && d == *found) return;
    if (!fact_vault::_log_refused(fact_vault::jsonl_path(d))) continue;
    throw std::runtime_error("cannot " + std::string(verb) + ": " + files::failure_text(errno));
  }
}

std::string MemoryEngine::_no_entry_text(const std::string& root, const std::string& ws,
                                         const std::string& entry_id, std::string_view verb) {
  const std::string quoted = json::render(Json(entry_id));
  const std::string none = "unknown id: this memory holds no entry " + quoted;
  if (const std::string lower = text::lower(entry_id); lower != entry_id && _find_dir(root, ws, lower)) {
    return none + ": ids are lower case, " + lower + " is one";
  }
  if (const auto whole = _resolve_id(root, ws, entry_id); whole && *whole != entry_id) {
    return none + ": " + std::string(verb) + " takes a whole id, and " + quoted + " begins " + *whole;
  }
  return none + ": it was never stored here, or it was erased";
}

Json MemoryEngine::pin(const std::string& ws, const std::string& root, const std::string& entry_id,
                       bool value) {
  return _act_on_current(ws, root, entry_id, value ? "pin" : "unpin",
                         [&](const std::string& jp) { return fact_vault::append_pin(jp, entry_id, value); });
}

Json MemoryEngine::forget(const std::string& ws, const std::string& root, const std::string& entry_id) {
  return _act_on_current(ws, root, entry_id, "forget",
                         [&](const std::string& jp) { return fact_vault::append_invalidation(jp, entry_id); });
}

Json MemoryEngine::_act_on_current(const std::string& ws, const std::string& root, const std::string& entry_id,
                                   std::string_view verb, const std::function<bool(const std::string& jp)>& act) {
  const std::optional<std::string> d = _find_dir(root, ws, entry_id);
  _refuse_unreadable(root, verb, d);
  if (!d) return refused(_no_entry_text(root, ws, entry_id, verb));
  const std::string jp = fact_vault::jsonl_path(*d);
  // Read and written with the directory held: a correction written meanwhile carries the pin state
  // its predecessor has where the correction's line goes, and neither a pin nor a forget lands on
  // a version replaced since it was looked at.
  const fact_vault::WriteHold hold = fact_vault::WriteHold::take(*d);
  const fact_vault::EntryListPtr entries = fact_vault::load_entries(jp);
  LogLines lines(entries, _key_hashes_of(entries));
  if (!lines.find(entry_id)) return refused(_no_entry_text(root, ws, entry_id, verb));  // erased meanwhile
  if (!lines.current(entry_id)) return refused(not_current_text(lines, entry_id, verb));
  if (!act(jp)) write_failed(verb, jp);
  return Json{{"ok", true}};
}

bool MemoryEngine::edit_core(const std::string& ws, const std::string& root,
                             const std::string& text, const std::string& scope) {
  return _write_core(fact_vault::scope_dir(root, ws, scope), text);
}

bool MemoryEngine::_write_core(const std::string& mem_dir, const std::string& text) {
  // Under the memory's hold, as every rewrite of its files; a reader sees the old text or the new
  // one, never an emptied or half-written file.
  const fact_vault::WriteHold hold = fact_vault::WriteHold::take(mem_dir, /*create=*/true);
  return fact_vault::replace_held(fact_vault::core_path(mem_dir), text, hold);
}

size_t MemoryEngine::_judge_held(const std::string& dir, const std::string& id,
                                 const std::function<std::vector<Json>(const Json* entry)>& judge) {
  const fact_vault::WriteHold hold = fact_vault::WriteHold::take(dir);
  const std::string jp = fact_vault::jsonl_path(dir);
  const fact_vault::EntryListPtr entries = fact_vault::load_entries(jp);
  LogLines lines(entries, _key_hashes_of(entries));
  const fact_vault::EntryPtr entry = lines.current(id) ? lines.find(id) : nullptr;
  const std::vector<Json> out = judge(entry.get());
  if (!out.empty() && !fact_vault::append_lines(jp, out)) write_failed("record a verdict", jp);
  return out.size();
}

Json MemoryEngine::feedback(const std::string& ws, const std::string& root,
                            const std::string& entry_id, const std::string& verdict) {
  const std::string v = text::lower(text::strip(verdict));
  if (v != "helpful" && v != "wrong" && v != "stale") {
    return refused("verdict must be helpful|wrong|stale");
  }
  const std::optional<std::string> id = _resolve_id(root, ws, entry_id);
  const std::optional<std::string> d = id ? _find_dir(root, ws, *id) : std::nullopt;
  _refuse_unreadable(root, "record a verdict", d);
  if (!d) return refused(_no_entry_text(root, ws, entry_id, "feedback"));
  const std::string jp = fact_vault::jsonl_path(*d);

  // From reading the salience to appending its successor, no other writer of this directory runs,
  // so two verdicts never start from the same value.
  const fact_vault::WriteHold hold = fact_vault::WriteHold::take(*d);
  // The list is held here: the entry found is read from it.
  const fact_vault::EntryListPtr entries = fact_vault::load_entries(jp);
  fact_vault::EntryPtr entry;  // the first current entry with the id
  for (const uint32_t i : positions_of(*entries, *_key_hashes_of(entries), *id)) {
    if (json::is_empty(json::get(*(*entries)[i], "valid_to"))) {
      entry = (*entries)[i];
      break;
    }
  }
  if (!entry) {
    LogLines lines(entries, _key_hashes_of(entries));
    if (!lines.find(*id)) return refused(_no_entry_text(root, ws, *id, "feedback"));  // erased meanwhile
    return refused(not_current_text(lines, *id, "give feedback on"));
  }
  // The verdict and what it does to the entry in one append: a failure leaves neither.
  std::vector<Json> lines = {Json{{"feedback", *id}, {"verdict", v}, {"at", scoring::_now_iso()}}};
  std::string applied = "reinforced";
  if (v == "wrong") {
    lines.push_back(fact_vault::invalidation_line(*id, "feedback:wrong"));
    applied = "retired";
  } else if (v == "stale") {
    lines.push_back(fact_vault::salience_line(*id, std::max(salience_of(*entry) * kStaleFactor, kSalienceFloor)));
    applied = "decayed";
  } else {
    lines.push_back(fact_vault::salience_line(*id, std::min(salience_of(*entry) + kHelpfulStep, 1.0)));
    // The use goes first: a verdict never stands without it.
    if (!fact_vault::append_use(jp, *id)) write_failed("record a verdict", fact_vault::uses_path(jp));
  }
  if (!fact_vault::append_lines(jp, lines)) write_failed("record a verdict", jp);
  if (v != "helpful") return Json{{"ok", true}, {"applied", applied}};
  provenance::rebaseline(jp, *entry, provenance::root_for_mem_dir(*d));
  return Json{{"ok", true}, {"applied", "reinforced"}};
}

}  // namespace talvoreen::daemon
