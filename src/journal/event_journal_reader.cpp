// The cached journal reader: one parse per change, incremental while the file only grows.
#include <algorithm>
#include <deque>
#include <unordered_set>

#include "common/files.hpp"
#include "common/text.hpp"
#include "journal/event_journal.hpp"
#include "journal/event_journal_json.hpp"

namespace talvoreen::event_journal {

namespace {

// ---- revert pairs -------------------------------------------------------------------------

// One edit as revert pairing compares it. The texts are views into the record, or into `owned`
// for the rare value that is not a text.
struct PairEdit {
  const Json* rec = nullptr;
  std::string_view old_text, new_text;  // whole; "" when absent, null or empty
  std::string_view old_trim, new_trim;  // white space around removed
  bool may_lead = false;                // may be the earlier half of a pair
  std::string owned_old, owned_new;
};

bool is_space_at(std::string_view s, size_t at, size_t& next) {
  const auto c = static_cast<unsigned char>(s[at]);
  next = at + 1;
  if (c < 0x80) return text::is_space(c);
  const std::optional<char32_t> cp = text::next_code_point(s, at);
  next = at;
  return cp && text::is_space(*cp);
}

// The text with the white space at both ends removed, as text::strip removes it.
std::string_view strip_view(std::string_view s) {
  size_t begin = 0, next = 0;
  while (begin < s.size() && is_space_at(s, begin, next)) begin = next;
  size_t end = s.size();
  while (end > begin) {
    size_t last = end - 1;  // the first byte of the last code point
    while (last > begin && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
    if (!is_space_at(s, last, next) || next != end) break;
    end = last;
  }
  return s.substr(begin, end - begin);
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The pairing view of an edit that has an "old" ("file_edit" with a non-null "old"), written
// into `edit`, whose address the views may point into.
void fill_edit(PairEdit& edit, const Json& rec) {
  constexpr size_t kMaxPairLength = 399;
  const auto field = [](const Json& v, std::string& owned) -> std::string_view {
    if (v.is_null()) return {};
    if (v.is_string()) return v.get_ref<const std::string&>();
    owned = json::to_text(v);
    return owned;
  };
  edit.rec = &rec;
  edit.owned_old.clear();
  edit.owned_new.clear();
  edit.old_text = field(json::get(rec, "old"), edit.owned_old);
  edit.new_text = field(json::get(rec, "new"), edit.owned_new);
  edit.old_trim = strip_view(edit.old_text);
  edit.new_trim = strip_view(edit.new_text);
  edit.may_lead = !edit.new_trim.empty() && code_points(edit.new_trim) <= kMaxPairLength &&
                  code_points(edit.old_trim) <= kMaxPairLength;
}

bool pairs_with(const Json& rec) {
  return json::get(rec, "ev") == "file_edit" && !json::get(rec, "old").is_null();
}

// The key of an edit's group: its path value; edits without a path or with a null one share one.
std::string group_key(const Json& rec) {
  const Json& path = json::get(rec, "path");
  if (path.is_null()) return "n";
  if (path.is_string()) return "s" + path.get<std::string>();
  return "j" + path.dump();
}

using EditGroups = std::vector<std::vector<const PairEdit*>>;

// The records of the pairs in which a later edit undoes an earlier one, each group in list
// order: every earlier edit pairs with its first unmarked later match.
std::unordered_set<const Json*> undone_pairs(const EditGroups& groups) {
  std::unordered_set<const Json*> marked;
  for (const auto& group : groups) {
    for (size_t i = 0; i < group.size(); ++i) {
      const PairEdit& a = *group[i];
      if (!a.may_lead || marked.contains(a.rec)) continue;
      for (size_t j = i + 1; j < group.size(); ++j) {
        const PairEdit& b = *group[j];
        if (marked.contains(b.rec)) continue;
        if (b.old_text.find(a.new_trim) == std::string_view::npos) continue;
        if (b.new_text.find(a.old_trim) == std::string_view::npos) continue;
        marked.insert(a.rec);
        marked.insert(b.rec);
        break;
      }
    }
  }
  return marked;
}

EventList without(const EventList& events, const std::unordered_set<const Json*>& marked) {
  if (marked.empty()) return events;
  EventList out;
  out.reserve(events.size() - marked.size());
  for (const EventPtr& e : events) {
    if (!marked.contains(e.get())) out.push_back(e);
  }
  return out;
}

// ---- the index --------------------------------------------------------------------------------

// One tid's current record with what the reader looks at again and again, read out once.
struct Slot {
  EventPtr rec;
  std::string_view at;          // the sort key, a view into `rec`
  std::optional<int64_t> step;  // `rec`'s step when it is an integer
  bool stored_step = false;     // the line carried a step (compaction or another tool wrote it)
  bool scaffold = false;
  bool fresh = false;           // decoded by the running parse, so its step may be set in place
  int32_t edit = -1;            // its pairing view in LedgerIndex::edits, for edits with an "old"
};

// What a parse builds and the next incremental parse of the same file continues.
struct LedgerIndex {
  std::vector<Slot> slots;                           // one per tid, in the order of first lines
  std::unordered_map<std::string, uint32_t> by_tid;  // tid key -> slot
  std::vector<uint32_t> sorted;                      // slots in time order
  // Pairing views of the edits, kept so that a parse looks only at new records; a deque, so
  // that views into an element's own texts stay put.
  std::deque<PairEdit> edits;
  std::vector<uint32_t> edit_group;                      // per edit
  std::unordered_map<std::string, uint32_t> group_ids;   // group key -> group
};

// A memoised parse. Its view is immutable once published; its index goes, without a copy, to
// the one parse that continues it (a second parse of the same stale entry reads the file whole).
// It keeps the file it read open, so that a file met at the path later with the same number is
// that very file, never one renamed over it.
struct MemoEntry {
  std::optional<files::PinnedFile> file;  // the file read, as its status began the parse
  int64_t resume = 0;      // end of the last complete line read; an incremental parse starts here
  std::shared_ptr<const ParsedLedger> view;

  std::unique_ptr<LedgerIndex> take_index() const {
    const std::lock_guard<std::mutex> hold(index_mutex);
    return std::move(index);
  }
  mutable std::mutex index_mutex;  // guards `index`
  mutable std::unique_ptr<LedgerIndex> index;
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

// _sort_key without a copy; the view lives as long as the record.
std::string_view sort_key_view(const Json& ev) {
  const Json& at = json::get(ev, "at");
  return at.is_string() ? std::string_view(at.get_ref<const std::string&>()) : std::string_view();
}

// Points the slot at `rec` and reads out what the reader needs of it.
void point_at(LedgerIndex& index, Slot& slot, EventPtr rec) {
  slot.at = sort_key_view(*rec);
  slot.step = int_step(*rec);
  slot.scaffold = json::is_set(json::get(*rec, "scaffold"));
  slot.rec = std::move(rec);
  if (!pairs_with(*slot.rec)) {
    slot.edit = -1;
    return;
  }
  if (slot.edit < 0) {
    slot.edit = static_cast<int32_t>(index.edits.size());
    index.edits.emplace_back();
    index.edit_group.push_back(0);
  }
  const auto e = static_cast<size_t>(slot.edit);
  fill_edit(index.edits[e], *slot.rec);
  const auto group = static_cast<uint32_t>(index.group_ids.size());
  index.edit_group[e] = index.group_ids.try_emplace(group_key(*slot.rec), group).first->second;
}

// A stored integer step beyond kStepBound (or beyond 64 bits) becomes the nearer bound.
void bound_stored_step(Json& rec) {
  const auto it = rec.find("step");
  if (it == rec.end() || !it->is_number_integer()) return;
  const int64_t stored = *json::to_int_clamped(*it);
  const int64_t bounded = std::clamp(stored, -kStepBound, kStepBound);
  if (bounded != stored) *it = bounded;
}

// What a parse changed in the index.
struct Delta {
  std::vector<uint32_t> fresh;  // slots whose record this parse decoded
  size_t first_new = 0;         // slots from here on are tids first seen by this parse
  bool moved = false;           // a known tid's new line has another sort key
};

// Decodes the lines of `data` (inside a padded text, so bytes that were not UTF-8 are replaced)
// into the index.
Delta read_lines(std::string_view data, LedgerIndex& index) {
  Delta delta;
  delta.first_new = index.slots.size();
  detail::JsonLines reader;
  for (const std::string_view raw : files::split_lines_lf(data)) {
    std::optional<Json> obj = reader.parse(raw);
    if (!obj || !obj->is_object()) continue;
    const std::optional<std::string> key = tid_key(json::get(*obj, "tid"));
    if (!key) continue;
    const auto [hit, inserted] = index.by_tid.try_emplace(*key, static_cast<uint32_t>(index.slots.size()));
    if (inserted) index.slots.emplace_back();
    Slot& slot = index.slots[hit->second];
    const bool known = !inserted && hit->second < delta.first_new;
    const std::string old_at = known ? std::string(slot.at) : std::string();
    slot.stored_step = !json::get(*obj, "step").is_null();
    bound_stored_step(*obj);
    if (!slot.fresh) delta.fresh.push_back(hit->second);
    slot.fresh = true;
    point_at(index, slot, std::make_shared<const Json>(std::move(*obj)));
    if (known && slot.at != old_at) delta.moved = true;
  }
  return delta;
}

bool earlier(const LedgerIndex& index, uint32_t a, uint32_t b) {
  return index.slots[a].at < index.slots[b].at;
}

// Slots in time order ("" first), ties in the order of their tids' first lines. Slots from
// `first_new` on are merged into the order kept from the last parse when no known tid moved.
void time_order(LedgerIndex& index, const Delta& delta, bool carried) {
  const auto by_time = [&index](uint32_t a, uint32_t b) { return earlier(index, a, b); };
  if (!carried || delta.moved) {
    index.sorted.resize(index.slots.size());
    for (uint32_t i = 0; i < index.sorted.size(); ++i) index.sorted[i] = i;
    std::stable_sort(index.sorted.begin(), index.sorted.end(), by_time);
    return;
  }
  const auto old_end = static_cast<std::ptrdiff_t>(index.sorted.size());
  for (auto i = static_cast<uint32_t>(delta.first_new); i < index.slots.size(); ++i) {
    index.sorted.push_back(i);
  }
  std::stable_sort(index.sorted.begin() + old_end, index.sorted.end(), by_time);
  std::inplace_merge(index.sorted.begin(), index.sorted.begin() + old_end, index.sorted.end(), by_time);
}

// Gives `slot` the step `s`: a record decoded by this parse is written in place; a carried one
// is shared with earlier snapshots, so it is replaced by a copy.
void set_step(LedgerIndex& index, Slot& slot, int64_t s) {
  if (slot.fresh) {
    (*std::const_pointer_cast<Json>(slot.rec))["step"] = s;
    point_at(index, slot, std::move(slot.rec));  // a new member may have moved the others
    return;
  }
  if (slot.step == s) return;
  auto copy = std::make_shared<Json>(*slot.rec);
  (*copy)["step"] = s;
  point_at(index, slot, std::move(copy));
}

// Whether the slot's step is fixed: carried over from an earlier parse, or stored in the file.
bool keeps_step(const Slot& slot) { return !slot.fresh || slot.stored_step; }

// Keeps the steps of carried records and numbers the new ones by position; false when a new
// position is a step some other event already holds (an event that sorts before the tail).
bool number_tail(LedgerIndex& index) {
  std::vector<std::pair<uint32_t, int64_t>> plan;
  for (size_t pos = 0; pos < index.sorted.size(); ++pos) {
    if (!keeps_step(index.slots[index.sorted[pos]])) plan.emplace_back(index.sorted[pos], pos);
  }
  if (plan.empty()) return true;
  // Only steps at or past the first new position can clash; usually there are none.
  const int64_t lowest = plan.front().second;
  std::unordered_set<int64_t> used;
  for (const Slot& slot : index.slots) {
    if (keeps_step(slot) && slot.step && *slot.step >= lowest) used.insert(*slot.step);
  }
  for (const auto& [slot, s] : plan) {
    if (used.contains(s)) return false;
  }
  for (const auto& [slot, s] : plan) set_step(index, index.slots[slot], s);
  return true;
}

// Numbers every event whose step is not stored by its position. A position that a stored step
// already holds (an old event imported after compaction) is replaced by the smallest number no
// other event holds, so no two events share a step and later appends keep their positions.
void number_all(LedgerIndex& index) {
  std::unordered_set<int64_t> used;
  for (const Slot& slot : index.slots) {
    if (slot.stored_step && slot.step) used.insert(*slot.step);
  }
  std::vector<uint32_t> deferred;
  std::vector<std::pair<uint32_t, int64_t>> plan;
  for (size_t pos = 0; pos < index.sorted.size(); ++pos) {
    const uint32_t slot = index.sorted[pos];
    if (index.slots[slot].stored_step) continue;
    const auto s = static_cast<int64_t>(pos);
    if (used.contains(s)) {
      deferred.push_back(slot);
    } else {
      plan.emplace_back(slot, s);
    }
  }
  for (const auto& [slot, s] : plan) used.insert(s);
  int64_t next = 0;
  for (const uint32_t slot : deferred) {
    while (used.contains(next)) ++next;
    plan.emplace_back(slot, next);
    used.insert(next);
  }
  for (const auto& [slot, s] : plan) set_step(index, index.slots[slot], s);
}

Json coverage_of(const LedgerIndex& index) {
  std::optional<std::string_view> lo, hi;
  for (const Slot& slot : index.slots) {
    if (slot.at.empty()) continue;
    if (!lo || slot.at < *lo) lo = slot.at;
    if (!hi || slot.at > *hi) hi = slot.at;
  }
  Json cov = Json::object();
  cov["n"] = index.slots.size();
  cov["observed_from"] = lo ? Json(std::string(*lo)) : Json(nullptr);
  cov["observed_to"] = hi ? Json(std::string(*hi)) : Json(nullptr);
  return cov;
}

std::shared_ptr<const ParsedLedger> build_view(const LedgerIndex& index) {
  auto view = std::make_shared<ParsedLedger>();
  view->all.reserve(index.sorted.size());
  EventList kept;
  kept.reserve(index.sorted.size());
  for (const uint32_t i : index.sorted) {
    const Slot& slot = index.slots[i];
    view->all.push_back(slot.rec);
    if (!slot.scaffold) kept.push_back(slot.rec);
  }
  view->coverage = coverage_of(index);
  EditGroups groups(index.group_ids.size());
  for (const uint32_t i : index.sorted) {
    const Slot& slot = index.slots[i];
    if (slot.scaffold || slot.edit < 0) continue;
    const auto e = static_cast<size_t>(slot.edit);
    groups[index.edit_group[e]].push_back(&index.edits[e]);
  }
  view->durable = without(kept, undone_pairs(groups));
  return view;
}

}  // namespace

std::string _sort_key(const Json& ev) { return std::string(sort_key_view(ev)); }

bool grown_from(const EventList& now, const EventList& then) {
  return now.size() >= then.size() && std::equal(then.begin(), then.end(), now.begin());
}

EventList _net_reverts(const EventList& events) {
  std::deque<PairEdit> edits;
  std::unordered_map<std::string, size_t> group_ids;
  EditGroups groups;
  for (const EventPtr& e : events) {
    if (!pairs_with(*e)) continue;
    fill_edit(edits.emplace_back(), *e);
    const auto [hit, added] = group_ids.try_emplace(group_key(*e), groups.size());
    if (added) groups.emplace_back();
    groups[hit->second].push_back(&edits.back());
  }
  return without(events, undone_pairs(groups));
}

namespace {

// Numbers and orders what a parse of `data` (read from `offset` on) added to `index`, which
// `carried` says an earlier parse began.
std::shared_ptr<const ParsedLedger> parse_into(LedgerIndex& index, std::string data, bool carried) {
  const detail::PaddedText text(std::move(data));
  const Delta delta = read_lines(text.text(), index);
  time_order(index, delta, carried);
  if (!carried || !number_tail(index)) number_all(index);
  for (const uint32_t i : delta.fresh) index.slots[i].fresh = false;
  return build_view(index);
}

}  // namespace

std::shared_ptr<const ParsedLedger> _parse_ledger_bytes(std::string data) {
  LedgerIndex index;
  return parse_into(index, std::move(data), false);
}

std::shared_ptr<const ParsedLedger> _parsed_ledger(const std::string& lpath) {
  std::optional<files::PinnedFile> file = files::PinnedFile::open_confined(lpath);
  if (!file) return unreadable();
  const files::FileIdent& id = file->ident();
  const std::shared_ptr<const MemoEntry> prev = memo_lookup(lpath);
  // The file the memo read is still open there: the same number is the same file.
  const bool same = prev && prev->file && prev->file->same_file(id);
  if (same && prev->file->ident() == id) return prev->view;

  // Only the file read before, grown, is read from where the last parse stopped; a replaced,
  // truncated or rewritten file is read whole.
  std::unique_ptr<LedgerIndex> index;
  if (same && id.size > prev->file->ident().size && id.size >= prev->resume) index = prev->take_index();
  const bool carried = index != nullptr;
  if (!carried) index = std::make_unique<LedgerIndex>();
  const int64_t offset = carried ? prev->resume : 0;
  std::string data;
  if (!files::read_open(file->fd(), static_cast<uint64_t>(offset), data)) return unreadable();

  auto entry = std::make_shared<MemoEntry>();
  // Resume after the last complete line: a line caught half-written is read again once whole.
  const size_t last_nl = data.rfind('\n');
  entry->resume = offset + (last_nl == std::string::npos ? 0 : static_cast<int64_t>(last_nl) + 1);
  entry->view = parse_into(*index, std::move(data), carried);
  entry->index = std::move(index);
  entry->file = std::move(file);
  std::shared_ptr<const ParsedLedger> view = entry->view;
  memo_store(lpath, std::move(entry));
  return view;
}

void _clear_ledger_memo() {
  const std::lock_guard<std::mutex> hold(g_memo_mutex);
  g_memo.clear();
}

}  // namespace talvoreen::event_journal
