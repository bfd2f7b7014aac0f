#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>

#include "common/errors.hpp"
#include "store/fact_vault.hpp"
#include "store/fact_vault_fixture.hpp"

namespace talvoreen::fact_vault {
namespace {

using namespace testing;

class CompactTest : public StoreTest {
 protected:
  std::string uses() const { return path("mem/uses.jsonl"); }
  static std::string rendered(const EntryList& entries) {
    std::string out;
    for (const EntryPtr& e : entries) out += json::render_line(*e);
    return out;
  }
  static EntryList without_transient(const EntryList& entries) {
    std::vector<Json> out = values(entries);
    for (Json& e : out) e.erase("_uses_recent");
    return share(std::move(out));
  }
};

TEST_F(CompactTest, WritesTheFoldedEntriesAndDropsOperationLines) {
  write_file(log(), R"({"id": "a", "text": "caf\u00e9 \u2014 ok"})" "\n"
              R"({"id": "b", "text": "gone"})" "\n"
              R"({"pin": "a"})" "\n" R"({"invalidate": "b", "at": "T"})" "\n"
              R"({"set_salience": "a", "value": 0.8})" "\n");
  const WriteHold hold = WriteHold::take(files::dirname(log()), true);
  LogSnapshot snap = load_for_rewrite(log(), hold);
  const EntryList keep = current_entries(snap.entries);
  ASSERT_EQ(keep.size(), 1u);
  ASSERT_TRUE(rewrite_log(log(), keep, snap, hold));
  // Byte for byte what an append of the same map writes, non-ASCII unescaped.
  EXPECT_EQ(read_file(log()),
            R"({"id": "a", "text": "café — ok", "pinned": true, "salience": 0.8})" "\n");
  EXPECT_EQ(loaded(log()), values(keep));
  EXPECT_FALSE(std::filesystem::exists(log() + ".compact.tmp"));
}

TEST_F(CompactTest, LinesAppendedAfterTheReadAreCarriedOverByteForByte) {
  write_file(log(), R"({"id": "a", "text": "t"})" "\n");
  const WriteHold hold = WriteHold::take(files::dirname(log()), true);
  LogSnapshot snap = load_for_rewrite(log(), hold);
  const std::string tail = "{\"pin\":\"a\"}\n{\"id\": \"b\",  \"text\": \"odd spacing\"}\n";
  append_file(log(), tail);
  ASSERT_TRUE(rewrite_log(log(), snap.entries, snap, hold));
  EXPECT_EQ(read_file(log()), rendered(snap.entries) + tail);
  const auto now = loaded(log());
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0]["pinned"], true);
}

TEST_F(CompactTest, AMissingLogTakesEverythingWrittenSinceAsItsTail) {
  const WriteHold hold = WriteHold::take(files::dirname(log()), true);
  LogSnapshot snap = load_for_rewrite(log(), hold);
  EXPECT_TRUE(snap.entries.empty());
  const Json fresh = {{"id", "n"}, {"text", "new"}};
  ASSERT_TRUE(rewrite_log(log(), share({fresh}), snap, hold));  // no log at all: just the entries
  EXPECT_EQ(read_file(log()), json::render_line(fresh));

  std::filesystem::remove(log());
  snap = load_for_rewrite(log(), hold);
  ASSERT_TRUE(append_entry(log(), {{"id", "late"}, {"text", "appended after the read"}}));
  ASSERT_TRUE(rewrite_log(log(), {}, snap, hold));
  EXPECT_EQ(loaded(log()).at(0)["id"], "late");
}

// Without a log nothing holds writers off between the read of the log and that of uses.jsonl, so
// use lines are left for a compaction that finds a log; none is counted for an entry it never saw.
TEST_F(CompactTest, UsesAreNotFoldedWhileThereIsNoLog) {
  write_file(uses(), R"({"use": "a", "at": "2025-03-01T00:00:00+00:00"})" "\n");
  const WriteHold hold = WriteHold::take(files::dirname(log()), true);
  LogSnapshot snap = load_for_rewrite(log(), hold);
  EXPECT_EQ(snap.uses_size(), 0u);
  ASSERT_TRUE(append_entry(log(), {{"id", "a"}, {"text", "t"}}));  // after the read
  ASSERT_TRUE(rewrite_log(log(), {}, snap, hold));
  EXPECT_EQ(loaded(log()).at(0)["use_count"], 1);
  snap = load_for_rewrite(log(), hold);
  ASSERT_TRUE(rewrite_log(log(), without_transient(snap.entries), snap, hold));
  EXPECT_EQ(loaded(log()).at(0)["use_count"], 1);
  EXPECT_EQ(json::render(load_uses_rollup(log())), R"({"2025-03-01": 1})");
}

TEST_F(CompactTest, NoEntriesAndNoTailLeaveAnEmptyLog) {
  write_file(log(), R"({"id": "a", "text": "t"})" "\n");
  const WriteHold hold = WriteHold::take(files::dirname(log()), true);
  LogSnapshot snap = load_for_rewrite(log(), hold);
  ASSERT_TRUE(rewrite_log(log(), {}, snap, hold));
  EXPECT_TRUE(std::filesystem::exists(log()));
  EXPECT_EQ(read_file(log()), "");
}

