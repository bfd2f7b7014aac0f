#include "models/llm_templates.hpp"

namespace talvoreen::llm_templates {

extern constexpr std::string_view _SESSION_SUMMARY_RULE = "";
extern constexpr std::string_view EXTRACTION_PROMPT = "";
extern constexpr std::string_view EXTRACTION_PROMPT_CONVERSATIONAL = "";
extern constexpr std::string_view RECONCILE_PROMPT = "";
extern constexpr std::string_view INSIGHT_PROMPT = "";
extern constexpr std::string_view DEEP_RECALL_PROMPT = "";
extern constexpr std::string_view AUTO_FEEDBACK_PROMPT = "";
extern constexpr std::string_view CORE_REFLECT_PROMPT = "";
extern constexpr std::array<std::string_view, 11> _EXAMPLE_TEXTS = {};

const std::set<std::string>& _EXAMPLE_NORMS() {
  static const std::set<std::string> norms;
  return norms;
}
const std::vector<std::set<std::string>>& _EXAMPLE_TOKENS() {
  static const std::vector<std::set<std::string>> tokens;
  return tokens;
}
std::vector<Json> parse_json_array(Output) { return {}; }
bool parse_failed(Output) { return false; }
std::vector<Json> parse_candidates(Output) { return {}; }
std::optional<Json> _repair_json_array(std::string_view) { return std::nullopt; }
std::set<std::string> _content_tokens(std::optional<std::string_view>) { return {}; }
bool _example_like(std::optional<std::string_view>) { return false; }
std::string _capture_domain() { return "dev"; }

}  // namespace talvoreen::llm_templates
