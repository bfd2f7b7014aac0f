#pragma once
// The fact graph of a memory directory: graph.jsonl, one typed edge per line between normalised
// names (facts, entities, files, tool calls, run signatures), appended without a lock and read
// back whole; neighbourhood queries run over an edge list the caller holds.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// Appends the edge as one line (created 0644 with its folders when missing) in a single write,
// without a lock; a write that cannot complete is cut back so no torn line stays. False on any
// file-system failure. An edge holding text that is not UTF-8 throws DecodeError.
bool append_edge(const std::string& path, const Json& edge);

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
