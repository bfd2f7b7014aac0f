// The retrieval, journal-evidence and file-at ops: golden replies over the real daemon's socket,
// with the stand-in model server where a model is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "server/daemon_process.hpp"
#include "server/daemon_route.hpp"
#include "common/errors.hpp"
#include "journal/event_journal.hpp"
#include "journal/event_search.hpp"
#include "store/embedding_shelf.hpp"
#include "server/ops_journal.hpp"
#include "server/ops_retrieval.hpp"
#include "provenance/git_repo.hpp"

namespace talvoreen::daemon {
namespace {

using test_support::DaemonTest;
using test_support::eventually;
using test_support::keys_of;
using test_support::request;
using test_support::round_trip;
using Keys = std::vector<std::string>;

const char* const kOffline = "{\"error\": \"models-offline\", \"unavailable\": true, \"block\": \"\"}\n";
const char* const kStepsError = "steps must be 'a-b' or a single step number";

Json ev(const std::string& kind, int step, Json fields) {
  Json e{{"ev", kind}, {"at", "2026-01-01T10:" + std::string(step < 10 ? "0" : "") +
                                  std::to_string(step) + ":00"},
         {"tool", "Edit"}, {"ok", true}, {"tid", "t" + std::to_string(step)}, {"step", step}};
  for (const auto& [k, v] : fields.items()) e[k] = v;
  return e;
}

// A project folder whose journal holds steps 1 to 30, stored in its lines: app.py created at step 1 and edited at step 3,
// a test run failing at step 5 and passing at step 10, commands elsewhere.
class OpsDaemonTest : public DaemonTest {
 protected:
  OpsDaemonTest() { files::make_dirs(mem_dir()); }

  std::string mem_dir() const { return project_ + "/.talvoreen/memory"; }

  void write_journal() const {
    std::ofstream out(mem_dir() + "/ledger.jsonl");
    for (int s = 1; s <= 30; ++s) {
      Json e;
      if (s == 1) {
        e = ev("file_create", s, {{"path", "src/app.py"}, {"new", "a = 1\nb = 2\n"}});
      } else if (s == 3) {
        e = ev("file_edit", s, {{"path", "src/app.py"}, {"old", "b = 2"}, {"new", "b = 3"}});
      } else if (s == 5 || s == 10) {
        e = ev("test_run", s, {{"cmd", "pytest tests/test_app.py"}, {"ok", s == 10}});
        e["tool"] = "Bash";
      } else {
        e = ev("command", s, {{"cmd", "echo step" + std::to_string(s)}});
        e["tool"] = "Bash";
      }
      out << json::render(e) << "\n";
    }
  }

  Json call(Json req) {
    req["root"] = project_;
    return request(sock_, req);
  }
  // Whether every event of the journal has its vector in the journal's index.
  bool journal_indexed() const {
    std::set<std::string> wanted, have;
    for (const auto& e : event_journal::_parsed_ledger(mem_dir() + "/ledger.jsonl")->all) {
      if (!event_search::_event_text(*e).empty()) wanted.insert(event_search::_sig(*e));
    }
    std::ifstream in(event_search::index_path(mem_dir()));
    for (std::string line; std::getline(in, line);) {
      if (const auto v = json::parse(line); v && v->is_object() && json::get(*v, "sig").is_string()) {
        have.insert((*v)["sig"].get<std::string>());
      }
    }
    return !wanted.empty() && std::includes(have.begin(), have.end(), wanted.begin(), wanted.end());
  }
  // Stores the one fact the retrieval tests look for: the API server's port, 8123.
  Json upsert_port_fact() {
    return call({{"op", "upsert"},
                 {"entry", {{"id", "e1"}, {"text", "The API server listens on port 8123"},
                            {"type", "semantic"}, {"created_at", "2026-01-01T00:00:00+00:00"},
                            {"valid_from", "2026-01-01T00:00:00+00:00"}}}});
  }
  std::vector<int64_t> steps_of(const Json& reply) {
    std::vector<int64_t> out;
    for (const Json& e : reply["events"]) out.push_back(e["step"].get<int64_t>());
    return out;
  }

