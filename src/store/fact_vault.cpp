/*
 * Builds the JSON records of a line-based memory log, appends them to the log or to files beside
 * it, maps reader references to memory directories, and turns loaded entries into a budgeted text
 * block or a Markdown view. Pins, flags, salience values and invalidations are not edits of an
 * entry: each becomes a line of its own naming the target id. Rendered lines reach the disk
 * through append_rendered, which chooses the lock. On the way out, callers pass in loaded entries;
 * those with valid_to set are dropped, and the rest are grouped, sorted and printed. A failed
 * write comes back as false, while an argument of the wrong kind throws.
 */
#include "store/fact_vault.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/digest.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "store/fact_vault_detail.hpp"

namespace talvoreen::fact_vault {

using detail::is_text;

namespace {

// Text form of a value that is printed into a line.
std::string text_of(const Json& v) {
  return v.is_string() ? v.get<std::string>() : json::to_text(v);
}


}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry record and store constants

int64_t budget_from_env_text(std::optional<std::string_view> value) {
  // Stands in for an unset, empty or unparsable value. A number that parses is taken as it is, so
  // "0" or a negative one is kept; select_for_injection then admits only the core text and the
  // pinned entries.
  constexpr int64_t kFallback = 6000;
  if (!value || value->empty()) return kFallback;
  return text::parse_int(*value).value_or(kFallback);
}

// Evaluated once when the program's statics are initialised; changing the environment variable
// later has no effect on it.
const int64_t DEFAULT_BUDGET = budget_from_env_text(env::value("TALVOREEN_RETRIEVE_BUDGET"));

int _type_rank(const Json& entry) {
  const Json& type = json::get(entry, "type");
  if (type.is_string()) {
    for (const auto& [name, rank] : _TYPE_PRIOR) {
      if (type.get_ref<const std::string&>() == name) return rank;
    }
  }
  // Shared by a missing type, one that is not text and one that _TYPE_PRIOR does not list, so an
  // odd entry still gets a place in the sort instead of an error.
  return 9;
}

std::string _now() { return timeutil::now_iso(); }

std::string _new_id() { return digest::uuid4_hex().substr(0, 12); }

namespace {

double salience_value(const Json& v, std::string_view what) {
  // The kind of exception tells the two failures apart: text that does not convert is a
  // ValueError, a value of any other unconvertible kind a TypeError.
  if (auto d = json::to_double(v)) return *d;
  if (v.is_string()) throw ValueError(std::string(what) + ": not a number: " + text_of(v));
  throw TypeError(std::string(what) + " must be a number, not " + json::to_text(v));
}

}  // namespace

Json new_entry(const Json& text, const Json& kind, const Json& tags, const Json& salience,
               const Json& pinned, const Json& provenance, const Json& supersedes) {
  // All checks that can throw run before the record is begun. Null text is allowed and is stored
  // as an empty string, and empty tags of any kind, null included, become an empty list.
  if (!text.is_null() && !text.is_string()) throw TypeError("new_entry: text must be text");
  if (!json::is_empty(tags) && !tags.is_array()) throw TypeError("new_entry: tags must be a list");
  const double sal = salience_value(salience, "new_entry: salience");

  // Read once so that created_at and valid_from are identical in a new entry; two calls could
  // straddle a tick of the clock.
  const std::string now = _now();
  // Stays in force when `kind` matches none of MEMORY_TYPES, so an unknown kind is stored as
  // "semantic" and does not fail.
  std::string type = "semantic";
  for (std::string_view t : MEMORY_TYPES) {
    if (is_text(kind, t)) type = std::string(t);
  }
  Json e = Json::object();
  e["id"] = _new_id();
  e["type"] = type;
  e["text"] = text.is_string() ? text::strip(text.get_ref<const std::string&>()) : "";
  e["tags"] = tags.is_array() ? tags : Json::array();
  e["created_at"] = now;
  e["valid_from"] = now;
  // Null marks the entry as current: current_refs passes over entries whose valid_to is set.
  e["valid_to"] = nullptr;
  e["supersedes"] = supersedes;
  e["salience"] = sal;
  e["pinned"] = json::is_set(pinned);
  // A provenance that is no map, or an empty one, is replaced by {"source": "user"}, so the stored
  // field is a non-empty map in either case.
  e["provenance"] = (provenance.is_object() && !provenance.empty())
                        ? provenance
                        : Json::object({{"source", "user"}});
  return e;
}

// ---------------------------------------------------------------------------------------------
// Memory directories and reader references

std::string _talvoreen_data_root(Platform platform) {
  // The override comes before the platform switch, so it wins on every platform, and it is used as
  // given, with no application folder added below it.
  if (auto dir = env::value("TALVOREEN_DATA_DIR")) return *dir;
  const std::string home = files::home_dir();
  switch (platform) {
    case Platform::macos:
      return files::join(home, "Library", "Application Support", "Talvoreen");
    case Platform::windows: {
      const std::string base =
          env::value("APPDATA").value_or(files::join(home, "AppData", "Roaming"));
      return files::join(base, "Talvoreen");
    }
    case Platform::other:
      // Leaves the switch for the XDG lookup below; the other two cases return by themselves.
      break;
  }
  if (auto xdg = env::value("XDG_DATA_HOME")) return files::join(*xdg, "talvoreen");
  return files::join(home, ".local", "share", "talvoreen");
}

namespace {

using files::kProjectFolder;

// An id that, joined as one path component, stays one folder below its parent.
bool safe_component(std::string_view id) {
  // "." and ".." contain no separator, so the character search below would let them through, yet
  // as a path component they name the parent folder itself or the one above it.
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length 3 keeps the NUL in the set of refused characters; built from the literal
  // alone, the view would end after the backslash. A NUL matters because a path handed on as a C
  // string would be cut there.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

void require_component(const std::string& id, std::string_view what) {
  if (!safe_component(id)) {
    throw ValueError(std::string(what) + " is not a single folder name: \"" + id + "\"");
  }
}

std::string workspaces_dir(const std::string& root) {
  return files::join(root, kProjectFolder, "workspaces");
}

}  // namespace

std::string project_memory_dir(const std::string& root) {
  return files::join(root, kProjectFolder, "memory");
}

// Does not depend on a project root, so all projects of one data root share this directory.
std::string user_memory_dir() { return files::join(_talvoreen_data_root(), "memory"); }

std::string memory_dir(const std::string& root, const std::string& ws_id) {
  // Throws ValueError on an id that would leave the workspaces folder. dir_for_ref tests ids
  // itself first, so that a bad reference gives nullopt there and not this exception.
  require_component(ws_id, "workspace id");
  return files::join(workspaces_dir(root), ws_id, "memory");
}

std::string agent_memory_dir(const std::string& root, const std::string& ws_id,
                             const std::string& agent_id) {
  require_component(ws_id, "workspace id");
  require_component(agent_id, "agent id");
  return files::join(workspaces_dir(root), ws_id, "agents", agent_id, "memory");
}

std::string scope_dir(const std::string& root, const std::string& /*ws_id*/,
                      const std::string& scope) {
  // Every scope other than "user" resolves to the project's memory; the workspace id plays no
  // part.
  return scope == "user" ? user_memory_dir() : project_memory_dir(root);
}

std::vector<std::pair<std::string, std::string>> scope_dirs(const std::string& root,
                                                            const std::string& ws_id) {
  return {{"channel", memory_dir(root, ws_id)},
          {"project", project_memory_dir(root)},
          {"user", user_memory_dir()}};
}

// "agent:w1/a2" splits into workspace "w1" and agent "a2" and gives the folder
// workspaces/w1/agents/a2/memory below the project folder. A reference of unknown form, or one
// whose ids are no single folder names, gives nullopt.
std::optional<std::string> dir_for_ref(const std::string& root, const std::string& ref) {
  constexpr std::string_view kChannel = "channel:";
  constexpr std::string_view kAgent = "agent:";
  if (ref == "project") return project_memory_dir(root);
  if (ref == "user") return user_memory_dir();
  if (ref.starts_with(kChannel)) {
    const std::string ws = ref.substr(kChannel.size());
    if (!safe_component(ws)) return std::nullopt;
    return memory_dir(root, ws);
  }
  if (ref.starts_with(kAgent)) {
    const std::string rest = ref.substr(kAgent.size());
    // The split is at the first slash, so in "agent:w1/a/b" the agent part is "a/b", which
    // safe_component then refuses.
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string ws = rest.substr(0, slash);
    const std::string agent = rest.substr(slash + 1);
    if (!safe_component(ws) || !safe_component(agent)) return std::nullopt;
    return agent_memory_dir(root, ws, agent);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> resolve_sources(const std::string& root,
                                                                 const std::string& reader_ref) {
  // The order is the precedence: when two labels lead to one directory, the earlier label keeps
  // it. For the reader "project" the result is "self" and "user", because the project directory is
  // already taken by "self". A reference that does not resolve only loses its "self" entry.
  const std::pair<std::string, std::optional<std::string>> candidates[] = {
      {"self", dir_for_ref(root, reader_ref)},
      {"project", project_memory_dir(root)},
      {"user", user_memory_dir()}};
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& candidate : candidates) {
    const std::optional<std::string>& dir = candidate.second;
    if (!dir || dir->empty()) continue;
    const bool taken =
        std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.second == *dir; });
    if (!taken) out.emplace_back(candidate.first, *dir);
  }
  return out;
}

std::vector<std::string> list_channel_refs(const std::string& root) {
  const std::string folder = workspaces_dir(root);
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return {};
  std::vector<std::string> names;
  bool failed = false;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno untouched at the end;
    // only clearing it before each call lets the test below tell the two apart.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      failed = errno != 0;
      break;
    }
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  // A listing that broke off midway is given up as a whole, so callers see no partial list; the
  // result is the same empty one as for a folder that cannot be opened.
  if (failed) return {};
  // Byte order of UTF-8 is code-point order.
  std::sort(names.begin(), names.end());
  std::vector<std::string> refs;
  for (const std::string& name : names) {
    // Plain files among the workspaces are left out here, after the sort, so the references come
    // out in name order.
    if (files::is_dir(files::join(folder, name))) refs.push_back("channel:" + name);
  }
  return refs;
}

