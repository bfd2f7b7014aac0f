// The dispatcher: root recording, the master-switch gate, unknown ops, ping and shutdown, and
// the request-field conventions every op reads its fields with.
#include "server/daemon_route.hpp"
#include "server/ops_fields.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "engine/daemon_constants.hpp"
#include "server/daemon_server.hpp"
#include "server/daemon_process.hpp"
#include "engine/engine_fixture.hpp"
#include "platform/session_dirs.hpp"
#include "store/fact_vault.hpp"
#include "support/file_size_cap.hpp"

namespace talvoreen::daemon {
namespace {

using test_support::eventually;
using test_support::keys_of;
using test_support::ScopedEnv;
using test_support::ScopedTempDir;

// Works the data root out again when it goes, after the environment is back as it was.
struct DataRootReload {
  // Must run once the variables are restored; run earlier, it would work the root out from the
  // test's own folder again.
  ~DataRootReload() { session_dirs::reload_load_time_values(); }
};

// Gives each test an engine and data root of its own, and calls the dispatcher in process, with no
// socket or daemon between.
class RouteTest : public ::testing::Test {
 protected:
  // The order matters: the prefix is cleared first, so that a TALVOREEN_MEMORY_DISABLED from the
  // outer shell cannot gate the ops, then the data root is named and its folder made, and only
  // then are the values derived from it worked out again.
  RouteTest() {
    env_.unset_prefixed("TALVOREEN_");
    env_.set("TALVOREEN_DATA_DIR", tmp_.path("data"));
    files::make_dirs(tmp_.path("data"));
    session_dirs::reload_load_time_values();
    set_graceful_exit(nullptr);
  }
  // The exit handler is set through a free function and not held by the fixture, so it is cleared
  // on both sides of a test; otherwise one test's handler could answer another's shutdown.
  ~RouteTest() override { set_graceful_exit(nullptr); }

  // Leaves the third member of Request unset, so that the op returns its reply as a map.
  // ListingLine::both fills that member to get the written line instead.
  Json call(const Json& body) { return route(engine_, Request{body, nullptr}); }
  std::string flag_path() const { return tmp_.path("data") + "/memory-disabled"; }

