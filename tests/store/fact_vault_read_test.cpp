#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "store/fact_vault.hpp"
#include "store/fact_vault_fixture.hpp"

namespace talvoreen::fact_vault {
namespace {

using namespace testing;

class ReadTest : public StoreTest {
 protected:
  // Writes the log and returns its entries keyed by id (the last one wins for repeated ids).
  std::map<std::string, Json> load(const std::string& log_text) {
    write_file(log(), log_text);
    std::map<std::string, Json> out;
    for (const Json& e : loaded(log())) out[e["id"].get<std::string>()] = e;
    return out;
  }
};

constexpr const char* kEntryA = R"({"id": "a", "text": "alpha", "salience": 0.5})" "\n";

TEST_F(ReadTest, MissingLogIsEmptyWhateverUsesHolds) {
  write_file(path("mem/uses.jsonl"), R"({"use": "a", "at": "x"})" "\n");
  EXPECT_TRUE(load_entries(log())->empty());
}

TEST_F(ReadTest, PinLinesTheLaterDecidesAndAnEmptyValueUnpins) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"pin": "a", "value": true})", true},
      {R"({"pin": "a"})", true},
      {R"({"pin": "a", "value": false})", false},
      {R"({"pin": "a", "value": null})", false},
      {R"({"pin": "a", "value": 0})", false},
      {R"({"pin": "a", "value": ""})", false},
      {R"({"pin": "a", "value": false})" "\n" R"({"pin": "a", "value": 1})", true},
      {R"({"pin": "a", "value": true})" "\n" R"({"pin": "a", "value": []})", false},
  };
  for (const auto& [ops, want] : cases) {
    // Operation lines count wherever they stand, before the entry line included.
    const auto got = load(ops + "\n" + kEntryA);
    ASSERT_EQ(got.size(), 1u) << ops;
    EXPECT_EQ(got.at("a")["pinned"], want) << ops;
  }
}

TEST_F(ReadTest, SalienceLines) {
  const std::vector<std::pair<std::string, double>> cases = {
      {R"({"set_salience": "a"})", 0.5},
      {R"({"set_salience": "a", "value": "0.7"})", 0.7},
      {R"({"set_salience": "a", "value": " 0.7 "})", 0.7},
      {R"({"set_salience": "a", "value": true})", 1.0},
      {R"({"set_salience": "a", "value": 1})", 1.0},
      {R"({"set_salience": "a", "value": 0.2})" "\n" R"({"set_salience": "a", "value": 0.9})", 0.9},
  };
  for (const auto& [ops, want] : cases) {
    const Json s = load(std::string(kEntryA) + ops + "\n").at("a")["salience"];
    EXPECT_TRUE(s.is_number_float()) << ops;
    EXPECT_DOUBLE_EQ(s.get<double>(), want) << ops;
  }
  // A value that is no number makes the line count for nothing; the rest of the log loads.
  for (const char* bad : {R"({"set_salience": "a", "value": null})", R"({"set_salience": "a", "value": "high"})"}) {
    const auto got = load(std::string(kEntryA) + R"({"set_salience": "a", "value": 0.9})" "\n" + bad + "\n");
    EXPECT_EQ(got.at("a")["salience"], 0.9) << bad;
  }
}

TEST_F(ReadTest, FlagLines) {
  auto got = load(std::string(kEntryA) +
                  R"({"flag": "a", "value": 5})" "\n"            // no key: nothing
                  R"({"flag": "a", "key": "code_changed"})" "\n"  // no value: true
                  R"({"pin": "a", "value": true})" "\n"
                  R"({"flag": "a", "key": "pinned", "value": false})" "\n"
                  R"({"flag": "a", "key": "file_state", "value": {"f.py": "h1"}})" "\n"
                  R"({"flag": "a", "key": "code_changed", "value": false})" "\n");
  const Json& a = got.at("a");
  EXPECT_EQ(a["pinned"], false);
  EXPECT_EQ(a["code_changed"], false);
  EXPECT_EQ(a["file_state"], Json({{"f.py", "h1"}}));
  EXPECT_FALSE(a.contains(""));
  // Fields keep the order of their flags' first appearance, after the entry's own keys.
  std::vector<std::string> keys;
  for (const auto& item : a.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "salience", "pinned", "code_changed",
                                            "file_state"}));
}

