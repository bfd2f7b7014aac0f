// The record connected to a question: seed steps, steps linked through the fact graph's event
// edges, reasoning turns and same-file history, rendered as a trajectory window.
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_digests_util.hpp"
#include "journal/event_recall.hpp"
#include "journal/fact_links.hpp"

namespace talvoreen::event_journal {

using digest_util::int_step;

namespace {

using StepSet = std::set<int64_t>;

constexpr int64_t kRelevantSeeds = 8;
constexpr size_t kFileNames = 4;
constexpr int64_t kFlipSeeds = 6;
constexpr size_t kSameFileSteps = 12;
constexpr int kEditOrderRounds = 3;

// The text of a value that may be unset: "" then. A set value that is not text has no text to
// compare, which ends the graph step (see graph_links).
std::string text_of(const Json& v) {
  if (json::is_empty(v)) return {};
  if (!v.is_string()) throw TypeError("not text: " + json::render(v));
  return v.get<std::string>();
}

// The place an event stands for in the graph: its symbol, else its path, stripped.
std::string event_node(const Json& e) {
  const Json& symbol = json::get(e, "symbol");
  return text::strip(text_of(json::is_set(symbol) ? symbol : json::get(e, "path")));
}

// Whether a question term occurs in the lower-cased text of `v`; without terms `v` is not read.
bool has_term(const Json& v, const std::vector<std::string>& terms) {
  if (terms.empty()) return false;
  const std::string s = text::lower(text_of(v));
  for (const std::string& t : terms) {
    if (s.find(t) != std::string::npos) return true;
  }
  return false;
}

// The record as the connected steps need it: events by step (the later of one step wins) and
// tool-call ids by step.
struct Record {
  EventList events;
  std::map<int64_t, EventPtr> by_step;
  std::unordered_map<std::string, int64_t> by_tid;
};

Record read_record(const std::string& mem_dir) {
  Record r;
  r.events = query(mem_dir, {.limit = digest_util::kWholeJournal, .drop_scaffold = false}).events;
  for (const EventPtr& e : r.events) {
    const std::optional<int64_t> step = int_step(*e);
    if (!step) continue;
    r.by_step[*step] = e;
    const Json& tid = json::get(*e, "tid");
    if (tid.is_string() && json::is_set(tid)) r.by_tid[tid.get<std::string>()] = *step;
  }
  return r;
}

StepSet seed_steps(const std::string& mem_dir, std::string_view q, const Record& r) {
  StepSet seeds;
  for (const int64_t s : step_nums(text::lower(q))) seeds.insert(s);
  for (const EventPtr& e : relevant_events(mem_dir, std::string(q), kRelevantSeeds).events) {
    if (const auto step = int_step(*e)) seeds.insert(*step);
  }
  std::vector<std::string> names;
  for (const Regex::Match& m : digest_util::file_fragment_re().finditer(q)) {
    if (names.size() == kFileNames) break;
    names.emplace_back(m.str());
  }
  for (const EventPtr& e : r.events) {
    const Json& path = json::get(*e, "path");
    const auto step = int_step(*e);
    if (!step || !path.is_string() || !json::is_set(path)) continue;
    const std::string& p = path.get_ref<const std::string&>();
    for (const std::string& name : names) {
      if (p.find(name) != std::string::npos) {
        seeds.insert(*step);
        break;
      }
    }
  }
  for (const Json& flip : flips(mem_dir, nullptr, kFlipSeeds).flips) {
    for (const char* key : {"step", "since_step"}) {
      const Json& s = json::get(flip, key);
      if (s.is_number_integer()) seeds.insert(s.get<int64_t>());
    }
  }
  return seeds;
}

// Steps linked to the seeds through the fact graph, added to `linked` as they are found. Edge
// ends are compared exactly as the graph stores them, tool-call ids and event places exactly as
// the journal holds them. A value that cannot be compared as text ends the walk where it stands;
// the links found before it stay.
void graph_links(const std::string& mem_dir, std::string_view q, const Record& r,
                 const StepSet& seeds, StepSet& linked) {
  const fact_links::EdgeList edges = fact_links::load_graph(fact_links::graph_path(mem_dir));
  std::unordered_set<std::string> seed_tids;
  std::unordered_set<std::string> seed_nodes;
  for (const int64_t s : seeds) {
    const auto hit = r.by_step.find(s);
    if (hit == r.by_step.end()) continue;
    const Json& tid = json::get(*hit->second, "tid");
    if (tid.is_string() && json::is_set(tid)) seed_tids.insert(tid.get<std::string>());
    if (std::string node = event_node(*hit->second); !node.empty()) seed_nodes.insert(node);
  }
  const std::vector<std::string> terms = _terms(q);
  const auto link_tid = [&](const std::string& id) {
    const auto hit = r.by_tid.find(id);
    if (hit == r.by_tid.end()) return false;
    linked.insert(hit->second);
    return true;
  };

  std::unordered_map<std::string, std::unordered_set<std::string>> next_of;  // both directions
  std::unordered_set<std::string> bridges;
  for (const fact_links::EdgePtr& ptr : edges) {
    const Json& edge = *ptr;
    const Json& rel = json::get(edge, "rel");
    const Json& src = json::get(edge, "src");
    if (rel == "precedes") {
      const Json& dst = json::get(edge, "dst");
      if (!src.is_string() || !dst.is_string()) continue;
      next_of[src.get<std::string>()].insert(dst.get<std::string>());
      next_of[dst.get<std::string>()].insert(src.get<std::string>());
    } else if (rel == "caused_fix" || rel == "caused_break") {
      const bool hit = (src.is_string() && seed_tids.contains(src.get<std::string>())) ||
                       seed_nodes.contains(text::strip(text_of(json::get(edge, "node")))) ||
                       has_term(json::get(edge, "dst"), terms);
      if (!hit || !src.is_string()) continue;
      const std::string& id = src.get_ref<const std::string&>();
      if (link_tid(id)) continue;
      for (const EventPtr& e : r.events) {
        const auto step = int_step(*e);
        const std::string node = event_node(*e);
        if (step && !node.empty() && node == id) linked.insert(*step);
      }
    } else if (rel == "implemented_in") {
      if (has_term(src, terms)) {
        bridges.insert(text::strip(text_of(json::get(edge, "dst"))));
      }
    }
  }

  // Entities the question names, through the files that implement them. Path first here.
  for (const EventPtr& e : r.events) {
    const Json& path = json::get(*e, "path");
    const std::string key =
        text::strip(text_of(json::is_set(path) ? path : json::get(*e, "symbol")));
    const auto step = int_step(*e);
    if (step && !key.empty() && bridges.contains(key)) linked.insert(*step);
  }

  // Successive edits of one place, up to three edges away from a seed's call either way.
  std::unordered_set<std::string> reached = seed_tids;
  std::vector<std::string> frontier(seed_tids.begin(), seed_tids.end());
  for (int round = 0; round < kEditOrderRounds && !frontier.empty(); ++round) {
    std::vector<std::string> fresh;
    for (const std::string& id : frontier) {
      const auto hit = next_of.find(id);
      if (hit == next_of.end()) continue;
      for (const std::string& other : hit->second) {
        if (reached.insert(other).second) fresh.push_back(other);
      }
    }
    for (const std::string& id : fresh) link_tid(id);
    frontier = std::move(fresh);
  }
}

// Per path, the first steps of its edits, creations and test runs, in record order.
std::unordered_map<std::string, std::vector<int64_t>> same_file_steps(const Record& r) {
  std::unordered_map<std::string, std::vector<int64_t>> out;
  for (const EventPtr& e : r.events) {
    const Json& ev = json::get(*e, "ev");
    const Json& path = json::get(*e, "path");
    const auto step = int_step(*e);
    if (!step || path.is_null() || !(ev == "file_edit" || ev == "file_create" || ev == "test_run")) {
      continue;
    }
    std::vector<int64_t>& steps = out[json::render(path)];
    if (steps.size() < kSameFileSteps) steps.push_back(*step);
  }
  return out;
}

StepSet chosen_steps(const Record& r, const StepSet& seeds, StepSet linked) {
  for (const EventPtr& e : r.events) {
    const auto step = int_step(*e);
    if (step && json::get(*e, "tool") == "think") linked.insert(*step);
  }
  const auto history = same_file_steps(r);
  for (const int64_t s : seeds) {
    for (const int64_t d : {-1, 0, 1}) {
      int64_t near = 0;
      if (!__builtin_add_overflow(s, d, &near)) linked.insert(near);
    }
    const auto hit = r.by_step.find(s);
    if (hit == r.by_step.end()) continue;
    const Json& path = json::get(*hit->second, "path");
    if (!json::is_set(path)) continue;
    const auto same = history.find(json::render(path));
    if (same != history.end()) linked.insert(same->second.begin(), same->second.end());
  }
  return linked;
}

}  // namespace

std::string connected_record(const std::string& mem_dir, std::string_view q,
                             std::optional<int64_t> cap, int64_t body_chars) {
  const Record r = read_record(mem_dir);
  if (r.by_step.empty()) return {};
  const StepSet seeds = seed_steps(mem_dir, q, r);
  if (seeds.empty()) return {};
  StepSet linked;
  try {
    graph_links(mem_dir, q, r, seeds, linked);
  } catch (const std::exception&) {
    // A malformed edge or event ends the graph walk; what it linked so far stays.
  }
  EventList picked;
  for (const int64_t s : chosen_steps(r, seeds, std::move(linked))) {
    const auto hit = r.by_step.find(s);
    if (hit != r.by_step.end()) picked.push_back(hit->second);
  }
  if (cap) picked = digest_util::first_n(picked, *cap);
  return render_step_window(picked, body_chars);
}

}  // namespace talvoreen::event_journal
