// MemoryEngine: deep retrieval and deep recall. Deep retrieval widens the prompt block and either
// follows up the identifiers it still lacks (no event journal) or adds whole-record views of the
// journal; deep recall pools the memories that the extractor's follow-up queries find.
#include <algorithm>
#include <exception>
#include <map>
#include <unordered_set>

#include "common/arith.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/daemon_constants.hpp"
#include "engine/memory_engine.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_journal.hpp"
#include "journal/event_recall.hpp"
#include "journal/event_resonance.hpp"
#include "models/llm_templates.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

using event_journal::EventList;
using fact_vault::EntryList;

// Follow-up generation: entries shown to the extractor and the characters of each, the answer's
// limits, and the characters a follow-up query may have.
constexpr size_t kFollowupEntries = 12;
constexpr size_t kFollowupEntryChars = 200;
constexpr double kFollowupTimeout = 25.0;
constexpr int64_t kFollowupTokens = 120;
constexpr size_t kFollowupsMax = 3;
constexpr size_t kFollowupMinChars = 3;
constexpr size_t kFollowupMaxChars = 120;
// The merged pool's rerank waits this long at most: a tool call, not a prompt, waits for it.
constexpr double kDeepRerankSeconds = 15.0;
// One hop: events and memories asked per follow-up query, the key and shown widths of a memory,
// the most of each appended, and the identifiers a fallback query is made of.
constexpr int64_t kHopEvents = 5;
constexpr size_t kHopMemories = 4;
constexpr size_t kMemoryKeyChars = 50;
constexpr size_t kMemoryShownChars = 300;
constexpr size_t kHopShown = 8;
constexpr size_t kFallbackIds = 4;
// The resonance profile's budget per character of the caller's budget, and its floor.
constexpr int64_t kResonancePerChar = 18;
constexpr int64_t kResonanceFloor = 20000;
// Deep recall: results taken per follow-up query, their score factor, the rerank mix and the
// pairs handed to the block.
constexpr size_t kRecallPerFollowup = 8;
constexpr double kFollowupFactor = 0.9;
constexpr double kRerankMix = 0.5;

// The entries of the first `n` ranked pairs; none without a ranking.
EntryList top_entries(const Candidates& c, size_t n) {
  EntryList out;
  if (!c.ranking) return out;
  for (size_t i = 0; i < c.ranking->size() && i < n; ++i) out.push_back((*c.ranking)[i].first);
  return out;
}

// A non-empty ledger.jsonl; any error reads as none.
bool has_journal(const std::string& mem_dir) {
  const auto ident = files::confined::ident(event_journal::ledger_path(mem_dir));
  return ident && ident->size > 0;
}

// What one hop found that the context had not shown yet.
struct HopFinds {
  // Both lists keep the order of discovery, earlier follow-up queries first, so the cut in
  // hop_sections drops what the later queries found.
  EventList events;
  std::vector<std::string> memories;
  bool empty() const { return events.empty() && memories.empty(); }
};

// The sections a hop appends: its events block, then its follow-up memories.
std::string hop_sections(const HopFinds& finds) {
  std::vector<std::string> parts;
  if (!finds.events.empty()) {
    const EventList shown(finds.events.begin(),
                          finds.events.begin() + std::min(finds.events.size(), kHopShown));
    parts.push_back(event_journal::render_events_block(shown));
  }
  if (!finds.memories.empty()) {
    std::vector<std::string> lines;
    // Three follow-ups of four memories each can bring twelve new memories, of which the first
    // eight are shown.
    for (size_t i = 0; i < finds.memories.size() && i < kHopShown; ++i)
      lines.push_back("\u2022 " + finds.memories[i]);
    parts.push_back("## Follow-up evidence:\n" + text::join(lines, "\n"));
  }
  // The leading blank line sets the sections off from the context they are appended to. The caller
  // passes non-empty finds only, as otherwise bare newlines would be added.
  return "\n\n" + text::join(parts, "\n\n");
}

// Empty parts are dropped before joining, so a view that yielded nothing leaves no doubled
// separator in the block.
std::string join_nonempty(const std::vector<std::string>& parts, std::string_view sep) {
  std::vector<std::string> kept;
  for (const auto& p : parts)
    if (!p.empty()) kept.push_back(p);
  return text::join(kept, sep);
}

