#pragma once
// Local model servers: starting them as child processes, probing and stopping them, and the
// completion, embedding and rerank calls made to a running server.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/platform.hpp"
#include "common/process.hpp"

namespace talvoreen::model_runtime {

// ---- server processes ------------------------------------------------------------------------

// Server options that differ between systems take the platform as a parameter.
using talvoreen::Platform;

// A ready model server: its process and its base URL "http://127.0.0.1:<port>" (no trailing "/").
struct LlmServer {
  std::shared_ptr<process::Child> proc;
  std::string url;
};

// How long a start waits for the server to answer its health endpoint.
struct SpawnTimings {
  double ready_timeout = 120.0;  // seconds from the start to the deadline
  double poll_interval = 0.5;    // pause between two health probes
};

// Every server process started since the registry was last emptied, in the order of starting.
// Each operation is atomic; the lock is never held across a process operation or a sleep. Once
// closed (the process is ending) it refuses new starts for good.
class SpawnedProcs {
 public:
  using Handle = std::shared_ptr<process::Child>;
  void add(Handle proc);
  // Reserves the start of one process: false once the registry is closed. Every reservation is
  // ended by end_start, with the started process or without one.
  bool begin_start();
  void end_start(Handle proc);
  // Refuses every later start and waits (up to `seconds`) for the starts under way to register.
  void close(double seconds = 10.0);
  bool closed() const;
  void _reopen();  // tests only
  std::vector<Handle> snapshot() const;
  // Drops exactly these handles; ones registered since the snapshot was taken stay.
  void remove(const std::vector<Handle>& procs);
  // Drops the handles of processes that have ended (reaping them), so that what each holds, its
  // descriptors among them, goes with it; every new start does it.
  void prune();
  size_t size() const;

