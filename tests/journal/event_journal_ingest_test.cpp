// Journal appends: de-duplication, one write per call, batches of whole transcripts.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "journal/event_journal_test_support.hpp"
#include "support/file_size_cap.hpp"

namespace talvoreen::event_journal::testing {
namespace {

using IngestTest = JournalTest;

std::string call(const std::string& tid, const std::string& command = "make") {
  return assistant(Json::array({tool_use(tid, "Bash", {{"command", command}})}));
}

std::vector<Json> journal_records(const std::string& path) {
  std::vector<Json> out;
  for (const std::string& line : file_lines(path)) {
    auto rec = json::parse(line);
    EXPECT_TRUE(rec.has_value()) << "torn line: " << line;
    if (rec) out.push_back(*rec);
  }
  return out;
}

TEST_F(IngestTest, NothingToWriteCreatesNothing) {
  EXPECT_EQ(ingest_raw(mem_dir, "{\"type\": \"user\", \"message\": {\"content\": \"hi\"}}\n"), 0);
  EXPECT_EQ(ingest_raw(mem_dir, "not json at all\n"), 0);
  EXPECT_FALSE(std::filesystem::exists(root + "/.talvoreen"));

  // Calls that a given known map already holds: still nothing created.
  KnownMap known{{"t1", true}};
  EXPECT_EQ(ingest_raw(mem_dir, call("t1"), false, &known), 0);
  EXPECT_FALSE(std::filesystem::exists(root + "/.talvoreen"));
}

TEST_F(IngestTest, WritesTheStandardLineAndCreatesTheJournal644) {
  const mode_t old_mask = ::umask(022);
  EXPECT_EQ(ingest_raw(mem_dir, call("t1", "cd " + root + " && make")), 1);
  ::umask(old_mask);
  EXPECT_EQ(read_file(lpath()),
            "{\"ev\": \"command\", \"at\": \"2025-03-01T12:00:00\", \"tool\": \"Bash\", "
            "\"ok\": null, \"tid\": \"t1\", \"cmd\": \"cd . && make\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(lpath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(IngestTest, ACallIsWrittenAgainOnlyWhenItsOutcomeBecomesKnown) {
  EXPECT_EQ(ingest_raw(mem_dir, call("t1")), 1);                   // outcome unknown
  EXPECT_EQ(ingest_raw(mem_dir, call("t1") + result("t1")), 1);    // now known
  EXPECT_EQ(ingest_raw(mem_dir, call("t1") + result("t1")), 0);    // nothing new
  EXPECT_EQ(ingest_raw(mem_dir, call("t1") + result("t1", true)), 0);  // a stored outcome stays
  EXPECT_EQ(ingest_raw(mem_dir, call("t1")), 0);
  const std::vector<Json> recs = journal_records(lpath());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(recs[0]["ok"].is_null());
  EXPECT_EQ(recs[1]["ok"], true);
}

TEST_F(IngestTest, EventsOfOneTidInOneCallAreJudgedInOrder) {
  // Unknown then resolved: both written. Unknown twice: only the first.
  EXPECT_EQ(ingest_raw(mem_dir, call("a") + call("a") + result("a")), 2);
  EXPECT_EQ(ingest_raw(mem_dir, call("b") + call("b")), 1);
  const std::vector<Json> recs = journal_records(lpath());
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_TRUE(recs[0]["ok"].is_null());
  EXPECT_EQ(recs[1]["ok"], true);
  EXPECT_EQ(recs[2]["tid"], "b");
}

TEST_F(IngestTest, AGivenKnownMapIsUsedAndUpdated) {
  KnownMap known;
  EXPECT_EQ(ingest_raw(mem_dir, call("x") + result("x", true), false, &known), 1);
  EXPECT_EQ(known.at("x"), false);
  // The map, not the journal, decides: the journal is not read again.
  std::filesystem::remove(lpath());
  EXPECT_EQ(ingest_raw(mem_dir, call("x") + result("x"), false, &known), 0);
}

TEST_F(IngestTest, KnownTidsComeFromTheJournalTailOnly) {
  std::filesystem::create_directories(mem_dir);
  // 600 KiB of lines before the one call that stays within the last 512 KiB.
  std::string big;
  const std::string filler(1000, 'f');
  int count = 0;
  while (big.size() < 600 * 1024) {
    big += json::render_line(Json{{"ev", "command"}, {"at", ""}, {"tool", "Bash"}, {"ok", true},
                                  {"tid", "old" + std::to_string(count++)}, {"cmd", filler}});
  }
  big += "{\"tid\": \"recent\", \"ok\": null}\n";
  big += "{\"tid\": \"\", \"ok\": true}\n[1]\nnot json\n{\"tid\": 5, \"ok\": true}\n";
  write_file(lpath(), big);

  const KnownMap known = _known_tids(lpath());
  EXPECT_FALSE(known.contains("old0"));
  EXPECT_TRUE(known.contains("recent"));
  EXPECT_TRUE(known.at("recent").is_null());
  EXPECT_FALSE(known.contains(""));
  EXPECT_TRUE(_known_tids(mem_dir + "/missing.jsonl").empty());

  // A call whose only line lies before the tail is appended again.
  EXPECT_EQ(ingest_raw(mem_dir, call("old0") + result("old0")), 1);
  const std::string last = "old" + std::to_string(count - 1);
  EXPECT_EQ(ingest_raw(mem_dir, call(last) + result(last)), 0);
}

TEST_F(IngestTest, IngestFileReadsBatchesOf400LinesAndCompletesCallsAcrossThem) {
  // A prompt line, then calls c0..c499 each followed by its result: 1001 lines, batches of 400,
  // 400 and 201. Calls c199 and c399 end the first two batches and their results begin the next.
  std::string transcript = tline(Json{{"type", "user"}, {"message", {{"content", "go"}}}});
  for (int i = 0; i < 500; ++i) {
    const std::string tid = "c" + std::to_string(i);
    transcript += call(tid) + result(tid);
  }
  const std::string path = base + "/session.jsonl";
  write_file(path, replace_all(transcript, "\n", "\r\n"));

  // The two calls at the batch ends are written first without their outcome, then with it.
  EXPECT_EQ(ingest_file(mem_dir, path), 502);
  const auto ledger = _parsed_ledger(lpath());
  ASSERT_EQ(ledger->all.size(), 500u);
  for (const EventPtr& e : ledger->all) EXPECT_EQ((*e)["ok"], true) << (*e)["tid"];
  // Imported again: the shared known map from the journal makes it a no-op.
  EXPECT_EQ(ingest_file(mem_dir, path), 0);
  EXPECT_EQ(ingest_file(mem_dir, base + "/missing.jsonl"), 0);
}

TEST_F(IngestTest, ImportingAgainRepairsOutcomesThatAnEarlierImportMissed) {
  // A journal written by an import that lost the outcome of a call whose result lay in the
  // next batch: the call is stored with a null outcome.
  std::string transcript;
  for (int i = 0; i < 199; ++i) transcript += call("p" + std::to_string(i)) + result("p" + std::to_string(i));
  transcript += tline(Json{{"type", "user"}, {"message", {{"content", "filler"}}}});
  transcript += call("edge");  // line 400
  transcript += result("edge", true) + call("after") + result("after");
  const std::string path = base + "/session.jsonl";
  write_file(path, transcript);
  ASSERT_EQ(ingest_raw(mem_dir, call("edge")), 1);

  EXPECT_EQ(ingest_file(mem_dir, path), 201);  // 199 + "after" + the outcome of "edge"
  const auto ledger = _parsed_ledger(lpath());
  const auto edge = std::find_if(ledger->all.begin(), ledger->all.end(),
                                 [](const EventPtr& e) { return (*e)["tid"] == "edge"; });
  ASSERT_NE(edge, ledger->all.end());
  EXPECT_EQ((**edge)["ok"], false);
}

TEST_F(IngestTest, WaitingCallsFollowTheLatestCallOfTheirTid) {
  // Across parses that share the waiting calls: a result completes the latest call of its tid,
  // and a call of a later parse takes over a waiting one.
  WaitingCalls waiting;
  const auto a = parse_events(call("x", "first"), true, std::nullopt, &waiting);
  ASSERT_EQ(waiting.size(), 1u);
  const auto b = parse_events(call("x", "second") + call("y"), true, std::nullopt, &waiting);
  EXPECT_EQ(waiting.at("x")["cmd"], "second");
  const auto c = parse_events(result("x") + result("y", true) + result("gone"), true, std::nullopt, &waiting);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0]["cmd"], "second");
  EXPECT_EQ(c[0]["ok"], true);
  EXPECT_EQ(c[1]["tid"], "y");
  EXPECT_EQ(c[1]["ok"], false);
  EXPECT_TRUE(waiting.empty());
  // Without the shared map a result never reaches a call of another text.
  EXPECT_TRUE(parse_events(result("x")).empty());
}

TEST_F(IngestTest, IngestFileKeepsLinesWithRawSeparatorsAndLoneCarriageReturns) {
  const std::string path = base + "/session.jsonl";
  write_file(path, fixture("turn_linebreaks.jsonl", root, home) + call("lone") + "\r" +
                       call("last").substr(0, call("last").size() - 1));  // no final line end
  EXPECT_EQ(ingest_file(mem_dir, path), 5);
}

TEST_F(IngestTest, AFailedWriteLeavesNoTornLine) {
  EXPECT_EQ(ingest_raw(mem_dir, call("first")), 1);
  const auto before = read_file(lpath());

  // A file size limit just past the current end makes the next write short.
  const int64_t n = [&] {
    const talvoreen::testing::FileSizeCap cap(before.size() + 10);
    return ingest_raw(mem_dir, call("second") + call("third"));
  }();

  EXPECT_EQ(n, 0);
  EXPECT_EQ(read_file(lpath()), before);
  // The next append starts on a line of its own and every line reads back.
  EXPECT_EQ(ingest_raw(mem_dir, call("second")), 1);
  EXPECT_EQ(journal_records(lpath()).size(), 2u);
}

TEST_F(IngestTest, ConcurrentAppendsNeverInterleave) {
  constexpr int kThreads = 6, kCalls = 40;
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string tid = "t" + std::to_string(t) + "-" + std::to_string(i);
        ingest_raw(mem_dir, call(tid, payload) + result(tid));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const std::vector<Json> recs = journal_records(lpath());
  EXPECT_EQ(recs.size(), static_cast<size_t>(kThreads * kCalls));
}

TEST_F(IngestTest, AMalformedLineLosesOnlyItself) {
  // A line of the wrong shape and a cut line cost only themselves. A lone surrogate escape (half
  // an emoji) is valid JSON: its line is read, the half character as U+FFFD.
  const std::string surrogate =
      "{\"type\": \"assistant\", \"message\": {\"content\": [{\"type\": \"tool_use\", "
      "\"id\": \"s\", \"name\": \"Bash\", \"input\": {\"command\": \"echo \\ud800\"}}]}}\n";
  const std::string text = call("a") + "{\"type\": \"assistant\", \"message\": 5}\n" + call("b") +
                           "{broken\n" + surrogate + result("a");
  EXPECT_EQ(ingest_raw(mem_dir, text), 3);
  const std::vector<Json> recs = journal_records(lpath());
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]["ok"], true);
  const auto read =
      std::find_if(recs.begin(), recs.end(), [](const Json& r) { return r["tid"] == "s"; });
  ASSERT_NE(read, recs.end());
  EXPECT_EQ((*read)["cmd"], "echo \ufffd");
}

TEST_F(IngestTest, AFolderThatCannotBeCreatedGivesZero) {
  write_file(root + "/.talvoreen", "a file where the folder should be");
  EXPECT_EQ(ingest_raw(mem_dir, call("a")), 0);
}

}  // namespace
}  // namespace talvoreen::event_journal::testing
