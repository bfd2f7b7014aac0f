#pragma once
// Fast reading of the journal's JSON lines and of transcript lines over simdjson. A line that
// simdjson refuses, or whose values it could read differently, goes to json::parse, so every
// line reads exactly as our strict reader reads it. Internal to the journal's sources.
#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "journal/event_journal.hpp"

namespace talvoreen::event_journal::detail {

// UTF-8 text (ill-formed bytes replaced by U+FFFD) followed by room for the parser's wide
// loads: views into text() may be parsed in place.
class PaddedText {
 public:
  // Takes the text's buffer; reserve kPadding spare bytes in it to spare a copy.
  explicit PaddedText(std::string text);
  static PaddedText copy_of(std::string_view text);
  static constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;

  std::string_view text() const { return std::string_view(buf_.data(), size_); }
  // The buffer back, holding text() alone, for reuse.
  std::string release() &&;

 private:
  std::string buf_;
  size_t size_ = 0;
};

// One parser, reused line after line by one thread.
class JsonLines {
 public:
  JsonLines();

  // The document of a line that lies inside a PaddedText; nullopt when simdjson refuses it or
  // may read it differently from json::parse (then parse() gives the answer). Valid until the
  // next call.
  std::optional<simdjson::dom::element> dom(std::string_view padded_line);

  // A line inside a PaddedText, as json::parse reads it.
  std::optional<Json> parse(std::string_view padded_line);

 private:
  simdjson::dom::parser parser_;
  bool usable_ = false;
};

// The ledger events of transcript text, as parse_events gives them.
std::vector<Json> parse_padded(const PaddedText& text, bool backfill,
                               const std::optional<std::string>& root, WaitingCalls* waiting);

// Thrown by to_json for a value that json::parse may read differently (a zero or subnormal
// double, whose text the two readers may round apart); the caller reads the line with
// json::parse instead.
struct NeedsStrictReader {};

// A document as json::parse builds it: a repeated key keeps its first position and takes the
// last value.
Json to_json(simdjson::dom::element e);

// The last member named `key` (the one json::parse keeps), or nullopt.
std::optional<simdjson::dom::element> last_field(simdjson::dom::object obj, std::string_view key);

// json::is_set for a document value: not null, false, zero, "", [] or {}.
bool is_set(simdjson::dom::element e);

// Whether `e` is the text `s`.
bool is_text(simdjson::dom::element e, std::string_view s);

// UTF-8 validity at simdjson's speed (the rules of text::is_valid_utf8).
bool valid_utf8(std::string_view s);

}  // namespace talvoreen::event_journal::detail
