#pragma once
// The fact graph of a memory directory: graph.jsonl, one typed edge per line between normalised
// names (facts, entities, files, tool calls, run signatures), appended and rewritten under one
// shared lock and read back whole without one; neighbourhood queries run over an edge list the
// caller holds.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"

namespace talvoreen::fact_links {

// An edge is a JSON object with, in this order: "id" (12 lowercase hex), "src", "src_raw",
// "rel", "dst", "dst_raw", "created_at", "valid_to" (null while the edge holds), "fact_id",
// "provenance" (a map with at least "source"); some writers add "flip" and "node", or "sim",
// after "provenance". Lists hold the maps by shared pointer: a filtered list shares the maps of
// the list it came from, and an edge ended in one is ended in the other.
using EdgePtr = std::shared_ptr<Json>;
using EdgeList = std::vector<EdgePtr>;
using NameSet = std::set<std::string>;

// Now in UTC to the second, "+00:00".
std::string _now();

// A node name as the graph compares it: white space stripped at both ends, then fully
// case-folded; "" for no name.
std::string norm(std::optional<std::string_view> name);

// mem_dir joined with "graph.jsonl"; touches no file.
std::string graph_path(const std::string& mem_dir);

// Every edge of the file in file order, ended ones included. Blank lines, lines that are not
// JSON objects and objects without a set "src", "dst" and "rel" are skipped; a file that cannot
// be read gives an empty list.
EdgeList load_graph(const std::string& path);

// A new, current edge; nothing is written. An empty or missing `rel` becomes "related_to"; an
// empty or missing `provenance` becomes {"source": "auto-local"}; `fact_id` is kept as given.
Json new_edge(std::optional<std::string_view> src, std::optional<std::string_view> rel,
              std::optional<std::string_view> dst, const Json& fact_id = nullptr,
              const Json& provenance = nullptr);

// =============================================================================================
// Writing an edge file
//
// Appends and whole-file rewrites (derived journal edges, erase, path migration) of an edge file
// all hold GraphWriteLock, so a rewrite never drops an edge appended meanwhile, in this process
// or another. Readers take no lock: a rewrite replaces the file atomically and appends are
// single writes of whole lines.

// Holds the edge file's advisory lock (files::LockedFile::lock_confined) for its life, whether
// the file exists or not. With `create` a missing file (and its folders) is made 0644; without it
// missing() says whether there is one. Throws std::system_error when the lock cannot be had or
// the file exists but cannot be opened (or cannot be created when asked).
class GraphWriteLock {
 public:
  explicit GraphWriteLock(const std::string& path, bool create = false);
  bool missing() const { return file_->missing(); }
  // Creates the missing file and opens it under the lock held; throws std::system_error when that
  // fails. Nothing to do when the file is open already.
  void create();
  // The locked file (its descriptor only while !missing()).
  files::LockedFile& file() { return *file_; }

 private:
  std::optional<files::LockedFile> file_;
};

// Appends the edge as one line (created 0644 with its folders when missing) in a single write
// under the edge file's lock, on a fresh line after a torn one; a write that cannot complete is cut
// back so no torn line stays. False on any file-system failure. An edge holding text that is not
// UTF-8 throws DecodeError.
bool append_edge(const std::string& path, const Json& edge);

// The (src, rel, dst) triple by which writers tell stored edges apart: the three values' line
// forms joined by a separator no line form holds.
std::string triple_key(const Json& edge);

// The edges of `edges` whose triple neither `held` nor an earlier edge of `edges` holds, in order.
std::vector<Json> edges_not_held(const EdgeList& held, const std::vector<Json>& edges);

// A whole-file change of an edge file: the edges it drops (none when unset) and the edges it adds
// at the end, chosen once the edges kept are known (none when unset). Blank lines go when the
// file is replaced, unless `keep_blank_lines`.
struct GraphEdit {
  std::function<bool(const Json& edge)> drop;
  std::function<std::vector<Json>(const EdgeList& kept)> add;
  bool keep_blank_lines = false;
};

struct GraphEditCounts {
  int64_t dropped = 0;
  int64_t added = 0;
};

// Applies `edit` under GraphWriteLock, from the file as it is once locked. When an edge is
// dropped the file is replaced atomically by the lines kept (lines that are not edges kept as
// they are) and the added edges; otherwise the added edges are appended in one write. A missing
// file is created only when there is an edge to add. nullopt when a file-system step fails; the
// file is then unchanged.
std::optional<GraphEditCounts> edit_graph(const std::string& path, const GraphEdit& edit);

// Appends, in one write under the lock, the edges whose triple the file does not hold yet (nor an
// earlier edge of `edges`). The number appended, or nullopt on a file-system failure.
std::optional<int64_t> append_new_edges(const std::string& path, const std::vector<Json>& edges);

// Whether an edge still holds: its "valid_to" is missing, null or empty.
bool is_current(const Json& edge);

// The current edges, in order; the maps are shared with `edges`.
EdgeList current_edges(const EdgeList& edges);

// Ends, in place, every current edge whose "id" equals `edge_id` at `when` (now when empty);
// edges already ended keep their time. Returns `edges` itself. The file is not touched.
EdgeList& invalidate_edge(EdgeList& edges, std::string_view edge_id,
                          const std::optional<std::string>& when = std::nullopt);

// One edge touching a name: its kind, the other end's display form and the edge.
struct Neighbor {
  Json rel;
  Json other;
  EdgePtr edge;
};

// The current edges that touch `name` (compared normalised), in list order; a loop edge once.
std::vector<Neighbor> neighbors(const EdgeList& edges, std::optional<std::string_view> name);

// The normalised names reachable from `names` within `depth` steps over current edges, in both
// directions and whatever their kind, without the start names themselves.
NameSet related_names(const EdgeList& edges, const std::vector<std::string>& names,
                      int64_t depth = 1);

// The fact ids of the current edges that touch a start name or a name related_names reaches.
NameSet related_fact_ids(const EdgeList& edges, const std::vector<std::string>& names,
                         int64_t depth = 1);

}  // namespace talvoreen::fact_links
