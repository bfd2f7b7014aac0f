// Per-agent flags: one word per agent host and setting, in the data root.
#include <cerrno>

#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/session_dirs.hpp"
#include "wiring/host_wiring.hpp"

namespace talvoreen::wiring {

std::string _root_dir() { return session_dirs::TALVOREEN_ROOT(); }

// A claude key listed in _LEGACY keeps the file name given there; any other pair is built, so
// codex and inject give memory-codex-inject.
std::string _flag_name(std::string_view agent, std::string_view key) {
  if (agent == "claude") {
    for (const LegacyFlag& legacy : _LEGACY) {
      if (legacy.key == key) return std::string(legacy.file);
    }
  }
  std::string name = "memory-";
  name += agent;
  name += '-';
  name += key;
  return name;
}

// An unreadable file and one holding only white space both give `dflt`, returned exactly as
// passed. A stored word is stripped and lowercased, so "OFF\n" reads as "off" and callers compare
// with lower-case words.
std::string flag(std::string_view agent, std::string_view key, const std::string& dflt) {
  const files::ReadResult read =
      files::read_regular(files::join(_root_dir(), _flag_name(agent, key)), files::kSmallFileMax);
  if (!read.ok) return dflt;
  const std::string value = text::lower(text::strip(read.data));
  return value.empty() ? dflt : value;
}

// The root folder is made first because the file goes inside it. A failure of either step throws.
void set_flag(std::string_view agent, std::string_view key, std::string_view value) {
  const std::string root = _root_dir();
  const std::string path = files::join(root, _flag_name(agent, key));
  if (!files::make_dirs(root) || !files::write_whole(path, value)) {
    throw WiringError("cannot write " + path + ": " + files::write_error_text(errno));
  }
}

// Without a flag file the value is empty, which counts as not wired.
bool wired(std::string_view agent) { return flag(agent, "wired", "") == "1"; }

}  // namespace talvoreen::wiring
