#pragma once
// Edges of the fact graph derived from records that exist already: edits that preceded a change
// of a run's outcome, successive edits of one code location, entities implemented in files, and
// the facts an insight summarises; and the reconciliation of a project's derived journal edges.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "journal/event_journal.hpp"
#include "journal/fact_links.hpp"

namespace talvoreen::event_links {

using event_journal::EventList;

// The ledger event kinds that count as edits, in this order.
extern const std::vector<std::string> _EDIT_EVS;

// One flip record as the derivations read it: {"at", "sig", "from_ok", "to_ok"}, "at" copied
// unchanged (possibly null), "sig" the run signature.
std::vector<Json> flips_from_events(const EventList& events);

// The node name of an event: the first set of "symbol", "path" and "tid", stripped ("" when none
// is set). A symbol of white space only is chosen, and gives "".
std::string _node(const Json& e);

// One "caused_fix" / "caused_break" edge per outcome flip of `events` (in time order): from the
// last edit at or before the flip (its tool-call id, else its node name) to the run signature,
// with "flip" and "node" after the provenance. A flip with no prior edit, or whose last prior edit
// has neither id nor node, yields none. The provenance is the caller's (or
// {"source": "auto-ledger"}) with "at" set to the flip's time.
std::vector<Json> derive_causal_edges(const EventList& events, const Json& fact_id = nullptr,
                                      const Json& provenance = nullptr);

// One "precedes" edge from each edit's tool call to the next edit of the same symbol (or path,
// for edits without one) by another tool call, in event order; provenance "at" is the later
// edit's time and "of" the chain key.
std::vector<Json> derive_precedes_edges(const EventList& events, const Json& provenance = nullptr);

// "implemented_in" edges from each entity to each target, stripped, one per pair distinct after
// normalisation (the first written form wins), entity by entity.
std::vector<Json> derive_bridge_edges(const std::vector<std::string>& entities,
                                      const std::vector<std::string>& targets,
                                      const Json& fact_id = nullptr,
                                      const Json& provenance = nullptr);

// Cosine similarity, unclamped; 0.0 for an empty vector, vectors of different lengths or a zero
// norm.
double _cos(const std::vector<double>& a, const std::vector<double>& b);

using IdVector = std::pair<std::string, std::vector<double>>;

// "summarizes" edges from the insight to at most `k` of the specific facts whose cosine with it
// is at least `threshold`, best first (equal scores: the greater id first), each with "sim"
// rounded to three places. The insight's own id is skipped.
std::vector<Json> derive_summarizes_edges(const std::string& insight_id,
                                          const std::vector<double>& insight_vec,
                                          const std::vector<IdVector>& specifics, int64_t k = 5,
                                          double threshold = 0.35,
                                          const Json& provenance = nullptr);

// Causal, then precedes, then (when both lists are non-empty) bridge edges.
std::vector<Json> derive_all(const EventList& events, const std::vector<std::string>& entities = {},
                             const std::vector<std::string>& targets = {},
                             const Json& fact_id = nullptr, const Json& provenance = nullptr);

// Events of the journal the engine derives edges from after each extraction.
inline constexpr int64_t kDeriveEventLimit = 20000;

// Brings the derived journal edges of a memory directory's graph up to date with its journal
// (the last kDeriveEventLimit events, scaffolding included): stored "caused_fix",
// "caused_break" and "precedes" edges from the "auto-ledger" source whose triple the journal no
// longer yields are dropped, and derived edges whose triple the graph does not hold yet are
// added, all in one edit under the graph's write lock. A journal without events changes nothing.
// nullopt when the graph file could not be written.
std::optional<fact_links::GraphEditCounts> reconcile_event_edges(const std::string& mem_dir);

}  // namespace talvoreen::event_links
