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

// The text forms of two fields of each entry of one list, its id and the id of the version it
// replaces ("supersedes"), and the key of its subject (see subject_key), as hashes by list
// position. A look-up walks a flat array and reads only the entries whose hash agrees, so finding
// one entry of a large log copies and hashes none of its ids. A value that is absent, null or
// empty has no text form: kNone, which no text hashes to.
struct EntryKeyHashes {
  static constexpr uint32_t kNone = 0;
  ListIdentity entries;
  // The list object it was made for: while that lives, the same list needs no walk to be known.
  std::weak_ptr<const fact_vault::EntryList> list;
  std::vector<uint32_t> id;          // by list position
  std::vector<uint32_t> supersedes;  // by list position
  std::vector<uint32_t> subject;     // by list position: of the subject's key
  size_t taken = 0;  // positions whose hashes were taken from an earlier list's record

  // The positions, in list order, whose field may read `text`: those whose hash agrees, for the
  // caller to check against the entries. None for an empty text.
  std::vector<uint32_t> id_candidates(std::string_view text) const { return candidates(id, text); }
  std::vector<uint32_t> supersedes_candidates(std::string_view text) const { return candidates(supersedes, text); }
  std::vector<uint32_t> subject_candidates(std::string_view key) const { return candidates(subject, key); }

 private:
  static std::vector<uint32_t> candidates(const std::vector<uint32_t>& hashes, std::string_view text);
};

// The hash EntryKeyHashes keeps for a text form; never kNone.
uint32_t key_text_hash(std::string_view text);

// The key hashes of `entries`, kept in `kept` while the same list comes again. A list that follows
// from one whose record is kept (lines appended to its log, entries put in place of others) takes
// that record's hashes for the very entries it shares with it and hashes only the others.
std::shared_ptr<const EntryKeyHashes> entry_key_hashes(KeptByList<EntryKeyHashes>& kept,
                                                       const fact_vault::EntryListPtr& entries);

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