TEST_F(ReadTest, FlaggedValidToWinsOverInvalidation) {
  auto got = load(std::string(kEntryA) +
                  R"({"invalidate": "a", "at": "2025-01-02T00:00:00+00:00"})" "\n"
                  R"({"flag": "a", "key": "valid_to", "value": "2024-12-31T00:00:00+00:00"})" "\n");
  EXPECT_EQ(got.at("a")["valid_to"], "2024-12-31T00:00:00+00:00");
}

TEST_F(ReadTest, AFlagThatChangesTheIdRedirectsFeedbackAndInvalidation) {
  auto got = load(std::string(kEntryA) +
                  R"({"flag": "a", "key": "id", "value": "b"})" "\n"
                  R"({"feedback": "a", "verdict": "helpful"})" "\n"
                  R"({"feedback": "b", "verdict": "stale"})" "\n"
                  R"({"invalidate": "b", "at": "T1"})" "\n");
  const Json& e = got.at("b");
  EXPECT_FALSE(e.contains("helpful_count"));
  EXPECT_EQ(e["stale_count"], 1);
  EXPECT_EQ(e["valid_to"], "T1");
}

TEST_F(ReadTest, FeedbackCounts) {
  auto got = load(R"({"id": "a", "text": "t", "helpful_count": 3})" "\n"
                  R"({"feedback": "a", "verdict": "helpful", "auto": true})" "\n"
                  R"({"feedback": "a", "verdict": "helpful"})" "\n"
                  R"({"feedback": "a", "verdict": "wrong"})" "\n"
                  R"({"feedback": "a"})" "\n");
  EXPECT_EQ(got.at("a")["helpful_count"], 5);
  EXPECT_FALSE(got.at("a").contains("stale_count"));

  // A stored count that is no integer counts from 0.
  got = load(R"({"id": "a", "text": "t", "helpful_count": "many"})" "\n"
             R"({"feedback": "a", "verdict": "helpful"})" "\n");
  EXPECT_EQ(got.at("a")["helpful_count"], 1);
}

TEST_F(ReadTest, InvalidationTakesTheLaterTimeUnlessTheEntryHasOne) {
  auto got = load(std::string(kEntryA) + R"({"id": "b", "text": "t", "valid_to": "OWN"})" "\n"
                  R"({"id": "c", "text": "t"})" "\n"
                  R"({"invalidate": "a", "at": "T1"})" "\n"
                  R"({"invalidate": "a", "at": "T2", "by": "prune"})" "\n"
                  R"({"invalidate": "b", "at": "T3"})" "\n"
                  R"({"invalidate": "c"})" "\n");
  EXPECT_EQ(got.at("a")["valid_to"], "T2");
  EXPECT_EQ(got.at("b")["valid_to"], "OWN");
  EXPECT_EQ(got.at("c")["valid_to"], kNow);
}

TEST_F(ReadTest, TheFirstOperationKeyDecidesAndOperationLinesAreNeverEntries) {
  auto got = load(R"({"id": "a", "text": "t", "pin": "a"})" "\n"
                  R"({"id": "b", "text": "t"})" "\n"
                  R"({"pin": "b", "invalidate": "b", "at": "T"})" "\n"
                  R"({"use": "zz", "id": "c", "text": "op line"})" "\n"
                  R"({"pin": "nobody"})" "\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.at("b")["valid_to"], "T");
  EXPECT_FALSE(got.at("b").contains("pinned"));
}

// Operation lines are read from the fast parser's view; a repeated key, or a line with many keys,
// still reads as the strict reader reads it: a repeated key takes its last value.
TEST_F(ReadTest, OperationLinesWithRepeatedOrManyKeys) {
  std::string many_keys = "{";
  for (int i = 0; i < 40; ++i) many_keys += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  auto got = load(R"({"id": "a", "text": "t"})" "\n" R"({"id": "b", "text": "t"})" "\n"
                  R"({"pin": "zz", "pin": "a"})" "\n"
                  R"({"set_salience": "a", "value": 0.1, "value": 0.9})" "\n"
                  R"({"flag": "a", "key": "x", "key": "code_changed", "value": 1})" "\n" +
                  many_keys + R"("pin": "b", "value": false, "at": "T"})" "\n");
  EXPECT_EQ(got.at("a")["pinned"], true);
  EXPECT_EQ(got.at("a")["salience"], 0.9);
  EXPECT_EQ(got.at("a")["code_changed"], 1);
  EXPECT_FALSE(got.at("a").contains("x"));
  EXPECT_EQ(got.at("b")["pinned"], false);
}

TEST_F(ReadTest, RepeatedEntryLinesAllStayWithTheSameFolds) {
  write_file(log(), R"({"id": "a", "text": "one"})" "\n" R"({"id": "a", "text": "two"})" "\n"
              R"({"pin": "a"})" "\n");
  const auto entries = loaded(log());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["text"], "one");
  EXPECT_EQ(entries[1]["text"], "two");
  EXPECT_EQ(entries[0]["pinned"], true);
  EXPECT_EQ(entries[1]["pinned"], true);
}

