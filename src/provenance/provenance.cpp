// Anchoring of memory entries to files and commits, fingerprints, and the staleness pass.
#include "provenance/provenance.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <exception>

#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "journal/event_journal.hpp"
#include "store/fact_vault.hpp"
#include "store/scoring.hpp"

namespace talvoreen::provenance {
namespace {

bool truthy(const Json& entry, std::string_view key) { return json::is_set(json::get(entry, key)); }

// The entry's id, which every line about it needs.
std::string entry_id(const Json& entry) {
  // Throws instead of returning "", as a flag line under an empty id would belong to no entry.
  const Json& id = json::get(entry, "id");
  if (!id.is_string()) throw ValueError("memory entry without an id");
  return id.get<std::string>();
}

// Whether `p` names anything, following symbolic links.
bool path_exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Maps compare by keys and values, whatever their order.
bool same_map(const Json& a, const Json& b) {
  // With equal sizes, finding each key of `a` in `b` is enough to show that `b` has no extra key.
  if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
  for (const auto& [key, value] : a.items()) {
    const auto it = b.find(key);
    if (it == b.end() || *it != value) return false;
  }
  return true;
}

// "./x" and "x" both name x under the project root.
std::string_view same_file_key(std::string_view ref) {
  return ref.starts_with("./") ? ref.substr(2) : ref;
}

// The text anchoring looks for references in: text, detail and command, each when set.
// nullopt when one of them is set but no text.
std::optional<std::string> anchor_text(const Json& entry) {
  // An entry with none of the three set gives "", which is not the same as nullopt.
  std::vector<std::string> parts;
  for (const char* key : {"text", "detail", "command"}) {
    const Json& v = json::get(entry, key);
    if (json::is_empty(v)) continue;
    if (!v.is_string()) return std::nullopt;
    parts.push_back(v.get<std::string>());
  }
  return text::join(parts, " ");
}

// Stored-form references, later duplicates of one file dropped.
Json normalised_refs(const std::vector<std::string>& refs, const std::optional<std::string>& root) {
  const event_journal::RootPairs roots = event_journal::norm_roots(root);
  Json files = Json::array();
  std::vector<std::string> seen;
  for (const std::string& ref : refs) {
    std::string stored = event_journal::norm_ref(ref, roots);
    // An owned copy, because same_file_key returns a view into `stored`, which is moved from
    // below. If "./a.py" comes before "a.py", both have the key "a.py" and only "./a.py" is kept.
    const std::string key(same_file_key(stored));
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    files.push_back(std::move(stored));
  }
  return files;
}

void set_commit(Json& entry, const std::string& commit) {
  Json& prov = entry["provenance"];
  // A missing member has just been created as null by operator[], so it becomes a map here. A
  // provenance of another type is left as it was.
  if (prov.is_null()) prov = Json::object();
  if (!prov.is_object()) return;
  prov["commit"] = commit;
}

// True when a recorded fingerprint no longer matches its file (a vanished or unreadable file
// counts as changed).
bool fingerprint_changed(const std::string& root, const std::string& ref, const Json& recorded) {
  // Stays empty both when the reference does not resolve and when the file cannot be read. It then
  // compares as null, which differs from any recorded text.
  std::optional<std::string> now;
  if (auto path = resolve_ref_path(root, ref)) now = hash_file(*path);
  const Json current = now ? Json(*now) : Json(nullptr);
  return current != recorded;
}

bool files_changed(const std::string& root, const Json& file_state) {
  for (const auto& [ref, recorded] : file_state.items()) {
    if (fingerprint_changed(root, ref, recorded)) return true;
  }
  return false;
}

double lowered_salience(const Json& entry) {
  const Json& raw = json::get(entry, "salience");
  // Only a missing salience falls back to 0.5. One that is present but does not convert throws, so
  // no made-up number reaches the log.
  const auto salience = entry.contains("salience") ? json::to_double(raw) : 0.5;
  if (!salience) throw ValueError("salience is not a number: " + json::to_text(raw));
  return std::max(*salience * STALE_SALIENCE_FACTOR, STALE_SALIENCE_FLOOR);
}

// Whether the entry's command names a script that is gone.
bool command_missing(const Json& entry, const std::string& root) {
  const Json& raw = json::get(entry, "command");
  if (!raw.is_string()) return false;
  const std::string command = text::strip(raw.get<std::string>());
  if (command.empty()) return false;
  const auto target = _command_target(command);
  if (!target || target->empty()) return false;
  // A relative target is looked up under the project root, by the same rules as a file reference.
  return !resolve_ref_path(root, *target);
}

constexpr std::array<std::string_view, 8> kInterpreters = {"bash",    "sh",   "zsh", "python",
                                                           "python3", "node", "npx", "tpy"};
constexpr std::array<std::string_view, 4> kScriptEnds = {".sh", ".py", ".js", ".mjs"};

// Tells a script path from a module or package name: "tools/run" and "run.py" pass, "http.server"
// does not.
bool looks_like_script(std::string_view token) {
  if (token.find('/') != std::string_view::npos) return true;
  return std::any_of(kScriptEnds.begin(), kScriptEnds.end(),
                     [&](std::string_view end) { return token.ends_with(end); });
}

}  // namespace

std::optional<std::string> root_for_mem_dir(std::string_view mem_dir) {
  return event_journal::root_for_mem_dir(mem_dir);
}

// The fingerprint is the first 12 hex digits of the SHA-1. Recorded values are compared with it as
// text, so a change to the length or the read limit would make unchanged files look changed.
std::optional<std::string> hash_file(const std::string& path) {
  const files::ReadResult read = files::read_regular(path, FINGERPRINT_BYTES);
  if (!read.ok) return std::nullopt;
  return digest::sha1_hex(read.data).substr(0, 12);
}

// Turns a stored reference into a path that exists, or nullopt. With root "/p", "./a/b.py" and
// "a/b.py" both give "/p/a/b.py", "~/x" goes to the home directory, and an absolute path stays as
// it is. A directory also counts as existing.
std::optional<std::string> resolve_ref_path(const std::string& root, const std::string& ref) {
  std::string p = ref;
  if (ref == "~" || ref.starts_with("~/")) {
    p = files::home_dir() + ref.substr(1);
  } else if (ref.starts_with("./")) {
    p = ref.substr(2);
  }
  if (p.empty() || p.front() != '/') p = files::join(root, p);
  if (!path_exists(p)) return std::nullopt;
  return p;
}

// Keys are the references exactly as stored, since files_changed passes them back to
// resolve_ref_path. Files that are missing or unreadable get no key rather than a null one.
Json file_state_for(const std::string& root, const Json& refs) {
  Json state = Json::object();
  if (!refs.is_array()) return state;
  for (const Json& ref : refs) {
    if (!ref.is_string()) continue;
    const std::string& name = ref.get_ref<const std::string&>();
    const auto path = resolve_ref_path(root, name);
    if (!path) continue;
    if (auto fingerprint = hash_file(*path)) state[name] = *fingerprint;
  }
  return state;
}

void anchor_files(Json& entry, const std::string& mem_dir) {
  if (!entry.is_object()) return;
  try {
    const auto text = anchor_text(entry);
    if (!text) return;
    const std::vector<std::string> refs = scoring::extract_file_refs(*text);
    if (refs.empty()) return;
    const auto root = root_for_mem_dir(mem_dir);
    // Set before the root is tested, so an entry keeps its references even when no project root is
    // known and nothing can be fingerprinted.
    entry["files"] = normalised_refs(refs, root);
    if (!root) return;
    // Built from the normalised list, not from `refs`, so that the keys of file_state match the
    // members of files.
    Json state = file_state_for(*root, entry["files"]);
    if (!state.empty()) entry["file_state"] = std::move(state);
    if (auto commit = git_head(*root)) set_commit(entry, *commit);
  } catch (const std::exception&) {
    // Anchoring is a bonus on a new entry; the entry is stored with whatever was set.
  }
}

// Finds the script a command depends on, or nullopt when none can be told. "bash -x run.sh now"
// gives "run.sh", "./build.sh all" gives "./build.sh", while "python -m http.server" and "make
// test" give nullopt. Interpreters are matched by bare name, so "/usr/bin/python a.py" gives
// "/usr/bin/python".
std::optional<std::string> _command_target(std::string_view cmd) {
  const std::vector<std::string> tokens = text::split_ws(cmd);
  if (tokens.empty()) return std::nullopt;
  const std::string& first = tokens.front();
  const bool interpreter =
      std::find(kInterpreters.begin(), kInterpreters.end(), first) != kInterpreters.end();
  if (interpreter && tokens.size() > 1) {
    const auto it = std::find_if(tokens.begin() + 1, tokens.end(),
                                 [](const std::string& t) { return !t.starts_with("-"); });
    const std::string candidate = it == tokens.end() ? std::string() : *it;
    if (looks_like_script(candidate)) return candidate;
    return std::nullopt;
  }
  if (first.find('/') != std::string::npos) return first;
  return std::nullopt;
}

// Reads entries and files but writes nothing; write_stale acts on the ids returned. One entry can
// land in both sets.
StaleFindings find_stale(const std::vector<Json>& cur, const std::optional<std::string>& root_dir,
                         int64_t cap) {
  StaleFindings found;
  if (!root_dir || root_dir->empty()) return found;
  const std::string& root = *root_dir;
  int64_t checked = 0;
  for (const Json& entry : cur) {
    // `checked` grows only for entries whose fingerprints are compared. Once it reaches `cap`,
    // later entries are passed over entirely, command test included.
    if (truthy(entry, "valid_to") || checked >= cap) continue;
    const Json& state = json::get(entry, "file_state");
    // An entry already flagged is not hashed again and uses up none of the cap; it returns to the
    // comparison after rebaseline clears its flag.
    if (state.is_object() && !state.empty() && !truthy(entry, "code_changed")) {
      ++checked;
      if (files_changed(root, state)) found.code_changed.insert(entry_id(entry));
    }
    if (truthy(entry, "command_missing") || !command_missing(entry, root)) continue;
    found.command_missing.insert(entry_id(entry));
  }
  return found;
}

// Findings carry only ids, so `cur` may be a newer read than the one find_stale saw. That is why
// valid_to and both flags are tested again: an entry closed or flagged in between gets no second
// line and is not counted.
StaleCounts write_stale(const std::string& jp, std::vector<Json>& cur, const StaleFindings& found) {
  StaleCounts counts;
  if (found.code_changed.empty() && found.command_missing.empty()) return counts;
  std::vector<Json> lines;
  for (Json& entry : cur) {
    if (truthy(entry, "valid_to")) continue;
    const Json& id_value = json::get(entry, "id");
    if (!id_value.is_string()) continue;
    const std::string& id = id_value.get_ref<const std::string&>();
    if (found.code_changed.contains(id) && !truthy(entry, "code_changed")) {
      lines.push_back(fact_vault::flag_line(id, "code_changed", true));
      // A pinned entry is still flagged and counted, but keeps its salience.
      if (!truthy(entry, "pinned")) {
        // Cut from the salience the log holds now, never from one read before a verdict.
        const double salience = lowered_salience(entry);
        lines.push_back(fact_vault::salience_line(id, salience));
        // Keeps the entry in memory in step with the line queued for the log.
        entry["salience"] = salience;
      }
      entry["code_changed"] = true;
      ++counts.code_stale;
    }
    if (found.command_missing.contains(id) && !truthy(entry, "command_missing")) {
      lines.push_back(fact_vault::flag_line(id, "command_missing", true));
      entry["command_missing"] = true;
      ++counts.cmd_missing;
    }
  }
  // All lines go out in one call after the loop; with nothing newly flagged, the log is not
  // touched.
  if (!lines.empty() && !fact_vault::append_lines(jp, lines)) {
    throw WriteError(errno, "cannot flag stale entries in " + jp + ": " + files::failure_text(errno));
  }
  return counts;
}

// The findings are complete before write_stale changes any entry in `cur`.
StaleCounts staleness_pass(const std::string& jp, std::vector<Json>& cur,
                           const std::optional<std::string>& root_dir, int64_t cap) {
  return write_stale(jp, cur, find_stale(cur, root_dir, cap));
}

// Accepts the present files as the new reference point for an entry. The changes go only to the
// log at `jp`; `entry` is const, so the caller's copy keeps its old flags and fingerprints.
void rebaseline(const std::string& jp, const Json& entry,
                const std::optional<std::string>& root_dir) {
  if (truthy(entry, "code_changed")) {
    fact_vault::append_flag(jp, entry_id(entry), "code_changed", false);
  }
  if (truthy(entry, "command_missing")) {
    fact_vault::append_flag(jp, entry_id(entry), "command_missing", false);
  }
  const Json& files = json::get(entry, "files");
  // Without a root or references there is nothing to hash, but the flags above have been cleared
  // by then.
  if (!root_dir || root_dir->empty() || json::is_empty(files)) return;
  const Json fresh = file_state_for(*root_dir, files);
  const Json& old = json::get(entry, "file_state");
  const Json recorded = json::is_empty(old) ? Json::object() : old;
  // Spares the log a line when nothing differs. The new map replaces the old one whole: with a and
  // b recorded and b since deleted, the fresh map holds only a, so b no longer counts as changed.
  if (same_map(recorded, fresh)) return;
  fact_vault::append_flag(jp, entry_id(entry), "file_state", fresh);
}

}  // namespace talvoreen::provenance
