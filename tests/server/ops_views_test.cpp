// The memory and view ops over the real daemon's socket.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "common/files.hpp"
#include "server/daemon_process.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon::test_support {
namespace {

// Drives the daemon's memory and view ops with JSON requests and checks the replies. Each test
// starts a daemon, stores memories through it or writes its log beforehand, then compares whole
// replies, their keys or chosen members. Requests go through send, which aims them at one project
// root unless they name another. Without models a search answers offline, so ranking is tested
// only with them started.
class ViewOps : public DaemonTest {
 protected:
  // The default initializer of root_ has run before this body, so the path is already set here.
  ViewOps() { std::filesystem::create_directories(root_); }
  // Taking the request by value leaves the caller's copy without the added root. A root already
  // present is kept, which lets a test aim at a directory other than the project's.
  Json send(Json req) {
    if (!req.contains("root")) req["root"] = root_;
    return request(sock_, req);
  }
  // EXPECT is used because ASSERT needs a function returning void. A reply without an id therefore
  // yields "" and the test goes on.
  std::string remember(const std::string& text, const std::string& scope = "channel") {
    const Json reply = send({{"op", "remember"}, {"text", text}, {"scope", scope}});
    EXPECT_TRUE(reply.contains("id")) << reply;
    return reply.value("id", "");
  }
  // The scope is a Json so that null can be sent too. Duplicates are kept, so comparing the result
  // also checks how many entries were listed.
  std::vector<std::string> scopes_listed(const Json& scope) {
    const Json reply = send({{"op", "list"}, {"scope", scope}});
    std::vector<std::string> out;
    for (const Json& e : json::get(reply, "entries")) out.push_back(json::get(e, "_scope"));
    std::sort(out.begin(), out.end());  // both were written within the same second
    return out;
  }

