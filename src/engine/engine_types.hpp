#pragma once
// The records the engine keeps of its model servers and the arguments its operations take:
// a server's activity and state, the engine's seams to the machine, a failed start, an entry that
// misses its vector, and the options of ask, search, remember and an ingestion.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "engine/embed_lane.hpp"
#include "models/model_runtime.hpp"

namespace talvoreen::daemon {

using model_runtime::CancelEvent;
using model_runtime::LlmServer;

// A prompt to the answer text, nullopt when there is none.
using Completer = std::function<std::optional<std::string>(const std::string& prompt)>;

// How one own server process has been answering the daemon's requests, by the engine clock. A
// server on a saturated machine can miss a short health check while it answers every request;
// only one that answers neither is wedged.
class ServerActivity {
 public:
  explicit ServerActivity(double ready_at) : answered_at_(ready_at) {}
  // A request is sent to the server; `ended` follows it, answered or not.
  void began(double now);
  void ended(double now, bool answered);
  // The server answered a health check.
  void checked(double now);
  // Until when its last answer vouches for it: `span` after that answer.
  double answered_until(double span) const;
  // It is on requests, the first of them sent since its last answer less than `span` ago.
  bool answering(double now, double span) const;
  int64_t in_flight() const;

 private:
  mutable std::mutex mu_;  // guards the fields below
  double answered_at_;     // its last answer (its readiness, until a request is answered)
  std::optional<double> waiting_since_;  // the first request sent since then
  int64_t in_flight_ = 0;
};

// The model server state of one role. Absent times read as 0.0; `last_use` stays absent until the
// role is first asked for by a call that does more than observe.
struct ModelServerState {
  std::shared_ptr<process::Child> proc;  // the role's own server; null once dead, killed or evicted
  std::optional<std::string> url;        // its base URL, set together with proc
  std::shared_ptr<ServerActivity> activity;  // the own server's answers, set together with proc
  bool ok = false;                       // the external URL answered its last health check
  std::optional<double> last_use;
  std::optional<double> hnext;  // next health check of the own server
  std::optional<double> next;   // no start before this (or next check of the external URL)
  bool loading = false;         // a background start runs
  std::optional<std::string> gate_reason;  // refusal reason last logged; "" after an admission
};

// One role's state, shared with its background start. Each read or write is one short critical
// section of its own; `_models_lock` alone makes a decision over several fields.
class ModelRecord {
 public:
  ModelServerState get() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  template <class F>
  auto update(F&& change) {
    std::lock_guard lock(mu_);
    return change(state_);
  }

 private:
  mutable std::mutex mu_;  // guards state_ for the span of one access
  ModelServerState state_;
};
using ModelRecordPtr = std::shared_ptr<ModelRecord>;

// Facilities the engine reaches the machine through; tests replace them. Empty members take the
// real ones.
struct EngineSeams {
  std::function<double()> monotonic;      // the engine clock, seconds
  std::function<void(double)> sleep;      // the pause between evictions
  // The RAM gate's verdict for a role and a model file size; may throw.
  std::function<Json(const std::string& role, int64_t model_bytes)> role_allowed;
  // The reader's idle spans ({"reader": seconds}); may throw.
  std::function<Json()> idle_spans;
  // Starts a model server and waits until it is healthy; without one, why not.
  std::function<model_runtime::SpawnOutcome(const std::string& binp, const std::string& gguf,
                                            const std::vector<std::string>& args)>
      spawn;
  // Runs a task on a new detached thread; throws std::system_error when none can be made.
  std::function<void(std::function<void()>)> start_thread;
};

// A failed start of a role started on demand (extractor, reader): no new start before `until`
// (engine clock) while the program and model file are still the ones that failed.
struct FailedStart {
  double until = 0.0;
  std::string binp, gguf;
  std::string failure;  // why, as the failed-start line gave it
};

// An entry without a stored vector: the text to embed, and where its vector is stored.
struct MissingVector {
  std::string id;
  std::string dir;  // "" for an entry without a directory: never stored
  std::string passage;
};

// Which power setting sizes the extraction worker pool.
enum class PowerKind { memory, backfill };

// The arguments of `ask` besides the workspace, root and question.
struct AskOptions {
  int64_t budget = 2500;           // retrieval budget in characters
  Completer complete;              // replaces the reader server when set
  std::optional<std::string> framing;  // empty or none: the default framing
  int64_t max_tokens = 800;
  bool include_context = false;    // add "context" to a successful reply
  const CancelEvent* cancel = nullptr;  // set by another thread when the client hangs up
};

// Filters of `search`, each applied only when set and non-empty.
struct SearchFilters {
  std::optional<std::string> kind{};      // the entry's type ("semantic" when it has none)
  std::vector<std::string> tags{};        // any of them, case-folded
  std::optional<std::string> polarity{};  // exactly
  std::optional<std::string> scope{};     // a source label; "channel" and "project" mean "self"
  std::optional<std::string> file{};      // matched against the entry's anchored files
};

// One fact an agent states, as `remember` takes it.
struct RememberArgs {
  std::string text;
  std::string kind = "semantic";
  Json tags = nullptr;  // a list, or null
  std::string scope = "channel";
  double salience = 0.7;
  bool pinned = false;
  Json source = "agent-tool";  // recorded in the provenance unchanged
  std::optional<std::string> polarity{}, why{}, detail{}, subject{}, command{}, model{};
  Json relations = nullptr;  // a list of {"src", "rel", "dst"} maps, or null
};

// A memory directory held by one writer (MemoryEngine::_hold_for_writing), released with it.
struct DirWriteHold {
  std::shared_ptr<std::mutex> lock;    // the directory's "write" lock, kept alive while held
  std::unique_lock<std::mutex> held;
  std::optional<files::Folder> folder;  // the folder, its advisory lock held, when it could be had
};

// How an ingestion records what it added, beyond its stats, and how it is paced.
struct IngestRecord {
  bool co_retrieval = true;  // the entries added are recorded as one co-retrieval group
  std::vector<std::string>* ids = nullptr;  // filled per candidate: the id it added, or ""
  // Per candidate, when given: whether the entry it adds is pinned (an agent asked for it), set in
  // the entry line itself, so that no writer between sees it unpinned.
  const std::vector<bool>* pinned = nullptr;
  // The candidates' turns at the embedding lane: `write` for a write a client waits on (remember),
  // which takes its turns right after the prompts' queries rather than behind other requests' work.
  EmbedPriority priority = EmbedPriority::request;
  // When the request began (engine clock): its writes end about _WRITE_SECONDS after; none: when
  // the ingestion began.
  std::optional<double> began{};
};

}  // namespace talvoreen::daemon
