// The prompt hook's transcript readers: the agent's latest words, added to a very short prompt,
// and whether its last reply ended with a voice line. Both read a bounded tail only.
#include <optional>
#include <string>

#include "common/text.hpp"
#include "hooks/hook_support.hpp"
#include "hooks/prompt_enricher.hpp"

namespace talvoreen::hooks::prompt_enricher {

namespace {

// An empty, null or missing member counts as the empty object or list it stands for.
const Json& member_or(const Json& record, std::string_view key, const Json& fallback) {
  const Json& v = json::get(record, key);
  return json::is_empty(v) ? fallback : v;
}

const Json kEmptyObject = Json::object();
const Json kEmptyList = Json::array();

// How one transcript line bears on the latest assistant text.
enum class Line { skip, text, broken };

// The assistant text blocks of one record, in order, handed to `take`. A record or message of an
// unexpected kind is `broken`; the snippet reader passes it over, the voice test stops at it.
template <class Take>
Line assistant_texts(const Json& record, Take take) {
  if (!record.is_object()) return Line::broken;
  const Json& type = json::get(record, "type");
  if (!type.is_string() || type.get_ref<const std::string&>() != "assistant") return Line::skip;
  const Json& message = member_or(record, "message", kEmptyObject);
  if (!message.is_object()) return Line::broken;
  const Json& content = member_or(message, "content", kEmptyList);
  if (!content.is_array()) return Line::skip;  // a plain text holds no text block
  Line seen = Line::skip;
  for (const Json& block : content) {
    const Json& kind = json::get(block, "type");
    if (!kind.is_string() || kind.get_ref<const std::string&>() != "text") continue;
    const Json& text = json::get(block, "text");
    if (json::is_empty(text)) continue;
    if (!text.is_string()) return Line::broken;
    take(text.get_ref<const std::string&>());
    seen = Line::text;
  }
  return seen;
}

// The latest assistant text of the lines; nullopt when a line is broken and `stop_at_broken`.
std::optional<std::string> latest_assistant_text(const std::string& bytes, bool stop_at_broken) {
  std::string latest;
  for (const std::string& line : transcript_lines(bytes)) {
    const std::optional<Json> record = json::parse(line);
    if (!record) continue;
    const Line got = assistant_texts(*record, [&](const std::string& t) { latest = t; });
    if (got == Line::broken && stop_at_broken) return std::nullopt;
  }
  return latest;
}

}  // namespace

std::string _last_assistant_snippet(const std::string& transcript_path, size_t cap) {
  const auto bytes = read_last_bytes(transcript_path, SNIPPET_TAIL);
  if (!bytes) return {};
  const auto latest = latest_assistant_text(*bytes, /*stop_at_broken=*/false);
  return latest ? text::tail(collapse_space(*latest), cap) : std::string();
}

bool _last_reply_has_voice_line(const Json& payload) {
  const auto bytes = read_last_bytes(payload_text(payload, "transcript_path"), VOICE_TAIL);
  if (!bytes) return false;
  const auto latest = latest_assistant_text(*bytes, /*stop_at_broken=*/true);
  if (!latest || latest->empty()) return false;
  std::optional<std::string> last_line;
  for (const std::string& line : text::splitlines(text::strip(*latest))) {
    if (!text::strip(line).empty()) last_line = line;
  }
  return last_line && text::lstrip(*last_line).starts_with(VOICE_MARKER);
}

}  // namespace talvoreen::hooks::prompt_enricher
