#include "store/fact_vault.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/digest.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace talvoreen::fact_vault {

namespace {

// Text form of a value that is printed into a line.
std::string text_of(const Json& v) {
  return v.is_string() ? v.get<std::string>() : json::to_text(v);
}

bool is_text(const Json& v, std::string_view s) {
  return v.is_string() && v.get_ref<const std::string&>() == s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry record and store constants

int64_t budget_from_env_text(std::optional<std::string_view> value) {
  constexpr int64_t kFallback = 6000;
  if (!value || value->empty()) return kFallback;
  return text::parse_int(*value).value_or(kFallback);
}

const int64_t DEFAULT_BUDGET = budget_from_env_text(env::value("TALVOREEN_RETRIEVE_BUDGET"));

int _type_rank(const Json& entry) {
  const Json& type = json::get(entry, "type");
  if (type.is_string()) {
    for (const auto& [name, rank] : _TYPE_PRIOR) {
      if (type.get_ref<const std::string&>() == name) return rank;
    }
  }
  return 9;
}

std::string _now() { return timeutil::now_iso(); }

std::string _new_id() { return digest::uuid4_hex().substr(0, 12); }

namespace {

double salience_value(const Json& v, std::string_view what) {
  if (auto d = json::to_double(v)) return *d;
  if (v.is_string()) throw ValueError(std::string(what) + ": not a number: " + text_of(v));
  throw TypeError(std::string(what) + " must be a number, not " + json::to_text(v));
}

}  // namespace

Json new_entry(const Json& text, const Json& kind, const Json& tags, const Json& salience,
               const Json& pinned, const Json& provenance, const Json& supersedes) {
  if (!text.is_null() && !text.is_string()) throw TypeError("new_entry: text must be text");
  if (!json::is_empty(tags) && !tags.is_array()) throw TypeError("new_entry: tags must be a list");
  const double sal = salience_value(salience, "new_entry: salience");

  const std::string now = _now();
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
  e["valid_to"] = nullptr;
  e["supersedes"] = supersedes;
  e["salience"] = sal;
  e["pinned"] = json::is_set(pinned);
  e["provenance"] = (provenance.is_object() && !provenance.empty())
                        ? provenance
                        : Json::object({{"source", "user"}});
  return e;
}

// ---------------------------------------------------------------------------------------------
// Memory directories and reader references

std::string _talvoreen_data_root(Platform platform) {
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
      break;
  }
  if (auto xdg = env::value("XDG_DATA_HOME")) return files::join(*xdg, "talvoreen");
  return files::join(home, ".local", "share", "talvoreen");
}

namespace {

constexpr std::string_view kProjectFolder = ".talvoreen";

// An id that, joined as one path component, stays one folder below its parent.
bool safe_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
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

std::string user_memory_dir() { return files::join(_talvoreen_data_root(), "memory"); }

std::string memory_dir(const std::string& root, const std::string& ws_id) {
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
  return scope == "user" ? user_memory_dir() : project_memory_dir(root);
}

std::vector<std::pair<std::string, std::string>> scope_dirs(const std::string& root,
                                                            const std::string& ws_id) {
  return {{"channel", memory_dir(root, ws_id)},
          {"project", project_memory_dir(root)},
          {"user", user_memory_dir()}};
}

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
  const std::pair<std::string, std::optional<std::string>> candidates[] = {
      {"self", dir_for_ref(root, reader_ref)},
      {"project", project_memory_dir(root)},
      {"user", user_memory_dir()}};
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [label, dir] : candidates) {
    if (!dir || dir->empty()) continue;
    const bool taken =
        std::any_of(out.begin(), out.end(), [&d = *dir](const auto& p) { return p.second == d; });
    if (!taken) out.emplace_back(label, *dir);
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
  if (failed) return {};
  // Byte order of UTF-8 is code-point order.
  std::sort(names.begin(), names.end());
  std::vector<std::string> refs;
  for (const std::string& name : names) {
    if (files::is_dir(files::join(folder, name))) refs.push_back("channel:" + name);
  }
  return refs;
}

std::string jsonl_path(const std::string& mem_dir) { return files::join(mem_dir, "memory.jsonl"); }
std::string core_path(const std::string& mem_dir) { return files::join(mem_dir, "core.md"); }
std::string view_path(const std::string& mem_dir) { return files::join(mem_dir, "memory.md"); }
std::string assoc_path(const std::string& mem_dir) { return files::join(mem_dir, "assoc.jsonl"); }
std::string uses_path(const std::string& path) {
  return files::join(files::dirname(path), "uses.jsonl");
}
std::string uses_rollup_path(const std::string& path) {
  return files::join(files::dirname(path), "uses-rollup.jsonl");
}

// ---------------------------------------------------------------------------------------------
// Appends

std::mutex _LOG_WRITE_LOCK;

namespace {

constexpr mode_t kLogMode = 0644;
constexpr mode_t kRewriteMode = 0666;

bool ensure_parent(const std::string& path) {
  const std::string dir = files::dirname(path);
  return dir.empty() || files::make_dirs(dir);
}

// Appends one rendered line; the caller holds _LOG_WRITE_LOCK.
bool append_line_locked(const std::string& path, std::string_view line) {
  return files::append_whole(path, line, kLogMode, /*make_parents=*/false);
}

}  // namespace

bool _append_raw(const std::string& path, const Json& obj) {
  if (!obj.is_object()) throw TypeError("_append_raw: the record must be a map");
  if (!ensure_parent(path)) return false;
  const std::string line = json::render_line(obj);
  std::lock_guard lock(_LOG_WRITE_LOCK);
  return append_line_locked(path, line);
}

bool append_entry(const std::string& path, const Json& entry) { return _append_raw(path, entry); }

bool append_pin(const std::string& path, const std::string& target_id, bool value) {
  Json line = Json::object();
  line["pin"] = target_id;
  line["value"] = value;
  line["at"] = _now();
  return _append_raw(path, line);
}

bool append_invalidation(const std::string& path, const std::string& target_id,
                         const std::optional<std::string>& by) {
  Json line = Json::object();
  line["invalidate"] = target_id;
  line["at"] = _now();
  line["by"] = by ? Json(*by) : Json(nullptr);
  return _append_raw(path, line);
}

bool append_salience(const std::string& path, const std::string& target_id, double value) {
  Json line = Json::object();
  line["set_salience"] = target_id;
  line["value"] = value;
  line["at"] = _now();
  return _append_raw(path, line);
}

bool append_flag(const std::string& path, const std::string& target_id, const std::string& key,
                 const Json& value) {
  Json line = Json::object();
  line["flag"] = target_id;
  line["key"] = key;
  line["value"] = value;
  line["at"] = _now();
  return _append_raw(path, line);
}

bool append_use(const std::string& path, const std::string& target_id) {
  Json line = Json::object();
  line["use"] = target_id;
  line["at"] = _now();
  return _append_raw(uses_path(path), line);
}

// ---------------------------------------------------------------------------------------------
// Reading, folding and memo

LogReadError::LogReadError(const std::string& path, int e)
    : std::runtime_error("cannot read " + path + ": " + std::strerror(e)), err(e) {}

std::optional<files::FileIdent> _file_ident(const std::string& path) { return files::ident(path); }

namespace {

// Ids match as equal JSON values: texts by their characters, numbers by value (1, 1.0 and true
// are one id). Lists and maps cannot be ids: nullopt.
std::optional<std::string> id_key(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "s" + v.get_ref<const std::string&>();
    case Json::value_t::number_integer:
      return "n" + std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return "n" + std::to_string(v.get<uint64_t>());
    case Json::value_t::boolean:
      return v.get<bool>() ? "n1" : "n0";
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        return "n" + std::to_string(static_cast<int64_t>(d));
      }
      return "f" + json::format_double(d);
    }
    case Json::value_t::null:
      return "z";
    default:
      return std::nullopt;
  }
}

