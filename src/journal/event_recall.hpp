#pragma once
// Recall over the event journal: the recorded tool calls most relevant to a question, and the
// working state of the resonance profile (step activations, link weights, head-and-tail cuts).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "journal/event_journal.hpp"

namespace talvoreen::event_journal {

// A map that iterates in the order in which its keys were first inserted; assigning to a key
// that is present keeps its place. The resonance passes read and write these maps while they
// walk them, and their sums and ties depend on that order.
template <typename K, typename V, typename Hash = std::hash<K>>
class InsertionMap {
 public:
  using Item = std::pair<K, V>;
  using const_iterator = typename std::vector<Item>::const_iterator;

  const V* find(const K& key) const {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  V* find(const K& key) {
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  bool contains(const K& key) const { return index_.contains(key); }
  // The value of `key`, or `missing` when it has none; inserts nothing.
  V get(const K& key, V missing = V{}) const {
    const V* v = find(key);
    return v != nullptr ? *v : missing;
  }
  // The value of `key`, inserted as V{} at the end when missing.
  V& operator[](const K& key) {
    if (V* v = find(key)) return *v;
    index_.emplace(key, items_.size());
    items_.emplace_back(key, V{});
    return items_.back().second;
  }
  // Iterators are invalidated by an insertion: take a copy of the keys to insert while walking.
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(items_.size());
    for (const auto& item : items_) out.push_back(item.first);
    return out;
  }

 private:
  std::vector<Item> items_;
  std::unordered_map<K, size_t, Hash> index_;
};

// Step -> activation (or weight), in insertion order.
using StepMap = InsertionMap<int64_t, double>;

// =============================================================================================
// Relevant events

struct RelevantResult {
  EventList events;  // the journal's own records, not copies
  Json coverage;     // the journal's coverage record, unchanged
};

// The events of the steps that `q` names and of the step after each (first, by step), then at
// most `k` other events ranked by the question terms they share, each term weighted by its
// rarity in the latest 4000 durable events: ln(1 + N / df). Equal scores put the later "at"
// first. Nothing at all when `q` has no term or the journal is empty. Reads only.
RelevantResult relevant_events(const std::string& mem_dir, const std::optional<std::string>& q,
                               int64_t k = 6);

// =============================================================================================
// Resonance profile working state

// The state one whole-record profile builds: the record in step order and its step range, the
// activation of each step, the backward activation kept apart from it, and weighted links
// between steps. It lives for one call.
struct ResonanceState {
  EventList ordered;  // events with an integer step, ascending by step (stable)
  int64_t smin = 0;   // first and last step of `ordered`
  int64_t smax = 0;
  StepMap act;
  StepMap back;
  InsertionMap<int64_t, StepMap> neigh;

  // Adds `a` to act[s] (from 0.0, so a zero still creates the entry) when `s` is an integer
  // within [smin, smax]; anything else (absent, null, text, out of range) is ignored.
  void bump(int64_t s, double a);
  void bump(const Json& s, double a);
  // The same on `back`.
  void bbump(int64_t s, double a);
  void bbump(const Json& s, double a);
  // Adds `w` to the link u -> v; nothing when either end is missing or u == v. No range check.
  void _add(std::optional<int64_t> u, std::optional<int64_t> v, double w);
};

// The text form of `txt` when it has at most `cap` code points; otherwise its first
// max(1, int((cap - 40) * 0.62)) code points, " …[N chars omitted]… ", and its last
// max(1, cap - 40 - head) code points.
std::string _head_tail(const Json& txt, int64_t cap);

// The events whose step is an integer, ascending by step; equal steps keep their list order.
EventList _step_order(const EventList& events);

// The searchable text of an event: the text forms of "cmd", "path", "symbol", "new", "old" and
// "result" (empty for a field that is not set), joined by single blanks, lower-cased.
std::string _search_text(const Json& event);

// The steps of `act`, highest activation first; equal activations keep their order of entry.
std::vector<int64_t> _peak_order(const StepMap& act);

}  // namespace talvoreen::event_journal
