#include "views/briefing_picks.hpp"

#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "engine/retrieval_types.hpp"
#include "views/fact_views_util.hpp"

namespace talvoreen::fact_views {

namespace {

using fact_vault::EntryList;
using fact_vault::EntryPtr;
using util::field_text;
using util::salience_of;

// Items by a key, highest first; equal keys keep their order.
template <class Item, class Key>
std::vector<Item> sorted_desc(const std::vector<Item>& items, Key key_of) {
  using K = decltype(key_of(items.front()));
  std::vector<std::pair<K, Item>> keyed;
  keyed.reserve(items.size());
  for (const Item& x : items) keyed.emplace_back(key_of(x), x);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Item> out;
  out.reserve(keyed.size());
  for (auto& [k, x] : keyed) out.push_back(std::move(x));
  return out;
}

// What the picks of one list take from it alone, by list position. The created_at texts view into
// the list's entries (or `owned`), and are read only while the caller holds the very same list.
struct BriefingIndex {
  daemon::ListIdentity entries;
  std::vector<uint32_t> rules, avoid;
  std::deque<std::string> owned;  // created_at texts of values that are not texts
  std::vector<std::pair<std::string_view, uint32_t>> by_created;  // the rest, newest text first
};

std::string_view created_at_view(const Json& e, std::deque<std::string>& owned) {
  const Json& v = json::get(e, "created_at");
  if (json::is_empty(v)) return {};
  if (v.is_string()) return v.get_ref<const std::string&>();
  return owned.emplace_back(json::to_text(v));
}

std::shared_ptr<const BriefingIndex> build_index(const EntryList& entries) {
  auto rec = std::make_shared<BriefingIndex>();
  rec->entries = daemon::ListIdentity(entries);
  std::vector<uint32_t> avoid;
  for (uint32_t i = 0; i < entries.size(); ++i) {
    const Json& e = *entries[i];
    if (util::pinned(e)) {
      rec->rules.push_back(i);
    } else if (json::get(e, "polarity") == "avoid") {
      avoid.push_back(i);
    }
  }
  rec->avoid = sorted_desc(avoid, [&](uint32_t i) { return salience_of(*entries[i]); });
  if (rec->avoid.size() > kBriefingWarningsMax) rec->avoid.resize(kBriefingWarningsMax);

  std::unordered_set<std::string> shown;
  for (const auto* list : {&rec->rules, &rec->avoid}) {
    for (const uint32_t i : *list) shown.insert(field_text(*entries[i], "id"));
  }
  for (uint32_t i = 0; i < entries.size(); ++i) {
    if (shown.contains(field_text(*entries[i], "id"))) continue;
    rec->by_created.emplace_back(created_at_view(*entries[i], rec->owned), i);
  }
  std::sort(rec->by_created.begin(), rec->by_created.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  return rec;
}

daemon::KeptByList<BriefingIndex>& kept_indexes() {
  // Never destroyed: a request thread may still use it while the process exits.
  static auto* const kept = new daemon::KeptByList<BriefingIndex>();
  return *kept;
}

std::shared_ptr<const BriefingIndex> index_of(const EntryList& entries) {
  auto& kept = kept_indexes();
  if (auto hit = daemon::kept_for(kept, entries)) return hit;
  auto rec = build_index(entries);
  daemon::keep<BriefingIndex>(kept, rec);
  return rec;
}

EntryList at(const EntryList& entries, const std::vector<uint32_t>& positions) {
  EntryList out;
  out.reserve(positions.size());
  for (const uint32_t i : positions) out.push_back(entries[i]);
  return out;
}

}  // namespace

BriefingPicks briefing_picks(const EntryList& entries, const std::string& cutoff) {
  if (entries.empty()) return {};
  const auto index = index_of(entries);
  // The entries created at or after the cutoff lead the newest-first order; taken in list order.
  const auto end = std::partition_point(index->by_created.begin(), index->by_created.end(),
                                        [&](const auto& p) { return p.first >= cutoff; });
  std::vector<uint32_t> recent_pos;
  recent_pos.reserve(static_cast<size_t>(end - index->by_created.begin()));
  for (auto it = index->by_created.begin(); it != end; ++it) recent_pos.push_back(it->second);
  std::sort(recent_pos.begin(), recent_pos.end());
  EntryList recent = sorted_desc(at(entries, recent_pos), [](const EntryPtr& e) {
    return std::make_pair(salience_of(*e), field_text(*e, "created_at"));
  });
  if (recent.size() > kBriefingRecentMax) recent.resize(kBriefingRecentMax);
  return BriefingPicks{at(entries, index->rules), at(entries, index->avoid), std::move(recent)};
}

}  // namespace talvoreen::fact_views
