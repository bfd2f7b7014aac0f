#pragma once
// MemoryEngine, the memory daemon's one object with behaviour: its state, its four model roles
// (embedding, rerank, extractor, reader) and the operations that retrieval, ingestion, backfill,
// entry operations, maintenance and the server add to it, each concern in a source file of its own.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/clock.hpp"
#include "common/grouped_writer.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "engine/embed_lane.hpp"
#include "engine/entry_words.hpp"
#include "engine/engine_support.hpp"
#include "engine/ask_options.hpp"
#include "engine/daemon_settings.hpp"
#include "engine/engine_seams.hpp"
#include "engine/ingest_record.hpp"
#include "engine/memory_op_args.hpp"
#include "engine/missing_vector.hpp"
#include "engine/model_records.hpp"
#include "engine/rerank_gate.hpp"
#include "engine/entry_positions.hpp"
#include "engine/lexical_index.hpp"
#include "engine/retrieval_types.hpp"
#include "store/embedding_shelf.hpp"
#include "models/model_runtime.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon {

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
  // An embedder has been handed out since the engine was made: one missing now is restarting, or
  // busy starting again, rather than absent.
  std::atomic<bool> _embedder_was_up{false};
  // No embedder now, and none since the engine was made: a retrieval or a search answers that the
  // models are offline. (While one that was up starts again, they answer without ranking by
  // meaning.) Starts the embedder in the background when it is missing.
  bool _embedder_missing();
  // The embedding / rerank callable of a ready server, or an empty one. Never waits for a start;
  // `observe` only looks. The embedding callable sends its texts through the lane at `priority`.
  Embedder _ensure_embedder(bool observe = false, EmbedPriority priority = EmbedPriority::request);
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
  // Seconds a role waits after a failed start before it is started again.
  static constexpr double _FAILED_START_BACKOFF = 120.0;
  // One line per role whose model settings keep its server from ever starting (no server program,
  // a program or model file that is not there); the daemon writes them at start.
  static std::vector<std::string> _model_setting_faults();
  // Why the program TALVOREEN_LLM_BIN names cannot be started (unset, missing, not executable);
  // nullopt when it can.
  static std::optional<std::string> _llm_bin_fault();

  // ---- Extractor role (engine_extractor.cpp) --------------------------------------------------

  // Guards the extractor and reader processes and the extractor's use accounting; held through a
  // synchronous extractor or reader start.
  std::mutex _extractor_lock;
  SnapshotSlot<LlmServer> _extractor;           // own server; stored under _extractor_lock
  std::atomic<double> _extractor_last_use{0.0};  // written under _extractor_lock but for
                                                 // external URLs
  std::atomic<int64_t> _llm_inflight{0};         // changed under _extractor_lock
  std::optional<FailedStart> _extractor_failed;  // the last failed start; under _extractor_lock
  // Memory directories changed by extraction, waiting for deferred reflection.
  LockedSet<std::string> _dirty_dirs;

  // The base URL of a usable extractor, starting the own server when `spawn` allows; with
  // `hold` a returned URL counts as one use in flight, which the caller releases.
  std::optional<std::string> _extractor_url(bool spawn, bool hold = false);
  // Whether an extractor is set up: an external URL, a server of its own running, or a server
  // program and model file that are there.
  bool _extractor_set_up();
  // The lines that say a turn was not extracted, each at most once a minute: no extractor is set
  // up, the one set up could not be had, it failed windows, or a captured turn stays uncovered.
  LogEvery _no_extractor_said{_LOG_EVERY_SECONDS, [this] { return _now(); }};
  LogEvery _extractor_unavailable_said{_LOG_EVERY_SECONDS, [this] { return _now(); }};
  LogEvery _extraction_failed_said{_LOG_EVERY_SECONDS, [this] { return _now(); }};
  LogEvery _live_not_covered_said{_LOG_EVERY_SECONDS, [this] { return _now(); }};
  bool _extractor_warm();
  // The own server's arguments for `slots` parallel slots, from the speculative-decoding and seed
  // settings.
  static std::vector<std::string> _extractor_args(int64_t slots);
  // One completion on the extractor, counted in flight while it runs.
  std::optional<std::string> _extractor_complete(const std::string& prompt, bool spawn,
                                                 std::optional<double> timeout = std::nullopt,
                                                 std::optional<int64_t> max_tokens = std::nullopt);
  // The same completion with why it failed, when it did.
  model_runtime::CompletionOutcome _extractor_call(const std::string& prompt, bool spawn,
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
  std::optional<FailedStart> _reader_failed;  // the last failed start; under _extractor_lock
  double reader_last_use();

  // Answers a question with the reader model over a deep retrieval of the project's memory.
  Json ask(const std::string& ws, const std::string& root, const std::string& question,
           const AskOptions& options = {});
  // The running reader's URL, starting it when needed; nullopt when none can be had. With
  // `failure`, why a reader whose program and model file are there has no server (a refused or
  // failed start, a start within the back-off after one, or the daemon shutting down); it stays
  // "" when the program or the model file is missing.
  std::optional<std::string> _reader_url(std::string* failure = nullptr);

  // ---- Loading and candidates (engine_loading.cpp, engine_candidates.cpp) ---------------------
  // Caches are keyed by the identity of the files they were read from; each holds immutable
  // records behind shared pointers, looked up and stored under the map's own short lock.

  // Memory directory -> its current entries, telling their directory and scope (entry_origin).
  LockedMap<std::string, std::shared_ptr<const EntriesCacheRecord>> _entries_cache;
  // The sources' directories joined by "\n" -> the joined entries of several directories.
  LockedMap<std::string, std::shared_ptr<const JoinedCacheRecord>> _joined_cache;
  // Memory directory -> the text of its core.md.
  LockedMap<std::string, std::shared_ptr<const CoreCacheRecord>> _core_cache;
  // The first entry of a list given to _entry_vectors -> its vectors, all found stored.
  KeptByList<VectorsRecord> _vector_maps;

  // Whether the embedding / rerank callable is there; without `observe` a missing server starts
  // loading in the background. Asked without `observe` by the dispatcher before a retrieval or a
  // search uses the embedder.
  bool has_embedder(bool observe = false);
  bool has_reranker(bool observe = false);
  // Whether a start of the engine's own embedding server runs now.
  bool embedder_starting();
  // Whether an embedder is set up: an external URL, or a server program and model file that are
  // there (or one a test gave).
  bool _embedder_set_up();
  // The program (TALVOREEN_LLM_BIN) and model file (named by `gguf_env`) of a role's own server,
  // when both are set and there.
  struct OwnServerFiles {
    std::string binp, gguf;
  };
  static std::optional<OwnServerFiles> _own_server_files(std::string_view gguf_env);
  // Loads what a retrieval of the project reads before its first model call: the entries, their
  // id positions and word index, their stored vectors and the vector matrices. Calls no model and
  // writes nothing; meant for the time the embedding server takes to start, so that the first
  // retrieval after it does not wait for these.
  void warm_retrieval(const std::string& ws, const std::string& root,
                      const std::optional<std::string>& agent);
  // The reader reference every engine read uses: "project", whatever the arguments.
  static std::string _reader_ref(const std::string& root, const std::string& ws,
                                 const std::optional<std::string>& agent);
  // The current entries of memory directory `d` under the label `scope` (entry_dir, entry_scope);
  // the same list while its log is unchanged.
  fact_vault::EntryListPtr _current_cached(const std::string& scope, const std::string& d);
  // The same list with every entry of the same read of the log, current or not, as the store's
  // loader gives them; `all` is null when the log could not be read.
  LogView _log_cached(const std::string& scope, const std::string& d);
  // The entries of every source of `reader_ref` in source order, and their core texts joined by a
  // blank line. `fresh` reads past the caches without filling them.
  LoadedMemory _load_all(const std::string& root, const std::string& reader_ref,
                         bool fresh = false);
  // A vector for every entry whose vector is stored or can be computed within `seconds`; computed
  // ones are appended to the store of the entry's directory. With `dim`, stored vectors of another
  // length count as missing (the embedding model changed).
  embedding_shelf::VectorMap _entry_vectors(const Embedder& embedder, const fact_vault::EntryList& entries,
                                            size_t dim = 0, double seconds = _EMBED_MISSING_SECONDS);
  // The same, shared: while the entries are the same and their stores unchanged, the same map.
  std::shared_ptr<const embedding_shelf::VectorMap> _entry_vectors_shared(
      const Embedder& embedder, const fact_vault::EntryList& entries, size_t dim = 0,
      double seconds = _EMBED_MISSING_SECONDS);
  // The same vectors for a caller that looks them up by id: the map may hold vectors of other
  // entries too, in any order, so that a store's own map serves a list that is not all of it.
  // `seconds` bounds the time spent on missing vectors.
  std::shared_ptr<const embedding_shelf::VectorMap> _stored_vectors(
      const Embedder& embedder, const fact_vault::EntryList& entries, size_t dim = 0,
      double seconds = _EMBED_MISSING_SECONDS);
  // A text to embed, or a (query, document) pair to rerank, cut to what the servers accept (by
  // default; `tokens` asks for less): a server refuses a whole request for one over-long input.
  // Tokens are estimated by script, two ASCII characters to a token and every other character a
  // token of its own (two above the basic plane), so text in Chinese, Japanese or Korean fits too.
  // The embedding and rerank callables cut every text they are given, so callers never do.
  static std::string _cut_for_embedding(const std::string& text);
  static std::string _cut_for_embedding(const std::string& text, size_t tokens);
  static model_runtime::RerankPair _cut_for_rerank(const std::string& query, std::string_view document);
  static model_runtime::RerankPair _cut_for_rerank(const std::string& query, std::string_view document,
                                                   size_t tokens);

  // -- The embedding lane and missing vectors (engine_missing.cpp, embedding_claims.cpp; the
  //    stores' state and a query's embedding: engine_embedding.cpp) --

  // Every batch to the embedding server goes through here, one at a time (set up by the
  // constructor, never replaced).
  std::shared_ptr<EmbedLane> _embed_lane;
  // Every rerank goes through here, one call at a time within its caller's time (set up by the
  // constructor, never replaced).
  std::shared_ptr<RerankGate> _rerank_gate;
  // Embedder time one turn of a plain embedding call takes at most, at the measured speed (at
  // least one text): a query waits behind no more than one such turn.
  static constexpr double _EMBED_TURN_SECONDS = 0.5;
  // The longest a request waits for its query's vector, its turn and the server's answer both; a
  // query the embedder cannot answer in time is answered without one.
  static constexpr double _QUERY_EMBED_SECONDS = 1.0;
  // A retrieval's embedding, its query and the missing vectors it waits for, ends this long after
  // the retrieval began; its rerank, too, ends _RETRIEVAL_MODEL_SECONDS after: the prompt hook's
  // step has 2 s for all of it.
  static constexpr double _RETRIEVAL_EMBED_SECONDS = 1.2;
  static constexpr double _RETRIEVAL_MODEL_SECONDS = 1.5;
  // The query's vector through the lane ahead of other work, when it comes within `seconds`; none
  // otherwise, with a line (at most one a minute) when the embedder was too busy or too slow.
  std::optional<model_runtime::Embedding> _embed_query(const Embedder& embedder, const std::string& text,
                                                       double seconds = _QUERY_EMBED_SECONDS);
  std::atomic<double> _query_late_logged{-std::numeric_limits<double>::infinity()};
  // `embedder` through the lane within `budget`: each call a request's turn, done by the end of
  // the budget or answered without vectors (as a time-out, which refuses no text).
  Embedder _embedder_within(const Embedder& embedder, const Budget& budget);

  // How one _embed_missing call spends the embedder: a request's bounded share, or the daemon's
  // background work, each batch short so that query texts wait little behind it.
  struct EmbedPace {
    double seconds = 1.0;  // the call's time budget
    double batch_seconds = 0.1;  // embedder time one batch may take (at least one text)
    size_t dim = 0;  // a stored vector of another length counts as missing
    std::function<bool()> go_on;  // asked before each batch; false ends the call
    EmbedPriority priority = EmbedPriority::request;
  };
  // What an _embed_missing call did.
  struct MissingDone {
    size_t stored = 0;  // vectors that reached their store
    size_t left = 0;    // entries of the list neither embedded nor found stored
    bool no_server = false;  // a batch got no answer at all (no connection, a time-out)
  };
  // Embeds the missing vectors, in their order, within the pace's budget (what is left waits for
  // a later call or the background), puts each vector into `out` (when given) and appends it to
  // its directory's store. Each batch is claimed when its turn at the lane comes, from the entries
  // no other batch is sending and whose store takes vectors now, and released once sent and
  // stored; an entry found stored meanwhile is taken from the store, and a request's call, its
  // list through, waits within its budget for the batch being sent with entries of it. Batches
  // are sized at their turn to the time left at the measured speed, at most the lane's cap; a
  // batch the server refused is tried again in halves, and a text it refuses alone is given up,
  // with a line, once the server evidently works (or after three tries); a given-up text is not
  // sent again. A batch that got no answer leaves its texts for later; one a request left at the
  // server when its time was up stores its vectors when the answer comes.
  MissingDone _embed_missing(const Embedder& embedder, const std::vector<MissingVector>& missing,
                             embedding_shelf::VectorMap* out, const EmbedPace& pace);
  static constexpr double _EMBED_MISSING_SECONDS = 1.0;
  // Between two lines of one kind about the embedder or a vector store (at most one a minute).
  static constexpr double _LOG_EVERY_SECONDS = 60.0;
  // How long a write (remember, a captured turn, insights) takes in all, from its request's start
  // (IngestRecord::began) to its last line: the embedding of its candidates, turns and answers
  // together, stops _WRITE_RESERVE_SECONDS before, leaving that for the writes; past it the rest
  // are repeats only of the same text (by words when no embedder is set up) and are stored without
  // a vector, which the background makes: a write answers in time whatever the embedder's speed.
  // The reserve leaves the writes room on a busy machine, where preparing a candidate and the
  // writes queued before it take seconds, and keeps a remember's answer well within its time.
  static constexpr double _WRITE_SECONDS = 20.0;
  static constexpr double _WRITE_RESERVE_SECONDS = 8.0;
  static constexpr double _WRITE_EMBED_SECONDS = _WRITE_SECONDS - _WRITE_RESERVE_SECONDS;
  // Vectors of entries that an ingestion added and is storing now, by directory + '\0' + entry id:
  // a writer that holds the directory after it compares those entries by meaning all the same.
  LockedMap<std::string, std::shared_ptr<const model_runtime::Embedding>> _vectors_underway;
  static std::string _underway_key(std::string_view dir, std::string_view id) {
    return std::string(dir) + '\0' + std::string(id);
  }
  // Appends vectors computed for entries of `dir` to its store, each id once and only while the
  // directory's log holds it; false when the store refused them (see _store_refused).
  bool _store_vectors(const std::string& dir, const embedding_shelf::IdVectors& pairs);
  // Guards the four sets below, each of directory + '\0' + entry id.
  std::mutex _embedding_mu;
  std::unordered_set<std::string> _embedding_now;       // in the batch being sent
  std::condition_variable _embedding_released;          // a claim of _embedding_now ended
  std::unordered_set<std::string> _embedding_given_up;  // never sent again
  std::unordered_map<std::string, int> _embedding_refused;  // failures alone, not yet given up
  std::unordered_set<std::string> _embedding_unanswered;  // in a batch that got no answer: last
  // The length of the vectors the embedder gives, once seen (0 before).
  std::atomic<size_t> _embedding_length{0};

  // -- Missing vectors in the background (engine_embedding.cpp) --
  // The daemon's background thread embeds what is missing in the memories it has seen: it waits
  // for a wake (entries added without vectors, vectors a request left, a root seen, the embedder
  // up, a store that refused vectors), takes the lane's turns behind every request's, and waits
  // again once nothing it can embed is left.

  std::mutex _backlog_mu;  // guards _backlog_wakes, _unwritable and _left_said
  std::condition_variable _backlog_woken;
  uint64_t _backlog_wakes = 0;
  // Stores that refused vectors: when each is tried again, the back-off after, and when the
  // refusal was last logged. A store leaves this map when it takes vectors from any writer, or
  // when the background finds its back-off over and nothing of it missing.
  struct Unwritable {
    double retry_at = 0.0;
    double backoff = 0.0;
    double said_at = -std::numeric_limits<double>::infinity();
  };
  std::unordered_map<std::string, Unwritable> _unwritable;
  // When the line saying a request left missing vectors of a store for later was last written,
  // by store (engine clock): at most once a minute each.
  std::unordered_map<std::string, double> _left_said;
  static constexpr double _UNWRITABLE_FIRST_BACKOFF = 5.0;
  static constexpr double _UNWRITABLE_MOST_BACKOFF = 300.0;
  // The store of `dir` took vectors: it is written again by everyone.
  void _store_took(const std::string& dir);
  // The store of `dir` refused vectors: it waits out a back-off (doubled at each refusal) before
  // anyone embeds for it again; the line saying so comes at most once a minute; the background
  // is woken to try it after the back-off.
  void _store_refused(const std::string& dir, const std::string& why);
  // The directories whose store is in its back-off now.
  std::unordered_set<std::string> _stores_refusing();
  // Wakes the background embedding.
  void _want_vectors();
  // The number of wakes so far, after waiting up to `seconds` for one beyond `seen`.
  uint64_t _await_wanted_vectors(uint64_t seen, double seconds);
  // What one round of background embedding found.
  enum class Backlog {
    idle,      // nothing it can embed now: wait for a wake
    more,      // vectors were embedded, or the lane was taken: more may be missing, go on
    starting,  // missing vectors wait for an embedding server that is starting or answers
               // nothing: look again soon
    later,     // what is missing waits for a store that refused an append: _backlog_later()
  };
  // One round over the memories seen (the project memory of each seen root and the user
  // memory): their missing vectors embedded in short batches for at most _BACKLOG_ROUND_SECONDS,
  // each batch only once `go_on` allows it. Uses a running embedder only; skips a store that
  // refused an append until its back-off ends.
  Backlog _embed_backlog(const std::function<bool()>& go_on);
  // Seconds until the first store that refused an append is tried again (infinity: none).
  double _backlog_later();
  static constexpr double _BACKLOG_ROUND_SECONDS = 10.0;
  // Embedder time one missing-vector batch may take, at the measured speed (at least one text).
  static constexpr double _MISSING_BATCH_SECONDS = 0.1;
  // The entries of `entries` whose vector (of length `dim`, when given) is not stored.
  std::vector<MissingVector> _missing_vectors(const fact_vault::EntryList& entries, size_t dim = 0);

  // The ranked, boosted, reranked and diversified candidates for a query.
  Candidates _candidates_for_query(const std::string& ws, const std::string& root,
                                   const std::string& query,
                                   const std::optional<timeutil::DateTime>& now = std::nullopt,
                                   const std::optional<std::string>& agent = std::nullopt);

  // ---- Similarity and ranking (engine_similarity.cpp) -----------------------------------------

  // Memory directory ("" for entries without one) -> its normalised vector matrix.
  LockedMap<std::string, std::shared_ptr<const MatCacheRecord>> _matcache;
  // The first entry of a list given to _bulk_sims -> how that list fell into directory matrices.
  LockedMap<const Json*, std::shared_ptr<const SimLayout>> _sim_layouts;
  // Entry id -> the instant its recency is measured from.
  EpochCache _ts_epochs;
  // The first entry of a list given to _rank_fast -> the list's score terms of its entries alone.
  LockedMap<const Json*, std::shared_ptr<const RankTerms>> _rank_terms;
  // Where the entries' ids sit in the similarity index of the last list ranked.
  SimPositionsSlot _sim_positions;

  // Cosine of each entry's vector with `qv`, clamped below at 0.0, for every entry whose id has a
  // vector in `vecs`: one matrix-vector product per directory. Vectors whose length differs from
  // the query's score 0.0.
  SimMap _bulk_sims(const model_runtime::Embedding& qv, const fact_vault::EntryList& entries,
                    const embedding_shelf::VectorMap& vecs);
  // The entries of `entries` that have no vector in `vecs` (or no id), in order: read off the
  // layout kept for them by _bulk_sims with these vectors and a query of length `dim`, so that the
  // few are found without a look-up of every id; walked for when no such layout is kept.
  fact_vault::EntryList _without_vector(const fact_vault::EntryList& entries,
                                        const embedding_shelf::VectorMap& vecs, size_t dim);
  // The record of the row-normalised matrix of the vectors of `ids` (all of one length, each a
  // key of `vecs`), cached per directory while its embeddings.f32 and the id list stay the same.
  std::shared_ptr<const MatCacheRecord> _dir_matrix(const std::string& d,
                                                    const std::vector<std::string_view>& ids,
                                                    const embedding_shelf::VectorMap& vecs);
  // (entry, hybrid score) for all entries, best first, stable; whole arrays above 255 entries,
  // the same order and scores as scoring::rank_entries. Only the first `keep_best` are selected
  // and returned: the same head as ranking them all.
  scoring::Ranked _rank_fast(const fact_vault::EntryList& entries, const SimMap& semantic_by_id,
                             const std::optional<timeutil::DateTime>& now = std::nullopt,
                             size_t keep_best = SIZE_MAX);
  // Similarity of two texts: by embedding when the embedder is up, else by word overlap.
  double _similarity(const std::string& a, const std::string& b);
  // The position of the first entry of `entries` with the highest similarity in `sims`; SIZE_MAX
  // when none has one. Read by position when `sims` came from _bulk_sims of the same entries.
  size_t _most_similar(const fact_vault::EntryList& entries, const SimMap& sims);

  // ---- Fact graph and co-retrieval (engine_graph.cpp) -----------------------------------------

  // Project root -> the fact graph of its sources.
  LockedMap<std::string, std::shared_ptr<const GraphCacheRecord>> _graph_cache;
  // Path of an assoc.jsonl -> its co-retrieval window; emptied when a 17th path is to be stored.
  LockedMap<std::string, std::shared_ptr<const AssocCacheRecord>> _assoc_cache;

  std::shared_ptr<const GraphCacheRecord> _load_graph_cached(const std::string& root,
                                                             const std::string& reader_ref);
  // The fact ids linked to the graph nodes whose names share a word with the query.
  GraphNeighbours _graph_related_ids(const std::string& root, const std::string& reader_ref,
                                     const std::string& query);
  // The co-retrieval window of one assoc.jsonl; empty (and not cached) when it cannot be
  // examined. A file that only grew is read from where the cached window stopped.
  std::shared_ptr<const fact_vault::AssocWindow> _load_assoc_cached(const std::string& path);
  // Raises the partners of the three best ids by their co-retrieval counts; returns `sims`.
  SimMap& _assoc_boost(const std::string& root, const std::string& reader_ref, SimMap& sims);

  // ---- Retrieval ------------------------------------------------------------------------------
  // retrieve, retrieve_iter, deep_recall, _deep_followups, the injected ring and uses.

  // -- Prompt retrieval (engine_prompt.cpp) --

  // The first entry of a list searched for the query's words -> the words of its texts.
  KeptByList<LexicalIndex> _lexical_index;
  // Roots whose warm_retrieval runs: a retrieval of one waits for it rather than loading the same
  // entries and vectors a second time beside it.
  std::mutex _warm_mu;  // guards _warming
  std::condition_variable _warm_done;
  std::multiset<std::string> _warming;
  void _await_warm(const std::string& root);
  // The word index of the texts of `entries`, kept while the same list comes again.
  std::shared_ptr<const LexicalIndex> _lexical_index_of(const fact_vault::EntryList& entries);

  // The text injected before a prompt: the relevant-activity block (TALVOREEN_EVENT_RECALL "1"),
  // the exact journal digest the query asks for, then the memory block within `budget` code
  // points; "" when nothing is stored. Records the uses and the injection. Evidence that fails is
  // left out; failures of the candidate stage or the assembly reach the caller.
  std::string retrieve(const std::string& ws, const std::string& root, const std::string& query,
                       int64_t budget = fact_vault::DEFAULT_BUDGET,
                       const std::optional<timeutil::DateTime>& now = std::nullopt,
                       const std::optional<std::string>& agent = std::nullopt,
                       const Json& context = nullptr);
  // The query's lower-cased identifiers (a letter or underscore and three or more letters, digits,
  // underscores, dots or slashes), less the stop words.
  static std::set<std::string> _query_tokens(std::string_view query);
  // The query's identifiers that `ctx` does not contain, compared in lower case.
  static std::set<std::string> _missing_query_ids(std::string_view query,
                                                  std::optional<std::string_view> ctx);
  // Journal events are searched only while TALVOREEN_EVENT_RECALL is exactly "1" (read per call).
  static bool _event_recall_on();
  // Events with the same key count as one: step, kind, first 60 characters of command or path.
  static std::string _event_key(const Json& ev);
  // The string ids among an assembled block's ids.
  static std::vector<std::string> _id_texts(const std::vector<Json>& ids);
  // A text field of an entry or event; "" when it is missing or not a text.
  static std::string_view _text_field(const Json& e, std::string_view key);

  // -- Deep retrieval and deep recall (engine_deep.cpp) --

  // The deep context for a question: the prompt block when it already names every identifier of
  // the query (unless forced), else the widened block followed up over at most `max_hops` hops
  // (no journal) or the whole-record views of the journal. Falls back to the prompt block when
  // anything else fails. Text, or (from tests) a map with "block".
  virtual Json retrieve_iter(const std::string& ws, const std::string& root,
                             const std::string& query,
                             int64_t budget = fact_vault::DEFAULT_BUDGET,
                             const std::optional<timeutil::DateTime>& now = std::nullopt,
                             const std::optional<std::string>& agent = std::nullopt,
                             int64_t max_hops = 3, bool force_deep = false);
  // At most three follow-up search queries for a question from the extractor, which sees the
  // first twelve of `top`; empty when it gives none.
  std::vector<std::string> _deep_followups(const std::string& query,
                                           const fact_vault::EntryList& top);
  // One memory block from the question's results pooled with its follow-up queries' results:
  // {"block", "followups", "n"}, or {"error": "models-offline", "unavailable": true}.
  Json deep_recall(const std::string& ws, const std::string& root, const std::string& query,
                   int64_t budget = fact_vault::DEFAULT_BUDGET,
                   const std::optional<std::string>& agent = std::nullopt);
  // The keys of the events and memories one deep retrieval has appended.
  struct DeepKeys {
    std::unordered_set<std::string> events;
    std::unordered_set<std::string> memories;
  };
  std::string _deep_context(const std::string& ws, const std::string& root,
                            const std::string& query, int64_t budget,
                            const timeutil::DateTime& now, const std::optional<std::string>& agent,
                            int64_t max_hops, bool force_deep);
  // Appends what the follow-up queries of one hop find to `context`; false when the hop ends
  // the hops (nothing missing or nothing new).
  bool _deep_hop(const std::string& ws, const std::string& root, const std::string& query,
                 const timeutil::DateTime& now, const std::optional<std::string>& agent,
                 const std::string& mem_dir, DeepKeys& seen, std::string& context);
  // The story, resonance profile, compact block and aggregates; none when the story and the
  // profile are both empty or anything but the aggregates fails.
  std::optional<std::string> _whole_record(const std::string& ws, const std::string& root,
                                           const std::string& query, int64_t budget,
                                           const timeutil::DateTime& now,
                                           const std::optional<std::string>& agent,
                                           const std::string& mem_dir);

  // -- Use and injection records (engine_records.cpp) --

  // Records on their way into the injection rings: (ring path, record). They all queue under
  // one key, so one thread at a time rewrites rings, holding each ring file's advisory lock too,
  // for other processes; it takes every record waiting, so that concurrent retrievals share a
  // rewrite, and each recording returns once a rewrite has taken its record.
  using RingRecord = std::pair<std::string, Json>;
  grouped_writer::GroupedWriter<RingRecord> _injected_queue{
      [this](const std::string&, grouped_writer::Round<RingRecord> round) { _write_rings(round); }};
  // The project's ring of recent injections: injected-recent.jsonl in its memory directory.
  static std::string _injected_path(const std::string& root);
  // Adds a record of the first 16 ids to the ring, which keeps the newest _INJECTED_RING. Writes
  // nothing while the project memory directory does not exist; never fails the caller.
  void _record_injected(const std::string& root, const std::string& ws,
                        const std::vector<std::string>& injected_ids);
  // Adds the records of a round to their rings, one rewrite per ring; never throws.
  void _write_rings(grouped_writer::Round<RingRecord> round);
  // At most 12 distinct ids injected into `ws` within `max_age_min` minutes, newest first.
  std::vector<std::string> _recent_injected(const std::string& root, const std::string& ws,
                                            double max_age_min = 45);
  // One use line per distinct shown id in its entry's `_dir`, and one co-retrieval line per
  // directory that shows two or more; never fails the caller.
  void _record_uses(const fact_vault::EntryList& entries,
                    const std::vector<std::string>& injected_ids);
  // A record of a retrieval (its use and co-retrieval lines, its ring record) is written at once
  // when its file's lock can be had without waiting for another process; otherwise it waits
  // here, by the file it goes to, for the background to write it (_write_deferred_records).
  // Beyond kDeferredRecordsMax waiting, the oldest goes, with one log line. `write` returns
  // whether it is done (written, or failed for good); false when the lock was held.
  static constexpr size_t kDeferredRecordsMax = 4096;
  struct DeferredRecord {
    std::string path;
    std::function<bool()> write;
  };
  std::mutex _deferred_mutex;
  std::deque<DeferredRecord> _deferred_records;  // guarded by _deferred_mutex, oldest first
  void _write_now_or_later(const std::string& path, std::function<bool()> write);
  // Writes the records waiting, each file's in order, waiting for each lock within the usual
  // bound; a file whose lock is still held keeps its records for the next call. Returns how many
  // wait still.
  size_t _write_deferred_records();
  // At the end: writes the records waiting (without `wait`, only those whose lock is free now,
  // waiting for no other process) and drops the rest with one log line.
  void _settle_deferred_records(bool wait);
  // The uses and the injection of one retrieval's block: recorded at once, or, while a
  // HeldRecords of this thread is alive, once it is kept.
  void _record_retrieval(const fact_vault::EntryListPtr& entries, const std::string& root,
                         const std::string& ws, const std::vector<std::string>& injected_ids);
  // Holds back the records of the retrievals this thread makes while it lives, for a caller whose
  // result may serve nobody (an answer the reader model never gave): keep() writes them, and they
  // are dropped otherwise. One at a time per thread.
  class HeldRecords {
   public:
    explicit HeldRecords(MemoryEngine& engine);
    ~HeldRecords();
    HeldRecords(const HeldRecords&) = delete;
    HeldRecords& operator=(const HeldRecords&) = delete;
    void keep();

   private:
    friend class MemoryEngine;
    MemoryEngine& engine_;
    std::vector<std::function<void()>> held_;
  };
  // The first entry of a list whose entries were looked up by id -> where each id sits.
  KeptByList<EntryIdPositions> _entry_id_positions;

  // ---- Views (engine_views.cpp) ---------------------------------------------------------------
  // One entry point per memory view (fact_views): each hands the view this engine and returns its
  // reply unchanged. `revise`, which outcome feedback also calls, is declared with the entry
  // operations.

  Json briefing(const std::string& ws, const std::string& root,
                const std::optional<std::string>& agent = std::nullopt,
                std::optional<int64_t> budget = std::nullopt);
  Json get_entry(const std::string& ws, const std::string& root, const std::string& entry_id);
  Json recap(const std::string& ws, const std::string& root,
             const std::optional<std::string>& since = std::string("7d"),
             const std::optional<std::string>& agent = std::nullopt);
  Json related(const std::string& ws, const std::string& root, const std::string& query,
               int64_t limit = 20, const std::optional<std::string>& agent = std::nullopt);
  Json subject_history(const std::string& ws, const std::string& root,
                       const std::optional<std::string>& subject,
                       const std::optional<std::string>& agent = std::nullopt);
  Json file_brief(const std::string& ws, const std::string& root,
                  const std::optional<std::string>& path,
                  const std::optional<std::string>& agent = std::nullopt);
  Json timeline(const std::string& ws, const std::string& root,
                const std::optional<std::string>& query = std::nullopt,
                const std::optional<std::string>& file = std::nullopt,
                const std::optional<std::string>& since = std::nullopt, int64_t limit = 40,
                const std::optional<std::string>& agent = std::nullopt);

  // ---- Ingestion and capture (engine_ingest.cpp) ----------------------------------------------
  // extract, ingest_candidates, _ingest_into, _reconcile_candidates, _extract_transcript,
  // _auto_outcome_feedback, _derive_event_edges, _episodic_recurrence, _anchor_files.

  // -- End-of-turn capture (engine_capture.cpp) --

  // What a finished turn brings besides its workspace and root.
  struct TurnInput {
    std::string transcript;                        // the turn's text; empty: none
    std::optional<std::vector<Json>> candidates;   // none: extract locally from the transcript
    std::optional<timeutil::DateTime> now;         // the turn's date; none: the present
    std::optional<std::string> goal;               // the user's task, put before the transcript
    Json source_ref = nullptr;                     // the steps the turn covers, for provenance
  };
  // The ingest stats of a capture with "confirmed" added, and the failed windows of this call's
  // own extraction (none when it extracted nothing locally).
  struct Capture {
    Json stats;
    int64_t failed = 0;
    bool no_extractor = false;  // nothing was extracted for want of an extractor set up
    int64_t windows = 0;
    std::vector<int64_t> failed_windows;
    std::vector<int64_t> too_large_windows;  // of failed_windows, those too large for the extractor
  };
  // Turns a finished turn into memory: its tool calls into the journal, its candidates (given,
  // or extracted locally) completed, reconciled and ingested, entity facts linked to the files
  // they name. Candidates are changed in place; `in.candidates` carries the changes afterwards.
  Capture extract(const std::string& ws, const std::string& root, TurnInput& in);
  Capture extract(const std::string& ws, const std::string& root, TurnInput&& in) {
    return extract(ws, root, in);
  }

  // -- Ingestion, event edges and outcome feedback (engine_ingest.cpp, engine_feedback.cpp) --

  // Ingests candidate facts into the memory directory of `scope` ("user": the user's, any other
  // word: the project's) and returns the ingest stats.
  Json ingest_candidates(const std::string& ws, const std::string& root,
                         std::vector<Json>& candidates,
                         const std::optional<timeutil::DateTime>& now = std::nullopt,
                         const std::string& scope = "channel");
  // Turns each candidate into at most one new entry of `mem_dir`: blank and duplicate candidates
  // are skipped, the entry a candidate replaces (by id or by subject) is retired, and the entry
  // is anchored, appended and linked in the fact graph. The candidates' path-like texts are
  // rewritten in place to their stored forms. `now` dates the material (none: the present); a
  // stored fact of the same subject that is newer than it stays current, and the candidate is
  // written as already replaced from that fact's time. Stats: {"added", "superseded",
  // "skipped", "edges"} and "_new_ids" once an entry was added. An entry or retirement line
  // that cannot be written ends the call with std::system_error (lines written before stay).
  // The vector a candidate was compared by is stored with the entry it added, when that entry is
  // current and its text embeds as the candidate's did.
  Json _ingest_into(const std::string& mem_dir, std::vector<Json>& candidates,
                    const std::optional<timeutil::DateTime>& now = std::nullopt,
                    const IngestRecord& record = {});
  // What the ingestions of one directory that take their turn together share: the directory
  // held, one read of its log, and the writes of those before (engine_ingest.cpp).
  struct IngestRound;
  using IngestStep = std::function<void(IngestRound&)>;
  // Ingestions of one directory take their turns together, so that writers that meet there wait
  // for one hold and one read, not one each: whichever finds no round of the directory under way
  // holds it (_hold_for_writing), reads its log once and runs the step of every ingestion
  // waiting, in the order they came; each returns once its step has run, failing alone when it
  // fails. The steps judge and write; their model calls were made before. An ingestion waits for
  // its round no longer than its write's time, and none queues behind fact_vault::
  // kWaitingWritesMost writes of any kind. A round waits for the directory within the earliest
  // time of its items; when that runs out, the items with more than kRoundAgainSeconds left go
  // back to the queue (_round_out_of_time).
  static constexpr double kRoundAgainSeconds = 0.05;
  // The words and same-text keys of stored entries, for the writes that compare by them.
  EntryWordsCache _entry_words;
  grouped_writer::GroupedWriter<IngestStep> _ingest_rounds{
      [this](const std::string& dir, grouped_writer::Round<IngestStep> round) { _ingest_round(dir, round); }};
  void _ingest_round(const std::string& mem_dir, grouped_writer::Round<IngestStep> round);
  void _round_out_of_time(grouped_writer::Round<IngestStep> round, const WriteError& error);
  // Why a write that waited for `mem_dir` behind `ahead` gave up: who holds it now, or the writes
  // of this daemon before it.
  static std::string _waited_text(const std::string& mem_dir, const grouped_writer::Ahead& ahead);
  // Both episodic, and `b` dated more than 2 days from the day of `now` (today when none).
  static bool _episodic_recurrence(const Json& a, const Json& b,
                                   const std::optional<timeutil::DateTime>& now = std::nullopt);
  // Stamps a new entry's files, their fingerprints and the commit (provenance::anchor_files).
  static void _anchor_files(Json& entry, const std::string& mem_dir);
  // Brings the journal-derived edges of the directory's graph in step with its journal, under the
  // graph's write lock; the number of edges appended, 0 after any failure.
  int64_t _derive_event_edges(const std::string& mem_dir);
  // Has the extractor, when it is up already, judge the memories injected into `ws` within the
  // last 45 minutes against the turn's transcript, and applies each verdict to its entry; the
  // number of verdicts applied, 0 when nothing was applied or anything failed.
  int64_t _auto_outcome_feedback(const std::string& ws, const std::string& root,
                                 const std::string& transcript);

  // -- Transcript extraction and repair of failed windows (engine_extraction.cpp) --

  // What one extraction call found: its candidate facts in first-seen order, the number of its
  // windows that got no reply at all or stayed too large for the extractor (0 for an empty text),
  // and which they were. Concurrent extractions each read their own count here;
  // _last_extract_failed only keeps the latest for the status report.
  struct Extraction {
    std::vector<Json> candidates;
    int64_t failed = 0;
    int64_t windows = 0;                  // windows built; 0 for an empty text
    std::vector<int64_t> failed_windows;  // the numbers, from 1, of those that failed
    // Of failed_windows, those the extractor still refused as too large once cut smaller.
    std::vector<int64_t> too_large_windows;
    bool no_extractor = false;  // every window failed for want of an extractor set up
  };
  // Candidate facts from a turn's or a past transcript's text: the newest windows go to the
  // extractor (on a worker pool sized by the power level when there are several), unparseable
  // replies are repaired by halving, and the merged facts are de-duplicated, with copies of the
  // prompt's examples and echoes of transcript lines dropped; a window the extractor refuses as
  // too large is cut into smaller windows. `context_date` (default: now, UTC) dates the
  // conversation for the model. Stores the failure count in _last_extract_failed unless the text
  // is empty or the call fails.
  Extraction _extract_transcript(
      const std::string& transcript,
      const std::optional<timeutil::DateTime>& context_date = std::nullopt);
  // The windows sent for a text: the newest EXTRACT_MAX_WINDOWS, every one after the first headed
  // with the task line and the step number that the windows before it left open.
  static std::vector<std::string> _extract_windows(std::string_view transcript);
  // Normalised keys of the text's non-blank lines, without the speaker before a first colon.
  static std::unordered_set<std::string> _transcript_line_keys(std::string_view transcript);
  // The date preamble and the capture domain's extraction prompt.
  static std::string _extraction_prompt(const std::optional<timeutil::DateTime>& context_date);
  // Replies that parse for the halves of window `w` whose reply did not (a failing half longer
  // than 500 characters is halved again while depth > 1), in text order. Uses a running
  // extractor only.
  std::vector<std::string> _heal(const std::string& prompt, const std::string& w, int depth);

  // -- Candidate reconciliation (engine_reconcile.cpp) --

  // Shows a running extractor each candidate whose nearest current entry of the project is
  // similar (RECONCILE_MIN_SIM up to DUP_SIM_SEMANTIC) beside that entry, in one prompt, and
  // applies its decisions in place: an update makes the candidate supersede the entry, a confirm
  // raises the entry's salience and removes the candidate. Returns the number confirmed; without
  // an embedder, a running extractor, stored entries or a close pair the candidates stay as given.
  int64_t _reconcile_candidates(const std::string& ws, const std::string& root,
                                std::vector<Json>& candidates);

  // ---- Backfill (engine_backfill.cpp) ---------------------------------------------------------
  // backfill_session, backfill_enqueue, backfill_status, backfill_pause, _backfill_worker.

  std::mutex _backfill_mutex;  // guards _backfill_state and _backfill_worker_alive
  // The board: "running", "queue" (jobs [ws, root, path, session, force], next first), "pct",
  // "error", "stop_sid", and the progress keys of the latest report.
  Json _backfill_state = Json{{"running", nullptr}, {"queue", Json::array()}, {"pct", 0},
                              {"error", nullptr}, {"stop_sid", nullptr}};
  // A worker thread runs (detached). Cleared under the lock in the same step in which the worker
  // finds the queue empty, so a job queued after that step always gets a new worker.
  bool _backfill_worker_alive = false;
  std::atomic<double> _backfill_rate{0.0};  // bytes per second measured here; 0.0: not yet

  // The walk's progress reports: (start, total) once, then (covered, total, text bytes) after
  // each stored chunk.
  using BackfillProgress =
      std::function<void(int64_t done, int64_t total, std::optional<int64_t> text_done)>;
  // Imports one past session from its latest checkpoint up to the live-capture boundary (none
  // with `ignore_live`), chunk by chunk; a chunk's checkpoint is appended only once its facts are
  // stored. Throws on failure, leaving the ledger at the last stored chunk.
  virtual Json backfill_session(const std::string& ws, const std::string& root,
                                const std::string& path, const std::string& session_id,
                                const BackfillProgress& progress_cb = {}, bool ignore_live = false);
  // Queues the session unless it runs or waits already, makes sure a worker runs; the status.
  Json backfill_enqueue(const std::string& ws, const std::string& root, const std::string& path,
                        const std::string& session_id, bool force = false);
  // A copy of the board with the waiting sessions' ids, "rate_bps" and "text_ratio".
  Json backfill_status();
  // Asks the running job of the session to stop and drops its waiting jobs; the status.
  Json backfill_pause(const std::string& session_id);
  // Whether a worker thread is running (for callers that must wait for it to end).
  bool backfill_busy();
  // The worker thread's body: takes jobs in order until the queue is empty.
  void _backfill_worker();
  // Runs one job, with up to five attempts.
  void _backfill_run_job(const Json& job);
  // The session id the running job has been asked to stop for, read under the lock.
  std::optional<std::string> _backfill_stop_sid();
  // Waits `seconds` through the engine's pause seam.
  void _pause(double seconds);

  // ---- Entry operations (engine_entry_ops.cpp and the files named below; revise: views) ------
  // list_entries, search, remember, remember_batch, pin, forget, erase, feedback, edit_core,
  // stats, all_memory, _resolve_id, _find_dir.

  // The project memory directory when its log holds the id (current or not), else the user
  // memory directory when its log does, else none.
  virtual std::optional<std::string> _find_dir(const std::string& root, const std::string& ws,
                                               const std::string& entry_id);
  // For a write that `verb` names ("forget", say) of an entry looked for in the project's and the
  // user's memory, up to the directory `found` in that order (all of them when none): a log
  // there that is refused (a symbolic link, another user's) reads as empty and may hold the
  // entry, so the write throws std::runtime_error naming the file, why and what to do.
  void _refuse_unreadable(const std::string& root, std::string_view verb,
                          const std::optional<std::string>& found = std::nullopt);
  // Replaces a current entry by a corrected version: {"ok": true, "id", "superseded"}, or a
  // reply with an "error" text.
  virtual Json revise(const std::string& ws, const std::string& root, const std::string& entry_id,
                      const std::string& text,
                      const std::optional<std::string>& detail = std::nullopt,
                      const std::optional<std::string>& command = std::nullopt,
                      const std::optional<std::string>& why = std::nullopt);

  // -- Entry lookups, pins, core text and verdicts (engine_entry_ops.cpp) --

  // Per-directory locks of this process: `kind` "maintenance" a consolidation pass or insight run,
  // "load" the one reader of a changed log (see _log_cached). Never removed. A writer that judges
  // the log, and every writer of memory.md and core.md, holds the directory itself
  // (fact_vault::WriteHold), after "maintenance" when it holds that, with its model calls made
  // before.
  LockedMap<std::string, std::shared_ptr<std::mutex>> _dir_locks;
  std::shared_ptr<std::mutex> _dir_lock(std::string_view kind, const std::string& mem_dir);
  // The first entry of a log's list (as load_entries gives it) whose entries were looked up by id
  // or by the version they replace -> the key hashes of that list.
  KeptByList<EntryKeyHashes> _entry_key_hashes;
  // The key hashes of a log's list, kept while the same list comes again; a list grown by lines
  // appended to its log hashes only its new entries.
  std::shared_ptr<const EntryKeyHashes> _key_hashes_of(const fact_vault::EntryListPtr& entries);
  // The full id of a stored entry (current or not) named by its id or a unique prefix of at least
  // 8 characters, searched in the project then the user log; none otherwise.
  std::optional<std::string> _resolve_id(const std::string& root, const std::string& ws,
                                         const std::optional<std::string>& entry_id);
  // Why no entry of this memory (the project's and the user's logs) takes `verb` by `entry_id`:
  // that none holds it, with what the caller may have meant (the whole id a prefix begins, the
  // lower-case form of an id given in capitals) or that it was never stored here or was erased.
  std::string _no_entry_text(const std::string& root, const std::string& ws, const std::string& entry_id,
                             std::string_view verb);
  // Appends a pin line (value false unpins) for the current entry with this full id, read and
  // written with its directory held: {"ok": true}; {"ok": false, "error"} saying why when no log
  // holds it, or naming the current version when a later one replaced it (nothing written). A log
  // that refuses the write, a directory that cannot be held, or a line that could not be written,
  // throws why.
  Json pin(const std::string& ws, const std::string& root, const std::string& entry_id,
           bool value = true);
  // Appends an invalidate line without reason for the current entry with this full id, with its
  // directory held; answers as pin does.
  Json forget(const std::string& ws, const std::string& root, const std::string& entry_id);
  // What pin and forget share: `act` appends the line to the log `jp` of the current entry with
  // the full id, with its directory held.
  Json _act_on_current(const std::string& ws, const std::string& root, const std::string& entry_id,
                       std::string_view verb, const std::function<bool(const std::string& jp)>& act);
  // Replaces core.md of the scope's directory ("user": the user's, else the project's) by `text`.
  bool edit_core(const std::string& ws, const std::string& root, const std::string& text,
                 const std::string& scope = "channel");
  // Replaces core.md of `mem_dir` atomically, with the directory held; every writer of
  // core texts goes through here.
  bool _write_core(const std::string& mem_dir, const std::string& text);
  // With `dir` held, from its log as it is then: `judge` is handed the current entry with the id
  // (null when the log holds no current one) and gives the lines to append, written in one
  // append before the hold goes; its model calls are made before. The number of lines written;
  // throws WriteError when the hold cannot be had or the append fails.
  size_t _judge_held(const std::string& dir, const std::string& id,
                     const std::function<std::vector<Json>(const Json* entry)>& judge);
  // Raises the salience of the entry a candidate confirmed, as the log holds it once held; a
  // failure leaves it as it was (engine_reconcile.cpp).
  void _record_confirm(const std::string& dir, const std::string& id);
  // Records a verdict ("helpful", "wrong", "stale") on an entry and applies it:
  // {"ok": true, "applied"} or {"ok": false, "error"}.
  Json feedback(const std::string& ws, const std::string& root, const std::string& entry_id,
                const std::string& verdict);

  // -- Listing and search (engine_listing.cpp) --

  using SearchFilters = daemon::SearchFilters;
  // The current entries the project's reader sees, tagged `_scope`, newest first; `scope`
  // keeps one source ("user", or "self" / "channel" / "project" for the project's).
  Json list_entries(const std::string& ws, const std::string& root,
                    const std::optional<std::string>& scope = std::nullopt,
                    const std::optional<std::string>& agent = std::nullopt);
  // The current entries of the project and user directories, tagged `_source` and `_kind`,
  // newest first.
  Json all_memory(const std::string& root);
  // The same two listings as JSON text, exactly as the reply line renders them (non-finite
  // numbers as null), written straight from the stored entries: no entry is copied, so requests
  // that list a large memory at once do not each make and free a copy of all of it.
  std::string list_entries_text(const std::string& ws, const std::string& root,
                                const std::optional<std::string>& scope = std::nullopt,
                                const std::optional<std::string>& agent = std::nullopt);
  std::string all_memory_text(const std::string& root);
  // The entries that pass every set filter, in their order.
  static fact_vault::EntryList _apply_search_filters(const fact_vault::EntryList& entries,
                                                     const SearchFilters& filters);
  // At most `limit` filtered entries (a negative limit drops that many from the end), best first,
  // each a copy with its rounded `score`; by meaning when the embedder is up, else by words.
  Json search(const std::string& ws, const std::string& root, const std::string& query,
              int64_t limit = 10, const std::optional<std::string>& agent = std::nullopt,
              const SearchFilters& filters = {});

  // -- Remembering facts (engine_remember.cpp) --

  using RememberArgs = daemon::RememberArgs;
  // Ingests the fact into the scope's directory, its entry pinned when asked; the ingest stats.
  Json remember(const std::string& ws, const std::string& root, const RememberArgs& fact);
  // Remembers each map of `facts` as `remember` does (items without a scope take `scope`):
  // {"ok": true, "ids", "added", "skipped"}, and "errors" ({"index", "error"} each) for the items
  // refused for want of a text, which write nothing and count as skipped. The facts of one directory go through one ingestion,
  // in order and without a co-retrieval group, so that they are embedded in one call.
  Json remember_batch(const std::string& ws, const std::string& root, const Json& facts,
                      const std::string& scope = "channel");
  // A requested salience: 0.7 when absent, null, zero, empty or not a number, else clamped to
  // [0.1, 1.0] (NaN gives 1.0).
  static double _fact_salience(const Json& value);

  // -- Erase and usage statistics (engine_erase.cpp, engine_stats.cpp) --

  // Removes the entry with this full id from the files of its directory that hold it (the log,
  // uses, vectors, graph edges, co-retrieval lines, the view); the ring of recently injected ids
  // keeps the bare id until it rotates out, and the day totals of uses keep counting it. An id
  // that no log holds (an erase stopped after its log rewrite) is still taken from the other files
  // of both directories: true when one named it, else false. A file that could not be read or
  // rewritten throws why, with the log as it was.
  bool erase(const std::string& ws, const std::string& root, const std::string& entry_id);
  // Finishes the erases noted in the directory's `.erasing` whose log rewrite was done (an erase
  // stopped by a crash after it): their ids leave the other files too, and a later erase of one
  // answers for it.
  void _finish_erases(const std::string& dir);
  // The same, once per daemon, for each memory directory of the roots seen, which also loses the
  // temporary files that processes killed in the middle of a rewrite left there; the background
  // runs it.
  void _finish_stopped_erases();
  LockedSet<std::string> _erases_looked_at;  // directories _finish_stopped_erases has looked at
  // Directory + '\0' + id of each erase finished for a stopped one, until an erase of it answers.
  LockedSet<std::string> _erases_finished;
  // The longest per-day series `stats` builds: ten years.
  static constexpr int64_t _STATS_MAX_DAYS = 3650;
  // Counts of the project's and the user's current entries and recorded uses, with a series of
  // the last `days` UTC dates (none when `days` is 0 or less).
  Json stats(const std::string& root, int64_t days = 30);

  // ---- Maintenance (engine_maintenance.cpp, engine_insights.cpp) ----------------------------
  // consolidate_all, consolidate, _consolidate_dir; _reflect_core, _synthesize_insights.

  // What the end of a directory's last completed pass saw: its log and the engine clock.
  struct ConsolidateSeen {
    files::FileIdent log;
    double pass_time = 0.0;  // engine clock
  };
  // Memory directory, exactly as passed to _consolidate_dir -> its last completed pass.
  LockedMap<std::string, ConsolidateSeen> _consolidate_seen;
  // A consolidation pass holds its directory's "maintenance" lock (_dir_lock) for its whole run,
  // its own insight synthesis included, and a separate insight run holds it for its own; so two
  // never work on one directory at once. Taken once per pass or run, never twice by one thread.
  // Reflection writes core.md through _write_core, with the directory held.

  // Consolidates the project and user directories of every root seen; the totals.
  virtual Json consolidate_all(const std::optional<timeutil::DateTime>& now = std::nullopt);
  // One forced pass over the project memory directory of `root`; its stats. `half_life_days` is
  // accepted and not used.
  Json consolidate(const std::string& ws, const std::string& root,
                   const std::optional<timeutil::DateTime>& now = std::nullopt,
                   double half_life_days = 30.0);
  // One pass over `mem_dir`: decay and reinforcement, staleness flags, merging, pruning, log
  // compaction, the view, reflection, insights and the journal compaction. Unless `force`, a
  // directory whose log is unchanged since a pass less than CONSOLIDATE_FORCE_SEC ago is skipped.
  Json _consolidate_dir(const std::string& mem_dir,
                        const std::optional<timeutil::DateTime>& now = std::nullopt,
                        bool force = false);

  // Rewrites a directory's core text with one completion on a warm extractor.
  virtual void _reflect_core(const std::string& mem_dir, const std::vector<Json>& cur);
  // May add insight entries from a warm extractor; the count added. Takes the directory's
  // maintenance lock.
  virtual int64_t _synthesize_insights(const std::string& mem_dir, const std::vector<Json>& cur);
  // The same, for a caller that holds the directory's maintenance lock already.
  int64_t _synthesize_insights_held(const std::string& mem_dir, const std::vector<Json>& cur);

  // ---- Test seams -----------------------------------------------------------------------------
  // Set by tests (and nothing else): used by _ensure_embedder / _ensure_reranker in place of a
  // server, behind the same cut of every text. (The machine's own seams are EngineSeams.)
  SnapshotSlot<Embedder> _embedder;
  SnapshotSlot<Reranker> _reranker;

 private:
  EngineSeams seams_;

  // What a background start needs; shared with nothing of the engine but the lock, the state and
  // the role's lane or gate.
  struct BgStart {
    std::shared_ptr<std::mutex> models_lock;
    ModelRecordPtr state;
    std::string role, binp, gguf;
    std::vector<std::string> args;
    std::function<double()> monotonic;
    std::function<model_runtime::SpawnOutcome(const std::string&, const std::string&,
                                              const std::vector<std::string>&)>
        spawn;
    std::function<void()> ready;  // told when the server is up, before anyone is handed it
  };
  static void _bg(const BgStart& job);
  std::optional<std::string> _own_server_url(const std::string& role, const ModelRecordPtr& state,
                                             double now);
  // An external URL while its last check found it healthy; a check that is due is started in the
  // background.
  std::optional<std::string> _external_url(const ModelRecordPtr& state, const std::string& url, double now);
  // Runs `check` on a thread of its own once `state` is claimed for it (none runs already): no
  // caller waits for a health check. False when it is not started (one runs, or no thread).
  bool _check_in_background(const ModelRecordPtr& state, std::function<void()> check);
  bool _embedder_up();
  // A forced kill that does not wait; a short background wait reaps the process.
  void _kill(const std::shared_ptr<process::Child>& proc);
  // Starts the role's server through the spawn seam; a start that failed is logged with why.
  static model_runtime::SpawnOutcome _spawn_logged(
      const std::string& role, const decltype(EngineSeams::spawn)& spawn, const std::string& binp,
      const std::string& gguf, const std::vector<std::string>& args);
  std::optional<std::string> _start_extractor(bool hold);
  // Under _extractor_lock: whether `slot` holds a failed start of this program and model file
  // whose back-off still runs; and recording a start's outcome there.
  bool _backing_off(const std::optional<FailedStart>& slot, const std::string& binp,
                    const std::string& gguf);
  std::optional<LlmServer> _start_on_demand(const std::string& role, std::optional<FailedStart>& slot,
                                            const std::string& binp, const std::string& gguf,
                                            const std::vector<std::string>& args);
  void _release_extractor();
  std::optional<std::string> _reader_complete(const std::string& url, const std::string& prompt,
                                              const AskOptions& options);
};

}  // namespace talvoreen::daemon