std::string require_id_key(const Json& v, std::string_view op) {
  auto key = id_key(v);
  if (!key) throw TypeError("the id of a " + std::string(op) + " line cannot be a list or a map");
  return *key;
}

// A stored count: empty counts as 0, anything else must convert to an integer.
int64_t stored_count(const Json& v, std::string_view field) {
  if (json::is_empty(v)) return 0;
  if (auto n = json::to_int(v)) return *n;
  if (v.is_string()) throw ValueError(std::string(field) + " is not an integer: " + text_of(v));
  throw TypeError(std::string(field) + " must be an integer, not " + json::to_text(v));
}

// Strips white space at both ends; the common all-ASCII case needs no copy.
std::string_view trim_ascii_fast(std::string_view s, std::string& scratch) {
  auto ascii_space = [](unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
  };
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 ||
                     static_cast<unsigned char>(s.back()) >= 0x80)) {
    scratch = text::strip(s);
    return scratch;
  }
  return s;
}

// The operation a line names by the first of these keys it holds.
enum class Op { invalidate, pin, set_salience, use, flag, feedback, none };

Op op_of(const Json& obj) {
  constexpr std::array<std::string_view, 6> kOps = {"invalidate", "pin",  "set_salience",
                                                    "use",        "flag", "feedback"};
  size_t best = kOps.size();
  for (const auto& item : obj.items()) {
    const std::string& key = item.key();
    for (size_t i = 0; i < best; ++i) {
      if (key == kOps[i]) {
        best = i;
        break;
      }
    }
    if (best == 0) break;
  }
  return static_cast<Op>(best);
}

