// Journal queries over the cached reader, and compaction of the journal.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <set>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
#include "journal/event_digests_util.hpp"
#include "journal/event_journal.hpp"
#include "platform/job_control.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::event_journal {

namespace {

constexpr size_t kSinceWidth = 19;

std::string lower_field(const Json& rec, const char* key) {
  const Json& v = json::get(rec, key);
  if (!v.is_string()) return {};
  return text::lower(v.get_ref<const std::string&>());
}

template <typename Keep>
void filter(EventList& events, Keep keep) {
  std::erase_if(events, [&keep](const EventPtr& e) { return !keep(*e); });
}

void filter_kind(EventList& events, const Json& kind) {
  const Json kinds = kind.is_array() ? kind : Json::array({kind});
  filter(events, [&kinds](const Json& e) {
    const Json& ev = json::get(e, "ev");
    return std::find(kinds.begin(), kinds.end(), ev) != kinds.end();
  });
}

void filter_file(EventList& events, const std::string& mem_dir, const Json& file) {
  const FileFilter matches(mem_dir, file);
  filter(events, matches);
}

void filter_since(EventList& events, const Json& since) {
  const std::string cutoff =
      text::head(since.is_string() ? since.get<std::string>() : json::to_text(since), kSinceWidth);
  filter(events, [&cutoff](const Json& e) {
    const Json& at = json::get(e, "at");
    return at.is_string() && at.get_ref<const std::string&>() >= cutoff;
  });
}

void filter_ok(EventList& events, const Json& ok) {
  filter(events, [&ok](const Json& e) {
    const Json& v = json::get(e, "ok");
    return ok.is_boolean() && v.is_boolean() && v == ok;
  });
}

}  // namespace

