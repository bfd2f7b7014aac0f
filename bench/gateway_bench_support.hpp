#pragma once
// Helpers of the gateway benchmarks: tool_gateway beside the benchmark as a child process on
// pipes, one request line written and its reply line read.
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/process.hpp"
#include "daemon_bench_support.hpp"

namespace gateway_bench {

using talvoreen::Json;

class Gateway {
 public:
  explicit Gateway(talvoreen::process::EnvOverrides env,
                   const std::string& program = daemon_bench::program_beside("tool_gateway")) {
    talvoreen::process::SpawnOptions opts;
    opts.env = std::move(env);
    opts.pipe_input = true;
    opts.pipe_output = true;
    auto started = talvoreen::process::spawn({program}, opts);
    if (!started) throw std::runtime_error("cannot start tool_gateway");
    child_ = started.child;
    in_ = started.input;
    out_ = started.output;
  }
  ~Gateway() {
    close_input();
    ::close(out_);
    if (!child_->wait_for(10)) {
      child_->kill();
      child_->wait();
    }
  }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Writes one line and returns the reply line (without "\n"); throws when the output ends.
  std::string exchange(const std::string& line) {
    send(line);
    return read_line();
  }
  // Writes bytes to the gateway's input; throws when it closed it.
  void send(std::string_view bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("tool_gateway closed its input");
      done += static_cast<size_t>(n);
    }
  }
  // The next reply line (without "\n"); throws when the output ends.
  std::string read_line() {
    for (;;) {
      if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string reply = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return reply;
      }
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("tool_gateway ended its output");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  talvoreen::process::Child& child() { return *child_; }

 private:
  std::shared_ptr<talvoreen::process::Child> child_;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

inline std::string request_line(int id, const std::string& method, const Json& params) {
  Json msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = params;
  return talvoreen::json::render_line(msg);
}

}  // namespace gateway_bench