struct UseTally {
  int64_t count = 0;
  Json last;
};

// What the operation lines of one log say about one id.
struct IdFolds {
  std::optional<bool> pinned;
  std::optional<double> salience;
  UseTally uses;
  std::vector<std::pair<std::string, Json>> flags;  // in order of first appearance
  int64_t helpful = 0;
  int64_t stale = 0;
  std::optional<Json> invalidated;
};
using Folds = std::unordered_map<std::string, IdFolds>;

// The current time, read once per parse for lines without `at`.
class LazyNow {
 public:
  const std::string& get() {
    if (value_.empty()) value_ = _now();
    return value_;
  }

 private:
  std::string value_;
};

Json time_of(const Json& line, LazyNow& now) {
  const Json& at = json::get(line, "at");
  return json::is_set(at) ? at : Json(now.get());
}

std::string flag_field(const Json& line) {
  const Json& key = json::get(line, "key");
  if (key.is_array() || key.is_object()) throw TypeError("a flag key cannot be a list or a map");
  if (json::is_empty(key)) return {};
  return key.is_string() ? key.get<std::string>() : json::render(key);
}

void record_op(Op op, const Json& line, Folds& f, LazyNow& now) {
  static constexpr std::string_view kNames[] = {"invalidate", "pin",  "set_salience",
                                                "use",        "flag", "feedback"};
  const std::string_view name = kNames[static_cast<int>(op)];
  const std::string id = require_id_key(*line.find(std::string(name)), name);
  switch (op) {
    case Op::invalidate:
      f[id].invalidated = time_of(line, now);
      break;
    case Op::pin: {
      auto v = line.find("value");
      f[id].pinned = v == line.end() || json::is_set(*v);
      break;
    }
    case Op::set_salience: {
      auto v = line.find("value");
      f[id].salience = v == line.end() ? 0.5 : salience_value(*v, "set_salience value");
      break;
    }
    case Op::use: {
      UseTally& t = f[id].uses;
      t.count += 1;
      t.last = time_of(line, now);
      break;
    }
    case Op::flag: {
      const std::string field = flag_field(line);
      auto v = line.find("value");
      const Json value = v == line.end() ? Json(true) : *v;
      auto& fields = f[id].flags;
      auto it = std::find_if(fields.begin(), fields.end(),
                             [&](const auto& p) { return p.first == field; });
      if (it == fields.end()) {
        fields.emplace_back(field, value);
      } else {
        it->second = value;
      }
      break;
    }
    case Op::feedback: {
      const Json& verdict = json::get(line, "verdict");
      if (is_text(verdict, "helpful")) f[id].helpful += 1;
      if (is_text(verdict, "stale")) f[id].stale += 1;
      break;
    }
    case Op::none:
      break;
  }
}

void add_count(Json& e, const char* field, int64_t n) {
  if (n == 0) return;
  e[field] = stored_count(json::get(e, field), field) + n;
}

const IdFolds* folds_of(const Json& e, const Folds& f) {
  auto key = id_key(json::get(e, "id"));
  if (!key) return nullptr;
  auto it = f.find(*key);
  return it == f.end() ? nullptr : &it->second;
}