  // Declared first so that it is destroyed last: members go in reverse order, so the engine goes
  // first, then the temporary folder, then the environment is put back, and then the data root is
  // worked out from it. Moving this below env_ would break that.
  DataRootReload reload_;
  ScopedEnv env_;
  ScopedTempDir tmp_{"route"};
  MemoryEngine engine_;
};

// The order of the members counts, because the gate test compares the dumped text as well as the
// value.
const Json kGateReply = Json{{"error", "memory-disabled"}, {"paused", true}, {"block", ""},
                             {"entries", Json::array()}};

// The op is named as Python would print it: a missing or null op reads None and a list reads ['a',
// 1]. Names match exactly, so upper case or a trailing blank makes an op unknown. A null or
// empty-list body counts as a request without an op.
TEST_F(RouteTest, UnknownOpsNameTheOpAsText) {
  const std::vector<std::pair<Json, std::string>> cases{
      {Json::object(), "unknown op: None"},
      {nullptr, "unknown op: None"},
      {Json::array(), "unknown op: None"},
      {Json{{"op", nullptr}}, "unknown op: None"},
      {Json{{"op", "PING"}}, "unknown op: PING"},
      {Json{{"op", 5}}, "unknown op: 5"},
      {Json{{"op", Json::array({"a", 1})}}, "unknown op: ['a', 1]"},
      {Json{{"op", "retrieve "}}, "unknown op: retrieve "},
  };
  for (const auto& [body, text] : cases) {
    EXPECT_EQ(call(body), (Json{{"error", text}})) << body.dump();
  }
}

// Unlike null and the empty list above, which pass as empty requests, these bodies hold a value
// that is not a map, and the call throws instead of returning an error reply.
TEST_F(RouteTest, ARequestThatIsNoMapFails) {
  for (const Json& body : {Json("ping"), Json::array({1}), Json(3), Json(true)}) {
    EXPECT_THROW(call(body), TypeError) << body.dump();
  }
}

TEST_F(RouteTest, OnlyAbsolutePathsOfExistingFoldersBecomeSeenRoots) {
  const std::string project = tmp_.path("project");
  files::make_dirs(project);
  std::ofstream(tmp_.path("a-file")) << "x";
  // Each root is paired with whether it is recorded. The last one is given its length of 6 so that
  // the zero byte stays inside the string; cut at that byte it would read /tmp, a folder that
  // normally exists.
  const std::vector<std::pair<Json, bool>> cases{
      {project, true},
      {project + "/../project", true},
      {"project", false},              // relative: below whatever folder the daemon runs in
      {tmp_.path("missing"), false},   // would make the daemon create it
      {tmp_.path("a-file"), false},
      {"", false},
      {nullptr, false},
      {7, false},
      {std::string("/tmp\0x", 6), false},
  };
  for (const auto& [root, kept] : cases) {
    // A fresh engine for each case, so that the size counts this root alone. The op is an unknown
    // one, which shows that recording does not depend on the op being found.
    MemoryEngine engine;
    route(engine, Request{Json{{"op", "nothing"}, {"root", root}}, nullptr});
    EXPECT_EQ(engine._seen_roots.size(), kept ? 1u : 0u) << root.dump();
    if (kept) {
      // The root is kept as it was sent, not normalized: the spelling with /../ comes back
      // unchanged.
      EXPECT_EQ(*engine._seen_roots.copy().begin(), root.get<std::string>());
    }
  }
}

TEST_F(RouteTest, ARootThatIsAListOrMapFailsTheRequest) {
  // A filled list or map is an error of the caller and throws, whereas wrong scalars such as 7 in
  // the test above are just not recorded.
  EXPECT_THROW(call(Json{{"op", "ping"}, {"root", Json::array({"/"})}}), TypeError);
  EXPECT_THROW(call(Json{{"op", "ping"}, {"root", Json{{"a", 1}}}}), TypeError);
  // Empty ones name nothing, as a missing root does.
  EXPECT_EQ(call(Json{{"op", "ping"}, {"root", Json::array()}})["ok"], true);
}

TEST_F(RouteTest, GatedOpsAnswerTheGateReplyAndStillRecordTheRoot) {
  // The value 0 still switches memory off: it counts as set, while the empty value at the end of
  // the next test does not.
  env_.set("TALVOREEN_MEMORY_DISABLED", "0");
  const std::string project = tmp_.path("p");
  files::make_dirs(project);
  for (const std::string_view op : _PAUSED_OPS) {
    const Json reply = call(Json{{"op", op}, {"root", project}});
    EXPECT_EQ(reply, kGateReply) << op;
    EXPECT_EQ(reply.dump(), kGateReply.dump()) << "key order";
  }
  // One root after all the gated calls: it was recorded although the gate answered, and repeating
  // it added nothing.
  EXPECT_EQ(engine_._seen_roots.copy(), std::set<std::string>{project});
  // Ping is not gated, so a client can still reach the daemon and learn from the status that
  // memory is off.
  const Json ping = call(Json{{"op", "ping"}});
  EXPECT_EQ(ping["ok"], true);
  EXPECT_EQ(ping["status"]["disabled"], true);
}

TEST_F(RouteTest, TheFlagFileSwitchesMemoryOffWhileItExists) {
  // Existence alone decides, so an empty file and a folder of that name must act alike.
  for (const bool as_folder : {false, true}) {
    if (as_folder) {
      files::make_dirs(flag_path());
    } else {
      std::ofstream(flag_path()).flush();
    }
    EXPECT_TRUE(_memory_disabled());
    EXPECT_EQ(call(Json{{"op", "ask"}}), kGateReply);
    // Removes a file or an empty folder, so one call undoes both forms. The checks after it show
    // that the flag is looked up afresh, with no reload in between.
    std::filesystem::remove(flag_path());
    EXPECT_FALSE(_memory_disabled());
    // The models-offline answer proves that the request got past the gate: retrieve is a gated op,
    // and no model is configured here.
    EXPECT_EQ(call(Json{{"op", "retrieve"}}),
              (Json{{"error", "models-offline"}, {"unavailable", true}, {"block", ""}}));
  }
  env_.set("TALVOREEN_MEMORY_DISABLED", "");
  EXPECT_FALSE(_memory_disabled());
}

TEST_F(RouteTest, PingRepliesWithTheStatusRecord) {
  const Json reply = call(Json{{"op", "ping"}});
  // Compared as a list and not as a set, so the order of the reply's members is fixed too.
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"ok", "status", "embedder", "reranker"}));
  EXPECT_EQ(reply["ok"], true);
}

