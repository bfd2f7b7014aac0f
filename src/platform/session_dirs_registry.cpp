// The registry of external Claude Code sessions: one "meta.json" record per session in its agent
// directory, with a display name, the Claude Code process and its host kind; external session ids
// and the namespace pinned from a hook payload.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/job_control.hpp"
#include "platform/session_dirs.hpp"

namespace talvoreen::session_dirs {

namespace {

constexpr std::string_view kNamePrefix = "External Agent ";
constexpr std::string_view kExtPrefix = "ext__";
constexpr int kWriteAttempts = 3;
constexpr double kRetryWaitSeconds = 0.05;

// A session record, or none when it cannot be read or is no JSON object. A record of another
// shape (a list, say) counts as unreadable rather than failing every registration of the project.
std::optional<Json> read_record(const std::string& path) {
  const auto read = files::read_regular(path, files::kSmallFileMax);
  if (!read.ok) return std::nullopt;
  auto parsed = json::parse(read.data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A member as text: empty values give "", other non-texts their text form.
std::string member_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (json::is_empty(v)) return {};
  try {
    return json::to_text(v);
  } catch (const TypeError&) {
    return {};
  }
}

bool write_record(const std::string& path, const Json& record) {
  return files::replace_atomically(path, json::render(record, json::Ascii::escape), path + ".tmp");
}

void touch_times(const std::string& path) {
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);  // a link's own times only
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Names in a folder in the order the file system gives them; none when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::nullopt;
  return names;
}

std::optional<Json> sibling_record(const std::string& agents_root, const std::string& name) {
  return read_record(files::join(agents_root, name, "meta.json"));
}

// The liveness check of the registry's own when job_control cannot answer: signal 0. Ids of 0 or
// below would probe whole process groups, and ids no process can have are not alive.
bool fallback_pid_alive(const Json& pid, Platform platform) {
  if (platform == Platform::windows) return true;
  std::optional<long long> id;
  if (pid.is_string()) {
    id = text::parse_int(pid.get_ref<const std::string&>());
  } else if (pid.is_number_float()) {
    const double v = pid.get<double>();
    if (std::isfinite(v) && std::abs(v) < 9.2e18) id = static_cast<long long>(std::trunc(v));
  } else if (pid.is_number() || pid.is_boolean()) {
    id = json::to_int(pid);
  }
  if (!id) return true;  // no whole number: nothing tells that the process has gone
  if (*id <= 0 || *id > INT_MAX) return false;
  if (::kill(static_cast<pid_t>(*id), 0) == 0) return true;
  return errno != ESRCH;
}

void pause_for(const RegistryProbes& probes, double seconds) {
  if (probes.sleep) {
    probes.sleep(seconds);
    return;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool session_alive(const RegistryProbes& probes, const Json& pid) {
  if (!json::is_set(pid)) return false;
  return probes.pid_alive ? probes.pid_alive(pid) : _stored_pid_alive(pid, probes.platform);
}

// Writes the record through "meta.json.tmp" and one rename, up to three attempts.
void write_with_retries(const std::string& dir, const std::string& path, const Json& record,
                        const RegistryProbes& probes) {
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (files::make_dirs(dir) && write_record(path, record)) return;
    pause_for(probes, kRetryWaitSeconds);
  }
}

// One Claude Code process keeps only the record of the session that registered last.
void drop_same_process(const std::string& agents_root, const std::string& own_name, const Json& pid) {
  const auto names = list_names(agents_root);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(kExtPrefix) || name == own_name) continue;
    const auto other = sibling_record(agents_root, name);
    if (other && json::get(*other, "pid") == pid) remove_tree(files::join(agents_root, name));
  }
}

// Of two sessions with one display name, the one whose directory sorts later takes a new one.
void repair_name_clash(const std::string& agents_root, const std::string& mine,
                       const std::string& path, Json& record) {
  const auto names = list_names(agents_root);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(kExtPrefix) || name >= mine) continue;
    const auto other = sibling_record(agents_root, name);
    if (!other || json::get(*other, "name") != record["name"]) continue;
    record["name"] = _next_external_name(agents_root);
    write_record(path, record);
    return;
  }
}

}  // namespace

// ---- external session ids and the namespace of a hook payload ------------------------------

OptText external_session_id(const Json& payload) {
  if (env::is_set("TALVOREEN_WORKSPACE_ID") && env::is_set("TALVOREEN_AGENT_ID")) return std::nullopt;
  if (env::is_set("TALVOREEN_SUBPROCESS") || env::is_set("TALVOREEN_ADVISORY_BOARD_ADVISOR")) {
    return std::nullopt;
  }
  std::string candidate;
  if (payload.is_object()) {
    const Json& v = json::get(payload, "session_id");
    if (v.is_string()) {
      candidate = v.get<std::string>();
    } else if (json::is_set(v)) {
      try {
        candidate = json::to_text(v);
      } catch (const TypeError&) {
        return std::nullopt;
      }
    }
  }
  if (!_ext_sid_ok(candidate)) return std::nullopt;
  return candidate;
}

