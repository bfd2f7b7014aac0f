// The memory block of a project's AGENTS.md, written from the daemon's briefing.
#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/daemon_client.hpp"
#include "platform/ipc.hpp"
#include "platform/session_dirs.hpp"
#include "wiring/host_wiring.hpp"

namespace talvoreen::wiring {

namespace {

// Most bytes read of a reply while waiting for its line end.
constexpr size_t kMaxReplyBytes = 4'000'000;

// The first set member of `names` in `obj`, or null.
Json first_set(const Json& obj, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    const Json& v = json::get(obj, name);
    if (json::is_set(v)) return v;
  }
  return nullptr;
}

// The briefing text of a reply: its "block", "text" or "briefing", looking once into an object
// found there.
std::string briefing_body(const Json& reply) {
  Json value = first_set(reply, {"block", "text", "briefing"});
  if (value.is_object()) value = first_set(value, {"block", "text"});
  if (value.is_null()) return "";
  return text::strip(json::to_text(value));
}

}  // namespace

std::optional<std::string> _inject_paths(std::string_view agent, const std::string& root) {
  if (agent != "codex") return std::nullopt;
  return files::join(root, "AGENTS.md");
}

std::optional<Json> _server_call(const std::string& root, const Json& req, double timeout) {
  const std::string endpoint = session_dirs::memory_sock(std::nullopt, root);
  if (endpoint.empty() || !files::exists(endpoint)) return std::nullopt;
  std::string line;
  try {
    line = daemon_client::exchange(endpoint, json::render_line(req, json::Ascii::escape), timeout,
                                   kMaxReplyBytes);
  } catch (const ipc::OsError&) {
    return std::nullopt;
  }
  return json::parse(text::decode_lossy(line.substr(0, line.find('\n'))));
}

InjectRefresh _refresh_inject(std::string_view agent, const std::string& root) {
  const std::optional<std::string> path = _inject_paths(agent, root);
  if (!path) return {InjectOutcome::no_file, ""};
  if (flag(agent, "inject", "on") == "off") {
    remove_md_block(*path, root);
    return {InjectOutcome::removed, ""};
  }
  const Json req{{"op", "briefing"}, {"ws", agent}, {"root", root}, {"agent", agent}};
  const std::optional<Json> reply = _server_call(root, req);
  if (!reply) return {InjectOutcome::no_answer, ""};
  const std::string body = reply->is_object() ? briefing_body(*reply) : "";
  if (body.empty()) {
    const Json& error = json::get(*reply, "error");
    return {InjectOutcome::no_briefing, error.is_string() ? error.get<std::string>() : ""};
  }
  write_md_block(*path, std::string(INJECT_HEADER) + body, root);
  return {InjectOutcome::written, ""};
}

bool refresh_inject(std::string_view agent, const std::string& root) {
  const InjectOutcome outcome = _refresh_inject(agent, root).outcome;
  return outcome == InjectOutcome::removed || outcome == InjectOutcome::written;
}

}  // namespace talvoreen::wiring
