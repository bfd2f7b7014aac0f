// MemoryEngine: the embedding and rerank roles. Each role's server starts in the background, one
// start at a time, is health-checked in the background at most every 30 s while it answers (the
// daemon's own requests answered meanwhile count as answers), so that no caller waits for a check,
// and restarted when it is wedged or has died; an external URL is only watched. Texts a server
// refuses as too long are cut down by halving.
#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/memory_engine.hpp"
#include "engine/token_estimate.hpp"
#include "models/answerer.hpp"

namespace talvoreen::daemon {

namespace {

// Token limits of the servers: the embedding context, and the rerank context that each (query,
// document) pair must fit in as one batch.
constexpr int64_t kEmbedContext = 2048;
constexpr int64_t kRerankBatch = 512;
const std::vector<std::string> kEmbedArgs{"--embeddings", "--pooling", "last", "-c",
                                          std::to_string(kEmbedContext)};
const std::vector<std::string> kRerankArgs{"--reranking", "-c", std::to_string(kRerankBatch)};

// A server refuses a whole request when one input is longer than its limit, so every text is cut
// first to the tokens it may hold, less a few for the separators the server adds.
constexpr size_t kReservedTokens = 8;
constexpr size_t kEmbedTokens = kEmbedContext - kReservedTokens;
constexpr size_t kRerankPairTokens = kRerankBatch - kReservedTokens;
// A text the server still refuses is halved no shorter than this: below it the refusal is no
// matter of length, and the halvings, one request each, stay a handful.
constexpr size_t kCutFloorTokens = 32;

constexpr double kHealthEvery = 30.0;      // between health checks of an answering server
constexpr double kHealthRetry = 5.0;       // after a failed check
// A server is wedged only once it has answered neither a health check nor a request for this
// long: on a saturated machine a check's short wait runs out now and then while the server is
// well, and a respawn costs a model load.
constexpr double kWedgedAfter = 2 * kHealthEvery;
constexpr double kExternalUpEvery = 30.0;  // between checks of an external URL that answers
constexpr double kExternalDownEvery = 60.0;
constexpr double kEmbedderWait = 10.0;     // rerank waits this long for a loading embedder
constexpr double kRefusedBackoff = 15.0;
constexpr double kWedgedReapWait = 5.0;    // a wedged server killed is waited for this long

bool running(const std::shared_ptr<process::Child>& proc) { return proc && proc->running(); }

// `call` on `items`, sent again while the server refuses an input as too large: one that it counts
// longer than the estimate allowed for (dense code, rare characters that take several tokens
// each). Each time the longest items are cut to half the longest one's estimate, so the requests
// are logarithmic in its length, down to kCutFloorTokens.
template <class Item, class Call, class Size, class Cut>
auto halving_while_refused(std::vector<Item> items, Call call, Size size, Cut cut) {
  auto outcome = call(items);
  while (outcome.failure && outcome.failure->too_large()) {
    size_t longest = 0;
    for (const Item& item : items) longest = std::max(longest, size(item));
    if (longest <= kCutFloorTokens) break;
    const size_t budget = std::max(kCutFloorTokens, longest / 2);
    for (Item& item : items) item = cut(item, budget);
    outcome = call(items);
  }
  return outcome;
}

// Embedding requests for `texts`, cut again while the server refuses one as too large.
model_runtime::EmbedOutcome embed_at(const std::string& url, const std::vector<std::string>& texts) {
  return halving_while_refused(
      texts, [&url](const std::vector<std::string>& t) { return model_runtime::_embed_call(url, t); },
      [](const std::string& t) { return estimated_tokens(t); },
      [](const std::string& t, size_t tokens) { return MemoryEngine::_cut_for_embedding(t, tokens); });
}

// Rerank requests for `pairs`, cut again while the server finds a pair too long; a rerank that
// failed is logged, since retrieval then ranks without it.
model_runtime::RerankOutcome rerank_at(const std::string& url,
                                       const std::vector<model_runtime::RerankPair>& pairs) {
  using model_runtime::RerankPair;
  model_runtime::RerankOutcome outcome = halving_while_refused(
      pairs, [&url](const std::vector<RerankPair>& p) { return model_runtime::_rerank_call(url, p); },
      [](const RerankPair& p) { return estimated_tokens(p.first) + estimated_tokens(p.second); },
      [](const RerankPair& p, size_t tokens) {
        return MemoryEngine::_cut_for_rerank(p.first, p.second, tokens);
      });
  if (outcome.failure) {
    log_line(fmt::format("rerank failed ({} documents): {}", pairs.size(), outcome.failure->describe()));
  }
  return outcome;
}

// Counts each call to an own server in that server's activity while it runs, answered when it
// succeeds; a call to an external server, which has no activity, is only made.
struct Watched {
  std::shared_ptr<ServerActivity> activity;
  std::function<double()> clock;

