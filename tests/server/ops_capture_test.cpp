// The capture and backfill ops over the real daemon's socket.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include "common/files.hpp"
#include "server/daemon_process.hpp"
#include "history/history_import.hpp"
#include "store/fact_vault.hpp"
#include "support/answering_server.hpp"

namespace talvoreen::daemon::test_support {
namespace {

// Drives the extract, sessions, backfill and backfill_pause requests through a running daemon and
// checks both the replies and what is left on disk. The fixture lays out a project and a home
// folder in the temporary folder and sets HOME before a test starts its daemon. A test then writes
// a transcript under that home, sends a request over the socket and reads the sessions ledger
// straight from the project's memory folder. The ledger is the shared state: extract adds live
// records to it, and the sessions op reads it and may empty it. Backfill works through a queue, so
// its outcome shows up later in the job that the replies carry.
class CaptureOps : public DaemonTest {
 protected:
  CaptureOps() {
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(home_ + "/.claude/projects/p");
    // This sibling's path begins with the same characters as the accepted "projects" folder, so a
    // check by bare text prefix would let its files through; the backfill path test relies on it.
    std::filesystem::create_directories(home_ + "/.claude/projects-old");
    env_.set("HOME", home_);
  }
  // The workspace is empty because the requests here name none, so this has to resolve to the same
  // folder the daemon uses for them.
  std::string mem_dir() const { return fact_vault::scope_dir(root_, "", "channel"); }
  // Read from disk in the test's own process, so a check on it does not depend on the daemon's
  // sessions reply. The result is keyed by session id.
  Json ledger() const { return history_import::_read_sessions_ledger(mem_dir()); }
  // The parent folder of `rel` must already exist, since opening the stream creates none. The
  // stream is a temporary that closes at the end of its statement, so the bytes are in the file
  // before the path is handed to a request.
  std::string transcript(const std::string& rel, const std::string& bytes) const {
    const std::string p = home_ + "/" + rel;
    std::ofstream(p) << bytes;
    return p;
  }
  // `sent` is the text of the turn, while `path` names the whole transcript file; the live window
  // is worked out from the sizes of both. The candidate fact comes ready-made, so a daemon started
  // without an extractor can still store something.
  Json extract(const std::string& path, const std::string& sent) {
    return request(sock_, {{"op", "extract"},
                           {"root", root_},
                           {"transcript", sent},
                           {"candidates", Json::array({{{"text", "Builds run with ninja -j3."}}})},
                           {"transcript_path", path}});
  }

  const std::string root_ = tmp_.path("proj");
  const std::string home_ = tmp_.path("home");
};

TEST_F(CaptureOps, ExtractStoresTheTurnAndItsLiveRecord) {
  auto d = start();
  // Only the final ".jsonl" is cut off to make the session id, so the inner dot stays: the ledger
  // key is "rollout-x.y".
  const std::string path = transcript("rollout-x.y.jsonl", std::string(600, 'x'));
  const Json reply = extract(path, std::string(150, 'y'));
  EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"ok", "stats"}));
  // The ids the engine keeps of what it added are its own: the reply leaves them out.
  EXPECT_EQ(keys_of(reply["stats"]), (std::vector<std::string>{"added", "superseded", "skipped", "edges", "confirmed"}));
  EXPECT_EQ(reply["stats"]["added"], 1);
  EXPECT_EQ(reply["stats"]["confirmed"], 0);
  const Json rec = ledger()["rollout-x.y"];
  EXPECT_EQ(keys_of(rec), (std::vector<std::string>{"session", "path", "covered_bytes",
                                                    "live_from", "live_end", "live_at",
                                                    "total_bytes", "at", "src"}));
  // The turn is taken as the tail of the file: 600 bytes less the 150 sent gives a start of 450,
  // and the end is the file's size.
  EXPECT_EQ(rec["live_from"], 450);
  EXPECT_EQ(rec["live_end"], 600);
  EXPECT_EQ(rec["src"], "live");

  const Json sessions = request(sock_, {{"op", "sessions"}, {"root", root_}});
  EXPECT_EQ(keys_of(sessions), (std::vector<std::string>{"sessions", "job"}));
  EXPECT_EQ(sessions["sessions"]["rollout-x.y"]["covered_bytes"], 150);  // the live window
  EXPECT_EQ(sessions["sessions"]["rollout-x.y"]["total_bytes"], 600);
  // An extract is not a backfill job, so nothing is running.
  EXPECT_EQ(sessions["job"]["running"], nullptr);
}

