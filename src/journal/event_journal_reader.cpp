// The cached journal reader: one parse per change, incremental while the file only grows.
#include <algorithm>
#include <unordered_set>

#include "common/files.hpp"
#include "common/text.hpp"
#include "journal/event_journal.hpp"

namespace talvoreen::event_journal {

namespace {

// One tid's current record, and whether its step came from the file (compaction or another
// tool wrote it) rather than from the reader's numbering.
struct Slot {
  EventPtr rec;
  bool stored_step = false;
};

// A memoised parse. Immutable once published: later parses copy what they carry over.
struct MemoEntry {
  files::FileIdent ident;  // the stat that began the parse
  int64_t resume = 0;      // end of the last complete line read; an incremental parse starts here
  std::shared_ptr<const ParsedLedger> view;
  std::unordered_map<std::string, Slot> by_tid;
  std::vector<std::string> order;  // tids in the order of their first line
};

// Guards g_memo (the map only; the entries it holds are immutable snapshots).
std::mutex g_memo_mutex;
std::unordered_map<std::string, std::shared_ptr<const MemoEntry>> g_memo;

std::shared_ptr<const MemoEntry> memo_lookup(const std::string& lpath) {
  const std::lock_guard<std::mutex> hold(g_memo_mutex);
  const auto hit = g_memo.find(lpath);
  return hit == g_memo.end() ? nullptr : hit->second;
}

void memo_store(const std::string& lpath, std::shared_ptr<const MemoEntry> entry) {
  const std::lock_guard<std::mutex> hold(g_memo_mutex);
  if (g_memo.size() >= _LEDGER_MEMO_CAP) g_memo.clear();
  g_memo[lpath] = std::move(entry);
}

std::shared_ptr<const ParsedLedger> unreadable() {
  auto view = std::make_shared<ParsedLedger>();
  view->coverage = Json::object({{"n", 0}});
  return view;
}

// The map key of a tid; nullopt for tids that cannot name a call (unset, lists, maps).
std::optional<std::string> tid_key(const Json& tid) {
  if (!json::is_set(tid) || tid.is_structured()) return std::nullopt;
  if (tid.is_string()) return tid.get<std::string>();
  return "\x01" + tid.dump();  // never equal to a text tid
}

std::optional<int64_t> int_step(const Json& rec) {
  const Json& step = json::get(rec, "step");
  if (!step.is_number_integer()) return std::nullopt;
  return step.get<int64_t>();
}

// Decodes the lines of `data` into the entry; records decoded here are noted in `fresh`.
void read_lines(std::string_view data, MemoEntry& entry, std::unordered_set<const Json*>& fresh) {
  for (const std::string_view raw : files::split_lines_lf(data)) {
    std::optional<Json> obj = json::parse(raw);
    if (!obj && !text::is_valid_utf8(raw)) obj = json::parse(detail::decode_lossy(raw));
    if (!obj || !obj->is_object()) continue;
    const std::optional<std::string> key = tid_key(json::get(*obj, "tid"));
    if (!key) continue;
    auto [slot, inserted] = entry.by_tid.try_emplace(*key);
    if (inserted) entry.order.push_back(*key);
    const bool stored = !json::get(*obj, "step").is_null();
    auto rec = std::make_shared<Json>(std::move(*obj));
    fresh.insert(rec.get());
    slot->second = Slot{std::move(rec), stored};
  }
}

// Gives `slot` the step `s`: records decoded by this parse are written in place; a carried record
// is shared with earlier snapshots, so it is replaced by a copy.
void set_step(Slot& slot, int64_t s, const std::unordered_set<const Json*>& fresh) {
  if (fresh.contains(slot.rec.get())) {
    (*std::const_pointer_cast<Json>(slot.rec))["step"] = s;
    return;
  }
  if (int_step(*slot.rec) == s) return;
  auto copy = std::make_shared<Json>(*slot.rec);
  (*copy)["step"] = s;
  slot.rec = std::move(copy);
}

// Keeps the steps of carried records and numbers the new ones by position; false when a new
// position is a step some other event already holds (an event that sorts before the tail).
bool number_tail(std::vector<Slot*>& sorted, const std::unordered_set<const Json*>& fresh) {
  std::unordered_set<int64_t> used;
  for (const Slot* slot : sorted) {
    if (!fresh.contains(slot->rec.get()) || slot->stored_step) {
      if (const auto s = int_step(*slot->rec)) used.insert(*s);
    }
  }
  std::vector<std::pair<Slot*, int64_t>> plan;
  for (size_t i = 0; i < sorted.size(); ++i) {
    Slot* slot = sorted[i];
    if (!fresh.contains(slot->rec.get()) || slot->stored_step) continue;
    const auto pos = static_cast<int64_t>(i);
    if (used.contains(pos)) return false;
    plan.emplace_back(slot, pos);
  }
  for (auto& [slot, s] : plan) set_step(*slot, s, fresh);
  return true;
}

// Numbers every event whose step is not stored by its position. A position that a stored step
// already holds (an old event imported after compaction) is replaced by the smallest number no
// other event holds, so no two events share a step and later appends keep their positions.
void number_all(std::vector<Slot*>& sorted, const std::unordered_set<const Json*>& fresh) {
  std::unordered_set<int64_t> used;
  for (const Slot* slot : sorted) {
    if (!slot->stored_step) continue;
    if (const auto s = int_step(*slot->rec)) used.insert(*s);
  }
  std::vector<Slot*> deferred;
  std::vector<std::pair<Slot*, int64_t>> plan;
  for (size_t i = 0; i < sorted.size(); ++i) {
    Slot* slot = sorted[i];
    if (slot->stored_step) continue;
    const auto pos = static_cast<int64_t>(i);
    if (used.contains(pos)) {
      deferred.push_back(slot);
    } else {
      plan.emplace_back(slot, pos);
    }
  }
  for (const auto& [slot, s] : plan) used.insert(s);
  int64_t next = 0;
  for (Slot* slot : deferred) {
    while (used.contains(next)) ++next;
    plan.emplace_back(slot, next);
    used.insert(next);
  }
  for (auto& [slot, s] : plan) set_step(*slot, s, fresh);
}

Json coverage_of(const EventList& events) {
  std::optional<std::string> lo, hi;
  for (const EventPtr& e : events) {
    const Json& at = json::get(*e, "at");
    if (!at.is_string() || at.get_ref<const std::string&>().empty()) continue;
    const std::string& s = at.get_ref<const std::string&>();
    if (!lo || s < *lo) lo = s;
    if (!hi || s > *hi) hi = s;
  }
  Json cov = Json::object();
  cov["n"] = events.size();
  cov["observed_from"] = lo ? Json(*lo) : Json(nullptr);
  cov["observed_to"] = hi ? Json(*hi) : Json(nullptr);
  return cov;
}

// A text field for revert pairing: "" when absent, null or empty.
std::string field_text(const Json& rec, const char* key) {
  const Json& v = json::get(rec, key);
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return {};
  return v.is_string() ? v.get<std::string>() : json::to_text(v);
}

// _sort_key without a copy; the view lives as long as the record.
std::string_view sort_key_view(const Json& ev) {
  const Json& at = json::get(ev, "at");
  return at.is_string() ? std::string_view(at.get_ref<const std::string&>()) : std::string_view();
}

// The tids' slots in their first-line order, stably sorted by time ("" first).
std::vector<Slot*> time_order(MemoEntry& entry) {
  std::vector<std::pair<std::string_view, Slot*>> keyed;
  keyed.reserve(entry.order.size());
  for (const std::string& tid : entry.order) {
    Slot& slot = entry.by_tid.at(tid);
    keyed.emplace_back(sort_key_view(*slot.rec), &slot);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Slot*> ordered;
  ordered.reserve(keyed.size());
  for (const auto& [key, slot] : keyed) ordered.push_back(slot);
  return ordered;
}

std::shared_ptr<const ParsedLedger> build_view(const std::vector<Slot*>& ordered) {
  auto view = std::make_shared<ParsedLedger>();
  view->all.reserve(ordered.size());
  EventList kept;
  for (const Slot* slot : ordered) {
    view->all.push_back(slot->rec);
    if (!json::is_set(json::get(*slot->rec, "scaffold"))) kept.push_back(slot->rec);
  }
  view->coverage = coverage_of(view->all);
  view->durable = _net_reverts(kept);
  return view;
}

}  // namespace

std::string _sort_key(const Json& ev) { return std::string(sort_key_view(ev)); }

EventList _net_reverts(const EventList& events) {
  constexpr size_t kMaxPairLength = 399;
  std::vector<std::vector<const Json*>> groups;
  std::unordered_map<std::string, size_t> group_of;
  for (const EventPtr& e : events) {
    const Json& rec = *e;
    if (json::get(rec, "ev") != "file_edit" || json::get(rec, "old").is_null()) continue;
    const std::string key = rec.contains("path") ? rec["path"].dump() : std::string();
    const auto [hit, inserted] = group_of.try_emplace(key, groups.size());
    if (inserted) groups.emplace_back();
    groups[hit->second].push_back(&rec);
  }
  std::unordered_set<const Json*> marked;
  for (const auto& group : groups) {
    for (size_t i = 0; i < group.size(); ++i) {
      const Json& a = *group[i];
      const std::string an = text::strip(field_text(a, "new"));
      const std::string ao = text::strip(field_text(a, "old"));
      if (an.empty() || marked.contains(&a)) continue;
      if (text::length(an) > kMaxPairLength || text::length(ao) > kMaxPairLength) continue;
      for (size_t j = i + 1; j < group.size(); ++j) {
        const Json& b = *group[j];
        if (marked.contains(&b)) continue;
        if (field_text(b, "old").find(an) == std::string::npos) continue;
        if (field_text(b, "new").find(ao) == std::string::npos) continue;
        marked.insert(&a);
        marked.insert(&b);
        break;
      }
    }
  }
  if (marked.empty()) return events;
  EventList out;
  out.reserve(events.size() - marked.size());
  for (const EventPtr& e : events) {
    if (!marked.contains(e.get())) out.push_back(e);
  }
  return out;
}

std::shared_ptr<const ParsedLedger> _parsed_ledger(const std::string& lpath) {
  const std::optional<files::FileIdent> id = files::ident(lpath);
  if (!id) return unreadable();
  const std::shared_ptr<const MemoEntry> prev = memo_lookup(lpath);
  if (prev && prev->ident.mtime_ns == id->mtime_ns && prev->ident.size == id->size) {
    return prev->view;
  }

  auto entry = std::make_shared<MemoEntry>();
  entry->ident = *id;
  // Only a file that grew under the same inode is read from where the last parse stopped; a
  // replaced, truncated or rewritten file is read whole.
  const bool carry = prev && id->inode != 0 && id->inode == prev->ident.inode &&
                     id->size > prev->ident.size;
  int64_t offset = 0;
  if (carry) {
    entry->by_tid = prev->by_tid;
    entry->order = prev->order;
    offset = prev->resume;
  }
  const files::ReadResult r = files::read_from(lpath, static_cast<uint64_t>(offset));
  if (!r.ok) return unreadable();
  // Resume after the last complete line: a line caught half-written is read again once whole.
  const size_t last_nl = r.data.rfind('\n');
  entry->resume = offset + (last_nl == std::string::npos ? 0 : static_cast<int64_t>(last_nl) + 1);

  std::unordered_set<const Json*> fresh;
  read_lines(r.data, *entry, fresh);

  std::vector<Slot*> ordered = time_order(*entry);
  if (!carry || !number_tail(ordered, fresh)) number_all(ordered, fresh);
  const std::shared_ptr<const ParsedLedger> view = build_view(ordered);
  entry->view = view;
  memo_store(lpath, entry);
  return view;
}

void _clear_ledger_memo() {
  const std::lock_guard<std::mutex> hold(g_memo_mutex);
  g_memo.clear();
}

}  // namespace talvoreen::event_journal
