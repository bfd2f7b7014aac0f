#include "gateway/tool_gateway.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <vector>

#include "common/env.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "gateway/daemon_client.hpp"
#include "gateway/reply_rendering.hpp"
#include "gateway/rpc_lines.hpp"
#include "gateway/server_instructions.hpp"
#include "gateway/standalone_start.hpp"
#include "gateway/tool_catalogue.hpp"

namespace talvoreen::gateway {
namespace {

constexpr size_t kReadChunk = 65536;

constexpr std::string_view BAD_ID = "invalid request: an id of NaN or Infinity is not JSON";
const std::string TOO_DEEP = "invalid request: nested more than " +
                             std::to_string(json::MAX_DEPTH) + " levels deep";
const std::string TOO_LONG =
    "invalid request: line longer than " + std::to_string(MAX_LINE_BYTES) + " bytes";
const std::string BATCH_TOO_LARGE = "invalid request: not run, the batch is too large (at most " +
                                    std::to_string(BATCH_MOST_REQUESTS) + " requests are served from one line, "
                                    "and its reply line holds at most " +
                                    std::to_string(BATCH_MOST_REPLY_BYTES) + " bytes)";
const std::string RESULT_LEFT_OUT = "its result was left out: the batch's reply line holds at most " +
                                    std::to_string(BATCH_MOST_REPLY_BYTES) + " bytes";
// Room kept at the end of a full reply line for the one error that counts the requests left
// without a reply of their own.
constexpr size_t kUntoldRoom = 512;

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
  // A reply that says it did not do its job is an error result, with its reason or without.
  const bool failed = reply.is_object() && (reply.contains("error") || json::get(reply, "ok") == false);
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

// One reply line's text, without its line end: "jsonrpc" and "id" first, the id as `id` gives
// it, then the one member of `body` ("result" or "error"). No NaN or Infinity reaches the client.
std::string reply_text(std::string_view id, const Json& body) {
  const std::string rest = json::render(body, json::Ascii::escape, json::NonFinite::null);
  std::string out = "{\"jsonrpc\": \"2.0\", \"id\": ";
  out.append(id).append(", ").append(rest, 1);
  return out;
}

Json error_body(int code, std::string_view message) {
  return Json{{"error", {{"code", code}, {"message", message}}}};
}

// The id as the reply carries it: the client's own text of it, else (too long to keep) the value
// read. Nothing for an id that JSON cannot carry (NaN, Infinity).
std::optional<std::string> id_text(const std::optional<std::string>& source, const Json& id) {
  // The value read renders as NaN or Infinity where JSON cannot carry it, which ascii_id refuses.
  return ascii_id(source ? *source : json::render(id, json::Ascii::escape));
}

std::optional<std::string> id_source(const IdSniffer& ids, size_t request) {
  const auto it = ids.ids().find(request);
  if (it == ids.ids().end()) return std::nullopt;
  return it->second;
}

// The reply line's text to one message, or nothing.
std::optional<std::string> reply_to(const Json& msg, const std::optional<std::string>& id_source,
                                    const Caller& caller) {
  const bool has_id = msg.contains("id");
  std::optional<std::string> id;
  if (has_id) {
    id = id_text(id_source, msg["id"]);
    if (!id) return reply_text("null", error_body(INVALID_REQUEST, BAD_ID));
  }
  const Json method = msg.contains("method") ? msg["method"] : Json("");
  const Json params = msg.contains("params") ? msg["params"] : Json(nullptr);
  const auto result = dispatch(method, params, caller);
  if (!result || !has_id) return std::nullopt;
  if (result->is_object() && result->contains(UNKNOWN_METHOD_KEY)) {
    return reply_text(*id, error_body(METHOD_NOT_FOUND, "method not found"));
  }
  return reply_text(*id, Json{{"result", *result}});
}

// An error reply to a request that is not run, with its id; nothing for a notification.
std::optional<std::string> refusal_of(const Json& msg, const std::optional<std::string>& id_source,
                                      std::string_view message) {
  if (!msg.contains("id")) return std::nullopt;
  const std::string id = id_text(id_source, msg["id"]).value_or("null");
  return reply_text(id, error_body(INVALID_REQUEST, message));
}

// The reply line of a batch, within BATCH_MOST_REPLY_BYTES whatever the batch holds: the replies
// that fit, in order; once one does not, the requests from there on that have an id are counted,
// and one error with a null id at the end says how many got no reply of their own.
class BatchLine {
 public:
  // Where the line stands. Open: requests are run and their replies go in. Stopped: a reply did
  // not fit and an error went in its place, so nothing more is run, and the refusals of the
  // requests after it go in while they fit. Full: nothing more goes in, and each request with an
  // id is only counted.
  enum class State { open, stopped, full };
  State state() const { return state_; }