bool _path_matches(std::string_view path, std::string_view frag, std::string_view base) {
  if (path.empty()) return false;
  std::vector<std::string_view> segments;
  for (size_t pos = 0;;) {
    const size_t slash = path.find('/', pos);
    segments.push_back(path.substr(pos, slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (!base.empty() && std::find(segments.begin(), segments.end(), base) != segments.end()) {
    return true;
  }
  if (frag == path) return true;
  if (path.size() > frag.size() && path.ends_with(frag) &&
      path[path.size() - frag.size() - 1] == '/') {
    return true;
  }
  return std::find(segments.begin(), segments.end(), frag) != segments.end();
}

FileFilter::FileFilter(const std::string& mem_dir, const Json& file) {
  const RootPairs roots = norm_roots(root_for_mem_dir(mem_dir));
  const std::string raw = file.is_string() ? file.get<std::string>() : json::to_text(file);
  const std::set<std::string> frags{text::lower(raw), text::lower(norm_path(raw, roots)),
                                    text::lower(norm_text(raw, roots))};
  frags_.assign(frags.begin(), frags.end());
  const size_t slash = raw.rfind('/');
  base_ = text::lower(slash == std::string::npos ? raw : raw.substr(slash + 1));
}

bool FileFilter::operator()(const Json& e) const {
  return matches(lower_field(e, "path"), lower_field(e, "cmd"), lower_field(e, "symbol"));
}

bool FileFilter::matches(std::string_view path, std::string_view cmd,
                         std::string_view symbol) const {
  for (const std::string& f : frags_) {
    if (_path_matches(path, f, base_)) return true;
    if (cmd.find(f) != std::string_view::npos) return true;
    if (f == symbol) return true;
  }
  return false;
}

QueryResult query(const std::string& mem_dir, const QueryArgs& args) {
  return query_snapshot(*_parsed_ledger(ledger_path(mem_dir)), mem_dir, args);
}

QueryResult query_snapshot(const ParsedLedger& ledger, const std::string& mem_dir,
                           const QueryArgs& args) {
  QueryResult result;
  result.coverage = ledger.coverage;
  const Json& n = json::get(ledger.coverage, "n");
  if (!json::is_set(n)) return result;
  const EventList& source = args.drop_scaffold ? ledger.durable : ledger.all;
  const bool filtered = json::is_set(args.kind) || json::is_set(args.file) ||
                        json::is_set(args.since) || !args.ok.is_null();
  if (!filtered) {  // copy only the events kept
    result.events = digest_util::last_n(source, args.limit);
    return result;
  }
  result.events = source;
  if (json::is_set(args.kind)) filter_kind(result.events, args.kind);
  if (json::is_set(args.file)) filter_file(result.events, mem_dir, args.file);
  if (json::is_set(args.since)) filter_since(result.events, args.since);
  if (!args.ok.is_null()) filter_ok(result.events, args.ok);
  result.events = digest_util::last_n(result.events, args.limit);
  return result;
}

namespace {

// Whether `name` is one of the temporary files a rewrite of the journal writes beside it: the
// journal's name with ".tmp", or with ".tmp.<pid>.<n>.tmp"; the pid is returned, 0 for the first.
std::optional<int64_t> temporary_of(std::string_view name, std::string_view journal) {
  const std::string plain = std::string(journal) + ".tmp";
  if (name == plain) return 0;
  if (!name.starts_with(plain + ".") || !name.ends_with(".tmp")) return std::nullopt;
  std::string_view rest = name.substr(plain.size() + 1, name.size() - plain.size() - 5);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  const std::string_view pid = rest.substr(0, dot), counter = rest.substr(dot + 1);
  const auto digits = [](std::string_view d) {
    return d.size() <= 18 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(pid) || !digits(counter)) return std::nullopt;
  return std::stoll(std::string(pid));
}

// Removes the temporary files that killed rewrites of the journal left behind. The caller holds
// the journal's locks, so no rewrite that takes them is writing one now; a file named after
// another live process is still left alone, in case a writer that takes no lock owns it.
void remove_stale_temporaries(const std::string& lpath) {
  const std::string dir = files::dirname(lpath);
  const std::string journal = files::basename(lpath);
  const std::optional<files::Folder> folder = files::Folder::open(dir.empty() ? "." : dir);
  if (!folder) return;
  const std::optional<std::vector<std::string>> names = folder->names();
  if (!names) return;
  for (const std::string& name : *names) {
    const std::optional<int64_t> pid = temporary_of(name, journal);
    if (!pid) continue;
    const bool foreign = *pid != 0 && *pid <= INT_MAX && *pid != ::getpid();
    if (foreign && job_control::pid_alive(*pid)) continue;
    folder->remove(name);
  }
}

}  // namespace

int64_t rewrite_ledger(const std::string& mem_dir) {
  const std::string lpath = ledger_path(mem_dir);
  if (!files::confined::ident(lpath)) return 0;
  // The memory's hold and then the journal's own lock, held from the read through the rename: an
  // append waits for the new file rather than landing in the old one after it was read, and no
  // other rewrite of the journal gets between them.
  const fact_vault::WriteHold hold = fact_vault::WriteHold::take(mem_dir);
  std::optional<files::LockedFile> locked = files::LockedFile::open_confined(lpath, false);
  if (!locked) return 0;
  remove_stale_temporaries(lpath);
  // What is written back is parsed from the very bytes read through the locked descriptor,
  // never from a cache, which may hold another file's events.
  std::string bytes;
  if (!files::read_open(locked->fd(), 0, bytes)) return 0;
  const auto size = static_cast<int64_t>(bytes.size());
  std::string content;
  try {
    const std::shared_ptr<const ParsedLedger> ledger = _parse_ledger_bytes(std::move(bytes));
    if (ledger->all.empty()) return 0;
    for (const EventPtr& e : ledger->all) content += json::render_line(*e);
  } catch (const std::exception&) {
    return 0;
  }
  if (static_cast<int64_t>(content.size()) >= size) return 0;
  // Renamed only while both locks hold and the journal is still the bytes read: a name of our
  // own, written in full and flushed before it takes the journal's place.
  if (!locked->replace(content, static_cast<uint64_t>(size), "tmp", 0644)) return 0;
  return size - static_cast<int64_t>(content.size());
}

}  // namespace talvoreen::event_journal
