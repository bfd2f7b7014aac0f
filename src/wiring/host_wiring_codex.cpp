// Codex wiring: the managed block of ~/.codex/config.toml, and the wiring's entry points.
#include <filesystem>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "wiring/host_wiring.hpp"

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

// A top-level "notify = ..." key line of the user's own, before the first table header. A second
// notify key beside ours would make the whole file invalid TOML.
bool has_notify_key(std::string_view user) {
  for (const std::string_view line : files::split_lines_lf(user)) {
    const std::string key = text::lstrip(line);
    if (key.starts_with('[')) return false;
    if (!key.starts_with(kNotifyWord)) continue;
    if (text::lstrip(std::string_view(key).substr(kNotifyWord.size())).starts_with('=')) {
      return true;
    }
  }
  return false;
}

// The user has a notify command of their own: the first "notify" of their text is not followed by
// the product's name within the look-ahead, or they set the notify key themselves.
bool has_foreign_notify(std::string_view user) {
  const size_t at = user.find(kNotifyWord);
  if (at == std::string_view::npos) return false;
  const std::string ahead = text::head(user.substr(at + kNotifyWord.size()), kNotifyLookAhead);
  return ahead.find(kProductWord) == std::string::npos || has_notify_key(user);
}

std::string current_folder() { return std::filesystem::current_path().string(); }

}  // namespace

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
    const std::string user = strip_toml_block(_read_text(config).value_or(""));
    std::vector<std::string> lines{"mcp_servers.talvoreen-memory.command = " + toml_string(exe)};
    if (mcp_args && !mcp_args->empty()) {
      lines.push_back("mcp_servers.talvoreen-memory.args = " + toml_array(*mcp_args));
    }
    lines.push_back("mcp_servers.talvoreen-memory.startup_timeout_sec = 40");
    if (has_foreign_notify(user)) {
      report.push_back(
          "codex: existing notify kept \u2014 run `talvoreen-memory sync --agent=codex` to capture "
          "(or chain it yourself)");
    } else {
      lines.insert(lines.begin(),
                   "notify = " + toml_array({exe, std::string(notify_sub)}));
      report.push_back("codex: notify hook -> automatic capture after every turn");
    }
    write_toml_block(config, text::join(lines, "\n"), /*prepend=*/true);
    report.push_back("codex: MCP server registered in ~/.codex/config.toml");
    report.push_back("codex: memory block managed in this project's AGENTS.md");
  }
  set_flag(agent, "wired", "1");
  refresh_inject(agent, current_folder());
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