TEST_F(CompactTest, ALeftoverTemporaryFileIsOverwritten) {
  write_file(log(), R"({"id": "a", "text": "t"})" "\n");
  write_file(log() + ".compact.tmp", "stale half-written compaction\n");
  const WriteHold hold = WriteHold::take(files::dirname(log()), true);
  LogSnapshot snap = load_for_rewrite(log(), hold);
  ASSERT_TRUE(rewrite_log(log(), snap.entries, snap, hold));
  EXPECT_EQ(read_file(log()), rendered(snap.entries));
}

TEST_F(CompactTest, AnEntryThatCannotBeRenderedChangesNothing) {
  const std::string before = R"({"id": "a", "text": "t"})" "\n";
  write_file(log(), before);
  const WriteHold hold = WriteHold::take(files::dirname(log()), true);
  LogSnapshot snap = load_for_rewrite(log(), hold);
  const Json bad = {{"id", "x"}, {"text", std::string("\xff")}};
  EXPECT_THROW(rewrite_log(log(), {snap.entries[0], std::make_shared<const Json>(bad)}, snap, hold),
               DecodeError);
  EXPECT_EQ(read_file(log()), before);
}

TEST_F(CompactTest, UsesAreRolledUpOnceAndCountsSurvive) {
  write_file(log(), R"({"id": "a", "text": "t"})" "\n");
  write_file(uses(), R"({"use": "a", "at": "2025-03-01T00:00:00+00:00"})" "\n"
               R"({"use": "a", "at": "2025-03-02T00:00:00+00:00"})" "\n");
  const WriteHold hold = WriteHold::take(files::dirname(log()), true);
  LogSnapshot snap = load_for_rewrite(log(), hold);
  ASSERT_EQ(snap.entries.at(0)->at("use_count"), 2);
  ASSERT_TRUE(rewrite_log(log(), without_transient(snap.entries), snap, hold));
  EXPECT_EQ(read_file(uses()), "");
  const auto after = loaded(log());
  EXPECT_EQ(after.at(0)["use_count"], 2);
  EXPECT_EQ(after.at(0)["last_used"], "2025-03-02T00:00:00+00:00");
  EXPECT_EQ(json::render(load_uses_rollup(log())), R"({"2025-03-01": 1, "2025-03-02": 1})");
}

TEST_F(CompactTest, UsesAppendedAfterTheReadStayForTheNextFold) {
  write_file(log(), R"({"id": "a", "text": "t"})" "\n");
  write_file(uses(), R"({"use": "a", "at": "2025-03-01T00:00:00+00:00"})" "\n");
  const WriteHold hold = WriteHold::take(files::dirname(log()), true);
  LogSnapshot snap = load_for_rewrite(log(), hold);
  ASSERT_TRUE(append_use(log(), "a"));  // after the read, before the rewrite
  ASSERT_TRUE(rewrite_log(log(), without_transient(snap.entries), snap, hold));
  EXPECT_EQ(read_file(uses()), std::string("{\"use\": \"a\", \"at\": \"") + kNow + "\"}\n");
  EXPECT_EQ(loaded(log()).at(0)["use_count"], 2);
  EXPECT_EQ(json::render(load_uses_rollup(log())), R"({"2025-03-01": 1})");
}

TEST_F(CompactTest, MalformedUseLinesCountForNothingAndAreCut) {
  write_file(log(), R"({"id": "a", "text": "t"})" "\n");
  write_file(uses(), R"({"use": "a", "at": 12})" "\n" R"({"use": "a"})" "\n");
  const WriteHold hold = WriteHold::take(files::dirname(log()), true);
  LogSnapshot snap = load_for_rewrite(log(), hold);
  ASSERT_EQ(snap.entries.at(0)->at("use_count"), 1);
  ASSERT_TRUE(rewrite_log(log(), without_transient(snap.entries), snap, hold));
  EXPECT_EQ(read_file(uses()), "");
  EXPECT_EQ(loaded(log()).at(0)["use_count"], 1);
  EXPECT_EQ(json::render(load_uses_rollup(log())), std::string("{\"") + std::string(kNow).substr(0, 10) + "\": 1}");
}

TEST_F(CompactTest, ALogReplacedOrShortenedSinceTheReadIsLeftAlone) {
  write_file(log(), R"({"id": "a", "text": "t"})" "\n" R"({"id": "b", "text": "t"})" "\n");
  const WriteHold hold = WriteHold::take(files::dirname(log()), true);
  LogSnapshot snap = load_for_rewrite(log(), hold);
  // Another rewrite (through a rename) after the read: the offset no longer means anything.
  const std::string replacement = R"({"id": "b", "text": "t"})" "\n";
  write_file(log() + ".other", replacement);
  std::filesystem::rename(log() + ".other", log());
  EXPECT_FALSE(rewrite_log(log(), snap.entries, snap, hold));
  EXPECT_EQ(read_file(log()), replacement);

  snap = load_for_rewrite(log(), hold);
  std::filesystem::resize_file(log(), 3);
  EXPECT_FALSE(rewrite_log(log(), snap.entries, snap, hold));
  EXPECT_EQ(errno, ESTALE) << "not the log read";
  EXPECT_EQ(read_file(log()).size(), 3u);
}

