// The voice gate of the prompt hook: once the product's voice feature is set up the agent is told
// to end each reply with a spoken summary, and told to stop when the feature is gone but its last
// reply still ends with one.
#include <unistd.h>

#include <exception>
#include <string>
#include <typeinfo>

#include "common/env.hpp"
#include "common/files.hpp"
#include "hooks/hook_support.hpp"
#include "hooks/prompt_enricher.hpp"
#include "platform/session_dirs.hpp"

namespace talvoreen::hooks::prompt_enricher {

namespace {

// "[voice-gate] %s\n" on standard error while TALVOREEN_VOICE_DEBUG is set and non-empty.
void debug_line(bool on, const std::string& message) {
  if (!on) return;
  const std::string line = "[voice-gate] " + message + "\n";
  const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  (void)n;  // a debug line that cannot be written is dropped
}

}  // namespace

std::string _voice_off(const Json& payload) {
  return _last_reply_has_voice_line(payload) ? std::string(VOICE_OFF) : std::string();
}

std::string _voice_instruction(const Json& payload) {
  const bool debug = env::is_set("TALVOREEN_VOICE_DEBUG");
  try {
    const std::string root = session_dirs::TALVOREEN_ROOT();
    if (files::exists(files::join(root, "talvoreen-setup-complete"))) {
      return std::string(VOICE_INSTRUCTION);
    }
    debug_line(debug, "no setup-complete under " + root);
    return _voice_off(payload);
  } catch (const std::exception& e) {
    debug_line(debug, std::string("error: ") + typeid(e).name() + ": " + e.what());
    return {};
  }
}

}  // namespace talvoreen::hooks::prompt_enricher
