#pragma once
// Where the ids of one list of entries sit, kept while the same list comes again, so that lookups
// by id and the scoring of a whole list skip a hash of every id on every request.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/retrieval_types.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon {

// Each distinct string id of one list and the position of its last entry (of several entries with
// one id the last counts); entries without a string id are left out.
struct EntryIdPositions {
  static constexpr uint32_t kNone = UINT32_MAX;
  ListIdentity entries;
  IdIndex ids;
  std::vector<uint32_t> last;  // by position in `ids`
  bool unnamed = false;        // some entry has no id, or an empty one
  std::vector<uint32_t> slot_at;  // by list position: the position of its id in `ids`, or kNone
};

// For one list and one similarity index: the position in the index of each entry's id, or npos.
// The index is known by its line and size (IdIndex::keeps_places_of): an index that keeps the
// places of as many ids as it has holds the very ids, at the same places.
struct SimPositions {
  ListIdentity entries;
  uint64_t index_line = 0;  // 0: no index
  size_t index_size = 0;
  std::vector<size_t> pos;
};

// The id positions of `entries`, built once per list and kept in `kept`.
std::shared_ptr<const EntryIdPositions> entry_id_positions(KeptByList<EntryIdPositions>& kept,
                                                           const fact_vault::EntryList& entries);

// The entry of `entries` that `id` names (its last), else null.
const fact_vault::EntryPtr* entry_by_id(const EntryIdPositions& positions,
                                        const fact_vault::EntryList& entries, std::string_view id);

// The last positions asked for, reused while the list and the index are the very same objects.
class SimPositionsSlot {
 public:
  std::shared_ptr<const SimPositions> of(const fact_vault::EntryList& entries,
                                         const std::vector<std::string_view>& ids,
                                         const std::shared_ptr<const IdIndex>& index);

 private:
  std::mutex mu_;  // guards last_
  std::shared_ptr<const SimPositions> last_;
};

}  // namespace talvoreen::daemon
