/*
 * Turns a tool's JSON reply into the text handed back. _render chooses between raw JSON, a
 * ready-made block and a list of rows; for rows it works out a cap, then formats each one through
 * _line, which separates memories from events. The rows of one reply share a GitCache, so their
 * code-state flags reuse the same git index. _cost_footer is computed apart, from the reply and
 * the finished body.
 */
#include "gateway/reply_rendering.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "gateway/tool_catalogue.hpp"

namespace talvoreen::gateway {
namespace {

// The order is a priority: a reply holding arrays under both "entries" and "items" is rendered
// from "entries".
constexpr std::array<std::string_view, 6> kRowKeys{"entries", "events",   "results",
                                                   "items",   "timeline", "history"};

// The text form of a value: a text as it is, anything else as the system prints values.
std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // If the text form cannot be produced, the value is rendered as JSON instead of failing the
  // whole reply.
  try {
    return json::to_text(v);
  } catch (const std::exception&) {
    return json::render(v);
  }
}

// The first of `keys` whose value is truthy, in its text form; "" when none is.
std::string first_truthy(const Json& e, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    const Json& v = json::get(e, key);
    if (json::is_set(v)) return text_form(v);
  }
  return "";
}

// Code points of UTF-8 text, counted without failing on a stray byte.
int64_t code_points(std::string_view s) {
  // Bytes of the form 10xxxxxx continue a character and are skipped, so the two bytes C3 A9 count
  // as one.
  return std::count_if(s.begin(), s.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// The row list of a reply: the first of kRowKeys whose value is an array.
const Json* row_list(const Json& resp) {
  if (!resp.is_object()) return nullptr;
  for (const std::string_view key : kRowKeys) {
    const auto it = resp.find(key);
    if (it != resp.end() && it->is_array()) return &*it;
  }
  return nullptr;
}

// A caller's "limit" as a whole number: numbers truncated toward zero (those beyond every row
// count held at their sign's end), texts that spell an integer; nullopt otherwise.
std::optional<int64_t> limit_number(const Json& limit) {
  if (auto n = json::to_int(limit)) return n;
  if (limit.is_number_unsigned()) return MAX_ROW_CAP;
  // NaN and the infinities fall through to nullopt, which leaves the tool's own cap in force. The
  // large negative value is later clamped to minus the row count and shows no rows.
  if (limit.is_number_float() && std::isfinite(limit.get<double>())) {
    return limit.get<double>() > 0 ? MAX_ROW_CAP : INT64_MIN / 2;
  }
  return std::nullopt;
}

int64_t row_cap(const std::string& name, const Json& args) {
  int64_t cap = render_cap(name).value_or(DEFAULT_ROW_CAP);
  const Json& limit = json::get(args, "limit");
  if (json::is_set(limit)) {
    // The caller's limit replaces the tool's cap and may raise it: with a cap of 25, a limit of 40
    // gives 40 and one of 500 gives 100.
    if (auto n = limit_number(limit)) cap = std::min(*n, MAX_ROW_CAP);
  }
  return cap;
}

// How many rows of `total` the cap shows: the first `cap`, or all but the last -`cap`.
size_t shown_count(int64_t cap, size_t total) {
  const auto n = static_cast<int64_t>(total);
  // With 10 rows, a cap of 25 shows 10, a cap of -3 shows 7, and a cap of -20 is clamped to -10
  // and shows none.
  const int64_t bounded = std::clamp(cap, -n, n);
  return static_cast<size_t>(bounded >= 0 ? bounded : n + bounded);
}

std::string block_text(const Json& resp) {
  // Requires "block" to be present and a string, which _render checks before calling.
  std::string out = resp["block"].get<std::string>();
  if (out.empty()) out = "(no memories in scope)";
  const Json& followups = json::get(resp, "followups");
  if (json::is_set(followups)) {
    std::vector<std::string> items;
    if (followups.is_array()) {
      for (const Json& f : followups) items.push_back(text_form(f));
    } else {
      items.push_back(text_form(followups));
    }
    out += "\n\n[also searched] " + text::join(items, "; ");
  }
  return out;
}

std::string rows_text(const std::string& name, const Json& rows, const Json& args) {
  const size_t shown = shown_count(row_cap(name, args), rows.size());
  const Json& root_value = json::get(args, "root");
  // A root that is missing or not a string becomes "", for which _code_state gives no state and
  // the rows carry no such flag.
  const std::string root = root_value.is_string() ? root_value.get<std::string>() : "";
  GitCache cache;
  std::vector<std::string> lines;
  for (size_t i = 0; i < shown; ++i) {
    std::string line = _line(rows[i], root, &cache);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  std::string out = lines.empty() ? "(no matches)" : text::join(lines, "\n");
  // Counts only rows beyond the cap; a row within it that was left out for its empty line is not
  // included.
  if (shown < rows.size()) {
    out += fmt::format("\n\u2026 +{} more \u2014 raise `limit`, or `get(id)` for full detail",
                       rows.size() - shown);
  }
  return out;
}

std::string event_line(const Json& e) {
  const std::string time = first_truthy(e, {"when", "date", "ts", "commit"});
  const std::string kind = first_truthy(e, {"kind", "action", "op"});
  const std::string file = first_truthy(e, {"file"});
  std::string outcome;
  // A missing or null "ok" prints no outcome, so only an event that recorded one reads as PASS or
  // FAIL.
  if (const auto ok = e.find("ok"); ok != e.end() && !ok->is_null()) {
    outcome = json::is_set(*ok) ? " PASS" : " FAIL";
  }
  return text::strip(time + " " + kind + " " + file + outcome);
}

std::string two_decimals(const Json& v) { return fmt::format("{:.2f}", v.get<double>()); }

std::string memory_line(const Json& e, const std::string& root, GitCache* cache) {
  const Json& id = json::get(e, "id");
  const std::string tag = json::is_set(id) ? "[m:" + text_form(id) + "] " : "";
  const Json& text_value = json::get(e, "text");
  const std::string body = json::is_set(text_value) ? text::strip(text_form(text_value)) : "";

  std::vector<std::string> meta;
  if (const Json& type = json::get(e, "type"); json::is_set(type)) meta.push_back(text_form(type));
  // Tested for being a number, not for being truthy, so a salience of 0 still prints as 0.00; the
  // same holds for the score below.
  if (const Json& salience = json::get(e, "salience"); salience.is_number()) {
    meta.push_back(two_decimals(salience));
  }
  if (std::string count = first_truthy(e, {"helpful_count", "uses", "used"}); !count.empty()) {
    meta.push_back(count + "\u00d7");
  }
  if (const Json& score = json::get(e, "score"); score.is_number()) {
    meta.push_back("score " + two_decimals(score));
  }

  std::vector<std::string> flags;
  if (json::is_set(json::get(e, "pinned"))) flags.push_back("\U0001F4CC");
  if (json::get(e, "polarity") == "avoid") flags.push_back("\u26A0AVOID");
  if (json::is_set(json::get(e, "code_changed"))) flags.push_back("\u26A0verify");
  if (cache != nullptr) {
    if (auto state = _code_state(root, json::get(e, "files"), *cache)) {
      flags.push_back("\u2691" + *state);
    }
  }

  // For id 7, text "Use tabs", type "rule" and salience 0.5 this gives "[m:7] Use tabs · rule ·
  // 0.50". A row with nothing to show gives "", which rows_text drops.
  std::string line = tag + body;
  if (!meta.empty()) line += " \u00b7 " + text::join(meta, " \u00b7 ");
  if (!flags.empty()) line += " " + text::join(flags, " ");
  return line;
}

}  // namespace

std::string raw_json(const Json& resp) { return json::render(resp, json::Ascii::keep); }

std::string _line(const Json& e, const std::string& root, GitCache* gitcache) {
  if (!e.is_object()) return text_form(e);
  if (!e.contains("text")) return event_line(e);
  return memory_line(e, root, gitcache);
}

std::string _render(const std::string& name, const Json& resp, const Json& args) {
  if (json::is_set(json::get(args, "verbose")) || name == "get") return raw_json(resp);
  // Errors go out raw before the block and row forms are tried, so members beside the error, such
  // as a hint, are kept.
  if (!resp.is_object() || resp.contains("error")) return raw_json(resp);
  // A reply with both "block" and "entries" skips this form, so an "entries" array is shown as
  // rows.
  if (json::get(resp, "block").is_string() && !resp.contains("entries")) return block_text(resp);
  if (const Json* rows = row_list(resp)) return rows_text(name, *rows, args);
  return raw_json(resp);
}

std::string _cost_footer(const Json& resp, const std::string& body, int64_t ms) {
  std::vector<std::string> parts;
  std::optional<std::string> count;
  // The reply's own "n" wins over the length of its row list, which is taken before any cap.
  if (const Json& n = json::get(resp, "n"); n.is_number_integer()) {
    count = text_form(n);
  } else if (const Json* rows = row_list(resp)) {
    count = std::to_string(rows->size());
  }
  if (count) parts.push_back(*count + " result" + (*count == "1" ? "" : "s"));
  // A body of 402 code points gives 100; one of 3 would divide to 0 and is raised to 1.
  parts.push_back("~" + std::to_string(std::max<int64_t>(1, code_points(body) / CHARS_PER_TOKEN)) +
                  " tok");
  parts.push_back(std::to_string(ms) + "ms");
  const Json& followups = json::get(resp, "followups");
  if (followups.is_array() && !followups.empty()) {
    // The original search counts as a hop, so two followups make 3.
    parts.push_back(std::to_string(followups.size() + 1) + " hops");
  }
  return "\n\u2014 " + text::join(parts, " \u00b7 ");
}

}  // namespace talvoreen::gateway
