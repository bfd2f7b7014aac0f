/*
 * Stores typed edges as JSON lines and answers neighbourhood questions over edge lists held in
 * memory. Text becomes edges through parse_edge, used both by the plain read in load_graph and by
 * edit_graph, which reads the file afresh under GraphWriteLock before choosing what to drop and
 * add. append_new_edges is edit_graph with a duplicate filter, while append_edge writes its line
 * without looking at what is stored. The queries work on a list loaded earlier, pass over ended
 * edges and normalise the names asked for but not the ends stored, so those must have gone through
 * norm when written.
 */
#include "journal/fact_links.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/clock.hpp"
#include "common/digest.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace talvoreen::fact_links {

namespace {

// A name as the caller gave it, or "" for none.
std::string_view or_empty(std::optional<std::string_view> s) { return s ? *s : std::string_view{}; }

// The normalised end of an edge when it is a name (a text); ends of any other kind are never
// reached from a name.
const std::string* end_name(const Json& edge, std::string_view key) {
  const Json& v = json::get(edge, key);
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

bool end_in(const Json& edge, std::string_view key, const NameSet& set) {
  const std::string* name = end_name(edge, key);
  return name != nullptr && set.contains(*name);
}

NameSet start_names(const std::vector<std::string>& names) {
  NameSet out;
  for (const auto& n : names) out.insert(norm(n));
  return out;
}

// The edge a line holds, or nullopt for a line that is blank, not UTF-8 (as corrupt as one that
// is not JSON), not a JSON object, or an object without a set "src", "dst" and "rel".
std::optional<Json> parse_edge(std::string_view raw) {
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  const std::string line = text::strip(raw);
  if (line.empty()) return std::nullopt;
  std::optional<Json> value = json::parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  for (const char* key : {"src", "dst", "rel"}) {
    if (json::is_empty(json::get(*value, key))) return std::nullopt;
  }
  return value;
}

// Takes the reason from errno, so it must be called straight after the failing call, before
// anything else can overwrite it.
[[noreturn]] void fail_os(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

std::string render_lines(const std::vector<Json>& edges) {
  std::string out;
  for (const Json& e : edges) out += json::render_line(e);
  return out;
}

}  // namespace

GraphWriteLock::GraphWriteLock(const std::string& path, bool make) {
  // The folder holds the lock file, whether the graph is there or not.
  if (!files::confined::make_dirs(files::dirname(path))) fail_os("cannot create", path);
  file_ = files::LockedFile::lock_confined(path);
  if (!file_) fail_os("cannot lock", path);
  // Runs once the lock is held. If it throws, file_ is already built and is destroyed with the
  // half-made object, which gives the lock up.
  if (make) create();
}

void GraphWriteLock::create() {
  if (!file_->create()) fail_os("cannot create", file_->path());
}

std::string _now() { return timeutil::now_iso(); }

// No name and an empty name both give "". For example "  Main.PY " becomes "main.py", so the two
// spellings are one node.
std::string norm(std::optional<std::string_view> name) {
  return text::casefold(text::strip(or_empty(name)));
}

std::string graph_path(const std::string& mem_dir) { return files::join(mem_dir, "graph.jsonl"); }

EdgeList load_graph(const std::string& path) {
  const files::ReadResult read = files::confined::read_all(path);
  // A missing file and an unreadable one look the same to the caller here; edit_graph does tell
  // them apart.
  if (!read.ok) return {};
  EdgeList edges;
  for (const std::string_view raw : files::split_lines_universal(read.data)) {
    if (std::optional<Json> edge = parse_edge(raw)) {
      edges.push_back(std::make_shared<Json>(std::move(*edge)));
    }
  }
  return edges;
}

Json new_edge(std::optional<std::string_view> src, std::optional<std::string_view> rel,
              std::optional<std::string_view> dst, const Json& fact_id, const Json& provenance) {
  const std::string_view kind = or_empty(rel).empty() ? std::string_view{"related_to"} : *rel;
  Json edge = Json::object();
  // The first 12 hex digits of a version 4 UUID come before its version digit, so all 48 bits kept
  // are random.
  edge["id"] = digest::uuid4_hex().substr(0, 12);
  // Both forms are stored because queries match on the normalised ends while neighbors shows the
  // raw ones.
  edge["src"] = norm(src);
  edge["src_raw"] = text::strip(or_empty(src));
  edge["rel"] = text::strip(kind);
  edge["dst"] = norm(dst);
  edge["dst_raw"] = text::strip(or_empty(dst));
  edge["created_at"] = _now();
  edge["valid_to"] = nullptr;
  edge["fact_id"] = fact_id;
  edge["provenance"] = json::is_set(provenance) ? provenance : Json{{"source", "auto-local"}};
  return edge;
}

bool append_edge(const std::string& path, const Json& edge) {
  // Rendering first: an edge that has no line form is the caller's error and must not be
  // mistaken for a file-system failure.
  const std::string line = json::render_line(edge);
  return files::confined::append_locked(path, line, 0644, /*make_parents=*/true);
}

// Values are compared as stored: ("a", "uses", "b") and ("a", "Uses", "b") have different keys,
// since new_edge strips the kind but does not fold its case. JSON escapes a line break inside a
// text, so parts cannot run into each other.
std::string triple_key(const Json& edge) {
  std::string key;
  for (const char* part : {"src", "rel", "dst"}) {
    key += json::render(json::get(edge, part), json::Ascii::escape);
    key += '\n';
  }
  return key;
}

std::optional<GraphEditCounts> edit_graph(const std::string& path, const GraphEdit& edit) {
  try {
    GraphWriteLock lock(path);
    std::string data;
    if (!lock.missing()) {
      files::ReadResult read = files::confined::read_all(path);
      // Going on with empty data would show `add` no kept edges, and it could append ones the file
      // already holds.
      if (!read.ok) return std::nullopt;
      data = std::move(read.data);
    }
    GraphEditCounts counts;
    std::string kept_lines;
    EdgeList kept;
    for (const std::string_view raw : files::split_lines_universal(data)) {
      std::optional<Json> edge = parse_edge(raw);
      // Only lines that parse as edges are offered to `drop`; a corrupt line can never be dropped
      // by it.
      if (edge && edit.drop && edit.drop(*edge)) {
        ++counts.dropped;
        continue;
      }
      if (!edit.keep_blank_lines && text::strip(raw).empty()) continue;
      // Lines that are not edges stay as they are: a rewrite loses nothing it does not mean to.
      kept_lines.append(raw);
      // Closes each kept line, also a last one that had no line break, so the added edges start on
      // a line of their own.
      kept_lines += '\n';
      if (edge) kept.push_back(std::make_shared<Json>(std::move(*edge)));
    }
    // Dropped edges are not in `kept`, so an edit may drop an edge and add one with the same
    // triple.
    const std::vector<Json> added = edit.add ? edit.add(kept) : std::vector<Json>{};
    counts.added = static_cast<int64_t>(added.size());
    // Rendered before any write, so an edge that cannot be rendered throws while the file is still
    // untouched.
    const std::string new_lines = render_lines(added);
    // With 10 edges, 2 dropped and 1 added, the file is replaced by 9 edge lines; with none
    // dropped and 1 added, only that line is appended. With neither, nothing is written, so blank
    // lines alone never cause a rewrite.
    if (counts.dropped > 0) {
      if (!lock.file().replace(kept_lines + new_lines, data.size(), "tmp", 0644)) return std::nullopt;
    } else if (!added.empty()) {
      lock.create();
      if (!lock.file().append(new_lines)) return std::nullopt;
    }
    return counts;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::vector<Json> edges_not_held(const EdgeList& held, const std::vector<Json>& edges) {
  std::set<std::string> seen;
  for (const EdgePtr& e : held) seen.insert(triple_key(*e));
  std::vector<Json> out;
  for (const Json& e : edges) {
    // insert both tests and records the triple: with A held and A, B, B given, only the first B
    // comes out.
    if (seen.insert(triple_key(e)).second) out.push_back(e);
  }
  return out;
}

std::optional<int64_t> append_new_edges(const std::string& path, const std::vector<Json>& edges) {
  // Runs as `add` inside edit_graph, so duplicates are judged against the file as read under the
  // lock. Two writers with the same edges therefore store them once. With no `drop` set, the file
  // is only ever appended to.
  const auto fresh = [&edges](const EdgeList& kept) { return edges_not_held(kept, edges); };
  const std::optional<GraphEditCounts> counts = edit_graph(path, {.drop = {}, .add = fresh});
  if (!counts) return std::nullopt;
  return counts->added;
}

bool is_current(const Json& edge) { return json::is_empty(json::get(edge, "valid_to")); }

EdgeList current_edges(const EdgeList& edges) {
  EdgeList out;
  std::copy_if(edges.begin(), edges.end(), std::back_inserter(out),
               [](const EdgePtr& e) { return is_current(*e); });
  return out;
}

EdgeList& invalidate_edge(EdgeList& edges, std::string_view edge_id,
                          const std::optional<std::string>& when) {
  // Taken once, so all edges ended by this call carry the same time.
  const std::string end = (when && !when->empty()) ? *when : _now();
  for (const EdgePtr& e : edges) {
    const Json& id = json::get(*e, "id");
    if (id.is_string() && id.get_ref<const std::string&>() == edge_id && is_current(*e)) {
      (*e)["valid_to"] = end;
    }
  }
  return edges;
}

std::vector<Neighbor> neighbors(const EdgeList& edges, std::optional<std::string_view> name) {
  const std::string key = norm(name);
  // The display form falls back to the normalised end only when the line has no raw key at all.
  const auto display = [](const Json& e, const char* raw, const char* normed) {
    return e.contains(raw) ? e.at(raw) : json::get(e, normed);
  };
  std::vector<Neighbor> out;
  for (const EdgePtr& e : current_edges(edges)) {
    const std::string* src = end_name(*e, "src");
    const std::string* dst = end_name(*e, "dst");
    // The source end is tested first, so a loop edge is reported from that side alone. Direction
    // is not part of the result: a caller who needs it must look at the edge.
    if (src != nullptr && *src == key) {
      out.push_back({json::get(*e, "rel"), display(*e, "dst_raw", "dst"), e});
    } else if (dst != nullptr && *dst == key) {
      out.push_back({json::get(*e, "rel"), display(*e, "src_raw", "src"), e});
    }
  }
  return out;
}

NameSet related_names(const EdgeList& edges, const std::vector<std::string>& names, int64_t depth) {
  NameSet start = start_names(names);
  // A blank name would otherwise start the walk at edges whose end is empty, which new_edge can
  // make.
  start.erase("");
  NameSet seen = start;
  NameSet frontier = start;
  for (int64_t step = 0; step < depth; ++step) {
    // Collected apart from `frontier` so that names found in this step are not followed until the
    // next. With edges a-b and b-c, depth 1 from a gives b, and depth 2 gives b and c. A depth of
    // 0 or less gives nothing.
    NameSet next;
    for (const EdgePtr& e : current_edges(edges)) {
      const std::string* src = end_name(*e, "src");
      const std::string* dst = end_name(*e, "dst");
      if (src != nullptr && dst != nullptr) {
        if (frontier.contains(*src) && !seen.contains(*dst)) next.insert(*dst);
        if (frontier.contains(*dst) && !seen.contains(*src)) next.insert(*src);
      }
    }
    seen.insert(next.begin(), next.end());
    frontier = std::move(next);
    if (frontier.empty()) break;
  }
  for (const auto& s : start) seen.erase(s);
  return seen;
}

NameSet related_fact_ids(const EdgeList& edges, const std::vector<std::string>& names,
                         int64_t depth) {
  NameSet reach = start_names(names);
  reach.merge(related_names(edges, names, depth));
  NameSet out;
  for (const EdgePtr& e : current_edges(edges)) {
    // One end within reach is enough. With edges a-b, b-c and c-d and depth 1 from a, the reach is
    // a and b, so the facts of a-b and b-c count but not that of c-d.
    if (!end_in(*e, "src", reach) && !end_in(*e, "dst", reach)) continue;
    const Json& fid = json::get(*e, "fact_id");
    if (fid.is_string() && json::is_set(fid)) out.insert(fid.get<std::string>());
  }
  return out;
}

}  // namespace talvoreen::fact_links