// What another rewrite leaves can have the very identity the read saw: a file renamed over the
// log takes an inode number that may come back, with a size no smaller. The bytes read are what
// tells it apart; the rewrite leaves such a log alone rather than put back what it read.
TEST_F(CompactTest, ALogWhoseIdentityCameBackWithOtherBytesIsLeftAlone) {
  const std::string before = R"({"id": "a", "text": "erased"})" "\n" R"({"id": "b", "text": "kept"})" "\n";
  const std::string after = R"({"id": "b", "text": "kept1"})" "\n" R"({"id": "c", "text": "added"})" "\n";
  ASSERT_EQ(before.size(), after.size());
  write_file(log(), before);
  const WriteHold hold = WriteHold::take(files::dirname(log()), true);
  LogSnapshot snap = load_for_rewrite(log(), hold);
  rewrite_same_identity(log(), after);
  EXPECT_FALSE(rewrite_log(log(), snap.entries, snap, hold));
  EXPECT_EQ(errno, ESTALE) << "not the log read";
  EXPECT_EQ(read_file(log()), after);
  // Read again, it is compacted as it is now.
  snap = load_for_rewrite(log(), hold);
  EXPECT_TRUE(rewrite_log(log(), snap.entries, snap, hold));
  EXPECT_EQ(values(snap.entries), loaded(log()));
  EXPECT_EQ(loaded(log()).size(), 2u);
}

// A file renamed over the log may bring back the whole identity (inode number, size, time) of one
// the store's memo read before. A compaction writes back what the bytes it reads hold, never the
// entries the memo kept for that identity, which would put back what was erased since and drop
// what was added.
TEST_F(CompactTest, ACompactionWritesBackTheBytesItReadsNotWhatTheMemoKeptForTheirIdentity) {
  const std::string before = R"({"id": "a", "text": "erased"})" "\n" R"({"id": "b", "text": "kept"})" "\n";
  const std::string after = R"({"id": "b", "text": "kept1"})" "\n" R"({"id": "c", "text": "added"})" "\n";
  ASSERT_EQ(before.size(), after.size());
  write_file(log(), before);
  // Written long enough ago that the memo trusts the identity without looking at the bytes.
  const timespec long_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, log().c_str(), long_ago, 0), 0);
  const auto ids = [](const std::vector<Json>& entries) {
    std::vector<std::string> out;
    for (const Json& e : entries) out.push_back(e.value("id", ""));
    return out;
  };
  ASSERT_EQ(ids(loaded(log())), (std::vector<std::string>{"a", "b"}));
  rewrite_same_identity(log(), after);
  const WriteHold hold = WriteHold::take(files::dirname(log()), true);
  const LogSnapshot snap = load_for_rewrite(log(), hold);
  EXPECT_EQ(ids(values(snap.entries)), (std::vector<std::string>{"b", "c"}));
  ASSERT_TRUE(rewrite_log(log(), snap.entries, snap, hold));
  EXPECT_EQ(ids(loaded(log())), (std::vector<std::string>{"b", "c"}));
}

TEST_F(CompactTest, ATailThatCannotBeReadAbandonsTheCompaction) {
  const WriteHold hold = WriteHold::take(files::dirname(log()), true);
  LogSnapshot snap = load_for_rewrite(log(), hold);  // no log yet
  std::filesystem::create_directories(path("mem"));
  std::filesystem::create_symlink("memory.jsonl", log());  // a link loop: exists, unreadable
  EXPECT_FALSE(rewrite_log(log(), share({{{"id", "a"}, {"text", "t"}}}), snap, hold));
  EXPECT_TRUE(std::filesystem::is_symlink(log()));
}

TEST_F(CompactTest, AppendsDuringRepeatedCompactionsAreKeptExactlyOnce) {
  constexpr int kEntries = 600;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kEntries; ++i) {
      append_entry(log(), {{"id", "e" + std::to_string(i)}, {"text", "t"}});
      append_use(log(), "e" + std::to_string(i));
    }
    done = true;
  });
  int rounds = 0;
  while (!done || rounds < 2) {
    const WriteHold hold = WriteHold::take(files::dirname(log()), true);
    LogSnapshot snap = load_for_rewrite(log(), hold);
    EXPECT_TRUE(rewrite_log(log(), without_transient(snap.entries), snap, hold));
    ++rounds;
  }
  writer.join();
  const auto entries = loaded(log());
  ASSERT_EQ(entries.size(), static_cast<size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) {
    EXPECT_EQ(entries[i]["id"], "e" + std::to_string(i));
    EXPECT_EQ(entries[i]["use_count"], 1) << i;
  }
}

}  // namespace
}  // namespace talvoreen::fact_vault