 private:
  mutable std::mutex mu_;  // guards procs_, starting_ and closed_
  std::vector<Handle> procs_;
  int starting_ = 0;
  bool closed_ = false;
};

// The process-wide registry, shared by every thread that starts servers and by the shutdown path.
extern SpawnedProcs _SPAWNED_PROCS;

// ---- ownership marks -------------------------------------------------------------------------

// Every server carries in its environment, under this name, the identity of the process that
// started it and the scope that process serves (the daemon's endpoint), so a later daemon of the
// same scope can find the servers an ended daemon left behind, whatever their program is called.
inline constexpr std::string_view kOwnerVar = "TALVOREEN_LLM_OWNER";

struct Owner {
  int64_t pid = 0;
  std::string started;  // job_control::running_since(pid); "" where the system does not tell
  std::string scope;    // "" for a process that serves no endpoint
  bool operator==(const Owner&) const = default;
};
// "<pid> <started> <scope>"; the scope is the rest of the text and may hold spaces.
std::string render_owner(const Owner& owner);
std::optional<Owner> parse_owner(std::string_view mark);
// Sets the scope this process's servers are marked with from now on. The daemon sets its
// endpoint before it starts any server; until then the scope is "".
void set_owner_scope(std::string scope);
// This process's identity with the current scope.
Owner this_owner();
// Whether the owner a mark names still runs: its pid is alive and started when the mark says.
bool owner_alive(const Owner& owner);

// The GPU layer setting: TALVOREEN_LLM_NGL trimmed, else "99" on macOS, else "" (no option).
std::string _gpu_layers(Platform platform);

// Processors this process may run on (its affinity mask), at least 1.
unsigned available_cores();
// Threads of a role's server when `cores` processors are shared by the four roles: a quarter of
// them each (at least 1), so that all four servers running at once fit the machine; the embedding
// and rerank servers, which answer short requests on the prompt's path, take at most 4.
int64_t _server_threads(std::string_view role, unsigned cores);
// The thread option of a role's server, "-t" and its count: TALVOREEN_LLM_THREADS when it is a
// whole number from 1 to 1024, else _server_threads(role, available_cores()).
std::vector<std::string> _thread_args(std::string_view role);

// The server's command line: binp -m gguf --host 127.0.0.1 --port <port> [-ngl <ngl>] -np 1
// followed by extra_args.
std::vector<std::string> _llm_server_argv(const std::string& binp, const std::string& gguf,
                                          int port, const std::string& ngl,
                                          const std::vector<std::string>& extra_args);

// What a start gave: a ready server, or why there is none.
struct SpawnOutcome {
  std::optional<LlmServer> server;
  // For the log when there is no server: how the process ended ("exit status 1"), or that it
  // could not be started or missed its deadline, then the last lines of its standard error.
  // Empty with a server, and for a start refused because the process is ending.
  std::string failure;
};

// Starts the model server program `binp` on a free loopback port, marked with this_owner(),
// registers it and waits until it answers "/health". No server when the program cannot be
// started, ends before it is ready, or is not ready by the deadline (it is then killed), and
// none once the registry is closed. Throws std::system_error only when no loopback port can be
// reserved.
SpawnOutcome _start_llm_server(const std::string& binp, const std::string& gguf,
                               const std::vector<std::string>& extra_args, Platform platform,
                               const SpawnTimings& timings = {});
// The server of _start_llm_server, or nullopt.
std::optional<LlmServer> _spawn_llm_server(const std::string& binp, const std::string& gguf,
                                           const std::vector<std::string>& extra_args);
std::optional<LlmServer> _spawn_llm_server(const std::string& binp, const std::string& gguf,
                                           const std::vector<std::string>& extra_args,
                                           Platform platform, const SpawnTimings& timings = {});

// True when GET <url without trailing "/">/health answers 2xx within 1 s. Never fails.
bool _llm_health(std::string_view url);

// How long stopping servers waits for them after asking: one grace shared by all of them.
struct StopTimings {
  double grace = 3.0;
  // The clock the grace is measured on (a test's may jump); empty: the monotonic clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Asks every registered server to stop, kills those still running after one shared 3 s grace,
// reaps them and drops them from the registry. Never fails because of a single server.
void kill_spawned_llms();
void kill_spawned_llms(const StopTimings& timings);
// For a process that is ending: closes the registry, so no server starts any more, then stops
// every registered server as kill_spawned_llms does, looking again until none is left.
void kill_spawned_llms_for_exit(const StopTimings& timings = {});

// ---- calls to a running server ---------------------------------------------------------------

// Set by the caller (from any thread) to abandon a completion.
using CancelEvent = std::atomic<bool>;

// Put in front of every query text to embed.
inline constexpr std::string_view _EMBED_INSTRUCT =
    "Instruct: Retrieve memory relevant to the request\nQuery: ";

// The chat completion body for one user prompt; `seed` from TALVOREEN_EXTRACT_SEED when set.
// Throws ValueError when that variable holds no decimal integer.
Json _completion_body(const std::string& prompt, int64_t max_tokens);

// The completion text of one prompt, unchanged, or nullopt on any failure of the exchange.
// `timeout` bounds connecting and each wait for data, and twice it the whole call. With `cancel`, setting it abandons the
// call within a fraction of a second. Throws ValueError for a bad TALVOREEN_EXTRACT_SEED and
// DecodeError for a prompt that is not UTF-8, both before anything is sent.
std::optional<std::string> _llm_complete(const std::string& url, const std::string& prompt,
                                         double timeout = 30.0, int64_t max_tokens = 800,
                                         const CancelEvent* cancel = nullptr);

// POSTs a completion body to <url>/v1/chat/completions, giving up when `cancel` is set (at once,
// without connecting, when it already is). nullopt on cancel or any failure.
std::optional<std::string> _llm_complete_cancellable(const std::string& url, const Json& body,
                                                     double timeout, const CancelEvent& cancel);

using Embedding = std::vector<double>;

// Why an embedding or rerank call failed: the reply's HTTP status (0 when no reply came) and the
// message of its error body, else the transport's or the reader's complaint.
struct CallFailure {
  long status = 0;
  std::string message;
  std::string type;  // the error body's "type", when it has one
  bool timed_out = false;  // no answer came within the call's time limit
  // The server refused an input longer than its context or batch.
  bool too_large() const;
  std::string describe() const;
};

// A completion's text, or why there is none: a caller can tell a prompt the server refused as
// longer than its context, which asking again unchanged never mends, from any other failure.
struct CompletionOutcome {
  std::optional<std::string> text;
  std::optional<CallFailure> failure;  // set exactly when `text` is not
};

// _llm_complete without a cancel, with the failure kept; throws as _llm_complete does.
CompletionOutcome _complete_call(const std::string& url, const std::string& prompt,
                                 double timeout = 30.0, int64_t max_tokens = 800);

struct EmbedOutcome {
  std::optional<std::vector<Embedding>> vectors;
  std::optional<CallFailure> failure;  // set exactly when `vectors` is not
};

// What bounds one embedding or rerank call: connecting and each wait for data (`each`), and the
// whole call (`total`), so that a server that sends a byte now and then does not hold its caller,
// nor the lane the call keeps, for good.
struct CallLimits {
  double each = 15.0;
  double total = 60.0;
};

// One vector per element of the reply's "data", in the reply's order and as sent, or why there
// are none (an empty list of texts is sent like any other).
EmbedOutcome _embed_call(const std::string& url, const std::vector<std::string>& texts,
                         const CallLimits& limits = {});
// _embed_call's vectors: nullopt on any failure.
std::optional<std::vector<Embedding>> _llm_embed(const std::string& url,
                                                 const std::vector<std::string>& texts);

using RerankPair = std::pair<std::string, std::string>;  // (query, document)

struct RerankOutcome {
  std::vector<double> scores;
  std::optional<CallFailure> failure;  // unset also when the reply gave no usable spread
};

// Scores of the documents against the first pair's query, scaled so the best is 1.0 and the
// worst 0.0, ordered by the reply's indexes. No scores for no pairs, when no document scores as
// relevant (best raw score below -5) or when the scores have no spread; none, and why, on a
// failure.
RerankOutcome _rerank_call(const std::string& url, const std::vector<RerankPair>& pairs,
                           const CallLimits& limits = {});
// _rerank_call's scores: empty on any failure.
std::vector<double> _llm_rerank(const std::string& url, const std::vector<RerankPair>& pairs);

// _EMBED_INSTRUCT followed by the text ("" for none).
std::string _e5_query(std::optional<std::string_view> t);
// The text itself ("" for none).
std::string _e5_passage(std::optional<std::string_view> t);

// The logistic function; 0.0 or 1.0 where the exponential overflows.
double _sigmoid(double x);

}  // namespace talvoreen::model_runtime