// Thousands of ids, operation lines for some of them and for ids without an entry, uses for
// others: each entry gets exactly its own folds and counts, however large the tables grow.
TEST_F(ReadTest, ManyIdsEachGetTheirOwnFoldsAndUses) {
  constexpr int kIds = 3000;
  std::string text;
  std::string uses;
  for (int i = 0; i < kIds; ++i) {
    const std::string id = "id-" + std::to_string(i);
    text += R"({"id": ")" + id + R"(", "text": "t"})" "\n";
    if (i % 3 == 0) text += R"({"pin": ")" + id + R"(", "value": true})" "\n";
    if (i % 5 == 0) text += R"({"feedback": ")" + id + R"(", "verdict": "helpful"})" "\n";
    text += R"({"feedback": "ghost-)" + std::to_string(i) + R"(", "verdict": "stale"})" "\n";
    if (i % 4 == 0) uses += R"({"use": ")" + id + R"(", "at": "T"})" "\n";
  }
  write_file(path("mem/uses.jsonl"), uses);
  const auto got = load(text);
  ASSERT_EQ(got.size(), static_cast<size_t>(kIds));
  for (int i = 0; i < kIds; ++i) {
    const Json& e = got.at("id-" + std::to_string(i));
    EXPECT_EQ(e.contains("pinned"), i % 3 == 0) << i;
    EXPECT_EQ(e.value("helpful_count", 0), i % 5 == 0 ? 1 : 0) << i;
    EXPECT_FALSE(e.contains("stale_count")) << i;
    EXPECT_EQ(e.value("use_count", 0), i % 4 == 0 ? 1 : 0) << i;
  }
}

TEST_F(ReadTest, UseLinesInsideTheLogSetTheCount) {
  auto got = load(R"({"id": "a", "text": "t", "use_count": 9, "last_used": "T9"})" "\n"
                  R"({"use": "a", "at": "T1"})" "\n" R"({"use": "a"})" "\n"
                  R"({"use": "a", "at": "T0"})" "\n");
  EXPECT_EQ(got.at("a")["use_count"], 3);
  EXPECT_EQ(got.at("a")["last_used"], "T0");
}

TEST_F(ReadTest, LineEndsAndSkippedLines) {
  const std::string log_text =
      "\n   \n"
      "not json\n"
      "[1, 2]\n"
      "42\n"
      "\xEF\xBB\xBF{\"id\": \"bom\", \"text\": \"t\"}\n"
      "{\"id\": \"notext\"}\n"
      "{\"text\": \"noid\"}\n"
      "{\"id\": \"\", \"text\": \"empty id\"}\n"
      "{\"id\": \"crlf\", \"text\": \"t\"}\r\n"
      "{\"id\": \"cr\", \"text\": \"t\"}\r"
      // A raw line separator or NEL inside a string is no line end of the log.
      "{\"id\": \"ls\", \"text\": \"a\u2028b\u0085c\"}\n"
      "\u3000{\"id\": \"ws\", \"text\": \"t\"}\u00a0\n"
      "{\"id\": \"last\", \"text\": \"no newline\"}";
  auto got = load(log_text);
  std::vector<std::string> ids;
  for (const auto& [id, e] : got) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"cr", "crlf", "last", "ls", "ws"}));
  EXPECT_EQ(got.at("ls")["text"], "a\u2028b\u0085c");
}