// An extraction whose windows got no reply is a failure, not an "ok": the reply names the
// windows, keeps the stats beside them, and the turn gets the note and no live record, with the
// extractor unreachable or not set up at all, for one window and for several.
TEST_F(CaptureOps, AFailedExtractionAnswersAnErrorNamingItsWindows) {
  std::string several;
  for (int i = 0; several.size() < 8000; ++i) several += "user: tell me about build step " + std::to_string(i) + "\n";
  // The count comes from the engine's own splitter, so the test holds if the window size changes;
  // the assertion below makes sure that the text really spans more than one.
  const int64_t windows = static_cast<int64_t>(MemoryEngine::_extract_windows(several).size());
  ASSERT_GT(windows, 1);
  std::vector<int64_t> all(static_cast<size_t>(windows));
  // Windows are numbered from 1 in the replies, so three windows would give 1, 2, 3.
  std::iota(all.begin(), all.end(), 1);
  struct Case {
    const char* what;
    process::EnvOverrides env;
    std::string turn;
    int64_t windows;
    std::vector<int64_t> failed;
  };
  // A loopback port where no extractor is expected to answer: one is configured, but gives no
  // reply.
  const process::EnvOverrides unreachable = {{"TALVOREEN_LLM_URL", "http://127.0.0.1:9"}};
  const std::vector<Case> cases = {
      {"unreachable, one window", unreachable, "user: tell me about the build", 1, {1}},
      {"unreachable, several windows", unreachable, several, windows, all},
      {"no extractor, several windows", {}, several, windows, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(log_);  // the next daemon's listening line is its own
    auto d = start(c.env);
    const std::string path = transcript("t.jsonl", std::string(100, 'x'));
    const Json reply = request(sock_, {{"op", "extract"},
                                       {"root", root_},
                                       {"transcript", c.turn},
                                       {"transcript_path", path}});
    ASSERT_EQ(keys_of(reply), (std::vector<std::string>{"error", "failed_windows", "windows", "stats"})) << reply;
    // Rendered as a list and then stripped of its brackets for the message: "[1]" has 3
    // characters, so substr(1, 1) leaves "1".
    const std::string numbers = json::render(Json(c.failed));
    // An extractor that was there and gave no reply failed; one not set up at all failed nothing.
    EXPECT_EQ(reply["error"], c.env.empty() ? "no extractor is set up, so nothing was extracted from the turn: set "
                                              "TALVOREEN_LLM_URL, or TALVOREEN_LLM_BIN with TALVOREEN_EXTRACTOR_GGUF; "
                                              "the turn stays backfillable"
                                            : "extraction failed for " + std::to_string(c.failed.size()) + " of " +
                                                  std::to_string(c.windows) + " windows (" +
                                                  numbers.substr(1, numbers.size() - 2) +
                                                  "): the extractor gave no reply");
    EXPECT_EQ(reply["failed_windows"], Json(c.failed));
    EXPECT_EQ(reply["windows"], c.windows);
    EXPECT_EQ(reply["stats"]["added"], 0);
    EXPECT_EQ(reply["stats"]["confirmed"], 0);
    // A live record here would mark the turn as covered although nothing was taken from it.
    EXPECT_TRUE(ledger().empty());
    EXPECT_NE(d->log().find("live turn NOT marked covered"), std::string::npos) << d->log();
    // One line for the whole turn, even when several windows failed.
    EXPECT_EQ(count_of(d->log(), c.env.empty() ? "no extractor is set up" : "extraction FAILED"), 1u) << d->log();
    // The same turn again within the minute: the same reply, and no line more.
    const std::string before = d->log();
    EXPECT_EQ(request(sock_, {{"op", "extract"}, {"root", root_}, {"transcript", c.turn}, {"transcript_path", path}}),
              reply);
    EXPECT_EQ(d->log(), before);
  }
}

// A turn the extractor refuses as too large for its context, however small it is cut, fails
// saying so rather than that the extractor gave no reply.
TEST_F(CaptureOps, AnExtractionTooLargeForTheExtractorSaysSo) {
  const Json refusal = {{"error",
                         {{"code", 400},
                          {"message", "request exceeds the available context size"},
                          {"type", "exceed_context_size_error"}}}};
  // The handler holds `refusal` by reference, so that value must be declared first and outlive the
  // server. It gives the same refusal to every request, so cutting the window smaller never helps.
  talvoreen::testing::AnsweringServer extractor([&](const talvoreen::testing::Seen&) {
    return talvoreen::testing::Answer{400, json::render(refusal)};
  });
  auto d = start({{"TALVOREEN_LLM_URL", extractor.base()}});
  const Json reply = request(sock_, {{"op", "extract"}, {"root", root_}, {"transcript", "user: tell me about the build"}});
  ASSERT_EQ(keys_of(reply), (std::vector<std::string>{"error", "failed_windows", "too_large_windows",
                                                      "windows", "stats"}))
      << reply;
  EXPECT_EQ(reply["error"],
            "extraction failed for 1 of 1 windows (1): too large for the extractor even cut smaller");
  // A window refused for its size is listed here as well as among the failed ones, by the same
  // numbering from 1.
  EXPECT_EQ(reply["too_large_windows"], Json::array({1}));
  EXPECT_NE(d->log().find("too large for the extractor even cut smaller: HTTP 400: request exceeds"),
            std::string::npos)
      << d->log();
}

TEST_F(CaptureOps, SessionsEmptiesTheLedgerOfAProjectWithoutMemory) {
  auto d = start();
  // The record is written directly, with no memory log beside it: the ledger claims a covered
  // session for a memory that holds nothing.
  ASSERT_TRUE(history_import::_ledger_append(
      mem_dir(), {{"session", "s"}, {"covered_bytes", 5}, {"src", "backfill"}}));
  EXPECT_TRUE(request(sock_, {{"op", "sessions"}, {"root", root_}})["sessions"].empty());
  // The ledger file is emptied, not removed: its identity can still be read, and its size is 0.
  EXPECT_EQ(files::ident(history_import::_sessions_ledger_path(mem_dir()))->size, 0);
}

// The counterpart of the test above: a missing log means an empty memory, but a log that fails to
// read must not be taken for one, or the coverage records would be lost.
TEST_F(CaptureOps, AnUnreadableMemoryLogLeavesTheLedgerAlone) {
  auto d = start();
  ASSERT_TRUE(history_import::_ledger_append(
      mem_dir(), {{"session", "s"}, {"covered_bytes", 5}, {"src", "backfill"}}));
  const std::string before = files::read_all(history_import::_sessions_ledger_path(mem_dir())).data;
  // A folder where the log should be: it cannot be read, so nothing says the memory is empty.
  std::filesystem::create_directories(fact_vault::jsonl_path(mem_dir()));
  const Json reply = request(sock_, {{"op", "sessions"}, {"root", root_}});
  EXPECT_TRUE(reply.contains("error")) << reply;
  EXPECT_EQ(files::read_all(history_import::_sessions_ledger_path(mem_dir())).data, before);
}

TEST_F(CaptureOps, ANullWorkspaceFailsEveryOpThatFindsTheMemoryFolder) {
  // With an extractor configured, the backfill request cannot be turned down for lack of one,
  // which would add a "reason" key to its reply.
  auto d = start({{"TALVOREEN_LLM_URL", "http://127.0.0.1:9"}});
  const std::string path = transcript("t.jsonl", std::string(100, 'x'));
  const std::string good = transcript(".claude/projects/p/abc.jsonl", "");
  // An absent "ws" is accepted in the other tests; an explicit null is not.
  const std::vector<Json> requests = {
      {{"op", "sessions"}, {"root", root_}, {"ws", nullptr}},
      {{"op", "backfill"}, {"root", root_}, {"path", good}, {"ws", nullptr}},
      {{"op", "extract"}, {"root", root_}, {"ws", nullptr}, {"transcript_path", path},
       {"candidates", Json::array({{{"text", "Builds run with ninja -j3."}}})}},
  };
  for (const Json& req : requests) {
    const Json reply = request(sock_, req);
    EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"error"})) << req << " " << reply;
  }
  EXPECT_TRUE(ledger().empty());
  EXPECT_FALSE(files::exists(fact_vault::jsonl_path(mem_dir())));
  // Pausing a session that was never queued serves as a way to read the job, which shows that the
  // refused backfill left nothing behind.
  const Json status = request(sock_, {{"op", "backfill_pause"}, {"session", "none"}});
  EXPECT_EQ(status["job"]["queue"], Json::array());
  EXPECT_EQ(status["job"]["running"], nullptr);
}

