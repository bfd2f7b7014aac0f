// Data root, namespaces, namespace paths, agent directories and markers, and capped debug logs.
#include "platform/session_dirs.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace talvoreen::session_dirs {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9'); }

// Joins with the separator of `platform`; the parts here are fixed folder names.
std::string join_for(Platform platform, std::string base, std::initializer_list<const char*> parts) {
  const char sep = platform == Platform::windows ? '\\' : '/';
  for (const char* part : parts) {
    const bool ends_with_sep =
        !base.empty() && (base.back() == '/' || (platform == Platform::windows && base.back() == '\\'));
    if (!base.empty() && !ends_with_sep) base += sep;
    base += part;
  }
  return base;
}

struct LoadTime {
  std::string claude_dir;
  std::string root;
  std::string index_file;
};

LoadTime compute_load_time() {
  LoadTime v;
  v.claude_dir = files::join(files::home_dir(), ".claude");
  v.root = talvoreen_data_root();
  v.index_file = files::join(v.root, "index.json");
  return v;
}

std::mutex g_load_mu;  // guards g_load
std::shared_ptr<const LoadTime> g_load;

std::shared_ptr<const LoadTime> load_time() {
  const std::lock_guard lock(g_load_mu);
  if (!g_load) g_load = std::make_shared<const LoadTime>(compute_load_time());
  return g_load;
}

// The values are fixed by the environment the program starts with, not by its first use.
[[maybe_unused]] const bool g_loaded = (load_time(), true);

bool usable_namespace(const Json& v) {
  return v.is_string() && is_single_component(v.get_ref<const std::string&>());
}

// The namespace an index member maps `key` to, when it names one usable as a folder.
OptText index_lookup(const Json& index, const std::string& key) {
  const auto it = index.find(key);
  if (it == index.end() || !usable_namespace(*it)) return std::nullopt;
  return it->get<std::string>();
}

// The key with the case of its first letter swapped: a drive letter written either way
// ("C--work-app" and "c--work-app"). Sanitized paths are ASCII, and so are the agent host's
// project folder names, so an ASCII letter is all there is to swap; keeping to it spares every
// client program the Unicode case tables.
OptText case_swapped_key(const std::string& key) {
  if (key.size() < 2 || key[1] != '-' || !is_ascii_alpha(key[0])) return std::nullopt;
  std::string alt = key;
  alt[0] = static_cast<char>(alt[0] ^ 0x20);
  return alt;
}

}  // namespace

std::string CLAUDE_DIR() { return load_time()->claude_dir; }
std::string TALVOREEN_ROOT() { return load_time()->root; }
std::string NS_INDEX_FILE() { return load_time()->index_file; }

void reload_load_time_values() {
  auto fresh = std::make_shared<const LoadTime>(compute_load_time());
  const std::lock_guard lock(g_load_mu);
  g_load = std::move(fresh);
}

std::string talvoreen_data_root(Platform platform) {
  if (auto dir = env::value("TALVOREEN_DATA_DIR")) return *dir;
  const std::string home = files::home_dir();
  switch (platform) {
    case Platform::macos:
      return join_for(platform, home, {"Library", "Application Support", "Talvoreen"});
    case Platform::windows: {
      const std::string base =
          env::value("APPDATA").value_or(join_for(platform, home, {"AppData", "Roaming"}));
      return join_for(platform, base, {"Talvoreen"});
    }
    case Platform::other:
      break;
  }
  if (auto xdg = env::value("XDG_DATA_HOME")) return join_for(platform, *xdg, {"talvoreen"});
  return join_for(platform, home, {".local", "share", "talvoreen"});
}

bool is_single_component(std::string_view name, Platform platform) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  // A backslash separates and a colon names a drive there: "C:x" joined below a folder escapes it.
  return platform != Platform::windows || name.find_first_of("\\:") == std::string_view::npos;
}