TEST_F(RouteTest, ShutdownRepliesAtOnceAndRunsTheHandlerLater) {
  // No handler is set at this point, since the fixture cleared it; the reply is the same with or
  // without one.
  EXPECT_EQ(call(Json{{"op", "shutdown"}}), (Json{{"ok", true}, {"shutdown", true}}));

  // The handler waits on a gate the test opens only once the reply is in hand: it cannot have run
  // before the reply, and it runs after it on a thread of its own.
  auto ran = std::make_shared<std::atomic<int>>(0);
  // Both flags are shared and captured by value, so they outlive this body if the wait below times
  // out while the handler's thread is still running.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  // If the dispatcher ran the handler on the calling thread, the call below would never return,
  // because the gate opens only after it.
  set_graceful_exit([ran, gate] {
    while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++*ran;
  });
  const Json reply = call(Json{{"op", "shutdown"}});
  EXPECT_EQ(reply.dump(), R"({"ok":true,"shutdown":true})");
  EXPECT_EQ(ran->load(), 0);
  *gate = true;
  ASSERT_TRUE(eventually([&] { return ran->load() == 1; }, 60.0));
}

// An edit of the core text that cannot be written (a full disk, a size limit) answers "ok": false
// with the file and the system's words for why, and leaves the core text as it was.
TEST_F(RouteTest, ACoreTextThatCannotBeWrittenSaysWhichFileAndWhy) {
  const std::string root = tmp_.path("proj");
  files::make_dirs(root);
  // A first edit that succeeds leaves a known text, against which the failed edit is checked at
  // the end.
  ASSERT_EQ(call({{"op", "edit_core"}, {"root", root}, {"text", "Run the linter."}}), (Json{{"ok", true}}));
  const std::string core = fact_vault::core_path(fact_vault::scope_dir(root, "", "channel"));
  Json reply;
  {
    // The cap is held for this one call, so the reading and the checks after the block run without
    // it.
    const talvoreen::testing::FileSizeCap cap(1);
    reply = call({{"op", "edit_core"}, {"root", root}, {"text", "Run the linter and the formatter."}});
  }
  EXPECT_EQ(json::get(reply, "ok"), false) << reply;
  // Falls back to an empty text when there is no error string, so that a wrong reply fails the
  // comparison below and prints itself instead of throwing here.
  const std::string error = json::get(reply, "error").is_string() ? reply["error"].get<std::string>() : "";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test, and
  // words after the system's message are allowed.
  EXPECT_EQ(error.rfind("cannot edit the core text: " + core + ": File too large", 0), 0u) << reply;
  // The old text must be whole: a write that emptied or cut the file before failing would show
  // here.
  EXPECT_EQ(files::read_all(core).data, "Run the linter.");
}

