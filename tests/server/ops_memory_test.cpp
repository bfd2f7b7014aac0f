// The memory-writing ops over the real daemon's socket.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/files.hpp"
#include "server/daemon_process.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon::test_support {
namespace {

class MemoryOps : public DaemonTest {
 protected:
  MemoryOps() { std::filesystem::create_directories(root_); }
  std::string mem_dir(const std::string& scope = "channel") const {
    return fact_vault::scope_dir(root_, "", scope);
  }
  // The decoded lines of the project log.
  std::vector<Json> log_lines(const std::string& scope = "channel") const {
    std::vector<Json> out;
    std::ifstream in(fact_vault::jsonl_path(mem_dir(scope)));
    for (std::string line; std::getline(in, line);) {
      if (auto v = json::parse(line)) out.push_back(*v);
    }
    return out;
  }
  Json send(Json req) {
    if (!req.contains("root")) req["root"] = root_;
    return request(sock_, req);
  }
  std::string remember(const std::string& text) {
    const Json reply = send({{"op", "remember"}, {"text", text}});
    EXPECT_TRUE(reply.contains("id")) << reply;
    return reply.value("id", "");
  }
  void remember_subject(const std::string& text, const std::string& subject) {
    const Json reply = send({{"op", "remember"}, {"text", text}, {"subject", subject}});
    EXPECT_TRUE(reply.contains("id")) << reply;
  }
  Json entry(const std::string& id) const {
    for (const Json& line : log_lines()) {
      if (json::get(line, "id") == id) return line;
    }
    return nullptr;
  }
  // The operation lines (pin, invalidate, ...) written for an id: they carry no id of their own.
  std::vector<Json> ops_on(const std::string& id) const {
    std::vector<Json> out;
    for (const Json& line : log_lines()) {
      if (!line.contains("id") && line.dump().find(id) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  const std::string root_ = tmp_.path("proj");
};

TEST_F(MemoryOps, RememberBatchAnswersPerItem) {
  auto d = start();
  const Json reply =
      send({{"op", "remember"},
            {"text", "ignored in the batch form"},
            {"facts", Json::array({{{"text", "The CI image pins clang 14."}},
                                   {{"text", "   "}},
                                   5})}});
  ASSERT_EQ(keys_of(reply), (std::vector<std::string>{"ok", "ids", "added", "skipped", "errors"})) << reply;
  EXPECT_EQ(reply["ok"], true);
  ASSERT_EQ(reply["ids"].size(), 3u);
  EXPECT_TRUE(reply["ids"][0].is_string());
  EXPECT_EQ(reply["ids"][1], nullptr);
  EXPECT_EQ(reply["ids"][2], nullptr);
  EXPECT_EQ(reply["added"], 1);
  EXPECT_EQ(reply["skipped"], 2);
  EXPECT_EQ(json::get(entry(reply["ids"][0]), "text"), "The CI image pins clang 14.");
}

// Every item that adds nothing for want of a fact (no map, a blank text) is named in "errors"
// by its position, wherever it stands, and the facts beside it are written.
TEST_F(MemoryOps, ABatchItemThatIsNoFactIsNamedByItsPosition) {
  auto d = start();
  const std::string kNotAFact = "a fact must be a map with its \"text\"";
  const std::string kBlank = "\"text\" is blank";
  const std::vector<std::pair<Json, std::string>> cases = {
      {5, kNotAFact},          {nullptr, kNotAFact},         {"s", kNotAFact},
      {Json::array({"x"}), kNotAFact}, {{{"text", "   "}}, kBlank}, {{{"text", ""}}, kBlank},
  };
  int n = 0;
  for (const auto& [item, why] : cases) {
    for (size_t at = 0; at < 3; ++at) {
      SCOPED_TRACE(item.dump() + " at " + std::to_string(at));
      Json facts = Json::array();
      for (size_t k = 0; k < 2; ++k) {
        const std::string w = "w" + std::to_string(++n);
        facts.push_back({{"text", "note " + w + "alpha " + w + "beta " + w + "gamma"}});
      }
      facts.insert(facts.begin() + static_cast<std::ptrdiff_t>(at), item);
      const Json reply = send({{"op", "remember"}, {"facts", facts}});
      EXPECT_EQ(reply["errors"], (Json::array({{{"index", at}, {"error", why}}}))) << reply;
      EXPECT_EQ(reply["added"], 2) << reply;
      EXPECT_EQ(reply["skipped"], 1) << reply;
      EXPECT_TRUE(reply["ids"][at].is_null()) << reply;
    }
  }
}

TEST_F(MemoryOps, RememberSingleAnswersStatsAndTheNewId) {
  auto d = start();
  // An empty list of facts is the single form.
  const Json reply = send({{"op", "remember"},
                           {"facts", Json::array()},
                           {"text", "Release builds use LTO."},
                           {"type", "procedural"}});
  ASSERT_EQ(keys_of(reply), (std::vector<std::string>{"ok", "stats", "id"})) << reply;
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["stats"]["added"], 1);
  EXPECT_FALSE(reply["stats"].contains("_new_ids"));
  const Json stored = entry(reply["id"]);
  ASSERT_TRUE(stored.is_object()) << log_lines().size();
  EXPECT_EQ(json::get(stored, "text"), "Release builds use LTO.");
  EXPECT_EQ(json::get(stored, "type"), "procedural");
  EXPECT_EQ(json::get(json::get(stored, "provenance"), "source"), "agent-tool") << stored;

  // The same fact again adds nothing: the id is null.
  const Json again = send({{"op", "remember"}, {"text", "Release builds use LTO."}});
  EXPECT_EQ(keys_of(again), (std::vector<std::string>{"ok", "stats", "id"})) << again;
  EXPECT_EQ(again["ok"], true);
  EXPECT_EQ(again["stats"]["added"], 0);
  EXPECT_EQ(again["id"], nullptr);
}

TEST_F(MemoryOps, RememberSalienceIsDefaultedAndClamped) {
  auto d = start();
  // A text that reads as no finite number is still stored finite: NaN as the highest salience,
  // as a batch item's is, and an infinity clamped like any number beyond the range.
  const std::vector<std::pair<Json, double>> cases = {
      {0, 0.7}, {nullptr, 0.7}, {0.05, 0.1}, {7, 1.0}, {"0.4", 0.4}, {true, 1.0},
      {"nan", 1.0}, {"inf", 1.0}, {"-Infinity", 0.1}};
  const std::vector<std::string> texts = {
      "Builds run with ninja.", "The socket lives under the data root.",
      "Tests start the stand-in model server.", "Logs rotate at midnight UTC.",
      "Release tags are signed with the team key.", "Clang 14 must compile every file.",
      "The docs are built with a static site tool.", "Nightly jobs run on the spare runner.",
      "Database migrations are reviewed by two people."};
  size_t n = 0;
  for (const auto& [sent, want] : cases) {
    const std::string& text = texts[n++];
    const Json reply =
        send({{"op", "remember"}, {"text", text}, {"salience", sent}, {"type", "episodic"}});
    ASSERT_TRUE(reply.contains("id")) << sent << reply;
    EXPECT_EQ(json::to_double(json::get(entry(reply["id"]), "salience")), want) << sent;
  }
  const size_t lines = log_lines().size();
  const Json bad = send({{"op", "remember"}, {"text", "Not stored at all."}, {"salience", "high"}});
  EXPECT_TRUE(bad.contains("error")) << bad;
  EXPECT_EQ(log_lines().size(), lines);
}

TEST_F(MemoryOps, RememberPinnedTakesTheValuesTruth) {
  auto d = start();
  const std::vector<std::pair<Json, bool>> cases = {
      {"no", true}, {false, false}, {0, false}, {1, true}};
  const std::vector<std::string> texts = {
      "The cache folder is safe to delete.", "Benchmarks live in the bench folder.",
      "Every header starts with a one-line summary.", "Ports below 1024 are never used."};
  size_t n = 0;
  for (const auto& [sent, pinned] : cases) {
    const std::string& text = texts[n++];
    const Json reply = send({{"op", "remember"}, {"text", text}, {"pinned", sent}});
    ASSERT_TRUE(reply.contains("id")) << reply;
    // Pinned in the entry's own line, so that no writer between sees it unpinned.
    EXPECT_EQ(entry(reply["id"])["pinned"], pinned) << sent;
    EXPECT_TRUE(ops_on(reply["id"]).empty()) << sent;
  }
}

// Null and other values that the engine can take are passed on, not refused.
TEST_F(MemoryOps, RememberPassesOnNullsAndTextForms) {
  auto d = start();
  // A text with nothing visible in it is refused, alone or in a batch, a reason with it too: the
  // reason alone is no fact. Nothing is written.
  for (const std::string blank : {"", "  ", "\t\n", "\u00a0", "\u200b", "\ufeff", "\u00a0\u200b\u3000"}) {
    for (const Json& req : {Json{{"op", "remember"}, {"text", blank}},
                            Json{{"op", "remember"}, {"text", blank}, {"why", "it is faster"}}}) {
      EXPECT_EQ(send(req), (Json{{"error", "\"text\" is blank"}})) << req;
    }
    const Json batch = send({{"op", "remember"}, {"facts", Json::array({Json{{"text", blank}}})}});
    EXPECT_EQ(batch["errors"], (Json::array({Json{{"index", 0}, {"error", "\"text\" is blank"}}}))) << batch;
  }
  EXPECT_EQ(send({{"op", "remember"}, {"facts", Json::array()}}),
            (Json{{"error", "\"facts\" is empty: give at least one fact, or a \"text\""}}));
  EXPECT_FALSE(files::exists(fact_vault::jsonl_path(mem_dir())));

  const Json reply = send({{"op", "remember"},
                           {"text", "Nightly builds run at two."},
                           {"type", nullptr},
                           {"source", nullptr},
                           {"subject", nullptr},
                           {"detail", 42},
                           {"polarity", 1}});
  ASSERT_TRUE(reply.contains("id")) << reply;
  const Json stored = entry(reply["id"]);
  EXPECT_EQ(json::get(stored, "type"), "semantic");
  EXPECT_TRUE(stored["provenance"].contains("source"));
  EXPECT_EQ(stored["provenance"]["source"], nullptr) << stored;
  EXPECT_FALSE(stored.contains("subject"));
  EXPECT_EQ(json::get(stored, "detail"), "42");
  EXPECT_FALSE(stored.contains("polarity"));
}

TEST_F(MemoryOps, RememberRefusesWrongTypesAndUnusableRoots) {
  auto d = start();
  EXPECT_TRUE(send({{"op", "remember"}, {"text", "x y z"}, {"scope", nullptr}}).contains("error"));
  EXPECT_TRUE(send({{"op", "remember"}, {"text", "x y z"}, {"ws", 3}}).contains("error"));
  // A subject names the line the fact joins: one that is no text would name another line in
  // silence, or none.
  remember("The retry limit is 3.");
  const size_t lines = log_lines().size();
  for (const Json& subject : {Json(42), Json(42.0), Json({{"a", 1}}), Json::array({"retry"}), Json(true)}) {
    const Json reply = send({{"op", "remember"}, {"text", "The retry limit is 5."}, {"subject", subject}});
    EXPECT_EQ(reply, Json({{"error", "\"subject\" must be a text"}})) << subject;
  }
  const Json batch = send({{"op", "remember"},
                           {"facts", {{{"text", "The retry limit is 7."}, {"subject", 42}},
                                      {{"text", "Retries back off for two seconds."}}}}});
  EXPECT_EQ(batch["errors"], Json::array({{{"index", 0}, {"error", "\"subject\" must be a text"}}})) << batch;
  EXPECT_EQ(batch["ids"][0], nullptr) << batch;
  EXPECT_EQ(log_lines().size(), lines + 1);
  const std::string missing = tmp_.path("nowhere");
  const Json reply = send({{"op", "remember"}, {"text", "A fact."}, {"root", missing}});
  EXPECT_TRUE(reply.contains("error")) << reply;
  EXPECT_FALSE(files::exists(fact_vault::scope_dir(missing, "", "channel")));
}

TEST_F(MemoryOps, PinForgetEraseTakeOnlyAFullId) {
  auto d = start();
  const std::string id = remember("The daemon socket lives in the data root.");
  ASSERT_GE(id.size(), 8u);
  const std::string prefix = id.substr(0, 8);
  for (const std::string op : {"pin", "forget", "erase"}) {
    EXPECT_EQ(send({{"op", op}}), Json({{"error", "\"id\" is required"}})) << op;
    for (const std::string& given : {prefix, " " + prefix + " "}) {
      EXPECT_EQ(send({{"op", op}, {"id", given}}),
                Json({{"ok", false},
                      {"error", "unknown id: this memory holds no entry \"" + prefix + "\": " + op +
                                    " takes a whole id, and \"" + prefix + "\" begins " + id}}))
          << op;
    }
    EXPECT_TRUE(send({{"op", op}, {"id", 12}}).contains("error")) << op;
  }
  // What a pin becomes is a boolean of the request's own, or true when it gives none. A whole id
  // with blanks around it is taken as get, feedback and revise take it.
  EXPECT_EQ(send({{"op", "pin"}, {"id", " " + id + "\n"}}), Json({{"ok", true}}));
  EXPECT_EQ(send({{"op", "pin"}, {"id", id}, {"value", false}}), Json({{"ok", true}}));
  for (const Json& value : {Json(nullptr), Json("false"), Json("no"), Json("0"), Json(0), Json::array()}) {
    EXPECT_EQ(send({{"op", "pin"}, {"id", id}, {"value", value}}),
              Json({{"error", "\"value\" must be true (pin) or false (unpin), not " + json::render(value)}}))
        << value;
  }
  const std::vector<Json> pins = ops_on(id);
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(json::get(pins[0], "value"), true) << pins[0];
  EXPECT_EQ(json::get(pins[1], "value"), false) << pins[1];

  EXPECT_EQ(send({{"op", "forget"}, {"id", "\t" + id}}), Json({{"ok", true}}));
  EXPECT_EQ(ops_on(id).size(), 3u);
  EXPECT_EQ(send({{"op", "erase"}, {"id", id + " "}}), Json({{"ok", true}}));
  EXPECT_TRUE(ops_on(id).empty());
  EXPECT_EQ(entry(id), nullptr);
  EXPECT_EQ(send({{"op", "erase"}, {"id", id}}),
            Json({{"ok", false},
                  {"error", "unknown id: this memory holds no entry \"" + id + "\": it was never stored here, or it was erased"}}));
}

// A pin (or unpin) of a version that a later one replaced would pin nothing current: it is refused
// as a verdict or a revision of it is, naming the version to pin instead, and nothing is written.
TEST_F(MemoryOps, APinOfAReplacedVersionNamesTheCurrentOneAndWritesNothing) {
  auto d = start();
  const std::string old =
      send({{"op", "remember"}, {"text", "The database listens on port 5432."}, {"subject", "db port"}}).value("id", "");
  const Json update = send({{"op", "remember"}, {"text", "The database listens on port 6543."}, {"subject", "db port"}});
  const std::string now = update.value("id", "");
  ASSERT_FALSE(now.empty()) << update;
  const std::string before = files::read_all(fact_vault::jsonl_path(mem_dir())).data;
  for (const bool value : {true, false}) {
    const Json reply = send({{"op", "pin"}, {"id", old}, {"value", value}});
    EXPECT_EQ(reply, (Json{{"ok", false},
                           {"error", "not current \u2014 the current version is " + now + ": " +
                                         (value ? "pin" : "unpin") + " that one"}}));
  }
  EXPECT_EQ(send({{"op", "forget"}, {"id", now}}), Json({{"ok", true}}));
  EXPECT_EQ(send({{"op", "pin"}, {"id", now}}),
            (Json{{"ok", false}, {"error", "not current \u2014 no version of it is current"}}));
  EXPECT_EQ(ops_on(old).size(), 1u) << "only the retirement by the update";
  EXPECT_EQ(ops_on(now).size(), 1u) << "only the forget";
  EXPECT_NE(files::read_all(fact_vault::jsonl_path(mem_dir())).data.find(before), std::string::npos);
}

TEST_F(MemoryOps, EditCoreWritesTheScopesCoreText) {
  auto d = start();
  const auto core = [](const std::string& dir) { return files::read_all(fact_vault::core_path(dir)).data; };
  EXPECT_EQ(send({{"op", "edit_core"}, {"text", "project core"}}), Json({{"ok", true}}));
  EXPECT_EQ(core(mem_dir()), "project core");
  EXPECT_EQ(send({{"op", "edit_core"}, {"text", "user core"}, {"scope", "user"}}),
            Json({{"ok", true}}));
  EXPECT_EQ(core(mem_dir("user")), "user core");
  EXPECT_EQ(core(mem_dir()), "project core");
  EXPECT_EQ(send({{"op", "edit_core"}, {"text", ""}, {"scope", "project"}}), Json({{"ok", true}}));
  EXPECT_EQ(core(mem_dir()), "");
  EXPECT_TRUE(send({{"op", "edit_core"}, {"text", "x"}, {"scope", 1}}).contains("error"));
}

// An update by subject replaces the fact, however close its words, alone or in a batch.
TEST_F(MemoryOps, RememberWithTheSameSubjectUpdatesTheFact) {
  auto d = start();
  const auto current_texts = [&] {
    std::vector<std::string> out;
    for (const auto& e : fact_vault::current_entries(*fact_vault::load_entries(fact_vault::jsonl_path(mem_dir())))) {
      out.push_back((*e)["text"]);
    }
    return out;
  };
  remember_subject("The project uses Node 18", "node version");
  const Json reply = send({{"op", "remember"}, {"text", "The project uses Node 20"}, {"subject", "node version"}});
  EXPECT_EQ(reply["stats"]["added"], 1) << reply;
  EXPECT_EQ(reply["stats"]["superseded"], 1) << reply;
  const Json batch = send({{"op", "remember"},
                           {"facts", Json::array({{{"text", "The project uses Node 22"}, {"subject", "node version"}},
                                                  {{"text", "The project uses Node 22"}, {"subject", "node version"}}})}});
  EXPECT_EQ(batch["added"], 1) << batch;
  EXPECT_EQ(batch["skipped"], 1) << batch;
  EXPECT_EQ(current_texts(), std::vector<std::string>{"The project uses Node 22"});
}

// Every scope but "user" is the project's one memory, whatever the workspace: the workspace id is
// only recorded with the fact, and another workspace of the project sees it.
TEST_F(MemoryOps, EveryWorkspaceOfAProjectSharesItsMemory) {
  auto d = start();
  const std::vector<std::pair<std::string, std::string>> facts = {
      {"channel", "Builds run with ninja."},
      {"project", "The API listens on port 8123."},
      {"anything", "Releases are tagged on Fridays."}};
  for (const auto& [scope, text] : facts) {
    const Json reply = send({{"op", "remember"}, {"ws", "w1"}, {"text", text}, {"scope", scope}});
    ASSERT_TRUE(reply.contains("id")) << reply;
    EXPECT_EQ(json::get(entry(reply["id"]), "provenance")["channel"], "w1") << scope;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/.talvoreen/workspaces"));
  const Json listed = send({{"op", "list"}, {"ws", "w2"}});
  EXPECT_EQ(listed["entries"].size(), 3u) << listed;
}

// What a write replaces, retires or appends must be sent: a missing one (or one of the wrong kind)
// is refused with an error that names it, and not one byte of the memory folder changes.
TEST_F(MemoryOps, AWriteWithoutWhatItWritesIsRefusedAndChangesNothing) {
  auto d = start();
  const std::string id = remember("The deploy script lives in ops/deploy.sh.");
  ASSERT_EQ(send({{"op", "edit_core"}, {"text", "Always run the linter."}}), Json({{"ok", true}}));
  // A revision whose retirement of the old version was cut off: the successor is written and the
  // old version still current, the state a revise without text used to finish by retiring it.
  Json successor = fact_vault::new_entry("The deploy script lives in ops/ship.sh.", "semantic",
                                         Json::array(), 0.7, false, Json::object(), id);
  ASSERT_EQ(send({{"op", "upsert"}, {"entry", successor}}), Json({{"ok", true}}));

  const auto folder = [&] {
    std::map<std::string, std::string> bytes;
    for (const auto& f : std::filesystem::directory_iterator(mem_dir())) {
      bytes[f.path().filename()] = files::read_all(f.path()).data;
    }
    return bytes;
  };
  const auto before = folder();
  struct Case {
    Json request;
    std::string error;  // a text the error must hold
  };
  const std::vector<Case> cases = {
      {{{"op", "edit_core"}}, "\"text\" is required"},
      {{{"op", "edit_core"}, {"scope", "project"}}, "\"text\" is required"},
      {{{"op", "edit_core"}, {"text", nullptr}}, "\"text\" must be a text"},
      {{{"op", "edit_core"}, {"text", 5}}, "\"text\" must be a text"},
      {{{"op", "edit_core"}, {"text", Json::array({"a"})}}, "\"text\" must be a text"},
      {{{"op", "revise"}, {"id", id}}, "\"text\" is required"},
      {{{"op", "revise"}, {"id", id}, {"text", nullptr}}, "\"text\" must be a text"},
      {{{"op", "upsert"}}, "\"entry\" is required"},
      {{{"op", "remember"}}, "\"text\" is required"},
      {{{"op", "remember"}, {"why", "it is faster"}, {"subject", "pool"}}, "\"text\" is required"},
      {{{"op", "remember"}, {"text", nullptr}}, "\"text\" must be a text"},
      {{{"op", "remember"}, {"text", nullptr}, {"why", "x"}}, "\"text\" must be a text"},
  };
  for (const Case& c : cases) {
    const Json reply = send(c.request);
    EXPECT_EQ(keys_of(reply), std::vector<std::string>{"error"}) << c.request << reply;
    EXPECT_NE(json::get(reply, "error").get<std::string>().find(c.error), std::string::npos)
        << c.request << reply;
  }
  EXPECT_EQ(folder(), before);
  // An explicit empty text still clears the core text.
  EXPECT_EQ(send({{"op", "edit_core"}, {"text", ""}}), Json({{"ok", true}}));
  EXPECT_EQ(files::read_all(fact_vault::core_path(mem_dir())).data, "");
}

// In a batch, an item without a text is refused by its position; the others are written.
TEST_F(MemoryOps, ABatchItemWithoutATextIsRefusedByItsPosition) {
  auto d = start();
  const Json reply = send({{"op", "remember"},
                           {"facts", Json::array({Json{{"text", "Builds run with ninja."}},
                                                  Json{{"why", "it is faster"}},
                                                  Json{{"text", nullptr}, {"subject", "tests"}},
                                                  Json{{"text", "Tests run with ctest."}}})}});
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"ok", "ids", "added", "skipped", "errors"})) << reply;
  EXPECT_TRUE(reply["ids"][0].is_string());
  EXPECT_TRUE(reply["ids"][1].is_null());
  EXPECT_TRUE(reply["ids"][2].is_null());
  EXPECT_TRUE(reply["ids"][3].is_string());
  EXPECT_EQ(reply["added"], 2);
  EXPECT_EQ(reply["skipped"], 2);
  // One message for one fault: a null text is no text, as for a single remember.
  EXPECT_EQ(reply["errors"], Json::parse(R"([{"index": 1, "error": "\"text\" is required"},
                                             {"index": 2, "error": "\"text\" must be a text"}])"));
  std::vector<std::string> texts;
  const fact_vault::EntryListPtr entries = fact_vault::load_entries(fact_vault::jsonl_path(mem_dir()));
  for (const auto& e : *entries) texts.push_back((*e)["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"Builds run with ninja.", "Tests run with ctest."}));
}

// Facts sent as anything but a list are no facts: an error that names them, and nothing written.
// A fact whose text is of the wrong kind ends the list: the error names it and gives the ids of
// the facts written before it.
TEST_F(MemoryOps, ABatchThatIsNoListOrEndsAtAWrongTextSaysSo) {
  auto d = start();
  for (const Json& facts : {Json("Builds run with ninja."), Json({{"text", "Builds run with ninja."}}), Json(3),
                            Json(true), Json("")}) {
    const Json reply = send({{"op", "remember"}, {"facts", facts}, {"text", "Tests run with ctest."}});
    EXPECT_EQ(reply, Json({{"error", "\"facts\" must be a list of facts"}})) << facts;
  }
  EXPECT_FALSE(files::exists(fact_vault::jsonl_path(mem_dir())));
  const Json reply = send({{"op", "remember"},
                           {"facts", Json::array({Json{{"text", "Builds run with ninja."}}, Json{{"text", 7}},
                                                  Json{{"text", "Tests run with ctest."}}})}});
  EXPECT_EQ(reply["index"], 1) << reply;
  ASSERT_EQ(reply["ids"].size(), 1u) << reply;
  EXPECT_TRUE(reply["ids"][0].is_string()) << reply;
  EXPECT_NE(reply["error"].get<std::string>().find("fact 1 (counted from 0) ended the request"), std::string::npos);
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(MemoryOps, WritesAnswerWhileMemoryIsSwitchedOff) {
  auto d = start({{"TALVOREEN_MEMORY_DISABLED", "1"}});
  const std::string id = remember("Written while memory is off.");
  EXPECT_EQ(send({{"op", "pin"}, {"id", id}}), Json({{"ok", true}}));
  EXPECT_EQ(send({{"op", "forget"}, {"id", id}}), Json({{"ok", true}}));
  EXPECT_EQ(send({{"op", "edit_core"}, {"text", "core"}}), Json({{"ok", true}}));
  EXPECT_EQ(send({{"op", "erase"}, {"id", id}}), Json({{"ok", true}}));
}

}  // namespace
}  // namespace talvoreen::daemon::test_support