std::string jsonl_path(const std::string& mem_dir) { return files::join(mem_dir, "memory.jsonl"); }
std::string core_path(const std::string& mem_dir) { return files::join(mem_dir, "core.md"); }
std::string view_path(const std::string& mem_dir) { return files::join(mem_dir, "memory.md"); }
std::string assoc_path(const std::string& mem_dir) { return files::join(mem_dir, "assoc.jsonl"); }
// Takes the path of a file in the memory directory, usually the log, and not the directory itself
// as the functions above do: "m/memory.jsonl" gives "m/uses.jsonl".
std::string uses_path(const std::string& path) {
  return files::join(files::dirname(path), "uses.jsonl");
}
std::string uses_rollup_path(const std::string& path) {
  return files::join(files::dirname(path), "uses-rollup.jsonl");
}

// ---------------------------------------------------------------------------------------------
// Appends

namespace {

// Appends rendered lines in one write: to the log under the directory's hold (this thread's, or
// one taken for the append), to any other file of the store under the file's own lock.
bool append_rendered(const std::string& path, const std::string& lines) {
  // Done first for both branches, which is why the locked append below is told not to make
  // parents.
  if (!detail::ensure_parent(path)) return false;
  if (files::basename(path) != detail::kLogName) {
    return files::confined::append_locked(path, lines, detail::kLogMode, /*make_parents=*/false);
  }
  // A thread that already holds the directory appends under that hold and does not take a second
  // one, so callers may wrap several appends in one WriteHold.
  if (WriteHold::held_here(path)) return files::confined::append_fresh(path, lines, detail::kLogMode);
  try {
    // Lives until the return value has been computed, so the append has finished before the hold
    // is released.
    const WriteHold hold = WriteHold::take(files::dirname(path));
    return files::confined::append_fresh(path, lines, detail::kLogMode);
  } catch (const WriteError& e) {
    // Turns the exception into this function's usual false and passes the cause on in errno, where
    // the caller can read it as long as no other call comes between.
    errno = e.code().value();
    return false;
  }
}

Json use_line(const std::string& target_id, const std::optional<std::string>& at = std::nullopt) {
  Json line = Json::object();
  line["use"] = target_id;
  line["at"] = at.value_or(_now());
  return line;
}

}  // namespace

