#pragma once
// The entries a briefing may show, chosen from one list: the pinned rules, the strongest warnings
// and the recent rest; what depends on the list alone is kept while the same list comes again.
#include <string>

#include "store/fact_vault.hpp"

namespace talvoreen::fact_views {

inline constexpr size_t kBriefingWarningsMax = 10;
inline constexpr size_t kBriefingRecentMax = 12;

struct BriefingPicks {
  fact_vault::EntryList rules;   // pinned entries, in list order
  fact_vault::EntryList avoid;   // unpinned "avoid" entries, most salient first, at most 10
  // The other entries whose id none of the above has, created at or after the cutoff: most
  // salient first, then newest, at most 12.
  fact_vault::EntryList recent;
};

// Equal keys keep the list order throughout. `cutoff` is compared with each entry's created_at
// text.
BriefingPicks briefing_picks(const fact_vault::EntryList& entries, const std::string& cutoff);

}  // namespace talvoreen::fact_views