void fold_entry(Json& e, const Folds& f) {
  const IdFolds* folds = folds_of(e, f);
  if (folds == nullptr) return;
  if (folds->pinned) e["pinned"] = *folds->pinned;
  if (folds->salience) e["salience"] = *folds->salience;
  if (folds->uses.count > 0) {
    e["use_count"] = folds->uses.count;
    e["last_used"] = folds->uses.last;
  }
  bool id_flagged = false;
  for (const auto& [field, value] : folds->flags) {
    if (field.empty()) continue;
    e[field] = value;
    id_flagged = id_flagged || field == "id";
  }
  // A flag may have changed the id: feedback and invalidation follow the new one.
  if (id_flagged) folds = folds_of(e, f);
  if (folds == nullptr) return;
  add_count(e, "helpful_count", folds->helpful);
  add_count(e, "stale_count", folds->stale);
  if (folds->invalidated && json::is_empty(json::get(e, "valid_to"))) {
    e["valid_to"] = *folds->invalidated;
  }
}

// One line as JSON, or nullopt when it does not decode. A line that decodes is valid UTF-8, so
// only the others need the check that makes bad bytes anywhere fail the whole read.
std::optional<Json> parse_line(std::string_view line, const std::string& what) {
  std::optional<Json> value = json::parse(line);
  if (!value) text::require_utf8(line, what);
  return value;
}

std::vector<Json> parse_log_text(std::string_view content, const std::string& path) {
  std::vector<Json> entries;
  Folds folds;
  LazyNow now;
  std::string scratch;
  for (std::string_view raw : files::split_lines_universal(content)) {
    const std::string_view line = trim_ascii_fast(raw, scratch);
    if (line.empty()) continue;
    std::optional<Json> value = parse_line(line, path);
    if (!value || !value->is_object()) continue;
    const Op op = op_of(*value);
    if (op != Op::none) {
      record_op(op, *value, folds, now);
      continue;
    }
    if (json::is_set(json::get(*value, "id")) && json::is_set(json::get(*value, "text"))) {
      entries.push_back(std::move(*value));
    }
  }
  for (Json& e : entries) fold_entry(e, folds);
  return entries;
}

// Parses the log at `path`; a log that vanished since its identity was taken reads as empty.
std::vector<Json> parse_log_file(const std::string& path) {
  files::ReadResult r = files::read_all(path);
  if (!r.ok) {
    if (r.missing()) return {};
    throw LogReadError(path, r.err);
  }
  return parse_log_text(r.data, path);
}

// The id a use line counts for, or nullopt when the line counts for nothing.
std::optional<std::string> use_line_id(const Json& line) {
  if (!line.is_object()) return std::nullopt;
  const Json& use = json::get(line, "use");
  if (json::is_empty(use)) return std::nullopt;
  return id_key(use);
}

// Whether the use time `t` is later than the stored `last_used`, as the two compare.
bool later_than(const Json& t, const Json& last) {
  if (t.is_string() && last.is_string()) {
    return t.get_ref<const std::string&>() > last.get_ref<const std::string&>();
  }
  auto numeric = [](const Json& v) { return v.is_number() || v.is_boolean(); };
  if (numeric(t) && numeric(last)) return *json::to_double(t) > *json::to_double(last);
  throw TypeError("a use time does not compare with last_used: " + json::to_text(t) + " vs " +
                  json::to_text(last));
}

using UseTallies = std::unordered_map<std::string, UseTally>;

UseTallies tally_uses(std::string_view content, const std::string& upath) {
  UseTallies uses;
  LazyNow now;
  for (std::string_view line : files::split_lines_universal(content)) {
    std::optional<Json> value = parse_line(line, upath);
    if (!value) continue;
    auto id = use_line_id(*value);
    if (!id) continue;
    UseTally& t = uses[*id];
    t.count += 1;
    t.last = time_of(*value, now);
  }
  return uses;
}

const UseTally* tally_of(const Json& e, const UseTallies& uses) {
  if (uses.empty()) return nullptr;
  auto key = id_key(json::get(e, "id"));
  if (!key) return nullptr;
  auto it = uses.find(*key);
  return it == uses.end() ? nullptr : &it->second;
}

void apply_tally(Json& e, const UseTally& t) {
  e["use_count"] = stored_count(json::get(e, "use_count"), "use_count") + t.count;
  e["_uses_recent"] = t.count;
  const Json& last = json::get(e, "last_used");
  if (json::is_empty(last) || later_than(t.last, last)) e["last_used"] = t.last;
}

void apply_tallies(std::vector<Json>& entries, const UseTallies& uses) {
  for (Json& e : entries) {
    if (const UseTally* t = tally_of(e, uses)) apply_tally(e, *t);
  }
}

