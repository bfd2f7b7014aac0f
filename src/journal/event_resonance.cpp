/*
 * Gives each step of a journal an activation and renders the whole record as text, with the
 * stronger steps shown at greater length. resonant_record runs _resonant_activation, which loads
 * and orders the events, seeds the activation from the question and the outcome flips, and then
 * spreads it along step distance and graph links. The resulting ResonanceState goes to
 * _render_profile, which may add one more pulse before it writes. The order of the passes matters,
 * since each adds to the activations left by the one before. The spine of linked steps is built
 * once and shared by the passes.
 */
#include "journal/event_resonance.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "common/arith.hpp"
#include "common/digest.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_digests_util.hpp"

namespace talvoreen::event_journal {

namespace {

using PathPair = std::pair<std::string, std::string>;

// The combination depends on the order of the two paths, so (a, b) and (b, a) hash differently.
// _co_edit_pass therefore puts the smaller path first before it uses a pair as a key.
struct PathPairHash {
  size_t operator()(const PathPair& p) const {
    const size_t a = std::hash<std::string>{}(p.first);
    return a ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// Path -> the steps of its events, in record order.
using StepsByPath = InsertionMap<std::string, std::vector<int64_t>>;

// Every event of the record has an integer step.
int64_t step_of(const EventPtr& e) { return *digest_util::int_step(*e); }

// The text form of a field, "" when it is missing or null.
std::string text_or_empty(const Json& event, std::string_view key) {
  const Json& v = json::get(event, key);
  return v.is_null() ? std::string{} : json::to_text(v);
}

// The edits of the record with a set path, as (step, path), in record order.
std::vector<std::pair<int64_t, std::string>> edit_steps(const EventList& ordered) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (const EventPtr& e : ordered) {
    if (digest_util::is_path_edit(*e)) {
      out.emplace_back(step_of(e), text_or_empty(*e, "path"));
    }
  }
  return out;
}

// A step that occurs twice in `steps` counts twice, and one without activation adds 0.0 without
// being entered in the map.
double act_over(const StepMap& act, const std::vector<int64_t>& steps) {
  double sum = 0.0;
  for (const int64_t s : steps) sum += act.get(s);
  return sum;
}

// Spreads every entry of `from` to the steps within `reach` of it, weighted by decay^distance.
StepMap spread(const StepMap& from, int reach, double decay) {
  // The wave is kept apart from `from`, so what arrives in this pulse is not passed on within it.
  // An entry of 2.0 with decay 0.5 and reach 3 gives 1.0, 0.5 and 0.25 to the steps on either side
  // and nothing to itself. Steps outside the record may appear here; the range check in bump and
  // bbump drops them.
  StepMap wave;
  for (const auto& [s, a] : from) {
    for (int d = 1; d <= reach; ++d) {
      const double w = a * std::pow(decay, d);
      wave[s - d] += w;
      wave[s + d] += w;
    }
  }
  return wave;
}

// Adds what the spine carries between its two ends to `wave`, both ways.
void spread_along(StepMap& wave, const StepMap& from, const Spine& spine, double weight) {
  // Both directions read `from` and not `wave`, so one pulse carries activation over one link
  // only. An edge listed twice carries it twice.
  for (const auto& [a_s, b_s] : spine) {
    wave[b_s] += from.get(a_s) * weight;
    wave[a_s] += from.get(b_s) * weight;
  }
}

// Runs a pass that must not end the call: whatever it added before failing stays.
template <typename Pass>
void guarded(Pass&& pass) {
  try {
    pass();
  } catch (const std::exception&) {
  }
}

const Regex& file_fragment_re() {
  // At least three characters must stand before the last dot, so "a.c" is no match while
  // "src/a.cpp" is. The extension stops at four characters: "config.jsonl" gives "config.json",
  // which still works as a fragment because paths are searched for it as a substring.
  static const Regex re(R"([\w/.-]{3,}\.\w{1,4})");
  return re;
}

}  // namespace

// =============================================================================================
// Activation

SpreadSettings _spread_settings(bool relational) {
  // The values are matched to the fields by position, so the order in which SpreadSettings
  // declares them matters here.
  return relational ? SpreadSettings{0.35, 1.0, 3} : SpreadSettings{0.5, 0.6, 2};
}

std::vector<std::string> _question_files(const std::optional<std::string>& q) {
  const std::string question = q.value_or("");
  std::vector<std::string> out;
  for (const auto& m : file_fragment_re().finditer(question)) {
    // The limit counts matches, not distinct names: a file mentioned twice uses two of the four
    // places.
    if (out.size() == 4) break;
    out.emplace_back(m.str());
  }
  return out;
}

// Seeds accumulate, so a step found by several sources starts with their sum. The step range of
// `st` must be set beforehand, since bump silently ignores whatever lies outside it.
void _seed_activation(ResonanceState& st, const std::string& mem_dir,
                      const std::optional<std::string>& q) {
  for (const int64_t n : step_nums(q.value_or(""))) st.bump(n, 3.0);

  const RelevantResult relevant = relevant_events(mem_dir, q, 10);
  for (size_t i = 0; i < relevant.events.size(); ++i) {
    // The weight falls with the rank: the first event adds 1.6, the seventh 0.8 and the tenth 0.4.
    // Pinned events come first in the list and so get the largest shares.
    st.bump(json::get(*relevant.events[i], "step"), 1.6 * (1.0 - static_cast<double>(i) / 12.0));
  }

  // Both ends of an outcome flip are lifted: the step where the outcome changed and the step it is
  // counted from.
  for (const Json& f : flips(mem_dir, nullptr, 8).flips) {
    st.bump(json::get(f, "step"), 1.2);
    st.bump(json::get(f, "since_step"), 1.2);
  }

  for (const EventPtr& e : st.ordered) {
    if (json::get(*e, "tool") == "think") st.bump(step_of(e), 1.0);
  }

  const std::vector<std::string> frags = _question_files(q);
  if (frags.empty()) return;
  // An event gains 0.9 once, however many fragments its path contains. The comparison is
  // case-sensitive.
  for (const EventPtr& e : st.ordered) {
    const std::string path = text_or_empty(*e, "path");
    if (path.empty()) continue;
    const bool hit = std::any_of(frags.begin(), frags.end(), [&path](const std::string& f) {
      return path.find(f) != std::string::npos;
    });
    if (hit) st.bump(step_of(e), 0.9);
  }
}

Spine _spine_of(const EventList& ordered, const fact_links::EdgeList& graph) {
  // Graph ends are stored case-folded, tool-call ids are not: an end is looked up as written
  // and then among the folded ids, so mixed-case ids still link their steps.
  std::unordered_map<std::string, int64_t> tid_step;
  std::unordered_map<std::string, int64_t> folded_step;
  for (const EventPtr& e : ordered) {
    const Json& tid = json::get(*e, "tid");
    if (!tid.is_string() || !json::is_set(tid)) continue;
    // When several events carry the same id, the last one in step order decides which step the id
    // stands for.
    tid_step[tid.get<std::string>()] = step_of(e);
    folded_step[fact_links::norm(tid.get_ref<const std::string&>())] = step_of(e);
  }
  const auto lookup = [&](const Json& end) -> std::optional<int64_t> {
    if (!end.is_string()) return std::nullopt;
    const auto& key = end.get_ref<const std::string&>();
    if (const auto it = tid_step.find(key); it != tid_step.end()) return it->second;
    if (const auto it = folded_step.find(key); it != folded_step.end()) return it->second;
    return std::nullopt;
  };
  Spine spine;
  for (const fact_links::EdgePtr& edge : graph) {
    const Json& rel = json::get(*edge, "rel");
    if (rel != "precedes" && rel != "caused_fix" && rel != "caused_break") continue;
    const auto a = lookup(json::get(*edge, "src"));
    const auto b = lookup(json::get(*edge, "dst"));
    // An edge whose source or target is not a tool-call id of this record, for instance a node
    // name, is left out.
    if (a && b) spine.emplace_back(*a, *b);
  }
  return spine;
}

// Each pulse computes its whole wave from the activations as they stood at its start, and only
// then adds it. The order in which steps are bumped therefore has no effect within a pulse. A step
// gains at most 3.0 per pulse, which holds back growth around densely linked steps.
void _forward_pulses(ResonanceState& st, const Spine& spine, const SpreadSettings& settings) {
  for (int pulse = 0; pulse < settings.n_pulses; ++pulse) {
    StepMap wave = spread(st.act, 3, settings.t_decay);
    spread_along(wave, st.act, spine, settings.edge_w);
    for (const auto& [s, v] : wave) st.bump(s, std::min(v, 3.0));
  }
}

void _co_edit_pass(ResonanceState& st) {
  const auto edits = edit_steps(st.ordered);
  InsertionMap<PathPair, int64_t, PathPairHash> co;
  for (size_t i = 0; i < edits.size(); ++i) {
    const auto& [s1, p1] = edits[i];
    for (size_t j = i + 1; j < edits.size(); ++j) {
      const auto& [s2, p2] = edits[j];
      // The edits are in step order, so once one is more than four steps away all later ones are
      // too. With path a edited at steps 1 and 4 and path b at 3 and 9, the pairs (1, 3) and (3,
      // 4) count and step 9 is too far from both a and b, giving a count of 2.
      if (s2 - s1 > 4) break;
      if (p1 != p2) ++co[p1 < p2 ? PathPair{p1, p2} : PathPair{p2, p1}];
    }
  }
  InsertionMap<PathPair, double, PathPairHash> coupled;
  for (const auto& [key, n] : co) {
    // One close pair of edits may be chance, so coupling starts at two: 2 gives 0.4, and 3 or more
    // give 0.6.
    if (n >= 2) coupled[key] = std::min(0.6, 0.2 * static_cast<double>(n));
  }
  if (coupled.empty()) return;

  StepsByPath by_file;
  for (const auto& [s, p] : edits) by_file[p].push_back(s);
  // The sum is divided among the receiving file's steps, so a file with many edits does not gain
  // more in total than one with few. With w = 0.4, a sum of 6 and three steps, each gets 0.8; no
  // step gets more than 1.0 from one share.
  const auto share = [&st](const std::vector<int64_t>& to, double w, double from_sum) {
    const auto count = static_cast<double>(std::max<size_t>(1, to.size()));
    for (const int64_t s : to) st.bump(s, std::min(w * from_sum / count, 1.0));
  };
  for (const auto& [key, w] : coupled) {
    // The lookup cannot fail, because the paths of a coupled pair come from the same edit list
    // that filled `by_file`.
    const std::vector<int64_t>& steps1 = *by_file.find(key.first);
    const std::vector<int64_t>& steps2 = *by_file.find(key.second);
    // Both sums are taken before either share is made, otherwise the second file would receive
    // back part of what it had just given. Later pairs do see the activations raised by earlier
    // ones, so the order in which the pairs were first met affects the result.
    const double a1 = act_over(st.act, steps1);
    const double a2 = act_over(st.act, steps2);
    share(steps2, w, a1);
    share(steps1, w, a2);
  }
}

// Finds steps that are central to the link structure by repeated multiplication and rescaling.
// Neither the question nor the current activations enter into it: every step with an event starts
// at 1.0, and only the links decide what remains. The links stay in `st.neigh` afterwards.
void _eigen_prior(ResonanceState& st, const Spine& spine) {
  StepsByPath paths;
  StepMap it;
  for (const EventPtr& e : st.ordered) {
    const int64_t s = step_of(e);
    for (int d = 1; d <= 3; ++d) {
      for (const int64_t t : {s - d, s + d}) {
        // _add has no range check of its own, so it is made here. Distances 1, 2 and 3 add 0.5,
        // 0.25 and 0.125, and a step with two events adds its links twice.
        if (t >= st.smin && t <= st.smax) st._add(s, t, std::pow(0.5, d));
      }
    }
    if (json::is_set(json::get(*e, "path"))) paths[text_or_empty(*e, "path")].push_back(s);
    it[s] = 1.0;
  }
  for (const auto& [a_s, b_s] : spine) {
    st._add(a_s, b_s, 0.6);
    st._add(b_s, a_s, 0.6);
  }
  for (const auto& [path, ss] : paths) {
    for (size_t j = 0; j < ss.size(); ++j) {
      // Each event is linked to at most the next five events of the same path, which keeps the
      // number of links proportional to the number of events even for a file touched hundreds of
      // times.
      for (size_t v = j + 1; v < std::min(j + 6, ss.size()); ++v) {
        st._add(ss[j], ss[v], 0.2);
        st._add(ss[v], ss[j], 0.2);
      }
    }
  }
  // Without links there is nothing to iterate on, and the prior adds nothing.
  if (st.neigh.empty()) return;
  for (int round = 0; round < 20; ++round) {
    StepMap nv;
    for (const auto& [u, outs] : st.neigh) {
      const double x = it.get(u);
      for (const auto& [t, w] : outs) nv[t] += x * w;
    }
    double norm = 0.0;
    bool first = true;
    for (const auto& [t, v] : nv) {
      if (first || v > norm) norm = v;
      first = false;
    }
    // All values can vanish. With events only at steps 1 and 10, the first round moves everything
    // to steps 2 to 4 and 7 to 9, which have no outgoing links, so the second round yields only
    // zeros. Dividing by 1.0 then leaves them at zero.
    if (norm == 0.0) norm = 1.0;
    StepMap next;
    for (const auto& [t, v] : nv) next[t] = v / norm;
    it = std::move(next);
  }
  // Each round was scaled to a largest value of 1.0, so the most central step gains 0.9 and the
  // others proportionally less.
  for (const auto& [s, val] : it) st.bump(s, 0.9 * val);
}

// Seeds a second activation from the outcomes of the record and spreads it separately in `back`,
// then strengthens the steps where it meets the forward activation. This favours steps that both
// relate to the question and lie near what finally held.
void _standing_wave(ResonanceState& st, const Spine& spine, const std::vector<Json>& flip_records) {
  InsertionMap<std::string, int64_t> last_edit;
  // Later edits overwrite earlier ones, leaving the final edit step of each path. A step that
  // holds the final edit of two paths is seeded with 2.0 twice.
  for (const auto& [s, p] : edit_steps(st.ordered)) last_edit[p] = s;
  for (const auto& [p, s] : last_edit) st.bbump(s, 2.0);

  for (const Json& f : flip_records) {
    if (json::get(f, "to") != "pass") continue;
    st.bbump(json::get(f, "step"), 1.6);
    st.bbump(json::get(f, "since_step"), 1.6);
  }

  const auto last_test =
      std::find_if(st.ordered.rbegin(), st.ordered.rend(),
                   [](const EventPtr& e) { return json::get(*e, "ev") == "test_run"; });
  if (last_test != st.ordered.rend()) st.bbump(step_of(*last_test), 1.5);

  for (int pulse = 0; pulse < 2; ++pulse) {
    StepMap w2 = spread(st.back, 3, 0.5);
    spread_along(w2, st.back, spine, 0.6);
    for (const auto& [s, v] : w2) st.bbump(s, std::min(v, 3.0));
  }

  for (const int64_t s : st.act.keys()) {
    // The product is positive only where both activations are present, so a step reached from one
    // side alone stays as it is. Activations of 2.0 and 1.5 give 3.0, which adds 2.4 for a total
    // of 4.4; the gain stops at 2.5.
    const double node = st.act.get(s) * st.back.get(s);
    if (node > 0.0) st.act[s] += std::min(0.8 * node, 2.5);
  }
}

std::optional<ResonanceState> _resonant_activation(const std::string& mem_dir,
                                                   const std::optional<std::string>& q,
                                                   const ResonantOptions& options) {
  QueryArgs args;
  // Scaffolding is kept here, whereas the window behind relevant_events drops it: the profile
  // covers the whole record, but such events get no seed from the ranking.
  args.limit = 1000000;
  args.drop_scaffold = false;
  ResonanceState st;
  st.ordered = _step_order(query(mem_dir, args).events);
  if (st.ordered.empty()) return std::nullopt;
  // The range has to be in place before the first seed. With the initial values of 0, bump would
  // accept step 0 alone.
  st.smin = step_of(st.ordered.front());
  st.smax = step_of(st.ordered.back());

  _seed_activation(st, mem_dir, q);

  Spine spine;
  // If the graph cannot be loaded, the spine stays empty and activation spreads by step distance
  // only.
  guarded([&] {
    spine = _spine_of(st.ordered, fact_links::load_graph(fact_links::graph_path(mem_dir)));
  });

  _forward_pulses(st, spine, _spread_settings(options.relational));
  if (options.induction) guarded([&] { _co_edit_pass(st); });
  if (options.eigen_prior) guarded([&] { _eigen_prior(st, spine); });
  if (options.standing_wave && !st.act.empty()) {
    _standing_wave(st, spine, flips(mem_dir, nullptr, 8).flips);
  }
  return st;
}

// =============================================================================================
// Rendering

namespace {

// The first set field of `keys`, or null.
const Json& first_set(const Json& event, std::initializer_list<std::string_view> keys) {
  // The static null gives the returned reference something lasting to point to when no field is
  // set. Otherwise it points into `event` and is valid only as long as that is.
  static const Json kNull;
  for (const std::string_view k : keys) {
    const Json& v = json::get(event, k);
    if (json::is_set(v)) return v;
  }
  return kNull;
}

bool is_stop(const std::string& term) { return _FS_STOP.contains(term); }

// The echo pulse: terms rare across the record and carried by the strongest steps lift the
// other steps that carry them; then one short spread.
void echo_pulse(ResonanceState& st) {
  std::vector<int64_t> peaks = _peak_order(st.act);
  if (peaks.size() > 8) peaks.resize(8);
  const std::unordered_set<int64_t> peak_set(peaks.begin(), peaks.end());

  InsertionMap<int64_t, std::string> texts;
  // The text is stored per step, so when several events share a step the last one's text is used.
  // The counts in `df2` are accordingly numbers of steps.
  for (const EventPtr& e : st.ordered) texts[step_of(e)] = _search_text(*e);
  std::unordered_map<std::string, int64_t> df2;
  for (const auto& [s, t] : texts) {
    for (const auto& term : _terms(t)) ++df2[term];
  }

  const auto n = static_cast<int64_t>(st.ordered.size());
  // A term counts as rare when at most a twelfth of the events' number of steps hold it, but never
  // fewer than three: below 48 events the bound is 3, at 120 it is 10.
  const int64_t rare_max = std::max<int64_t>(3, n / 12);
  std::vector<std::string> echo_terms;
  std::unordered_set<std::string> echo_seen;
  for (const int64_t peak : peaks) {
    std::vector<std::string> cands;
    for (auto& term : _terms(texts.get(peak))) {
      const int64_t c = df2.contains(term) ? df2.at(term) : 0;
      if (!is_stop(term) && term.size() >= 5 && c > 0 && c <= rare_max) cands.push_back(term);
    }
    std::stable_sort(
        cands.begin(), cands.end(),
        [&df2](const std::string& a, const std::string& b) { return df2.at(a) < df2.at(b); });
    // Each peak offers its three rarest terms. One that an earlier peak already offered still uses
    // up a place, so eight peaks give at most 24 terms.
    for (size_t i = 0; i < std::min<size_t>(3, cands.size()); ++i) {
      if (echo_seen.insert(cands[i]).second) echo_terms.push_back(cands[i]);
    }
  }

  for (const EventPtr& e : st.ordered) {
    const int64_t s = step_of(e);
    if (peak_set.contains(s)) continue;
    const std::string t = texts.get(s);
    // Terms are searched as substrings, so a step also counts when the term is part of a longer
    // word. One hit adds 0.5, two add 1.0, and three or more add 1.2.
    const auto n_hit =
        std::count_if(echo_terms.begin(), echo_terms.end(),
                      [&t](const std::string& term) { return t.find(term) != std::string::npos; });
    if (n_hit > 0) st.bump(s, std::min(1.2, 0.5 * static_cast<double>(n_hit)));
  }

  const StepMap wave = spread(st.act, 2, 0.5);
  for (const auto& [k, v] : wave) st.bump(k, std::min(v, 2.0));
}

double peak_threshold(const StepMap& act) {
  if (act.empty()) return 0.0;
  std::vector<double> vals;
  for (const auto& [s, a] : act) vals.push_back(a);
  std::sort(vals.begin(), vals.end(), arith::ranks_above);
  // This is the fifteenth highest activation, or the lowest when there are fewer than fifteen.
  // Ties at the threshold can let more than fifteen steps count as peaks.
  return vals[std::min<size_t>(vals.size() - 1, 14)];
}

// Edit step -> the step of the next edit of the same path.
std::unordered_map<int64_t, int64_t> next_edits(const EventList& ordered) {
  std::unordered_map<int64_t, int64_t> next;
  std::unordered_map<std::string, int64_t> latest;
  for (const auto& [s, p] : edit_steps(ordered)) {
    // Edits of one path at steps 3, 8 and 20 give 3 -> 8 and 8 -> 20. Step 20 gets no entry, and
    // so no label in the profile.
    if (const auto it = latest.find(p); it != latest.end()) next[it->second] = s;
    latest[p] = s;
  }
  return next;
}

// The question's distinctive terms: at least 4 characters, no stop word, longest first.
std::vector<std::string> query_terms(const std::optional<std::string>& q) {
  std::vector<std::string> out;
  for (auto& t : _terms(text::lower(q.value_or("")))) {
    if (t.size() >= 4 && !is_stop(t)) out.push_back(std::move(t));
  }
  // Terms of equal length are ordered alphabetically, which makes the cut to twelve below the same
  // on every run.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  if (out.size() > 12) out.resize(12);
  return out;
}

struct Rescue {
  int64_t hits;
  size_t index;  // the body line in `out` the text belongs to
  std::string text;
};

// Up to two lines of a cut body that match the question and that the cut left out.
std::vector<std::pair<int64_t, std::string>> matched_lines(const std::string& body,
                                                           const std::string& rendered,
                                                           const std::vector<std::string>& terms) {
  std::vector<std::pair<int64_t, std::string>> cands;
  for (const auto& line : text::splitlines(body)) {
    const std::string low = text::lower(line);
    const auto hits = std::count_if(terms.begin(), terms.end(), [&low](const std::string& t) {
      return low.find(t) != std::string::npos;
    });
    const std::string stripped = text::strip(line);
    if (hits == 0 || stripped.empty()) continue;
    std::string chunk = text::head(stripped, 160);
    // Hits are counted over the whole line, but only its first 160 code points are compared and
    // shown. A line whose beginning is already visible is not repeated.
    if (rendered.find(chunk) != std::string::npos) continue;
    cands.emplace_back(hits, std::move(chunk));
  }
  std::stable_sort(cands.begin(), cands.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (cands.size() > 2) cands.resize(2);
  return cands;
}

std::string head_line(const Json& e, int64_t s, const std::unordered_map<int64_t, int64_t>& next) {
  const Json& subject = first_set(e, {"cmd", "path", "tool"});
  std::string line = "[step " + std::to_string(s) + "] " + json::to_text(json::get(e, "ev")) +
                     ": " + (subject.is_null() ? std::string{} : _head_tail(subject, 110));
  const Json& ok = json::get(e, "ok");
  // A record without an outcome gets no label at all, so a missing result is not mistaken for a
  // failure.
  if (!ok.is_null()) line += json::is_set(ok) ? " [ok]" : " [FAILED]";
  if (const auto it = next.find(s); it != next.end()) {
    line += " [later modified at step " + std::to_string(it->second) + "]";
  }
  return line;
}

void place_rescues(std::vector<Rescue> rescues, std::vector<std::string>& out) {
  std::stable_sort(rescues.begin(), rescues.end(), [](const Rescue& a, const Rescue& b) {
    // The twelve places go to the best matches of the whole record, not of each body, and equal
    // matches favour the later body.
    if (a.hits != b.hits) return a.hits > b.hits;
    return a.index > b.index;
  });
  if (rescues.size() > 12) rescues.resize(12);
  InsertionMap<size_t, std::vector<std::string>> groups;
  for (auto& r : rescues) groups[r.index].push_back(std::move(r.text));
  for (const auto& [index, texts] : groups) {
    // The text is appended to an existing entry instead of being inserted as a new one, which
    // would shift the indexes held by the remaining groups.
    out[index] += "\n      \u22ef query-matched lines: " + text::join(texts, " | ");
  }
}

}  // namespace

// The echo pulse changes `st`, so rendering the same state twice would add it twice. The threshold
// and the shares are computed after it and include its effect.
std::string _render_profile(ResonanceState& st, const std::optional<std::string>& q,
                            const ResonantOptions& options) {
  if (options.pulse_echo && !st.act.empty()) echo_pulse(st);

  const double hi = peak_threshold(st.act);
  std::vector<std::string> out;
  out.push_back(
      std::string("## Resonance profile of the record (every step with content, resonant peaks in "
                  "extra depth; edits later superseded are branch-labelled") +
      (options.entropy_dedup ? "; repeated outputs shown once" : "") + "):");
  const auto next = next_edits(st.ordered);

  StepMap pos;
  for (const auto& [s, a] : st.act) pos[s] = std::max(0.0, a);
  double total_a = 0.0;
  // The sum runs over events, not steps, so the shares handed out below add up to one even when
  // several events have the same step. When nothing is active, the divisor 1.0 leaves each share
  // at zero.
  for (const EventPtr& e : st.ordered) total_a += pos.get(step_of(e));
  if (total_a == 0.0) total_a = 1.0;
  const auto n_events = static_cast<int64_t>(st.ordered.size());
  // Room for the event lines and the fixed parts is set aside first. A budget of 60000 with 100
  // events leaves 33500 to distribute: a share of 2% raises a body's cap from 450 to 1120, and
  // larger shares stop at 1600. A long record can bring the pool to 0, and then every cap is 450.
  const int64_t pool = std::max<int64_t>(0, options.budget_chars - 225 * n_events - 4000);
  std::unordered_map<std::string, int64_t> seen_bodies;
  std::vector<Rescue> rescues;
  const std::vector<std::string> q_terms = query_terms(q);

  for (const EventPtr& ep : st.ordered) {
    const Json& e = *ep;
    const int64_t s = step_of(ep);
    const double a = st.act.get(s);
    out.push_back(head_line(e, s, next));

    const Json& body_value = first_set(e, {"new", "result", "old"});
    if (!body_value.is_null()) {
      const std::string body = json::to_text(body_value);
      const std::string sig = digest::sha1_hex(body);
      const auto seen = seen_bodies.find(sig);
      // The comparison uses the digest of the uncut body, so two outputs that differ only in a
      // part the cut would hide are both shown. A repeat does not update the stored step, so later
      // repeats also refer to the one that was printed.
      if (options.entropy_dedup && seen != seen_bodies.end()) {
        out.push_back("    \u2192 (output identical to step " + std::to_string(seen->second) + ")");
      } else {
        seen_bodies[sig] = s;
        int64_t cap_b = (a >= hi && a > 0.0) ? 1400 : 450;
        if (options.energy_budget) {
          const double share = pos.get(s) / total_a;
          cap_b = static_cast<int64_t>(std::min(1600.0, 450.0 + share * static_cast<double>(pool)));
        }
        const bool observation =
            !json::is_set(json::get(e, "new")) && json::is_set(json::get(e, "result"));
        // An output keeps its beginning and its end, since the outcome often stands last. Other
        // bodies, such as new code, keep the beginning only.
        const std::string rendered = observation ? _head_tail(body_value, cap_b)
                                                 : text::head(body, static_cast<size_t>(cap_b));
        if (!q_terms.empty() && static_cast<int64_t>(text::length(body)) > cap_b) {
          for (auto& [hits, line] : matched_lines(body, rendered, q_terms)) {
            // The body has not been appended yet, so `out.size()` is the index it is about to
            // take. Adding a line between here and the push below would attach the text to the
            // wrong entry.
            rescues.push_back({hits, out.size(), std::move(line)});
          }
        }
        out.push_back(digest_util::arrow_body(rendered));
      }
    }

    const Json& ok = json::get(e, "ok");
    const Json& obs = json::get(e, "obs");
    if (ok.is_boolean() && !ok.get<bool>() && json::is_set(obs)) {
      out.push_back("    \u2717 " + text::replace_all(_head_tail(obs, 200), "\n", " "));
    }
  }

  // Rescued lines can be placed only now, because choosing the best ones needs the candidates of
  // every event.
  if (!rescues.empty()) place_rescues(std::move(rescues), out);
  // The headings and rescued lines count towards the budget too. If the whole is still too long,
  // the latest steps are cut off first.
  return text::slice(text::join(out, "\n"), 0, options.budget_chars);
}

std::string resonant_record(const std::string& mem_dir, const std::optional<std::string>& q,
                            const ResonantOptions& options) {
  std::optional<ResonanceState> st = _resonant_activation(mem_dir, q, options);
  if (!st) return "";
  return _render_profile(*st, q, options);
}

}  // namespace talvoreen::event_journal