// One follow-up answer line cleaned of list markers, or nothing when it is no query.
std::optional<std::string> followup_line(std::string_view raw) {
  // The inner strip removes the indentation so that the marker characters stand at the edge. "  2.
  // who changed the port" becomes "who changed the port".
  std::string line = text::strip(text::strip_chars(text::strip(raw), "-\u2022*0123456789.) "));
  // The test is on the upper-cased prefix, so "none", "None." and "NONE needed" all count as the
  // extractor having nothing to ask.
  if (line.empty() || text::upper(line).rfind("NONE", 0) == 0) return std::nullopt;
  // Both bounds are inclusive: lines of 3 and of 120 characters pass.
  const size_t n = text::length(line);
  if (n < kFollowupMinChars || n > kFollowupMaxChars) return std::nullopt;
  return line;
}

}  // namespace

// Builds one prompt from the question and the leading memories, then filters the answer line by
// line. An empty result covers a missing answer, a blank one and one without a usable line.
// _deep_hop then falls back to the missing identifiers, while deep_recall goes on with its first
// list alone.
std::vector<std::string> MemoryEngine::_deep_followups(const std::string& query,
                                                       const EntryList& top) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < top.size() && i < kFollowupEntries; ++i)
    lines.push_back("- " + text::head(_text_field(*top[i], "text"), kFollowupEntryChars));
  const std::string prompt = std::string(llm_templates::DEEP_RECALL_PROMPT) + "\n\nQuestion: " +
                             query + "\n\nMemories found:\n" +
                             (lines.empty() ? std::string("(none)") : text::join(lines, "\n"));
  const auto answer = _extractor_complete(prompt, true, kFollowupTimeout, kFollowupTokens);
  std::vector<std::string> out;
  if (!answer || answer->empty()) return out;
  for (const std::string& raw : text::splitlines(*answer)) {
    if (auto line = followup_line(raw)) out.push_back(std::move(*line));
    // Only accepted lines count towards the limit, so blank or rejected lines before them do not
    // use up the three places.
    if (out.size() >= kFollowupsMax) break;
  }
  return out;
}

// Runs the deep path and, if that throws, answers with the plain block for the same budget. The
// fallback itself is not guarded, so an exception from it reaches the caller.
Json MemoryEngine::retrieve_iter(const std::string& ws, const std::string& root,
                                 const std::string& query, int64_t budget,
                                 const std::optional<timeutil::DateTime>& now,
                                 const std::optional<std::string>& agent, int64_t max_hops,
                                 bool force_deep) {
  // The time is fixed once, so that the deep path, its hops and the fallback all judge the
  // memories at the same moment.
  const timeutil::DateTime at = now ? *now : scoring::_now_dt();
  try {
    return _deep_context(ws, root, query, budget, at, agent, max_hops, force_deep);
  } catch (const std::exception& e) {
    log_line(std::string("deep retrieval fell back to the prompt block: ") + e.what());
    return retrieve(ws, root, query, budget, at, agent);
  }
}

// Starts from the ordinary block and returns it as it is when no identifier of the query is
// missing from it, unless force_deep is set. Otherwise it builds a wider context, lets hops extend
// it, and finally prefers the whole-record text over that context when there is one.
std::string MemoryEngine::_deep_context(const std::string& ws, const std::string& root,
                                        const std::string& query, int64_t budget,
                                        const timeutil::DateTime& now,
                                        const std::optional<std::string>& agent, int64_t max_hops,
                                        bool force_deep) {
  const std::string block = retrieve(ws, root, query, budget, now, agent);
  if (!force_deep && _missing_query_ids(query, block).empty()) return block;

  const std::string mem_dir = fact_vault::scope_dir(root, ws, "channel");
  std::string context =
      retrieve(ws, root, query, fact_vault::DEFAULT_BUDGET * DEEP_BUDGET_MULT, now, agent);
  // With a non-empty journal no hop runs, and the whole-record views below take their place. A
  // max_hops of zero or less also skips the loop.
  const int64_t hops = has_journal(mem_dir) ? 0 : max_hops;
  // Shared by all hops of this call: a later hop that finds only what earlier ones found counts as
  // empty and ends the loop.
  DeepKeys seen;
  for (int64_t hop = 0; hop < hops; ++hop) {
    if (!_deep_hop(ws, root, query, now, agent, mem_dir, seen, context)) break;
  }
  // The whole record replaces the widened context and is not added to it. The context, with
  // whatever the hops appended, is returned only when _whole_record yields nothing.
  return _whole_record(ws, root, query, budget, now, agent, mem_dir).value_or(context);
}