  // Initialised from tmp_, which belongs to the base class and so is constructed first.
  const std::string root_ = tmp_.path("proj");
};

TEST_F(ViewOps, ListKeepsTheAskedSource) {
  auto d = start();
  remember("The project builds with ninja.");
  remember("I prefer short commit messages.", "user");
  // Null selects both sources. The memory stored with scope "channel" is listed as "self", and the
  // names "self", "project" and "channel" each select it below.
  EXPECT_EQ(scopes_listed(nullptr), (std::vector<std::string>{"self", "user"}));
  EXPECT_EQ(scopes_listed("user"), (std::vector<std::string>{"user"}));
  EXPECT_EQ(scopes_listed("self"), (std::vector<std::string>{"self"}));
  EXPECT_EQ(scopes_listed("project"), (std::vector<std::string>{"self"}));
  EXPECT_EQ(scopes_listed("channel"), (std::vector<std::string>{"self"}));
}

TEST_F(ViewOps, OverviewAndMaintenanceReplies) {
  auto d = start();
  EXPECT_EQ(send({{"op", "rebuild"}}), Json({{"ok", true}, {"n", 0}}));
  remember("The project builds with ninja.");
  EXPECT_EQ(send({{"op", "rebuild"}}), Json({{"ok", true}, {"n", 1}}));

  const Json all = send({{"op", "all"}});
  // The vectors are compared element by element, so the order of the reply's members counts as
  // well as their names.
  EXPECT_EQ(keys_of(all), (std::vector<std::string>{"entries", "channels", "status", "embedder",
                                                    "reranker"}));
  EXPECT_EQ(all["entries"].size(), 1u);
  EXPECT_EQ(all["channels"], Json::array());

  // The window may be a number or padded text: " 3 " gives 3 days. Zero gives an empty list of
  // days, while the count of memories stays 1 whatever the window.
  for (const auto& [days, n] : std::vector<std::pair<Json, size_t>>{{7, 7}, {0, 0}, {" 3 ", 3}}) {
    const Json stats = send({{"op", "stats"}, {"days", days}});
    EXPECT_EQ(json::get(stats["stats"], "memories"), 1) << stats;
    EXPECT_EQ(json::get(stats["stats"], "days").size(), n) << days;
  }
  // A request without days gets 30 of them, but text that is no number is an error rather than
  // that default.
  EXPECT_EQ(send({{"op", "stats"}})["stats"]["days"].size(), 30u);
  EXPECT_TRUE(send({{"op", "stats"}, {"days", "ten"}}).contains("error"));

  const Json pass = send({{"op", "consolidate"}});
  EXPECT_EQ(keys_of(pass), (std::vector<std::string>{"ok", "stats"})) << pass;
  EXPECT_EQ(send({{"op", "ingest_events"}}), Json({{"ok", true}, {"events", 0}}));
  // This directory is never created, unlike root_, and the op must report it instead of answering
  // as for an empty project.
  const Json bogus = send({{"op", "consolidate"}, {"root", tmp_.path("nowhere")}});
  EXPECT_TRUE(bogus.contains("error")) << bogus;
}

TEST_F(ViewOps, EntryRepliesPassThrough) {
  auto d = start();
  const std::string id = remember("The socket lives in the data root.");
  EXPECT_EQ(send({{"op", "get"}, {"id", "nope"}}),
            Json({{"error", "unknown id: this memory holds no entry \"nope\": it was never stored here, or it was erased"}}));
  const Json got = send({{"op", "get"}, {"id", id}});
  EXPECT_EQ(got["entry"]["id"], id) << got;
  // The refused text must leave the entry usable, since the same id takes feedback and a real
  // revision further down.
  EXPECT_EQ(send({{"op", "revise"}, {"id", id}, {"text", ""}}), Json({{"error", "empty text"}}));
  EXPECT_EQ(send({{"op", "feedback"}, {"id", id}, {"verdict", "meh"}}),
            Json({{"ok", false}, {"error", "verdict must be helpful|wrong|stale"}}));
  // The verdict is matched without regard to case or surrounding spaces, so " Helpful " counts as
  // helpful.
  EXPECT_EQ(send({{"op", "feedback"}, {"id", id}, {"verdict", " Helpful "}}),
            Json({{"ok", true}, {"applied", "reinforced"}}));
  // Revising comes last because it replaces the entry: the reply carries an id and names the old
  // one as superseded.
  const Json revised = send({{"op", "revise"}, {"id", id}, {"text", "The socket lives in /run."}});
  EXPECT_EQ(keys_of(revised), (std::vector<std::string>{"ok", "id", "superseded"})) << revised;
  EXPECT_EQ(revised["superseded"], id);
}

// A subject's versions written within one second (the stamps' resolution), the replaced one
// after the current one in a compacted log: the history lists each version after the one it
// replaced, and a forget of the replaced one writes nothing and names the current version.
TEST_F(ViewOps, AReplacedVersionComesBeforeItsSuccessorAndTakesNoForget) {
  const std::string log = fact_vault::jsonl_path(fact_vault::project_memory_dir(root_));
  // Builds an entry with a fixed id and fixed stamps. The extra fields are applied last, so they
  // can add to or override what was set before. With equal stamps, time cannot tell the versions
  // apart; the supersedes link can.
  const auto version = [](const std::string& id, const std::string& port, const Json& fields) {
    Json e = fact_vault::new_entry("The database listens on port " + port + ".");
    e["id"] = id;
    e["created_at"] = e["valid_from"] = "2026-03-01T10:00:00+00:00";
    for (const auto& [k, v] : fields.items()) e[k] = v;
    return e;
  };
  files::make_dirs(files::dirname(log));
  // This entry has the same text as the current version but no subject, so the history below must
  // count 2 and not 3.
  ASSERT_TRUE(fact_vault::append_entry(log, version("aaaaaaaaaaa1", "6543", Json::object())));
  // The current version first, as a compaction writes the log.
  ASSERT_TRUE(fact_vault::append_entry(log, version("ccccccccccc3", "6543", {{"subject", "db port"}, {"supersedes", "bbbbbbbbbbb2"}})));
  ASSERT_TRUE(fact_vault::append_entry(log, version("bbbbbbbbbbb2", "5432", {{"subject", "db port"}, {"valid_to", "2026-03-01T10:00:00+00:00"}})));
  auto d = start();
  const Json history = send({{"op", "history"}, {"subject", "db port"}});
  // Asserted, because the next lines index both entries and must not run on a shorter list.
  ASSERT_EQ(history["n"], 2) << history;
  EXPECT_EQ(history["entries"][0]["id"], "bbbbbbbbbbb2") << history;
  EXPECT_EQ(history["entries"][1]["id"], "ccccccccccc3") << history;
  const std::string block = history.value("block", "");
  // Must hold before the comparison below: a missing current version would give npos, the largest
  // position, and the order check would pass for nothing. A missing replaced version makes that
  // check fail.
  ASSERT_NE(block.find("[m:ccccccccccc3]  \u2190 CURRENT"), std::string::npos) << block;
  EXPECT_LT(block.find("[m:bbbbbbbbbbb2]"), block.find("[m:ccccccccccc3]")) << block;

  // The log's whole content is kept so that a refused forget can be shown to have left it
  // unchanged.
  const std::string before = files::read_all(log).data;
  EXPECT_EQ(send({{"op", "forget"}, {"id", "bbbbbbbbbbb2"}}),
            Json({{"ok", false}, {"error", "not current \u2014 the current version is ccccccccccc3: forget that one"}}));
  EXPECT_EQ(files::read_all(log).data, before);
  EXPECT_EQ(send({{"op", "forget"}, {"id", "ccccccccccc3"}}), Json({{"ok", true}}));
}

TEST_F(ViewOps, ViewsAnswerWithTheirKeys) {
  auto d = start();
  remember("The project builds with ninja.");
  EXPECT_EQ(keys_of(send({{"op", "briefing"}})), (std::vector<std::string>{"block", "n"}));
  EXPECT_EQ(keys_of(send({{"op", "recap"}})), (std::vector<std::string>{"block", "new", "retired"}));
  EXPECT_EQ(keys_of(send({{"op", "timeline"}})), (std::vector<std::string>{"block", "n"}));
  EXPECT_EQ(send({{"op", "file_brief"}}), Json({{"error", "empty path"}}));
  EXPECT_EQ(send({{"op", "history"}}), Json({{"error", "empty subject"}}));
  EXPECT_EQ(keys_of(send({{"op", "related"}, {"query", "ninja"}})),
            (std::vector<std::string>{"entries", "n"}));
  // A null limit is refused, whereas a null since in the next test counts as not given.
  EXPECT_TRUE(send({{"op", "timeline"}, {"limit", nullptr}}).contains("error"));
}

// Fields that a view takes as text accept null (the view's own default) and other values in
// their text form, rather than failing the request.
TEST_F(ViewOps, ViewFieldsAreTakenAsText) {
  auto d = start();
  // Sent directly because remember takes no subject. The subject is the text "42", which the
  // number 42 in a later request has to match.
  const Json fact = send({{"op", "remember"}, {"text", "Port 42 is the test port."},
                          {"subject", "42"}, {"scope", "channel"}});
  ASSERT_TRUE(fact.contains("id")) << fact;
  // The start of a recap with no since serves as the baseline; null, 0 and "" must each give the
  // same 32 characters.
  const std::string week = send({{"op", "recap"}})["block"].get<std::string>().substr(0, 32);
  struct Case {
    Json req;
    std::string key;  // the reply member compared
    Json want;
  };
  // Zero and false count as empty, like null, while other numbers are used as text. Thus 42 finds
  // the subject "42", and 99999 as a since comes after the stored memory and leaves no rows.
  const std::vector<Case> cases = {
      {{{"op", "history"}, {"subject", nullptr}}, "error", "empty subject"},
      {{{"op", "history"}, {"subject", 0}}, "error", "empty subject"},
      {{{"op", "history"}, {"subject", 42}}, "n", 1},
      {{{"op", "file_brief"}, {"file", nullptr}}, "error", "empty path"},
      {{{"op", "timeline"}, {"since", nullptr}}, "n", 1},
      {{{"op", "timeline"}, {"since", false}}, "n", 1},
      {{{"op", "timeline"}, {"since", 99999}}, "n", 0},
  };
  for (const Case& c : cases) {
    const Json reply = send(c.req);
    EXPECT_EQ(json::get(reply, c.key), c.want) << c.req << " -> " << reply;
  }
  for (const Json& since : {Json(nullptr), Json(0), Json("")}) {
    const Json reply = send({{"op", "recap"}, {"since", since}});
    EXPECT_EQ(json::get(reply, "block").get<std::string>().substr(0, 32), week) << reply;
  }
  // The timeline's file is a fragment taken in its text form; a question that is empty counts as
  // none, while one that is no text cannot be read.
  EXPECT_EQ(json::get(send({{"op", "timeline"}, {"file", 42}}), "n"), 0);
  EXPECT_EQ(json::get(send({{"op", "timeline"}, {"query", 0}}), "n"), 1);
  EXPECT_TRUE(send({{"op", "timeline"}, {"query", 42}}).contains("error"));
  const Json dated = send({{"op", "recap"}, {"since", 20260101}});
  EXPECT_TRUE(json::get(dated, "block").get<std::string>().starts_with(
      "## Memory recap since 20260101"))
      << dated;
}

// The agent only reaches the reader choice, which ignores it: no value of it fails a view.
TEST_F(ViewOps, AnyAgentValueIsPassedOn) {
  auto d = start();
  remember("The project builds with ninja.");
  const std::vector<Json> views = {
      {{"op", "deep_recall"}, {"query", "ninja"}},
      {{"op", "list"}},
      {{"op", "search"}, {"query", "ninja"}},
      {{"op", "briefing"}},
      {{"op", "recap"}},
      {{"op", "timeline"}},
      {{"op", "file_brief"}, {"file", "CMakeLists.txt"}},
      {{"op", "history"}, {"subject", "build"}},
      {{"op", "related"}, {"query", "ninja"}},
  };
  // Each request is copied so that agent can be set on it, each value replacing the last. The
  // reply without an agent is the baseline, even where that is the offline answer, as for search.
  for (Json req : views) {
    const Json plain = send(req);
    for (const Json& agent : {Json(7), Json::array({"a"}), Json{{"a", 1}}, Json(true)}) {
      req["agent"] = agent;
      EXPECT_EQ(send(req), plain) << req;
    }
  }
}

// Counts at the ends of the integer range answer as any count beyond what can be shown: a
// negative limit drops that many from the front, so the most negative shows nothing, and a days
// window beyond the cap is the cap. INT64_MIN once overflowed: stats spun for seconds building a
// window of 2^63 days, and timeline cut its rows at a wrapped index.
TEST_F(ViewOps, CountsAtTheEndsOfTheIntegerRangeAnswerAsTheirSign) {
  auto d = start();
  remember("The project builds with ninja.");
  remember("Tests run with ctest.");
  // Two memories are stored, so a limit of -1 drops one and leaves 1, and a huge limit shows 2.
  // The timeline's query does not narrow the rows: only one memory mentions ninja, yet n is still
  // 2.
  const Json most_negative = std::numeric_limits<int64_t>::min();
  const Json most_positive = std::numeric_limits<int64_t>::max();
  struct Case {
    Json req;
    std::vector<std::string> path;  // the reply member compared, by keys
    Json want;
  };
  const std::vector<Case> cases{
      {{{"op", "stats"}, {"days", most_negative}}, {"stats", "days"}, Json::array()},
      {{{"op", "stats"}, {"days", "-99999999999999999999"}}, {"stats", "days"}, Json::array()},
      {{{"op", "timeline"}, {"limit", most_negative}}, {"n"}, 0},
      {{{"op", "timeline"}, {"limit", most_negative}, {"query", "ninja"}}, {"n"}, 0},
      {{{"op", "timeline"}, {"limit", -1}}, {"n"}, 1},
      {{{"op", "timeline"}, {"limit", most_positive}}, {"n"}, 2},
      {{{"op", "timeline"}, {"limit", most_positive}, {"query", "ninja"}}, {"n"}, 2},
      {{{"op", "timeline"}, {"limit", 1e300}}, {"n"}, 2},
      {{{"op", "related"}, {"query", "ninja"}, {"limit", most_negative}}, {"n"}, 0},
  };
  for (const Case& c : cases) {
    Json reply = send(c.req);
    // Follows the path one key at a time, so {"stats", "days"} ends at the list of days inside
    // stats.
    Json got = reply;
    for (const std::string& key : c.path) got = json::get(got, key);
    EXPECT_EQ(got, c.want) << c.req << " -> " << reply;
  }
  const Json most = send({{"op", "stats"}, {"days", most_positive}});
  EXPECT_EQ(json::get(most["stats"], "days").size(), 3650u) << "the cap of the window";
  EXPECT_EQ(send({{"op", "stats"}, {"days", 1e300}})["stats"]["days"].size(), 3650u);
}

TEST_F(ViewOps, SearchWithoutTheEmbedderIsOffline) {
  auto d = start();
  EXPECT_EQ(send({{"op", "search"}, {"query", "ninja"}}),
            Json({{"error", "models-offline"}, {"unavailable", true}, {"entries", Json::array()}}));
}

TEST_F(ViewOps, SearchRanksWithTheEmbedder) {
  auto d = start(with_models());
  remember("The project builds with ninja.");
  Json reply;
  // Asks again until the models answer. Both conditions are needed, because the offline reply also
  // has entries, an empty list, next to its error.
  eventually([&] {
    reply = send({{"op", "search"}, {"query", "ninja build"}, {"limit", "5"}});
    return reply.contains("entries") && !reply.contains("error");
  }, 20.0);
  ASSERT_EQ(keys_of(reply), (std::vector<std::string>{"entries"})) << reply;
  ASSERT_EQ(reply["entries"].size(), 1u);
  EXPECT_TRUE(reply["entries"][0].contains("score"));
  // The one memory was stored without a type, so asking for procedural ones returns nothing.
  EXPECT_TRUE(send({{"op", "search"}, {"query", "x"}, {"type", "procedural"}})["entries"].empty());
}

TEST_F(ViewOps, GatedReadsRefuseWhileTheRestAnswer) {
  auto d = start({{"TALVOREEN_MEMORY_DISABLED", "1"}});
  // One reply serves every gated op: it has both an empty block and empty entries, so a caller
  // reading either finds a value.
  const Json gate{{"error", "memory-disabled"}, {"paused", true}, {"block", ""},
                  {"entries", Json::array()}};
  // No op gets its arguments here, so the gate must answer before they are checked. Otherwise
  // history would reply "empty subject" and file_brief "empty path".
  for (const char* op : {"search", "deep_recall", "briefing", "recap", "related", "timeline",
                         "history", "file_brief"}) {
    EXPECT_EQ(send({{"op", op}}), gate) << op;
  }
  // These ops may still fail for lack of arguments, such as get without an id; only the gate's own
  // error is ruled out.
  for (const char* op : {"list", "get", "revise", "stats", "all", "consolidate", "rebuild",
                         "ingest_events", "feedback"}) {
    const Json reply = send({{"op", op}});
    EXPECT_NE(json::get(reply, "error"), "memory-disabled") << op << reply;
  }
}

}  // namespace
}  // namespace talvoreen::daemon::test_support
