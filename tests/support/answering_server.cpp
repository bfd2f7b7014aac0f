/*
 * Runs an httplib server on a thread of its own and passes GET and POST requests to the test's
 * function. The handler first records the request under the mutex, so seen() can be read while an
 * answer is still being worked out.
 */
#include "support/answering_server.hpp"

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace talvoreen::testing {

struct AnsweringServer::State {
  Answerer answer;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;  // guards seen
  std::vector<Seen> seen;
};

AnsweringServer::AnsweringServer(Answerer answer) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.answer = std::move(answer);
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) {
    Seen request{req.method, req.path, req.body, req.get_header_value("Content-Type")};
    {
      std::lock_guard lock(s.mu);
      s.seen.push_back(request);
    }
    // Called with the lock released, so a slow answer holds up neither seen() nor the recording of
    // other requests.
    const Answer a = s.answer(request);
    res.status = a.status;
    res.set_content(a.body, "application/json");
  };
  s.server.Get(".*", handler);
  s.server.Post(".*", handler);
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("cannot bind the answering server");
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

AnsweringServer::~AnsweringServer() {
  // Ends listen_after_bind(), without which the join would wait forever; the state the handler
  // refers to is freed only after that.
  state_->server.stop();
  state_->thread.join();
}

std::string AnsweringServer::base() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

int AnsweringServer::port() const { return state_->port; }

std::vector<Seen> AnsweringServer::seen() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

}  // namespace talvoreen::testing
