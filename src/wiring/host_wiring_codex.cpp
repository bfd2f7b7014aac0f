// Codex wiring: the managed block of ~/.codex/config.toml, and the wiring's entry points.
#include <filesystem>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "wiring/host_wiring.hpp"
#include "wiring/toml_reader.hpp"

namespace talvoreen::wiring {

namespace {

constexpr std::string_view kProductWord = "talvoreen";
constexpr std::string_view kNotifyWord = "notify";

// The value of a \uXXXX escape at `at` in a JSON text, or nullopt when none stands there.
std::optional<unsigned> u_escape_at(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
  return static_cast<unsigned>(std::stoul(std::string(s.substr(at + 2, 4)), nullptr, 16));
}

// A text as a TOML basic string: its JSON form with every non-ASCII character escaped, except
// that a character beyond U+FFFF, which JSON writes as a surrogate pair that TOML refuses,
// becomes one \UXXXXXXXX escape.
std::string toml_string(std::string_view s) {
  const std::string json_form = json::render(Json(std::string(s)), json::Ascii::escape);
  std::string out;
  out.reserve(json_form.size());
  for (size_t i = 0; i < json_form.size(); ++i) {
    if (json_form[i] != '\\') {
      out += json_form[i];
      continue;
    }
    const std::optional<unsigned> high = u_escape_at(json_form, i);
    const std::optional<unsigned> low = high ? u_escape_at(json_form, i + 6) : std::nullopt;
    if (high && *high >= 0xD800 && *high <= 0xDBFF && low && *low >= 0xDC00 && *low <= 0xDFFF) {
      out += fmt::format("\\U{:08X}", 0x10000 + ((*high - 0xD800) << 10) + (*low - 0xDC00));
      i += 11;
      continue;
    }
    out.append(json_form, i, 2);  // any other escape, taken whole
    ++i;
  }
  return out;
}

std::string toml_array(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const std::string& item : items) quoted.push_back(toml_string(item));
  return "[" + text::join(quoted, ", ") + "]";
}

// The user has a notify command of their own: their configuration sets the notify key itself (a
// second one beside ours would make the file unreadable), or the first "notify" of their text is
// not followed by the product's name within the look-ahead.
bool has_foreign_notify(std::string_view user, const TomlDoc& doc) {
  if (doc.kind({kNotifyWord}) != TomlKind::absent) return true;
  const size_t at = user.find(kNotifyWord);
  if (at == std::string_view::npos) return false;
  const std::string ahead = text::head(user.substr(at + kNotifyWord.size()), kNotifyLookAhead);
  return ahead.find(kProductWord) == std::string::npos;
}

constexpr std::string_view kServers = "mcp_servers";
constexpr std::string_view kServerName = "talvoreen-memory";

// Why the server's entry cannot go into the configuration, for the one line the user sees.
std::string refusal(const std::string& config, const TomlDoc& user, const std::string& reason) {
  const std::string kept = "; the file was left as it was";
  switch (user.kind({kServers})) {
    case TomlKind::inline_table:
      return config + ": mcp_servers is an inline table, which no entry can be added to; write "
                      "its servers as [mcp_servers.<name>] tables and wire again" + kept;
    case TomlKind::array_of_tables:
    case TomlKind::value:
      return config + ": mcp_servers is not a table of servers" + kept;
    default:
      break;
  }
  if (user.kind({kServers, kServerName}) != TomlKind::absent) {
    return config + " has an mcp_servers.talvoreen-memory entry of its own; remove it and wire "
                    "again" + kept;
  }
  return config + ": the MCP server's entry would not read beside this file's own text (" +
         reason + ")" + kept;
}

// The configuration's new text, checked to read. The entry goes in as dotted keys of the block at
// the top; where the user's text defines mcp_servers in a way those keys would clash with (its own
// [mcp_servers] header, say), it goes in as a table of its own in a second block at the end.
std::string codex_config(const std::string& config, const TomlText& file, const TomlDoc& user,
                         const std::optional<std::string>& notify,
                         const std::vector<std::string>& server_keys) {
  std::vector<std::string> top;
  if (notify) top.push_back(*notify);
  for (const std::string& key : server_keys) {
    top.push_back(fmt::format("{}.{}.{}", kServers, kServerName, key));
  }
  std::string out = _toml_layout(file, text::join(top, "\n"));
  TomlDoc doc = read_toml(out);
  if (doc.ok()) return out;
  if (user.kind({kServers}) == TomlKind::table) {
    std::vector<std::string> table{fmt::format("[{}.{}]", kServers, kServerName)};
    table.insert(table.end(), server_keys.begin(), server_keys.end());
    out = _toml_layout(file, notify, text::join(table, "\n"));
    doc = read_toml(out);
    if (doc.ok()) return out;
  }
  throw WiringError(refusal(config, user, doc.error));
}

std::string current_folder() { return std::filesystem::current_path().string(); }

// A text from the daemon as part of one report line: line ends made blanks, and cut short.
std::string one_line_of(std::string_view s) {
  constexpr size_t kMaxChars = 120;
  std::string out = text::head(s, kMaxChars);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

// It names the block only when one was written, since without a daemon nothing is.
std::string _agents_report(const InjectRefresh& refresh) {
  const std::string nothing = "codex: nothing written to this project's AGENTS.md \u2014 ";
  switch (refresh.outcome) {
    case InjectOutcome::written:
      return "codex: memory block managed in this project's AGENTS.md";
    case InjectOutcome::removed:
      return "codex: no memory block in this project's AGENTS.md \u2014 injection is off "
             "(memory-codex-inject)";
    case InjectOutcome::no_answer:
      return nothing + "no memory daemon answered; each sync tries again";
    case InjectOutcome::no_briefing:
      if (!refresh.error.empty()) {
        return nothing + "the memory daemon gave no briefing: " + one_line_of(refresh.error);
      }
      return nothing + "the memory holds no briefing for this project yet";
    case InjectOutcome::no_file:
      break;
  }
  return "codex: nothing written to this project's AGENTS.md";
}

std::string _codex_config_path() {
  return files::join(files::home_dir(), ".codex", "config.toml");
}

std::vector<std::string> wire(std::string_view agent, std::string_view self_cmd,
                              const std::optional<std::vector<std::string>>& mcp_args,
                              std::string_view notify_sub) {
  const std::string exe = text::strip_chars(text::strip(self_cmd), "\"");
  std::vector<std::string> report;
  if (agent == "codex") {
    const std::string config = _codex_config_path();
    const std::string txt = _text_to_rewrite(config);
    const TomlText file = _toml_text(txt);
    const TomlDoc user = read_toml(_toml_blank_blocks(txt));
    if (!user.ok()) {
      throw WiringError(fmt::format(
          "{} is not valid TOML (line {}: {}); the file was left as it was", config, user.line,
          user.error));
    }
    std::vector<std::string> server_keys{"command = " + toml_string(exe)};
    if (mcp_args && !mcp_args->empty()) server_keys.push_back("args = " + toml_array(*mcp_args));
    server_keys.push_back("startup_timeout_sec = 40");
    std::optional<std::string> notify;
    if (has_foreign_notify(file.rest, user)) {
      report.push_back(
          "codex: existing notify kept \u2014 run `talvoreen-memory sync --agent=codex` to capture "
          "(or chain it yourself)");
    } else {
      notify = "notify = " + toml_array({exe, std::string(notify_sub)});
      report.push_back("codex: notify hook -> automatic capture after every turn");
    }
    _write_file(config, codex_config(config, file, user, notify, server_keys));
    report.push_back("codex: MCP server registered in ~/.codex/config.toml");
  }
  set_flag(agent, "wired", "1");
  const InjectRefresh refresh = _refresh_inject(agent, current_folder());
  if (agent == "codex") report.push_back(_agents_report(refresh));
  return report;
}

void unwire(std::string_view agent) {
  if (agent != "codex") return;
  remove_toml_block(_codex_config_path());
  const std::string project = current_folder();
  remove_md_block(files::join(project, "AGENTS.md"), project);
}

bool installed(std::string_view agent) {
  if (agent != "codex" && agent != "claude") {
    throw WiringError("unknown agent: " + std::string(agent));
  }
  return files::is_dir(files::join(files::home_dir(), "." + std::string(agent)));
}

}  // namespace talvoreen::wiring
