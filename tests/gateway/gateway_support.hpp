#pragma once
// Helpers of the gateway tests: a scripted stand-in daemon on a real endpoint, and the
// tool_gateway program as a real child process on pipes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "platform/ipc.hpp"
#include "server/daemon_process.hpp"

namespace talvoreen::gateway::testing {

using daemon::test_support::binary_dir;

inline std::string gateway_program() { return binary_dir() + "/tool_gateway"; }

// A socket file whose server has gone, as a killed daemon leaves it.
inline void make_dead_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// A daemon played by the test: it accepts connections on a real endpoint and hands each, with
// the request line it read, to `answer` on its own thread. Requests are recorded.
class ScriptedDaemon {
 public:
  using Answer = std::function<void(ipc::Socket& conn, const std::string& request)>;

  ScriptedDaemon(const std::string& path, Answer answer)
      : listener_(ipc::listen(path)), answer_(std::move(answer)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedDaemon() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Answers every request with `reply` (a line end added) and closes.
  static Answer replying(const std::string& reply) {
    return [reply](ipc::Socket& conn, const std::string&) { conn.send_all(reply + "\n"); };
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      auto pending = ipc::accept(listener_, std::nullopt, 10.0);
      if (!pending) continue;
      auto conn = ipc::handshake(std::move(*pending));
      if (!conn) continue;
      conns_.emplace_back(
          [this, c = std::make_shared<ipc::Socket>(std::move(*conn))] { serve(*c); });
    }
  }
  void serve(ipc::Socket& conn) {
    std::string request;
    try {
      while (request.find('\n') == std::string::npos) {
        const std::string chunk = conn.recv(65536);
        if (chunk.empty()) break;
        request += chunk;
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      answer_(conn, request);
    } catch (const std::exception&) {
    }
  }

  ipc::Listener listener_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;  // touched by the accept thread only, joined after it
  mutable std::mutex mu_;           // guards requests_
  std::vector<std::string> requests_;
};

// tool_gateway as a child process: its standard input and output are pipes held here, its
// standard error goes to `log`.
class GatewayProcess {
 public:
  explicit GatewayProcess(const std::string& log, process::EnvOverrides env = {},
                          const std::string& program = gateway_program())
      : log_(log) {
    process::SpawnOptions opts;
    opts.env = std::move(env);
    opts.output_path = log;
    opts.pipe_input = true;
    opts.pipe_output = true;
    auto started = process::spawn({program}, opts);
    if (!started) throw std::runtime_error("cannot start tool_gateway");
    child_ = started.child;
    in_ = started.input;
    out_ = started.output;
  }
  ~GatewayProcess() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (child_->running() && !child_->wait_for(20)) {
      child_->kill();
      child_->wait();
    }
    daemon::test_support::expect_no_sanitizer_report(log_);
  }
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  void send(const std::string& bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(in_, rest.data(), rest.size());
      if (n <= 0) throw std::runtime_error("cannot write to tool_gateway");
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The next line of standard output (without its "\n"), or nullopt when none comes within
  // `seconds` or the output ends.
  std::optional<std::string> read_line(double seconds = 60.0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Whatever is left on standard output once the gateway has ended.
  std::string rest_of_output() {
    std::string all = std::exchange(buf_, {});
    char chunk[65536];
    for (ssize_t n; (n = ::read(out_, chunk, sizeof chunk)) > 0;)
      all.append(chunk, static_cast<size_t>(n));
    return all;
  }
  // One request and its decoded reply line.
  Json request(const Json& msg, double seconds = 120.0) {
    send(json::render_line(msg));
    const auto line = read_line(seconds);
    if (!line) {
      ADD_FAILURE() << "no reply to " << msg.dump() << "\n" << log();
      return nullptr;
    }
    return Json::parse(*line);
  }
  // The tool result of one "tools/call".
  Json call(const std::string& tool, const Json& arguments, double seconds = 120.0) {
    const Json reply = request({{"jsonrpc", "2.0"},
                                {"id", ++next_id_},
                                {"method", "tools/call"},
                                {"params", {{"name", tool}, {"arguments", arguments}}}},
                               seconds);
    return reply.is_object() ? reply["result"] : Json(nullptr);
  }

  process::Child& child() { return *child_; }
  std::string log() const { return files::read_all(log_).data; }

 private:
  std::string log_;
  std::shared_ptr<process::Child> child_;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  int next_id_ = 100;
};

// The text of a tool result.
inline std::string result_text(const Json& result) {
  return result.is_object() ? result["content"][0]["text"].get<std::string>() : "";
}

}  // namespace talvoreen::gateway::testing
