// Run signatures of test runs and commands, and the moments a repeated run changed outcome.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "common/digest.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_digests_util.hpp"

namespace talvoreen::event_journal {

const std::vector<std::string> _TEST_RUNNERS = {"pytest", "unittest", "nosetests", "tox",
                                                "jest",   "vitest",   "mocha",     "rspec"};

namespace {

constexpr size_t kSigPlainMax = 140;
constexpr size_t kSigHashedHead = 120;
constexpr size_t kNeverRanScan = 4000;

const Regex& leading_cd_re() {
  static const Regex re(R"(^cd\s+\S+\s*(?:&&|;)\s*)");
  return re;
}

const Regex& pipe_or_redirect_re() {
  static const Regex re(R"(\s*[|><])");
  return re;
}

const Regex& env_assign_re() {
  static const Regex re(R"(^\w+=)");
  return re;
}

const Regex& oneoff_stdin_re() {
  static const Regex re(R"(^(?:python[0-9.]*|bash|sh|zsh|node|ruby|perl|cat|tee)(?:\s+-)?$)");
  return re;
}

// Output of a failed run that never got to run a test: wrong path, option or collection error.
const Regex& never_ran_re() {
  static const Regex re(
      R"((no tests ran|not found in any of \[|collected 0 items[^\n]*error|error: unrecognized arguments|usage: pytest|ERROR: file or directory not found|errors? during collection))",
      Regex::kIgnoreCase);
  return re;
}

// What a command runs, without the changes of directory before it and the pipes after it.
std::string command_head(std::string_view cmd) {
  const std::string whole = text::strip(cmd);
  std::vector<std::string> lines = text::split(whole, "\n");
  size_t drop = 0;
  while (drop < lines.size() && text::strip(lines[drop]).starts_with("cd ")) ++drop;
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(drop));
  std::string rest = text::strip(text::join(lines, "\n"));
  if (rest.empty()) rest = whole;
  rest = leading_cd_re().sub(rest, "", 1);
  if (const auto m = pipe_or_redirect_re().search(rest)) rest.resize(m->start());
  return text::strip(rest);
}

bool is_prefix_token(const std::string& tok) {
  static const std::set<std::string> kPrefixes = {"python", "python3", "-m", "sudo", "env"};
  return kPrefixes.contains(tok) || env_assign_re().search(tok).has_value();
}

std::string base_name(const std::string& tok) {
  const size_t slash = tok.rfind('/');
  return slash == std::string::npos ? tok : tok.substr(slash + 1);
}

// The test runner a token names, if any ("py.test" is pytest).
std::optional<std::string> runner_of(const std::string& base) {
  if (base == "py.test") return "pytest";
  if (std::find(_TEST_RUNNERS.begin(), _TEST_RUNNERS.end(), base) != _TEST_RUNNERS.end()) {
    return base;
  }
  return std::nullopt;
}

// A test path without its selector ("file.py::Class::test") and trailing slashes.
std::string test_path(const std::string& tok) {
  return text::rstrip_chars(tok.substr(0, tok.find("::")), "/");
}

std::string command_sig(const std::vector<std::string>& tokens) {
  const std::string joined = text::join(tokens, " ");
  if (text::length(joined) <= kSigPlainMax) return "cmd:" + joined;
  return "cmd:" + text::head(joined, kSigHashedHead) + "~" + digest::md5_hex(joined).substr(0, 8);
}

// A failed run whose output shows that no test ran at all.
bool never_ran(const Json& e) {
  const Json& ok = json::get(e, "ok");
  if (!(ok.is_boolean() && !ok.get<bool>())) return false;
  const std::string output = digest_util::first_set_text(e, {"result", "obs"});
  return never_ran_re().search(text::head(output, kNeverRanScan)).has_value();
}

// Whether a run counts towards the flips: a finished test run or command with a command text.
bool counted(const Json& e) {
  const Json& ev = json::get(e, "ev");
  if (ev != "test_run" && ev != "command") return false;
  if (json::get(e, "ok").is_null()) return false;
  const Json& cmd = json::get(e, "cmd");
  if (!json::is_set(cmd)) return false;
  if (_oneoff_stdin(json::to_text(cmd))) return false;
  return !never_ran(e);
}

// One repeated run's latest counted outcome; the texts point into the journal's records.
struct LastRun {
  bool ok;
  const Json* at;
  const Json* step;
};

// Walks counted runs in order and records each change of outcome of a run signature. A copy
// goes on where the original stopped, as long as the records it walked are alive.
class FlipWalk {
 public:
  void add(const Json& e, const std::string& sig) {
    const bool ok = json::is_set(json::get(e, "ok"));
    const Json& at = json::get(e, "at");
    const Json& step = json::get(e, "step");
    const auto [prev, added] = series_.try_emplace(sig, LastRun{ok, &at, &step});
    if (!added && prev->second.ok != ok) {
      flips_.push_back(std::make_shared<const Json>(Json{{"at", at},
                                                         {"cmd", sig},
                                                         {"from", prev->second.ok ? "pass" : "fail"},
                                                         {"to", ok ? "pass" : "fail"},
                                                         {"since", *prev->second.at},
                                                         {"step", step},
                                                         {"since_step", *prev->second.step}}));
    }
    prev->second = LastRun{ok, &at, &step};
  }
  // The last `limit` flips (0: all, -k: all but the first k).
  std::vector<Json> last(int64_t limit) const {
    std::vector<Json> out;
    for (const auto& flip : digest_util::last_n(flips_, limit)) out.push_back(*flip);
    return out;
  }

