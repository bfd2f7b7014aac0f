// Loads that read only what was appended since the last load: the result always equals a read
// of the whole files, and a file that did not only grow is read whole.
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <set>

#include "store/fact_vault.hpp"
#include "store/fact_vault_fixture.hpp"

namespace talvoreen::fact_vault {
namespace {

using namespace testing;

class IncrementalTest : public StoreTest {
 protected:
  std::string uses() const { return path("mem/uses.jsonl"); }
  // What a load must give: the whole log parsed afresh, every use line folded in.
  std::vector<Json> whole() const {
    EntryList entries = _parse_entries(log());
    _fold_uses(entries, uses());
    return values(entries);
  }
};

TEST_F(IncrementalTest, EveryLoadEqualsAWholeReadWhateverWasAppended) {
  std::mt19937 rng(11);
  std::vector<std::string> ids;
  for (int step = 0; step < 400; ++step) {
    const std::string some = ids.empty() ? "none" : ids[rng() % ids.size()];
    switch (rng() % 12) {
      case 0:
      case 1:
      case 2:
        ids.push_back("e" + std::to_string(step));
        ASSERT_TRUE(append_entry(log(), {{"id", ids.back()}, {"text", "fact " + std::to_string(step)},
                                         {"helpful_count", 1}}));
        break;
      case 3:
        append_pin(log(), some, rng() % 2 == 0);
        break;
      case 4:
        append_salience(log(), some, (rng() % 100) / 100.0);
        break;
      case 5:
        append_flag(log(), some, "code_changed", rng() % 2 == 0);
        break;
      case 6:
        append_invalidation(log(), some, "prune");
        break;
      case 7:
        _append_raw(log(), {{"feedback", some}, {"verdict", "helpful"}, {"at", "T"}});
        break;
      case 8:
      case 9:
        append_use(log(), some);
        break;
      case 10:
        append_file(log(), "not json\n");
        break;
      default:
        // Two entry lines with one id, and a flag that moves an entry to another id.
        if (rng() % 2 == 0) {
          append_entry(log(), {{"id", some}, {"text", "again"}});
        } else {
          append_flag(log(), some, "id", ids.empty() ? "none" : ids[rng() % ids.size()]);
        }
    }
    ASSERT_EQ(loaded(log()), whole()) << "step " << step;
  }
}

TEST_F(IncrementalTest, OnlyTheAppendedLinesAreReadWhileTheFileOnlyGrows) {
  // The changed word lies neither among the file's first bytes nor among the last ones read.
  const std::string lead = R"({"id": "a", "text": ")" + std::string(80, 'x');
  const std::string second = R"({"id": "pad", "text": ")" + std::string(100, 'p') + "\"}\n";
  write_file(log(), lead + " old\"}\n" + second);
  ASSERT_EQ(loaded(log()).at(0)["text"], std::string(80, 'x') + " old");
  // Changed in place behind the load's back, then grown: the earlier line is not read again.
  rewrite_same_identity(log(), lead + " new\"}\n" + second);
  ASSERT_TRUE(append_entry(log(), {{"id", "b"}, {"text", "appended"}}));
  const std::vector<Json> got = loaded(log());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["text"], std::string(80, 'x') + " old");
  EXPECT_EQ(got[2]["text"], "appended");
  // A pin appended later reads the entry's own line again, to fold it in.
  ASSERT_TRUE(append_pin(log(), "a"));
  EXPECT_EQ(loaded(log()).at(0), Json({{"id", "a"}, {"text", std::string(80, 'x') + " new"},
                                        {"pinned", true}}));
  // A change just before the end of what was read is noticed: the file is read whole.
  ASSERT_TRUE(append_entry(log(), {{"id", "c"}, {"text", "before"}}));
  ASSERT_EQ(loaded(log()).back()["text"], "before");
  std::string changed = read_file(log());
  changed.replace(changed.rfind("before"), 6, "BEFORE");
  rewrite_same_identity(log(), changed);
  ASSERT_TRUE(append_entry(log(), {{"id", "d"}, {"text", "t"}}));
  const std::vector<Json> now = loaded(log());
  EXPECT_EQ(now.at(now.size() - 2)["text"], "BEFORE");
  EXPECT_EQ(now, whole());
}

