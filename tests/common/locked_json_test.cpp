// Locked load-change-save of small JSON files.
#include "common/locked_json.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::locked_json {
namespace {

using talvoreen::testing::ChildProcess;
using talvoreen::testing::read_file;
using talvoreen::testing::ScopedTempDir;
using talvoreen::testing::write_file;

// Four kinds of bad content go through the same path: an empty file, an array, an object cut off
// halfway and a byte that is not UTF-8. None makes update fail; the callback starts from {} and
// the file is then overwritten.
TEST(LockedJson, AnythingButAnObjectLoadsAsTheEmptyObject) {
  ScopedTempDir dir;
  for (const std::string content : {"", "[1, 2]", "{\"a\": ", "\xFF"}) {
    write_file(dir.path("c.json"), content);
    Json seen;
    ASSERT_TRUE(update(dir.path("c.json"), [&](Json& map) {
      // Copied before the change below, so that it holds what was loaded and not what is saved.
      seen = map;
      map["k"] = "caf\xC3\xA9";
      return true;
    }));
    EXPECT_EQ(seen, Json::object()) << content;
    EXPECT_EQ(read_file(dir.path("c.json")), "{\"k\": \"caf\\u00e9\"}");  // one line, no end
  }
}

TEST(LockedJson, MakesTheFileAndItsFolders) {
  ScopedTempDir dir;
  // The callback adds nothing but returns true, so {} is saved, and the folders a and a/b are made
  // on the way.
  ASSERT_TRUE(update(dir.path("a/b/c.json"), [](Json&) { return true; }));
  EXPECT_EQ(read_file(dir.path("a/b/c.json")), "{}");
}

TEST(LockedJson, AFailedOrDeclinedChangeSavesNothing) {
  ScopedTempDir dir;
  write_file(dir.path("c.json"), "{\"a\": 1}");
  // The callback's exception reaches the caller, and the 2 already set in the map is dropped with
  // it.
  EXPECT_THROW(update(dir.path("c.json"),
                      [](Json& map) -> bool {
                        map["a"] = 2;
                        throw std::runtime_error("no");
                      }),
               std::runtime_error);
  // Returning false declines the save; update still reports true, because declining is not a
  // failure.
  EXPECT_TRUE(update(dir.path("c.json"), [](Json& map) {
    map["a"] = 3;
    return false;
  }));
  EXPECT_EQ(read_file(dir.path("c.json")), "{\"a\": 1}");
}

TEST(LockedJson, ConcurrentWritersLoseNoChange) {
  ScopedTempDir dir;
  const std::string path = dir.path("c.json");
  constexpr int kWriters = 4;
  constexpr int kEach = 50;
  std::vector<ChildProcess> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const bool ok = update(path, [&](Json& map) {
          // Each key is used once, from "0-0" to "3-49", so a save that overwrites another
          // writer's change leaves the object short of 4 * 50 = 200 entries.
          map[std::to_string(w) + "-" + std::to_string(i)] = i;
          return true;
        });
        if (!ok) return 1;
      }
      return 0;
    });
  }
  for (ChildProcess& w : writers) EXPECT_EQ(w.exit_code(), 0);
  EXPECT_EQ(json::parse(read_file(path)).value().size(), size_t{kWriters * kEach});
}

}  // namespace
}  // namespace talvoreen::locked_json
