// Transcript parsing: tool-call blocks of agent transcript lines become ledger events.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "common/files.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "journal/event_journal.hpp"
#include "journal/event_journal_json.hpp"

namespace talvoreen::event_journal {

namespace {

constexpr size_t kPathWidth = 300;
constexpr size_t kCmdWidth = 200;
constexpr size_t kEditWidth = 400;
constexpr size_t kDetailCut = 120;
constexpr size_t kAnchorMin = 8;
constexpr size_t kTimestampWidth = 19;

const std::map<std::string, std::string, std::less<>>& edit_tools() {
  static const std::map<std::string, std::string, std::less<>> tools{
      {"Edit", "file_edit"}, {"Write", "file_create"},
      {"NotebookEdit", "file_edit"}, {"MultiEdit", "file_edit"}};
  return tools;
}

bool is_inspect_tool(std::string_view name) {
  static const std::set<std::string, std::less<>> tools{"Grep",      "Glob",     "ToolSearch",
                                                        "WebSearch", "WebFetch", "LS"};
  return tools.contains(name);
}

const Regex& testish_re() {
  static const Regex re(
      R"(\b(pytest|runtests?\.py|python[3]?\s+\S*test|unittest|npm\s+test|vitest|jest|go\s+test|cargo\s+test|tox)\b)");
  return re;
}

const Regex& symbol_re() {
  static const Regex re(
      R"(^\s*(?:def|class)\s+(\w+)|^\s*(?:export\s+)?(?:async\s+)?function\s+(\w+)|^\s*(?:export\s+)?(?:const|class)\s+(\w+)\s*[=({])",
      Regex::kMultiline);
  return re;
}

const Regex& scaffold_path_re() {
  static const Regex re(
      R"((?:^|/)(?:reproduce|repro|debug|scratch|minimal_repro|check_fix|verify_fix|final_test|test_fix|test_reproduction|test_bug|bug_repro)\w*\.(?:py|js|ts|sh|rb)$|(?:^|/)(?:tmp|temp)/)",
      Regex::kIgnoreCase);
  return re;
}

const Regex& scaffold_content_re() {
  static const Regex re(
      R"(print\s*\(\s*f?['"][^'"]*\bDEBUG\b|\bDEBUG[_ ]?(?:print|log|statement)\b|SYNTAX_ERROR_TO_TEST|#\s*debug\b|\bTODO[_ ]?REMOVE\b)",
      Regex::kIgnoreCase);
  return re;
}

// A tool-input value as text: texts as they are, anything else in its printed form.
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : json::to_text(v); }

std::string text_or_empty(const Json& v) { return json::is_set(v) ? as_text(v) : std::string(); }

// The first of the input's path keys that is set.
std::string input_path(const Json& inp) {
  for (const char* key : {"file_path", "path", "notebook_path"}) {
    const Json& v = json::get(inp, key);
    if (json::is_set(v)) return as_text(v);
  }
  return {};
}

std::optional<std::string> cut_detail(const Json& v) {
  std::string d = text::head(text_or_empty(v), kDetailCut);
  if (d.empty()) return std::nullopt;
  return d;
}

// A file of the project, read without following a FIFO, device or link out of the project, and
// only up to `cap` bytes: the path comes from a transcript, so it is outside input.
std::optional<std::string> read_project_file(const std::string& path,
                                             const std::optional<std::string>& root, size_t cap) {
  if (!root || root->empty()) return std::nullopt;
  char* resolved_c = ::realpath(path.c_str(), nullptr);
  if (!resolved_c) return std::nullopt;
  const std::string resolved(resolved_c);
  std::free(resolved_c);
  char* root_c = ::realpath(root->c_str(), nullptr);
  if (!root_c) return std::nullopt;
  const std::string root_real(root_c);
  std::free(root_c);
  const bool inside = root_real == "/" ? resolved.size() > 1
                                       : resolved.size() > root_real.size() &&
                                             resolved.compare(0, root_real.size(), root_real) == 0 &&
                                             resolved[root_real.size()] == '/';
  if (!inside) return std::nullopt;
  const int fd = ::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  data.resize(std::min<size_t>(cap, static_cast<size_t>(std::max<off_t>(st.st_size, 0))));
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return detail::decode_lossy(data);
}

// The first line of the old text that is long enough to find the edit by.
std::optional<std::string> anchor_of(const std::string& old_string) {
  for (const std::string& line : text::splitlines(text::strip(old_string))) {
    std::string trimmed = text::strip(line);
    if (text::length(trimmed) >= kAnchorMin) return trimmed;
  }
  return std::nullopt;
}

// One parse's state.
struct ParseState {
  bool backfill = false;
  std::optional<std::string> root;
  RootPairs roots;
  std::vector<Json> out;
  std::unordered_map<std::string, size_t> pending;  // tid -> index into out
  SymbolFileCache fcache;
  WaitingCalls* waiting = nullptr;  // calls of earlier batches of the same import
};

// Reads what a transcript line must have to be walked; nullopt when its shape is broken (it is
// then skipped on its own).
struct LineShape {
  const Json* obj = nullptr;
  std::vector<const Json*> blocks;
  std::string ts;
};

std::optional<LineShape> shape_of(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  LineShape shape;
  shape.obj = &obj;
  const Json& msg = json::get(obj, "message");
  if (json::is_set(msg) && !msg.is_object()) return std::nullopt;
  const Json& content = json::get(msg, "content");
  if (content.is_boolean() || content.is_number()) {
    if (json::is_set(content)) return std::nullopt;
  } else if (content.is_array()) {
    for (const Json& block : content) {
      if (block.is_object()) shape.blocks.push_back(&block);
    }
  }
  if (json::get(obj, "type") != "assistant") return shape;
  const Json& ts = json::get(obj, "timestamp");
  if (ts.is_number() && json::is_set(ts)) return std::nullopt;
  shape.ts = text::head(text_or_empty(ts), kTimestampWidth);
  for (const Json* block : shape.blocks) {
    const Json& name = json::get(*block, "name");
    if (json::get(*block, "type") == "tool_use" && json::is_set(name) && !name.is_string()) {
      return std::nullopt;
    }
  }
  return shape;
}

void add_edit_texts(Json& rec, const std::string& kind, const Json& inp, ParseState& st) {
  if (kind == "file_edit") {
    const Json& old_v = json::get(inp, "old_string");
    if (old_v.is_null()) return;
    const std::string old_text = as_text(old_v);
    rec["old"] = text::head(norm_text(old_text, st.roots), kEditWidth);
    rec["new"] = text::head(norm_text(text_or_empty(json::get(inp, "new_string")), st.roots),
                            kEditWidth);
    if (st.backfill) return;
    std::optional<std::string> target;
    if (rec.contains("path")) target = resolve_norm(st.root, rec["path"].get<std::string>());
    const auto sym = _enclosing_symbol(target, old_text, st.root, &st.fcache);
    if (sym && !sym->empty()) rec["symbol"] = *sym;
    return;
  }
  if (kind == "file_create") {
    const Json& content = json::get(inp, "content");
    if (content.is_null()) return;
    rec["new"] = text::head(norm_text(as_text(content), st.roots), kEditWidth);
  }
}

// A tool call: its name ("?" when unset), its id as text, its input (an empty map unless a
// non-empty one was given) and the timestamp of its line.
void add_tool_use(const std::string& name, const std::string& tid, const Json& inp,
                  const std::string& ts, ParseState& st) {
  const Classified c = _classify(name, inp);
  Json rec = Json::object();
  rec["ev"] = c.kind;
  rec["at"] = ts;
  rec["tool"] = name;
  rec["ok"] = nullptr;
  rec["tid"] = tid;
  if (!c.path.empty()) {
    rec["path"] = text::head(norm_text(norm_path(c.path, st.roots), st.roots), kPathWidth);
  }
  if (c.detail && !c.detail->empty()) {
    rec["cmd"] = text::head(norm_text(*c.detail, st.roots), kCmdWidth);
  }
  add_edit_texts(rec, c.kind, inp, st);
  if (_is_scaffold(rec)) rec["scaffold"] = 1;
  st.pending[tid] = st.out.size();
  st.out.push_back(std::move(rec));
}

// A tool result: completes the call of this text that it answers, else a call of an earlier
// batch of the same import that still waits for it.
void add_tool_result(const std::string& tid, bool failed, ParseState& st) {
  if (const auto hit = st.pending.find(tid); hit != st.pending.end()) {
    st.out[hit->second]["ok"] = !failed;
    return;
  }
  if (!st.waiting) return;
  const auto waiting = st.waiting->find(tid);
  if (waiting == st.waiting->end()) return;
  Json rec = std::move(waiting->second);
  st.waiting->erase(waiting);
  rec["ok"] = !failed;
  st.pending[tid] = st.out.size();
  st.out.push_back(std::move(rec));
}

const Json& empty_input() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

// The strict walk over a line decoded by json::parse.
void walk_strict(std::string_view line, ParseState& st) {
  const std::optional<Json> obj = json::parse(line);
  if (!obj) return;
  const std::optional<LineShape> shape = shape_of(*obj);
  if (!shape) return;
  const Json& type = json::get(*obj, "type");
  if (type == "assistant") {
    for (const Json* block : shape->blocks) {
      if (json::get(*block, "type") != "tool_use") continue;
      const Json& name_v = json::get(*block, "name");
      const Json& inp_v = json::get(*block, "input");
      add_tool_use(json::is_set(name_v) ? name_v.get<std::string>() : "?",
                   text_or_empty(json::get(*block, "id")),
                   inp_v.is_object() && !inp_v.empty() ? inp_v : empty_input(), shape->ts, st);
    }
  } else if (type == "user") {
    for (const Json* block : shape->blocks) {
      if (json::get(*block, "type") != "tool_result") continue;
      add_tool_result(text_or_empty(json::get(*block, "tool_use_id")),
                      json::is_set(json::get(*block, "is_error")), st);
    }
  }
}

// ---- the fast walk over simdjson's document -----------------------------------------------
//
// It reads only what the journal needs (the big tool results are never copied) and gives the
// same events as walk_strict. Wherever a value would need a conversion that only the strict walk
// makes (a number or a list where a text is expected), it leaves the line to walk_strict.

namespace dom = simdjson::dom;

enum class Walk { done, strict };

// A document value as text_or_empty gives it, or nullopt when only the strict walk can say.
std::optional<std::string> fast_text(const std::optional<dom::element>& v) {
  if (!v || !detail::is_set(*v)) return std::string();
  if (v->type() == dom::element_type::STRING) return std::string(v->get_string().value_unsafe());
  return std::nullopt;
}

// The content blocks of a line, or nullopt when the line holds none (or is skipped for its
// shape): a "message" that is set but no map, or a "content" that is true or a non-zero number.
std::optional<dom::array> content_of(dom::object obj) {
  const auto msg = detail::last_field(obj, "message");
  if (!msg || msg->type() != dom::element_type::OBJECT) return std::nullopt;
  const auto content = detail::last_field(msg->get_object().value_unsafe(), "content");
  if (!content || content->type() != dom::element_type::ARRAY) return std::nullopt;
  return content->get_array().value_unsafe();
}

struct FastCall {
  std::string name, tid;
  Json input;
};

Walk walk_assistant(dom::object obj, ParseState& st) {
  const std::optional<dom::array> content = content_of(obj);
  if (!content) return Walk::done;
  const auto ts_v = detail::last_field(obj, "timestamp");
  if (ts_v && detail::is_set(*ts_v) && ts_v->is_number()) return Walk::done;  // broken shape
  const std::optional<std::string> ts = fast_text(ts_v);
  if (!ts) return Walk::strict;
  std::vector<FastCall> calls;
  for (const dom::element block_v : *content) {
    if (block_v.type() != dom::element_type::OBJECT) continue;
    const dom::object block = block_v.get_object().value_unsafe();
    const auto type = detail::last_field(block, "type");
    if (!type || !detail::is_text(*type, "tool_use")) continue;
    const auto name = detail::last_field(block, "name");
    const bool named = name && detail::is_set(*name);
    if (named && name->type() != dom::element_type::STRING) return Walk::done;  // broken shape
    std::optional<std::string> tid = fast_text(detail::last_field(block, "id"));
    if (!tid) return Walk::strict;
    const auto input = detail::last_field(block, "input");
    Json inp = input && input->type() == dom::element_type::OBJECT && detail::is_set(*input)
                   ? detail::to_json(*input)
                   : Json::object();
    calls.push_back({named ? std::string(name->get_string().value_unsafe()) : "?", std::move(*tid),
                     std::move(inp)});
  }
  const std::string stamp = text::head(*ts, kTimestampWidth);
  for (const FastCall& c : calls) add_tool_use(c.name, c.tid, c.input, stamp, st);
  return Walk::done;
}

Walk walk_user(dom::object obj, ParseState& st) {
  const std::optional<dom::array> content = content_of(obj);
  if (!content) return Walk::done;
  std::vector<std::pair<std::string, bool>> results;
  for (const dom::element block_v : *content) {
    if (block_v.type() != dom::element_type::OBJECT) continue;
    const dom::object block = block_v.get_object().value_unsafe();
    const auto type = detail::last_field(block, "type");
    if (!type || !detail::is_text(*type, "tool_result")) continue;
    std::optional<std::string> tid = fast_text(detail::last_field(block, "tool_use_id"));
    if (!tid) return Walk::strict;
    const auto failed = detail::last_field(block, "is_error");
    results.emplace_back(std::move(*tid), failed && detail::is_set(*failed));
  }
  for (const auto& [tid, failed] : results) add_tool_result(tid, failed, st);
  return Walk::done;
}

Walk walk_fast(dom::element root, ParseState& st) {
  if (root.type() != dom::element_type::OBJECT) return Walk::done;
  const dom::object obj = root.get_object().value_unsafe();
  const auto type = detail::last_field(obj, "type");
  if (!type) return Walk::done;
  if (detail::is_text(*type, "assistant")) return walk_assistant(obj, st);
  if (detail::is_text(*type, "user")) return walk_user(obj, st);
  return Walk::done;
}

// Whether `c` is a byte that JSON skips as white space, or one that text::strip removes and
// JSON does not (so the line must be stripped before it is read).
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool other_space(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || c == '\v' || c == '\f' || (u >= 0x1C && u <= 0x1F);
}

void parse_line(std::string_view raw, ParseState& st, detail::JsonLines& lines) {
  size_t begin = 0, end = raw.size();
  while (begin < end && json_space(raw[begin])) ++begin;
  while (end > begin && json_space(raw[end - 1])) --end;
  if (begin == end) return;
  if (other_space(raw[begin]) || other_space(raw[end - 1])) {
    // White space beyond JSON's own around the text (rare): stripped, then read strictly.
    const std::string line = text::strip(raw);
    if (!line.empty()) walk_strict(line, st);
    return;
  }
  const std::string_view line = raw.substr(begin);  // still followed by the padding
  try {
    if (const auto doc = lines.dom(line); doc && walk_fast(*doc, st) == Walk::done) return;
  } catch (const detail::NeedsStrictReader&) {
  }
  walk_strict(line.substr(0, end - begin), st);
}

// The calls of this batch that still wait for their result, for the batches after it: the
// latest call of each tid (a result answers that one), and no call of an earlier batch whose
// tid a call of this batch took over.
void keep_waiting(ParseState& st) {
  for (const auto& [tid, index] : st.pending) {
    st.waiting->erase(tid);
    if (!tid.empty() && st.out[index]["ok"].is_null()) st.waiting->emplace(tid, st.out[index]);
  }
}

}  // namespace