// One bad line never costs the rest of the log: it is skipped, whatever is wrong with it.
TEST_F(ReadTest, ABadLineIsSkippedNeverTheFile) {
  const std::vector<std::string> bad_lines = {
      R"({"pin": ["b"]})", R"({"invalidate": {"b": 1}})", R"({"flag": "b", "key": ["k"]})",
      R"({"flag": "b", "key": {"k": 1}})", R"({"set_salience": "b", "value": [1]})",
      "junk \xC3\x28 junk", "{\"id\": \"bad\", \"text\": \"caf\xE9\"}",
      "{\"id\": \"torn\", \"text\": \"half a li"};
  for (const std::string& bad : bad_lines) {
    const auto got = load(std::string(kEntryA) + bad + "\n" + R"({"id": "b", "text": "t"})" "\n");
    ASSERT_EQ(got.size(), 2u) << bad;
    EXPECT_FALSE(got.at("b").contains("pinned")) << bad;
    EXPECT_FALSE(got.at("b").contains("valid_to")) << bad;
    EXPECT_FALSE(got.at("b").contains("salience")) << bad;
  }
}

TEST_F(ReadTest, FoldedFieldsGoLastAndReplacedOnesKeepTheirPlace) {
  write_file(log(), R"({"id": "a", "pinned": false, "text": "t", "salience": 0.1})" "\n"
              R"({"set_salience": "a", "value": 0.3})" "\n" R"({"pin": "a"})" "\n"
              R"({"feedback": "a", "verdict": "stale"})" "\n");
  EXPECT_EQ(json::render(loaded(log()).at(0)),
            R"({"id": "a", "pinned": true, "text": "t", "salience": 0.3, "stale_count": 1})");
}

// ---- use lines of uses.jsonl

TEST_F(ReadTest, UsesFoldCountsTheLastTimeInFileOrder) {
  write_file(path("mem/uses.jsonl"),
       R"({"use": "a", "at": "2025-01-01T00:00:00+00:00"})" "\n"
       R"({"use": "a", "at": "2025-01-03T00:00:00+00:00"})" "\n"
       "garbage\n\n"
       R"({"use": "", "at": "x"})" "\n"
       R"({"use": "a", "at": "2025-01-02T00:00:00+00:00"})" "\n"
       R"({"use": "b"})" "\n");
  auto got = load(R"({"id": "a", "text": "t", "use_count": 4, "last_used": "2024-12-01"})" "\n"
                  R"({"id": "b", "text": "t"})" "\n" R"({"id": "c", "text": "t"})" "\n");
  EXPECT_EQ(got.at("a")["use_count"], 7);
  EXPECT_EQ(got.at("a")["_uses_recent"], 3);
  EXPECT_EQ(got.at("a")["last_used"], "2025-01-02T00:00:00+00:00");
  EXPECT_EQ(got.at("b")["use_count"], 1);
  EXPECT_EQ(got.at("b")["last_used"], kNow);
  EXPECT_FALSE(got.at("c").contains("_uses_recent"));
  EXPECT_FALSE(got.at("c").contains("use_count"));
}

TEST_F(ReadTest, AnOlderUseTimeLeavesLastUsed) {
  write_file(path("mem/uses.jsonl"), R"({"use": "a", "at": "2025-01-01T00:00:00+00:00"})" "\n");
  auto got = load(R"({"id": "a", "text": "t", "last_used": "2025-02-01T00:00:00+00:00"})" "\n");
  EXPECT_EQ(got.at("a")["last_used"], "2025-02-01T00:00:00+00:00");
  EXPECT_EQ(got.at("a")["use_count"], 1);
}

TEST_F(ReadTest, BadUseLinesAreSkipped) {
  write_file(path("mem/uses.jsonl"), R"({"use": "a", "at": 17})" "\n"
                                     "{\"use\": \"a\", \"at\": \"\xff\"}\n"
                                     R"({"use": ["a"]})" "\n"
                                     R"(["a"])" "\n"
                                     R"({"use": "a", "at": "2025-03-01T00:00:00+00:00"})" "\n");
  auto got = load(R"({"id": "a", "text": "t", "last_used": "2025-02-01T00:00:00+00:00"})" "\n");
  EXPECT_EQ(got.at("a")["use_count"], 1);
  EXPECT_EQ(got.at("a")["last_used"], "2025-03-01T00:00:00+00:00");
  // Stored values that do not work as a count or a time are replaced.
  got = load(R"({"id": "a", "text": "t", "use_count": "lots", "last_used": 5})" "\n");
  EXPECT_EQ(got.at("a")["use_count"], 1);
  EXPECT_EQ(got.at("a")["last_used"], "2025-03-01T00:00:00+00:00");
}

TEST_F(ReadTest, UnreadableUsesFileAddsNothing) {
  std::filesystem::create_directories(path("mem/uses.jsonl"));
  auto got = load(kEntryA);
  EXPECT_FALSE(got.at("a").contains("use_count"));
}

