#pragma once
// MemoryEngine, the memory daemon's one object with behaviour: its state, its four model roles
// (embedding, rerank, extractor, reader) and the operations that retrieval, ingestion, backfill,
// entry operations, maintenance and the server add to it, each concern in a source file of its own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "daemon/engine_support.hpp"
#include "models/model_runtime.hpp"

namespace talvoreen::daemon {

using model_runtime::CancelEvent;
using model_runtime::LlmServer;

// Texts to vectors, one per text in order; nullopt when the server call fails.
using Embedder = std::function<std::optional<std::vector<model_runtime::Embedding>>(
    const std::vector<std::string>& texts)>;
// (query, text) pairs sharing one query to scores from 0.0 to 1.0, in order; empty when the
// server fails or gives no usable spread.
using Reranker =
    std::function<std::vector<double>(const std::vector<model_runtime::RerankPair>& pairs)>;
// A prompt to the answer text, nullopt when there is none.
using Completer = std::function<std::optional<std::string>(const std::string& prompt)>;

// The model server state of one role. Absent times read as 0.0; `last_use` stays absent until the
// role is first asked for by a call that does more than observe.
struct ModelServerState {
  std::shared_ptr<process::Child> proc;  // the role's own server; null once dead, killed or evicted
  std::optional<std::string> url;        // its base URL, set together with proc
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
  // Starts a model server and waits until it is healthy.
  std::function<std::optional<LlmServer>(const std::string& binp, const std::string& gguf,
                                         const std::vector<std::string>& args)>
      spawn;
  // Runs a task on a new detached thread; throws std::system_error when none can be made.
  std::function<void(std::function<void()>)> start_thread;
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

// Records of the retrieval caches, defined by retrieval.
struct EntriesCacheRecord;
struct MatCacheRecord;
struct GraphCacheRecord;
struct AssocCacheRecord;

class MemoryEngine {
 public:
  // Creates state only: no thread, process, file or network call. `models_dir` when non-empty,
  // else TALVOREEN_MEMORY_MODELS, else "".
  explicit MemoryEngine(std::optional<std::string> models_dir = std::nullopt,
                        EngineSeams seams = {});
  virtual ~MemoryEngine();
  MemoryEngine(const MemoryEngine&) = delete;
  MemoryEngine& operator=(const MemoryEngine&) = delete;

  // Lines kept by the ring of injected memory ids.
  static constexpr int64_t _INJECTED_RING = 20;

  // ---- State and settings (engine_state.cpp) --------------------------------------------------

  const std::string models_dir;
  // Every non-empty request root seen; consolidation works through them.
  LockedSet<std::string> _seen_roots;
  // Transcript windows whose extraction failed in the latest extraction (last writer wins).
  std::atomic<int64_t> _last_extract_failed{0};
  // Power setting the extraction pool is sized by; the backfill of one session switches it.
  std::atomic<PowerKind> _extract_power_kind{PowerKind::memory};
  static const char* power_kind_name(PowerKind kind);

  // The engine clock (`_monotonic` unless a test replaces it).
  double _now() const;

  // ---- Embedding and rerank roles (engine_models.cpp) -----------------------------------------

  // Role name -> state; records are created on first use and never removed.
  LockedMap<std::string, ModelRecordPtr> _models;
  // Held only to decide on a background start and to record its outcome; never across a start,
  // a health check, the gate, an eviction or a wait. Shared with background starts, which may
  // outlive the engine.
  const std::shared_ptr<std::mutex> _models_lock = std::make_shared<std::mutex>();
  // Set by tests (and nothing else): returned unchanged by _ensure_embedder / _ensure_reranker.
  SnapshotSlot<Embedder> _embedder;
  SnapshotSlot<Reranker> _reranker;

  // The embedding / rerank callable of a ready server, or an empty one. Never waits for a start;
  // `observe` only looks.
  Embedder _ensure_embedder(bool observe = false);
  Reranker _ensure_reranker(bool observe = false);
  // A URL to hand out for the role now, starting a server in the background when one is missing.
  std::optional<std::string> _model_url(const std::string& role, const std::string& url_env,
                                        const std::string& gguf_env,
                                        const std::vector<std::string>& args,
                                        bool observe = false);
  // Kills every own embed or rerank server still running; the states stay as they are.
  void _kill_owned_models();
  // The role's state, created empty when missing.
  ModelRecordPtr _model_state(const std::string& role);

  // ---- Extractor role (engine_extractor.cpp) --------------------------------------------------

  // Guards the extractor and reader processes and the extractor's use accounting; held through a
  // synchronous extractor or reader start.
  std::mutex _extractor_lock;
  SnapshotSlot<LlmServer> _extractor;           // own server; stored under _extractor_lock
  std::atomic<double> _extractor_last_use{0.0};  // written under _extractor_lock but for
                                                 // external URLs
  std::atomic<int64_t> _llm_inflight{0};         // changed under _extractor_lock
  // Memory directories changed by extraction, waiting for deferred reflection.
  LockedSet<std::string> _dirty_dirs;

  // The base URL of a usable extractor, starting the own server when `spawn` allows; with
  // `hold` a returned URL counts as one use in flight, which the caller releases.
  std::optional<std::string> _extractor_url(bool spawn, bool hold = false);
  bool _extractor_warm();
  // The own server's arguments for `slots` parallel slots, from the speculative-decoding and seed
  // settings.
  static std::vector<std::string> _extractor_args(int64_t slots);
  // One completion on the extractor, counted in flight while it runs.
  std::optional<std::string> _extractor_complete(const std::string& prompt, bool spawn,
                                                 std::optional<double> timeout = std::nullopt,
                                                 std::optional<int64_t> max_tokens = std::nullopt);
  // Stops an extractor idle for `idle_sec` (after the deferred reflection), or at once when forced.
  void _unload_extractor_if_idle(double idle_sec, bool force = false);
  void _flush_warm_reflection();