Classified _classify(const std::string& name, const Json& inp) {
  if (const auto edit = edit_tools().find(name); edit != edit_tools().end()) {
    return {edit->second, input_path(inp), std::nullopt};
  }
  if (name == "Read") return {"file_view", input_path(inp), std::nullopt};
  if (name == "Bash") {
    std::string command = text_or_empty(json::get(inp, "command"));
    const bool testish = testish_re().search(command).has_value();
    return {testish ? "test_run" : "command", "", std::move(command)};
  }
  if (is_inspect_tool(name)) {
    const Json& query_v = json::get(inp, "query");
    return {"inspect", input_path(inp),
            cut_detail(json::is_set(query_v) ? query_v : json::get(inp, "pattern"))};
  }
  if (name.starts_with("mcp__")) return {"mcp_call", "", std::nullopt};
  if (name == "Task" || name == "Agent") {
    return {"subagent", "", cut_detail(json::get(inp, "description"))};
  }
  return {"tool", input_path(inp), std::nullopt};
}

bool _is_scaffold(const Json& rec) {
  const Json& ev = json::get(rec, "ev");
  if (ev != "file_edit" && ev != "file_create") return false;
  const auto field = [&rec](const char* key) {
    const Json& v = json::get(rec, key);
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  if (scaffold_path_re().search(field("path"))) return true;
  return scaffold_content_re().search(field("new") + "\n" + field("old")).has_value();
}

std::optional<std::string> _enclosing_symbol(const std::optional<std::string>& path,
                                             const std::string& old_string,
                                             const std::optional<std::string>& root,
                                             SymbolFileCache* cache, size_t cap) {
  try {
    if (!path || path->empty() || old_string.empty()) return std::nullopt;
    std::optional<std::string> file_text;
    if (cache && cache->contains(*path)) {
      file_text = cache->at(*path);
    } else {
      file_text = read_project_file(*path, root, cap);
      if (cache) (*cache)[*path] = file_text;
    }
    if (!file_text) return std::nullopt;
    const std::optional<std::string> anchor = anchor_of(old_string);
    if (!anchor) return std::nullopt;
    const size_t pos = file_text->find(*anchor);
    if (pos == std::string::npos) return std::nullopt;
    std::optional<std::string> best;
    const std::string_view before = std::string_view(*file_text).substr(0, pos);
    for (const Regex::Match& m : symbol_re().finditer(before)) {
      best.reset();
      for (size_t g = 1; g <= m.groups(); ++g) {
        if (!m.str(g).empty()) {
          best = std::string(m.str(g));
          break;
        }
      }
    }
    return best;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<Json> parse_events(std::string_view raw_text, bool backfill,
                               const std::optional<std::string>& root, WaitingCalls* waiting) {
  return detail::parse_padded(detail::PaddedText::copy_of(raw_text), backfill, root, waiting);
}

std::vector<Json> detail::parse_padded(const PaddedText& text, bool backfill,
                                       const std::optional<std::string>& root,
                                       WaitingCalls* waiting) {
  ParseState st;
  st.backfill = backfill;
  st.root = root;
  st.roots = norm_roots(root);
  st.waiting = waiting;
  // Lines end at "\n" only: U+2028, U+2029 and U+0085 may stand raw inside JSON strings.
  JsonLines lines;
  for (const std::string_view line : files::split_lines_lf(text.text())) {
    parse_line(line, st, lines);
  }
  if (st.waiting) keep_waiting(st);
  std::vector<Json> events;
  events.reserve(st.out.size());
  for (Json& rec : st.out) {
    if (!rec["tid"].get_ref<const std::string&>().empty()) events.push_back(std::move(rec));
  }
  return events;
}

}  // namespace talvoreen::event_journal
