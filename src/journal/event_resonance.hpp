#pragma once
// The resonance profile of a whole event journal for a question: every step gets an activation
// from the question's evidence, activation spreads to neighbouring and linked steps, and every
// step with content is rendered, the most activated ones in extra depth, within a budget.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "journal/event_journal.hpp"
#include "journal/event_recall.hpp"
#include "journal/fact_links.hpp"

namespace talvoreen::event_journal {

struct ResonantOptions {
  // Character budget of the rendered profile; the text is cut there without a marker.
  int64_t budget_chars = 110000;
  // Embedding hooks callers may hand over; the profile embeds nothing and never calls them.
  std::function<std::vector<std::vector<double>>(const std::vector<std::string>&)> embed;
  std::function<std::string(const std::string&)> e5_query;
  std::function<std::string(const std::string&)> e5_passage;
  // Rendering: repeated outputs shown once; body depth shared out by activation; an echo of
  // activation from the strongest steps through their rarest terms.
  bool entropy_dedup = false;
  bool energy_budget = false;
  bool pulse_echo = false;
  // Activation: a backward wave from the final state of the work; a centrality prior over the
  // step graph; reinforcement of files edited together; stronger links, faster decay.
  bool standing_wave = false;
  bool eigen_prior = false;
  bool induction = false;
  bool relational = false;
};

// The resonance profile of the journal of `mem_dir` for `q`: "" when the journal holds no event
// with an integer step. Reads the journal, the relevant events, the outcome flips and the fact
// graph; writes nothing. Errors of the journal reads reach the caller; the fact graph, the
// co-edit pass and the centrality prior fail quietly.
std::string resonant_record(const std::string& mem_dir, const std::optional<std::string>& q,
                            const ResonantOptions& options = {});

// =============================================================================================
// The two stages and their passes, for callers that need one of them alone.

// Step pairs (earlier, later) of the graph's succession and causal edges between tool calls of
// the record, in file order, duplicates kept.
using Spine = std::vector<std::pair<int64_t, int64_t>>;

struct SpreadSettings {
  double t_decay;  // factor per step of distance
  double edge_w;   // factor along spine pairs
  int n_pulses;
};
SpreadSettings _spread_settings(bool relational);

// The file names a question mentions (at most four fragments such as "src/app.py").
std::vector<std::string> _question_files(const std::optional<std::string>& q);

// First stage: the record and its activations for `q`; nullopt for a record without an event
// with an integer step (nothing else is read then).
std::optional<ResonanceState> _resonant_activation(const std::string& mem_dir,
                                                   const std::optional<std::string>& q,
                                                   const ResonantOptions& options = {});

// The seeds of the activation, in order: named steps, relevant events, outcome flips, reasoning
// turns and the files the question names.
void _seed_activation(ResonanceState& st, const std::string& mem_dir,
                      const std::optional<std::string>& q);

// The spine over a loaded edge list: an edge end names a tool call of the record by its id,
// exactly or in the graph's normalised (case-folded) form.
Spine _spine_of(const EventList& ordered, const fact_links::EdgeList& graph);

// Pulses of spreading, each computed from the activations as they stood when it began.
void _forward_pulses(ResonanceState& st, const Spine& spine, const SpreadSettings& settings);
// Files edited within four steps of each other at least twice share their activation.
void _co_edit_pass(ResonanceState& st);
// Power iteration over proximity, graph and same-file links; adds 0.9 x the centrality.
void _eigen_prior(ResonanceState& st, const Spine& spine);
// A backward wave from the last edit of each file, the fixes and the final test run, which
// reinforces the steps where it meets the forward activation. `flips` are the flip records.
void _standing_wave(ResonanceState& st, const Spine& spine, const std::vector<Json>& flips);

// Second stage: the optional echo pulse, then the Markdown profile of `st.ordered`.
std::string _render_profile(ResonanceState& st, const std::optional<std::string>& q,
                            const ResonantOptions& options = {});

}  // namespace talvoreen::event_journal