 private:
  std::unordered_map<std::string, LastRun> series_;
  std::vector<std::shared_ptr<const Json>> flips_;
};

// What the flips need of one durable test run or command: its signature (none when it does not
// count) and its lower-cased fields for the file filter.
struct Run {
  EventPtr event;
  std::optional<std::string> sig;
  std::string path, cmd, symbol;
};
using RunPtr = std::shared_ptr<const Run>;

// The runs of a journal snapshot and the walk over all of them, derived once per snapshot.
struct RunFacts {
  size_t durable = 0;  // durable events of the snapshot the runs were taken from
  std::vector<RunPtr> runs;
  FlipWalk walk;
  Json coverage;
};

std::string lowered(const Json& e, std::string_view key) {
  const Json& v = json::get(e, key);
  return v.is_string() ? text::lower(v.get_ref<const std::string&>()) : std::string();
}

RunPtr run_of(const EventPtr& e) {
  auto run = std::make_shared<Run>(Run{e, std::nullopt, lowered(*e, "path"), lowered(*e, "cmd"),
                                       lowered(*e, "symbol")});
  if (counted(*e)) run->sig = norm_run_sig(json::to_text(json::get(*e, "cmd")));
  return run;
}

bool is_run(const Json& e) {
  const Json& ev = json::get(e, "ev");
  return ev == "test_run" || ev == "command";
}

// The walk over the last kWholeJournal runs that `keep` lets through.
template <typename Keep>
FlipWalk walk(const std::vector<RunPtr>& runs, Keep keep) {
  std::vector<const Run*> kept;
  for (const RunPtr& run : runs) {
    if (keep(*run)) kept.push_back(run.get());
  }
  FlipWalk flips;
  for (const Run* run : digest_util::last_n(kept, digest_util::kWholeJournal)) {
    if (run->sig) flips.add(*run->event, *run->sig);
  }
  return flips;
}

// Runs derived afresh, except those of records the snapshot before had too.
std::shared_ptr<const RunFacts> rebuild(const ParsedLedger& ledger, const std::string& mem_dir,
                                        const RunFacts* before) {
  std::unordered_map<const Json*, RunPtr> known;
  if (before) {
    known.reserve(before->runs.size());
    for (const RunPtr& run : before->runs) known.emplace(run->event.get(), run);
  }
  QueryResult loaded =
      query_snapshot(ledger, mem_dir, {.kind = Json::array({"test_run", "command"}), .limit = 0});
  auto facts = std::make_shared<RunFacts>();
  facts->durable = ledger.durable.size();
  facts->runs.reserve(loaded.events.size());
  for (const EventPtr& e : loaded.events) {
    const auto hit = known.find(e.get());
    facts->runs.push_back(hit != known.end() ? hit->second : run_of(e));
  }
  facts->walk = walk(facts->runs, [](const Run&) { return true; });
  facts->coverage = std::move(loaded.coverage);
  return facts;
}

// A snapshot that only added events: the runs among them join, and the walk goes on.
std::shared_ptr<const RunFacts> extend(const ParsedLedger& ledger, const RunFacts& before) {
  auto facts = std::make_shared<RunFacts>(before);
  facts->durable = ledger.durable.size();
  for (size_t i = before.durable; i < ledger.durable.size(); ++i) {
    const EventPtr& e = ledger.durable[i];
    if (!is_run(*e)) continue;
    facts->runs.push_back(run_of(e));
    if (facts->runs.back()->sig) facts->walk.add(*e, *facts->runs.back()->sig);
  }
  facts->coverage = ledger.coverage;
  return facts;
}

std::shared_ptr<const RunFacts> run_facts(const std::string& mem_dir) {
  static SnapshotMemo<RunFacts> memo;
  const std::string lpath = ledger_path(mem_dir);
  return memo.get(lpath, _parsed_ledger(lpath),
                  [&mem_dir](const ParsedLedger& now, const ParsedLedger* then, const RunFacts* before) {
                    // Past the walk's window the oldest runs fall out of it: walk afresh.
                    const bool grew = then && before && grown_from(now.durable, then->durable) &&
                                      json::is_set(json::get(now.coverage, "n")) &&
                                      now.durable.size() <= static_cast<size_t>(digest_util::kWholeJournal);
                    return grew ? extend(now, *before) : rebuild(now, mem_dir, before);
                  });
}

std::string flip_time(const Json& v, const char* none) {
  const std::string t = json::is_set(v) ? text::head(json::to_text(v), 16) : none;
  return text::replace_all(t, "T", " ");
}

}  // namespace

