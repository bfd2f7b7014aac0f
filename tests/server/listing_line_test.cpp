// The reply lines of "list" and "all" that the connection handler has the ops write straight
// from the stored entries: byte for byte the lines their reply maps render to.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "platform/session_dirs.hpp"
#include "server/daemon_route.hpp"
#include "server/daemon_server.hpp"
#include "store/fact_vault.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::daemon {
namespace {

using talvoreen::testing::ScopedEnv;
using talvoreen::testing::ScopedTempDir;

struct DataRootReload {
  ~DataRootReload() { session_dirs::reload_load_time_values(); }
};

class ListingLine : public ::testing::Test {
 protected:
  ListingLine() {
    env_.unset_prefixed("TALVOREEN_");
    env_.set("TALVOREEN_DATA_DIR", tmp_.path("data"));
    files::make_dirs(tmp_.path("data"));
    files::make_dirs(root_);
    session_dirs::reload_load_time_values();
  }

  void write_memory(const std::string& ref, const std::string& lines) {
    const std::optional<std::string> dir = fact_vault::dir_for_ref(root_, ref);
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
    const Json direct = route(engine_, Request{req, nullptr, line});
    EXPECT_TRUE(direct.is_null()) << direct;
    std::pair<std::string, std::string> out{*line, _reply_line(route(engine_, Request{req, nullptr}))};
    std::optional<Json> a = json::parse(out.first);
    std::optional<Json> b = json::parse(out.second);
    EXPECT_TRUE(a && b) << out.first;
    if (a && b && a->contains("status")) {
      EXPECT_EQ(keys_of((*a)["status"]), keys_of((*b)["status"]));
      (*a)["status"] = nullptr;
      (*b)["status"] = nullptr;
      // Both as they were but for that member: the rest of the text is taken as it came.
      const auto at = [](const std::string& text) { return text.find(", \"status\": {"); };
      const auto tail = [](const Json& v) { return json::render_line(v, json::Ascii::keep, json::NonFinite::null); };
      EXPECT_EQ(out.first.substr(0, at(out.first)), out.second.substr(0, at(out.second)));
      return {tail(*a), tail(*b)};
    }
    return out;
  }

  static std::vector<std::string> keys_of(const Json& v) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : v.items()) keys.push_back(key);
    return keys;
  }

  DataRootReload reload_;
  ScopedEnv env_;
  ScopedTempDir tmp_{"listing"};
  const std::string root_ = tmp_.path("proj");
  MemoryEngine engine_;
};

TEST_F(ListingLine, EveryListingIsTheLineOfItsReplyMap) {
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
  EXPECT_NE(both({{"op", "all"}}).first.find(R"("salience": null)"), std::string::npos);
}

TEST_F(ListingLine, AnEmptyMemoryListsNothing) {
  for (const Json& req : {Json{{"op", "list"}}, Json{{"op", "all"}}}) {
    const auto [direct, mapped] = both(req);
    EXPECT_EQ(direct, mapped) << req;
    EXPECT_TRUE(direct.starts_with(R"({"entries": [])")) << direct;
  }
}

}  // namespace
}  // namespace talvoreen::daemon