TEST_F(CaptureOps, ATranscriptNamedDotJsonlIsTheEmptySession) {
  auto d = start();
  const std::string path = transcript(".jsonl", std::string(60, 'x'));
  ASSERT_EQ(extract(path, std::string(10, 'y'))["ok"], true);
  // The live record names the session "", which no reader takes as a session.
  const std::string text = files::read_all(history_import::_sessions_ledger_path(mem_dir())).data;
  // Only the first line is parsed, as the ledger holds one record to a line.
  const std::optional<Json> rec = json::parse(text.substr(0, text.find('\n')));
  ASSERT_TRUE(rec) << text;
  EXPECT_EQ((*rec)["session"], "");
  // The file's 60 bytes less the 10 sent.
  EXPECT_EQ((*rec)["live_from"], 50);
  EXPECT_TRUE(ledger().empty());
}

TEST_F(CaptureOps, BackfillChecksThePathAndTheExtractor) {
  auto d = start();
  const std::string good = transcript(".claude/projects/p/abc.jsonl", "");
  // Regular files only: a FIFO would hold the one backfill worker for good.
  const std::string fifo = home_ + "/.claude/projects/p/fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = home_ + "/.claude/projects/p/folder.jsonl";
  std::filesystem::create_directories(folder);
  // In order: a sibling folder with the same prefix, a suffix in the wrong case, a file that does
  // not exist, an empty path, a FIFO and a directory.
  const std::vector<std::string> bad = {
      transcript(".claude/projects-old/abc.jsonl", ""),
      transcript(".claude/projects/p/abc.JSONL", ""),
      home_ + "/.claude/projects/p/missing.jsonl",
      "",
      fifo,
      folder,
  };
  // No extractor is set up here, yet each of these gets the path error, so the path is checked
  // before the extractor is.
  for (const auto& p : bad) {
    EXPECT_EQ(request(sock_, {{"op", "backfill"}, {"root", root_}, {"path", p}}),
              Json({{"error", "invalid transcript path"}}))
        << p;
  }
  const Json refused = request(sock_, {{"op", "backfill"}, {"root", root_}, {"path", good}});
  EXPECT_EQ(refused, Json({{"error", "capture-unavailable"},
                           {"reason", "the capture model isn't installed"}}));
}

