// Mechanical tallies over the whole journal for questions that ask how many, how often or which.
#include <algorithm>
#include <map>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_digests_util.hpp"

namespace talvoreen::event_journal {

namespace {

// A journal with seven events yields an empty digest; tallies start at eight.
constexpr size_t kMinEvents = 8;
constexpr size_t kActionWordWidth = 24;
constexpr int64_t kActionWordsShown = 14;
constexpr size_t kTouchesShown = 12;

// The pattern is compiled once, on the first call, and kept for later ones. The lookahead after
// "which" or "what" shuts out verbs that end in s like a plural: "which files" matches through the
// plural branch, while "what is" does not.
const Regex& agg_query_re() {
  static const Regex re(
      R"((?i)\bhow (?:many|often|much)\b|\bnumber of\b|\bcount\b|\bin total\b|\bthe total\b|\baltogether\b|\bfrequen|\blist all\b|\b(?:which|what) (?!was\b|is\b|does\b|has\b|this\b|happens\b|means\b|needs\b|takes\b|goes\b|says\b|comes\b)[a-z]+s\b|\bwhat .{0,40}(?:changes|changed)\b|\ball (?:the |of the )?[a-z]+s\b|\bevery\b|\beach\b|\bthroughout\b|\bhistor(?:y|ies)\b|\bhow did .{0,50}chang|\bbetween steps? \d+ and\b|\b(?:last|first) step\b|\bfirst appear|\bacross the\b)");
  return re;
}

// The thing a command acts on: the words after its program (and an optional "to").
const Regex& target_re() {
  // The capture takes 2 to 40 characters and stops at the first one outside its class. For "go to
  // kitchen" it holds "kitchen", because the optional "to" is tried first; "run x" gives no match,
  // since one character is too short.
  static const Regex re(R"([A-Za-z_]+\s+(?:to\s+)?([\w\[\] .'-]{2,40}))");
  return re;
}

// Counts that remember the order in which each key was first seen.
template <typename V>
class FirstSeenOrder {
 public:
  // A new key is given the index its item is about to have, so the map and the vector must grow
  // together. Keys b, a, b leave the items b, a with indexes 0 and 1. The returned reference
  // points into the vector, so use it at once: adding another new key may move the items.
  V& operator[](const std::string& key) {
    const auto [it, inserted] = index_.try_emplace(key, items_.size());
    if (inserted) items_.emplace_back(key, V{});
    return items_[it->second].second;
  }
  const std::vector<std::pair<std::string, V>>& items() const { return items_; }

 private:
  std::map<std::string, size_t> index_;
  std::vector<std::pair<std::string, V>> items_;
};

struct Touch {
  Json step;
  std::string action;
};

// The two outcome counts can add up to less than the number of events, because an event whose "ok"
// is neither true nor false changes neither.
struct Tallies {
  FirstSeenOrder<int64_t> actions;
  int64_t ok_t = 0;
  int64_t ok_f = 0;
  FirstSeenOrder<std::vector<Touch>> entities;
};

std::string action_word(const std::string& action, const Json& e) {
  if (action.empty()) {
    const Json& ev = json::get(e, "ev");
    return json::is_set(ev) ? json::to_text(ev) : "?";
  }
  // The action was stripped by the caller and is not empty here, so there is a first word to take:
  // "pytest -q tests" is counted as "pytest".
  return text::head(text::split_ws(action, 1).front(), kActionWordWidth);
}

// A recorded path wins over anything read from the command. An empty result means the event names
// no target, and the caller then adds no touch for it.
std::string entity_of(const std::string& action, const Json& e) {
  std::string path = digest_util::field_text(e, "path");
  if (!path.empty() || action.empty()) return path;
  const auto m = target_re().match(action);
  return m ? text::strip(m->str(1)) : "";
}

void tally(Tallies& t, const Json& e) {
  const std::string action = text::strip(digest_util::first_set_text(e, {"cmd", "tool", "ev"}));
  const std::string word = action_word(action, e);
  ++t.actions[word];
  const Json& ok = json::get(e, "ok");
  if (ok == true) ++t.ok_t;
  if (ok == false) ++t.ok_f;
  const std::string entity = entity_of(action, e);
  // The touch stores the shortened action word rather than the whole command, so entity lines use
  // the same words as the action counts.
  if (!entity.empty()) t.entities[entity].push_back({json::get(e, "step"), word});
}

// Items by a count, largest first; equal counts keep first-seen order.
template <typename V, typename Count>
std::vector<std::pair<std::string, V>> by_count_desc(const FirstSeenOrder<V>& items, Count count) {
  // Sorting works on a copy, which leaves the tallies in first-seen order. The sort has to be
  // stable, as that order is what decides ties.
  std::vector<std::pair<std::string, V>> sorted = items.items();
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&count](const auto& a, const auto& b) { return count(a.second) > count(b.second); });
  return sorted;
}

std::string entity_line(const std::string& name, const std::vector<Touch>& touches) {
  std::vector<std::string> shown;
  // Only the first touches are listed, but the count in the line covers them all: 15 touches show
  // 12 steps and then "+3 more".
  for (size_t i = 0; i < touches.size() && i < kTouchesShown; ++i) {
    shown.push_back("step " + json::to_text(touches[i].step) + ": " + touches[i].action);
  }
  const std::string overflow =
      touches.size() > kTouchesShown ? " … +" + std::to_string(touches.size() - kTouchesShown) + " more"
                                     : "";
  return "· " + name + " — " + std::to_string(touches.size()) + " interactions (" +
         text::join(shown, ", ") + overflow + ")";
}

}  // namespace

bool wants_aggregates(const Json& question) {
  if (!json::is_set(question)) return false;
  return agg_query_re().search(json::to_text(question)).has_value();
}

std::string activity_aggregates(const std::string& mem_dir, int64_t max_entities) {
  const EventList events =
      query(mem_dir, {.limit = digest_util::kWholeJournal, .drop_scaffold = false}).events;
  if (events.size() < kMinEvents) return "";
  Tallies t;
  for (const EventPtr& e : events) tally(t, *e);

  std::vector<std::string> lines{
      "## Record aggregates (mechanical tallies over the ENTIRE record — for how-many/how-often "
      "questions TRUST THESE COUNTS over any excerpt):"};
  std::vector<std::string> counted;
  const auto actions = by_count_desc(t.actions, [](int64_t n) { return n; });
  // The cut comes after counting and sorting, so it hides the rarest words without changing any
  // number shown.
  for (const auto& [word, n] : digest_util::first_n(actions, kActionWordsShown)) {
    counted.push_back(word + " (" + std::to_string(n) + " times)");
  }
  lines.push_back("· actions by type: " + text::join(counted, ", "));
  // With no recorded outcome at all the line is left out, rather than reporting zero ok and zero
  // failed.
  if (t.ok_t != 0 || t.ok_f != 0) {
    lines.push_back("· recorded outcomes: " + std::to_string(t.ok_t) + " ok, " +
                    std::to_string(t.ok_f) + " failed");
  }
  const auto entities =
      by_count_desc(t.entities, [](const std::vector<Touch>& touches) { return touches.size(); });
  for (const auto& [name, touches] : digest_util::first_n(entities, max_entities)) {
    lines.push_back(entity_line(name, touches));
  }
  return text::join(lines, "\n");
}

}  // namespace talvoreen::event_journal