bool _append_raw(const std::string& path, const Json& obj) {
  if (!obj.is_object()) throw TypeError("_append_raw: the record must be a map");
  return append_rendered(path, json::render_line(obj));
}

bool append_entry(const std::string& path, const Json& entry) { return _append_raw(path, entry); }

bool append_lines(const std::string& path, const std::vector<Json>& lines) {
  // Nothing to write counts as success and touches no file.
  if (lines.empty()) return true;
  // The whole batch is rendered before the write, so a line that is no map throws while the file
  // is still unchanged, even when good lines came before it.
  std::string rendered;
  for (const Json& line : lines) {
    if (!line.is_object()) throw TypeError("append_lines: a line must be a map");
    rendered += json::render_line(line);
  }
  return append_rendered(path, rendered);
}

Json pin_line(const std::string& target_id, bool value) {
  Json line = Json::object();
  line["pin"] = target_id;
  line["value"] = value;
  line["at"] = _now();
  return line;
}

bool append_pin(const std::string& path, const std::string& target_id, bool value) {
  return _append_raw(path, pin_line(target_id, value));
}

// "by" is present in every such line, null when no replacing id is given.
Json invalidation_line(const std::string& target_id, const std::optional<std::string>& by) {
  Json line = Json::object();
  line["invalidate"] = target_id;
  line["at"] = _now();
  line["by"] = by ? Json(*by) : Json(nullptr);
  return line;
}

