#include "hooks/prompt_enricher.hpp"

#include <exception>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "hooks/hook_support.hpp"
#include "platform/daemon_client.hpp"
#include "platform/session_dirs.hpp"

namespace talvoreen::hooks::prompt_enricher {

namespace {

// The prompt, else the payload's "user_prompt", else the empty text.
std::string prompt_of(const Json& payload) {
  std::string prompt = payload_text(payload, "prompt");
  return prompt.empty() ? payload_text(payload, "user_prompt") : prompt;
}

// A short prompt ("yes", "go on") says little by itself: the agent's last words go with it.
std::string query_for(const std::string& prompt, const Json& payload) {
  if (text::length(text::strip(prompt)) >= SHORT_PROMPT) return prompt;
  const std::string context = _last_assistant_snippet(payload_text(payload, "transcript_path"));
  if (context.empty()) return prompt;
  return prompt + "\n[conversation context] " + context;
}

// The voice text alone, or after the memory output and a blank line; "\n" ends what is printed.
std::string output_of(const std::string& memory, const std::string& voice) {
  std::string out = memory;
  if (!voice.empty()) out = out.empty() ? voice : out + "\n\n" + voice;
  return out.empty() ? out : out + "\n";
}

// The daemon's reply as the hook reads it: a JSON object, or nullopt for anything that is not
// one (bytes that are not UTF-8, text that is not JSON, or JSON of another kind, which our daemon
// never sends). The daemon answers every retrieve with a line, so a connection closed without one
// (a daemon that died or was killed mid-call) is memory out of reach, not an empty answer.
std::optional<Json> parse_reply(const std::string& bytes) {
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  const std::string body = text::strip(bytes);
  if (body.empty()) return std::nullopt;
  std::optional<Json> reply = json::parse(body);
  if (!reply || !reply->is_object()) return std::nullopt;
  return reply;
}

RetrieveOutcome outcome_of(const Json& reply) {
  if (json::is_set(json::get(reply, "paused"))) return {"", true};
  if (reply.contains("error")) return {"", false};
  const Json& block = json::get(reply, "block");
  return {block.is_string() ? text::strip(block.get_ref<const std::string&>()) : "", true};
}

}  // namespace

std::string retrieve_request(const std::string& query, const std::string& ws,
                             const std::string& root) {
  Json req = Json::object();
  req["op"] = "retrieve";
  req["ws"] = ws;
  req["root"] = root;
  req["query"] = query;
  req["context"] = _context_size();
  const auto agent = env::raw("TALVOREEN_AGENT_ID");
  req["agent"] = agent ? Json(*agent) : Json(nullptr);
  return json::render_line(req, json::Ascii::escape);
}

RetrieveOutcome _server_retrieve(const std::string& query, const std::string& ws,
                                 const std::string& root) {
  const auto path = _memory_sock_path(root);
  if (!path || !files::exists(*path)) return {};
  try {
    const std::string line = retrieve_request(query, ws, root);
    const std::string reply =
        daemon_client::exchange(*path, line, RETRIEVE_TIMEOUT, REPLY_LIMIT);
    const auto parsed = parse_reply(reply);
    return parsed ? outcome_of(*parsed) : RetrieveOutcome{};
  } catch (const std::exception&) {
    // Refused, timed out, reset, or a text that cannot be sent (not UTF-8): out of reach.
    return {};
  }
}

void _mark_unavailable(const std::string& root, bool unavailable) {
  std::string marker;
  try {
    marker = session_dirs::memory_unavailable(std::nullopt, root);
  } catch (const std::exception&) {
    return;
  }
  if (!unavailable) {
    files::remove_file(marker);
    return;
  }
  const std::string dir = files::dirname(marker);
  if (!dir.empty() && !files::make_dirs(dir)) return;
  files::write_whole(marker, "1");
}

std::string _context_size() {
  const auto path = data_root_file("memory-context-size");
  if (!path) return "standard";
  const files::ReadResult read = read_small_file(*path);
  if (!read.ok || !text::is_valid_utf8(read.data)) return "standard";
  // ASCII lower-casing decides the same as full Unicode lower-casing here: the one code point
  // that lowers into ASCII letters (the Kelvin sign, to "k") appears in none of the three words.
  std::string word = text::strip(read.data);
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (word == "compact" || word == "standard" || word == "rich") return word;
  return "standard";
}

std::optional<std::string> _memory_sock_path(const std::string& root) {
  return endpoint_path(root);
}

bool _memory_disabled() { return memory_disabled(); }

bool _inject_disabled() {
  if (env::raw("TALVOREEN_MEMORY_INJECT") == "0") return true;
  return data_root_has("memory-inject-off");
}

std::string run(std::string_view input) {
  try {
    const Json payload = parse_payload(input);
    const std::string voice = _voice_instruction(payload);
    if (_memory_disabled() || _inject_disabled()) return output_of("", voice);
    const std::string ws = workspace_id();
    const std::string root = project_root(payload);
    const std::string query = query_for(prompt_of(payload), payload);
    const RetrieveOutcome got = _server_retrieve(query, ws, root);
    _mark_unavailable(root, !got.reached);
    if (!got.reached || got.block.empty()) return output_of("", voice);
    return output_of(std::string(_INJECT_HEADER) + got.block, voice);
  } catch (const std::exception&) {
    return {};  // never fail towards the agent host
  }
}

int main() {
  if (skip_memory() || is_subprocess()) return 0;
  process::ignore_sigpipe();  // an agent host that stopped reading never ends the hook by a signal
  try {
    // A payload too big for any request is none: nothing is asked and nothing printed.
    const std::optional<std::string> input = read_stdin();
    if (!input) return 0;
    const std::string out = run(*input);
    if (!out.empty()) write_stdout(out);
  } catch (...) {
  }
  return 0;
}

}  // namespace talvoreen::hooks::prompt_enricher
