/*
 * Describes the gateway's tools as JSON and answers questions about a tool by its name: which
 * operation it maps to, how large its render cap is and whether it gets a footer. The descriptors
 * are put together by small schema helpers. The operation table is derived from the descriptors
 * and the footer set partly from the caps, so a new tool or cap reaches the derived table by
 * itself. Each table is built on first use, then kept and handed out by const reference. Names are
 * matched exactly, and an unknown one gives nullopt or false rather than an error.
 */
#include "gateway/tool_catalogue.hpp"

#include <utility>
#include <vector>

namespace talvoreen::gateway {
namespace {

using Properties = std::vector<std::pair<std::string, Json>>;

// Shared by the tools that take "verbose": search, timeline, events, history, related and list.
// The same six names have an entry in RENDER_CAP, so a tool added to one group probably needs a
// look at the other.
constexpr std::string_view kVerboseHelp =
    "Return raw full JSON records instead of the lean one-line summary.";

// An argument schema: "type", then "enum" or "items", then "description" when there is one.
Json arg(std::string_view type, std::string_view description = {}) {
  // With a type alone the result is just that, so arg("integer") gives {"type":"integer"}.
  Json schema{{"type", type}};
  // An empty description means none was given, and the key is then left out instead of being sent
  // as an empty string.
  if (!description.empty()) schema["description"] = description;
  return schema;
}

// The type is fixed to "string", so the values have to be strings. They keep the order in which
// the caller lists them, and a single value is allowed: choice({"avoid"}) accepts that one word,
// and a caller with nothing to warn about leaves the argument out.
Json choice(std::vector<std::string> values, std::string_view description = {}) {
  // The list was taken by value, so it can be moved into the schema; it must not be read after
  // this line.
  Json schema{{"type", "string"}, {"enum", std::move(values)}};
  if (!description.empty()) schema["description"] = description;
  return schema;
}

// Describes the elements by their type name only. For "object" elements the schema therefore says
// nothing about their members: the src, rel and dst of a relation, and the required text of each
// fact in remember_batch, are stated in the description alone.
Json array_of(std::string_view item_type, std::string_view description = {}) {
  // The inner double braces make "items" an object of its own: array_of("string") gives
  // {"type":"array","items":{"type":"string"}}.
  Json schema{{"type", "array"}, {"items", {{"type", item_type}}}};
  if (!description.empty()) schema["description"] = description;
  return schema;
}

// A descriptor; a tool without required arguments carries no "required" key at all.
Json tool(std::string_view name, std::string_view description,
          const std::vector<std::string>& required, const Properties& properties) {
  // The arguments as a whole are described as one object, with a member for each argument.
  Json schema{{"type", "object"}};
  // Each name in the list should also be a key of the properties. Nothing here compares the two,
  // so a misspelt name would go out to the client as it is.
  if (!required.empty()) schema["required"] = required;
  // Set before the loop so that a tool without arguments, such as briefing, still carries an empty
  // "properties" object rather than no such key.
  schema["properties"] = Json::object();
  // Assigning by key means that a property listed twice would keep its last schema, without
  // notice.
  for (const auto& [key, value] : properties) schema["properties"][key] = value;
  return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// Each entry gives the name, the description, the required arguments and then all arguments. The
// name is more than a label: _OP takes its keys from it, and the tables of caps and footers repeat
// it by hand, so a rename has to be carried over to those and to the guide text in
// server_instructions.cpp. The lists of scopes and memory types are written out again in each tool
// that takes them, so a new value has to be added at each place.
Json build_tools() {
  // An empty required list is used where no single argument is compulsory. Conditions between
  // arguments then stand only in the prose: file_at takes an id, or a file with a date, and its
  // schema would accept a call with neither. Defaults such as "default 40" are prose as well; this
  // table sets no default value.
  return Json::array({
      tool(
          "remember",
          "Save a durable fact/decision/convention to the channel's shared memory so every "
          "agent recalls it later. Deduped automatically. Make it SELF-CONTAINED: exact paths, "
          "commands, names — never 'the script' or 'the new location'.",
          {"text"},
          {{"text",
            arg("string",
                "The fact, one self-contained sentence with exact paths/commands/identifiers.")},
           {"why",
            arg("string",
                "Short rationale for decisions — what stops the next agent from re-litigating "
                "it (folded into the memory).")},
           {"detail",
            arg("string",
                "Optional how-to-apply (1-2 sentences, max ~240 chars) — shown with the memory "
                "when it ranks high.")},
           {"command",
            arg("string",
                "The exact runnable command this knowledge boils down to (e.g. 'bash "
                "build/build-hooks.sh') — rendered as an executable line with the memory.")},
           {"salience",
            arg("number",
                "0.1-1.0 importance: 1.0 = core decision or hard-won lesson, 0.7 = ordinary "
                "useful fact (default), 0.3 = minor detail.")},
           {"relations",
            array_of("object",
                     "Entity links [{src,rel,dst}] feeding the knowledge graph. Prefer CAUSAL rels "
                     "where true — requires, causes, enables, blocks, preceded_by — they power "
                     "dependency reasoning (e.g. {src:'deploying "
                     "hooks',rel:'requires',dst:'build/build-hooks.sh'}); plain links (deploys_to, "
                     "uses) stay fine.")},
           {"subject",
            arg("string",
                "Stable key to UPDATE a prior fact instead of duplicating it (reuse the same "
                "subject; the old version is superseded).")},
           {"type", choice({"semantic", "procedural", "episodic", "entity"})},
           {"polarity",
            choice({"avoid"},
                   "Set for DEAD ENDS / do-not-do lessons — rendered as an explicit warning to "
                   "every agent.")},
           {"tags", array_of("string")},
           {"scope", choice({"channel", "project", "user"},
                            "channel (default) or project: this project's memory, shared by "
                            "every workspace and agent in it; user: a preference kept for every "
                            "project.")},
           {"pinned", arg("boolean", "Keep always in context.")},
           {"model",
            arg("string",
                "Your model id (e.g. claude-fable-5) — stored as provenance so future readers "
                "can calibrate trust.")}}),
      tool("remember_batch",
           "Save SEVERAL memories in one call — the end-of-session capture path. Each fact takes "
           "the same fields as `remember` (text required; "
           "why/detail/command/salience/polarity/tags/subject/relations/model optional). Returns "
           "the new ids in order.",
           {"facts"},
           {{"facts",
             array_of("object", "Array of fact objects, same shape as remember's arguments.")},
            {"scope", choice({"channel", "project", "user"})}}),
      tool(
          "search",
          "Search the shared memory semantically and return the most relevant entries. "
          "Structured filters narrow before ranking (e.g. polarity='avoid' for every recorded "
          "dead end, file='src/tts.ts' for everything known about a file).",
          {"query"},
          {{"query", arg("string")},
           {"limit", arg("integer")},
           {"type", choice({"semantic", "procedural", "episodic", "entity"})},
           {"tags", array_of("string")},
           {"polarity", choice({"avoid"})},
           {"scope", choice({"channel", "project", "user"})},
           {"file", arg("string", "Only memories anchored to this file path (basename match ok).")},
           {"verbose", arg("boolean", kVerboseHelp)}}),
      tool("recall",
           "Get the assembled memory context for a task — the same budget-aware block that "
           "hooked agents receive automatically per prompt (core rules + top-ranked relevant "
           "memories, warnings marked, each line ending [m:id]). Call this ONCE when starting "
           "work if your host does not inject memory automatically; pass your task description.",
           {"context"},
           {{"context", arg("string", "What you're about to work on, in a sentence or two.")}}),
      tool("ask",
           "Ask the project's memory a QUESTION and get a grounded answer (deep retrieval + an "
           "on-device reader model). Slower than search/recall — use for genuine questions ('why "
           "did we switch to X?', 'what was the state of Y before Z?'), not for fetching context.",
           {"question"}, {{"question", arg("string")}}),
      tool("briefing",
           "Cold-start orientation when JOINING this project: the core memory block, pinned "
           "always-true rules, active warnings (recorded dead ends), and the most important "
           "recent facts. Call once at session start; use `recall`/`search` for task-specific "
           "context afterwards.",
           {}, {}),
      tool("get",
           "Expand one memory by id (e.g. from an injected [m:id] tag) to its FULL record: "
           "detail, command, tags, file anchors, provenance, and its supersession history (what "
           "it replaced, what replaced it).",
           {"id"}, {{"id", arg("string")}}),
      tool("revise",
           "Replace a specific memory's text with the corrected/current version in one step "
           "(supersedes it, keeps lineage + type/tags/pin). Use when an injected memory is "
           "outdated but the topic still matters; use feedback('wrong') only when it should "
           "simply disappear.",
           {"id", "text"},
           {{"id", arg("string")},
            {"text", arg("string",
                         "The corrected fact, one self-contained sentence with exact "
                         "paths/commands/names.")},
            {"why", arg("string", "Optional rationale, folded into the text.")},
            {"detail",
             arg("string", "Optional replacement how-to-apply (omit to keep the old one).")},
            {"command", arg("string", "Optional replacement runnable command (omit to keep).")}}),
      tool("recap",
           "What changed in memory since a point in time — new facts plus superseded/retired "
           "ones with their replacements. The question to ask when RETURNING to a project ('what "
           "was decided since last week?').",
           {}, {{"since", arg("string", "Window: '7d' (default), '48h', '2w', or an ISO date.")}}),
      tool("timeline",
           "CHRONOLOGICAL work history — events in time order (search scrambles time on purpose; "
           "this keeps it). Each line carries its date, git commit at capture, and [m:id]. Ask "
           "it 'when did X happen', 'what happened between A and B', or 'what was the last time "
           "Y broke and what fixed it'. Filter by topic (query), file, or start date.",
           {},
           {{"query",
             arg("string", "Optional topic — relevance filters the set before time-ordering.")},
            {"file", arg("string", "Only events anchored to this file.")},
            {"since", arg("string", "ISO date lower bound.")},
            {"limit", arg("integer", "Newest N events (default 40).")},
            {"verbose", arg("boolean", kVerboseHelp)}}),
      tool("events",
           "The EXACT activity record — every observed tool call (edits, commands, test runs) "
           "parsed losslessly from agent transcripts, no AI in the loop. Query by "
           "kind/file/date. Answers 'what commands ran', 'when was this file last edited', and "
           "honest negation: an empty result means it did not happen within the observed "
           "coverage (reported alongside).",
           {},
           {{"kind", choice({"file_edit", "file_create", "file_view", "command", "test_run",
                             "inspect", "mcp_call", "subagent"})},
            {"file", arg("string", "Filter to events touching this path or command text.")},
            {"query",
             arg("string",
                 "Relevance-rank events by content ('which step did X') instead of filtering. "
                 "With flips=true, adds the causal digest: what fixed/broke it and the edit "
                 "responsible.")},
            {"resonant",
             arg("boolean",
                 "With query: the RESONANCE profile of the whole record — spreading-activation "
                 "over time/structure; every step present, depth follows relevance. The "
                 "strongest full-context view for hard questions.")},
            {"connected",
             arg("boolean",
                 "With query: return the CONNECTED slice of the record — typed-edge graph "
                 "traversal (edit spines, cause->fix links, entity bridges, reasoning "
                 "milestones) around the query, in step order. The coherent-evidence view for "
                 "why/how questions.")},
            {"first_seen",
             arg("boolean",
                 "With query: the EARLIEST recorded event showing each distinctive term — "
                 "answers 'when did we first see/learn X' and 'which step led to discovering X'.")},
            {"story",
             arg("boolean",
                 "The ABSTRACTION view: problem statement, causal chain (what broke/got fixed "
                 "and which edit did it), net result per file, final verification — "
                 "mechanically composed from exact record content.")},
            {"net",
             arg("boolean",
                 "The NET-RESULT view: the last standing change per touched file — what the "
                 "record actually ends with ('what was the fix', 'what changed in the end').")},
            {"steps",
             arg("string",
                 "Step range 'a-b' (or one step): return those exact recorded turns IN ORDER "
                 "with full content — the slice to reason about a specific moment.")},
            {"since", arg("string", "ISO date lower bound.")},
            {"ok", arg("boolean", "Only succeeded (true) or failed (false) calls.")},
            {"flips", arg("boolean",
                          "Instead of raw events, return OUTCOME TRANSITIONS — exactly when a "
                          "command/test flipped pass→fail (broke) or fail→pass (fixed).")},
            {"limit", arg("integer", "Newest N events (default 100).")},
            {"verbose", arg("boolean", kVerboseHelp)}}),
      tool("history",
           "The full EVOLUTION of one subject key — every version the memory ever held, in "
           "order, with validity windows and which is CURRENT. Ask it how a decision, config, or "
           "convention changed over time (subjects are the stable keys shown on memories and "
           "used by remember/revise).",
           {"subject"}, {{"subject", arg("string")}, {"verbose", arg("boolean", kVerboseHelp)}}),
      tool("file_brief",
           "PRE-FLIGHT check before editing a file: everything memory knows about it in one call "
           "— recorded DEAD ENDS to avoid, stale warnings, key decisions, and the exact edit "
           "history with outcomes. Call this before touching an unfamiliar file.",
           {"file"}, {{"file", arg("string")}}),
      tool("file_at",
           "Reconstruct a file's HISTORICAL state — what it actually looked like when a past "
           "decision was made. Pass a memory id (uses the commit stamped when that memory was "
           "learned) or a file + ISO date. Memory-guided git archaeology: turns 'what did this "
           "look like back then?' into an exact answer.",
           {},
           {{"id",
             arg("string",
                 "A memory id — reconstructs its anchored file at the commit it was learned at.")},
            {"file", arg("string", "File path (required if not using id).")},
            {"at", arg("string", "ISO date — resolves the commit that was HEAD then.")},
            {"step",
             arg("integer",
                 "Recorded step number — replays the file's state as of that step from captured "
                 "edit deltas (no git needed).")},
            {"commit", arg("string", "Explicit commit (overrides id/at).")}}),
      tool("related",
           "Knowledge-graph neighborhood: facts connected to the entities in the query through "
           "stored relations (1-hop direct, 2-hop indirect) — even when they share no wording "
           "with it.",
           {"query"},
           {{"query", arg("string")},
            {"limit", arg("integer")},
            {"verbose", arg("boolean", kVerboseHelp)}}),
      tool("deep_recall",
           "Thorough multi-hop memory search for HARD questions: retrieves, has the on-device "
           "model spot what's still missing, searches again for those pieces, and returns the "
           "merged best context. Takes seconds — use when a plain search likely misses connected "
           "facts (chains across people/projects/events); use `search` for everything routine.",
           {"query"}, {{"query", arg("string", "The full question to answer.")}}),
      tool("list", "List current memory entries (optionally for one scope).", {},
           {{"scope", choice({"channel", "project", "user"})},
            {"verbose", arg("boolean", kVerboseHelp)}}),
      tool("pin", "Pin (or unpin) a memory entry by id so it's always injected.", {"id"},
           {{"id", arg("string")}, {"value", arg("boolean")}}),
      tool("forget", "Invalidate (forget) a memory entry by id.", {"id"}, {{"id", arg("string")}}),
      tool("edit_core", "Replace the always-in-context core memory block for a scope.", {"text"},
           {{"text", arg("string")}, {"scope", choice({"channel", "project", "user"})}}),
      tool("feedback",
           "Report how a memory PERFORMED so the system learns from outcomes: 'helpful' "
           "reinforces it, 'wrong' retires it immediately, 'stale' makes it fade fast. Use "
           "whenever an injected/searched memory proves incorrect, outdated, or decisively "
           "useful (find its id via search/list).",
           {"id", "verdict"},
           {{"id", arg("string")}, {"verdict", choice({"helpful", "wrong", "stale"})}}),
  });
}

}  // namespace

// The array is built once, at the first call, and C++ guarantees that concurrent first callers
// wait for that one build. Later calls return the same object, so references into it stay usable
// while the program runs.
const Json& TOOLS() {
  static const Json tools = build_tools();
  return tools;
}

// Maps each tool name to the name of its operation. Two tools may share one, as remember and
// remember_batch do, so the operation alone doesn't tell which tool was called and the map cannot
// be turned round.
const std::map<std::string, std::string, std::less<>>& _OP() {
  // The initializer calls TOOLS(), which builds the descriptors if nobody has asked for them yet,
  // so callers need no set order. The dependency must stay one-way: if build_tools called _OP, a
  // static would be entered again during its own initialization, which is undefined behaviour.
  static const auto ops = [] {
    std::map<std::string, std::string, std::less<>> m;
    for (const Json& t : TOOLS()) {
      const std::string name = t["name"].get<std::string>();
      // Every tool first stands for an operation of its own name, so a new descriptor needs no
      // line here unless its operation is called something else.
      m[name] = name;
    }
    // The exceptions have to follow the loop, which has already stored each of these tools under
    // its own name; placed before it, they would be overwritten. Both keys exist by now, so the
    // assignments change values and add no entries.
    m["remember_batch"] = "remember";
    // "retrieve" is only a value in this map, so op_of("recall") gives "retrieve" while
    // op_of("retrieve") gives nullopt.
    m["recall"] = "retrieve";
    return m;
  }();
  return ops;
}

// A value means that the name is in the catalogue, and nullopt that it is not. For example,
// "remember_batch" gives "remember", "search" gives "search" and "Search" gives nullopt. The
// result is a copy, independent of the table.
std::optional<std::string> op_of(std::string_view tool) {
  const auto& ops = _OP();
  // The std::less<> comparator lets find compare a string_view with the stored strings directly;
  // with the default comparator the name would first have to be made into a std::string.
  const auto it = ops.find(tool);
  if (it == ops.end()) return std::nullopt;
  return it->second;
}

// The names are typed by hand and not compared with TOOLS(), so a misspelt one would simply never
// be found. An entry here has a second effect: _FOOTER_TOOLS copies the names, so giving a tool a
// cap also gives it the footer. These numbers are separate from the limits mentioned in the
// descriptors; events has a cap of 25 here while its "limit" text speaks of 100.
const std::map<std::string, int64_t, std::less<>>& RENDER_CAP() {
  static const std::map<std::string, int64_t, std::less<>> caps{{"search", 10},   {"list", 25},
                                                                {"history", 25},  {"events", 25},
                                                                {"timeline", 25}, {"related", 12}};
  return caps;
}

// nullopt means that the table has no entry, which is true of a known tool without a cap, such as
// "ask", as well as of an unknown name. A caller that has to tell them apart can ask op_of. It
// must also not read nullopt as a cap of zero.
std::optional<int64_t> render_cap(std::string_view tool) {
  const auto& caps = RENDER_CAP();
  const auto it = caps.find(tool);
  if (it == caps.end()) return std::nullopt;
  return it->second;
}

// Joins a short fixed list with the names in RENDER_CAP, read once at the first call.
const std::set<std::string, std::less<>>& _FOOTER_TOOLS() {
  static const auto tools = [] {
    // These three have no cap, so the loop below would not bring them in. A tool that should get
    // the footer without a cap belongs in this list.
    std::set<std::string, std::less<>> s{"recall", "briefing", "deep_recall"};
    // Only the name is used, not the cap. The six names join the three above to make nine, and a
    // name present in both would be kept once, since a set ignores a repeated insert.
    for (const auto& [name, cap] : RENDER_CAP()) s.insert(name);
    return s;
  }();
  return tools;
}

// True for "related", through its cap, and for "briefing", through the fixed list; false for "ask"
// and for names that are no tool at all.
bool gets_footer(std::string_view tool) { return _FOOTER_TOOLS().contains(tool); }

}  // namespace talvoreen::gateway