TEST_F(IncrementalTest, AFileThatDidNotOnlyGrowIsReadWhole) {
  write_file(log(), R"({"id": "a", "text": "one"})" "\n");
  ASSERT_EQ(loaded(log()).size(), 1u);
  // Same file, longer, but the bytes before the old end changed: read whole.
  {
    std::string bytes = R"({"id": "b", "text": "two"})" "\n" R"({"id": "c", "text": "three"})" "\n";
    std::ofstream(log(), std::ios::binary | std::ios::in | std::ios::out) << bytes;
  }
  EXPECT_EQ(loaded(log()), whole());
  EXPECT_EQ(loaded(log()).size(), 2u);
  // Replaced through a rename by a file that happens to start the same way: read whole.
  const std::string replacement = read_file(log()) + R"({"id": "d", "text": "four"})" "\n";
  write_file(log() + ".new", replacement);
  std::filesystem::rename(log() + ".new", log());
  EXPECT_EQ(loaded(log()).size(), 3u);
  // Shortened: read whole.
  write_file(log(), R"({"id": "e", "text": "five"})" "\n");
  EXPECT_EQ(loaded(log()), whole());
}

// Files renamed over the log again and again (another process's rewrites), each grown, with its
// first bytes and those before the old end the same as in the one read, as lines of one shape
// make them: each is read whole, and none takes the number of the file read, which the memo
// keeps open.
TEST_F(IncrementalTest, AFileRenamedOverTheLogIsReadWholeAndNeverTakesTheNumberOfTheOneRead) {
  const auto line = [](const std::string& id) {
    return R"({"id": ")" + id + R"(", "text": "a fact of the same shape as every other one in this log"})" "\n";
  };
  const auto inode_of = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  };
  std::string text = line("a") + line("b");
  write_file(log(), text);
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(loaded(log()), whole()) << "round " << round;
    const uint64_t read_inode = inode_of(log());
    // Every other round the new file has a line more: grown, to a reader that trusts numbers.
    const std::string digit(1, static_cast<char>('0' + round % 10));
    text = line("a") + line(digit) + (round % 2 == 0 ? line("c") : "");
    replace_twice(log(), text);
    ASSERT_NE(inode_of(log()), read_inode) << "round " << round;
  }
  EXPECT_EQ(loaded(log()), whole());
}

TEST_F(IncrementalTest, ALastLineWithoutItsEndIsReadOnceWhole) {
  write_file(log(), R"({"id": "a", "text": "t"})" "\n" R"({"id": "b", "text": "half a li)");
  EXPECT_EQ(loaded(log()).size(), 1u);  // a line still being written, or torn: not there yet
  // The next append starts a fresh line; the torn one stays out, the new one comes in.
  ASSERT_TRUE(append_entry(log(), {{"id", "c"}, {"text", "t"}}));
  std::vector<Json> got = loaded(log());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["id"], "c");
  // A whole last line without its end counts, and is not counted again once it gets one.
  append_file(log(), R"({"id": "d", "text": "t"})");
  EXPECT_EQ(loaded(log()).size(), 3u);
  ASSERT_TRUE(append_entry(log(), {{"id", "e"}, {"text", "t"}}));
  got = loaded(log());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2]["id"], "d");
  EXPECT_EQ(got[3]["id"], "e");
  EXPECT_EQ(got, whole());
}

TEST_F(IncrementalTest, UseLinesAppendedChangeOnlyTheirEntries) {
  write_file(log(), R"({"id": "a", "text": "t"})" "\n" R"({"id": "b", "text": "t"})" "\n");
  const EntryListPtr before = load_entries(log());
  ASSERT_TRUE(append_use(log(), "b"));
  const EntryListPtr after = load_entries(log());
  EXPECT_EQ(after->at(0), before->at(0));  // the same shared entry, not a copy
  EXPECT_NE(after->at(1), before->at(1));
  EXPECT_EQ(after->at(1)->at("use_count"), 1);
  // A cut of uses.jsonl (a new file) is read whole, and the counts follow it.
  _truncate_uses(log());
  EXPECT_FALSE(loaded(log()).at(1).contains("use_count"));
  EXPECT_EQ(loaded(log()), whole());
}

