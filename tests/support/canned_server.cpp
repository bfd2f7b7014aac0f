/*
 * Wraps an AnsweringServer whose function waits out the delay, then returns the one stored answer.
 * The wait goes in steps of 10 ms that check a stop flag, so shutdown need not sit through a long
 * delay.
 */
#include "support/canned_server.hpp"

#include <atomic>
#include <optional>
#include <thread>

namespace talvoreen::testing {

using Clock = std::chrono::steady_clock;

struct CannedServer::State {
  Answer answer;
  std::chrono::milliseconds delay{0};
  std::atomic<bool> stopping{false};
  std::optional<AnsweringServer> server;  // started once the rest is set
};

CannedServer::CannedServer(int status, std::string body, std::chrono::milliseconds delay)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.answer = Answer{status, std::move(body)};
  s.delay = delay;
  s.server.emplace([&s](const Seen&) {
    const auto until = Clock::now() + s.delay;
    while (!s.stopping && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return s.answer;
  });
}

CannedServer::~CannedServer() {
  // Must come before the reset, which joins the server's thread: handlers still in their delay see
  // the flag and return early.
  state_->stopping = true;
  state_->server.reset();
}

std::string CannedServer::base() const { return state_->server->base(); }

int CannedServer::port() const { return state_->server->port(); }

std::vector<Seen> CannedServer::seen() const { return state_->server->seen(); }

}  // namespace talvoreen::testing