// One round of follow-ups. Returns true only after appending something new to context; false means
// that no identifier is missing or nothing new turned up, and context is then unchanged.
bool MemoryEngine::_deep_hop(const std::string& ws, const std::string& root,
                             const std::string& query, const timeutil::DateTime& now,
                             const std::optional<std::string>& agent, const std::string& mem_dir,
                             DeepKeys& seen, std::string& context) {
  // Measured against the context as it has grown, so identifiers covered by an earlier hop's finds
  // are no longer asked for.
  const std::set<std::string> missing = _missing_query_ids(query, context);
  if (missing.empty()) return false;
  std::vector<std::string> followups =
      _deep_followups(query, top_entries(_candidates_for_query(ws, root, query, now, agent),
                                         static_cast<size_t>(scoring::TOPK)));
  if (followups.empty()) {
    // The set is sorted, so the fallback takes the first four in that order. Missing a1, b2, c3,
    // d4 and e5 give the single query "a1 b2 c3 d4".
    const std::vector<std::string> first(missing.begin(),
                                         std::next(missing.begin(), std::min(missing.size(), kFallbackIds)));
    followups = {text::join(first, " ")};
  }
  const bool events_on = _event_recall_on();
  HopFinds finds;
  for (const std::string& fq : followups) {
    if (events_on) {
      for (const auto& ev : event_journal::relevant_events(mem_dir, fq, kHopEvents).events) {
        // The insert both tests and marks the key, so an event found by two follow-ups of the same
        // hop is listed once too.
        if (seen.events.insert(_event_key(*ev)).second) finds.events.push_back(ev);
      }
    }
    for (const auto& e : top_entries(_candidates_for_query(ws, root, fq, now, agent), kHopMemories)) {
      const std::string text = text::strip(_text_field(*e, "text"));
      // Memories are told apart by their first 50 characters, so two that differ only after that
      // count as one. The blank test comes first and keeps an empty key out of the set.
      if (text.empty() || !seen.memories.insert(text::head(text, kMemoryKeyChars)).second) continue;
      finds.memories.push_back(text::head(text, kMemoryShownChars));
    }
  }
  if (finds.empty()) return false;
  context += hop_sections(finds);
  return true;
}

// Gathers the story, the resonance profile, the ordinary block and, for queries that want them,
// the aggregates into one text. Yields nothing when an exception escapes or when both journal
// views are empty, and the caller then keeps its own context.
std::optional<std::string> MemoryEngine::_whole_record(const std::string& ws,
                                                       const std::string& root,
                                                       const std::string& query, int64_t budget,
                                                       const timeutil::DateTime& now,
                                                       const std::optional<std::string>& agent,
                                                       const std::string& mem_dir) {
  try {
    const std::string story = event_journal::story_digest(mem_dir);
    event_journal::ResonantOptions sized;
    // A budget of 1000 gives 18000, which is raised to the floor of 20000; a budget of 2000 gives
    // 36000 and stands.
    sized.budget_chars = std::max(budget * kResonancePerChar, kResonanceFloor);
    const std::string resonance = event_journal::resonant_record(mem_dir, query, sized);
    const std::string compact = retrieve(ws, root, query, budget, now, agent);
    std::string aggregates;
    // Guarded on its own, so that a failure here costs only the aggregates and not the views
    // already built.
    try {
      if (event_journal::wants_aggregates(Json(query)))
        aggregates = event_journal::activity_aggregates(mem_dir);
    } catch (const std::exception& e) {
      log_line(std::string("record aggregates skipped: ") + e.what());
    }
    // The compact block and the aggregates do not make a whole record by themselves: without a
    // story or a resonance profile the caller's context is the better answer.
    if (story.empty() && resonance.empty()) return std::nullopt;
    const std::string told =
        story.empty() ? "" : "## THE STORY (problem -> causal chain -> net result -> verification):\n" + story;
    return join_nonempty({told, resonance, compact, aggregates}, "\n\n");
  } catch (const std::exception& e) {
    log_line(std::string("whole-record views skipped: ") + e.what());
    return std::nullopt;
  }
}

