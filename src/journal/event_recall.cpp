/*
 * Ranks journal events against a question and supplies the step arithmetic that the resonance
 * passes build on. relevant_events asks recall_window for a read-only window of the latest durable
 * events, which is rebuilt from the previous window when the journal changes. It pins the events
 * of the steps the question names, then scores the rest through the window's term index. The
 * functions after it act on a ResonanceState or a list of events that the caller owns, and each
 * bump relies on the caller having set the step range first.
 */
#include "journal/event_recall.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "common/arith.hpp"
#include "common/text.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_digests_util.hpp"

namespace talvoreen::event_journal {

namespace {

// The fields whose words make an event findable, in the order they are joined.
constexpr std::string_view kTextFields[] = {"cmd", "path", "symbol", "new", "old", "result"};

using digest_util::field_text;
using digest_util::first_n;
using digest_util::int_step;

// A field that is not set still contributes its separating blank, so the words of two neighbouring
// fields never run together into one term.
std::string event_text(const Json& event) {
  std::string out;
  for (const std::string_view key : kTextFields) {
    if (key != kTextFields[0]) out += ' ';
    out += field_text(event, key);
  }
  return out;
}

struct Scored {
  double score;
  std::string at;
  EventPtr event;
};

constexpr int64_t kRecallWindow = 4000;

using Terms = std::shared_ptr<const std::vector<std::string>>;

// What ranking needs of the latest kRecallWindow durable events, derived once per journal
// snapshot: each event's distinct terms and step, and for each term the events holding it.
struct RecallWindow {
  // The position i means the same event in `events`, `terms` and `steps`, and `holders` stores
  // these positions too. All four must be filled in one walk and never reordered separately.
  EventList events;
  std::vector<Terms> terms;
  std::vector<std::optional<int64_t>> steps;
  std::unordered_map<std::string, std::vector<uint32_t>> holders;  // ascending event positions
  Json coverage;
};

std::shared_ptr<const RecallWindow> build_window(const ParsedLedger& ledger,
                                                 const std::string& mem_dir,
                                                 const RecallWindow* before) {
  // Events still in the window keep the terms found for them before.
  std::unordered_map<const Json*, Terms> known;
  if (before) {
    known.reserve(before->events.size());
    for (size_t i = 0; i < before->events.size(); ++i) {
      known.emplace(before->events[i].get(), before->terms[i]);
    }
  }
  QueryResult loaded = query_snapshot(ledger, mem_dir, {.limit = kRecallWindow, .drop_scaffold = true});
  auto w = std::make_shared<RecallWindow>();
  w->events = std::move(loaded.events);
  w->coverage = std::move(loaded.coverage);
  w->terms.reserve(w->events.size());
  w->steps.reserve(w->events.size());
  for (size_t i = 0; i < w->events.size(); ++i) {
    const Json& e = *w->events[i];
    const auto hit = known.find(&e);
    w->terms.push_back(hit != known.end()
                           ? hit->second
                           : std::make_shared<const std::vector<std::string>>(_terms(event_text(e))));
    w->steps.push_back(int_step(e));
    // Walking the events in order keeps each position list ascending. As an event's terms are
    // distinct, the length of a list is also the number of events holding the term, which
    // relevant_events uses as its frequency.
    for (const std::string& t : *w->terms.back()) w->holders[t].push_back(static_cast<uint32_t>(i));
  }
  return w;
}

std::shared_ptr<const RecallWindow> recall_window(const std::string& mem_dir) {
  static SnapshotMemo<RecallWindow> memo;
  const std::string lpath = ledger_path(mem_dir);
  return memo.get(lpath, _parsed_ledger(lpath),
                  [&mem_dir](const ParsedLedger& now, const ParsedLedger*, const RecallWindow* before) {
                    return build_window(now, mem_dir, before);
                  });
}

}  // namespace

// =============================================================================================
// Relevant events

RelevantResult relevant_events(const std::string& mem_dir, const std::optional<std::string>& q,
                               int64_t k) {
  const std::shared_ptr<const RecallWindow> window = recall_window(mem_dir);
  const EventList& events = window->events;
  const std::string question = q.value_or("");
  const std::vector<std::string> qtok = _terms(question);
  // This test comes before the pinning, so a question that names a step but yields no term gets no
  // pinned event either. The coverage is handed back all the same.
  if (qtok.empty() || events.empty()) return {{}, window->coverage};

  // A question naming step 7 wants steps 7 and 8, so the call that followed is shown as well.
  // Overlapping requests such as 7 and 8 collapse to 7, 8 and 9.
  std::unordered_set<int64_t> want;
  for (const int64_t n : step_nums(question)) {
    want.insert(n);
    want.insert(arith::add_saturated(n, 1));  // the question may name the largest step
  }

  // Each wanted step pins the first event that carries it.
  EventList pinned;
  std::unordered_set<int64_t> pinned_steps;
  if (!want.empty()) {
    for (size_t i = 0; i < events.size(); ++i) {
      const std::optional<int64_t> s = window->steps[i];
      // The step enters `pinned_steps` only after it is known to be wanted. Further events of a
      // pinned step are not pinned, and the scoring below skips them too, so such a step appears
      // once in the result.
      if (s && want.contains(*s) && pinned_steps.insert(*s).second) pinned.push_back(events[i]);
    }
    std::stable_sort(pinned.begin(), pinned.end(), [](const EventPtr& a, const EventPtr& b) {
      return *int_step(*a) < *int_step(*b);
    });
  }

  // Each event's score is summed in question-term order, so events sharing the same terms score
  // exactly alike; a term's weight is its rarity in the window.
  const auto n_events = static_cast<double>(events.size());
  std::vector<double> score(events.size(), 0.0);
  std::vector<uint32_t> touched;
  for (const auto& t : qtok) {
    const auto hit = window->holders.find(t);
    if (hit == window->holders.end()) continue;
    // With 100 events, a term held by 4 of them weighs ln(26), about 3.26, and one held by all 100
    // weighs ln(2), about 0.69. The weight is above zero for every term found, so a score of 0.0
    // below means that the event has not been touched yet.
    const double weight = std::log(1.0 + n_events / static_cast<double>(hit->second.size()));
    for (const uint32_t i : hit->second) {
      if (score[i] == 0.0) touched.push_back(i);
      score[i] += weight;
    }
  }
  // Positions were collected term by term. Sorting them restores window order, which the stable
  // sort below keeps for events equal in both score and time.
  std::sort(touched.begin(), touched.end());

  std::vector<Scored> scored;
  for (const uint32_t i : touched) {
    const std::optional<int64_t> s = window->steps[i];
    if (s && pinned_steps.contains(*s)) continue;
    if (score[i] > 0.0) scored.push_back({score[i], field_text(*events[i], "at"), events[i]});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.at > b.at;
  });