std::string _sanitize(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (i == 0 && p.size() >= 2 && p[1] == ':' && is_ascii_alpha(c)) {
      out += static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
    } else if (is_ascii_alnum(c)) {
      out += c;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      // One "-" per character: continuation bytes of a multi-byte character add nothing.
      out += '-';
    }
  }
  return out;
}

std::string _canonical_key(const OptText& transcript_path, const OptText& cwd) {
  if (transcript_path && !transcript_path->empty()) {
    // The transcript's folder names the project; "." or ".." there names no folder of its own.
    std::string folder = files::basename(files::dirname(*transcript_path));
    if (is_single_component(folder)) return folder;
  }
  OptText project = cwd && !cwd->empty() ? cwd : env::value("CLAUDE_PROJECT_DIR");
  if (!project) return "_global";
  return _sanitize(*project);
}

Json _read_index() {
  // Read without waiting on what is no regular file (a FIFO would hold every caller).
  const auto read = files::read_regular(NS_INDEX_FILE(), files::kSmallFileMax);
  if (!read.ok) return Json::object();
  auto parsed = json::parse(read.data);
  if (!parsed || !parsed->is_object() || parsed->empty()) return Json::object();
  return std::move(*parsed);
}

std::string ns_key(const OptText& transcript_path, const OptText& cwd) {
  // A pinned namespace that cannot stand as one folder below the data root is not honoured.
  if (auto pinned = env::value("TALVOREEN_SESSION_DIRS"); pinned && is_single_component(*pinned)) {
    return *pinned;
  }
  std::string key = _canonical_key(transcript_path, cwd);
  if (key == "_global") return key;
  const Json index = _read_index();
  if (auto ns = index_lookup(index, key)) return *ns;
  if (auto alt = case_swapped_key(key)) {
    if (auto ns = index_lookup(index, *alt)) return *ns;
  }
  return key;
}

OptText _payload_text(const Json& payload, std::string_view key) {
  const Json& v = json::get(payload, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) throw TypeError("hook payload member \"" + std::string(key) + "\" must be text or null");
  return v.get<std::string>();
}

std::string ns_dir(const OptText& transcript_path, const OptText& cwd) {
  std::string dir = files::join(TALVOREEN_ROOT(), ns_key(transcript_path, cwd));
  files::make_dirs(dir);  // a failure shows when the caller uses the path
  return dir;
}

std::string _p(std::string_view basename, const OptText& transcript_path, const OptText& cwd) {
  return files::join(ns_dir(transcript_path, cwd), basename);
}

std::string memory_sock(const OptText&, const OptText&) {
  if (auto sock = env::value("TALVOREEN_MEMORY_SOCK")) return *sock;
  const std::string root = TALVOREEN_ROOT();
  files::make_dirs(root);
  return files::join(root, "memory.sock");
}

std::string memory_unavailable(const OptText& transcript_path, const OptText& cwd) {
  return _p("memory-unavailable", transcript_path, cwd);
}

// ---- external session ids (the registry file reads them from hook payloads) -------------------

bool _ext_sid_ok(const OptText& sid) {
  if (!sid || sid->empty() || sid->size() > 64) return false;
  return std::all_of(sid->begin(), sid->end(),
                     [](char c) { return _EXT_SID_OK.find(c) != std::string_view::npos; });
}

// ---- capped debug logs -------------------------------------------------------------------------

bool debug_logging_enabled(BuildKind build) {
  if (env::value("TALVOREEN_DEBUG_LOGS") == "1") return true;
  if (files::exists(files::join(TALVOREEN_ROOT(), ".debug-logging"))) return true;
  return build != BuildKind::single_executable;
}

void debug_append(const std::string& path, std::string_view line, int max_lines, BuildKind build) {
  if (!debug_logging_enabled(build)) return;
  append_capped(path, line, max_lines);
}

