#pragma once
// The lines of versions of one memory directory's facts: which entry replaces which, which are
// current, and which a subject names, as one read of the log found them plus the writes made since
// by those who judge it.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/fact_vault.hpp"

namespace talvoreen::daemon {

struct EntryKeyHashes;

// What a subject is matched by: its text stripped and case-folded ("" for none).
std::string subject_key(std::string_view subject);

// The subject keys of entries, each worked out once (an entry object is never changed).
class SubjectKeys {
 public:
  const std::string& of(const Json& e);

 private:
  std::unordered_map<const Json*, std::string> keys_;
};

// The versions of the facts of one directory, as one read of its log found them, with the writes
// made since by whoever holds the directory. An entry names the version it replaces in
// "supersedes": entries joined so make a line, whose current versions are those of its entries
// still current. The log's entries are looked up through the hashes of their keys kept for the
// list (EntryKeyHashes), which cost a walk of a flat array each and nothing to build here; a caller
// that looks up many (a long line followed) gets an index of that kind built once.
class LogLines {
 public:
  using EntryPtr = fact_vault::EntryPtr;
  using EntryList = fact_vault::EntryList;

  // `keys`: the key hashes of `all`.
  LogLines(fact_vault::EntryListPtr all, std::shared_ptr<const EntryKeyHashes> keys);

  // The entry with this id, read or added; the later one of a repeated id.
  EntryPtr find(std::string_view id);
  // A known entry that is still current.
  bool current(std::string_view id);
  // The ids of the entries whose subject has this key, in log order, each once.
  std::vector<std::string_view> of_subject(const std::string& key);
  // The current versions of the lines through `ids`: each id itself while current, and every
  // current one of the versions that replaced it since, directly or not; nearest first, each
  // once. With `subject` (a key), a version that brings another subject of its own leaves the
  // line. Each version is looked at once, so the walk is linear in the length of the lines.
  std::vector<std::string> heads(const std::vector<std::string_view>& ids, const std::string* subject);

  // An entry written since the read, and an id retired since.
  void add(const EntryPtr& e);
  void retire(const std::string& id) { retired_.insert(id); }
  bool retired(std::string_view id) const { return retired_.contains(id); }
  const EntryList& added() const { return added_; }

 private:
  // Look-ups of one kind past this many build that kind's index.
  static constexpr int kScans = 32;

  // Whether the index of one kind is there: built, with `note` for each entry read and added, once
  // the look-ups of that kind (`scans`) passed kScans.
  template <class Index, class Note>
  bool indexed(std::optional<Index>& index, int& scans, const Note& note) {
    if (!index && ++scans > kScans) {
      index.emplace();
      for (const EntryPtr& e : *all_) note(e);
      for (const EntryPtr& e : added_) note(e);
    }
    return index.has_value();
  }

  // The entries that name `id` as the version they replace, in log order, the added ones last.
  EntryList successors_of(std::string_view id);
  void note_id(const EntryPtr& e);
  void note_successor(const EntryPtr& e);
  void note_subject(const EntryPtr& e);

  const fact_vault::EntryListPtr all_;  // the log as read, ended entries included
  const std::shared_ptr<const EntryKeyHashes> keys_;  // of all_
  EntryList added_;                     // what was written since
  std::set<std::string, std::less<>> retired_;  // ids retired since (few)
  int id_scans_ = 0, successor_scans_ = 0, subject_scans_ = 0;
  std::optional<std::unordered_map<std::string_view, EntryPtr>> by_id_;
  std::optional<std::unordered_map<std::string_view, EntryList>> successors_;
  std::optional<std::unordered_map<std::string, std::vector<std::string_view>>> subjects_;
  std::unordered_set<std::string_view> subject_noted_;  // the ids in subjects_
  SubjectKeys subject_keys_;
};

}  // namespace talvoreen::daemon
