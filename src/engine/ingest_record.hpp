#pragma once
// How an ingestion is recorded and paced: the ids it added and pins asked for, and its turns at
// the embedding lane.
#include <optional>
#include <string>
#include <vector>

#include "engine/embed_lane.hpp"

namespace talvoreen::daemon {

// How an ingestion records what it added, beyond its stats, and how it is paced.
struct IngestRecord {
  bool co_retrieval = true;  // the entries added are recorded as one co-retrieval group
  std::vector<std::string>* ids = nullptr;  // filled per candidate: the id it added, or ""
  // Per candidate, when given: whether the entry it adds is pinned (an agent asked for it), set in
  // the entry line itself, so that no writer between sees it unpinned.
  const std::vector<bool>* pinned = nullptr;
  // The candidates' turns at the embedding lane: `write` for a write a client waits on (remember),
  // which takes its turns right after the prompts' queries rather than behind other requests' work.
  EmbedPriority priority = EmbedPriority::request;
  // When the request began (engine clock): its writes end about _WRITE_SECONDS after; none: when
  // the ingestion began.
  std::optional<double> began{};
};

}  // namespace talvoreen::daemon