// ---- results, memo and failures of the log itself

TEST_F(ReadTest, UnchangedFilesGiveTheSameSnapshotAndChangesGiveANewOne) {
  write_file(log(), kEntryA);
  const EntryListPtr first = load_entries(log());
  EXPECT_EQ(load_entries(log()), first);  // one pointer copy, nothing parsed or copied
  // A caller that changes an entry changes its own copy; nobody else sees it.
  Json mine = *first->at(0);
  mine["_scope"] = "self";
  ASSERT_TRUE(append_use(log(), "a"));
  const EntryListPtr second = load_entries(log());
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->at(0)->contains("_scope"));
  EXPECT_EQ(second->at(0)->at("use_count"), 1);
  EXPECT_FALSE(first->at(0)->contains("use_count"));  // the earlier snapshot stays as it was
}

TEST_F(ReadTest, AnAppendMakesTheNextLoadParseAgain) {
  write_file(log(), kEntryA);
  ASSERT_EQ(load_entries(log())->size(), 1u);
  ASSERT_TRUE(append_entry(log(), Json({{"id", "b"}, {"text", "beta"}})));
  EXPECT_EQ(load_entries(log())->size(), 2u);
  ASSERT_TRUE(append_pin(log(), "b"));
  EXPECT_EQ(loaded(log()).at(1)["pinned"], true);
}

TEST_F(ReadTest, AnUnchangedIdentityIsServedFromTheMemo) {
  write_file(log(), R"({"id": "a", "text": "old"})" "\n");
  make_old(log());
  ASSERT_EQ(loaded(log())[0]["text"], "old");
  rewrite_same_identity(log(), R"({"id": "a", "text": "new"})" "\n");
  EXPECT_EQ(loaded(log())[0]["text"], "old");
  EXPECT_EQ(_parse_entries(log())[0]->at("text"), "new");  // the parse itself uses no memo
}

// A file replaced within one tick of the clock can keep its inode, size and time: while its time
// is recent, the memo checks the file's bytes rather than trusting the identity.
TEST_F(ReadTest, ARecentlyWrittenFileIsCheckedByItsBytes) {
  write_file(log(), R"({"id": "a", "text": "old"})" "\n");
  ASSERT_EQ(loaded(log())[0]["text"], "old");
  rewrite_same_identity(log(), R"({"id": "a", "text": "new"})" "\n");
  EXPECT_EQ(loaded(log())[0]["text"], "new");
  write_file(path("mem/uses.jsonl"), R"({"use": "a", "at": "2025-01-01T00:00:00+00:00"})" "\n");
  ASSERT_EQ(loaded(log())[0]["last_used"], "2025-01-01T00:00:00+00:00");
  rewrite_same_identity(path("mem/uses.jsonl"), R"({"use": "a", "at": "2025-01-02T00:00:00+00:00"})" "\n");
  EXPECT_EQ(loaded(log())[0]["last_used"], "2025-01-02T00:00:00+00:00");
}

class MemoTest : public ReadTest {
 protected:
  std::string log_n(int n) const { return path("m" + std::to_string(n) + "/memory.jsonl"); }
  void make(int n) {
    write_file(log_n(n), R"({"id": "a", "text": "old"})" "\n");
    make_old(log_n(n));
  }
  // The text a load gives after the log changed behind an unchanged identity: "old" while the
  // memo still holds the path.
  std::string probe(int n) {
    std::string bytes = read_file(log_n(n));
    bytes.replace(bytes.find("old"), 3, "new");
    rewrite_same_identity(log_n(n), bytes);
    return loaded(log_n(n)).at(0)["text"];
  }
};

TEST_F(MemoTest, EvictsTheEarliestStoredNotTheLeastRecentlyUsed) {
  for (int n = 0; n < 10; ++n) make(n);
  for (int n = 0; n < 9; ++n) load_entries(log_n(n));
  load_entries(log_n(0));  // a hit does not move the path
  load_entries(log_n(9));  // the tenth log evicts the first stored
  EXPECT_EQ(probe(0), "new");
  EXPECT_EQ(probe(2), "old");
}

TEST_F(MemoTest, ARefreshedPathKeepsItsPlace) {
  for (int n = 0; n < 11; ++n) make(n);
  for (int n = 0; n < 9; ++n) load_entries(log_n(n));
  // Log 1 changes and is stored again while the memo is full: log 0 goes, and log 1 keeps its
  // place, now the earliest.
  ASSERT_TRUE(append_pin(log_n(1), "a"));
  load_entries(log_n(1));
  load_entries(log_n(9));
  load_entries(log_n(10));  // evicts log 1, not log 2
  EXPECT_EQ(probe(2), "old");
  EXPECT_EQ(probe(1), "new");
}