  EventList result = pinned;
  for (const Scored& sc : first_n(scored, k)) result.push_back(sc.event);
  // Pinned events do not use up `k`: with k = 6 and two pinned events, up to eight come back.
  return {first_n(result, k + static_cast<int64_t>(pinned.size())), window->coverage};
}

// =============================================================================================
// Resonance profile working state

namespace {

// The range check lets the spreading passes produce steps beyond either end of the record without
// storing them. A step inside the range that has no event is still accepted: with events at 3 and
// 5, step 4 can hold activation.
void add_in_range(StepMap& map, int64_t smin, int64_t smax, int64_t s, double a) {
  if (s >= smin && s <= smax) map[s] += a;
}

std::optional<int64_t> integer_of(const Json& v) {
  // The unsigned case is tested first because an unsigned value also counts as an integer, and one
  // above INT64_MAX would not survive the conversion to int64_t.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

}  // namespace

void ResonanceState::bump(int64_t s, double a) { add_in_range(act, smin, smax, s, a); }

void ResonanceState::bump(const Json& s, double a) {
  if (const auto step = integer_of(s)) bump(*step, a);
}

void ResonanceState::bbump(int64_t s, double a) { add_in_range(back, smin, smax, s, a); }

void ResonanceState::bbump(const Json& s, double a) {
  if (const auto step = integer_of(s)) bbump(*step, a);
}

// The link has one direction, so a caller that wants it both ways adds it twice. Repeated calls
// for the same pair accumulate.
void ResonanceState::_add(std::optional<int64_t> u, std::optional<int64_t> v, double w) {
  if (!u || !v || *u == *v) return;
  neigh[*u][*v] += w;
}

std::string _head_tail(const Json& txt, int64_t cap) {
  const std::string s = json::to_text(txt);
  const auto len = static_cast<int64_t>(text::length(s));
  if (len <= cap) return s;
  // Forty code points are held back for the marker. A text of 1000 with cap 450 leaves 410 to
  // share: the head gets 254, the tail 156, and 590 are reported as omitted.
  const int64_t head_n = std::max<int64_t>(1, static_cast<int64_t>((cap - 40) * 0.62));
  const int64_t tail_n = std::max<int64_t>(1, cap - 40 - head_n);
  const int64_t omitted = len - head_n - tail_n;
  return text::head(s, static_cast<size_t>(head_n)) + " \u2026[" + std::to_string(omitted) +
         " chars omitted]\u2026 " + text::tail(s, static_cast<size_t>(tail_n));
}

EventList _step_order(const EventList& events) {
  EventList out;
  // Events without a step are removed before the sort, because its comparison dereferences the
  // step of both sides.
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [](const EventPtr& e) { return int_step(*e).has_value(); });
  std::stable_sort(out.begin(), out.end(), [](const EventPtr& a, const EventPtr& b) {
    return *int_step(*a) < *int_step(*b);
  });
  return out;
}

std::string _search_text(const Json& event) { return text::lower(event_text(event)); }

std::vector<int64_t> _peak_order(const StepMap& act) {
  std::vector<int64_t> steps = act.keys();
  std::stable_sort(steps.begin(), steps.end(),
                   [&act](int64_t a, int64_t b) { return arith::ranks_above(act.get(a), act.get(b)); });
  return steps;
}

}  // namespace talvoreen::event_journal