  template <class Call>
  auto operator()(Call call) const {
    if (!activity) return call();
    activity->began(clock());
    try {
      auto outcome = call();
      activity->ended(clock(), !outcome.failure);
      return outcome;
    } catch (...) {
      activity->ended(clock(), false);
      throw;
    }
  }
};

// The activity of the role's own server at `url`; none for an external one.
std::shared_ptr<ServerActivity> activity_at(const ModelRecord& state, const std::string& url) {
  const auto s = state.get();
  return s.url == url ? s.activity : nullptr;
}

// Every item cut: the model callables are the one way texts reach the servers, and a server
// refuses a whole request for one over-long input.
template <class Item, class Cut>
std::vector<Item> cut_each(const std::vector<Item>& items, const Cut& cut) {
  std::vector<Item> kept;
  kept.reserve(items.size());
  for (const Item& item : items) kept.push_back(cut(item));
  return kept;
}

// `call` with every item it is given cut first.
template <class Item, class Result, class Cut>
std::function<Result(const std::vector<Item>&)> cutting_each(
    std::function<Result(const std::vector<Item>&)> call, Cut cut) {
  if (!call) return {};
  return [call = std::move(call), cut](const std::vector<Item>& items) { return call(cut_each(items, cut)); };
}

}  // namespace

void ServerActivity::began(double now) {
  std::lock_guard lock(mu_);
  ++in_flight_;
  if (!waiting_since_) waiting_since_ = now;
}

void ServerActivity::checked(double now) {
  std::lock_guard lock(mu_);
  answered_at_ = std::max(answered_at_, now);
}

void ServerActivity::ended(double now, bool answered) {
  std::lock_guard lock(mu_);
  --in_flight_;
  if (!answered) return;
  answered_at_ = std::max(answered_at_, now);
  waiting_since_.reset();
}

double ServerActivity::answered_until(double span) const {
  std::lock_guard lock(mu_);
  return answered_at_ + span;
}

bool ServerActivity::answering(double now, double span) const {
  std::lock_guard lock(mu_);
  return in_flight_ > 0 && waiting_since_ && now - *waiting_since_ < span;
}

int64_t ServerActivity::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

ModelRecordPtr MemoryEngine::_model_state(const std::string& role) {
  return _models.get_or_emplace(role, [] { return std::make_shared<ModelRecord>(); });
}

Embedder MemoryEngine::_ensure_embedder(bool observe, EmbedPriority priority) {
  Embedder server;
  if (const auto injected = _embedder.load()) {
    server = *injected;
  } else if (const auto url = _model_url("embed", "TALVOREEN_EMBED_URL", "TALVOREEN_EMBED_GGUF",
                                         kEmbedArgs, observe);
             url && !url->empty()) {
    const Watched watched{activity_at(*_model_state("embed"), *url), seams_.monotonic};
    server = Embedder::telling([u = *url, watched](const std::vector<std::string>& texts) {
      return watched([&] { return embed_at(u, texts); });
    });
  }
  if (!server) return {};
  _embedder_was_up.store(true, std::memory_order_relaxed);
  const Embedder cut = Embedder::telling([server](const std::vector<std::string>& texts) {
    return server.call(cut_each(texts, [](const std::string& text) { return _cut_for_embedding(text); }));
  });
  // The lane is the engine's: an embedder handed out does not keep it (nor the thread that sends
  // its batches) alive past the engine.
  return Embedder::telling([lane = std::weak_ptr<EmbedLane>(_embed_lane), cut, priority](const std::vector<std::string>& texts) {
    if (const std::shared_ptr<EmbedLane> held = lane.lock()) return held->embed(priority, texts, cut, _EMBED_TURN_SECONDS);
    return cut.call(texts);
  });
}

Reranker MemoryEngine::_ensure_reranker(bool observe) {
  Reranker rerank;
  if (const auto injected = _reranker.load()) {
    rerank = *injected;
  } else if (const auto url = _model_url("rerank", "TALVOREEN_RERANK_URL",
                                         "TALVOREEN_RERANK_GGUF", kRerankArgs, observe);
             url && !url->empty()) {
    const Watched watched{activity_at(*_model_state("rerank"), *url), seams_.monotonic};
    rerank = [u = *url, watched](const std::vector<model_runtime::RerankPair>& pairs) {
      return watched([&] { return rerank_at(u, pairs); }).scores;
    };
  }
  return cutting_each(std::move(rerank), [](const model_runtime::RerankPair& pair) {
    return _cut_for_rerank(pair.first, pair.second);
  });
}

std::optional<std::string> MemoryEngine::_model_url(const std::string& role,
                                                    const std::string& url_env,
                                                    const std::string& gguf_env,
                                                    const std::vector<std::string>& args,
                                                    bool observe) {
  const double now = _now();
  const ModelRecordPtr state = _model_state(role);
  const auto external = env::value(url_env);
  if (observe) {
    const auto s = state->get();
    if (running(s.proc)) return s.url;
    if (external && s.ok) return external;
    return std::nullopt;
  }
  state->update([&](ModelServerState& s) { s.last_use = now; });
  if (external) return _external_url(state, *external, now);
  if (auto url = _own_server_url(role, state, now)) return url;
  // The process is ending: its servers are being stopped, and none is started again.
  if (model_runtime::_SPAWNED_PROCS.closed()) return std::nullopt;

  const auto own = _own_server_files(gguf_env);
  if (!own) return std::nullopt;
  const std::string& binp = own->binp;
  const std::string& gguf = own->gguf;
  if (now < state->get().next.value_or(0.0)) return std::nullopt;
  if (role != "embed" && !_embedder_up()) {
    state->update([&](ModelServerState& s) { s.next = _now() + kEmbedderWait; });
    return std::nullopt;
  }
  if (!_admit(role, gguf, *state)) {
    state->update([&](ModelServerState& s) { s.next = _now() + kRefusedBackoff; });
    return std::nullopt;
  }

  std::lock_guard lock(*_models_lock);
  const auto s = state->get();
  if (running(s.proc)) return s.url;  // another caller's start finished meanwhile
  if (s.loading) return std::nullopt;
  if (s.proc) log_line(fmt::format("{} server died \u2014 respawning", role));
  state->update([](ModelServerState& st) { st.loading = true; });
  BgStart job{_models_lock, state, role, binp, gguf, args, seams_.monotonic, seams_.spawn, {}};
  // A new server starts with no figure of its speed: the one measured of the server it replaces
  // (or of that server stopped for a while) says nothing of it.
  if (role == "embed") job.ready = [lane = _embed_lane] { lane->new_server(); };
  if (role == "rerank") job.ready = [gate = _rerank_gate] { gate->new_server(); };
  try {
    seams_.start_thread([job = std::move(job)] { _bg(job); });
  } catch (...) {
    // No thread, no start: the role backs off as after a failed start instead of staying
    // loading, and the failure reaches the caller.
    state->update([&](ModelServerState& st) {
      st.loading = false;
      st.proc = nullptr;
      st.next = _now() + _FAILED_START_BACKOFF;
    });
    throw;
  }
  return std::nullopt;
}

bool MemoryEngine::_check_in_background(const ModelRecordPtr& state, std::function<void()> check) {
  if (!state->update([](ModelServerState& st) { return !std::exchange(st.checking, true); })) return false;
  try {
    seams_.start_thread([state, check = std::move(check)] {
      try {
        check();
      } catch (...) {
        // A check that could not be made is made again when next due.
      }
      state->update([](ModelServerState& st) { st.checking = false; });
    });
  } catch (...) {
    state->update([](ModelServerState& st) { st.checking = false; });
    return false;
  }
  return true;
}

std::optional<std::string> MemoryEngine::_external_url(const ModelRecordPtr& state, const std::string& url,
                                                       double now) {
  const auto s = state->get();
  if (now >= s.next.value_or(0.0)) {
    _check_in_background(state, [state, url, clock = seams_.monotonic] {
      const bool healthy = model_runtime::_llm_health(url);
      const double at = clock();
      state->update([&](ModelServerState& st) {
        st.ok = healthy;
        st.next = at + (healthy ? kExternalUpEvery : kExternalDownEvery);
      });
    });
  }
  return s.ok ? std::optional(url) : std::nullopt;
}

// The own server's URL while it runs and answers. A health check that is due runs in the
// background, and the caller goes on with the server as its answers and last check left it; the
// check kills and forgets a wedged one, which answers neither the check nor the daemon's requests,
// so that the next caller starts another.
std::optional<std::string> MemoryEngine::_own_server_url(const std::string& role, const ModelRecordPtr& state,
                                                         double now) {
  const auto s = state->get();
  if (!running(s.proc)) return std::nullopt;  // an exited one is reported when it restarts
  if (now < s.hnext.value_or(0.0)) return s.url;
  // Requests it answered lately vouch for it without a check: on a saturated machine the check's
  // short wait runs out while the server answers every request.
  if (s.activity) {
    if (const double until = s.activity->answered_until(kHealthEvery); now < until) {
      state->update([&](ModelServerState& st) { st.hnext = until; });
      return s.url;
    }
  }
  if (!s.url || s.url->empty()) return std::nullopt;
  _check_in_background(state, [state, role, proc = s.proc, url = *s.url, activity = s.activity,
                               clock = seams_.monotonic] {
    const bool healthy = model_runtime::_llm_health(url);
    const double at = clock();
    state->update([&](ModelServerState& st) {
      if (st.proc == proc) st.hnext = at + (healthy ? kHealthEvery : kHealthRetry);
    });
    if (healthy) {
      if (activity) activity->checked(at);
      return;
    }
    // Busy on requests sent lately, or answering lately enough that a missed check proves
    // nothing: looked at again after the retry span.
    if (activity && (activity->answering(at, kHealthEvery) || at < activity->answered_until(kWedgedAfter))) return;
    // Only this process is forgotten: a newer one recorded meanwhile stays.
    const bool forgotten = state->update([&](ModelServerState& st) {
      if (st.proc != proc) return false;
      st.proc = nullptr;
      st.activity = nullptr;
      return true;
    });
    if (!forgotten) return;
    log_line(fmt::format("{} server wedged \u2014 respawning", role));
    proc->kill();
    proc->wait_for(kWedgedReapWait);
  });
  return s.url;
}

bool MemoryEngine::_embedder_missing() {
  return !has_embedder() && !_embedder_was_up.load(std::memory_order_relaxed);
}

bool MemoryEngine::_embedder_set_up() {
  if (_embedder.load() || env::is_set("TALVOREEN_EMBED_URL")) return true;
  return _own_server_files("TALVOREEN_EMBED_GGUF").has_value();
}

std::optional<MemoryEngine::OwnServerFiles> MemoryEngine::_own_server_files(std::string_view gguf_env) {
  auto binp = env::value("TALVOREEN_LLM_BIN");
  auto gguf = env::value(gguf_env);
  if (!binp || !gguf || !files::exists(*binp) || !files::exists(*gguf)) return std::nullopt;
  return OwnServerFiles{std::move(*binp), std::move(*gguf)};
}

// A rerank start waits while an expected embedder is not up yet.
bool MemoryEngine::_embedder_up() {
  const bool external = env::is_set("TALVOREEN_EMBED_URL");
  if (!external && !env::is_set("TALVOREEN_EMBED_GGUF")) return true;  // no embedder expected
  const auto rec = _models.get("embed");
  if (!rec) return false;
  const auto s = (*rec)->get();
  if (external) return s.ok;
  return running(s.proc) && s.url && !s.url->empty();
}

model_runtime::SpawnOutcome MemoryEngine::_spawn_logged(const std::string& role,
                                                        const decltype(EngineSeams::spawn)& spawn,
                                                        const std::string& binp,
                                                        const std::string& gguf,
                                                        const std::vector<std::string>& args) {
  // Every role's server gets its share of the processors, not a pool as wide as the machine.
  std::vector<std::string> argv = args;
  const std::vector<std::string> threads = model_runtime::_thread_args(role);
  argv.insert(argv.end(), threads.begin(), threads.end());
  model_runtime::SpawnOutcome outcome = spawn(binp, gguf, argv);
  // Without this line a model that cannot load leaves no trace but a dormant role.
  if (!outcome.server && !outcome.failure.empty())
    log_line(fmt::format("{} server failed to start: {}", role, outcome.failure));
  return outcome;
}

bool MemoryEngine::_backing_off(const std::optional<FailedStart>& slot, const std::string& binp,
                               const std::string& gguf) {
  return slot && slot->binp == binp && slot->gguf == gguf && _now() < slot->until;
}

std::optional<LlmServer> MemoryEngine::_start_on_demand(const std::string& role,
                                                        std::optional<FailedStart>& slot,
                                                        const std::string& binp,
                                                        const std::string& gguf,
                                                        const std::vector<std::string>& args) {
  model_runtime::SpawnOutcome outcome;
  try {
    outcome = _spawn_logged(role, seams_.spawn, binp, gguf, args);
  } catch (const std::exception& e) {
    slot = FailedStart{_now() + _FAILED_START_BACKOFF, binp, gguf, e.what()};
    throw;
  }
  if (outcome.server) {
    slot.reset();
  } else if (!model_runtime::_SPAWNED_PROCS.closed()) {
    // A start refused because the daemon is ending is no failure of the model.
    slot = FailedStart{_now() + _FAILED_START_BACKOFF, binp, gguf, outcome.failure};
  }
  return std::move(outcome.server);
}

void MemoryEngine::_bg(const BgStart& job) {
  std::optional<LlmServer> server;
  try {
    server = _spawn_logged(job.role, job.spawn, job.binp, job.gguf, job.args).server;
  } catch (...) {
    // A start that fails with an error is a failed start like any other: no line of our own.
  }
  if (server && job.ready) job.ready();
  {
    std::lock_guard lock(*job.models_lock);
    job.state->update([&](ModelServerState& s) {
      s.loading = false;
      if (server) {
        s.proc = server->proc;
        s.url = server->url;
        s.activity = std::make_shared<ServerActivity>(job.monotonic());
      } else {
        s.proc = nullptr;
        s.activity = nullptr;
        s.next = job.monotonic() + _FAILED_START_BACKOFF;
      }
    });
  }
  if (server) log_line(fmt::format("{} server ready on {}", job.role, server->url));
}

void MemoryEngine::_kill_owned_models() {
  for (const auto& [role, rec] : _models.copy()) {
    const auto proc = rec->get().proc;
    if (running(proc)) _kill(proc);
  }
}

// ---- texts within the servers' limits ----------------------------------------------------------

std::string MemoryEngine::_cut_for_embedding(const std::string& text) {
  return _cut_for_embedding(text, kEmbedTokens);
}

std::string MemoryEngine::_cut_for_embedding(const std::string& text, size_t tokens) {
  if (text.size() <= tokens) return text;  // no byte costs more than a token
  return std::string(head_tokens(text, tokens).first);
}

model_runtime::RerankPair MemoryEngine::_cut_for_rerank(const std::string& query,
                                                        std::string_view document) {
  return _cut_for_rerank(query, document, kRerankPairTokens);
}

// The query keeps at most half of a pair; the document the rest.
model_runtime::RerankPair MemoryEngine::_cut_for_rerank(const std::string& query,
                                                        std::string_view document, size_t tokens) {
  const auto [q, used] = head_tokens(query, tokens / 2);
  const size_t room = tokens - (used + 1) / 2;
  return {std::string(q), std::string(head_tokens(document, room).first)};
}

// ---- settings that keep a server from starting ---------------------------------------------------

std::optional<std::string> MemoryEngine::_llm_bin_fault() {
  const auto binp = env::value("TALVOREEN_LLM_BIN");
  if (!binp) return "TALVOREEN_LLM_BIN is not set";
  if (!files::exists(*binp)) {
    const bool bare = binp->find('/') == std::string::npos;
    return fmt::format("TALVOREEN_LLM_BIN names {}, which does not exist{}", *binp,
                       bare ? " (the program's path is needed, not a name on PATH)" : "");
  }
  if (files::is_dir(*binp) || ::access(binp->c_str(), X_OK) != 0) {
    return fmt::format("TALVOREEN_LLM_BIN names {}, which is not an executable program", *binp);
  }
  return std::nullopt;
}

std::vector<std::string> MemoryEngine::_model_setting_faults() {
  struct Role {
    const char* name;
    const char* url_env;  // nullptr: the role has no external server
    const char* gguf_env;
  };
  const std::optional<std::string> bin_fault = _llm_bin_fault();
  std::vector<std::string> lines;
  for (const Role& role : {Role{"embed", "TALVOREEN_EMBED_URL", "TALVOREEN_EMBED_GGUF"},
                           Role{"rerank", "TALVOREEN_RERANK_URL", "TALVOREEN_RERANK_GGUF"},
                           Role{"extractor", "TALVOREEN_LLM_URL", "TALVOREEN_EXTRACTOR_GGUF"},
                           Role{"reader", nullptr, "TALVOREEN_READER_GGUF"}}) {
    if (role.url_env != nullptr && env::is_set(role.url_env)) continue;  // nothing to start
    // The reader's file may also be found in the models folders.
    const std::string gguf = role.url_env != nullptr ? env::value(role.gguf_env).value_or("")
                                                     : answerer::reader_gguf();
    if (gguf.empty()) continue;  // the role is not set up: no fault of a setting
    std::vector<std::string> faults;
    if (bin_fault) faults.push_back(*bin_fault);
    if (!files::exists(gguf)) {
      faults.push_back(env::is_set(role.gguf_env)
                           ? fmt::format("{} names {}, which does not exist", role.gguf_env, gguf)
                           : fmt::format("the model file {} does not exist", gguf));
    }
    if (!faults.empty()) {
      lines.push_back(fmt::format("{} server cannot start: {}", role.name, text::join(faults, "; ")));
    }
  }
  return lines;
}

}  // namespace talvoreen::daemon