// Where loads of one log stand, for a test that stages their order: one load is held once its
// files are open, until the main thread's load has stored its slot.
struct StagedLoads {
  std::mutex mu;  // guards the rest
  std::condition_variable changed;
  std::thread::id held;    // the thread whose load waits at "opened"
  std::thread::id stager;  // the thread whose load lets it go at "stored", then waits for it
  bool held_waiting = false;
  bool let_go = false;
  bool held_done = false;
  bool timed_out = false;

  void reset() {
    const std::lock_guard lock(mu);
    held = stager = {};
    held_waiting = let_go = held_done = timed_out = false;
  }
  // Waits for `cond` under `lock`, within a bound generous enough for a loaded machine.
  template <class Cond>
  void wait(std::unique_lock<std::mutex>& lock, Cond cond) {
    if (!changed.wait_for(lock, std::chrono::seconds(60), cond)) timed_out = true;
  }
};
StagedLoads g_staged;

void staged_step(const char* step) {
  StagedLoads& s = g_staged;
  std::unique_lock lock(s.mu);
  if (std::string_view(step) == "opened" && std::this_thread::get_id() == s.held) {
    s.held_waiting = true;
    s.changed.notify_all();
    s.wait(lock, [&] { return s.let_go; });
  } else if (std::string_view(step) == "stored" && std::this_thread::get_id() == s.stager) {
    s.stager = {};
    s.let_go = true;
    s.changed.notify_all();
    s.wait(lock, [&] { return s.held_done; });
  }
}

// A load whose refresh runs while its log is evicted from the memo and compacted stores its slot,
// older than the files, again when it ends, over the slot a newer load stored. holds_entry
// answers from the slot its own load read, never from that older one.
TEST_F(MemoTest, HoldsEntryAnswersFromTheSlotItsLoadRead) {
  write_file(log(), R"({"id": "keep", "text": "t"})" "\n" R"({"id": "gone", "text": "t"})" "\n");
  load_entries(log());
  ASSERT_TRUE(append_entry(log(), Json({{"id", "late"}, {"text", "t"}})));  // the next load refreshes
  g_staged.reset();
  _set_load_step_hook(staged_step);
  std::vector<std::string> held_ids;
  std::thread held([&] {
    {
      const std::lock_guard lock(g_staged.mu);
      g_staged.held = std::this_thread::get_id();
    }
    const EntryListPtr listed = load_entries(log());
    for (const EntryPtr& e : *listed) held_ids.push_back((*e)["id"].get<std::string>());
    const std::lock_guard lock(g_staged.mu);
    g_staged.held_done = true;
    g_staged.changed.notify_all();
  });
  {
    std::unique_lock lock(g_staged.mu);
    g_staged.wait(lock, [] { return g_staged.held_waiting; });
  }
  // Nine other logs evict this one; then it is compacted without "gone".
  for (int n = 0; n < 9; ++n) {
    make(n);
    load_entries(log_n(n));
  }
  const WriteHold hold = WriteHold::take(files::dirname(log()), true);
  const LogSnapshot read = load_for_rewrite(log(), hold);
  EntryList kept;
  for (const EntryPtr& e : read.entries) {
    if ((*e)["id"] != "gone") kept.push_back(e);
  }
  ASSERT_TRUE(rewrite_log(log(), kept, read, hold));
  {
    const std::lock_guard lock(g_staged.mu);
    g_staged.stager = std::this_thread::get_id();
  }
  const bool holds_gone = holds_entry(log(), "gone");
  held.join();
  _set_load_step_hook(nullptr);

  ASSERT_FALSE(g_staged.timed_out) << "the loads did not meet as staged";
  EXPECT_EQ(held_ids, (std::vector<std::string>{"keep", "gone", "late"})) << "the held load read the older log";
  EXPECT_FALSE(holds_gone);
  EXPECT_TRUE(holds_entry(log(), "late"));
  EXPECT_FALSE(holds_entry(log(), "gone"));
}

