#include "gateway/daemon_client.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/daemon_client.hpp"
#include "platform/ipc.hpp"
#include "platform/session_dirs.hpp"

namespace talvoreen::gateway {
namespace {

Json error_reply(std::string message) { return Json{{"error", std::move(message)}}; }

// Where no daemon answers, what the user can do about it, beside the error.
Json with_start_hint(Json reply, const std::optional<std::string>& path) {
  if (!path) {
    reply["hint"] = "no endpoint is known: set TALVOREEN_MEMORY_SOCK (or TALVOREEN_DATA_DIR) alike "
                    "for this MCP server and the daemon";
  } else if (env::is_set("TALVOREEN_STANDALONE")) {
    reply["hint"] = "no memory daemon answers at " + *path +
                    ", and this MCP server could not start one (its standard error says why): "
                    "start one with `recall_daemon " + *path + "`";
  } else {
    reply["hint"] = "no memory daemon answers at " + *path + ": start one with `recall_daemon " +
                    *path + "`, or set TALVOREEN_STANDALONE=1 for this MCP server to start one";
  }
  return reply;
}

}  // namespace

double default_timeout(std::string_view op) { return op == "ask" ? ASK_TIMEOUT : CALL_TIMEOUT; }

std::optional<std::string> _sock_path() {
  if (auto sock = env::value("TALVOREEN_MEMORY_SOCK")) return sock;
  try {
    std::string path = session_dirs::memory_sock();
    if (path.empty()) return std::nullopt;
    return path;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string request_line(const std::string& op, const Json& payload) {
  Json req = payload.is_object() ? payload : Json::object();
  req["op"] = op;
  return json::render_line(req, json::Ascii::escape);
}

Json decode_reply(std::string_view bytes) {
  // A reply past the bound was cut there, and its failure to parse would hide why.
  if (std::min(bytes.find('\n'), bytes.size()) > REPLY_MAX) {
    throw ValueError("the daemon's reply is larger than " + std::to_string(REPLY_MAX) +
                     " bytes, the most a call reads");
  }
  if (!text::is_valid_utf8(bytes)) throw DecodeError("the daemon's reply is not valid UTF-8");
  const std::string body = text::strip(bytes);
  // Every op answers a line; a daemon that closed without one (killed mid-call, say) may not have
  // done what was asked, and an empty map would read as success.
  if (body.empty()) throw ValueError(std::string(NO_REPLY));
  auto value = json::parse(body);
  if (!value) throw ValueError("the daemon's reply is not valid JSON");
  return std::move(*value);
}

Json call_server(const std::string& op, const Json& payload, std::optional<double> timeout) {
  std::optional<std::string> path;
  try {
    path = _sock_path();
    if (!path || !files::exists(*path)) return with_start_hint(error_reply(std::string(UNAVAILABLE)), path);
    // The sending side stays open: the daemon takes an end of stream during "ask" as a hang-up.
    // A byte past the bound tells a line of exactly REPLY_MAX bytes from a longer one.
    const std::string bytes = daemon_client::exchange(
        *path, request_line(op, payload), timeout.value_or(default_timeout(op)), REPLY_MAX + 1);
    return decode_reply(bytes);
  } catch (const ipc::OsError& e) {
    // An endpoint left behind by a daemon that is gone refuses the connection.
    const int err = e.code().value();
    if (err == ECONNREFUSED || err == ENOENT) return with_start_hint(error_reply(e.what()), path);
    return error_reply(e.what());
  } catch (const std::exception& e) {
    return error_reply(e.what());
  } catch (...) {
    return error_reply("unknown error");
  }
}

}  // namespace talvoreen::gateway
