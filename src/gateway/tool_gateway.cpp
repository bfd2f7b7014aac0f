#include "gateway/tool_gateway.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>

#include "common/env.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "gateway/daemon_client.hpp"
#include "gateway/reply_rendering.hpp"
#include "gateway/server_instructions.hpp"
#include "gateway/standalone_start.hpp"
#include "gateway/tool_catalogue.hpp"

namespace talvoreen::gateway {
namespace {

constexpr size_t kReadChunk = 65536;

Json tool_result(std::string text, bool is_error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", std::move(text)}}})},
              {"isError", is_error}};
}

// An environment value as text: bytes that are not UTF-8 replaced, so the request can be sent.
std::string env_text(std::string value) { return text::decode_lossy(value); }

std::string working_folder() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : env_text(cwd.string());
}

// The argument map sent to the daemon: the client's arguments with the recall query renamed and
// the defaults of "limit", "ws" and "root" added where the client gave none.
Json argument_map(const std::string& name, Json args) {
  if (name == "recall" && args.contains("context")) {
    Json query = std::move(args["context"]);
    args.erase("context");
    args["query"] = std::move(query);
  }
  if (const auto cap = render_cap(name); cap && !args.contains("limit")) args["limit"] = *cap;
  if (!args.contains("ws")) {
    args["ws"] = env_text(env::raw("TALVOREEN_WORKSPACE_ID").value_or(""));
  }
  if (!args.contains("root")) {
    const auto project = env::value("CLAUDE_PROJECT_DIR");
    args["root"] = project ? env_text(*project) : working_folder();
  }
  return args;
}

Json run_tool(const std::string& name, const std::string& op, Json args, const Caller& caller) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const Json reply = caller(op, args);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  std::string text = _render(name, reply, args);
  const bool failed = reply.is_object() && reply.contains("error");
  if (gets_footer(name) && json::is_empty(json::get(args, "verbose")) && !failed) {
    text += _cost_footer(reply, text, ms);
  }
  return tool_result(std::move(text), failed);
}

Json initialize_result() {
  return Json{{"protocolVersion", PROTOCOL_VERSION},
              {"capabilities", {{"tools", Json::object()}}},
              {"instructions", _server_instructions()},
              {"serverInfo", {{"name", SERVER_NAME}, {"version", SERVER_VERSION}}}};
}

// The reply object to one message, or nothing.
std::optional<Json> reply_to(const Json& msg, const Caller& caller) {
  const Json method = msg.contains("method") ? msg["method"] : Json("");
  const Json params = msg.contains("params") ? msg["params"] : Json(nullptr);
  const auto result = dispatch(method, params, caller);
  if (!result || !msg.contains("id")) return std::nullopt;
  Json reply{{"jsonrpc", "2.0"}, {"id", msg["id"]}};
  if (result->is_object() && result->contains(UNKNOWN_METHOD_KEY)) {
    reply["error"] = {{"code", METHOD_NOT_FOUND}, {"message", "method not found"}};
  } else {
    reply["result"] = *result;
  }
  return reply;
}

// Every byte of `data`, across short writes and interruptions; false once the reader is gone.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Json default_caller(const std::string& op, const Json& args) { return call_server(op, args); }

Json call_tool(const Json& params, const Caller& caller) {
  try {
    const Json p = json::is_set(params) ? params : Json::object();
    if (!p.is_object()) return tool_result("invalid params: expected an object", true);
    const Json& name_value = json::get(p, "name");
    const std::string name = p.contains("name") ? json::to_text(name_value) : "";
    const auto op = name_value.is_string() ? op_of(name) : std::nullopt;
    if (!op) return tool_result("unknown tool: " + name, true);
    const Json& arguments = json::get(p, "arguments");
    if (json::is_set(arguments) && !arguments.is_object()) {
      return tool_result("invalid arguments: expected an object", true);
    }
    Json args = json::is_set(arguments) ? arguments : Json::object();
    return run_tool(name, *op, argument_map(name, std::move(args)), caller);
  } catch (const std::exception& e) {
    return tool_result(std::string("gateway error: ") + e.what(), true);
  }
}

std::optional<Json> dispatch(const Json& method, const Json& params, const Caller& caller) {
  if (!method.is_string()) return Json{{UNKNOWN_METHOD_KEY, method}};
  const std::string& name = method.get_ref<const std::string&>();
  if (name == "initialize") return initialize_result();
  if (name == "notifications/initialized" || name == "initialized") return std::nullopt;
  if (name == "tools/list") return Json{{"tools", TOOLS()}};
  if (name == "tools/call") return call_tool(params, caller);
  // Liveness checks of MCP clients expect an empty result.
  if (name == "ping") return Json::object();
  return Json{{UNKNOWN_METHOD_KEY, method}};
}

std::optional<std::string> handle_line(std::string_view line, const Caller& caller) {
  const std::string text = text::strip(text::decode_lossy(line));
  if (text.empty()) return std::nullopt;
  const auto msg = json::parse(text);
  if (!msg) return std::nullopt;
  std::optional<Json> reply;
  if (msg->is_object()) {
    reply = reply_to(*msg, caller);
  } else if (msg->is_array()) {
    Json replies = Json::array();
    for (const Json& item : *msg) {
      if (!item.is_object()) continue;
      if (auto r = reply_to(item, caller)) replies.push_back(std::move(*r));
    }
    if (!replies.empty()) reply = std::move(replies);
  }
  if (!reply) return std::nullopt;
  return json::render_line(*reply, json::Ascii::escape);
}

int serve(int in_fd, int out_fd, const Caller& caller) {
  std::string buf;
  char chunk[kReadChunk];
  bool open = true;
  while (open) {
    const ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    open = n > 0;
    if (open) buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = buf.find('\n', start)) != std::string::npos; start = end + 1) {
      const auto reply = handle_line(std::string_view(buf).substr(start, end - start), caller);
      if (reply && !write_all(out_fd, *reply)) return 0;
    }
    buf.erase(0, start);
  }
  // A last line without a line end still counts.
  if (const auto reply = handle_line(buf, caller)) write_all(out_fd, *reply);
  return 0;
}

int main() {
  process::ignore_sigpipe();
  if (env::is_set("TALVOREEN_STANDALONE")) _ensure_standalone_server();
  return serve(STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace talvoreen::gateway