// The members of an object keep a const key, so a member list that grows is copied deeply, not
// moved. A copy that is about to gain fields is therefore made with room for them.
Json copy_with_room(const Json& e, size_t extra) {
  if (!e.is_object()) return e;
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(e.size() + extra);
  for (const auto& member : e.get_ref<const Json::object_t&>()) members.push_back(member);
  return out;
}

// Fresh top-level maps of `base` with the use tallies folded in.
std::vector<Json> fold_copies(const std::vector<Json>& base, const UseTallies& uses) {
  std::vector<Json> out;
  out.reserve(base.size());
  for (const Json& e : base) {
    const UseTally* t = tally_of(e, uses);
    if (t == nullptr) {
      out.push_back(e);
      continue;
    }
    out.push_back(copy_with_room(e, 3));
    apply_tally(out.back(), *t);
  }
  return out;
}

// Tallies of uses.jsonl beside a log; none when it is missing or cannot be read.
UseTallies read_tallies(const std::string& upath) {
  files::ReadResult r = files::read_all(upath);
  return r.ok ? tally_uses(r.data, upath) : UseTallies{};
}

// ---- memo of parsed logs: at most nine paths, the earliest stored evicted first.

using EntryList = std::shared_ptr<const std::vector<Json>>;

struct MemoSlot {
  std::string path;
  files::FileIdent ident;
  EntryList entries;
};

constexpr size_t kMemoCapacity = 9;
std::mutex g_memo_mutex;       // guards g_memo
std::vector<MemoSlot> g_memo;  // in order of storage, earliest first

EntryList memo_lookup(const std::string& path, const files::FileIdent& ident) {
  std::lock_guard lock(g_memo_mutex);
  for (const MemoSlot& slot : g_memo) {
    if (slot.path == path) return slot.ident == ident ? slot.entries : nullptr;
  }
  return nullptr;
}

void memo_store(const std::string& path, const files::FileIdent& ident, EntryList entries) {
  EntryList dropped;  // a large list is freed after the lock is released
  std::lock_guard lock(g_memo_mutex);
  if (g_memo.size() >= kMemoCapacity) {
    dropped = std::move(g_memo.front().entries);
    g_memo.erase(g_memo.begin());
  }
  for (MemoSlot& slot : g_memo) {
    if (slot.path == path) {
      slot.ident = ident;
      std::swap(slot.entries, entries);
      return;
    }
  }
  g_memo.push_back({path, ident, std::move(entries)});
}

EntryList parse_and_store(const std::string& path, const files::FileIdent& ident,
                          std::string_view content) {
  auto list = std::make_shared<const std::vector<Json>>(parse_log_text(content, path));
  memo_store(path, ident, list);
  return list;
}

}  // namespace

std::vector<Json> load_entries(const std::string& path) {
  const auto ident = _file_ident(path);
  if (!ident) return {};
  EntryList base = memo_lookup(path, *ident);
  if (!base) {
    base = std::make_shared<const std::vector<Json>>(parse_log_file(path));
    memo_store(path, *ident, base);
  }
  // The use lines are read after the log, as a load always has.
  return fold_copies(*base, read_tallies(uses_path(path)));
}

std::vector<Json> _parse_entries(const std::string& path) { return parse_log_file(path); }

void _fold_uses(std::vector<Json>& entries, const std::string& upath) {
  apply_tallies(entries, read_tallies(upath));
}