// Loads that meet on a log nobody has read yet share its first read: the log is parsed once, and
// both get the one list (two reads would hold two copies of every entry at once).
struct FirstReads {
  std::mutex mu;  // guards the rest
  std::condition_variable changed;
  std::thread::id first, second;
  bool first_opened = false, second_has_slot = false;
  int stored = 0;  // reads that parsed the log and stored what they read
  bool timed_out = false;
  template <class Cond>
  void wait(std::unique_lock<std::mutex>& lock, Cond cond) {
    if (!changed.wait_for(lock, std::chrono::seconds(60), cond)) timed_out = true;
  }
  // As new, for a test that runs again in the same process.
  void reset() {
    const std::lock_guard lock(mu);
    first = second = std::thread::id();
    first_opened = second_has_slot = timed_out = false;
    stored = 0;
  }
};
FirstReads g_first_reads;

void first_reads_step(const char* step) {
  FirstReads& f = g_first_reads;
  std::unique_lock lock(f.mu);
  const std::string_view s = step;
  if (s == "stored") {
    ++f.stored;
  } else if (s == "opened") {
    if (std::this_thread::get_id() != f.first) return;
    f.first_opened = true;
    f.changed.notify_all();
    f.wait(lock, [&] { return f.second_has_slot; });  // the second load is under way meanwhile
  } else if (s == "slot" && std::this_thread::get_id() == f.second) {
    f.second_has_slot = true;
    f.changed.notify_all();
  }
}

TEST_F(MemoTest, LoadsThatMeetOnAnUnreadLogReadItOnce) {
  g_first_reads.reset();
  write_file(log(), R"({"id": "a", "text": "t"})" "\n" R"({"id": "b", "text": "t"})" "\n");
  // Written long ago: what a read of it gives is not doubted for the file's coarse time.
  std::filesystem::last_write_time(log(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  _set_load_step_hook(first_reads_step);
  EntryListPtr got[2];
  std::thread first([&] {
    {
      const std::lock_guard lock(g_first_reads.mu);
      g_first_reads.first = std::this_thread::get_id();
    }
    got[0] = load_entries(log());
  });
  {
    std::unique_lock lock(g_first_reads.mu);
    g_first_reads.wait(lock, [] { return g_first_reads.first_opened; });
  }
  std::thread second([&] {
    {
      const std::lock_guard lock(g_first_reads.mu);
      g_first_reads.second = std::this_thread::get_id();
    }
    got[1] = load_entries(log());
  });
  first.join();
  second.join();
  _set_load_step_hook(nullptr);
  ASSERT_FALSE(g_first_reads.timed_out) << "the loads did not meet";
  EXPECT_EQ(g_first_reads.stored, 1) << "the log was read twice";
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0]->size(), 2u);
}

TEST_F(ReadTest, ALogThatCannotBeReadIsAnErrorEveryTimeNeverAnEmptyList) {
  std::filesystem::create_directories(log());  // exists, cannot be read as a file
  EXPECT_THROW(load_entries(log()), LogReadError);
  EXPECT_THROW(load_entries(log()), LogReadError);  // not memoised as empty
  EXPECT_THROW(_parse_entries(log()), LogReadError);
  const WriteHold hold = WriteHold::take(files::dirname(log()), true);
  EXPECT_THROW(load_for_rewrite(log(), hold), LogReadError);
}

