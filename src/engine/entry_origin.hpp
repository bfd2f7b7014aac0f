#pragma once
// Which memory directory and scope label an entry of the engine's lists was loaded from, carried
// by the entry's pointer beside the store's own entry instead of by a tagged copy of it.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon {

// The store's entries `sources` as the engine hands them out: each pointer points at the store's
// own entry and shares one owner that holds the scope, the directory and the store's entries.
// Lists filtered or joined from it keep both, whichever newer snapshot replaces it meanwhile.
fact_vault::EntryListPtr with_origin(const fact_vault::EntryList& sources, const std::string& scope,
                                     const std::string& dir);

// Builds such a list entry by entry: entries of an earlier list of the same directory and scope
// are taken over as they are, and the store's entries new to the list share an owner of their own.
class OriginList {
 public:
  OriginList(std::string scope, std::string dir, size_t size_hint);
  // An entry of a list made for the same directory and scope.
  void take(const fact_vault::EntryPtr& earlier) { list_.push_back(earlier); }
  // One of the store's own entries.
  void add(const fact_vault::EntryPtr& stored);
  fact_vault::EntryListPtr finish();

 private:
  std::string scope_, dir_;
  fact_vault::EntryList list_;
  std::vector<size_t> added_;  // positions in list_ of the store's entries, to be given the owner
};

// The directory of an entry: the one it was loaded from, else its own `_dir` field (entries that
// callers build name theirs); null when it has neither.
const Json& entry_dir(const fact_vault::EntryPtr& entry);
// The same as a text; "" when it is none.
std::string_view entry_dir_text(const fact_vault::EntryPtr& entry);
// The scope label it was loaded under, else its own `_scope` field; null when it has neither.
const Json& entry_scope(const fact_vault::EntryPtr& entry);

// A copy of the entry that shows where it was loaded from: `_scope` and `_dir` set (in that order,
// added last unless the entry has them) when it came from a loaded list; else the entry as it is.
Json entry_with_origin(const fact_vault::EntryPtr& entry);

}  // namespace talvoreen::daemon