// Holds the op table against two lists written out by hand. A new op has to be added to the first,
// and to the second as well if the master switch is to pause it.
TEST(OpTable, NamesAreUniqueAndNeverGatedByMistake) {
  const std::set<std::string_view> all = {
      "ping",        "shutdown", "retrieve",      "ask",      "upsert",   "extract",
      "sessions",    "backfill", "backfill_pause", "consolidate", "rebuild", "all",
      "stats",       "deep_recall", "list",       "search",   "briefing", "get",
      "revise",      "recap",    "ingest_events", "events",   "timeline", "file_brief",
      "history",     "file_at",  "related",       "feedback", "remember", "pin",
      "forget",      "erase",    "edit_core"};
  const std::set<std::string_view> gated = {
      "retrieve", "extract", "search",   "deep_recall", "ask",     "backfill", "briefing",
      "recap",    "related", "timeline", "events",      "history", "file_at",  "file_brief"};
  // A set drops repeated names silently, so the sizes catch a name typed twice in the lists above.
  ASSERT_EQ(all.size(), 33u);
  ASSERT_EQ(gated.size(), 14u);
  std::set<std::string_view> names;
  for (const Op& op : op_table()) {
    EXPECT_TRUE(names.insert(op.name).second) << op.name;
    EXPECT_NE(op.handler, nullptr) << op.name;
    // Checked both ways: an op that should be paused but is not fails, and so does one paused
    // without being listed.
    EXPECT_EQ(is_paused_op(op.name), gated.contains(op.name)) << op.name;
  }
  // Equality of the sets finds an op missing from the table as well as one the list does not know.
  EXPECT_EQ(names, all);
}

// A key that is present with null keeps its null and does not take the default, so callers must
// expect null from field_or. A null body has no keys, so the default applies.
TEST(RequestFields, DefaultsApplyOnlyWhenTheKeyIsMissing) {
  const Request req{Json{{"ws", nullptr}, {"agent", "a"}}, nullptr};
  EXPECT_EQ(field_or(req, "ws", ""), nullptr);
  EXPECT_EQ(field_or(req, "agent", ""), "a");
  EXPECT_EQ(field_or(req, "root", ""), "");
  EXPECT_EQ(field_or(Request{nullptr, nullptr}, "root", "x"), "x");
}

TEST(RequestFields, CountsConvertOnTheirOwnRoad) {
  // Numbers lose their fraction towards zero, so 4000.9 gives 4000 and -2.7 gives -2. Booleans
  // count as 1 and 0, and text may have blanks around it and a sign.
  const std::vector<std::pair<Json, int64_t>> good{
      {4000, 4000}, {4000.9, 4000}, {-2.7, -2}, {true, 1}, {false, 0},
      {"4000", 4000}, {" -12 ", -12}, {"+7\n", 7},
  };
  for (const auto& [value, want] : good) {
    EXPECT_EQ(count_field(Request{Json{{"budget", value}}, nullptr}, "budget", 9), want)
        << value.dump();
  }
  // The fallback is for a missing key; an explicit null is among the failing values below.
  EXPECT_EQ(count_field(Request{Json::object(), nullptr}, "budget", 9), 9);
  // Text must be a whole number, so "1.5" fails although the number 4000.9 is accepted. NaN and
  // the infinities fail too, while a huge finite number is clamped, as the next test shows.
  for (const Json& bad : {Json(nullptr), Json("4k"), Json("1.5"), Json::array({1}),
                          Json(Json::object()), Json(std::nan("")), Json(INFINITY), Json("inf")}) {
    EXPECT_THROW(count_field(Request{Json{{"budget", bad}}, nullptr}, "budget", 9), ValueError)
        << bad.dump();
  }
}

// Counts are clamped where they are read, before any arithmetic: values at and beyond the ends of
// the integer range come back as the bound, everything within it unchanged.
TEST(RequestFields, CountsAreClampedToWhatCanBeShown) {
  const int64_t bound = kCountBound;
  // Digits too long for 64 bits are clamped and not refused, and the largest unsigned value must
  // not wrap round to -1. The last case shows that the fraction is dropped and not rounded:
  // 1099511627775.9 becomes 1099511627775, one below the bound, where rounding would reach the
  // bound itself.
  const std::vector<std::pair<Json, int64_t>> cases{
      {std::numeric_limits<int64_t>::min(), -bound},
      {std::numeric_limits<int64_t>::max(), bound},
      {uint64_t{18446744073709551615ULL}, bound},
      {1e300, bound},
      {-1e300, -bound},
      {"9223372036854775807", bound},
      {"-99999999999999999999999", -bound},
      {" +99999999999999999999999 ", bound},
      {bound, bound},
      {-bound, -bound},
      {bound - 1, bound - 1},
      {1099511627775.9, bound - 1},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(count_field(Request{Json{{"limit", value}}, nullptr}, "limit", 9), want)
        << value.dump();
  }
}

