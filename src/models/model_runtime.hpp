#pragma once
// Local model servers: starting them as child processes, probing and stopping them, and the
// completion, embedding and rerank calls made to a running server.
#include <atomic>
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
// Each operation is atomic; the lock is never held across a process operation or a sleep.
class SpawnedProcs {
 public:
  using Handle = std::shared_ptr<process::Child>;
  void add(Handle proc);
  std::vector<Handle> snapshot() const;
  // Drops exactly these handles; ones registered since the snapshot was taken stay.
  void remove(const std::vector<Handle>& procs);
  size_t size() const;

 private:
  mutable std::mutex mu_;  // guards procs_
  std::vector<Handle> procs_;
};

// The process-wide registry, shared by every thread that starts servers and by the shutdown path.
extern SpawnedProcs _SPAWNED_PROCS;

// The GPU layer setting: TALVOREEN_LLM_NGL trimmed, else "99" on macOS, else "" (no option).
std::string _gpu_layers(Platform platform);

// The server's command line: binp -m gguf --host 127.0.0.1 --port <port> [-ngl <ngl>] -np 1
// followed by extra_args.
std::vector<std::string> _llm_server_argv(const std::string& binp, const std::string& gguf,
                                          int port, const std::string& ngl,
                                          const std::vector<std::string>& extra_args);

// Starts the model server program `binp` on a free loopback port, registers it and waits until
// it answers "/health". nullopt when the program cannot be started, ends before it is ready, or
// is not ready by the deadline (it is then killed). Throws std::system_error only when no
// loopback port can be reserved.
std::optional<LlmServer> _spawn_llm_server(const std::string& binp, const std::string& gguf,
                                           const std::vector<std::string>& extra_args);
std::optional<LlmServer> _spawn_llm_server(const std::string& binp, const std::string& gguf,
                                           const std::vector<std::string>& extra_args,
                                           Platform platform, const SpawnTimings& timings = {});

// True when GET <url without trailing "/">/health answers 2xx within 1 s. Never fails.
bool _llm_health(std::string_view url);

// Asks every registered server to stop, kills those still running after one shared 3 s grace,
// reaps them and drops them from the registry. Never fails because of a single server.
void kill_spawned_llms();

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
// `timeout` bounds connecting and each wait for data. With `cancel`, setting it abandons the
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

// One vector per element of the reply's "data", in the reply's order and as sent; nullopt on any
// failure (an empty list of texts is sent like any other).
std::optional<std::vector<Embedding>> _llm_embed(const std::string& url,
                                                 const std::vector<std::string>& texts);

using RerankPair = std::pair<std::string, std::string>;  // (query, document)

// Scores of the documents against the first pair's query, scaled so the best is 1.0 and the
// worst 0.0, ordered by the reply's indexes. Empty on any failure, for no pairs, when no document
// scores as relevant (best raw score below -5) or when the scores have no spread.
std::vector<double> _llm_rerank(const std::string& url, const std::vector<RerankPair>& pairs);

// _EMBED_INSTRUCT followed by the text ("" for none).
std::string _e5_query(std::optional<std::string_view> t);
// The text itself ("" for none).
std::string _e5_passage(std::optional<std::string_view> t);

// The logistic function; 0.0 or 1.0 where the exponential overflows.
double _sigmoid(double x);

}  // namespace talvoreen::model_runtime
