#include "engine/entry_positions.hpp"

#include <functional>

#include "common/json.hpp"
#include "engine/log_lines.hpp"

namespace talvoreen::daemon {

namespace {

// Takes in the entry at list position `i` (past those `rec` holds).
void add_entry(EntryIdPositions& rec, const fact_vault::EntryList& entries, size_t i) {
  const Json& id = json::get(*entries[i], "id");
  rec.unnamed = rec.unnamed || !id.is_string() || id.get_ref<const std::string&>().empty();
  rec.slot_at.push_back(EntryIdPositions::kNone);
  if (!id.is_string()) return;
  const size_t pos = rec.ids.add(id.get_ref<const std::string&>());
  if (pos == rec.last.size()) rec.last.push_back(0);
  rec.last[pos] = static_cast<uint32_t>(i);
  rec.slot_at.back() = static_cast<uint32_t>(pos);
}

// Whether entry `e` has the id that `slot` names (kNone: no string id).
bool has_id(const EntryIdPositions& rec, uint32_t slot, const Json& e) {
  const Json& id = json::get(e, "id");
  if (slot == EntryIdPositions::kNone) return !id.is_string();
  return id.is_string() && id.get_ref<const std::string&>() == rec.ids.id(slot);
}

// The positions of `entries` from those of an earlier list that is their head, each entry in its
// place or in the place of one with the same id: only the entries after it are taken in.
std::shared_ptr<EntryIdPositions> grown_positions(const EntryIdPositions& earlier, const ListMatch& match,
                                                  const fact_vault::EntryList& entries) {
  const size_t old_n = earlier.slot_at.size();
  if (!match.in_place() || entries.size() < old_n || match.earlier_size != old_n) return nullptr;
  for (size_t i = 0; i < old_n; ++i) {
    if (match.from[i] == ListMatch::kFresh && !has_id(earlier, earlier.slot_at[i], *entries[i])) return nullptr;
  }
  auto rec = std::make_shared<EntryIdPositions>();
  rec->ids = earlier.ids;
  rec->last.reserve(earlier.last.size() + entries.size() - old_n);
  rec->last.insert(rec->last.end(), earlier.last.begin(), earlier.last.end());
  rec->unnamed = earlier.unnamed;
  rec->slot_at.reserve(entries.size());
  rec->slot_at.insert(rec->slot_at.end(), earlier.slot_at.begin(), earlier.slot_at.end());
  for (size_t i = old_n; i < entries.size(); ++i) add_entry(*rec, entries, i);
  return rec;
}

// Whether `index` holds the very ids, at the same places, that the index `rec` was made for held.
bool same_index(const SimPositions& rec, const IdIndex* index) {
  if (index == nullptr) return rec.index_line == 0;
  return index->size() == rec.index_size && index->keeps_places_of(rec.index_line, rec.index_size);
}

// The key hash of a field's text form (the text of a string, the JSON text of another value).
uint32_t field_hash(const Json& e, std::string_view key) {
  const Json& v = json::get(e, key);
  if (json::is_empty(v)) return EntryKeyHashes::kNone;
  if (v.is_string()) return key_text_hash(v.get_ref<const std::string&>());
  return key_text_hash(json::to_text(v));
}

void hash_entry(EntryKeyHashes& rec, size_t i, const Json& e) {
  rec.id[i] = field_hash(e, "id");
  rec.supersedes[i] = field_hash(e, "supersedes");
  const Json& subject = json::get(e, "subject");
  const std::string key = subject.is_string() ? subject_key(subject.get_ref<const std::string&>()) : std::string();
  rec.subject[i] = key.empty() ? EntryKeyHashes::kNone : key_text_hash(key);
}

}  // namespace

uint32_t key_text_hash(std::string_view text) {
  const auto h = static_cast<uint32_t>(std::hash<std::string_view>{}(text));
  return h == EntryKeyHashes::kNone ? 1 : h;
}

std::vector<uint32_t> EntryKeyHashes::candidates(const std::vector<uint32_t>& hashes, std::string_view text) {
  std::vector<uint32_t> out;
  if (text.empty()) return out;
  const uint32_t h = key_text_hash(text);
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (hashes[i] == h) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

std::shared_ptr<const EntryKeyHashes> entry_key_hashes(KeptByList<EntryKeyHashes>& kept,
                                                       const fact_vault::EntryListPtr& list) {
  const fact_vault::EntryList& entries = *list;
  if (!entries.empty()) {
    const auto first = kept.get(entries.front().get());
    if (first && (*first)->list.lock() == list) return *first;
  }
  if (auto hit = kept_for(kept, entries)) return hit;
  const auto near = kept_near(kept, entries);
  auto rec = std::make_shared<EntryKeyHashes>();
  rec->id.resize(entries.size());
  rec->supersedes.resize(entries.size());
  rec->subject.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    // An entry object is immutable: the very object the earlier list held has the same hashes.
    const uint32_t from = near ? near->match->from[i] : ListMatch::kFresh;
    if (from == ListMatch::kFresh) {
      hash_entry(*rec, i, *entries[i]);
    } else {
      rec->id[i] = near->record->id[from];
      rec->supersedes[i] = near->record->supersedes[from];
      rec->subject[i] = near->record->subject[from];
      ++rec->taken;
    }
  }
  rec->entries = ListIdentity(entries);
  rec->list = list;
  keep<EntryKeyHashes>(kept, rec);
  return rec;
}

std::shared_ptr<const EntryIdPositions> entry_id_positions(KeptByList<EntryIdPositions>& kept,
                                                           const fact_vault::EntryList& entries) {
  if (auto hit = kept_for(kept, entries)) return hit;
  std::shared_ptr<EntryIdPositions> rec;
  if (const auto near = kept_near(kept, entries)) rec = grown_positions(*near->record, *near->match, entries);
  if (!rec) {
    rec = std::make_shared<EntryIdPositions>();
    rec->ids.reserve(entries.size());
    rec->last.reserve(entries.size());
    rec->slot_at.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) add_entry(*rec, entries, i);
  }
  rec->entries = ListIdentity(entries);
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
  std::shared_ptr<const SimPositions> last;
  {
    std::lock_guard lock(mu_);
    last = last_;
  }
  if (last && same_index(*last, index.get()) && last->entries.same(entries)) return last;
  auto rec = std::make_shared<SimPositions>();
  rec->entries = ListIdentity(entries);
  rec->index_line = index ? index->line() : 0;
  rec->index_size = index ? index->size() : 0;
  // The ids of entries the last list held sit where they sat, when this index keeps the places
  // of the last one: only the others are looked up.
  std::shared_ptr<const ListMatch> match;
  if (last && index && index->keeps_places_of(last->index_line, last->index_size)) {
    match = last->entries.match(entries);
  }
  rec->pos.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint32_t from = match ? match->from[i] : ListMatch::kFresh;
    const size_t kept = from == ListMatch::kFresh ? IdIndex::npos : last->pos[from];
    rec->pos.push_back(kept != IdIndex::npos ? kept : index ? index->find(ids[i]) : IdIndex::npos);
  }
  std::shared_ptr<const SimPositions> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(last_, rec);
  }
  let_go(std::move(replaced));
  return rec;
}

}  // namespace talvoreen::daemon