TEST(RequestFields, AProjectRootMustBeAnExistingAbsoluteFolder) {
  const ScopedTempDir tmp("root");
  EXPECT_EQ(project_root(Request{Json{{"root", tmp.path()}}, nullptr}), tmp.path());
  // The dispatcher passes over roots like these without recording them, but an op that needs a
  // project root must fail on them.
  for (const Json& bad : {Json(""), Json("relative/dir"), Json(tmp.path("none")), Json(nullptr),
                          Json(12)}) {
    EXPECT_THROW(project_root(Request{Json{{"root", bad}}, nullptr}), ValueError) << bad.dump();
  }
  EXPECT_THROW(project_root(Request{Json::object(), nullptr}), ValueError);
}

// The second argument says whether the line was cut for its length. A blank line decodes to an
// empty map, whereas the text null is valid JSON but no map, and fails.
TEST(RequestLine, DecodesToTheRequestMapOrAClearError) {
  EXPECT_EQ(_decode_request("{\"op\": \"ping\"}\n", false), (Json{{"op", "ping"}}));
  EXPECT_EQ(_decode_request("  {\"op\": \"ping\"}  \r\n", false), (Json{{"op", "ping"}}));
  EXPECT_EQ(_decode_request("", false), Json::object());
  EXPECT_EQ(_decode_request(" \t\r\n", false), Json::object());
  EXPECT_EQ(_decode_request("{\"q\": \"\xc3\xa9\"}", false)["q"], "\xc3\xa9");

  // Each line comes with a part of the message it must give. Two values on one line are refused,
  // not read as the first of them. The cut line is broken JSON as well, but the message must name
  // its length, which is the real cause.
  const std::vector<std::tuple<std::string, bool, std::string>> bad{
      {"\xff{}\n", false, "UTF-8"},
      {"{\"op\": \"a\"}{\"op\": \"b\"}\n", false, "JSON value"},
      {"{\"op\": \"a\"}\n{\"op\": \"b\"}\n", false, "JSON value"},
      {"not json", false, "JSON value"},
      {"[1, 2]", false, "JSON object"},
      {"null", false, "JSON object"},
      {"{\"op\": \"ping\", \"pad\": \"aaaa", true, "longer than 4000000 bytes"},
  };
  for (const auto& [line, cut, says] : bad) {
    try {
      _decode_request(line, cut);
      // Reached only when nothing was thrown; without it an accepted bad line would pass
      // unnoticed.
      ADD_FAILURE() << "accepted: " << line;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
    }
  }
}

// ---- the reply lines of "list" and "all" --------------------------------------------------------

// The connection handler has these ops write their reply lines straight from the stored entries:
// byte for byte the lines their reply maps render to.
class ListingLine : public RouteTest {
 protected:
  // The folder has to exist, since a root that is no existing folder is refused.
  ListingLine() { files::make_dirs(root_); }

  void write_memory(const std::string& ref, const std::string& lines) {
    const std::optional<std::string> dir = fact_vault::dir_for_ref(root_, ref);
    // A failed ASSERT leaves this helper but not the test that called it, which then goes on and
    // fails at its comparisons.
    ASSERT_TRUE(dir) << ref;
    files::make_dirs(*dir);
    ASSERT_TRUE(files::write_whole(fact_vault::jsonl_path(*dir), lines));
  }

