// MemoryEngine: prompt retrieval. The candidate stage's ranked pool is cut to the context size,
// led by the entries that share the query's words, filtered for present-state questions, assembled
// within the budget, and headed by exact evidence from the event journal when the query asks for it.
#include <algorithm>
#include <exception>
#include <unordered_set>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/json.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "engine/daemon_constants.hpp"
#include "engine/daemon_settings.hpp"
#include "engine/ledger_digests.hpp"
#include "engine/budget.hpp"
#include "common/files.hpp"
#include "engine/memory_engine.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_journal.hpp"
#include "journal/event_recall.hpp"
#include "journal/event_search.hpp"
#include "models/model_runtime.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

using event_journal::EventList;
using fact_vault::EntryList;

// Lexical matches put in front of the ranked pool, and the score they carry.
constexpr size_t kLexicalMax = 6;
constexpr double kLexicalScore = 1.0;
// Journal events asked for by relevance, the durable events searched by meaning, the semantic
// events asked for and the most of them added.
constexpr int64_t kRelevantEvents = 10;
constexpr int64_t kSemanticWindow = 4000;
constexpr int64_t kSemanticAsked = 6;
constexpr size_t kSemanticAdded = 5;

bool token_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool token_char(char c) {
  return token_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '/';
}

const Regex& first_seen_re() {
  static const Regex re(R"(\b(understand|discover|realiz|recogniz|learn|identif|first)\w*)",
                        Regex::kIgnoreCase);
  return re;
}
const Regex& step_re() {
  static const Regex re(R"(\bsteps?\s+\d+)");
  return re;
}

// The entries of the candidates that share words with the query, most shared words first (ties in
// their order), at most kLexicalMax, leaving out those already in the pool.
scoring::Ranked lexical_matches(const EntryList& entries, const LexicalIndex& index,
                                const scoring::Ranked& pool, const std::set<std::string>& tokens) {
  const std::vector<uint32_t> shared = token_counts(index, tokens);
  std::unordered_set<std::string_view> pooled;
  for (const auto& [e, score] : pool) pooled.insert(MemoryEngine::_text_field(*e, "id"));
  // One pass per count of shared words, most first, each in list order: the head of a stable sort
  // by count, reading the ids of the few entries it takes rather than of every hit.
  scoring::Ranked out;
  for (auto count = static_cast<uint32_t>(tokens.size()); count > 0 && out.size() < kLexicalMax; --count) {
    for (size_t i = 0; i < entries.size() && out.size() < kLexicalMax; ++i) {
      if (shared[i] != count || pooled.count(MemoryEngine::_text_field(*entries[i], "id"))) continue;
      out.emplace_back(entries[i], kLexicalScore);
    }
  }
  return out;
}

// The exact journal digest the query asks for: causal, first-seen, or state.
std::string journal_digest(const std::string& mem_dir, const std::string& query) {
  std::string digest;
  if (_CAUSAL_Q_RE().search(query)) digest = _ledger_causal_digest(mem_dir, query);
  if (first_seen_re().search(query)) {
    const std::string seen =
        event_journal::render_first_seen(event_journal::first_seen(mem_dir, query));
    if (!seen.empty()) digest = digest.empty() ? seen : digest + "\n\n" + seen;
  }
  const bool names_step = step_re().search(text::lower(query)).has_value();
  const bool current = is_current_state_query(query);
  if (digest.empty() && (names_step || current || _QUERY_FILE_RE().search(query))) {
    digest = _ledger_state_digest(mem_dir, query, current || names_step);
  }
  return digest;
}

// Up to kSemanticAdded events near the query by meaning that are not among `relevant` already.
EventList semantic_additions(MemoryEngine& engine, const std::string& mem_dir,
                             const std::string& query, const EventList& relevant, double began) {
  const Embedder embed = engine._ensure_embedder();
  if (!embed) return {};
  // The prompt's path: the query and the events it needs embedded end with the retrieval's time
  // for its models.
  const Budget budget([&engine] { return engine._now(); },
                      began + MemoryEngine::_RETRIEVAL_MODEL_SECONDS - engine._now());
  const auto qv = engine._embed_query(embed, model_runtime::_e5_query(query),
                                      std::min(MemoryEngine::_QUERY_EMBED_SECONDS, budget.left()));
  if (!qv) return {};  // no query vector: the search yields nothing
  const auto window = event_search::event_window(mem_dir, kSemanticWindow);
  const auto index = event_search::ensure_window_index(
      mem_dir, *window, engine._embedder_within(embed, budget),
      [](const std::string& t) { return model_runtime::_e5_passage(t); }, 64, qv->size());
  std::unordered_set<std::string> seen;
  for (const auto& ev : relevant) seen.insert(MemoryEngine::_event_key(*ev));
  EventList out;
  for (const auto& ev : event_search::semantic_events(*window, *qv, index, kSemanticAsked)) {
    if (out.size() >= kSemanticAdded) break;
    if (!seen.count(MemoryEngine::_event_key(*ev))) out.push_back(ev);
  }
  return out;
}

// The relevant-activity block: the events relevant to the query, then those near it by meaning.
std::string event_block(MemoryEngine& engine, const std::string& mem_dir, const std::string& query, double began) {
  EventList events = event_journal::relevant_events(mem_dir, query, kRelevantEvents).events;
  try {
    const EventList more = semantic_additions(engine, mem_dir, query, events, began);
    events.insert(events.end(), more.begin(), more.end());
  } catch (const std::exception& e) {
    log_line(std::string("semantic event search skipped: ") + e.what());
  }
  return event_journal::render_events_block(events);
}

struct Evidence {
  std::string digest;
  std::string events;
};

