// The turn goal of a capture: when the chunk sent holds no user request of its own (only the
// agent's replies and tool calls), the latest user request from the bytes before it.
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "hooks/hook_support.hpp"
#include "hooks/turn_recorder.hpp"

namespace talvoreen::hooks::turn_recorder {

namespace {

// The texts a user record offers, in order: its content when that is a text, else the "text" of
// each text block of its content list.
std::vector<std::string> candidates(const Json& message) {
  const Json& content = json::get(message, "content");
  if (content.is_string()) return {content.get<std::string>()};
  std::vector<std::string> out;
  if (!content.is_array()) return out;
  for (const Json& block : content) {
    const Json& kind = json::get(block, "type");
    if (!kind.is_string() || kind.get_ref<const std::string&>() != "text") continue;
    const Json& text = json::get(block, "text");
    if (text.is_string()) out.push_back(text.get<std::string>());
  }
  return out;
}

// Markup, bracketed notes and slash commands are not the user's own words.
bool is_user_words(const std::string& stripped) {
  return !stripped.empty() && stripped[0] != '<' && stripped[0] != '[' && stripped[0] != '/';
}

}  // namespace

std::string _user_text_of_line(std::string_view line) {
  const std::optional<Json> record = json::parse(line);
  if (!record || !record->is_object()) return {};
  const Json& type = json::get(*record, "type");
  if (!type.is_string() || type.get_ref<const std::string&>() != "user") return {};
  const Json& message = json::get(*record, "message");
  if (!message.is_object()) return {};  // missing, null or of another kind: no text
  for (const std::string& candidate : candidates(message)) {
    const std::string stripped = text::strip(candidate);
    if (is_user_words(stripped)) return text::head(collapse_space(stripped), GOAL_CHARS);
  }
  return {};
}

std::string _current_goal(const std::string& tpath, std::string_view chunk) {
  for (const std::string& line : text::splitlines(chunk)) {
    if (!_user_text_of_line(line).empty()) return {};
  }
  if (tpath.empty()) return {};
  const auto file = files::RegularFile::open(tpath);
  if (!file) return {};
  const auto size = file->size();
  if (!size) return {};
  const uint64_t end = *size > chunk.size() ? *size - chunk.size() : 0;
  const uint64_t start = end > GOAL_LOOKBACK ? end - GOAL_LOOKBACK : 0;
  const files::ReadResult read = file->read(start, end - start);
  if (!read.ok) return {};
  std::string goal;
  for (const std::string& line : transcript_lines(read.data)) {
    std::string user = _user_text_of_line(line);
    if (!user.empty()) goal = std::move(user);
  }
  return goal;
}

}  // namespace talvoreen::hooks::turn_recorder