std::string ns_from_payload(const Json& payload) {
  if (!payload.is_object()) throw TypeError("hook payload must be a map");
  const OptText transcript_path = _payload_text(payload, "transcript_path");
  const OptText cwd = _payload_text(payload, "cwd");
  std::string ns = ns_key(transcript_path, cwd);
  ::setenv("TALVOREEN_SESSION_DIRS", ns.c_str(), 1);
  if (auto sid = external_session_id(payload)) ::setenv("TALVOREEN_EXT_SID", sid->c_str(), 1);
  return ns;
}

bool _stored_pid_alive(const Json& pid, Platform platform) {
  // job_control takes whole numbers, a fraction cut toward zero; it refuses texts and ids out of
  // range, which then go to the check of our own.
  if (pid.is_number() || pid.is_boolean()) {
    if (const auto id = json::to_int(pid)) {
      try {
        return job_control::pid_alive(*id);
      } catch (...) {
      }
    }
  }
  return fallback_pid_alive(pid, platform);
}

std::string _next_external_name(const std::string& agents_root) {
  int64_t n = 1;
  if (const auto names = list_names(agents_root)) {
    for (const std::string& name : *names) {
      if (!name.starts_with(kExtPrefix)) continue;
      const auto record = sibling_record(agents_root, name);
      if (!record) continue;
      const std::string display = member_text(json::get(*record, "name"));
      if (!display.starts_with(kNamePrefix)) continue;
      const auto number = text::parse_int(std::string_view(display).substr(kNamePrefix.size()));
      if (!number || *number == INT64_MAX) continue;
      n = std::max(n, *number + 1);
    }
  }
  return std::string(kNamePrefix) + std::to_string(n);
}

void note_external_session(const Json& payload, const RegistryProbes& probes) {
  const OptText sid = external_session_id(payload);
  if (!sid) return;
  const OptText payload_cwd = _payload_text(payload, "cwd");
  const OptText dir = agent_dir(_payload_text(payload, "transcript_path"), payload_cwd, sid);
  if (!dir || dir->empty()) return;
  const std::string path = files::join(*dir, "meta.json");
  const std::string agents_root = files::dirname(*dir);
  const std::optional<Json> previous = read_record(path);
  const auto hosted = [&] { return hosted_in_vscode(probes.platform); };

  if (previous && json::get(*previous, "kind") != "panel" && !hosted()) {
    remove_tree(*dir);
    return;
  }
  if (previous && session_alive(probes, json::get(*previous, "pid"))) {
    touch_times(path);
    return;
  }

  std::string name = previous ? member_text(json::get(*previous, "name")) : std::string();
  if (name.empty()) name = _next_external_name(agents_root);

  const AncestorWalk walk = _claude_ancestor(probes.platform, probes.host);
  Json kind = walk.kind ? Json(*walk.kind) : Json(nullptr);
  if (kind.is_null() && previous && json::is_set(json::get(*previous, "kind"))) {
    kind = json::get(*previous, "kind");
  }
  if (kind != "panel" && !hosted()) {
    remove_tree(*dir);
    return;
  }

  Json record = Json::object();
  record["sessionId"] = *sid;
  record["cwd"] = payload_cwd && !payload_cwd->empty() ? *payload_cwd
                                                       : std::filesystem::current_path().string();
  record["pid"] = walk.pid ? Json(*walk.pid) : Json(nullptr);
  record["kind"] = kind;
  record["ancestors"] = walk.chain;
  record["name"] = name;
  if (previous) {
    for (const char* carried : {"muted", "pulse", "beep"}) {
      if (previous->contains(carried)) record[carried] = (*previous)[carried];
    }
  }

  write_with_retries(*dir, path, record, probes);
  if (json::is_set(record["pid"])) drop_same_process(agents_root, files::basename(*dir), record["pid"]);
  repair_name_clash(agents_root, std::string(kExtPrefix) + *sid, path, record);
}

void touch_external_session(const Json& payload) {
  const OptText sid = external_session_id(payload);
  if (!sid) return;
  const OptText dir =
      agent_dir(_payload_text(payload, "transcript_path"), _payload_text(payload, "cwd"), sid);
  if (!dir || dir->empty()) return;
  touch_times(files::join(*dir, "meta.json"));
}

void drop_external_session(const Json& payload) {
  const OptText sid = external_session_id(payload);
  if (!sid) return;
  const std::string ns = ns_dir(_payload_text(payload, "transcript_path"), _payload_text(payload, "cwd"));
  remove_tree(files::join(ns, "agents", std::string(kExtPrefix) + *sid));
}

}  // namespace talvoreen::session_dirs