bool append_invalidation(const std::string& path, const std::string& target_id,
                         const std::optional<std::string>& by) {
  return _append_raw(path, invalidation_line(target_id, by));
}

bool append_invalidations(const std::string& path, const std::vector<std::string>& target_ids) {
  if (target_ids.empty()) return true;
  std::string lines;
  for (const std::string& id : target_ids) lines += json::render_line(invalidation_line(id, std::nullopt));
  return append_rendered(path, lines);
}

// The new entry and the invalidations of what it replaces travel in one append, entry first.
// Written separately, a failure between the two could leave both versions current, or the old one
// retired with no successor.
bool append_version(const std::string& path, const Json& entry, const std::vector<std::string>& replaced_ids) {
  if (!entry.is_object()) throw TypeError("append_version: the entry must be a map");
  std::string lines = json::render_line(entry);
  for (const std::string& id : replaced_ids) lines += json::render_line(invalidation_line(id, std::nullopt));
  return append_rendered(path, lines);
}

Json salience_line(const std::string& target_id, double value) {
  Json line = Json::object();
  line["set_salience"] = target_id;
  line["value"] = value;
  line["at"] = _now();
  return line;
}

bool append_salience(const std::string& path, const std::string& target_id, double value) {
  return _append_raw(path, salience_line(target_id, value));
}

Json flag_line(const std::string& target_id, const std::string& key, const Json& value) {
  Json line = Json::object();
  line["flag"] = target_id;
  line["key"] = key;
  line["value"] = value;
  line["at"] = _now();
  return line;
}

bool append_flag(const std::string& path, const std::string& target_id, const std::string& key,
                 const Json& value) {
  return _append_raw(path, flag_line(target_id, key, value));
}

// `path` is the log's path; the line goes to uses.jsonl in the same directory, so recording a use
// does not lengthen the log.
bool append_use(const std::string& path, const std::string& target_id) {
  return _append_raw(uses_path(path), use_line(target_id));
}

bool append_uses(const std::string& path, const std::vector<std::string>& target_ids,
                 const std::optional<std::string>& at) {
  if (target_ids.empty()) return true;
  std::string lines;
  // With `at` given, all lines carry that one time; without it, each line reads the clock for
  // itself.
  for (const std::string& id : target_ids) lines += json::render_line(use_line(id, at));
  return append_rendered(uses_path(path), lines);
}

// ---------------------------------------------------------------------------------------------
// Injection block, core text and view

