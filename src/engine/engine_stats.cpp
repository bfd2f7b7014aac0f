// MemoryEngine: usage statistics of a project's and the user's memory: counts of current
// entries, pins and recorded uses, and a per-day series of entries created and uses recorded.
#include <algorithm>
#include <map>

#include "common/arith.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "engine/memory_engine.hpp"

namespace talvoreen::daemon {

namespace {

constexpr int64_t kMicrosPerDay = int64_t{86400} * 1000000;

// Per-date counts over the window; dates outside it are not kept.
class DaySeries {
 public:
  explicit DaySeries(int64_t days) {
    const timeutil::DateTime now = timeutil::now_dt();
    for (int64_t i = days - 1; i >= 0; --i) {
      keys_.push_back(timeutil::format(timeutil::add_micros(now, -i * kMicrosPerDay), "%Y-%m-%d"));
      counts_.emplace(keys_.back(), Counts{});
    }
  }
  // Adds to the date of a timestamp (its first 10 characters) when it is in the window.
  void add_created(std::string_view stamp) {
    if (Counts* c = find(stamp)) c->created += 1;
  }
  void add_recalled(std::string_view stamp, int64_t n) {
    if (Counts* c = find(stamp)) c->recalled = arith::add_saturated(c->recalled, n);
  }
  Json points() const {
    Json out = Json::array();
    for (const std::string& d : keys_) {
      const Counts& c = counts_.at(d);
      out.push_back(Json{{"d", d}, {"created", c.created}, {"recalled", c.recalled}});
    }
    return out;
  }

 private:
  struct Counts {
    int64_t created = 0;
    int64_t recalled = 0;
  };
  Counts* find(std::string_view stamp) {
    const auto it = counts_.find(std::string(stamp.substr(0, 10)));
    return it == counts_.end() ? nullptr : &it->second;
  }
  std::vector<std::string> keys_;
  std::map<std::string, Counts, std::less<>> counts_;
};

std::string_view text_field(const Json& v, std::string_view key) {
  const Json& f = json::get(v, key);
  return f.is_string() ? std::string_view(f.get_ref<const std::string&>()) : std::string_view();
}

struct Totals {
  int64_t current = 0;
  int64_t pinned = 0;
  int64_t used = 0;
  int64_t recalls = 0;
  Json by_type = Json::object();
};

void count_entries(const std::string& log, Totals& t, DaySeries& days) {
  const auto all = fact_vault::load_entries(log);
  for (const auto& e : fact_vault::current_entries(*all)) {
    t.current += 1;
    if (json::is_set(json::get(*e, "pinned"))) t.pinned += 1;
    // A use_count that is no whole number reads as none: one such entry never fails the view.
    if (json::to_int(json::get(*e, "use_count")).value_or(0) > 0) t.used += 1;
    const Json& type = json::get(*e, "type");
    const std::string key = json::is_empty(type) ? std::string("semantic") : json::to_text(type);
    Json& slot = t.by_type[key];
    slot = slot.is_null() ? 1 : slot.get<int64_t>() + 1;
    days.add_created(text_field(*e, "created_at"));
  }
}

// Uses rolled up into day totals, then the use lines still in uses.jsonl.
void count_uses(const std::string& log, Totals& t, DaySeries& days) {
  const Json rollup = fact_vault::load_uses_rollup(log);
  for (const auto& [day, count] : rollup.items()) {
    const int64_t n = json::to_int(count).value_or(0);
    t.recalls = arith::add_saturated(t.recalls, n);
    days.add_recalled(day, n);
  }
  std::optional<files::LineStream> lines = files::confined::lines(fact_vault::uses_path(log));
  if (!lines) return;
  while (const auto line = lines->next()) {
    const std::optional<Json> use = json::parse(line->bytes);
    if (!use || !use->is_object() || !use->contains("use")) continue;
    t.recalls = arith::add_saturated(t.recalls, 1);
    days.add_recalled(text_field(*use, "at"), 1);
  }
}

}  // namespace

Json MemoryEngine::stats(const std::string& root, int64_t days) {
  DaySeries series(std::min(days, _STATS_MAX_DAYS));
  Totals t;
  for (const char* ref : {"project", "user"}) {
    const std::optional<std::string> dir = fact_vault::dir_for_ref(root, ref);
    if (!dir) continue;
    const std::string log = fact_vault::jsonl_path(*dir);
    count_entries(log, t, series);
    count_uses(log, t, series);
  }
  const int64_t utilization =
      t.current == 0 ? 0
                     : static_cast<int64_t>(text::round_half_even(
                           100.0 * static_cast<double>(t.used) / static_cast<double>(t.current)));
  return Json{{"memories", t.current}, {"byType", std::move(t.by_type)}, {"pinned", t.pinned},
              {"recalls", t.recalls},  {"utilization", utilization},    {"days", series.points()}};
}

}  // namespace talvoreen::daemon
