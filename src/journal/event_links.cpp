/*
 * Turns journal events into graph edges: the edit that came before a check flipped between pass
 * and fail, the order of edits to one symbol or path, the pairing of entities with targets, and
 * the specifics that lie close to an insight. The derive functions build and return edges without
 * storing them; reconcile_event_edges reads the journal and applies the causal and precedes edges
 * to the stored graph. It recognises earlier edges by relation and provenance source together, so
 * the default source written here and the one tested there must agree. Events are expected in time
 * order, as the journal reader sorts them.
 */
#include "journal/event_links.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_digests_util.hpp"
#include "store/scoring.hpp"

namespace talvoreen::event_links {

namespace {

using event_journal::EventPtr;

// The text of a field that is set, stripped; "" for an unset one. A set value that is not text
// cannot be stripped: the caller's records are malformed.
std::string stripped(const Json& v, std::string_view what) {
  if (json::is_empty(v)) return {};
  if (!v.is_string()) throw TypeError(std::string(what) + " is not text: " + json::render(v));
  return text::strip(v.get_ref<const std::string&>());
}

// A field used as written (a chain key or a tool-call id): its text, "" when unset.
std::string key_text(const Json& v) {
  if (json::is_empty(v)) return {};
  // Unlike stripped, this renders a value that is not text instead of throwing, and it keeps white
  // space, so ids are compared exactly as recorded.
  return v.is_string() ? v.get<std::string>() : json::to_text(v);
}

bool is_edit(const Json& e) {
  const Json& ev = json::get(e, "ev");
  return ev.is_string() &&
         std::find(_EDIT_EVS.begin(), _EDIT_EVS.end(), ev.get_ref<const std::string&>()) !=
             _EDIT_EVS.end();
}

// The caller's provenance when it is set, else {"source": `source`}.
Json provenance_base(const Json& provenance, const char* source) {
  // A set provenance replaces the default whole, with no merge: a caller that leaves out "source"
  // gets edges without one, which is_ledger_edge does not count as derived.
  return json::is_set(provenance) ? provenance : Json{{"source", source}};
}

// An "at" compared as text: "" when unset.
std::string at_text(const Json& v) { return key_text(v); }

const std::set<std::string>& derived_kinds() {
  static const std::set<std::string> kinds{"caused_fix", "caused_break", "precedes"};
  return kinds;
}

// Whether a stored edge is one of the journal's derived edges.
bool is_ledger_edge(const Json& edge) {
  const Json& rel = json::get(edge, "rel");
  if (!rel.is_string() || !derived_kinds().contains(rel.get_ref<const std::string&>())) {
    return false;
  }
  // The relation alone does not decide: a "precedes" edge from another source is left alone by
  // reconcile_event_edges.
  return json::get(json::get(edge, "provenance"), "source") == "auto-ledger";
}

}  // namespace

const std::vector<std::string> _EDIT_EVS{"file_edit", "file_create"};

std::vector<Json> flips_from_events(const EventList& events) {
  std::vector<Json> out;
  for (const Json& f : event_journal::flips_over_events(events)) {
    // Any outcome other than "pass" becomes false, on either side of the flip.
    out.push_back(Json{{"at", f.at("at")},
                       {"sig", f.at("cmd")},
                       {"from_ok", f.at("from") == "pass"},
                       {"to_ok", f.at("to") == "pass"}});
  }
  return out;
}

std::string _node(const Json& e) {
  for (const char* key : {"symbol", "path", "tid"}) {
    const Json& v = json::get(e, key);
    // The first set field decides. A symbol that counts as set but strips to nothing gives "", and
    // the path is not tried.
    if (json::is_set(v)) return stripped(v, key);
  }
  return {};
}

std::vector<Json> derive_causal_edges(const EventList& events, const Json& fact_id,
                                      const Json& provenance) {
  const Json base = provenance_base(provenance, "auto-ledger");
  EventList edits;
  std::copy_if(events.begin(), events.end(), std::back_inserter(edits),
               [](const EventPtr& e) { return is_edit(*e); });
  std::vector<Json> out;
  for (const Json& flip : flips_from_events(events)) {
    const std::string t = at_text(flip.at("at"));
    // The latest edit at or before the flip; equal times count as before it.
    const auto last = std::find_if(edits.rbegin(), edits.rend(), [&t](const EventPtr& e) {
      // Searching from the back finds the latest edit only because the events are in time order.
      // With edits at 10:00, 10:05 and 10:09 and a flip at 10:07, the 10:09 edit fails this test
      // and 10:05 is taken. Times are compared as text, so they need one common format; an edit
      // without a time compares as "" and passes for any flip.
      return at_text(json::get(*e, "at")) <= t;
    });
    if (last == edits.rend()) continue;
    const Json& edit = **last;
    const std::string node = _node(edit);
    std::string src = stripped(json::get(edit, "tid"), "tid");
    // The tool-call id is the preferred source and the node stands in for it; an edit with neither
    // cannot be named and yields no edge.
    if (src.empty()) src = node;
    if (src.empty()) continue;
    const bool fix = flip.at("to_ok").get<bool>();
    // Copied for each flip, since the flip's time overwrites any "at" the caller supplied.
    Json prov = base;
    prov["at"] = t;
    Json edge = fact_links::new_edge(src, fix ? "caused_fix" : "caused_break",
                                     flip.at("sig").get<std::string>(), fact_id, prov);
    edge["flip"] = fix ? "fix" : "break";
    edge["node"] = node;
    out.push_back(std::move(edge));
  }
  return out;
}

std::vector<Json> derive_precedes_edges(const EventList& events, const Json& provenance) {
  const Json base = provenance_base(provenance, "auto-ledger");
  std::unordered_map<std::string, std::string> last_call;  // chain key -> last tool-call id
  std::vector<Json> out;
  for (const EventPtr& ptr : events) {
    const Json& e = *ptr;
    if (!is_edit(e)) continue;
    const Json& symbol = json::get(e, "symbol");
    // A symbol wins over the path, so edits that name a symbol form a separate chain from edits to
    // the same file that name only the path.
    const std::string key = key_text(json::is_set(symbol) ? symbol : json::get(e, "path"));
    const std::string cur = key_text(json::get(e, "tid"));
    // Skipping here leaves last_call untouched, so the next identifiable edit links to the last
    // identifiable one.
    if (key.empty() || cur.empty()) continue;
    const auto prev = last_call.find(key);
    // Calls t1, t1, t2, t1 on one key give the edges t1 to t2 and t2 to t1; the repeat adds none,
    // so no call precedes itself.
    if (prev != last_call.end() && prev->second != cur) {
      Json prov = base;
      prov["at"] = json::get(e, "at");
      prov["of"] = key;
      out.push_back(fact_links::new_edge(prev->second, "precedes", cur, nullptr, prov));
    }
    last_call[key] = cur;
  }
  return out;
}

std::vector<Json> derive_bridge_edges(const std::vector<std::string>& entities,
                                      const std::vector<std::string>& targets,
                                      const Json& fact_id, const Json& provenance) {
  const Json prov = provenance_base(provenance, "auto-bridge");
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<Json> out;
  for (const std::string& entity : entities) {
    const std::string e = text::strip(entity);
    if (e.empty()) continue;
    for (const std::string& target : targets) {
      const std::string t = text::strip(target);
      if (t.empty()) continue;
      // Pairs are compared in normalised form, but the edge keeps the stripped spelling met first.
      if (!seen.emplace(fact_links::norm(e), fact_links::norm(t)).second) continue;
      out.push_back(fact_links::new_edge(e, "implemented_in", t, fact_id, prov));
    }
  }
  return out;
}

double _cos(const std::vector<double>& a, const std::vector<double>& b) {
  return scoring::_cosine(std::span<const double>(a), std::span<const double>(b));
}

std::vector<Json> derive_summarizes_edges(const std::string& insight_id,
                                          const std::vector<double>& insight_vec,
                                          const std::vector<IdVector>& specifics, int64_t k,
                                          double threshold, const Json& provenance) {
  const Json prov = provenance_base(provenance, "auto-insight");
  std::vector<std::pair<double, std::string>> kept;
  for (const auto& [sid, vec] : specifics) {
    if (sid == insight_id) continue;
    const double s = _cos(insight_vec, vec);
    // The unrounded score is tested: with a threshold of 0.8, a score of 0.7996 is dropped
    // although it would round to 0.8 as "sim".
    if (s >= threshold) kept.emplace_back(s, sid);
  }
  // Best first; equal scores put the greater id first.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& x, const auto& y) { return x > y; });
  std::vector<Json> out;
  // The cut comes after the sort, so the limit keeps the best matches rather than the first
  // listed.
  for (const auto& [s, sid] : event_journal::digest_util::first_n(kept, k)) {
    Json edge = fact_links::new_edge(insight_id, "summarizes", sid, insight_id, prov);
    edge["sim"] = text::round_half_even(s, 3);
    out.push_back(std::move(edge));
  }
  return out;
}

std::vector<Json> derive_all(const EventList& events, const std::vector<std::string>& entities,
                             const std::vector<std::string>& targets, const Json& fact_id,
                             const Json& provenance) {
  // An unset provenance is passed on as it is, so that each derivation fills in its own default
  // source.
  std::vector<Json> out = derive_causal_edges(events, fact_id, provenance);
  for (Json& e : derive_precedes_edges(events, provenance)) out.push_back(std::move(e));
  if (!entities.empty() && !targets.empty()) {
    for (Json& e : derive_bridge_edges(entities, targets, fact_id, provenance)) {
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::optional<fact_links::GraphEditCounts> reconcile_event_edges(const std::string& mem_dir) {
  // Scaffold events and undone edits take part here, which the durable list would leave out. The
  // limit also bounds what can be derived: a stored ledger edge that the queried events no longer
  // yield is dropped below.
  const EventList events =
      event_journal::query(mem_dir, {.limit = kDeriveEventLimit, .drop_scaffold = false}).events;
  // An empty or unreadable journal yields nothing; dropping every derived edge on its account
  // would throw away what a readable journal still shows.
  if (events.empty()) return fact_links::GraphEditCounts{};
  std::vector<Json> derived = derive_causal_edges(events);
  for (Json& e : derive_precedes_edges(events)) derived.push_back(std::move(e));
  std::unordered_set<std::string> yielded;
  for (const Json& e : derived) yielded.insert(fact_links::triple_key(e));

  const auto stale = [&yielded](const Json& edge) {
    return is_ledger_edge(edge) && !yielded.contains(fact_links::triple_key(edge));
  };
  const auto fresh = [&derived](const fact_links::EdgeList& kept) {
    return fact_links::edges_not_held(kept, derived);
  };
  // Both callbacks refer to locals of this function, so they must not be kept beyond this call.
  return fact_links::edit_graph(fact_links::graph_path(mem_dir), {.drop = stale, .add = fresh});
}

}  // namespace talvoreen::event_links
