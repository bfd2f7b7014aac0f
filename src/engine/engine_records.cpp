// MemoryEngine: the traces an injection leaves: use and co-retrieval lines in the memory store and
// the per-project ring of recent injections that outcome feedback reads.
#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <map>
#include <set>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/entry_origin.hpp"
#include "engine/memory_engine.hpp"

namespace talvoreen::daemon {

namespace {

// Ids of one ring record, and the most a reader hands back.
constexpr size_t kRingRecordIds = 16;
constexpr size_t kRecentIdsMax = 12;

// The one key every ring's records queue under: one rewrite of rings at a time.
const std::string kEveryRing;

// What a ring record fails with when its ring's lock was held by another process: it is written
// later.
struct RingBusy : std::runtime_error {
  RingBusy() : std::runtime_error("the ring's lock is held") {}
};

// Whether a write failed only because its lock was held (and the thread could not wait for it).
bool lock_was_held(int err) { return err == EWOULDBLOCK || err == ETIMEDOUT; }

// The ring's records that decode, in file order. A torn or damaged line is left out, so the
// rewrite that follows never carries it on nor lets it take a record's room.
std::vector<Json> ring_records(std::string_view data) {
  std::vector<Json> out;
  for (const std::string_view line : files::split_lines_lf(data)) {
    if (text::strip(line).empty()) continue;
    std::optional<Json> rec = json::parse(line);
    if (rec && rec->is_object()) out.push_back(std::move(*rec));
  }
  return out;
}

std::string render_ring(const std::vector<Json>& records) {
  std::string out;
  for (const Json& rec : records) out += json::render_line(rec, json::Ascii::escape);
  return out;
}

const std::string* text_of(const Json& rec, std::string_view key) {
  const Json& v = json::get(rec, key);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string MemoryEngine::_injected_path(const std::string& root) {
  return files::join(fact_vault::project_memory_dir(root), "injected-recent.jsonl");
}

void MemoryEngine::_record_injected(const std::string& root, const std::string& ws,
                                    const std::vector<std::string>& injected_ids) {
  if (injected_ids.empty()) return;
  const size_t n = std::min(injected_ids.size(), kRingRecordIds);
  try {
    Json record = {{"at", timeutil::now_iso()},
                   {"ws", ws},
                   {"ids", std::vector<std::string>(injected_ids.begin(), injected_ids.begin() + n)}};
    const std::string path = _injected_path(root);
    _write_now_or_later(path, [this, path, record = std::move(record)] {
      try {
        _injected_queue.submit(kEveryRing, RingRecord(path, record));
      } catch (const RingBusy&) {
        return false;
      } catch (...) {
        // A failed recording costs the caller nothing.
      }
      return true;
    });
  } catch (...) {
    // A failed recording costs the caller nothing.
  }
}

void MemoryEngine::_write_rings(grouped_writer::Round<RingRecord> round) {
  std::vector<std::string> paths;
  for (const auto* taken : round) {
    const std::string& path = taken->item.first;
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  for (const std::string& path : paths) {
    try {
      // The file's lock is held from the read through the rename, so another process's
      // recording is never lost; the rename means a reader or a crash only ever sees a whole ring.
      auto file = files::LockedFile::open_confined(path, /*create=*/true, 0644, /*make_parents=*/false);
      if (!file && lock_was_held(errno)) {
        for (auto* taken : round) {
          if (taken->item.first == path) taken->failed = std::make_exception_ptr(RingBusy());
        }
        continue;
      }
      if (!file) continue;  // no project memory directory yet: no ring is kept
      const files::ReadResult read = files::confined::read_all(path);
      if (!read.ok) continue;
      std::vector<Json> records = ring_records(read.data);
      for (const auto* taken : round) {
        if (taken->item.first == path) records.push_back(taken->item.second);
      }
      const size_t keep = static_cast<size_t>(_INJECTED_RING);
      if (records.size() > keep) records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(keep));
      file->replace(render_ring(records), read.data.size(), "tmp", 0644);
    } catch (const std::exception&) {
      // A failed recording costs the caller nothing.
    }
  }
}

std::vector<std::string> MemoryEngine::_recent_injected(const std::string& root,
                                                        const std::string& ws,
                                                        double max_age_min) {
  std::vector<std::string> out;
  try {
    const files::ReadResult read = files::confined::read_all(_injected_path(root));
    if (!read.ok) return out;
    const auto age = static_cast<int64_t>(max_age_min * 60e6);
    const std::string cutoff = timeutil::format_iso(timeutil::add_micros(timeutil::now_dt(), -age));
    std::vector<Json> records = ring_records(read.data);
    std::set<std::string> seen;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      const std::string* rec_ws = text_of(*it, "ws");
      const std::string* at = text_of(*it, "at");
      if (rec_ws == nullptr || *rec_ws != ws) continue;
      // The ring's times come from one writer in one form, so they compare as text.
      if (at == nullptr || at->empty() || *at < cutoff) continue;
      const Json& ids = json::get(*it, "ids");
      if (!ids.is_array()) continue;
      for (const Json& id : ids) {
        if (id.is_string() && seen.insert(id.get<std::string>()).second) {
          out.push_back(id.get<std::string>());
        }
      }
    }
  } catch (const std::exception&) {
    return {};
  }
  if (out.size() > kRecentIdsMax) out.resize(kRecentIdsMax);
  return out;
}

namespace {
// The records held back on this thread, while a HeldRecords lives.
thread_local MemoryEngine::HeldRecords* t_held = nullptr;
}  // namespace

MemoryEngine::HeldRecords::HeldRecords(MemoryEngine& engine) : engine_(engine) { t_held = this; }

MemoryEngine::HeldRecords::~HeldRecords() {
  if (t_held == this) t_held = nullptr;
}

void MemoryEngine::HeldRecords::keep() {
  if (t_held == this) t_held = nullptr;
  for (const auto& record : held_) record();
  held_.clear();
}

void MemoryEngine::_record_retrieval(const fact_vault::EntryListPtr& entries, const std::string& root,
                                     const std::string& ws, const std::vector<std::string>& injected_ids) {
  if (injected_ids.empty()) return;
  const auto record = [this, entries, root, ws, injected_ids] {
    _record_uses(*entries, injected_ids);
    _record_injected(root, ws, injected_ids);
  };
  if (t_held != nullptr && &t_held->engine_ == this) {
    t_held->held_.push_back(record);
  } else {
    record();
  }
}

void MemoryEngine::_record_uses(const fact_vault::EntryList& entries,
                                const std::vector<std::string>& injected_ids) {
  if (injected_ids.empty()) return;
  // The entry of each shown id (of several entries with one id the last counts).
  const auto positions = entry_id_positions(_entry_id_positions, entries);
  std::unordered_map<std::string_view, const fact_vault::EntryPtr*> shown;
  for (const std::string& id : injected_ids) shown.emplace(id, entry_by_id(*positions, entries, id));
  // Directory -> its shown ids, in the order given and sorted as text (for the co-retrieval line).
  struct Group {
    std::vector<std::string> given;
    std::set<std::string> sorted;
  };
  std::map<std::string, Group> groups;
  for (const std::string& id : injected_ids) {
    const fact_vault::EntryPtr* entry = shown.at(id);
    if (entry == nullptr) continue;
    const std::string_view dir = entry_dir_text(*entry);
    if (dir.empty()) continue;
    Group& g = groups[std::string(dir)];
    if (g.sorted.insert(id).second) g.given.push_back(id);  // an id given twice is used once
  }
  // One locked append per directory for its use lines, and one for its co-retrieval line, stamped
  // with the time of the retrieval however late they are written. A failed one costs the caller
  // nothing.
  const std::string at = fact_vault::_now();
  for (const auto& [dir, g] : groups) {
    const std::string log = fact_vault::jsonl_path(dir);
    _write_now_or_later(fact_vault::uses_path(log), [log, at, ids = g.given] {
      try {
        return fact_vault::append_uses(log, ids, at) || !lock_was_held(errno);
      } catch (const std::exception&) {
        return true;
      }
    });
    if (g.sorted.size() < 2) continue;
    const std::string assoc = fact_vault::assoc_path(dir);
    _write_now_or_later(assoc, [assoc, at, ids = Json(std::vector<std::string>(g.sorted.begin(), g.sorted.end()))] {
      try {
        return fact_vault::append_assoc(assoc, ids, at) || !lock_was_held(errno);
      } catch (const std::exception&) {
        return true;
      }
    });
  }
}

void MemoryEngine::_write_now_or_later(const std::string& path, std::function<bool()> write) {
  {
    // Behind a record of the same file that waits already, so that a file's records keep their
    // order; else at once, if no other process holds its lock.
    const std::lock_guard lock(_deferred_mutex);
    const bool behind = std::any_of(_deferred_records.begin(), _deferred_records.end(),
                                    [&](const DeferredRecord& r) { return r.path == path; });
    if (behind) {
      _deferred_records.push_back({path, std::move(write)});
      return;
    }
  }
  {
    const files::NoWaitForOthers now_only;
    if (write()) return;
  }
  size_t dropped = 0;
  {
    const std::lock_guard lock(_deferred_mutex);
    _deferred_records.push_back({path, std::move(write)});
    while (_deferred_records.size() > kDeferredRecordsMax) {
      _deferred_records.pop_front();
      ++dropped;
    }
  }
  if (dropped > 0) {
    log_line("dropped " + std::to_string(dropped) + " use record(s) waiting for a lock another process holds");
  }
}

void MemoryEngine::_settle_deferred_records(bool wait) {
  size_t left = 0;
  if (wait) {
    left = _write_deferred_records();
  } else {
    const files::NoWaitForOthers now_only;
    left = _write_deferred_records();
  }
  if (left == 0) return;
  {
    const std::lock_guard lock(_deferred_mutex);
    _deferred_records.clear();
  }
  log_line("dropped " + std::to_string(left) + " use record(s) waiting for a lock another process holds");
}

size_t MemoryEngine::_write_deferred_records() {
  std::deque<DeferredRecord> waiting;
  {
    const std::lock_guard lock(_deferred_mutex);
    waiting.swap(_deferred_records);
  }
  std::deque<DeferredRecord> still;
  std::set<std::string> held;  // files whose lock was held this round: their later records wait
  for (DeferredRecord& r : waiting) {
    if (held.contains(r.path) || !r.write()) {
      held.insert(r.path);
      still.push_back(std::move(r));
    }
  }
  const std::lock_guard lock(_deferred_mutex);
  // Records deferred meanwhile go behind these.
  for (DeferredRecord& r : _deferred_records) still.push_back(std::move(r));
  _deferred_records.swap(still);
  return _deferred_records.size();
}

}  // namespace talvoreen::daemon