  // Puts a reply in; one that does not fit is counted, and the line is full.
  bool add(std::string reply) {
    if (state_ != State::full && fits(reply)) {
      put(std::move(reply));
      return true;
    }
    state_ = State::full;
    ++untold_;
    return false;
  }
  // In place of the reply of a run request that did not fit: an error with its id, when that
  // fits, and the line stops; else it stays full, the request counted.
  void add_left_out(std::string error) {
    if (!fits(error)) return;
    --untold_;
    state_ = State::stopped;
    put(std::move(error));
  }
  // A request with an id once the line is full: counted, nothing made for it.
  void untold() { ++untold_; }

  std::optional<std::string> line() && {
    if (untold_ > 0) {
      replies_.push_back(reply_text(
          "null", error_body(INVALID_REQUEST, std::to_string(untold_) +
                                                  " more requests of the batch get no reply of their own: the reply "
                                                  "line holds at most " +
                                                  std::to_string(BATCH_MOST_REPLY_BYTES) +
                                                  " bytes (those not run yet were not run)")));
    }
    if (replies_.empty()) return std::nullopt;
    return "[" + text::join(replies_, ", ") + "]\n";
  }

 private:
  bool fits(const std::string& reply) const {
    return bytes_ + reply.size() + (replies_.empty() ? 0 : 2) + kUntoldRoom <= BATCH_MOST_REPLY_BYTES;
  }
  void put(std::string reply) {
    bytes_ += reply.size() + (replies_.empty() ? 0 : 2);
    replies_.push_back(std::move(reply));
  }

  std::vector<std::string> replies_;
  size_t bytes_ = 3;  // "[", "]" and the line end
  size_t untold_ = 0;
  State state_ = State::open;
};

// Error replies to the requests of a text that cannot be served, each with its id where that can
// be read; nothing for a text that is no request (no closed object or array).
std::optional<std::string> refusals(const IdSniffer& ids, std::string_view message) {
  if (!ids.closed()) return std::nullopt;
  BatchLine line;
  for (const auto& [request, source] : ids.ids()) {
    if (!source) continue;
    if (line.state() == BatchLine::State::full) {
      line.untold();
      continue;
    }
    const std::string id = text::decode_lossy(*source);
    if (!json::parse(id)) continue;
    std::string r = reply_text(ascii_id(id).value_or("null"), error_body(INVALID_REQUEST, message));
    if (!ids.batch()) return r + "\n";
    line.add(std::move(r));
  }
  return std::move(line).line();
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
  IdSniffer ids;
  ids.feed(text);
  ids.finish();
  const auto msg = json::parse(text);
  if (!msg) {
    // Valid JSON that the reader cannot take still gets its answer; anything else is dropped.
    return json::well_formed(text) ? refusals(ids, TOO_DEEP) : std::nullopt;
  }
  if (msg->is_object()) {
    std::optional<std::string> r = reply_to(*msg, id_source(ids, 0), caller);
    if (!r) return std::nullopt;
    return *r + "\n";
  }
  if (!msg->is_array()) return std::nullopt;
  // Requests are run while fewer than the most have been and the line has room; a result that
  // does not fit is left out of the line with an error in its place, and nothing runs after it.
  BatchLine out;
  size_t served = 0;
  for (size_t i = 0; i < msg->size(); ++i) {
    const Json& item = (*msg)[i];
    if (!item.is_object()) continue;
    if (served >= BATCH_MOST_REQUESTS || out.state() != BatchLine::State::open) {
      if (!item.contains("id")) continue;
      if (out.state() == BatchLine::State::full) {
        out.untold();
      } else if (auto r = refusal_of(item, id_source(ids, i), BATCH_TOO_LARGE)) {
        out.add(std::move(*r));
      }
      continue;
    }
    ++served;
    std::optional<std::string> r = reply_to(item, id_source(ids, i), caller);
    if (!r || out.add(*r)) continue;
    const std::string id = item.contains("id") ? id_text(id_source(ids, i), item["id"]).value_or("null") : "null";
    out.add_left_out(reply_text(id, error_body(INVALID_REQUEST, RESULT_LEFT_OUT)));
  }
  return std::move(out).line();
}

int serve(int in_fd, int out_fd, const Caller& caller) {
  const auto answer = [&](const std::optional<std::string>& reply) {
    return !reply || write_all(out_fd, *reply);
  };
  LineReader reader([&](std::string_view line) { return answer(handle_line(line, caller)); },
                    [&](const IdSniffer& ids) { return answer(refusals(ids, TOO_LONG)); });
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!reader.take(std::string_view(chunk, static_cast<size_t>(n)))) return 0;
  }
  reader.finish();
  return 0;
}

int main() {
  process::ignore_sigpipe();
  if (env::is_set("TALVOREEN_STANDALONE")) _ensure_standalone_server();
  return serve(STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace talvoreen::gateway
