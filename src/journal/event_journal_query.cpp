// Journal queries over the cached reader, and compaction of the journal.
#include <algorithm>
#include <cstdio>
#include <set>

#include "common/files.hpp"
#include "common/text.hpp"
#include "journal/event_journal.hpp"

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
  const RootPairs roots = norm_roots(root_for_mem_dir(mem_dir));
  const std::string raw = file.is_string() ? file.get<std::string>() : json::to_text(file);
  const std::set<std::string> frags{text::lower(raw), text::lower(norm_path(raw, roots)),
                                    text::lower(norm_text(raw, roots))};
  const size_t slash = raw.rfind('/');
  const std::string base = text::lower(slash == std::string::npos ? raw : raw.substr(slash + 1));
  filter(events, [&](const Json& e) {
    const std::string path = lower_field(e, "path");
    const std::string cmd = lower_field(e, "cmd");
    const std::string symbol = lower_field(e, "symbol");
    for (const std::string& f : frags) {
      if (_path_matches(path, f, base)) return true;
      if (cmd.find(f) != std::string::npos) return true;
      if (f == symbol) return true;
    }
    return false;
  });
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

// The last `limit` events; 0 keeps all, -k drops the first k.
void keep_last(EventList& events, int64_t limit) {
  const auto n = static_cast<int64_t>(events.size());
  int64_t start = -limit;
  if (start < 0) start = std::max<int64_t>(0, start + n);
  start = std::min(start, n);
  events.erase(events.begin(), events.begin() + start);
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

QueryResult query(const std::string& mem_dir, const QueryArgs& args) {
  const std::shared_ptr<const ParsedLedger> ledger = _parsed_ledger(ledger_path(mem_dir));
  QueryResult result;
  result.coverage = ledger->coverage;
  const Json& n = json::get(ledger->coverage, "n");
  if (!json::is_set(n)) return result;
  result.events = args.drop_scaffold ? ledger->durable : ledger->all;
  if (json::is_set(args.kind)) filter_kind(result.events, args.kind);
  if (json::is_set(args.file)) filter_file(result.events, mem_dir, args.file);
  if (json::is_set(args.since)) filter_since(result.events, args.since);
  if (!args.ok.is_null()) filter_ok(result.events, args.ok);
  keep_last(result.events, args.limit);
  return result;
}

int64_t rewrite_ledger(const std::string& mem_dir) {
  const std::string lpath = ledger_path(mem_dir);
  const std::optional<files::FileIdent> st0 = files::ident(lpath);
  if (!st0) return 0;
  std::string content;
  try {
    const std::shared_ptr<const ParsedLedger> ledger = _parsed_ledger(lpath);
    if (ledger->all.empty()) return 0;
    for (const EventPtr& e : ledger->all) content += json::render_line(*e);
  } catch (const std::exception&) {
    return 0;
  }
  if (static_cast<int64_t>(content.size()) >= st0->size) return 0;

  // A name of our own: a second compaction or a migration never writes the same file.
  const std::string tmp = files::unique_tmp_path(lpath);
  if (!files::write_whole(tmp, content, 0644)) {
    files::remove_file(tmp);
    return 0;
  }
  const std::lock_guard<std::mutex> hold(_LEDGER_WRITE_LOCK);
  const std::optional<files::FileIdent> st1 = files::ident(lpath);
  const bool unchanged = st1 && st1->mtime_ns == st0->mtime_ns && st1->size == st0->size &&
                         st1->inode == st0->inode;
  if (!unchanged || ::rename(tmp.c_str(), lpath.c_str()) != 0) {
    files::remove_file(tmp);
    return 0;
  }
  return st0->size - static_cast<int64_t>(content.size());
}

}  // namespace talvoreen::event_journal
