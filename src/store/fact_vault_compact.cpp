// Co-retrieval lines, the use roll-up, compaction and the rewrite of uses.jsonl. Every rewrite
// holds the locks of the files it writes (the memory's hold for the log) from its read through
// its rename, and renames only while they still hold;
// the compacted log and the roll-up lines record which use lines they already count, so a use is
// counted once however a rewrite is stopped.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>

#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "platform/job_control.hpp"
#include "store/fact_vault_detail.hpp"

namespace talvoreen::fact_vault {

namespace detail {

bool ensure_parent(const std::string& path) {
  const std::string dir = files::dirname(path);
  return dir.empty() || files::confined::make_dirs(dir);
}

}  // namespace detail

namespace {

using namespace detail;

std::atomic<RewriteStepHook> g_step_hook{nullptr};

void step_done(const char* step) {
  if (RewriteStepHook hook = g_step_hook.load()) hook(step);
}

std::optional<files::LockedFile> lock_existing(const std::string& path) {
  return files::LockedFile::open_confined(path, /*create=*/false, kLogMode, /*make_parents=*/false);
}

}  // namespace

void _set_rewrite_step_hook(RewriteStepHook hook) { g_step_hook = hook; }

// ---------------------------------------------------------------------------------------------
// Co-retrieval

bool append_assoc(const std::string& path, const Json& ids, const std::optional<std::string>& at) {
  if (json::is_empty(ids)) return false;
  if (!ids.is_array()) throw TypeError("append_assoc: ids must be a list");
  Json co = Json::array();
  for (const Json& id : ids) {
    if (json::is_set(id)) co.push_back(id);
  }
  if (co.size() < 2) return false;
  Json line = Json::object();
  line["co"] = std::move(co);
  line["at"] = at.value_or(_now());
  return _append_raw(path, line);
}

namespace {

// Members of a co-retrieval list as keys that order the way the ids compare: texts by code
// point, numbers by value. Lists that mix the two, or hold null, lists or maps, cannot be
// ordered: nullopt, and their line counts for nothing.
std::optional<std::vector<std::string>> ordered_members(const Json& co,
                                                        std::vector<double>& numbers) {
  const bool all_text =
      std::all_of(co.begin(), co.end(), [](const Json& v) { return v.is_string(); });
  const bool all_numbers = std::all_of(
      co.begin(), co.end(), [](const Json& v) { return v.is_number() || v.is_boolean(); });
  if (!all_text && !all_numbers) return std::nullopt;
  std::vector<std::string> keys;
  numbers.clear();
  for (const Json& v : co) {
    keys.push_back(all_text ? v.get<std::string>() : json::render(v));
    if (!all_text) numbers.push_back(*json::to_double(v));
  }
  return keys;
}

}  // namespace

namespace {

// The counting form of one co-retrieval line; null for a line that counts for nothing.
AssocLinePtr assoc_line(std::string_view text, LineDecoder& decoder) {
  std::optional<Json> value = decoder.decode(text, true);
  if (!value || !value->is_object()) return nullptr;
  const Json& co = json::get(*value, "co");
  if (!co.is_array() || co.size() < 2) return nullptr;
  auto line = std::make_shared<AssocLine>();
  auto keys = ordered_members(co, line->numbers);
  if (!keys) return nullptr;
  line->keys = std::move(*keys);
  for (const std::string& k : line->keys) line->mask |= AssocLine::bit(k);
  return line;
}

// Whether the file at `fd` is the one `earlier` read (which it keeps open), grown since.
bool grown_from(int fd, const files::FileIdent& now, const AssocWindow& earlier) {
  return earlier.file && earlier.file->same_file(now) && now.size > earlier.ident.size &&
         static_cast<uint64_t>(now.size) >= earlier.mark.resume && still_there(fd, earlier.mark);
}

}  // namespace

void PairCounts::add(const Pair& pair, int64_t n) {
  const auto [it, fresh] = slot_.try_emplace(pair, items_.size());
  if (fresh) items_.emplace_back(pair, 0);
  items_[it->second].second += n;
}

int64_t PairCounts::at(const Pair& pair) const {
  const auto it = slot_.find(pair);
  return it == slot_.end() ? 0 : items_[it->second].second;
}

uint64_t AssocLine::bit(std::string_view key) {
  return uint64_t{1} << (std::hash<std::string_view>{}(key) & 63);
}

std::optional<AssocWindow> read_assoc(const std::string& path, const AssocWindow* earlier,
                                      int64_t max_records) {
  std::optional<files::PinnedFile> file = files::PinnedFile::open_confined(path);
  if (!file) return std::nullopt;
  const int fd = file->fd();
  const std::optional<files::FileIdent> ident = file->ident();
  AssocWindow out;
  out.ident = *ident;
  out.max_records = max_records;
  uint64_t from = 0;
  if (earlier != nullptr && earlier->max_records == max_records && grown_from(fd, *ident, *earlier)) {
    from = earlier->mark.resume;
    out.lines = earlier->lines;
  }
  Bytes bytes;
  if (!bytes.read(fd, from, static_cast<uint64_t>(ident->size) - from)) return std::nullopt;
  // Lines are split first and only those the window keeps are decoded. A line ends at its line
  // end, except a CR that closes the bytes read, which may be the first half of a CR LF.
  const std::string_view data = bytes.view();
  std::vector<std::string_view> whole;
  std::optional<std::string_view> torn;
  size_t taken = 0;  // just past the last whole line
  for_each_line(data, [&](std::string_view line, size_t next, bool ended) {
    if (!ended || (next == data.size() && data[next - 1] == '\r')) {
      torn = line;
      return;
    }
    whole.push_back(line);
    taken = next;
  });
  const size_t keep = max_records <= 0 ? 0 : static_cast<size_t>(max_records);
  LineDecoder decoder;
  for (size_t i = whole.size() - std::min(whole.size(), keep); i < whole.size(); ++i)
    out.lines.push_back(assoc_line(whole[i], decoder));
  if (out.lines.size() > keep) out.lines.erase(out.lines.begin(), out.lines.end() - static_cast<std::ptrdiff_t>(keep));
  if (torn) out.tail = assoc_line(*torn, decoder);
  if (!set_mark(fd, from + taken, out.mark)) return std::nullopt;
  out.file = std::make_shared<const files::PinnedFile>(std::move(*file));
  return out;
}

PairCounts AssocWindow::counts() const {
  PairCounts out;
  for_each_counted([&](const AssocLinePtr& line) {
    if (!line) return;
    line->for_each_pair([&](size_t a, size_t b) { out.add({line->keys[a], line->keys[b]}, 1); });
  });
  return out;
}

PairCounts AssocWindow::counts_with(const std::unordered_set<std::string>& ids) const {
  PairCounts out;
  uint64_t bits = 0;
  for (const std::string& id : ids) bits |= AssocLine::bit(id);
  std::vector<char> held;
  for_each_counted([&](const AssocLinePtr& line) {
    if (!line || !line->may_hold(bits)) return;
    held.assign(line->keys.size(), 0);
    bool any = false;
    for (size_t i = 0; i < held.size(); ++i) {
      held[i] = ids.count(line->keys[i]) ? 1 : 0;
      any = any || held[i];
    }
    if (!any) return;  // the mask only rules lines out; most that pass it hold none of the ids
    line->for_each_pair([&](size_t a, size_t b) {
      if (held[a] || held[b]) out.add({line->keys[a], line->keys[b]}, 1);
    });
  });
  return out;
}

bool AssocWindow::empty() const {
  bool any = false;
  for_each_counted([&](const AssocLinePtr& line) { any = any || line != nullptr; });
  return !any;
}

int64_t AssocWindow::at(const std::pair<std::string, std::string>& pair) const {
  int64_t n = 0;
  for_each_counted([&](const AssocLinePtr& line) {
    if (!line) return;
    line->for_each_pair([&](size_t a, size_t b) {
      if (line->keys[a] == pair.first && line->keys[b] == pair.second) ++n;
    });
  });
  return n;
}

PairCounts load_assoc(const std::string& path, int64_t max_records) {
  const std::optional<AssocWindow> window = read_assoc(path, nullptr, max_records);
  return window ? window->counts() : PairCounts();
}

// ---------------------------------------------------------------------------------------------
// Use roll-up

namespace {

constexpr size_t kRollupMaxLines = 1000;

// Day totals of roll-up log text. Lines that are not objects, or whose days are no map, count
// for nothing; so do counts without an integer value and negative ones. Sums saturate.
Json rollup_totals(std::string_view content) {
  Json totals = Json::object();
  LineDecoder decoder;
  for_each_line(content, [&](std::string_view line, size_t, bool) {
    std::optional<Json> value = decoder.decode(line, true);
    if (!value || !value->is_object()) return;
    const Json& days = json::get(*value, "days");
    if (!days.is_object()) return;
    for (const auto& item : days.items()) {
      const std::optional<int64_t> n = json::to_int(item.value());
      if (!n || *n < 0) continue;
      Json& total = totals[item.key()];
      total = add_saturated(total.is_null() ? 0 : total.get<int64_t>(), *n);
    }
  });
  return totals;
}

// Use lines per day (the first ten characters of their time), days in first-met order.
Json use_days(std::string_view content) {
  Json days = Json::object();
  LineDecoder decoder;
  LazyNow now;
  for_each_line(content, [&](std::string_view line, size_t, bool) {
    std::optional<Json> value = decoder.decode(line, true);
    if (!value) return;
    const auto use = counted_use(*value, now);
    if (!use) return;
    Json& count = days[text::head(use->second.get_ref<const std::string&>(), 10)];
    count = (count.is_null() ? 0 : count.get<int64_t>()) + 1;
  });
  return days;
}

// The use lines that the last roll-up which named them counted.
std::optional<UsesBatch> last_rollup_record(std::string_view content) {
  std::optional<UsesBatch> last;
  LineDecoder decoder;
  for_each_line(content, [&](std::string_view line, size_t, bool) {
    if (line.find("\"folded\"") == std::string_view::npos) return;
    std::optional<Json> value = decoder.decode(line, true);
    if (!value || !value->is_object()) return;
    if (auto batch = batch_from(json::get(*value, "folded"))) last = std::move(batch);
  });
  return last;
}

size_t count_lines(std::string_view content) {
  size_t n = 0;
  for_each_line(content, [&](std::string_view, size_t, bool) { ++n; });
  return n;
}

// Collapses the roll-up log into one line once it holds more than the threshold.
void merge_rollup(files::LockedFile& rollup) {
  Bytes content;
  if (!read_fd(rollup.fd(), content)) return;
  if (count_lines(content.view()) <= kRollupMaxLines) return;
  Json line = Json::object();
  line["days"] = rollup_totals(content.view());
  line["at"] = _now();
  rollup.replace(json::render_line(line), content.view().size(), "merge", kRewriteMode);
}

// With the flock of uses.jsonl held (`uses`, whose bytes are `content`):
// counts into the roll-up log the days of the use lines of `batch` that no roll-up counted yet,
// naming the batch on the line; cuts from uses.jsonl the lines that the batch or the last roll-up
// covers; merges the roll-up log past its threshold. True when uses.jsonl was replaced.
bool roll_up_locked(const std::string& path, files::LockedFile& uses, std::string_view content,
                    const std::optional<UsesBatch>& batch) {
  const std::string rpath = uses_rollup_path(path);
  std::optional<files::LockedFile> rollup = lock_existing(rpath);
  const auto uses_id = uses.ident();
  if (!uses_id) return false;
  uint64_t counted = 0;
  if (rollup) {
    Bytes before;
    if (read_fd(rollup->fd(), before)) {
      const auto record = last_rollup_record(before.view());
      if (record && batch_applies(*record, uses_id->inode, content)) counted = record->upto;
    }
  }
  const uint64_t upto = batch ? batch->upto : 0;
  if (upto > counted) {
    Json days = use_days(content.substr(counted, upto - counted));
    if (!days.empty()) {
      if (!rollup) rollup = files::LockedFile::open_confined(rpath, /*create=*/true, kLogMode, false);
      Json line = Json::object();
      line["days"] = std::move(days);
      line["at"] = _now();
      line["folded"] = batch_json(*batch);
      // A failed append loses these day totals only; the cut goes on, as the entries hold them.
      if (rollup) rollup->append(json::render_line(line));
      step_done("rolled-up");
    }
  }
  const uint64_t cut = std::max(upto, counted);
  bool replaced = false;
  if (cut > 0) {
    // No flush to stable storage: these are use lines, and appends never flush either.
    if (!uses.replace(content.substr(cut), content.size(), "cut", kLogMode, /*sync=*/false)) return false;
    replaced = true;
    step_done("cut");
  }
  if (rollup) merge_rollup(*rollup);
  return replaced;
}

// The batch that covers every byte of `content`, the current uses.jsonl.
std::optional<UsesBatch> whole_batch(const files::LockedFile& uses, std::string_view content) {
  const auto id = uses.ident();
  if (!id || content.empty()) return std::nullopt;
  return UsesBatch{id->inode, content.size(), digest::sha256_hex(content)};
}

// The record of folded use lines at the head of the log, if it has one.
std::optional<UsesBatch> log_marker(const std::string& path) {
  constexpr uint64_t kHead = 65536;
  const files::ReadResult head = files::confined::read_from(path, 0, kHead);
  if (!head.ok) return std::nullopt;
  const size_t end = head.data.find('\n');
  const std::optional<Json> first = json::parse(std::string_view(head.data).substr(0, end));
  return first ? marker_of(*first) : std::nullopt;
}

}  // namespace

Json load_uses_rollup(const std::string& path) {
  Bytes bytes;
  if (!read_path(uses_rollup_path(path), bytes)) return Json::object();
  return rollup_totals(bytes.view());
}

void _truncate_uses(const std::string& path) {
  const std::string upath = uses_path(path);
  if (!files::confined::exists(upath)) return;
  std::optional<files::LockedFile> uses = lock_existing(upath);
  Bytes content;
  if (!uses || !read_fd(uses->fd(), content)) return;
  roll_up_locked(path, *uses, content.view(), whole_batch(*uses, content.view()));
}

bool rewrite_uses(const std::string& path, const std::function<bool(std::string_view line)>& keep) {
  const std::string upath = uses_path(path);
  std::optional<files::LockedFile> uses = lock_existing(upath);
  if (!uses) return errno == ENOENT;
  Bytes content;
  if (!read_fd(uses->fd(), content)) return false;
  // First settle what the log already counts, so that the lines left are counted nowhere yet.
  std::optional<UsesBatch> folded = log_marker(path);
  const auto id = uses->ident();
  if (folded && (!id || !batch_applies(*folded, id->inode, content.view()))) folded.reset();
  if (roll_up_locked(path, *uses, content.view(), folded)) {
    // Cut and replaced under the lock we hold: the file is the new one now.
    if (!uses->reopen() || !read_fd(uses->fd(), content)) return false;
  }
  std::string kept;
  for_each_line(content.view(), [&](std::string_view line, size_t, bool) {
    if (!keep(line)) return;
    kept.append(line);
    kept += '\n';
  });
  return uses->replace(kept, content.view().size(), "cut", kLogMode, /*sync=*/false);
}

// ---------------------------------------------------------------------------------------------
// Compaction

namespace {

// The store's own temporary files in the directory of `path` that no live writer owns: the
// compaction's of old (we hold the log), and "<file>.<tag>.<pid>.<n>.tmp" of the store's files
// whose writer is gone, or whose file's lock we hold.
void remove_stale_temporaries(const std::string& path) {
  const std::string dir = files::dirname(path);
  const std::string log_name = files::basename(path);
  const std::optional<files::Folder> folder = files::Folder::open(dir.empty() ? "." : dir);
  if (!folder) return;
  const std::optional<std::vector<std::string>> names = folder->names();
  if (!names) return;
  std::vector<std::string> stale;
  for (const std::string_view name : *names) {
    if (name == log_name + ".compact.tmp") {
      stale.emplace_back(name);
      continue;
    }
    if (!name.ends_with(".tmp")) continue;
    for (const std::string_view base : {std::string_view(log_name), std::string_view("uses.jsonl"),
                                        std::string_view("uses-rollup.jsonl"),
                                        std::string_view("assoc.jsonl")}) {
      if (!name.starts_with(base) || name.size() <= base.size() || name[base.size()] != '.') {
        continue;
      }
      // <tag>.<pid>.<n>.tmp
      std::string_view rest = name.substr(base.size() + 1, name.size() - base.size() - 5);
      const size_t dot1 = rest.find('.');
      const size_t dot2 = rest.rfind('.');
      if (dot1 == std::string_view::npos || dot1 == dot2) break;
      const std::string_view pid_text = rest.substr(dot1 + 1, dot2 - dot1 - 1);
      int64_t pid = 0;
      const auto parsed = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
      if (parsed.ec != std::errc() || parsed.ptr != pid_text.data() + pid_text.size()) break;
      const bool locked_by_us = base == log_name || base == "uses.jsonl";
      const std::optional<files::FileIdent> file = folder->ident(name);
      const bool gone = pid == ::getpid() || (file ? files::writer_gone(pid, file->mtime_ns) : !job_control::pid_alive(pid));
      if (locked_by_us || gone) stale.emplace_back(name);
      break;
    }
  }
  for (const std::string& name : stale) folder->remove(name);
}

// A rewrite refused because the file at `path` is no longer the one read (ESTALE says so, and in
// words for failure_text).
bool not_the_one_read(const std::string& path) {
  files::note_failure(ESTALE, path + " is no longer what this rewrite read (another process rewrote it "
                              "meanwhile): nothing was written; try again");
  errno = ESTALE;
  return false;
}

std::string marker_line(const UsesBatch& batch) {
  Json line = Json::object();
  line[std::string(kUsesFoldedKey)] = batch_json(batch);
  line["at"] = _now();
  return json::render_line(line);
}

}  // namespace

LogSnapshot load_for_rewrite(const std::string& path, const WriteHold& hold) {
  if (!hold.covers(path)) throw std::logic_error("load_for_rewrite: " + path + " is not held");
  LogSnapshot snap;
  std::optional<files::LockedFile> log = files::LockedFile::open_guarded(path, false, hold.lock());
  if (!log && errno != ENOENT && errno != ENOTDIR) throw LogReadError(path, errno);
  // Without a log no use line is folded: a use may name an entry of a log made since.
  std::optional<files::LockedFile> uses =
      log ? lock_existing(uses_path(path)) : std::optional<files::LockedFile>();
  const LockedRead read = read_locked(path, log ? &*log : nullptr, uses ? &*uses : nullptr);
  if (log) {
    std::optional<std::string> read_sha = digest::sha256_fd_hex(log->fd(), read.log_size);
    if (!read_sha) throw LogReadError(path, errno);
    snap.log_existed_ = true;
    snap.log_size_ = read.log_size;
    snap.log_sha256_ = std::move(*read_sha);
  }
  snap.entries = *read.entries;
  Bytes content;
  if (uses && read_fd(uses->fd(), content)) {
    if (auto batch = whole_batch(*uses, content.view())) snap.uses_ = std::move(*batch);
  }
  return snap;
}

bool rewrite_log(const std::string& path, const EntryList& entries, const LogSnapshot& read,
                 const WriteHold& hold) {
  // Rendered before the lock: a record that cannot be rendered stops here, with nothing touched.
  std::string body;
  for (const EntryPtr& e : entries) {
    if (!e || !e->is_object()) throw TypeError("rewrite_log: an entry must be a map");
    body += json::render_line(*e);
  }
  return rewrite_log_rendered(path, body, read, hold);
}

bool rewrite_log_rendered(const std::string& path, std::string_view body, const LogSnapshot& read,
                          const WriteHold& hold, bool* tail_kept) {
  if (tail_kept) *tail_kept = false;
  if (!hold.covers(path)) throw std::logic_error("rewrite_log: " + path + " is not held");
  if (!ensure_parent(path)) return false;
  std::optional<files::LockedFile> log = files::LockedFile::open_guarded(path, true, hold.lock(), kLogMode);
  if (!log) return false;
  const auto log_now = log->ident();
  if (!log_now) return false;
  if (read.log_existed_) {
    // The bytes read must still begin the log: anything else means another rewrite replaced it
    // since, and writing the entries read would put back or drop lines.
    if (static_cast<uint64_t>(log_now->size) < read.log_size_) return not_the_one_read(path);
    const std::optional<std::string> first_bytes = digest::sha256_fd_hex(log->fd(), read.log_size_);
    if (!first_bytes) return false;
    if (*first_bytes != read.log_sha256_) return not_the_one_read(path);
  }
  std::optional<files::LockedFile> uses = lock_existing(uses_path(path));
  Bytes uses_content;
  const bool uses_read = uses && read_fd(uses->fd(), uses_content);
  if (read.uses_.upto > 0) {
    // The entries count the use lines of the read; if uses.jsonl no longer starts with them,
    // another rewrite took them meanwhile, and writing these counts would count them twice.
    const auto uses_now = uses ? uses->ident() : std::nullopt;
    if (!uses_read || !uses_now) return false;
    if (!batch_applies(read.uses_, uses_now->inode, uses_content.view())) return not_the_one_read(uses_path(path));
  }
  remove_stale_temporaries(path);
  // Bytes appended after the read go behind the entries. A tail that cannot be read abandons
  // the compaction, since the rename would drop those lines.
  Bytes tail;
  if (!tail.read(log->fd(), read.log_size_, static_cast<uint64_t>(log_now->size) - read.log_size_)) {
    return false;
  }
  const std::string marker = read.uses_.upto > 0 ? marker_line(read.uses_) : std::string();
  // Renamed only while the hold is still the one its lock file's name leads to and nothing was
  // appended since the tail was read (see LockedFile::replace); written in its pieces.
  if (!log->replace({marker, body, tail.view()}, log_now->size, "compact", kRewriteMode)) return false;
  if (tail_kept) *tail_kept = !tail.view().empty();
  step_done("renamed");
  if (uses_read) {
    const std::optional<UsesBatch> batch =
        read.uses_.upto > 0 ? std::optional(read.uses_) : std::nullopt;
    roll_up_locked(path, *uses, uses_content.view(), batch);
  }
  return true;
}

}  // namespace talvoreen::fact_vault
