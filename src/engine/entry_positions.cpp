#include "engine/entry_positions.hpp"

#include "common/json.hpp"

namespace talvoreen::daemon {

std::shared_ptr<const EntryIdPositions> entry_id_positions(KeptByList<EntryIdPositions>& kept,
                                                           const fact_vault::EntryList& entries) {
  if (auto hit = kept_for(kept, entries)) return hit;
  auto rec = std::make_shared<EntryIdPositions>();
  rec->entries = Identity<Json>(entries);
  rec->ids.reserve(entries.size());
  rec->last.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Json& id = json::get(*entries[i], "id");
    rec->unnamed = rec->unnamed || !id.is_string() || id.get_ref<const std::string&>().empty();
    if (!id.is_string()) continue;
    const size_t pos = rec->ids.add(id.get_ref<const std::string&>());
    if (pos == rec->last.size()) rec->last.push_back(0);
    rec->last[pos] = static_cast<uint32_t>(i);
  }
  keep<EntryIdPositions>(kept, rec);
  return rec;
}

const fact_vault::EntryPtr* entry_by_id(const EntryIdPositions& positions,
                                        const fact_vault::EntryList& entries, std::string_view id) {
  const size_t pos = positions.ids.find(id);
  return pos == IdIndex::npos ? nullptr : &entries[positions.last[pos]];
}

std::shared_ptr<const SimPositions> SimPositionsSlot::of(const fact_vault::EntryList& entries,
                                                         const std::vector<std::string_view>& ids,
                                                         const std::shared_ptr<const IdIndex>& index) {
  const std::vector<std::shared_ptr<const IdIndex>> one{index};
  {
    std::lock_guard lock(mu_);
    if (last_ && last_->index.same(one) && last_->index_size == (index ? index->size() : 0) &&
        last_->entries.same(entries)) {
      return last_;
    }
  }
  auto rec = std::make_shared<SimPositions>();
  rec->entries = Identity<Json>(entries);
  rec->index = Identity<IdIndex>(one);
  rec->index_size = index ? index->size() : 0;
  rec->pos.reserve(ids.size());
  for (const std::string_view id : ids) rec->pos.push_back(index ? index->find(id) : IdIndex::npos);
  std::lock_guard lock(mu_);
  last_ = rec;
  return rec;
}

}  // namespace talvoreen::daemon