void append_capped(const std::string& path, std::string_view line, int max_lines) {
  // Checked before the file is touched, so a bad line never empties the log.
  text::require_utf8(line, "capped file line");
  const std::string dir = files::dirname(path);
  if (!dir.empty() && !files::make_dirs(dir)) return;

  std::vector<std::string> entries;
  const auto read = files::read_regular(path, std::numeric_limits<uint64_t>::max());
  if (read.ok) {
    text::require_utf8(read.data, path);
    for (std::string_view piece : files::split_lines_universal(read.data)) {
      if (!piece.empty()) entries.emplace_back(piece);
    }
  }
  entries.emplace_back(line);
  // A cap below one still keeps the entry just appended.
  const size_t keep = static_cast<size_t>(std::max(max_lines, 1));
  if (entries.size() > keep) entries.erase(entries.begin(), entries.end() - static_cast<long>(keep));
#ifdef _WIN32
  constexpr std::string_view line_end = "\r\n";  // text files there end lines with CR LF
#else
  constexpr std::string_view line_end = "\n";
#endif
  files::write_whole(path, text::join(entries, line_end) + std::string(line_end));
}

// ---- namespace marker, state, log and spool paths ----------------------------------------------

#define TALVOREEN_DEFINE_NAMESPACE_FILE(getter, file)                                 \
  std::string getter(const OptText& transcript_path, const OptText& cwd) {           \
    return _p(file, transcript_path, cwd);                                           \
  }
TALVOREEN_NAMESPACE_FILES(TALVOREEN_DEFINE_NAMESPACE_FILE)
#undef TALVOREEN_DEFINE_NAMESPACE_FILE

// ---- agent directories and markers -------------------------------------------------------------

OptText agent_dir(const OptText& transcript_path, const OptText& cwd, const OptText& session_id) {
  const OptText workspace = env::value("TALVOREEN_WORKSPACE_ID");
  const OptText agent = env::value("TALVOREEN_AGENT_ID");
  std::string name;
  if (workspace && agent) {
    name = *workspace + "__" + *agent;
    // Ids that would reach outside the agents folder give no directory at all.
    if (!is_single_component(name)) return std::nullopt;
  } else if (_ext_sid_ok(session_id)) {
    name = "ext__" + *session_id;
  } else {
    return std::nullopt;
  }
  std::string dir = files::join(ns_dir(transcript_path, cwd), "agents", name);
  files::make_dirs(dir);
  return dir;
}

OptText _agent_marker(std::string_view name, const OptText& transcript_path, const OptText& cwd,
                      const OptText& session_id) {
  const OptText dir = agent_dir(transcript_path, cwd, session_id);
  if (!dir || dir->empty()) return std::nullopt;
  return files::join(*dir, name);
}

void _touch(const OptText& path) {
  if (!path || path->empty()) return;
  const std::string dir = files::dirname(*path);
  if (!dir.empty() && !files::make_dirs(dir)) return;
  files::write_whole(*path, "1");
}

void _rm(const OptText& path) {
  if (!path || path->empty()) return;
  files::remove_file(*path);  // unlink: a directory in the marker's place stays
}

void set_agent_working(const OptText& transcript_path, const OptText& cwd, const OptText& session_id) {
  _touch(_agent_marker("claude-working", transcript_path, cwd, session_id));
}

void clear_agent_working(const OptText& transcript_path, const OptText& cwd,
                         const OptText& session_id) {
  _rm(_agent_marker("claude-working", transcript_path, cwd, session_id));
}

void set_agent_permission(const OptText& transcript_path, const OptText& cwd,
                          const OptText& session_id) {
  _touch(_agent_marker("talvoreen-permission-pending", transcript_path, cwd, session_id));
}

void clear_agent_permission(const OptText& transcript_path, const OptText& cwd,
                            const OptText& session_id) {
  _rm(_agent_marker("talvoreen-permission-pending", transcript_path, cwd, session_id));
}

}  // namespace talvoreen::session_dirs