// The journal evidence for the query; a failure anywhere drops all of it, never the caller's block.
Evidence journal_evidence(MemoryEngine& engine, const std::string& root, const std::string& ws,
                          const std::string& query, double began) {
  try {
    const std::string mem_dir = fact_vault::scope_dir(root, ws, "channel");
    Evidence out{journal_digest(mem_dir, query), {}};
    if (MemoryEngine::_event_recall_on()) out.events = event_block(engine, mem_dir, query, began);
    return out;
  } catch (const std::exception& e) {
    log_line(std::string("journal evidence skipped: ") + e.what());
    return {};
  }
}

// The first `n` code points of `s`; nothing for a negative `n`.
std::string cut(std::string_view s, int64_t n) { return text::head(s, static_cast<size_t>(std::max<int64_t>(0, n))); }

}  // namespace

std::string_view MemoryEngine::_text_field(const Json& e, std::string_view key) {
  const Json& v = json::get(e, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

std::vector<std::string> MemoryEngine::_id_texts(const std::vector<Json>& ids) {
  std::vector<std::string> out;
  for (const Json& id : ids) {
    if (id.is_string()) out.push_back(id.get<std::string>());
  }
  return out;
}

bool MemoryEngine::_event_recall_on() {
  const auto v = env::raw("TALVOREEN_EVENT_RECALL");
  return v && *v == "1";
}

std::string MemoryEngine::_event_key(const Json& ev) {
  std::string_view what = MemoryEngine::_text_field(ev, "cmd");
  if (what.empty()) what = MemoryEngine::_text_field(ev, "path");
  return json::get(ev, "step").dump() + '\x1f' + json::get(ev, "ev").dump() + '\x1f' +
         text::head(what, 60);
}

std::shared_ptr<const LexicalIndex> MemoryEngine::_lexical_index_of(const EntryList& entries) {
  if (auto kept = kept_for(_lexical_index, entries)) return kept;
  std::shared_ptr<const LexicalIndex> rec;
  if (const auto near = kept_near(_lexical_index, entries)) rec = grown_lexical_index(*near->record, *near->match, entries);
  if (!rec) rec = build_lexical_index(entries);
  keep<LexicalIndex>(_lexical_index, rec);
  return rec;
}

std::set<std::string> MemoryEngine::_query_tokens(std::string_view query) {
  std::set<std::string> out;
  const auto& stop = _LEX_STOP();
  size_t i = 0;
  while (i < query.size()) {
    if (!token_start(query[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < query.size() && token_char(query[j])) ++j;
    if (j - i >= 4) {
      std::string token = text::lower(query.substr(i, j - i));
      if (!stop.count(token)) out.insert(std::move(token));
    }
    i = j;
  }
  return out;
}

std::set<std::string> MemoryEngine::_missing_query_ids(std::string_view query,
                                                       std::optional<std::string_view> ctx) {
  std::set<std::string> tokens = _query_tokens(query);
  if (tokens.empty()) return tokens;
  const std::string hay = text::lower(ctx.value_or(""));
  const std::vector<std::string_view> asked(tokens.begin(), tokens.end());
  const std::vector<bool> held = tokens_in(asked, hay);
  std::set<std::string> missing;
  for (size_t i = 0; i < asked.size(); ++i) {
    if (!held[i]) missing.emplace(asked[i]);
  }
  return missing;
}

std::string MemoryEngine::retrieve(const std::string& ws, const std::string& root,
                                   const std::string& query, int64_t budget,
                                   const std::optional<timeutil::DateTime>& now,
                                   const std::optional<std::string>& agent, const Json& context) {
  // The prompt's path waits for no lock another process holds: what it would write then is
  // written later, and vectors another process is adding are read once it is done.
  const files::NoWaitForOthers never_for_others;
  const double began = _now();
  const Candidates c = _candidates_for_query(ws, root, query, now, agent);
  if (c.entries->empty() && c.core.empty()) return "";
  const timeutil::DateTime at = now ? *now : scoring::_now_dt();
  // Without a ranking (an empty query, no query vector) the plain selection serves, in the lines
  // of a ranked block: the hook's header tells the agent that each line ends with its id.
  if (!c.ranking) {
    return fact_vault::select_for_injection(
        *c.entries, c.core, budget, c.boost_ids,
        [&at](const Json& e) { return scoring::fmt_retrieval_entry(e, at); });
  }

  scoring::Ranked pool(c.ranking->begin(),
                       c.ranking->begin() + std::min<size_t>(c.ranking->size(), _context_k(context)));
  if (const auto tokens = _query_tokens(query); !tokens.empty()) {
    scoring::Ranked lexical = lexical_matches(*c.entries, *_lexical_index_of(*c.entries), pool, tokens);
    pool.insert(pool.begin(), lexical.begin(), lexical.end());
  }
  if (is_current_state_query(query)) {
    std::erase_if(pool, [](const auto& p) { return _is_session_summary_entry(*p.first); });
  }

  const Evidence evidence = journal_evidence(*this, root, ws, query, began);
  const scoring::Block block =
      scoring::assemble_block(c.core, pool, budget, at);
  std::string text = block.text;
  const auto digest_len = static_cast<int64_t>(text::length(evidence.digest));
  if (!evidence.digest.empty()) text = cut(evidence.digest + "\n\n" + text, budget + digest_len + 2);
  if (!evidence.events.empty()) {
    text = cut(evidence.events + "\n\n" + text,
               budget + digest_len + static_cast<int64_t>(text::length(evidence.events)) + 4);
  }

  const std::vector<std::string> injected = _id_texts(block.ids);
  _record_retrieval(c.entries, root, ws, injected);
  return text;
}

}  // namespace talvoreen::daemon
