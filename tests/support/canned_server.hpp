#pragma once
// Test support: an in-process HTTP server on 127.0.0.1 that answers every request with one canned
// reply and remembers what it was sent. Compiled once, so tests using it don't parse the HTTP
// library's header.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/answering_server.hpp"

namespace talvoreen::testing {

// Answers every request with `status` and `body` after `delay` (cut short when it shuts down).
class CannedServer {
 public:
  explicit CannedServer(int status = 200, std::string body = "{}",
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~CannedServer();
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::string base() const;
  int port() const;
  std::vector<Seen> seen() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace talvoreen::testing