std::string norm_run_sig(std::string_view cmd) {
  const std::vector<std::string> tokens = text::split_ws(command_head(cmd));
  std::optional<std::string> runner;
  std::vector<std::string> paths;
  size_t i = 0;
  while (i < tokens.size()) {
    const std::string& tok = tokens[i];
    if (!runner) {
      if (is_prefix_token(tok)) {
        ++i;
        continue;
      }
      const std::string base = base_name(tok);
      if ((runner = runner_of(base))) {
        ++i;
      } else if ((base == "go" || base == "cargo") && i + 1 < tokens.size() &&
                 tokens[i + 1] == "test") {
        runner = base + " test";
        i += 2;
      } else {
        ++i;  // a word before the runner, such as a package-runner prefix
      }
      continue;
    }
    if (tok.starts_with("-")) {
      i += (tok == "-k" || tok == "-p") ? 2 : 1;  // these two take a value
      continue;
    }
    if (tok.find('/') != std::string::npos || tok.ends_with(".py")) paths.push_back(test_path(tok));
    ++i;
  }
  if (!runner) return command_sig(tokens);
  const std::set<std::string> distinct(paths.begin(), paths.end());
  return "test:" + *runner + "|" + text::join(std::vector<std::string>(distinct.begin(), distinct.end()), ",");
}

bool _oneoff_stdin(std::string_view cmd) {
  return oneoff_stdin_re().match(command_head(cmd)).has_value();
}

std::vector<Json> flips_over_events(const EventList& events) {
  FlipWalk flips;
  for (const EventPtr& e : events) {
    if (counted(*e)) flips.add(*e, norm_run_sig(json::to_text(json::get(*e, "cmd"))));
  }
  return flips.last(0);
}

FlipsResult flips(const std::string& mem_dir, const Json& file, int64_t limit) {
  const std::shared_ptr<const RunFacts> facts = run_facts(mem_dir);
  if (!json::is_set(file)) return {facts->walk.last(limit), facts->coverage};
  const FileFilter matches(mem_dir, file);
  const FlipWalk found = walk(facts->runs, [&matches](const Run& run) {
    return matches.matches(run.path, run.cmd, run.symbol);
  });
  return {found.last(limit), facts->coverage};
}

std::string render_flips(const std::vector<Json>& transitions, const Json& coverage) {
  if (transitions.empty()) {
    return "(no outcome transitions in captured activity " +
           json::to_text(json::get(coverage, "observed_from")) + " → " +
           json::to_text(json::get(coverage, "observed_to")) +
           " — capture may have gaps, so this is 'none seen', not 'none happened')";
  }
  std::vector<std::string> lines{"## Outcome transitions (exact — when things broke or got fixed)"};
  for (const Json& r : transitions) {
    const std::string to = json::to_text(json::get(r, "to"));
    lines.push_back("· [" + flip_time(json::get(r, "at"), "") + "] " +
                    (to == "fail" ? "BROKE" : "FIXED") + ": `" +
                    json::to_text(json::get(r, "cmd")) + "` (" +
                    json::to_text(json::get(r, "from")) + " → " + to +
                    "; previous state since " + flip_time(json::get(r, "since"), "?") + ")");
  }
  return text::join(lines, "\n");
}

}  // namespace talvoreen::event_journal