  // ---- Admission and eviction (engine_admission.cpp) ------------------------------------------

  // Stops the least recently used idle server that `role` may displace; false when none.
  bool _evict_idle_lru(const std::string& role);
  // Stops the reader once idle for its RAM-dependent span.
  void _unload_models_if_idle();
  // Asks the RAM gate, evicting up to twice; logs each new refusal reason once. True: admitted.
  bool _admit(const std::string& role, const std::string& gguf, ModelRecord& state);
  // The gate's verdict; any failure admits.
  struct GateVerdict {
    bool allowed = true;
    std::string reason;
  };
  GateVerdict _gate_verdict(const std::string& role, const std::string& gguf);

  // ---- Reader and ask (engine_reader.cpp) -----------------------------------------------------

  SnapshotSlot<LlmServer> _reader;  // stored under _extractor_lock
  // NaN until the first use; reads then give the current time.
  std::atomic<double> _reader_last_use{std::numeric_limits<double>::quiet_NaN()};
  // Reader completions in flight: the reader is busy while it is above 0.
  std::atomic<int64_t> _reader_busy{0};
  double reader_last_use();

  // Answers a question with the reader model over a deep retrieval of the project's memory.
  Json ask(const std::string& ws, const std::string& root, const std::string& question,
           const AskOptions& options = {});
  // The running reader's URL, starting it when needed; nullopt when none can be had.
  std::optional<std::string> _reader_url();

  // ---- Loading and candidates, retrieval (engine_retrieval.cpp) -------------------------------
  // has_embedder, has_reranker, _entry_vectors, _current_cached, _load_all, _candidates_for_query,
  // retrieve, retrieve_iter, _deep_followups, the injected ring, uses and the similarity caches.

  LockedMap<std::string, std::shared_ptr<const EntriesCacheRecord>> _entries_cache;
  LockedMap<std::string, std::shared_ptr<const MatCacheRecord>> _matcache;
  LockedMap<std::string, std::shared_ptr<const GraphCacheRecord>> _graph_cache;
  LockedMap<std::string, std::shared_ptr<const AssocCacheRecord>> _assoc_cache;  // at most 16
  LockedMap<std::string, double> _ts_epochs;  // entry id -> epoch seconds, NaN when unreadable

  // The deep-recall context for `query` (text, or a map with "block"); may be empty.
  virtual Json retrieve_iter(const std::string& ws, const std::string& root,
                             const std::string& query, int64_t budget,
                             const std::optional<std::string>& agent, bool force_deep);

  // ---- Ingestion and capture (engine_ingest.cpp) ----------------------------------------------
  // extract, ingest_candidates, _ingest_into, _reconcile_candidates, _extract_transcript,
  // _auto_outcome_feedback, _derive_event_edges, _episodic_recurrence, _anchor_files.

  // ---- Backfill (engine_backfill.cpp) ---------------------------------------------------------
  // backfill_session, backfill_enqueue, backfill_status, backfill_pause, _backfill_worker.

  std::mutex _backfill_mutex;  // guards _backfill_state and _backfill_thread
  Json _backfill_state = Json{{"running", nullptr}, {"queue", Json::array()}, {"pct", 0},
                              {"error", nullptr}, {"stop_sid", nullptr}};
  std::thread _backfill_thread;
  std::atomic<double> _backfill_rate{0.0};  // bytes per second measured here; 0.0: not yet

  // ---- Entry operations (engine_operations.cpp) -----------------------------------------------
  // list_entries, search, remember, remember_batch, pin, forget, erase, feedback, edit_core,
  // stats, all_memory, _resolve_id, _find_dir, and the view forwarders.

  // ---- Maintenance (engine_maintenance.cpp) ---------------------------------------------------
  // consolidate_all, consolidate, _consolidate_dir.

  struct ConsolidateSeen {
    double log_mtime = 0.0;
    double pass_time = 0.0;  // engine clock
  };
  LockedMap<std::string, ConsolidateSeen> _consolidate_seen;

  // Maintains the project memory directory of every seen root and the user memory directory;
  // the summed counts: "scopes", "merged", "pruned", "reinforced", "decayed", "insights".
  virtual Json consolidate_all();

  // Rewrites a directory's core text with one completion on a warm extractor.
  virtual void _reflect_core(const std::string& mem_dir, const std::vector<Json>& cur);
  // May add insight entries from a warm extractor; the count added.
  virtual int64_t _synthesize_insights(const std::string& mem_dir, const std::vector<Json>& cur);

 private:
  EngineSeams seams_;

  // What a background start needs; shared with nothing of the engine but the lock and the state.
  struct BgStart {
    std::shared_ptr<std::mutex> models_lock;
    ModelRecordPtr state;
    std::string role, binp, gguf;
    std::vector<std::string> args;
    std::function<double()> monotonic;
    std::function<std::optional<LlmServer>(const std::string&, const std::string&,
                                           const std::vector<std::string>&)>
        spawn;
  };
  static void _bg(const BgStart& job);
  std::optional<std::string> _own_server_url(const std::string& role, ModelRecord& state,
                                             double now);
  bool _embedder_up();
  // A forced kill that does not wait; a short background wait reaps the process.
  void _kill(const std::shared_ptr<process::Child>& proc);
  std::optional<std::string> _start_extractor(bool hold);
  void _release_extractor();
  std::optional<std::string> _reader_complete(const std::string& url, const std::string& prompt,
                                              const AskOptions& options);
};

}  // namespace talvoreen::daemon
