#pragma once
// The memory daemon's entry: start-up, the accept loop with one thread per connection, the
// connection's one request line and one reply line, and the ways the process ends.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "server/daemon_route.hpp"
#include "engine/memory_engine.hpp"
#include "platform/daemon_client.hpp"
#include "platform/ipc.hpp"

namespace talvoreen::daemon {

inline constexpr int kListenBacklog = 16;
// The longest request line taken, its line break not counted (read in pieces of at most
// kReadChunk, so at most a piece beyond it is held before a longer one is refused).
using daemon_client::kMaxRequestBytes;
inline constexpr size_t kReadChunk = 65'536;
// What is read and dropped, at most, after a request cut at kMaxRequestBytes.
inline constexpr size_t kMaxDrainBytes = 16 * kMaxRequestBytes;
// Each piece of a request, and the reply of every op but "ask", within this many seconds.
inline constexpr double kConnTimeout = 2.0;

// Runs the daemon on the calling thread: builds the engine, opens the endpoint, makes the model
// servers die with the process, takes SIGTERM and SIGINT on a thread of their own, starts the
// background threads, writes "listening on <path>" and accepts connections. Returns only when
// accepting fails for good; a start-up failure throws. Every thread it starts is detached and
// none keeps the process alive.
void serve(const std::string& sock_path, const std::optional<std::string>& models_dir);

using Dispatch = std::function<Json(MemoryEngine&, const Request&)>;

// Serves one connection: reads the request line, dispatches it, writes the reply line and closes.
// For "ask" a watcher sets the request's cancel event when the client hangs up. Never throws.
// `read_timeout` bounds each wait for the client's bytes.
void _handle_conn(ipc::Socket conn, MemoryEngine& engine, const Dispatch& dispatch = route,
                  double read_timeout = kConnTimeout);

// Reads from `fd` until its end (the client closed or half-closed) or a failure, then sets `ev`.
// Shutting the socket down wakes it, which the connection handler does before it closes.
void _watch_disconnect(int fd, const std::shared_ptr<CancelEvent>& ev);

// The request map of a request line: UTF-8, JSON, an object; blank is {}. `cut` tells that the
// line was longer than kMaxRequestBytes, which is refused. Throws with a message for the client
// otherwise.
Json _decode_request(const std::string& bytes, bool cut);

// The reply line of a reply map, a number that is not finite written as null. A reply that cannot
// be encoded (a text in it that is not UTF-8, such as a file name) becomes an error reply naming
// why: a client always learns how its request ended. Never throws.
std::string _reply_line(const Json& reply);

// The program: the endpoint from TALVOREEN_MEMORY_SOCK, else the first argument, and the models
// directory from TALVOREEN_MEMORY_MODELS. "--help" prints the usage line and returns 0; any other
// first argument that starts with "-", or no endpoint at all, returns 2 with the usage line on
// stderr. Otherwise it ends the process itself: status 0 once `serve` returns, 1 when starting
// fails.
int daemon_main(int argc, char** argv);

}  // namespace talvoreen::daemon