std::vector<Json> current_entries(const std::vector<Json>& entries) {
  std::vector<Json> out;
  for (const Json& e : entries) {
    if (json::is_empty(json::get(e, "valid_to"))) out.push_back(e);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Co-retrieval and use roll-up

bool append_assoc(const std::string& path, const Json& ids) {
  if (json::is_empty(ids)) return false;
  if (!ids.is_array()) throw TypeError("append_assoc: ids must be a list");
  Json co = Json::array();
  for (const Json& id : ids) {
    if (json::is_set(id)) co.push_back(id);
  }
  if (co.size() < 2) return false;
  Json line = Json::object();
  line["co"] = std::move(co);
  line["at"] = _now();
  return _append_raw(path, line);
}

namespace {

// Members of a co-retrieval list as keys that order the way the ids compare: texts by code
// point, numbers by value. Mixing the two, or null, list or map members, cannot be ordered.
std::vector<std::string> ordered_members(const Json& co, std::vector<double>& numbers) {
  std::vector<std::string> keys;
  const bool all_text =
      std::all_of(co.begin(), co.end(), [](const Json& v) { return v.is_string(); });
  const bool all_numbers = std::all_of(
      co.begin(), co.end(), [](const Json& v) { return v.is_number() || v.is_boolean(); });
  if (!all_text && !all_numbers) {
    throw TypeError("co-retrieval ids do not compare: " + json::to_text(co));
  }
  numbers.clear();
  for (const Json& v : co) {
    keys.push_back(all_text ? v.get<std::string>() : json::render(v));
    if (!all_text) numbers.push_back(*json::to_double(v));
  }
  return keys;
}

}  // namespace

PairCounts load_assoc(const std::string& path, int64_t max_records) {
  PairCounts counts;
  files::ReadResult r = files::read_all(path);
  if (!r.ok) return counts;
  text::require_utf8(r.data, path);
  const auto lines = files::split_lines_universal(r.data);
  const size_t keep = max_records <= 0 ? 0 : std::min<size_t>(lines.size(), max_records);
  std::vector<double> numbers;
  for (size_t n = lines.size() - keep; n < lines.size(); ++n) {
    std::optional<Json> value = json::parse(lines[n]);
    if (!value || !value->is_object()) continue;
    const Json& co = json::get(*value, "co");
    if (!co.is_array() || co.size() < 2) continue;
    const std::vector<std::string> keys = ordered_members(co, numbers);
    const bool numeric = !numbers.empty();
    for (size_t i = 0; i < keys.size(); ++i) {
      for (size_t j = i + 1; j < keys.size(); ++j) {
        const bool before = numeric ? numbers[i] < numbers[j] : keys[i] < keys[j];
        ++counts[before ? std::pair(keys[i], keys[j]) : std::pair(keys[j], keys[i])];
      }
    }
  }
  return counts;
}

namespace {

// Day totals of roll-up log text.
Json rollup_totals(std::string_view content, const std::string& path) {
  Json totals = Json::object();
  for (std::string_view line : files::split_lines_universal(content)) {
    std::optional<Json> value = parse_line(line, path);
    if (!value) continue;
    if (!value->is_object()) throw TypeError(path + ": a roll-up line is not an object");
    const Json& days = json::get(*value, "days");
    if (json::is_empty(days)) continue;
    if (!days.is_object()) throw TypeError(path + ": the days of a roll-up line are not a map");
    for (const auto& item : days.items()) {
      auto n = json::to_int(item.value());
      if (!n) continue;
      Json& total = totals[item.key()];
      total = (total.is_null() ? 0 : total.get<int64_t>()) + *n;
    }
  }
  return totals;
}

// Use lines per day: the first ten characters of `at`, or of now when a line has none.
Json use_days(std::string_view content, const std::string& upath) {
  Json days = Json::object();
  LazyNow now;
  for (std::string_view line : files::split_lines_universal(content)) {
    std::optional<Json> value = parse_line(line, upath);
    if (!value || !use_line_id(*value)) continue;
    const Json& at = json::get(*value, "at");
    if (json::is_set(at) && !at.is_string()) {
      throw TypeError(upath + ": the time of a use line is not text: " + json::to_text(at));
    }
    const std::string day = text::head(json::is_set(at) ? at.get<std::string>() : now.get(), 10);
    Json& count = days[day];
    count = (count.is_null() ? 0 : count.get<int64_t>()) + 1;
  }
  return days;
}

constexpr size_t kRollupMaxLines = 1000;

// Collapses the roll-up log into one line once it holds more than the threshold. The caller
// holds _LOG_WRITE_LOCK, since the log is rewritten whole.
void merge_rollup_locked(const std::string& rpath) {
  files::ReadResult r = files::read_all(rpath);
  if (!r.ok) return;
  text::require_utf8(r.data, rpath);
  if (files::split_lines_universal(r.data).size() <= kRollupMaxLines) return;
  Json line = Json::object();
  line["days"] = rollup_totals(r.data, rpath);
  line["at"] = _now();
  files::replace_atomically(rpath, json::render_line(line), rpath + ".tmp", kRewriteMode);
}

// With _LOG_WRITE_LOCK held and `content` the current uses.jsonl: records `days` as one roll-up
// line, removes the first `consumed` bytes (the lines those days count) and keeps the rest.
void roll_up_locked(const std::string& path, const std::string& content, size_t consumed,
                    const Json& days) {
  const std::string upath = uses_path(path);
  const std::string rpath = uses_rollup_path(path);
  if (!days.empty()) {
    Json line = Json::object();
    line["days"] = days;
    line["at"] = _now();
    append_line_locked(rpath, json::render_line(line));
  }
  if (consumed > 0) {
    const std::string_view rest = std::string_view(content).substr(consumed);
    const bool cut = rest.empty() ? files::truncate_to(upath, 0)
                                  : files::replace_atomically(upath, rest, {}, kLogMode);
    if (!cut) return;
  }
  merge_rollup_locked(rpath);
}

}  // namespace

Json load_uses_rollup(const std::string& path) {
  const std::string rpath = uses_rollup_path(path);
  files::ReadResult r = files::read_all(rpath);
  if (!r.ok) return Json::object();
  return rollup_totals(r.data, rpath);
}

void _truncate_uses(const std::string& path) {
  const std::string upath = uses_path(path);
  if (!files::exists(upath)) return;
  // Held from the read through the emptying, so no use line appended meanwhile is lost.
  std::lock_guard lock(_LOG_WRITE_LOCK);
  files::ReadResult r = files::read_all(upath);
  if (!r.ok) return;
  const Json days = use_days(r.data, upath);
  roll_up_locked(path, r.data, r.data.size(), days);
}

// ---------------------------------------------------------------------------------------------
// Compaction

LogSnapshot load_for_rewrite(const std::string& path) {
  LogSnapshot snap;
  EntryList base;
  std::string log_bytes;
  std::string use_bytes;
  {
    // One step under the write lock: the sizes are exactly those of the bytes read.
    std::lock_guard lock(_LOG_WRITE_LOCK);
    snap.log_ident_ = _file_ident(path);
    if (snap.log_ident_) {
      base = memo_lookup(path, *snap.log_ident_);
      snap.log_size_ = static_cast<uint64_t>(snap.log_ident_->size);
      if (!base) {
        files::ReadResult r = files::read_all(path);
        if (!r.ok && !r.missing()) throw LogReadError(path, r.err);
        log_bytes = std::move(r.data);
        snap.log_size_ = log_bytes.size();
        if (!r.ok) snap.log_ident_.reset();
      }
    }
    files::ReadResult u = files::read_all(uses_path(path));
    if (u.ok) use_bytes = std::move(u.data);
  }
  if (snap.log_ident_ && !base) base = parse_and_store(path, *snap.log_ident_, log_bytes);
  const std::string upath = uses_path(path);
  if (base) snap.entries = fold_copies(*base, tally_uses(use_bytes, upath));
  snap.uses_days_ = use_days(use_bytes, upath);
  snap.uses_size_ = use_bytes.size();
  return snap;
}

bool rewrite_log(const std::string& path, const std::vector<Json>& entries,
                 const LogSnapshot& read) {
  // Rendered before the lock: a record that cannot be rendered stops here, with nothing touched.
  std::string body;
  for (const Json& e : entries) {
    if (!e.is_object()) throw TypeError("rewrite_log: an entry must be a map");
    body += json::render_line(e);
  }
  if (!ensure_parent(path)) return false;
  const std::string tmp = path + ".compact.tmp";
  {
    std::lock_guard lock(_LOG_WRITE_LOCK);
    const auto now_ident = _file_ident(path);
    if (read.log_ident_ && now_ident &&
        (now_ident->inode != read.log_ident_->inode ||
         static_cast<uint64_t>(now_ident->size) < read.log_size_)) {
      return false;  // replaced or shortened since the read: the offset means nothing now
    }
    // Bytes appended after the read; only a missing log has none. A tail that cannot be read
    // abandons the compaction, since the rename would drop those lines.
    files::ReadResult tail = files::read_from(path, read.log_size_);
    if (!tail.ok && !tail.missing()) return false;
    if (tail.ok) body += tail.data;
    if (!files::replace_atomically(path, body, tmp, kRewriteMode)) return false;
  }
  // Outside the lock, which the roll-up takes itself.
  const std::string upath = uses_path(path);
  if (!files::exists(upath)) return true;
  std::lock_guard lock(_LOG_WRITE_LOCK);
  files::ReadResult u = files::read_all(upath);
  // uses.jsonl only grows by appends; if it is shorter than what was folded, someone else has
  // rewritten it and its lines are not ours to drop.
  if (!u.ok || u.data.size() < read.uses_size_) return true;
  roll_up_locked(path, u.data, read.uses_size_, read.uses_days_);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Injection block, core text and view

std::string read_core(const std::string& mem_dir) {
  const std::string path = core_path(mem_dir);
  files::ReadResult r = files::read_all(path);
  if (!r.ok) return {};
  text::require_utf8(r.data, path);
  std::string lf;
  lf.reserve(r.data.size());
  for (size_t i = 0; i < r.data.size(); ++i) {
    const char c = r.data[i];
    if (c != '\r') {
      lf += c;
      continue;
    }
    lf += '\n';
    if (i + 1 < r.data.size() && r.data[i + 1] == '\n') ++i;
  }
  return text::strip(lf);
}

std::string_view _type_glyph(const Json& entry) {
  const Json& type = json::get(entry, "type");
  if (is_text(type, "procedural")) return "▸";
  if (is_text(type, "episodic")) return "◦";
  if (is_text(type, "entity")) return "◆";
  return "•";
}

std::string _entry_body(const Json& entry) {
  const Json& t = json::get(entry, "text");
  std::string body = json::is_set(t) ? text::strip(text_of(t)) : std::string();
  if (is_text(json::get(entry, "polarity"), "avoid")) return "⚠️ AVOID: " + body;
  return body;
}

std::string _sort_key(const Json& entry) {
  for (const char* field : {"valid_from", "created_at"}) {
    const Json& v = json::get(entry, field);
    if (json::is_set(v)) return text_of(v);
  }
  return {};
}

std::string _fmt_entry(const Json& entry) {
  std::string meta;
  const Json& agent = json::get(json::get(entry, "provenance"), "agent_id");
  if (json::is_set(agent)) meta = text_of(agent);
  const std::string date = text::head(_sort_key(entry), 10);
  if (!date.empty()) meta += (meta.empty() ? "" : " ") + date;
  std::string line = std::string(_type_glyph(entry)) + " " + _entry_body(entry);
  if (!meta.empty()) line += "  _(" + meta + ")_";
  return line;
}

namespace {

using EntryRefs = std::vector<const Json*>;

// Newest first by sort key; equal keys keep their order.
void sort_newest_first(EntryRefs& group) {
  std::vector<std::pair<std::string, const Json*>> keyed;
  keyed.reserve(group.size());
  for (const Json* e : group) keyed.emplace_back(_sort_key(*e), e);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < keyed.size(); ++i) group[i] = keyed[i].second;
}

EntryRefs current_refs(const std::vector<Json>& entries) {
  EntryRefs out;
  for (const Json& e : entries) {
    if (json::is_empty(json::get(e, "valid_to"))) out.push_back(&e);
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

std::string select_for_injection(const std::vector<Json>& entries, std::string_view core_text,
                                 int64_t budget, const std::unordered_set<std::string>& boost_ids) {
  EntryRefs pinned, boosted, rest;
  for (const Json* e : current_refs(entries)) {
    const Json& id = json::get(*e, "id");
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
  sort_newest_first(rest);
  std::stable_sort(rest.begin(), rest.end(),
                   [](const Json* a, const Json* b) { return _type_rank(*a) < _type_rank(*b); });

  std::vector<std::string> parts;
  int64_t used = 0;
  if (!core_text.empty()) {
    parts.push_back(text::strip(core_text));
    used = static_cast<int64_t>(text::length(parts.back()));
  }
  auto offer = [&](const EntryRefs& group, bool always) {
    for (const Json* e : group) {
      std::string line = _fmt_entry(*e);
      const int64_t cost = static_cast<int64_t>(text::length(line)) + 1;
      if (used + cost > budget && !always) continue;
      parts.push_back(std::move(line));
      used += cost;
    }
  };
  offer(pinned, true);
  offer(boosted, false);
  offer(rest, false);
  return text::strip(join_nonempty(parts));
}

std::string render_view(const std::vector<Json>& entries) {
  static constexpr std::pair<std::string_view, std::string_view> kSections[] = {
      {"semantic", "Facts & decisions"},
      {"procedural", "How-to & conventions"},
      {"entity", "Entities & files"},
      {"episodic", "Events"}};
  const EntryRefs current = current_refs(entries);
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
