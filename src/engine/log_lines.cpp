/*
 * Looks up log entries by id, by subject and by the version they replace, and follows replacements
 * forward to the versions still current. Each kind of look-up first checks hash candidates and the
 * added entries, then switches to an index of its own after enough calls. Both routes draw on the
 * list as read and on what was added since. Ids and index keys are mostly views into entries,
 * which the two lists keep alive. Even look-ups change counters, indexes and cached subject keys
 * without a lock, so calls on one object must not overlap.
 */
#include "engine/log_lines.hpp"

#include <algorithm>
#include <cctype>

#include "common/text.hpp"
#include "engine/entry_positions.hpp"

namespace talvoreen::daemon {

namespace {

// The view points into the entry's own string, so it must not outlive the entry. A value that is
// not a string reads as empty.
std::string_view id_view(const Json& e, std::string_view key) {
  const Json& v = json::get(e, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

}  // namespace

std::string subject_key(std::string_view subject) {
  const std::string s = text::strip(subject);
  // The cast matters where char is signed: byte 0xC3 would otherwise be -61 and pass as ASCII.
  const bool ascii = std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (!ascii) return text::casefold(s);
  std::string out = s;
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

const std::string& SubjectKeys::of(const Json& e) {
  const auto it = keys_.find(&e);
  if (it != keys_.end()) return it->second;
  // Keyed by address, so an entry must stay alive as long as this cache. References to map values
  // survive rehashing, so callers may keep the result across further calls.
  return keys_[&e] = subject_key(id_view(e, "subject"));
}

LogLines::LogLines(fact_vault::EntryListPtr all, std::shared_ptr<const EntryKeyHashes> keys)
    : all_(std::move(all)), keys_(std::move(keys)) {}

LogLines::EntryPtr LogLines::find(std::string_view id) {
  // With kScans at 32, the first 32 calls scan and the 33rd builds the index.
  if (indexed(by_id_, id_scans_, [this](const EntryPtr& e) { note_id(e); })) {
    const auto it = by_id_->find(id);
    return it == by_id_->end() ? nullptr : it->second;
  }
  for (auto it = added_.rbegin(); it != added_.rend(); ++it) {
    if (id_view(**it, "id") == id) return *it;
  }
  // Candidates only share a hash, so the id itself is compared. Walking backwards matches note_id,
  // where a later entry overwrites an earlier one.
  const std::vector<uint32_t> at = keys_->id_candidates(id);
  for (auto it = at.rbegin(); it != at.rend(); ++it) {
    if (id_view(*(*all_)[*it], "id") == id) return (*all_)[*it];
  }
  return nullptr;
}

bool LogLines::current(std::string_view id) {
  // Entries are not modified on retirement, so one may still look current; the retired ids must be
  // checked too.
  if (id.empty() || retired_.contains(id)) return false;
  const EntryPtr e = find(id);
  return e && fact_vault::is_current(*e);
}

std::vector<std::string_view> LogLines::of_subject(const std::string& key) {
  if (indexed(subjects_, subject_scans_, [this](const EntryPtr& e) { note_subject(e); })) {
    const auto it = subjects_->find(key);
    return it == subjects_->end() ? std::vector<std::string_view>() : it->second;
  }
  std::vector<std::string_view> out;
  std::unordered_set<std::string_view> seen;
  const auto take = [&](const EntryPtr& e) {
    const std::string_view id = id_view(*e, "id");
    if (!id.empty() && subject_keys_.of(*e) == key && seen.insert(id).second) out.push_back(id);
  };
  if (!key.empty()) {
    for (const uint32_t at : keys_->subject_candidates(key)) take((*all_)[at]);
    for (const EntryPtr& e : added_) take(e);
  }
  return out;
}

std::vector<std::string> LogLines::heads(const std::vector<std::string_view>& ids, const std::string* subject) {
  std::vector<std::string> out;
  std::vector<std::string_view> todo;
  std::unordered_set<std::string_view> seen;
  for (const std::string_view id : ids) {
    if (!id.empty() && seen.insert(id).second) todo.push_back(id);
  }
  for (size_t at = 0; at < todo.size(); ++at) {
    if (current(todo[at])) out.emplace_back(todo[at]);
    for (const EntryPtr& next : successors_of(todo[at])) {
      const std::string& its = subject_keys_.of(*next);
      if (subject != nullptr && !its.empty() && its != *subject) continue;
      const std::string_view next_id = id_view(*next, "id");
      if (!next_id.empty() && seen.insert(next_id).second) todo.push_back(next_id);
    }
  }
  return out;
}

// Only indexes already built are updated here; one built later picks the entry up from added_.
void LogLines::add(const EntryPtr& e) {
  added_.push_back(e);
  if (by_id_) note_id(e);
  if (successors_) note_successor(e);
  if (subjects_) note_subject(e);
}

LogLines::EntryList LogLines::successors_of(std::string_view id) {
  if (indexed(successors_, successor_scans_, [this](const EntryPtr& e) { note_successor(e); })) {
    const auto it = successors_->find(id);
    return it == successors_->end() ? EntryList() : it->second;
  }
  EntryList out;
  if (id.empty()) return out;
  for (const uint32_t at : keys_->supersedes_candidates(id)) {
    if (id_view(*(*all_)[at], "supersedes") == id) out.push_back((*all_)[at]);
  }
  for (const EntryPtr& e : added_) {
    if (id_view(*e, "supersedes") == id) out.push_back(e);
  }
  return out;
}

void LogLines::note_id(const EntryPtr& e) { (*by_id_)[id_view(*e, "id")] = e; }

void LogLines::note_successor(const EntryPtr& e) {
  const std::string_view replaced = id_view(*e, "supersedes");
  // Entries that replace nothing stay out, so an empty id finds no successors here, as in the
  // scan.
  if (!replaced.empty()) (*successors_)[replaced].push_back(e);
}

void LogLines::note_subject(const EntryPtr& e) {
  const std::string& key = subject_keys_.of(*e);
  const std::string_view id = id_view(*e, "id");
  if (key.empty() || id.empty() || !subject_noted_.insert(id).second) return;
  (*subjects_)[key].push_back(id);
}

}  // namespace talvoreen::daemon
