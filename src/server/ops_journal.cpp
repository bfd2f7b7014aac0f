/*
 * Answers the events op with one view of a project's event journal, read from the memory directory
 * that the request's root and ws name. op_events tries the views in a fixed order and the first
 * whose flag or field fits replies; a plain filtered listing is the last resort. A successful
 * reply carries a rendered "block", and some views add the events or coverage behind it.
 */
#include "server/ops_journal.hpp"

#include <string>

#include "common/errors.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "engine/ledger_digests.hpp"
#include "server/ops_fields.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_journal.hpp"
#include "journal/event_recall.hpp"
#include "journal/event_resonance.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon {

namespace ej = event_journal;

namespace {

constexpr int64_t kFlipsLimit = 20;
constexpr int64_t kRelevantLimit = 10;
constexpr int64_t kListingLimit = 100;
constexpr int64_t kStepBodyChars = 1600;

Json events_json(const ej::EventList& events) {
  Json out = Json::array();
  for (const ej::EventPtr& ev : events) out.push_back(*ev);
  return out;
}

Json block_or(std::string text, const char* fallback) {
  return Json{{"block", text.empty() ? std::string(fallback) : std::move(text)}};
}

// The question of the views that take one: the request's "query" when it is set. Only a view
// that uses it needs it to be a text.
struct Query {
  Json value;
  bool given() const { return json::is_set(value); }
  // A query of 5 counts as given and throws TypeError here; null, "" or 0 count as not given, so
  // the callers skip this conversion.
  std::string text() const { return optional_text(value, "query").value_or(""); }
};

bool flag(const Request& req, std::string_view key) {
  return json::is_set(field_or(req, key, nullptr));
}

Json step_view(const std::string& mem_dir, const Json& steps) {
  // Steps of an unusable kind or form end in an error reply here, not in an exception.
  const auto range = parse_step_range(steps_text(steps));
  if (!range) return Json{{"error", "steps must be 'a-b' or a single step number"}};
  const auto [a, b] = *range;
  // Counted rather than stepped to b: a range that ends at the largest step number must not
  // step past it.
  const int64_t n = b - a + 1;
  // For "5-7" n is 3 and the anchors are 5, 6 and 7. The cap in parse_step_range keeps this list
  // at kStepWindowMax entries or fewer.
  std::vector<int64_t> anchors;
  for (int64_t k = 0; k < n; ++k) anchors.push_back(a + k);
  const ej::EventList events = ej::step_window(mem_dir, anchors, 0, n);
  return Json{{"events", events_json(events)},
              {"block", ej::render_step_window(events, kStepBodyChars)}};
}

Json flips_view(const std::string& mem_dir, const Request& req, const Query& query) {
  const int64_t limit = count_field(req, "limit", kFlipsLimit);
  const ej::FlipsResult found = ej::flips(mem_dir, field_or(req, "file", nullptr), limit);
  std::string block = ej::render_flips(found.flips, found.coverage);
  // The query doesn't filter the flips: it only puts a causal digest ahead of them in the block,
  // with a blank line between when both have text.
  if (query.given()) {
    const std::string causal = _ledger_causal_digest(mem_dir, query.text());
    if (!causal.empty()) block = block.empty() ? causal : causal + "\n\n" + block;
  }
  return Json{{"flips", found.flips}, {"coverage", found.coverage}, {"block", block}};
}

Json relevant_view(const std::string& mem_dir, const Request& req, const std::string& query) {
  const int64_t limit = count_field(req, "limit", kRelevantLimit);
  const ej::RelevantResult found = ej::relevant_events(mem_dir, query, limit);
  return Json{{"events", events_json(found.events)},
              {"coverage", found.coverage},
              {"block", ej::render_events_block(found.events)}};
}

Json listing_view(const std::string& mem_dir, const Request& req) {
  ej::QueryArgs args;
  // These four filters go on as sent, null when missing; only the limit is checked here.
  args.kind = field_or(req, "kind", nullptr);
  args.file = field_or(req, "file", nullptr);
  args.since = field_or(req, "since", nullptr);
  args.ok = field_or(req, "ok", nullptr);
  args.limit = count_field(req, "limit", kListingLimit);
  const ej::QueryResult found = ej::query(mem_dir, args);
  return Json{{"events", events_json(found.events)},
              {"coverage", found.coverage},
              {"block", ej::render_block(found.events, found.coverage)}};
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> parse_step_range(std::string_view text) {
  // Digits and white space of any script, as the pattern classes read them.
  static const Regex re(R"(^\s*(\d+)\s*(?:-\s*(\d+))?\s*$)");
  const std::optional<Regex::Match> m = re.match(text);
  if (!m) return std::nullopt;
  const std::optional<int64_t> first = text::parse_int(m->str(1));
  // A lone number is both ends of its range: "7" gives 7 to 7.
  const std::optional<int64_t> second = m->matched(2) ? text::parse_int(m->str(2)) : first;
  if (!first || !second) return std::nullopt;  // too long to be a step
  int64_t a = *first;
  int64_t b = *second;
  // Must come before the width check: with "9-4" unswapped, b - a would be negative and no width
  // would be capped. Swapped, it reads as 4 to 9.
  if (b < a) std::swap(a, b);
  // The start is kept and the end pulled in. The pattern takes no sign, so both ends are zero or
  // more and the subtraction can't overflow.
  if (b - a >= kStepWindowMax) b = a + kStepWindowMax - 1;
  return std::make_pair(a, b);
}

std::string steps_text(const Json& steps) {
  if (steps.is_string()) return steps.get<std::string>();
  // The number 7 becomes "7"; -3 becomes "-3", which the range pattern refuses.
  if (steps.is_number_integer()) return json::render(steps);
  return "-";  // never a range
}

Json op_events(MemoryEngine&, const Request& req) {
  const std::string mem_dir =
      fact_vault::scope_dir(text_field(req, "root"), text_field(req, "ws"), "channel");
  const Query query{field_or(req, "query", nullptr)};

  // Without a query, first_seen, resonant and connected are passed over and the request falls
  // through to the later views.
  if (flag(req, "first_seen") && query.given()) {
    return block_or(ej::render_first_seen(ej::first_seen(mem_dir, query.text())),
                    "(no first-evidence found)");
  }
  if (flag(req, "story")) return block_or(ej::story_digest(mem_dir), "(no recorded story)");
  if (flag(req, "net")) {
    return block_or(ej::durable_changes(mem_dir), "(no recorded file changes)");
  }
  if (flag(req, "resonant") && query.given()) {
    return block_or(ej::resonant_record(mem_dir, query.text()), "(empty record)");
  }
  if (flag(req, "connected") && query.given()) {
    return block_or(ej::connected_record(mem_dir, query.text()),
                    "(nothing connected to that query)");
  }
  // Tested against null rather than for being set, so that step 0 still reaches the step view.
  if (const Json steps = field_or(req, "steps", nullptr); !steps.is_null()) {
    return step_view(mem_dir, steps);
  }
  if (flag(req, "flips")) return flips_view(mem_dir, req, query);
  // Comes after flips, which uses the query in its own way; placed earlier, this would take every
  // flips request that has a query.
  if (query.given()) return relevant_view(mem_dir, req, query.text());
  return listing_view(mem_dir, req);
}

}  // namespace talvoreen::daemon
