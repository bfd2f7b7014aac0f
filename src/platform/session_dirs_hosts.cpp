// Agent host detection (VS Code, the Claude Code process above a hook) and the choice of orphaned
// speech processes to reap. Process listings are read byte by byte with ASCII rules: a command
// line of some other process that is not UTF-8 must not end the walk or hide an orphan.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "platform/session_dirs.hpp"

extern char** environ;

namespace talvoreen::session_dirs {

namespace {

constexpr int kMaxAncestors = 15;
constexpr double kPsTimeoutSeconds = 5.0;

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= '\x1c' && c <= '\x1f');
}

std::string_view strip_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first word: returns it and leaves `rest` at the next non-space character.
std::string_view take_word(std::string_view& rest) {
  while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
  size_t end = 0;
  while (end < rest.size() && !is_ascii_space(rest[end])) ++end;
  const std::string_view word = rest.substr(0, end);
  rest.remove_prefix(end);
  while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
  return word;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Host kind of a Claude Code process from its lower-cased command text.
std::string host_kind(std::string_view lowered, Platform platform) {
  const std::string_view extensions =
      platform == Platform::windows ? ".vscode\\extensions" : "/.vscode/extensions/";
  return contains(lowered, "anthropic.claude-code") || contains(lowered, extensions) ? "panel" : "cli";
}

// Lower-casing only has to be right for the ASCII words looked for; ASCII rules keep a command
// line that is not UTF-8 from breaking the test.
void note_if_claude(AncestorWalk& walk, long long pid, std::string_view command, Platform platform) {
  if (walk.pid) return;
  const std::string lowered = ascii_lower(command);
  if (!contains(lowered, "claude")) return;
  walk.pid = pid;
  walk.kind = host_kind(lowered, platform);
}

AncestorWalk walk_with_inspector(const HostProbe& probe) {
  AncestorWalk walk;
  try {
    const std::unique_ptr<ProcessInspector> inspector =
        probe.load_inspector ? probe.load_inspector() : nullptr;
    if (!inspector) return walk;
    std::optional<long long> current = probe.parent_pid();
    inspector->open(*current);
    for (int step = 0; step < kMaxAncestors && current; ++step) {
      walk.chain.push_back(*current);
      if (!walk.pid) {
        const std::vector<std::string> args = inspector->cmdline(*current);
        const std::string command = args.empty() ? inspector->exe_name(*current) : text::join(args, " ");
        note_if_claude(walk, *current, command, Platform::windows);
      }
      current = inspector->parent(*current);
    }
  } catch (...) {
    // A vanished process or a refused read ends the walk with what it has gathered.
  }
  return walk;
}

AncestorWalk walk_with_ps(const HostProbe& probe, Platform platform) {
  AncestorWalk walk;
  long long current = probe.parent_pid();
  for (int step = 0; step < kMaxAncestors; ++step) {
    if (current <= 1) break;
    walk.chain.push_back(current);
    const OptText out = probe.ps(current);
    if (!out) break;
    std::string_view rest = strip_ascii(*out);
    if (rest.empty()) break;
    const std::string_view parent_text = take_word(rest);
    note_if_claude(walk, current, rest, platform);
    const auto parent = text::parse_int(parent_text);
    if (!parent) break;
    current = *parent;
  }
  return walk;
}

OptText run_ps(long long pid) {
  process::RunOptions options;
  options.err = process::Output::discard;
  options.timeout = kPsTimeoutSeconds;
  const auto result = process::run({"ps", "-o", "ppid=,command=", "-p", std::to_string(pid)}, options);
  if (!result.succeeded()) return std::nullopt;
  return result.out;
}

// ---- orphans -------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 3> kSpeechPrograms = {"whisper-server", "whisper-cli",
                                                             "speech-host"};

// Interpreters that run the speech host script: the script, not the interpreter, is the program.
bool is_interpreter(std::string_view base) {
  constexpr std::array<std::string_view, 8> exact = {"node", "bash", "sh", "zsh", "dash", "perl",
                                                     "ruby", "env"};
  if (std::find(exact.begin(), exact.end(), base) != exact.end()) return true;
  return base.starts_with("python");
}

// Options and variable settings ("-u", "PYTHONUNBUFFERED=1") between an interpreter and its script.
bool is_interpreter_setting(std::string_view word) {
  return word.starts_with("-") || word.find('=') != std::string_view::npos;
}