TEST_F(CaptureOps, BackfillQueuesAndPauseAnswersWithTheJob) {
  auto d = start({{"TALVOREEN_LLM_URL", "http://127.0.0.1:9"}});
  const std::string good = transcript(".claude/projects/p/rollout-x.y.jsonl", "");
  const Json queued = request(sock_, {{"op", "backfill"}, {"root", root_}, {"path", good}});
  EXPECT_EQ(keys_of(queued), (std::vector<std::string>{"ok", "job"}));
  const Json job = queued["job"];
  // The worker runs beside the request, so by the time of the reply it may have taken the session
  // up or left it waiting in the queue.
  EXPECT_TRUE(job["running"] == "rollout-x.y" || job["queue"] == Json::array({"rollout-x.y"}))
      << job;
  const Json paused = request(sock_, {{"op", "backfill_pause"}, {"session", "other"}});
  EXPECT_EQ(keys_of(paused), (std::vector<std::string>{"ok", "job"}));
}

// The job's error names the session by its first 8 characters. Cut at 8 bytes, an id with
// accented letters became invalid UTF-8 and every reply carrying the job was dropped.
TEST_F(CaptureOps, ASessionIdIsCutInCharactersNotBytes) {
  auto d = start({{"TALVOREEN_LLM_URL", "http://127.0.0.1:9"}});
  // One byte for the "a" and two for each é make 17 bytes but 9 characters, so a cut after 8
  // characters and a cut after 8 bytes give different texts.
  std::string sid = "a";
  for (int i = 0; i < 8; ++i) sid += "\xc3\xa9";  // "aéééééééé": byte 8 falls inside an é
  const std::string path = home_ + "/.claude/projects/p/" + sid + ".jsonl";
  std::filesystem::copy_file(std::string(TALVOREEN_FIXTURES) + "/backfill/claude_partial.jsonl",
                             path);
  const Json queued = request(sock_, {{"op", "backfill"}, {"root", root_}, {"path", path}});
  ASSERT_EQ(keys_of(queued), (std::vector<std::string>{"ok", "job"})) << queued;
  Json error;
  // The error is set by the backfill worker some time after the queueing reply, so the sessions op
  // is polled until it appears.
  EXPECT_TRUE(eventually([&] {
    const Json reply = request(sock_, {{"op", "sessions"}, {"root", root_}});
    error = json::get(json::get(reply, "job"), "error");
    return error.is_string();
  }, 60.0)) << "every sessions reply carries the job";
  // 17 bytes less the 2 of the last é leave 15: the "a" and seven é, which is 8 characters.
  const std::string first_eight = sid.substr(0, sid.size() - 2);  // all but the last é
  // The ": " directly after the name proves that the cut falls exactly there, neither earlier nor
  // later.
  EXPECT_TRUE(error.is_string() && error.get<std::string>().starts_with(first_eight + ": "))
      << error;
  // The pause reply carries the same job, so it too depends on the error being valid UTF-8.
  const Json paused = request(sock_, {{"op", "backfill_pause"}, {"session", sid}});
  EXPECT_EQ(keys_of(paused), (std::vector<std::string>{"ok", "job"}));
}

}  // namespace
}  // namespace talvoreen::daemon::test_support