  const std::string project_ = tmp_.path("proj");
};

std::vector<int64_t> range(int64_t a, int64_t b) {
  std::vector<int64_t> out;
  for (int64_t s = a; s <= b; ++s) out.push_back(s);
  return out;
}

// ---- retrieve, ask, upsert --------------------------------------------------------------------

TEST_F(OpsDaemonTest, RetrieveIsOfflineAtOnceWhileTheEmbedderLoadsThenAnswersTheBlock) {
  auto d = start(with_models());
  const std::string line = json::render(Json{{"op", "retrieve"}, {"root", project_},
                                             {"query", "which port"}, {"budget", "lots"}}) + "\n";
  EXPECT_EQ(round_trip(sock_, line), kOffline) << "no wait, even with a bad budget";

  ASSERT_EQ(upsert_port_fact(), (Json{{"ok", true}}));
  Json reply;
  ASSERT_TRUE(eventually([&] {
    reply = call({{"op", "retrieve"}, {"query", "which port does the API server listen on"},
                 {"budget", 4000.9}});
    return !reply.contains("error");
  }, 30.0)) << reply.dump() << d->log();
  EXPECT_EQ(keys_of(reply), Keys{"block"});
  EXPECT_NE(reply["block"].get<std::string>().find("port 8123"), std::string::npos) << reply;
  EXPECT_EQ(keys_of(call({{"op", "retrieve"}, {"query", "port"}, {"budget", "4000"}})), Keys{"block"});
  const Json bad = call({{"op", "retrieve"}, {"query", "port"}, {"budget", "lots"}});
  EXPECT_EQ(keys_of(bad), Keys{"error"});
}

// Memory is there while an embedder that was up starts again: a retrieval then answers the block
// chosen without ranking by meaning, not that the models are offline (which the prompt hook would
// take for a memory that is unavailable).
// A search too answers then, ranking by words.
TEST_F(OpsDaemonTest, RetrieveAnswersTheBlockWhileTheEmbedderStartsAgain) {
  process::EnvOverrides env = with_models();
  env.emplace_back("STANDIN_LOAD_DELAY_MS", "5000");  // each start of a server takes 5 s
  auto d = start(env);
  ASSERT_EQ(upsert_port_fact(), (Json{{"ok", true}}));
  const Json ask = {{"op", "retrieve"}, {"query", "which port does the API server listen on"}};
  Json reply;
  ASSERT_TRUE(eventually([&] {
    reply = call(ask);
    return !reply.contains("error");
  }, 60.0)) << reply.dump() << d->log();
  for (const pid_t pid : test_support::children_of(d->pid())) {
    if (files::read_all("/proc/" + std::to_string(pid) + "/cmdline").data.find("--embeddings") != std::string::npos) {
      ::kill(pid, SIGKILL);
    }
  }
  ASSERT_TRUE(eventually([&] { return !call({{"op", "ping"}}).value("embedder", true); }, 60.0)) << d->log();
  reply = call(ask);
  EXPECT_EQ(keys_of(reply), Keys{"block"}) << reply;
  EXPECT_NE(reply.value("block", "").find("port 8123"), std::string::npos) << reply;
  const Json found = call({{"op", "search"}, {"query", "API server port"}});
  ASSERT_EQ(keys_of(found), Keys{"entries"}) << found;
  ASSERT_FALSE(found["entries"].empty()) << found;
  EXPECT_NE(found["entries"][0].value("text", "").find("port 8123"), std::string::npos) << found;
}

// A budget at the end of the integer range once wrapped the block's length to a negative one: an
// empty block came back while uses were still recorded for the entries never shown. Any budget
// beyond what can be shown now answers what the largest shown block is.
TEST_F(OpsDaemonTest, BudgetsBeyondWhatCanBeShownAnswerTheWholeBlock) {
  write_journal();
  auto d = start([this] {
    process::EnvOverrides env = with_models();
    env.emplace_back("TALVOREEN_EVENT_RECALL", "1");
    return env;
  }());
  ASSERT_EQ(call({{"op", "upsert"},
                 {"entry", {{"id", "e1"}, {"text", "pytest runs the tests in tests/"},
                            {"type", "semantic"}, {"created_at", "2026-01-01T00:00:00+00:00"},
                            {"valid_from", "2026-01-01T00:00:00+00:00"}}}}),
            (Json{{"ok", true}}));
  const auto retrieve = [&](const Json& budget) {
    return call({{"op", "retrieve"}, {"query", "how does pytest run the tests"}, {"budget", budget}});
  };
  // The events near the query by meaning come once the journal's vectors are made, a part in each
  // retrieval's time for its models; the block is whole once every event has its vector.
  Json whole;
  ASSERT_TRUE(eventually([&] {
    whole = retrieve(1'000'000'000);
    return !whole.contains("error") && journal_indexed();
  }, 240.0)) << whole.dump() << d->log();
  ASSERT_TRUE(eventually([&] {
    whole = retrieve(1'000'000'000);
    const std::string block = json::get(whole, "block").is_string() ? whole["block"].get<std::string>() : "";
    return block.find("pytest runs the tests") != std::string::npos &&
           block.find("## Relevant recorded activity") != std::string::npos;
  }, 240.0)) << whole.dump();
  // A budget beyond what can be shown answers what a billion does. Each is held against a
  // retrieval with that budget next to it: a query that a loaded machine leaves without its vector
  // answers the block chosen without ranking, and the two are asked again.
  const auto same_as_a_billion = [&](const Json& budget) {
    Json got, near;
    const bool same = eventually([&] {
      near = retrieve(1'000'000'000);
      got = retrieve(budget);
      return got == near && json::get(got, "block").is_string();
    }, 240.0);
    EXPECT_TRUE(same) << budget.dump() << ": " << got.dump() << "\nbeside: " << near.dump();
  };
  for (const Json& budget : {Json(std::numeric_limits<int64_t>::max()), Json(1e300),
                             Json("99999999999999999999")}) {
    same_as_a_billion(budget);
  }
  const auto same_as_below = [&] {
    return retrieve(std::numeric_limits<int64_t>::min()) == retrieve(-1'000'000'000);
  };
  EXPECT_TRUE(eventually(same_as_below, 240.0));

  // The reader's context is built with the budget too, times the resonance factor: the same
  // answer for a budget far beyond what can be shown.
  const Json asked = call({{"op", "ask"}, {"question", "why did tests/test_app.py break"},
                           {"budget", 1'000'000'000}});
  EXPECT_EQ(keys_of(asked), (Keys{"error", "hint"})) << asked;
  for (const Json& budget : {Json(600'000'000'000'000'000), Json(std::numeric_limits<int64_t>::max())}) {
    EXPECT_EQ(call({{"op", "ask"}, {"question", "why did tests/test_app.py break"},
                    {"budget", budget}}),
              asked)
        << budget.dump();
  }
}

TEST_F(OpsDaemonTest, AskOverEmptyMemoryTellsSo) {
  auto d = start();
  EXPECT_EQ(call({{"op", "ask"}, {"question", "what port?"}, {"__cancel__", true}}),
            (Json{{"error", "no-context"}, {"hint", "memory is empty for this project"}}));
}

// Sockets in the ESTABLISHED state whose own port is `port`: the server ends of the
// connections open to a loopback server.
int established_on(int port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state;
      row >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "01") continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

TEST_F(OpsDaemonTest, AClientHangingUpDuringAsksAnswerAbortsTheReadersCompletion) {
  // The reader's first answer would take two minutes, within its time limit: only an abort ends
  // the daemon's connection to it before that.
  const std::string reader = tmp_.path("reader.gguf");
  ASSERT_TRUE(talvoreen::testing::write_standin_model(
      reader, Json{{"rules", Json::array({{{"match", "."}, {"field", "any"}, {"times", 1},
                                           {"delay_ms", 120000}, {"reply", "late"}}})},
                   {"default", "It listens on port 8123."}}));
  const std::string standin_log = tmp_.path("standin.jsonl");
  auto env = with_models();
  env.emplace_back("TALVOREEN_READER_GGUF", reader);
  env.emplace_back("STANDIN_LOG", standin_log);
  auto d = start(env);
  ASSERT_EQ(upsert_port_fact(), (Json{{"ok", true}}));
  ASSERT_TRUE(eventually([&] {
    return !call({{"op", "retrieve"}, {"query", "which port"}}).contains("error");
  }, 60.0)) << d->log();

  const auto completions = [&] {
    int n = 0;
    for (const Json& e : model_runtime::test_support::log_events(standin_log, "request"))
      n += e["path"] == "/v1/chat/completions" ? 1 : 0;
    return n;
  };
  const auto reader_port = [&] {
    for (const Json& e : model_runtime::test_support::log_events(standin_log, "start")) {
      const auto argv = e["argv"].get<std::vector<std::string>>();
      const auto p = std::find(argv.begin(), argv.end(), "--port");
      if (std::find(argv.begin(), argv.end(), reader) != argv.end() && p != argv.end() &&
          p + 1 != argv.end()) {
        return std::stoi(*(p + 1));
      }
    }
    return 0;
  };
  int port = 0;
  {
    ipc::Socket client = ipc::connect(sock_, 10.0);
    client.send_all(json::render(Json{{"op", "ask"}, {"root", project_},
                                      {"question", "which port does the API server use?"}}) + "\n");
    ASSERT_TRUE(eventually([&] { return completions() == 1; }, 60.0)) << d->log();
    port = reader_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(eventually([&] { return established_on(port) == 1; }, 60.0));
  }  // the client hangs up
  EXPECT_TRUE(eventually([&] { return established_on(port) == 0; }, 60.0))
      << "the daemon still waits for the reader's answer";

  // The reader stays up and answers the next question.
  const Json next = call({{"op", "ask"}, {"question", "which port does the API server use?"}});
  EXPECT_EQ(next["answer"], "It listens on port 8123.") << next;
}

TEST_F(OpsDaemonTest, UpsertAppendsTheEntryUnchanged) {
  auto d = start();
  // The line appended is the request's own: without one, nothing is written.
  EXPECT_EQ(round_trip(sock_, json::render(Json{{"op", "upsert"}, {"root", project_}}) + "\n"),
            "{\"error\": \"\\\"entry\\\" is required\"}\n");
  EXPECT_EQ(call({{"op", "upsert"}, {"entry", {{"text", "caf\u00e9"}, {"z", 1}, {"a", nullptr}}}}),
            (Json{{"ok", true}}));
  for (const Json& bad : {Json::array({1}), Json(nullptr), Json("x"), Json(3)}) {
    const Json reply = call({{"op", "upsert"}, {"entry", bad}});
    EXPECT_EQ(keys_of(reply), Keys{"error"}) << bad.dump();
  }
  EXPECT_EQ(files::read_all(mem_dir() + "/memory.jsonl").data,
            "{\"text\": \"caf\u00e9\", \"z\": 1, \"a\": null}\n");

  // Only below an existing project folder: no memory folder appears anywhere else.
  for (const Json& root : {Json("relative"), Json(tmp_.path("missing")), Json(nullptr)}) {
    const Json reply = request(sock_, {{"op", "upsert"}, {"root", root}, {"entry", {{"a", 1}}}});
    EXPECT_EQ(keys_of(reply), Keys{"error"}) << root.dump();
  }
  EXPECT_FALSE(files::exists(tmp_.path("missing")));
}

// A salience that is no finite number, sent through upsert as text or as a bare literal, is
// stored as sent and read as absent: search and retrieve put the entries of the best salience
// first, with finite scores, on both sides of the size where the ranking takes whole arrays.
TEST_F(OpsDaemonTest, NonFiniteSaliencesAreStoredAsSentAndRankAsAbsent) {
  auto d = start(with_models());
  // Short words only, so that no query token brings in the lexical supplement.
  const std::string text = "fox owl cat";
  const std::vector<std::string> odd = {"\"nan\"", "NaN", "\"inf\"", "Infinity", "-Infinity"};
  for (const int n : {100, 300}) {
    SCOPED_TRACE(n);
    const std::string root = tmp_.path("proj" + std::to_string(n));
    files::make_dirs(root);
    std::vector<std::string> high, odd_ids, low;
    for (int i = 0; i < n; ++i) {
      const std::string id = (i < 10 ? "e00" : i < 100 ? "e0" : "e") + std::to_string(i);
      std::string sal = i < 2 ? "0.1" : "0.9";
      if (i >= 2 && i - 2 < static_cast<int>(odd.size())) sal = odd[static_cast<size_t>(i - 2)];
      (i < 2 ? low : sal == "0.9" ? high : odd_ids).push_back(id);
      const Json entry{{"id", id}, {"text", text}, {"type", "semantic"},
                       {"created_at", "2026-01-01T00:00:00+00:00"},
                       {"valid_from", "2026-01-01T00:00:00+00:00"}, {"salience", "@"}};
      std::string line = json::render(Json{{"op", "upsert"}, {"root", root}, {"entry", entry}});
      line.replace(line.find("\"@\""), 3, sal);
      ASSERT_EQ(round_trip(sock_, line + "\n"), "{\"ok\": true}\n") << line;
    }
    const std::string log = files::read_all(root + "/.talvoreen/memory/memory.jsonl").data;
    for (const std::string& sal : odd) {
      EXPECT_NE(log.find("\"salience\": " + sal + "}"), std::string::npos) << sal;
    }

    const auto search = [&](int limit) {
      return request(sock_, {{"op", "search"}, {"root", root}, {"query", text}, {"limit", limit}});
    };
    // Entries with a vector and without one rank apart: the order is taken once every entry has
    // its vector (a part is made in each search's time for its models).
    Json found;
    ASSERT_TRUE(eventually([&] {
      found = search(3);
      const auto stored = embedding_shelf::_load_embed_cache(root + "/.talvoreen/memory");
      return !found.contains("error") && stored && stored->size() == static_cast<size_t>(n);
    }, 60.0)) << found.dump() << d->log();
    found = search(3);
    const auto ids = [](const Json& entries) {
      std::vector<std::string> out;
      for (const Json& e : entries) out.push_back(e["id"]);
      return out;
    };
    EXPECT_EQ(ids(found["entries"]), std::vector<std::string>(high.begin(), high.begin() + 3));

    const std::string raw = round_trip(
        sock_, json::render(Json{{"op", "search"}, {"root", root}, {"query", text}, {"limit", n}}) + "\n");
    const Json all = json::parse(raw).value_or(nullptr);
    std::vector<std::string> want = high;
    want.insert(want.end(), odd_ids.begin(), odd_ids.end());
    want.insert(want.end(), low.begin(), low.end());
    ASSERT_TRUE(all.is_object()) << raw;
    EXPECT_EQ(ids(all["entries"]), want);
    for (const Json& e : all["entries"]) {
      EXPECT_TRUE(e["score"].is_number() && std::isfinite(e["score"].get<double>())) << e.dump();
    }
    // The odd entries score as an entry without a salience, 0.5, would.
    EXPECT_EQ(all["entries"][high.size()]["score"], all["entries"][high.size() + odd_ids.size() - 1]["score"]);

    const std::string block =
        request(sock_, {{"op", "retrieve"}, {"root", root}, {"query", text}})["block"];
    std::vector<std::string> shown;
    for (size_t at = block.find("[m:"); at != std::string::npos; at = block.find("[m:", at + 1)) {
      shown.push_back(block.substr(at + 3, block.find(']', at) - at - 3));
    }
    ASSERT_GE(shown.size(), 3u) << block;
    EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 3),
              std::vector<std::string>(high.begin(), high.begin() + 3)) << block;
    for (const std::string& id : shown) {
      EXPECT_NE(std::find(high.begin(), high.end(), id), high.end()) << id << "\n" << block;
    }
  }
}

// ---- events -------------------------------------------------------------------------------------

TEST_F(OpsDaemonTest, StepWindowsReadEveryFormOfTheirRange) {
  write_journal();
  auto d = start();
  const std::vector<std::pair<Json, std::vector<int64_t>>> cases{
      {"12", {12}}, {12, {12}}, {"007", {7}}, {"9-4", range(4, 9)}, {" 4 - 9 ", range(4, 9)},
      {"3-40", range(3, 27)}, {"40-3", range(3, 27)}, {"29-31", range(29, 30)},
  };
  for (const auto& [steps, want] : cases) {
    const Json reply = call({{"op", "events"}, {"steps", steps}, {"flips", true}});
    EXPECT_EQ(keys_of(reply), (Keys{"events", "block"})) << steps.dump();
    EXPECT_EQ(steps_of(reply), want) << steps.dump();
  }
  for (const Json& bad : {Json(""), Json("abc"), Json("3-"), Json("-3"), Json("3,5"),
                          Json("3-5-7"), Json(7.5), Json(true), Json(100.0),
                          Json("99999999999999999999")}) {
    EXPECT_EQ(call({{"op", "events"}, {"steps", bad}}), (Json{{"error", kStepsError}}))
        << bad.dump();
  }
  // A null "steps" is no step window: the listing answers.
  EXPECT_EQ(keys_of(call({{"op", "events"}, {"steps", nullptr}})),
            (Keys{"events", "coverage", "block"}));
}

// Step numbers at the end of the integer range: the window once stepped past the largest step
// and never ended, eating memory; it is counted now.
TEST_F(OpsDaemonTest, StepWindowsAtTheEndOfTheIntegerRangeEnd) {
  write_journal();
  auto d = start();
  const std::vector<std::pair<Json, std::vector<int64_t>>> cases{
      {"9223372036854775807", {}},
      {9223372036854775807LL, {}},
      {"9223372036854775800-9223372036854775807", {}},
      {"9223372036854775807-9223372036854775800", {}},
      {"30-9223372036854775807", {30}},
      {"0-9223372036854775807", range(1, 24)},
  };
  for (const auto& [steps, want] : cases) {
    const Json reply = call({{"op", "events"}, {"steps", steps}});
    EXPECT_EQ(keys_of(reply), (Keys{"events", "block"})) << steps.dump();
    EXPECT_EQ(steps_of(reply), want) << steps.dump();
  }
}

// Limits anywhere in (or beyond) the integer range answer as the same count would over a journal
// of any length: a negative one drops that many from the front, so the most negative drops all.
// INT64_MIN once wrapped around to "keep everything".
TEST_F(OpsDaemonTest, ExtremeLimitsAnswerAsTheirSign) {
  write_journal();
  auto d = start();
  const Json most_negative = std::numeric_limits<int64_t>::min();
  const Json most_positive = std::numeric_limits<int64_t>::max();
  struct Case {
    Json req;
    std::string list;
    size_t n;
  };
  const std::vector<Case> cases{
      {{{"limit", most_negative}}, "events", 0},
      {{{"limit", "-99999999999999999999999"}}, "events", 0},
      {{{"limit", -1e300}}, "events", 0},
      {{{"limit", -28}}, "events", 2},
      {{{"limit", most_positive}}, "events", 30},
      {{{"limit", 1e300}}, "events", 30},
      {{{"limit", "99999999999999999999999"}}, "events", 30},
      {{{"kind", "command"}, {"limit", most_negative}}, "events", 0},
      {{{"kind", "command"}, {"limit", most_positive}}, "events", 26},
      {{{"flips", true}, {"limit", most_negative}}, "flips", 0},
      {{{"flips", true}, {"limit", most_positive}}, "flips", 1},
      {{{"query", "echo"}, {"limit", most_negative}}, "events", 0},
      {{{"query", "echo"}, {"limit", most_positive}}, "events", 26},
  };
  for (const Case& c : cases) {
    Json req = c.req;
    req["op"] = "events";
    const Json reply = call(req);
    ASSERT_TRUE(reply.contains(c.list)) << req.dump() << " -> " << reply.dump();
    EXPECT_EQ(reply[c.list].size(), c.n) << req.dump();
  }
  for (const Json& bad : {Json(std::nan("")), Json(INFINITY), Json("-inf")}) {
    EXPECT_EQ(keys_of(call({{"op", "events"}, {"limit", bad}})), Keys{"error"}) << bad.dump();
  }
}

TEST_F(OpsDaemonTest, TheFirstViewWhoseFieldsAreSetAnswers) {
  write_journal();
  auto d = start();
  const Keys block{"block"};
  const Keys listing{"events", "coverage", "block"};
  struct Case {
    Json req;
    Keys keys;
    std::string block_start;
  };
  const std::vector<Case> cases{
      {{{"story", true}, {"net", true}}, block, ""},
      {{{"story", "false"}}, block, ""},
      {{{"net", true}}, block, "## Net result"},
      {{{"resonant", true}, {"connected", true}, {"query", "app.py"}}, block, ""},
      {{{"connected", true}, {"query", "app.py"}}, block, "## Trajectory window"},
      {{{"first_seen", true}, {"query", "pytest"}}, block, "## First evidence"},
      {{{"first_seen", true}}, listing, "## Activity record"},
      {{{"first_seen", true}, {"query", ""}}, listing, "## Activity record"},
      {{{"story", false}, {"net", 0}, {"flips", ""}}, listing, "## Activity record"},
      {{{"flips", true}}, {"flips", "coverage", "block"}, "## Outcome transitions"},
      {{{"flips", true}, {"query", "why did tests/test_app.py break"}},
       {"flips", "coverage", "block"}, "CAUSAL EVIDENCE"},
      {{{"query", "pytest"}}, listing, "## Relevant recorded activity"},
  };
  for (const Case& c : cases) {
    Json req = c.req;
    req["op"] = "events";
    const Json reply = call(req);
    EXPECT_EQ(keys_of(reply), c.keys) << req.dump() << " -> " << reply.dump();
    const std::string text = reply.value("block", "");
    EXPECT_FALSE(text.empty()) << req.dump();
    EXPECT_TRUE(text.starts_with(c.block_start)) << req.dump() << " -> " << text;
  }
  const Json flips = call({{"op", "events"}, {"flips", true}, {"query", "why did it break"}});
  EXPECT_EQ(flips["flips"].size(), 1u) << flips;
  EXPECT_NE(flips["block"].get<std::string>().find("\n\n## Outcome transitions"), std::string::npos);
}

TEST_F(OpsDaemonTest, LimitsConvertOnlyOnTheRoadThatUsesThem) {
  write_journal();
  auto d = start();
  EXPECT_EQ(call({{"op", "events"}, {"query", "echo"}, {"limit", 3}})["events"].size(), 3u);
  EXPECT_EQ(call({{"op", "events"}, {"limit", " 4 "}})["events"].size(), 4u);
  EXPECT_EQ(call({{"op", "events"}})["events"].size(), 30u);
  EXPECT_EQ(keys_of(call({{"op", "events"}, {"flips", true}, {"limit", "five"}})), Keys{"error"});
  EXPECT_EQ(keys_of(call({{"op", "events"}, {"story", true}, {"limit", "five"}})), Keys{"block"});
  const Json listed = call({{"op", "events"}, {"kind", "test_run"}, {"ok", false}});
  EXPECT_EQ(steps_of(listed), std::vector<int64_t>{5});
}

TEST_F(OpsDaemonTest, AProjectWithoutAJournalAnswersEmptyViews) {
  auto d = start();
  const Json none{{"n", 0}};
  EXPECT_EQ(call({{"op", "events"}, {"story", true}}), (Json{{"block", "(no recorded story)"}}));
  EXPECT_EQ(call({{"op", "events"}, {"net", true}}), (Json{{"block", "(no recorded file changes)"}}));
  EXPECT_EQ(call({{"op", "events"}, {"resonant", 1}, {"query", "q"}}),
            (Json{{"block", "(empty record)"}}));
  EXPECT_EQ(call({{"op", "events"}, {"connected", 1}, {"query", "q"}}),
            (Json{{"block", "(nothing connected to that query)"}}));
  EXPECT_EQ(call({{"op", "events"}, {"first_seen", 1}, {"query", "q"}}),
            (Json{{"block", "(no first-evidence found)"}}));
  EXPECT_EQ(call({{"op", "events"}, {"steps", "3"}}),
            (Json{{"events", Json::array()}, {"block", ""}}));
  EXPECT_EQ(call({{"op", "events"}, {"query", "q"}}),
            (Json{{"events", Json::array()}, {"coverage", none}, {"block", ""}}));
  const Json listing = call({{"op", "events"}});
  EXPECT_EQ(listing["coverage"], none);
  EXPECT_TRUE(listing["block"].get<std::string>().starts_with("(no matching events"));
  const Json flips = call({{"op", "events"}, {"flips", true}});
  EXPECT_EQ(flips["coverage"], none);
  EXPECT_TRUE(flips["block"].get<std::string>().starts_with("(no outcome transitions"));
}

TEST_F(OpsDaemonTest, RootAndWorkspaceMustBeTexts) {
  auto d = start();
  EXPECT_EQ(keys_of(request(sock_, {{"op", "events"}, {"root", nullptr}, {"story", true}})),
            Keys{"error"});
  EXPECT_EQ(keys_of(call({{"op", "events"}, {"ws", 5}, {"story", true}})), Keys{"error"});
  EXPECT_EQ(keys_of(call({{"op", "events"}, {"query", 5}})), Keys{"error"});
  EXPECT_EQ(keys_of(call({{"op", "events"}, {"story", true}, {"query", 5}})), Keys{"block"});
}

// ---- file_at ------------------------------------------------------------------------------------

TEST_F(OpsDaemonTest, StepReplaysRebuildTheFileAsOfAStep) {
  write_journal();
  auto d = start();
  const auto replay = [&](const Json& step) {
    return call({{"op", "file_at"}, {"file", "src/app.py"}, {"step", step}, {"commit", "HEAD"}});
  };
  const Json at2 = replay(2);
  EXPECT_EQ(at2.dump(),
            Json({{"file", "src/app.py"}, {"step", 2}, {"content", "a = 1\nb = 2\n"},
                  {"found", true}, {"source", "ledger-replay"},
                  {"note", "State as of recorded step 2, replayed from captured edit deltas."}})
                .dump());
  EXPECT_EQ(replay("12")["content"], "a = 1\nb = 3\n");
  EXPECT_EQ(replay(3.9)["content"], "a = 1\nb = 3\n");
  EXPECT_EQ(replay(2.9)["step"], 2);
  const Json before = replay(0);
  EXPECT_EQ(before["content"], nullptr);
  EXPECT_EQ(before["found"], false);
  EXPECT_EQ(keys_of(replay("x")), Keys{"error"});
}

TEST_F(OpsDaemonTest, WithoutACommitTheRecordedEditsAreReplayed) {
  write_journal();
  auto d = start();
  EXPECT_EQ(call({{"op", "file_at"}, {"file", "src/app.py"}, {"step", nullptr}}).dump(),
            Json({{"file", "src/app.py"}, {"content", "a = 1\nb = 3\n"}, {"found", true},
                  {"source", "ledger-replay"},
                  {"note",
                   "Reconstructed from captured edit deltas (region-focused; git unavailable)."}})
                .dump());
  EXPECT_EQ(call({{"op", "file_at"}, {"file", "src/app.py"}, {"at", "2026-01-01T10:02:00"}})
                ["content"],
            "a = 1\nb = 2\n");
  const Json unresolved{{"error", "need a resolvable commit (id/commit/at) and file"},
                        {"commit", nullptr}, {"file", "app.py"},
                        {"hint", "give \"commit\", \"at\" (an ISO 8601 date or time) or the \"id\" "
                                 "of a memory that records its commit"}};
  EXPECT_EQ(call({{"op", "file_at"}, {"file", "app.py"}}).dump(), unresolved.dump());
  EXPECT_EQ(call({{"op", "file_at"}, {"file", ""}, {"step", 3}}).dump(),
            Json({{"error", "need a resolvable commit (id/commit/at) and file"},
                  {"commit", nullptr}, {"file", ""},
                  {"hint", "name the file (\"file\"), or give the \"id\" of a memory anchored to one"}})
                .dump());
  // A time git cannot be asked about says what a time looks like.
  EXPECT_EQ(call({{"op", "file_at"}, {"file", "app.py"}, {"at", "yesterday"}})["hint"],
            "\"at\" is an ISO 8601 date or time, such as 2025-06-01 or 2025-06-01T14:30:00+02:00, "
            "not \"yesterday\"");
}

TEST_F(OpsDaemonTest, GitShowsTheFileAtACommitGivenFoundOrRemembered) {
  provenance::testing::GitRepo repo;
  repo.write("src/app.py", "print('v1')\n");
  const std::string first = repo.commit("one", "2024-01-01T12:00:00Z");
  repo.write("src/app.py", "print('v2')\n");
  repo.commit("two", "2024-06-01T12:00:00Z");
  const std::string root = repo.root();
  auto d = start();
  const auto file_at = [&](Json req) {
    req["op"] = "file_at";
    req["root"] = root;
    return request(sock_, req);
  };
  const std::string note_end = "; absent => it did not exist at that commit within observed history.";
  EXPECT_EQ(file_at({{"file", "src/app.py"}, {"commit", first}}).dump(),
            Json({{"file", "src/app.py"}, {"commit", first}, {"content", "print('v1')\n"},
                  {"found", true}, {"note", "File as of commit " + first + note_end}})
                .dump());
  const Json found = file_at({{"file", "src/app.py"}, {"at", "2024-03-01T00:00:00Z"}});
  EXPECT_EQ(found["commit"], first.substr(0, 12));
  EXPECT_EQ(found["content"], "print('v1')\n");
  const Json missing = file_at({{"file", "src/gone.py"}, {"commit", first}});
  EXPECT_EQ(missing["content"], nullptr);
  EXPECT_EQ(missing["found"], false);
  // Nothing a request sends reaches git as an option.
  const Json option = file_at({{"file", "src/app.py"}, {"commit", "--output=/tmp/x"}});
  EXPECT_EQ(option["found"], false);
  EXPECT_EQ(file_at({{"file", "app.py"}, {"at", "2020-01-01"}})["commit"], nullptr);

  // An entry's provenance commit and first file fill in what the request leaves out.
  const std::string mem = root + "/.talvoreen/memory";
  files::make_dirs(mem);
  std::ofstream(mem + "/memory.jsonl")
      << json::render(Json{{"id", "mem-0123456789"}, {"text", "app prints v1"},
                           {"created_at", "2024-01-02T00:00:00+00:00"},
                           {"provenance", {{"commit", first.substr(0, 7)}}},
                           {"files", {"src/app.py"}}})
      << "\n";
  const Json remembered = file_at({{"id", "mem-01234567"}});
  EXPECT_EQ(remembered["commit"], first.substr(0, 7)) << remembered;
  EXPECT_EQ(remembered["content"], "print('v1')\n");
  EXPECT_EQ(file_at({{"id", "unknown-id-x"}, {"file", "src/app.py"}})["error"],
            "need a resolvable commit (id/commit/at) and file");

  // An id and a time that are no texts are read in their text form, not refused.
  std::ofstream(mem + "/memory.jsonl", std::ios::app)
      << json::render(Json{{"id", "20240102"}, {"text", "app prints v1"},
                           {"created_at", "2024-01-02T00:00:00+00:00"},
                           {"provenance", {{"commit", first.substr(0, 7)}}},
                           {"files", {"src/app.py"}}})
      << "\n";
  EXPECT_EQ(file_at({{"id", 20240102}})["content"], "print('v1')\n");
  const Json timed = file_at({{"file", "src/app.py"}, {"at", 20200101}});
  EXPECT_EQ(timed["file"], "src/app.py") << timed;  // git was asked, the request not refused
}

// ---- the parts that need no daemon ----------------------------------------------------------------

TEST(StepRange, ReadsOneStepOrARangeOfAtMost25) {
  using R = std::optional<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(parse_step_range("12"), R({12, 12}));
  EXPECT_EQ(parse_step_range("\t9 -\n4 "), R({4, 9}));
  EXPECT_EQ(parse_step_range("100-5"), R({5, 29}));
  EXPECT_EQ(parse_step_range("0-0"), R({0, 0}));
  // Digits and white space of any script count, as the pattern's classes read them.
  EXPECT_EQ(parse_step_range("\u0663-\u0665"), R({3, 5}));               // Arabic-Indic 3-5
  EXPECT_EQ(parse_step_range("\u00a0\uff11\uff12\u2003"), R({12, 12}));  // NBSP, full-width 12
  EXPECT_EQ(parse_step_range("7\u3000-\u30008"), R({7, 8}));             // ideographic space
  for (const char* bad : {"", " ", "a", "1-", "-1", "1--2", "1 2", "+1", "1.0", "1-2-3"}) {
    EXPECT_EQ(parse_step_range(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(steps_text(Json(12)), "12");
  EXPECT_EQ(parse_step_range(steps_text(Json(7.0))), std::nullopt);
}

// An engine whose deep context is a fixed block, so ask runs without models.
class FixedContextEngine : public MemoryEngine {
 public:
  Json retrieve_iter(const std::string&, const std::string&, const std::string&, int64_t,
                     const std::optional<timeutil::DateTime>&, const std::optional<std::string>&,
                     int64_t, bool) override {
    return Json("The API listens on port 8123.");
  }
};

TEST(AskOp, OnlyTheConnectionsEventCancels) {
  test_support::ScopedEnv env;
  env.unset_prefixed("TALVOREEN_");
  FixedContextEngine engine;
  auto cancel = std::make_shared<CancelEvent>(true);
  EXPECT_EQ(op_ask(engine, Request{Json{{"question", "port?"}}, cancel}),
            (Json{{"error", "cancelled"}}));
  // A "__cancel__" the client sends is data: the reader is asked (and is missing here).
  const Json reply =
      op_ask(engine, Request{Json{{"question", "port?"}, {"__cancel__", true}}, nullptr});
  EXPECT_EQ(reply["error"], "reader-model-missing") << reply;
  EXPECT_THROW(op_ask(engine, Request{Json{{"budget", "x"}}, nullptr}), ValueError);
}

}  // namespace
}  // namespace talvoreen::daemon
