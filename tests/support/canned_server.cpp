#include "support/canned_server.hpp"

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace talvoreen::testing {

using Clock = std::chrono::steady_clock;

struct CannedServer::State {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;  // guards seen
  std::vector<Seen> seen;
};

CannedServer::CannedServer(int status, std::string body, std::chrono::milliseconds delay)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.status = status;
  s.body = std::move(body);
  s.delay = delay;
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(s.mu);
      s.seen.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type")});
    }
    const auto until = Clock::now() + s.delay;
    while (!s.stopping && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.status = s.status;
    res.set_content(s.body, "application/json");
  };
  s.server.Get(".*", handler);
  s.server.Post(".*", handler);
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("cannot bind the canned server");
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CannedServer::~CannedServer() {
  state_->stopping = true;
  state_->server.stop();
  state_->thread.join();
}

std::string CannedServer::base() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

int CannedServer::port() const { return state_->port; }

std::vector<Seen> CannedServer::seen() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

}  // namespace talvoreen::testing