// Ranks the memories for the query, pools them with those its follow-ups find, reranks the pool
// where possible and assembles a block from it. The result carries the block, the follow-up
// queries and the number of ids in the block, or an error object when there is no ranking.
Json MemoryEngine::deep_recall(const std::string& ws, const std::string& root,
                               const std::string& query, int64_t budget,
                               const std::optional<std::string>& agent) {
  const timeutil::DateTime now = scoring::_now_dt();
  const Candidates first = _candidates_for_query(ws, root, query, now, agent);
  // Tested before the ranking, so a memory with neither entries nor core text answers with an
  // empty block even when no ranking could be made.
  if (first.entries->empty() && first.core.empty())
    return {{"block", ""}, {"followups", Json::array()}, {"n", 0}};
  if (!first.ranking) return {{"error", "models-offline"}, {"unavailable", true}};

  const EntryList firsts = top_entries(first, static_cast<size_t>(scoring::TOPK));
  const std::vector<std::string> followups = _deep_followups(query, firsts);
  // The pool: an id enters once, with the score of the first list that holds it.
  scoring::Ranked merged;
  std::unordered_set<std::string> pooled;
  // The limit n counts positions looked at, not entries added: an id already pooled still uses up
  // its place in the list.
  const auto enter = [&](const scoring::Ranked& ranked, size_t n, double factor) {
    for (size_t i = 0; i < ranked.size() && i < n; ++i) {
      if (pooled.insert(std::string(_text_field(*ranked[i].first, "id"))).second)
        merged.emplace_back(ranked[i].first, ranked[i].second * factor);
    }
  };
  enter(*first.ranking, firsts.size(), 1.0);
  for (const std::string& fq : followups) {
    const Candidates more = _candidates_for_query(ws, root, fq, now, agent);
    // A follow-up score of 0.80 enters as 0.72, below a direct hit at 0.75. A follow-up without a
    // ranking is passed over and the others still count.
    if (more.ranking) enter(*more.ranking, kRecallPerFollowup, kFollowupFactor);
  }
  const auto by_score = [](const auto& a, const auto& b) { return arith::ranks_above(a.second, b.second); };
  // The sort is stable, so on equal scores the first list's entries stay ahead of those added by
  // follow-ups.
  std::stable_sort(merged.begin(), merged.end(), by_score);

  if (const Reranker rerank = _ensure_reranker(); rerank && merged.size() >= 2) {
    std::vector<model_runtime::RerankPair> pairs;
    // Pair i belongs to merged[i], so the pool must not be reordered until the scores have been
    // mixed in.
    for (const auto& p : merged) pairs.emplace_back(query, std::string(_text_field(*p.first, "text")));
    const std::vector<double> scores = _rerank_gate->rerank(rerank, pairs, kDeepRerankSeconds).value_or(std::vector<double>{});
    // A rerank that gave no scores, or a number of them that does not match the pool, leaves the
    // order by retrieval score as it is.
    if (!scores.empty() && scores.size() == merged.size()) {
      // The mix is half and half: a rerank score of 0.9 and a pooled score of 0.6 give 0.75.
      for (size_t i = 0; i < merged.size(); ++i)
        merged[i].second = kRerankMix * scores[i] + (1.0 - kRerankMix) * merged[i].second;
      std::stable_sort(merged.begin(), merged.end(), by_score);
    }
  }
  scoring::Ranked diverse = scoring::diversify_ranked(std::move(merged));
  // The cap is twice TOPK but at least 24, and the min keeps resize from padding a shorter list
  // with empty pairs.
  diverse.resize(std::min(diverse.size(), static_cast<size_t>(std::max<int64_t>(2 * scoring::TOPK, 24))));
  const scoring::Block block = scoring::assemble_block(first.core, diverse, budget, now);
  // Uses are recorded for the ids the block reports, not for the whole pool.
  _record_uses(*first.entries, _id_texts(block.ids));
  return {{"block", block.text}, {"followups", followups},
          {"n", static_cast<int64_t>(block.ids.size())}};
}

}  // namespace talvoreen::daemon