  // The line the handler sends when the op writes it, and the line its reply map renders to.
  // The status record of "all" holds a reading of the free memory, which two calls need not
  // share: that member is compared by its keys, everything else byte for byte.
  std::pair<std::string, std::string> both(const Json& body) {
    Json req = body;
    req["root"] = root_;
    const auto line = std::make_shared<std::string>();
    // With a string to write to, the op puts its line there and returns null; the same request
    // through call() returns the map, which _reply_line then renders.
    const Json direct = route(engine_, Request{req, nullptr, line});
    EXPECT_TRUE(direct.is_null()) << direct;
    std::pair<std::string, std::string> out{*line, _reply_line(call(req))};
    std::optional<Json> a = json::parse(out.first);
    std::optional<Json> b = json::parse(out.second);
    // An EXPECT does not stop the function, so the condition below tests both values again before
    // they are read.
    EXPECT_TRUE(a && b) << out.first;
    if (a && b && a->contains("status")) {
      // The readings differ between two calls but the members and their order may not, so the keys
      // are compared before the values are blanked.
      EXPECT_EQ(keys_of((*a)["status"]), keys_of((*b)["status"]));
      (*a)["status"] = nullptr;
      (*b)["status"] = nullptr;
      // Both as they were but for that member: the rest of the text is taken as it came.
      const auto at = [](const std::string& text) { return text.find(", \"status\": {"); };
      const auto tail = [](const Json& v) { return json::render_line(v, json::Ascii::keep, json::NonFinite::null); };
      // The text ahead of the status is compared as it was sent, because parsing and rendering it
      // again would hide differences in spacing or escapes.
      EXPECT_EQ(out.first.substr(0, at(out.first)), out.second.substr(0, at(out.second)));
      return {tail(*a), tail(*b)};
    }
    return out;
  }

  // Built from tmp_, which belongs to the base class and so exists before this member.
  const std::string root_ = tmp_.path("proj");
};

TEST_F(ListingLine, EveryListingIsTheLineOfItsReplyMap) {
  // The entries cover what a hand-written line could get wrong: equal dates, which test the order
  // of ties, a missing date, tag keys already stored, escapes and control characters, and NaN,
  // which JSON cannot express.
  write_memory("project",
               R"({"id": "p1", "text": "plain", "created_at": "2026-01-01T00:00:00Z"})" "\n"
               // the tag keys already there: the tagged copy puts the tag in their place
               R"({"id": "p2", "text": "own scope", "_scope": "mine", "created_at": "2026-01-03T00:00:00Z"})" "\n"
               R"({"id": "p3", "text": "own source", "_source": "x", "_kind": "y", "created_at": "2026-01-03T00:00:00Z"})" "\n"
               R"({"id": "p4", "text": "caf\u00e9 \u2028 \"q\" \\ \u0001 \u2713", "salience": NaN, "n": 1e300, "tags": ["a", {"b": [1, 2.5, null]}], "valid_from": "2026-02-01T00:00:00Z"})" "\n"
               R"({"id": "p5", "text": "no dates"})" "\n"
               R"({"id": "p6", "text": "tied", "created_at": "2026-01-01T00:00:00Z"})" "\n");
  write_memory("user", R"({"id": "u1", "text": "the user's", "created_at": "2026-01-02T00:00:00Z"})" "\n"
                       R"({"id": "u2", "text": "", "_scope": null, "created_at": "2026-01-05T00:00:00Z"})" "\n");
  // Includes a scope with nothing written to it and a name that is no scope; there too both ways
  // must give the same line.
  const std::vector<Json> requests = {
      {{"op", "list"}},
      {{"op", "list"}, {"scope", "user"}},
      {{"op", "list"}, {"scope", "project"}},
      {{"op", "list"}, {"scope", "channel"}},
      {{"op", "list"}, {"scope", "none of them"}},
      {{"op", "all"}},
  };
  for (const Json& req : requests) {
    const auto [direct, mapped] = both(req);
    EXPECT_EQ(direct, mapped) << req;
  }
  // The listings did hold the odd entries.
  EXPECT_NE(both({{"op", "list"}}).first.find(R"("_scope": "self", "created_at")"), std::string::npos);
  // The NaN stored in p4 has to come out as null, or the line would not be valid JSON.
  EXPECT_NE(both({{"op", "all"}}).first.find(R"("salience": null)"), std::string::npos);
}

TEST_F(ListingLine, AnEmptyMemoryListsNothing) {
  for (const Json& req : {Json{{"op", "list"}}, Json{{"op", "all"}}}) {
    const auto [direct, mapped] = both(req);
    EXPECT_EQ(direct, mapped) << req;
    // Equal lines could both be the same error reply, so the start is checked as well.
    EXPECT_TRUE(direct.starts_with(R"({"entries": [])")) << direct;
  }
}

}  // namespace
}  // namespace talvoreen::daemon