TEST_F(ReadTest, ConcurrentLoadsSeeWholePrefixesWhileAppendsRun) {
  constexpr int kEntries = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto reader = [&] {
    size_t seen = 0;
    while (!stop) {
      const EntryListPtr entries = load_entries(log());
      if (entries->size() < seen) ++failures;  // never goes back
      seen = entries->size();
      for (size_t i = 0; i < entries->size(); ++i) {
        if ((*entries)[i]->at("id") != "e" + std::to_string(i)) ++failures;
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);
  for (int i = 0; i < kEntries; ++i) {
    append_entry(log(), Json({{"id", "e" + std::to_string(i)}, {"text", "t"}}));
    append_use(log(), "e" + std::to_string(i));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto all = loaded(log());
  ASSERT_EQ(all.size(), static_cast<size_t>(kEntries));
  for (const Json& e : all) EXPECT_EQ(e["use_count"], 1);
}

// A load never answers with files read before it began: one that waited for another thread's
// refresh may take that refresh's list only when the refresh began after it. Every load holds at
// least the entries whose append had returned before it was called, and no entry never appended.
TEST_F(ReadTest, ALoadHoldsEveryAppendThatReturnedBeforeItWasCalled) {
  constexpr int kEntries = 400;
  constexpr int kReaders = 6;
  std::atomic<int> appended{0};  // appends that have returned
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::atomic<int64_t> loads{0};
  std::mutex first_mu;
  std::string first_failure;
  const auto fail = [&](const std::string& what) {
    if (failures++ == 0) {
      const std::lock_guard lock(first_mu);
      first_failure = what;
    }
  };
  // One load checked: called after `before` appends had returned, answered before `after` had.
  const auto check = [&](const char* which, const EntryList& list, int before, int after) {
    if (list.size() < static_cast<size_t>(before) || list.size() > static_cast<size_t>(after) + 1) {
      fail(fmt::format("{}: {} entries, called after {} appends, answered before {}", which,
                       list.size(), before, after + 1));
    }
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i]->at("id") != "e" + std::to_string(i)) {
        fail(fmt::format("{}: entry {} is {}", which, i, list[i]->at("id").dump()));
        return;
      }
    }
  };
  const auto reader = [&](int r) {
    do {
      const int before = appended.load();
      if (r % 2 == 0) {
        const EntryListPtr all = load_entries(log());
        check("load_entries", *all, before, appended.load());
      } else {
        const EntryListPtr current = load_current(log());
        check("load_current", *current, before, appended.load());
        if (before > 0 && !holds_entry(log(), "e" + std::to_string(before - 1))) {
          fail(fmt::format("holds_entry: e{} missing", before - 1));
        }
      }
      ++loads;
    } while (writing);
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) readers.emplace_back(reader, r);
  for (int i = 0; i < kEntries; ++i) {
    if (!append_entry(log(), Json({{"id", "e" + std::to_string(i)}, {"text", "t"}}))) {
      fail(fmt::format("append {} failed", i));
      break;
    }
    appended = i + 1;
  }
  writing = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_GE(loads.load(), kReaders);
  EXPECT_EQ(load_entries(log())->size(), static_cast<size_t>(kEntries));
}

// Counts read from the files are added to without overflow: a corrupt or hand-edited count can
// neither wrap around nor turn negative, so compaction never writes such a count back.
TEST_F(ReadTest, StoredCountsSaturateAndNeverGoNegative) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  write_file(path("mem/uses.jsonl"), R"({"use": "big"})" "\n" R"({"use": "neg"})" "\n"
                                     R"({"use": "huge"})" "\n");
  auto got = load(R"({"id": "big", "text": "t", "helpful_count": 9223372036854775807, "use_count": 9223372036854775807})" "\n"
                  R"({"id": "neg", "text": "t", "stale_count": -5, "use_count": -3})" "\n"
                  R"({"id": "huge", "text": "t", "helpful_count": 1e300, "use_count": 18446744073709551615})" "\n"
                  R"({"feedback": "big", "verdict": "helpful"})" "\n"
                  R"({"feedback": "neg", "verdict": "stale"})" "\n"
                  R"({"feedback": "huge", "verdict": "helpful"})" "\n");
  EXPECT_EQ(got.at("big")["helpful_count"], kMax);
  EXPECT_EQ(got.at("big")["use_count"], kMax);
  EXPECT_EQ(got.at("neg")["stale_count"], 1);
  EXPECT_EQ(got.at("neg")["use_count"], 1);
  EXPECT_EQ(got.at("huge")["helpful_count"], kMax);
  EXPECT_EQ(got.at("huge")["use_count"], kMax);
  // Compaction writes the saturated counts back as they are.
  const WriteHold hold = WriteHold::take(files::dirname(log()), true);
  LogSnapshot snap = load_for_rewrite(log(), hold);
  ASSERT_TRUE(rewrite_log(log(), snap.entries, snap, hold));
  EXPECT_EQ(loaded(log()).at(0)["use_count"], kMax);
}

TEST(CurrentEntriesTest, KeepsEntriesWithoutAnEndOfValidity) {
  const EntryList in = testing::share({
      {{"id", "absent"}},
      {{"id", "null"}, {"valid_to", nullptr}},
      {{"id", "empty"}, {"valid_to", ""}},
      {{"id", "ended"}, {"valid_to", "2025-01-01T00:00:00+00:00"}},
      {{"id", "zero"}, {"valid_to", 0}}});
  std::vector<std::string> ids;
  for (const EntryPtr& e : current_entries(in)) ids.push_back(e->at("id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"absent", "null", "empty", "zero"}));
}

}  // namespace
}  // namespace talvoreen::fact_vault