// The store's promise to a caller that holds an earlier list (an ingestion's turn tells what
// changed since its read by it): a log that only grew keeps each entry at its place, the very
// object where no line appended since changed it, and a new one where a line did.
TEST_F(IncrementalTest, AppendedLinesKeepTheObjectsOfTheEntriesTheyLeaveAlone) {
  std::string log_text;
  for (const char* id : {"a", "b", "c", "d"}) log_text += std::string(R"({"id": ")") + id + R"(", "text": "t"})" "\n";
  write_file(log(), log_text);
  const EntryListPtr before = load_entries(log());
  ASSERT_TRUE(append_entry(log(), {{"id", "e"}, {"text", "new"}}));
  ASSERT_TRUE(append_invalidation(log(), "b"));
  ASSERT_TRUE(append_pin(log(), "d"));
  const EntryListPtr after = load_entries(log());
  ASSERT_EQ(after->size(), before->size() + 1);
  for (size_t i = 0; i < before->size(); ++i) {
    const std::string id = before->at(i)->at("id");
    EXPECT_EQ(after->at(i)->at("id"), id) << "each entry at its place";
    EXPECT_EQ(after->at(i) == before->at(i), id == "a" || id == "c") << id;
  }
  EXPECT_FALSE(is_current(*after->at(1)));
  EXPECT_EQ(after->at(3)->at("pinned"), true);
  EXPECT_EQ(values(*after), whole());
}

// The current list and the id lookup kept per snapshot follow every change as a whole read does:
// appends, operation and use lines, a log rewritten without some entries and with others changed.
TEST_F(IncrementalTest, CurrentEntriesAndIdLookupsEqualAWholeReadAcrossRewrites) {
  std::mt19937 rng(29);
  std::vector<std::string> ids;
  for (int step = 0; step < 300; ++step) {
    const std::string some = ids.empty() ? "none" : ids[rng() % ids.size()];
    switch (rng() % 9) {
      case 0:
      case 1:
      case 2:
        for (int k = 0, n = 1 + static_cast<int>(rng() % 5); k < n; ++k) {
          ids.push_back("e" + std::to_string(step) + "_" + std::to_string(k));
          ASSERT_TRUE(append_entry(log(), {{"id", ids.back()}, {"text", "fact " + ids.back()}}));
        }
        break;
      case 3:
        append_invalidation(log(), some, "prune");
        break;
      case 4:
        append_entry(log(), {{"id", some}, {"text", "again"}, {"valid_to", rng() % 2 == 0 ? Json() : Json("T")}});
        break;
      case 5:
        append_use(log(), some);
        break;
      case 6:
        append_pin(log(), some, rng() % 2 == 0);
        break;
      default: {
        // A rewrite, as compaction and erase do: some entries left out, one changed.
        const WriteHold hold = WriteHold::take(files::dirname(log()), true);
        const LogSnapshot read = load_for_rewrite(log(), hold);
        EntryList kept;
        const EntryListPtr listed = load_entries(log());
        for (const EntryPtr& e : *listed) {
          if (rng() % 10 == 0) continue;
          if (rng() % 20 == 0) {
            Json changed = *e;
            changed["text"] = "rewritten " + std::to_string(step);
            kept.push_back(std::make_shared<const Json>(std::move(changed)));
          } else {
            kept.push_back(e);
          }
        }
        ASSERT_TRUE(rewrite_log(log(), kept, read, hold));
      }
    }
    EntryList entries = _parse_entries(log());
    _fold_uses(entries, uses());
    ASSERT_EQ(values(*load_current(log())), values(current_entries(entries))) << "step " << step;
    std::set<std::string> held;
    for (const EntryPtr& e : entries) {
      if (e->contains("id") && (*e)["id"].is_string()) held.insert((*e)["id"].get<std::string>());
    }
    for (const std::string& id : {some, std::string("none"), ids.empty() ? std::string("x") : ids.back()}) {
      ASSERT_EQ(holds_entry(log(), id), held.count(id) == 1) << "step " << step << " id " << id;
    }
  }
}

}  // namespace
}  // namespace talvoreen::fact_vault
