#include "gateway/daemon_client.hpp"

#include <exception>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/ipc.hpp"
#include "platform/session_dirs.hpp"

namespace talvoreen::gateway {
namespace {

// Receives until the buffer holds a line end or REPLY_MAX bytes, or the daemon ends the stream.
// The sending side stays open: the daemon takes an end of stream during "ask" as a hang-up.
std::string read_reply(ipc::Socket& conn) {
  std::string buf;
  while (buf.find('\n') == std::string::npos && buf.size() < REPLY_MAX) {
    const std::string chunk = conn.recv(RECV_BYTES);
    if (chunk.empty()) break;
    buf += chunk;
  }
  return buf;
}

Json exchange(const std::string& path, const std::string& op, const Json& payload, double timeout) {
  ipc::Socket conn = ipc::connect(path, timeout);
  conn.send_all(request_line(op, payload));
  const std::string bytes = read_reply(conn);
  conn.close();
  return decode_reply(bytes);
}

Json error_reply(std::string message) { return Json{{"error", std::move(message)}}; }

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
  if (!text::is_valid_utf8(bytes)) throw DecodeError("the daemon's reply is not valid UTF-8");
  const std::string body = text::strip(bytes);
  if (body.empty()) return Json::object();
  auto value = json::parse(body);
  if (!value) throw ValueError("the daemon's reply is not valid JSON");
  return std::move(*value);
}

Json call_server(const std::string& op, const Json& payload, std::optional<double> timeout) {
  try {
    const auto path = _sock_path();
    if (!path || !files::exists(*path)) return error_reply(std::string(UNAVAILABLE));
    return exchange(*path, op, payload, timeout.value_or(default_timeout(op)));
  } catch (const std::exception& e) {
    return error_reply(e.what());
  } catch (...) {
    return error_reply("unknown error");
  }
}

}  // namespace talvoreen::gateway
