#include "server/daemon_server.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <tuple>
#include <thread>
#include <utility>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/heap_release.hpp"
#include "common/log.hpp"
#include "common/program_args.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "engine/daemon_constants.hpp"
#include "server/daemon_threads.hpp"
#include "models/model_runtime.hpp"
#include "platform/heap_pages.hpp"
#include "server/cache_warm.hpp"

namespace talvoreen::daemon {

namespace {

constexpr const char* kUsage = "usage: recall_daemon <socket-path>\n";
// What --help prints: the usage line, then what the daemon reads from its environment.
constexpr const char* kHelp =
    "usage: recall_daemon <socket-path>\n"
    "The memory daemon: serves one JSON request a connection on the Unix socket at <socket-path>\n"
    "(its folder is made when missing) and logs to standard error. It stops on SIGTERM, SIGINT,\n"
    "the request {\"op\": \"shutdown\"}, when the process that started it ends (unless\n"
    "TALVOREEN_NO_PARENT_WATCH is set), and when memory is switched off; its model servers end with it.\n"
    "\n"
    "environment:\n"
    "  TALVOREEN_MEMORY_SOCK      the endpoint; wins over <socket-path>\n"
    "  TALVOREEN_DATA_DIR         the data root (else $XDG_DATA_HOME/talvoreen, else\n"
    "                             ~/.local/share/talvoreen): flag files and the user memory\n"
    "  TALVOREEN_NO_PARENT_WATCH  any value: outlive the process that started the daemon\n"
    "  TALVOREEN_RETRIEVE_BUDGET  characters of a memory block (default 6000)\n"
    "  TALVOREEN_MEMORY_DISABLED  any value: memory off (the flag file memory-disabled does the same)\n"
    "\n"
    "models (each a child server of TALVOREEN_LLM_BIN, or a server already running at a URL):\n"
    "  TALVOREEN_LLM_BIN          the model server program (llama.cpp's server command line)\n"
    "  TALVOREEN_EMBED_URL        an embedding server to use, else TALVOREEN_EMBED_GGUF: its model file\n"
    "  TALVOREEN_RERANK_URL       a rerank server to use, else TALVOREEN_RERANK_GGUF: its model file\n"
    "  TALVOREEN_LLM_URL          an extractor server to use, else TALVOREEN_EXTRACTOR_GGUF: its model\n"
    "  TALVOREEN_READER_GGUF      the reader model for ask (else reader/ or reader32/ in\n"
    "                             TALVOREEN_MODELS_ROOT or the models folder TALVOREEN_MEMORY_MODELS)\n"
    "  TALVOREEN_LLM_THREADS      threads of each model server (1 to 1024; default a quarter of the\n"
    "                             processors, at most 4 for the embedder and reranker)\n"
    "  TALVOREEN_LLM_NGL          the servers' -ngl (GPU layers), when set\n"
    "  TALVOREEN_EXTRACT_PARALLEL extraction windows at once (a whole number, default 2)\n"
    "Without an embedder, retrieve and search answer models-offline; without a reader, ask answers\n"
    "reader-model-missing. The daemon downloads no model.\n";
constexpr std::chrono::milliseconds kFirstBackoff{50};
constexpr std::chrono::milliseconds kLastBackoff{1000};

// ---- signals ----

sigset_t shutdown_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Blocked before any thread exists, so every thread inherits the mask and the signals reach only
// the thread that waits for them; the handler then runs in ordinary thread context.
void block_shutdown_signals() {
  const sigset_t set = shutdown_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void take_shutdown_signals(const std::function<void()>& shutdown) {
  const sigset_t set = shutdown_signals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) shutdown();
  }
}

// Stops the model servers while memory is switched off; they may start again later.
void kill_models() {
  try {
    model_runtime::kill_spawned_llms();
  } catch (...) {
  }
}

// Stops the model servers for good: none starts after this, so a request or the warm-keeper
// cannot bring one back while the process ends.
void kill_models_at_exit() {
  try {
    model_runtime::kill_spawned_llms_for_exit();
  } catch (...) {
  }
}

// Kills the model servers, writes the records of retrievals that still wait if their locks are
// free, removes the endpoint and ends the process at once with status 0. Several threads may run
// it together; the first to reach the end ends the process.
std::function<void()> make_shutdown(const std::string& sock_path, MemoryEngine& engine) {
  return [sock_path, &engine] {
    kill_models_at_exit();
    try {
      engine._settle_deferred_records(/*wait=*/false);
    } catch (...) {
    }
    ipc::cleanup(sock_path);
    ::_exit(0);
  };
}

void start_background(const DaemonContext& ctx, pid_t parent_at_start,
                      const heap_release::Activity& requests) {
  MemoryEngine* engine = ctx.engine;
  std::thread([ctx] { _disabled_watch(ctx); }).detach();
  std::thread([engine] { _consolidation_loop(*engine); }).detach();
  std::thread([engine] { _extractor_idle_loop(*engine); }).detach();
  std::thread([engine] { _deferred_records_loop(*engine); }).detach();
  std::thread([ctx] { _warm_retrieval(ctx); }).detach();
  std::thread([ctx] { _embed_in_background(ctx); }).detach();
  std::thread([engine, parent_at_start] { _parent_death_watch(*engine, parent_at_start); })
      .detach();
  std::thread([ctx] { _warm(ctx); }).detach();
  std::thread([&requests] { heap_release::release_after_bursts(requests, sleep_seconds); })
      .detach();
}

// ---- the accept loop ----

// Failures that pass: a signal, a connection that went away before it was taken, and running
// short of descriptors or memory, which the connections being served give back.
bool accept_failure_passes(const ipc::OsError& e) {
  switch (e.code().value()) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

bool accept_failure_waits(const ipc::OsError& e) {
  switch (e.code().value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Waits a little longer each time in a row that the system is short of something.
class Backoff {
 public:
  void wait(std::string_view why) {
    if (delay_ == std::chrono::milliseconds::zero()) {
      log_line(std::string(why) + " \u2014 waiting for connections to finish");
      delay_ = kFirstBackoff;
    } else {
      delay_ = std::min(delay_ * 2, kLastBackoff);
    }
    std::this_thread::sleep_for(delay_);
  }
  void reset() { delay_ = std::chrono::milliseconds::zero(); }

 private:
  std::chrono::milliseconds delay_{0};
};

void serve_pending(ipc::Pending pending, MemoryEngine& engine, heap_release::Activity& requests) {
  const heap_release::Serving serving(requests);
  try {
    if (auto conn = ipc::handshake(std::move(pending))) _handle_conn(std::move(*conn), engine);
  } catch (...) {
    // The connection is closed with its socket; the daemon goes on.
  }
}

void accept_loop(const ipc::Listener& listener, const std::string& sock_path,
                 MemoryEngine& engine, heap_release::Activity& requests) {
  Backoff backoff;
  for (;;) {
    std::optional<ipc::Pending> pending;
    try {
      pending = ipc::accept(listener, sock_path);
    } catch (const ipc::OsError& e) {
      if (accept_failure_passes(e)) continue;
      if (!accept_failure_waits(e)) return;
      backoff.wait(e.what());
      continue;
    }
    if (!pending) continue;
    try {
      std::thread([p = std::move(*pending), &engine, &requests]() mutable {
        serve_pending(std::move(p), engine, requests);
      }).detach();
      backoff.reset();
    } catch (const std::system_error& e) {
      // No thread for it: the connection closes unanswered.
      backoff.wait(std::string("no thread for a connection: ") + e.what());
    }
  }
}

// ---- one connection ----

// Reads until a line break, the end of the client's sending side, or a line past the size cap;
// tells whether the line passed the cap. The cap is on the line's own bytes, its line break not
// counted, so reading goes a byte past it before a line is known to be too long, and a line break
// in the piece that crosses the cap lets no longer line through.
std::pair<std::string, bool> read_request(ipc::Socket& conn) {
  std::string buf;
  size_t line_size = std::string::npos;
  while (line_size == std::string::npos && buf.size() <= kMaxRequestBytes) {
    const std::string chunk = conn.recv(kReadChunk);
    if (chunk.empty()) break;
    if (const size_t nl = chunk.find('\n'); nl != std::string::npos) line_size = buf.size() + nl;
    buf += chunk;
  }
  const bool too_long = std::min(line_size, buf.size()) > kMaxRequestBytes;
  return {std::move(buf), too_long};
}

void send_line(ipc::Socket& conn, const std::string& line) {
  try {
    conn.send_all(line);
  } catch (const std::exception&) {
    // The client has gone or does not read: nothing more to do for it.
  }
}

void send_reply(ipc::Socket& conn, const Json& reply) { send_line(conn, _reply_line(reply)); }

// Reads and drops what a client still sends after its request was cut at the size cap, so that
// closing with unread bytes does not reset the connection and lose the reply on the way. Ends at
// the client's end of stream, a read that times out or fails, or kMaxDrainBytes.
void drain(ipc::Socket& conn) {
  try {
    conn.shutdown_write();
    size_t dropped = 0;
    while (dropped < kMaxDrainBytes) {
      const std::string chunk = conn.recv(kReadChunk);
      if (chunk.empty()) return;
      dropped += chunk.size();
    }
  } catch (const std::exception&) {
    // Timed out or gone: the reply was sent, nothing more to do.
  }
}

bool is_ask(const Json& body) {
  const Json& op = json::get(body, "op");
  return op.is_string() && op.get_ref<const std::string&>() == "ask";
}

}  // namespace

std::string _reply_line(const Json& reply) {
  try {
    // Clients read replies with strict JSON readers, which take no NaN or Infinity.
    return json::render_line(reply, json::Ascii::keep, json::NonFinite::null);
  } catch (const std::exception& e) {
    const std::string why = text::decode_lossy(e.what());
    log_line("reply not encodable: " + why);
    return json::render_line(Json{{"error", "the reply could not be encoded: " + why}});
  }
}

Json _decode_request(const std::string& bytes, bool cut) {
  // Refused whole, even when what was read parses: the client learns the limit, not a symptom.
  if (cut) {
    throw ValueError("the request is longer than " + std::to_string(kMaxRequestBytes) + " bytes");
  }
  if (!text::is_valid_utf8(bytes)) throw DecodeError("the request is not valid UTF-8");
  const std::string stripped = text::strip(bytes);
  if (stripped.empty()) return Json::object();
  std::optional<Json> parsed = json::parse(stripped);
  if (!parsed) throw ValueError("the request is not one JSON value");
  if (!parsed->is_object()) throw TypeError("the request must be a JSON object");
  return std::move(*parsed);
}

void _watch_disconnect(int fd, const std::shared_ptr<CancelEvent>& ev) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ev->store(true);
}

void _handle_conn(ipc::Socket conn, MemoryEngine& engine, const Dispatch& dispatch,
                  double read_timeout) {
  Json reply;
  const auto line = std::make_shared<std::string>();
  std::thread watcher;
  bool cut = false;
  try {
    conn.set_timeout(read_timeout);
    std::string bytes;
    std::tie(bytes, cut) = read_request(conn);
    Request req{_decode_request(bytes, cut), nullptr, line};
    if (is_ask(req.body)) {
      req.cancel = std::make_shared<CancelEvent>(false);
      // An answer may take minutes: the reply waits for it without a time limit.
      conn.set_timeout(std::nullopt);
      watcher = std::thread(_watch_disconnect, conn.fd(), req.cancel);
    }
    reply = dispatch(engine, req);
  } catch (const std::exception& e) {
    reply = Json{{"error", e.what()}};
    line->clear();
  } catch (...) {
    reply = Json{{"error", "unknown error"}};
    line->clear();
  }
  if (line->empty()) {
    send_reply(conn, reply);
  } else {
    send_line(conn, *line);
  }
  if (cut) drain(conn);
  if (watcher.joinable()) {
    // Wakes the watcher's read, so it is done with the descriptor before it is closed.
    ::shutdown(conn.fd(), SHUT_RDWR);
    watcher.join();
  }
  conn.close();
}

void serve(const std::string& sock_path, const std::optional<std::string>& models_dir) {
  const pid_t parent_at_start = ::getppid();
  block_shutdown_signals();
  // Lives as long as the process: connection threads may still use it when `serve` returns.
  auto* engine = new MemoryEngine(models_dir);
  // The same: what connection threads and the heap's releaser count requests in.
  auto* requests = new heap_release::Activity();
  // Marks every model server with this daemon and its endpoint, so the next daemon on the
  // endpoint reaps what this one leaves behind, and nothing else.
  model_runtime::set_owner_scope(ipc::_absolute_form(sock_path));
  const ipc::Listener listener = ipc::listen(sock_path, kListenBacklog);
  std::atexit(kill_models_at_exit);
  std::at_quick_exit(kill_models_at_exit);
  const std::function<void()> shutdown = make_shutdown(sock_path, *engine);
  std::thread([shutdown] { take_shutdown_signals(shutdown); }).detach();
  set_graceful_exit(shutdown);
  start_background(DaemonContext{engine, shutdown, kill_models, sleep_seconds},
                   parent_at_start, *requests);
  install_cache_warmer(*engine);
  // A model role that can never start says so once, by the setting at fault.
  for (const std::string& fault : MemoryEngine::_model_setting_faults()) log_line(fault);
  log_line("listening on " + sock_path);
  accept_loop(listener, sock_path, *engine, *requests);
}

int daemon_main(int argc, char** argv) {
  if (const auto done = program_args::answer_help_or_version(argc, argv, "recall_daemon", kHelp)) {
    return *done;
  }
  // An argument that starts with "-" is an option, never an endpoint path; and one endpoint is
  // all the daemon serves, so a second path is an error rather than silently dropped.
  if (argc > 1 && argv[1][0] == '-') {
    return program_args::refuse("recall_daemon", "unknown option: " + std::string(argv[1]));
  }
  if (argc > 2) {
    return program_args::refuse("recall_daemon", "unexpected argument: " + std::string(argv[2]));
  }
  // Started again for the heap only once the arguments are known to be good.
  heap_pages::start_with_huge_pages(argv);
  process::ignore_sigpipe();
  // A mark inherited from whoever started the daemon is no mark of its own; its servers get
  // theirs at their start. Unset before any thread exists.
  ::unsetenv(std::string(model_runtime::kOwnerVar).c_str());
  std::string sock_path = env::value("TALVOREEN_MEMORY_SOCK").value_or("");
  if (sock_path.empty() && argc > 1) sock_path = argv[1];
  if (sock_path.empty()) {
    log_raw(kUsage);
    return 2;
  }
  int status = 0;
  try {
    EXTRACT_PARALLEL();  // a bad value stops the start here, not in the first extraction
    serve(sock_path, env::raw("TALVOREEN_MEMORY_MODELS"));
  } catch (const std::exception& e) {
    log_line(e.what());
    status = 1;
  }
  // Without static destructors: detached threads may still be running.
  std::quick_exit(status);
}

}  // namespace talvoreen::daemon