std::string read_core(const std::string& mem_dir) {
  const std::string path = core_path(mem_dir);
  files::ReadResult r = files::confined::read_all(path);
  // A missing core file and one that cannot be read both count as no core text, whereas content
  // that is not valid UTF-8 throws.
  if (!r.ok) return {};
  text::require_utf8(r.data, path);
  // Line ends are brought to a single LF: "a\r\nb\rc" becomes "a\nb\nc".
  std::string lf;
  lf.reserve(r.data.size());
  for (size_t i = 0; i < r.data.size(); ++i) {
    const char c = r.data[i];
    if (c != '\r') {
      lf += c;
      continue;
    }
    lf += '\n';
    // Skips the LF of a CR LF pair, which would otherwise come out as two line breaks.
    if (i + 1 < r.data.size() && r.data[i + 1] == '\n') ++i;
  }
  return text::strip(lf);
}

std::string_view _type_glyph(const Json& entry) {
  const Json& type = json::get(entry, "type");
  if (is_text(type, "procedural")) return "▸";
  if (is_text(type, "episodic")) return "◦";
  if (is_text(type, "entity")) return "◆";
  // Covers "semantic" as well as a missing or unknown type.
  return "•";
}

std::string _entry_body(const Json& entry) {
  const Json& t = json::get(entry, "text");
  std::string body = json::is_set(t) ? text::strip(text_of(t)) : std::string();
  // The marker is added even when the text is empty, so such an entry still shows that something
  // is to be avoided.
  if (is_text(json::get(entry, "polarity"), "avoid")) return "⚠️ AVOID: " + body;
  return body;
}

namespace {

// The field an entry sorts by: its valid_from, else its created_at; null when neither is set.
const Json* sort_field(const Json& entry) {
  // valid_from goes first, so an entry that carries both sorts and is dated by the time it took
  // effect, not by when it was written.
  for (const char* field : {"valid_from", "created_at"}) {
    const Json& v = json::get(entry, field);
    if (json::is_set(v)) return &v;
  }
  return nullptr;
}

}  // namespace

std::string _sort_key(const Json& entry) {
  const Json* v = sort_field(entry);
  return v != nullptr ? text_of(*v) : std::string();
}

std::string _fmt_entry(const Json& entry) {
  std::string meta;
  const Json& agent = json::get(json::get(entry, "provenance"), "agent_id");
  if (json::is_set(agent)) meta = text_of(agent);
  // The first ten characters of an ISO time are its date part, YYYY-MM-DD. An entry with neither
  // time gives an empty date, and with no agent id either, the whole bracketed suffix is dropped.
  const std::string date = text::head(_sort_key(entry), 10);
  if (!date.empty()) meta += (meta.empty() ? "" : " ") + date;
  std::string line = std::string(_type_glyph(entry)) + " " + _entry_body(entry);
  if (!meta.empty()) line += "  _(" + meta + ")_";
  return line;
}

namespace {

using EntryRefs = std::vector<const Json*>;

// By `rank` (lowest first), newest first within a rank; equal keys keep their order. Each entry's
// keys are read once and no key is copied: a retrieval without a ranking sorts every current
// entry, and many run at once.
void sort_by_rank_then_newest(EntryRefs& group, int (*rank)(const Json&)) {
  struct Keyed {
    int rank;
    std::string_view key;
    const Json* entry;
  };
  // Holds the keys that had to be converted to text, as the views in `keyed` point into them. It
  // must be a deque: emplace_back there leaves existing elements in place, while a growing vector
  // would move the strings and leave the views dangling.
  std::deque<std::string> owned;
  std::vector<Keyed> keyed;
  keyed.reserve(group.size());
  for (const Json* e : group) {
    // The key as _sort_key gives it, not copied where the entry holds it as text: the entries
    // outlive the sort.
    const Json* v = sort_field(*e);
    const std::string_view key = v == nullptr ? std::string_view()
                                 : v->is_string() ? std::string_view(v->get_ref<const std::string&>())
                                                  : std::string_view(owned.emplace_back(text_of(*v)));
    keyed.push_back({rank(*e), key, e});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // Keys are compared as text, so "newest" holds for times written in one format whose text
    // order is time order. An entry without a time has an empty key and comes last within its
    // rank.
    return a.rank != b.rank ? a.rank < b.rank : a.key > b.key;
  });
  for (size_t i = 0; i < keyed.size(); ++i) group[i] = keyed[i].entry;
}