// The program file a command line runs: its first word, or for an interpreter the first word
// after it that is no option. Paths holding spaces are not told apart from their arguments.
std::string_view program_of(std::string_view command) {
  std::string_view rest = command;
  std::string_view program = take_word(rest);
  while (is_interpreter(files::basename(program)) && !rest.empty()) {
    std::string_view word = take_word(rest);
    while (is_interpreter_setting(word) && !rest.empty()) word = take_word(rest);
    if (is_interpreter_setting(word)) return {};
    program = word;
  }
  return program;
}

bool is_speech_program(std::string_view program) {
  const std::string base = files::basename(program);
  for (std::string_view name : kSpeechPrograms) {
    // "speech-host.py" and "whisper-cli.exe" are the same programs.
    if (base == name || (base.starts_with(name) && base[name.size()] == '.')) return true;
  }
  return false;
}

// Lines split at every line boundary, final break adding no empty line. The multi-byte
// boundaries (NEL, U+2028, U+2029) are matched as their UTF-8 bytes.
std::vector<std::string_view> listing_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  size_t i = 0;
  const auto cut = [&](size_t end, size_t next) {
    lines.push_back(s.substr(start, end - start));
    start = i = next;
  };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      cut(i, i + 2);
    } else if (c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
      cut(i, i + 1);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      cut(i, i + 2);
    } else if (c == 0xE2 && s.substr(i + 1, 2) == "\x80\xA8") {
      cut(i, i + 3);
    } else if (c == 0xE2 && s.substr(i + 1, 2) == "\x80\xA9") {
      cut(i, i + 3);
    } else {
      ++i;
    }
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

}  // namespace

bool hosted_in_vscode(Platform platform) {
  if (env::value("TERM_PROGRAM") == "vscode") return true;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view kv(*entry);
    std::string name(kv.substr(0, kv.find('=')));
    // Windows variable names ignore case and are compared in upper case there.
    if (platform == Platform::windows) {
      std::transform(name.begin(), name.end(), name.begin(),
                     [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    }
    if (name.starts_with("VSCODE_")) return true;
  }
  return false;
}

HostProbe default_host_probe() {
  HostProbe probe;
  probe.parent_pid = [] { return static_cast<long long>(::getppid()); };
  probe.ps = run_ps;
  // This build carries no Windows process inspection facility.
  probe.load_inspector = [] { return std::unique_ptr<ProcessInspector>(); };
  return probe;
}

AncestorWalk _claude_ancestor(Platform platform, const HostProbe& probe) {
  if (platform == Platform::windows) return walk_with_inspector(probe);
  return walk_with_ps(probe, platform);
}

std::vector<long long> orphan_pids_to_reap(const OptText& ps_output, long long me,
                                           std::optional<long long> uid) {
  std::vector<long long> pids;
  if (!ps_output || ps_output->empty()) return pids;
  const long long owner = uid.value_or(static_cast<long long>(::geteuid()));
  for (std::string_view line : listing_lines(*ps_output)) {
    std::string_view rest = line;
    const std::string_view uid_text = take_word(rest);
    const std::string_view pid_text = take_word(rest);
    const std::string_view ppid_text = take_word(rest);
    if (rest.empty()) continue;  // fewer than four fields
    const auto line_uid = text::parse_int(uid_text);
    const auto pid = text::parse_int(pid_text);
    const auto ppid = text::parse_int(ppid_text);
    if (!line_uid || !pid || !ppid) continue;  // a header line, for one
    if (*ppid != 1 || *pid == me || *line_uid != owner) continue;
    // The program itself must be the product's speech program: a command line that merely
    // mentions those words (an editor, a log viewer) is someone else's process.
    const std::string_view program = program_of(rest);
    if (!is_speech_program(program) || !contains(program, "talvoreen")) continue;
    pids.push_back(*pid);
  }
  return pids;
}

OptText orphan_listing() {
  process::RunOptions options;
  options.err = process::Output::discard;
  options.timeout = kPsTimeoutSeconds;
  const auto result = process::run({"ps", "-A", "-o", "uid=,pid=,ppid=,args="}, options);
  if (!result.succeeded()) return std::nullopt;
  return result.out;
}

}  // namespace talvoreen::session_dirs
