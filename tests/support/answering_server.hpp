#pragma once
// Test support: an in-process HTTP server on 127.0.0.1 whose every answer comes from a function of
// the request, for a model server whose reply depends on what it is sent (what it counts as too
// long, which facts a prompt holds). Compiled once, so tests using it don't parse the HTTP
// library's header.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace talvoreen::testing {

// One request as the server saw it.
struct Seen {
  std::string method, path, body, content_type;
};

struct Answer {
  int status = 200;
  std::string body = "{}";
};

class AnsweringServer {
 public:
  // Called on the server's threads, several at once: `answer` guards what it shares.
  using Answerer = std::function<Answer(const Seen& request)>;
  explicit AnsweringServer(Answerer answer);
  ~AnsweringServer();
  AnsweringServer(const AnsweringServer&) = delete;
  AnsweringServer& operator=(const AnsweringServer&) = delete;

  std::string base() const;
  int port() const;
  // Every request so far, in arrival order.
  std::vector<Seen> seen() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace talvoreen::testing