// Newest first by sort key; equal keys keep their order.
void sort_newest_first(EntryRefs& group) {
  sort_by_rank_then_newest(group, [](const Json&) { return 0; });
}

EntryRefs current_refs(const EntryList& entries) {
  EntryRefs out;
  for (const EntryPtr& e : entries) {
    // A set valid_to excludes the entry whatever time it names, since it is not compared with the
    // clock. The pointers are borrowed from `entries`, which must outlive the result.
    if (json::is_empty(json::get(*e, "valid_to"))) out.push_back(e.get());
  }
  return out;
}

std::string join_nonempty(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

}  // namespace

std::string select_for_injection(const EntryList& entries, std::string_view core_text,
                                 int64_t budget, const std::unordered_set<std::string>& boost_ids,
                                 const EntryLine& line_of) {
  EntryRefs pinned, boosted, rest;
  for (const Json* e : current_refs(entries)) {
    const Json& id = json::get(*e, "id");
    // Pinned is tested before the boost, so an entry that is both appears once, in the group that
    // the budget cannot drop.
    if (json::is_set(json::get(*e, "pinned"))) {
      pinned.push_back(e);
    } else if (id.is_string() && boost_ids.count(id.get<std::string>()) > 0) {
      boosted.push_back(e);
    } else {
      rest.push_back(e);
    }
  }
  sort_newest_first(pinned);
  sort_newest_first(boosted);
  sort_by_rank_then_newest(rest, _type_rank);  // by type (the order of _TYPE_PRIOR)

  std::vector<std::string> parts;
  int64_t used = 0;
  if (!core_text.empty()) {
    parts.push_back(text::strip(core_text));
    // The core text is charged to the budget but never cut or refused, so a long one leaves less
    // room, or none, for unpinned entries.
    used = static_cast<int64_t>(text::length(parts.back()));
  }
  auto offer = [&](const EntryRefs& group, bool always) {
    for (const Json* e : group) {
      std::string line = line_of ? line_of(*e) : _fmt_entry(*e);
      // The extra one pays for the line feed that join_nonempty puts between parts.
      const int64_t cost = static_cast<int64_t>(text::length(line)) + 1;
      // Skips the line and goes on, so a shorter one further down may still fit. With a budget of
      // 100 and 90 used, a line of 15 costs 16 and is passed over, while a following one of 9
      // costs 10, reaches exactly 100 and is taken.
      if (used + cost > budget && !always) continue;
      parts.push_back(std::move(line));
      used += cost;
    }
  };
  // The order of these calls sets both the order of the output and who gets the room first. Pinned
  // lines are always taken yet still counted, so once they overrun the budget nothing from the
  // other two groups gets in.
  offer(pinned, true);
  offer(boosted, false);
  offer(rest, false);
  return text::strip(join_nonempty(parts));
}

std::string render_view(const EntryList& entries) {
  // Fixes the order of the sections and which entries show: a current entry whose type is not
  // listed here appears in no section.
  static constexpr std::pair<std::string_view, std::string_view> kSections[] = {
      {"semantic", "Facts & decisions"},
      {"procedural", "How-to & conventions"},
      {"entity", "Entities & files"},
      {"episodic", "Events"}};
  const EntryRefs current = current_refs(entries);
  // Tests the current entries, not all of them, so a store whose entries have all been invalidated
  // also reads as empty.
  if (current.empty()) return "# Channel memory\n\n_(empty)_\n";
  std::vector<std::string> lines = {"# Channel memory", ""};
  for (const auto& [type, title] : kSections) {
    EntryRefs group;
    for (const Json* e : current) {
      if (is_text(json::get(*e, "type"), type)) group.push_back(e);
    }
    if (group.empty()) continue;
    sort_newest_first(group);
    lines.push_back("## " + std::string(title));
    for (const Json* e : group) lines.push_back(_fmt_entry(*e));
    // Puts a blank line after each section; the strip at the end removes the last one, and the
    // text then ends in exactly one line feed.
    lines.emplace_back();
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return text::strip(out) + "\n";
}

}  // namespace talvoreen::fact_vault
