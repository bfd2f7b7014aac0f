// The capture hook as the agent host runs it after a turn: a real turn_recorder process with the
// Stop payload on standard input, its cursor file in the data root, and a stand-in daemon that
// records each extract request (or none, or one that never reads).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "hook_fixture.hpp"
#include "hooks/turn_recorder.hpp"
#include "support/planted.hpp"

namespace talvoreen::hooks {
namespace {

using namespace test_support;
using Mode = FakeDaemon::Mode;

constexpr const char* kRecorder = "turn_recorder";

// Whole seconds of the system clock, the unit of "at" in the cursor file, so the values can be
// compared across the two processes.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class CaptureHookTest : public HookTest {
 protected:
  std::string cursor_file() const { return data_ + "/capture-cursors.json"; }
  // Text that does not parse comes back as JSON null and not as an exception, so a test can check
  // is_object() first and print the raw file when that fails.
  Json cursors() const { return json::parse(read_file(cursor_file())).value_or(nullptr); }
  // Plants a cursor without running the hook and keeps the entries of other transcripts. Both
  // values are Json so that a test can also store what the hook would not write, such as a string
  // or a fraction.
  void set_cursor(const std::string& path, Json size, Json at) {
    Json cur = cursors();
    if (!cur.is_object()) cur = Json::object();
    cur[path] = {{"size", size}, {"at", at}};
    write_file(cursor_file(), json::render(cur));
  }

  process::RunResult capture(const std::string& transcript, const process::EnvOverrides& env = {}) {
    return run_hook(kRecorder, json::render(stop_payload(transcript, project_)), env);
  }
  // One capture against a stand-in that records the request; the request, or null when none came.
  Json capture_once(const std::string& transcript, const process::EnvOverrides& env = {}) {
    FakeDaemon d(sock_, Mode::reply);
    expect_clean_exit(capture(transcript, env));
    // No connection means the hook decided not to send. Asking first saves a wait for a request
    // that will not come.
    if (d.connections() == 0) return nullptr;
    EXPECT_TRUE(d.wait_requests(1));
    // A request that is not JSON becomes a string, which is neither null nor an object, so it is
    // not mistaken for silence or for a proper request.
    return json::parse(d.requests().at(0)).value_or(Json("unparsable"));
  }
  // Gives a readable text when nothing was sent, so that a comparison fails with a clear message
  // and a null is not indexed.
  static std::string sent(const Json& req) {
    return req.is_object() ? req["transcript"].get<std::string>() : "(nothing sent)";
  }
};

TEST_F(CaptureHookTest, AFirstCaptureSendsTheWholeShortTranscriptAndRecordsItsSize) {
  const std::string t = transcript_path();
  const std::string bytes = user_says("make the tests pass") + assistant_says("Done: all 12 pass.");
  write_file(t, bytes);
  // Times taken before and after the run enclose the second in which the hook saved its cursor;
  // its exact value cannot be known beforehand.
  const int64_t before = now_seconds();
  FakeDaemon d(sock_, Mode::reply);
  const auto r = capture(t, {{"TALVOREEN_WORKSPACE_ID", "ws-3"}});
  const int64_t after = now_seconds();
  expect_clean_exit(r);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(d.wait_requests(1));
  const std::string line = d.requests()[0];
  // The first line end found is also the last character, so the request is exactly one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const Json req = json::parse(line).value_or(nullptr);
  // The names are collected in the order they were sent, so that a change of order in the request
  // shows up by itself.
  std::vector<std::string> keys;
  for (const auto& [k, v] : req.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "ws", "root", "transcript", "transcript_path", "goal"}));
  // The goal is sent even when it is empty. It is empty here because the chunk holds the user's
  // prompt.
  EXPECT_EQ(req, (Json{{"op", "extract"}, {"ws", "ws-3"}, {"root", project_}, {"transcript", bytes},
                       {"transcript_path", t}, {"goal", ""}}));

  const Json cur = cursors();
  ASSERT_TRUE(cur.is_object()) << read_file(cursor_file());
  // The time is taken from the file and checked against the two bounds, then used to build the
  // full text expected below.
  const Json& at = cur[t]["at"];
  ASSERT_TRUE(at.is_number_integer());
  EXPECT_GE(at.get<int64_t>(), before);
  EXPECT_LE(at.get<int64_t>(), after);
  EXPECT_EQ(read_file(cursor_file()), json::render(Json{{t, {{"size", bytes.size()}, {"at", at}}}}))
      << "one line of ASCII, no line end";
}

TEST_F(CaptureHookTest, CapturesOfOneTranscriptStandNinetySecondsApartAndOverlap) {
  const std::string t = transcript_path();
  // The long reply puts the cursor well past 2000 bytes, so the overlap of the next capture starts
  // inside the file and is not cut short at its beginning.
  std::string bytes = user_says("first request") + assistant_says(std::string(5000, 'a'));
  write_file(t, bytes);
  ASSERT_TRUE(capture_once(t).is_object());
  const uint64_t first_size = bytes.size();

  append_file(t, assistant_says("second turn"));
  EXPECT_EQ(capture_once(t), nullptr) << "right after the last capture: nothing sent";
  // If the skipped run moved the cursor, the second turn would count as captured without ever
  // having been sent.
  EXPECT_EQ(cursors()[t]["size"], first_size) << "and the cursor stays";

  append_file(t, assistant_says("third turn"));
  // The time is computed before the hook starts, so the hook sees an age of 90 seconds or a little
  // more, never less.
  set_cursor(t, first_size, now_seconds() - 90);  // exactly 90 s lets the capture go on
  const std::string all = read_file(t);
  const Json req = capture_once(t);
  EXPECT_EQ(sent(req), all.substr(first_size - 2000)) << "both later turns, from 2000 bytes before";
  // The overlap affects only where the chunk starts; the cursor records the end of the file.
  EXPECT_EQ(cursors()[t]["size"], all.size());
}

TEST_F(CaptureHookTest, ATranscriptThatDidNotGrowSendsNothingWhateverTheTime) {
  const std::string t = transcript_path();
  write_file(t, assistant_says("done"));
  // A time of 0 leaves no doubt that the 90 seconds are over, so the unchanged size is the only
  // thing that can stop this capture.
  set_cursor(t, read_file(t).size(), 0);
  EXPECT_EQ(capture_once(t), nullptr);
}

TEST_F(CaptureHookTest, AnUnusableCursorCountsAsNone) {
  const std::string t = transcript_path();
  const std::string bytes = assistant_says("done") + assistant_says("and more");
  write_file(t, bytes);
  // With a usable cursor this time would hold the capture back. That the text goes out all the
  // same shows that the whole entry is ignored, its time included.
  const int64_t recent = now_seconds();
  // A cursor beyond the file (rewritten shorter), of 0, negative, or not an integer: the capture
  // starts as if there were none, even right after the last one.
  for (const Json& size : {Json(bytes.size() + 10), Json(0), Json(-5), Json("12"), Json(12.5)}) {
    set_cursor(t, size, recent);
    EXPECT_EQ(sent(capture_once(t)), bytes) << size.dump();
    // The run replaces the bad entry with the real size, so the transcript is back to normal
    // captures afterwards.
    EXPECT_EQ(cursors()[t]["size"], bytes.size());
  }
}

TEST_F(CaptureHookTest, OneCaptureSendsAtMostTheLast60000Bytes) {
  const std::string t = transcript_path();
  std::string bytes = user_says("go");
  while (bytes.size() < 10'000) bytes += assistant_says("early");
  write_file(t, bytes);
  // The cursor stands just past 10,000 bytes and the file then grows by at least 100,000. From
  // 2000 bytes before the cursor the chunk would be over 100,000 bytes long, so the limit decides
  // where it starts.
  set_cursor(t, bytes.size(), now_seconds() - 100);
  std::string grown = bytes;
  while (grown.size() < bytes.size() + 100'000) grown += assistant_says("a later turn of the agent");
  write_file(t, grown);
  EXPECT_EQ(sent(capture_once(t)), grown.substr(grown.size() - 60'000));
  // The bytes between the old cursor and the start of the chunk are passed over for good: no later
  // run goes back for them.
  EXPECT_EQ(cursors()[t]["size"], grown.size()) << "the cursor moves to the full size";

  const std::string other = transcript_path("long.jsonl");
  // The same bytes under a path without a cursor give the same chunk, so the limit holds for a
  // first capture too.
  write_file(other, grown);
  EXPECT_EQ(sent(capture_once(other)), grown.substr(grown.size() - 60'000)) << "no cursor: the last 60000";
}

TEST_F(CaptureHookTest, AWindowThatStartsInsideACharacterBeginsWithAReplacementCharacter) {
  const std::string t = transcript_path();
  std::string run;
  while (run.size() < 70'000) run += "\u20ac";  // three bytes each
  // The closing quote, two braces and the line end are 4 bytes, which leaves 59,996 of the window
  // for the run. That is 19,998 whole characters and 2 bytes over, so the window opens on the
  // second byte of a character.
  const std::string bytes = "{\"type\": \"user\", \"message\": {\"content\": \"" + run + "\"}}\n";
  // 60000 bytes back from the end lands 59996 bytes into the run from its end: not a boundary.
  ASSERT_EQ(static_cast<unsigned char>(bytes[bytes.size() - 60'000]) & 0xC0, 0x80);
  write_file(t, bytes);
  FakeDaemon d(sock_, Mode::reply);
  expect_clean_exit(capture(t));
  ASSERT_TRUE(d.wait_requests(1));
  const std::string line = d.requests()[0];
  // The replacement character has to come right after the opening quote, as the start of the
  // transcript text.
  EXPECT_NE(line.find("\"transcript\": \"\\ufffd"), std::string::npos) << line.substr(0, 80);
  for (const char c : line) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "pure ASCII";
}

TEST_F(CaptureHookTest, NonAsciiTextAndPathsTravelAsEscapesAndTheCursorIsFoundAgain) {
  // The file name has letters outside ASCII as well, because the path is both a field of the
  // request and the key in the cursor file.
  const std::string t = transcript_path("s\u00e9ance-\u65e5\u672c.jsonl");
  write_file(t, user_says("r\u00e9pare le build \U0001F527"));
  FakeDaemon d(sock_, Mode::reply);
  expect_clean_exit(capture(t));
  ASSERT_TRUE(d.wait_requests(1));
  const std::string line = d.requests()[0];
  EXPECT_NE(line.find("r\\u00e9pare le build \\ud83d\\udd27"), std::string::npos) << line;
  EXPECT_NE(line.find("s\\u00e9ance-\\u65e5\\u672c.jsonl"), std::string::npos) << line;
  EXPECT_NE(read_file(cursor_file()).find("s\\u00e9ance-\\u65e5\\u672c.jsonl"), std::string::npos);
  // The key has to be unescaped again to match the path. If the lookup missed, the transcript
  // would look new and be sent whole a second time.
  EXPECT_EQ(capture_once(t), nullptr) << "the cursor of the escaped key holds the next run back";
}

TEST_F(CaptureHookTest, NoTranscriptPathMeansNoConnection) {
  FakeDaemon d(sock_, Mode::reply);
  expect_clean_exit(capture(""));
  // The payload is valid JSON but has no transcript_path; the next one is not JSON at all. Neither
  // may make the hook fail.
  expect_clean_exit(run_hook(kRecorder, R"({"cwd": "/nowhere", "hook_event_name": "Stop"})"));
  expect_clean_exit(run_hook(kRecorder, "not json at all"));
  // A path that names no file ends the run as quietly as a path that is not given.
  expect_clean_exit(capture(tmp_.path("missing.jsonl")));
  expect_clean_exit(capture(tmp_.path("")));  // a folder
  EXPECT_EQ(d.connections(), 0);
  EXPECT_FALSE(files::exists(cursor_file()));
}

TEST_F(CaptureHookTest, SwitchesStopTheCaptureBeforeItsInputIsRead) {
  const std::string t = transcript_path();
  write_file(t, user_says("hello"));
  struct Case {
    std::string name;
    process::EnvOverrides env;
    // No value means that the mode file is absent, which differs from an empty file.
    std::optional<std::string> mode_file;
    bool sends;
  };
  // TALVOREEN_SKIP_MEMORY counts by being set, even to "0", while autocapture is switched off by
  // "0" but not by "false" or an empty value. A mode file that holds a known word, with white
  // space around it ignored, wins over the variable. Other content, such as "OFF" or nothing,
  // leaves the choice to the variable, and with that unset the capture goes on.
  const std::vector<Case> cases = {
      {"skip memory", {{"TALVOREEN_SKIP_MEMORY", "0"}}, std::nullopt, false},
      {"subprocess", {{"TALVOREEN_SUBPROCESS", "yes"}}, std::nullopt, false},
      {"autocapture 0", {{"TALVOREEN_MEMORY_AUTOCAPTURE", "0"}}, std::nullopt, false},
      {"autocapture false", {{"TALVOREEN_MEMORY_AUTOCAPTURE", "false"}}, std::nullopt, true},
      {"autocapture empty", {{"TALVOREEN_MEMORY_AUTOCAPTURE", ""}}, std::nullopt, true},
      {"extraction off", {{"TALVOREEN_MEMORY_EXTRACTION", "off"}}, std::nullopt, false},
      {"file says off", {}, "off\n", false},
      {"file says local", {{"TALVOREEN_MEMORY_EXTRACTION", "off"}}, " local ", true},
      {"file says agent", {{"TALVOREEN_MEMORY_EXTRACTION", "off"}}, "agent", true},
      {"file says hybrid", {{"TALVOREEN_MEMORY_EXTRACTION", "off"}}, "hybrid", true},
      {"OFF falls through to the variable", {{"TALVOREEN_MEMORY_EXTRACTION", "off"}}, "OFF", false},
      {"OFF falls through, variable unset", {}, "OFF", true},
      {"empty file falls through", {{"TALVOREEN_MEMORY_EXTRACTION", "off"}}, "", false},
  };
  for (const Case& c : cases) {
    // The cursor of an earlier case would hold this one back: a case that should send would fail,
    // and one that should not would pass for the wrong reason.
    files::remove_file(cursor_file());
    files::remove_file(data_ + "/memory-extraction-mode");
    if (c.mode_file) write_file(data_ + "/memory-extraction-mode", *c.mode_file);
    EXPECT_EQ(capture_once(t, c.env).is_object(), c.sends) << c.name;
  }
  files::remove_file(cursor_file());
  // The file is empty: its presence alone switches memory off.
  write_file(data_ + "/memory-disabled", "");
  EXPECT_EQ(capture_once(t), nullptr) << "memory switched off";
}

TEST_F(CaptureHookTest, AClosedSwitchEndsTheRunWithoutReadingTheInput) {
  struct Case {
    std::string name;
    process::EnvOverrides env;
    // The name and content of a switch file to put into the data root for this case.
    std::optional<std::pair<std::string, std::string>> file;
  };
  const std::vector<Case> cases = {
      {"skip memory", {{"TALVOREEN_SKIP_MEMORY", "0"}}, std::nullopt},
      {"subprocess", {{"TALVOREEN_SUBPROCESS", "1"}}, std::nullopt},
      {"memory disabled", {}, std::pair{"memory-disabled", ""}},
      {"autocapture 0", {{"TALVOREEN_MEMORY_AUTOCAPTURE", "0"}}, std::nullopt},
      {"mode file off", {}, std::pair{"memory-extraction-mode", "off"}},
      {"extraction variable off", {{"TALVOREEN_MEMORY_EXTRACTION", "off"}}, std::nullopt},
  };
  FakeDaemon d(sock_, Mode::reply);
  for (const Case& c : cases) {
    if (c.file) write_file(data_ + "/" + c.file->first, c.file->second);
    // The input never comes to an end, so a hook that read it before looking at its switches would
    // hang until the time limit.
    const auto r = run_hook_with_endless_input(kRecorder, tmp_.path("stdin.fifo"), c.env);
    expect_clean_exit(r);
    EXPECT_FALSE(r.timed_out) << c.name << ": the hook waited on its input";
    // Each switch is taken away again, so that the next case can only be stopped by its own.
    if (c.file) files::remove_file(data_ + "/" + c.file->first);
  }
  EXPECT_EQ(d.connections(), 0);
}

TEST_F(CaptureHookTest, WithTheDaemonDownTheTextIsOfferedAgainByTheNextRun) {
  const std::string t = transcript_path();
  write_file(t, user_says("keep this"));
  // Both ways of failing to connect must end cleanly, since the hook runs after every turn and a
  // daemon that is down is no reason to disturb the agent.
  expect_clean_exit(capture(t));  // no endpoint file at all
  write_file(sock_, "");          // a file, but nobody accepting
  expect_clean_exit(capture(t));
  // The cursor is saved only after a send. Were it saved first, the text of these two runs would
  // be lost.
  EXPECT_FALSE(files::exists(cursor_file()));
  files::remove_file(sock_);
  // With no cursor saved, the first run that reaches a daemon sends the transcript from its start.
  EXPECT_EQ(sent(capture_once(t)), read_file(t));
}

TEST_F(CaptureHookTest, ASendThatCannotFinishCommitsNothing) {
  const std::string t = transcript_path();
  // Control characters grow six-fold as escapes: far more than a socket buffers.
  write_file(t, std::string(60'000, '\x01'));
  {
    FakeDaemon d(sock_, Mode::never_reads);
    expect_clean_exit(capture(t));
    // The connection was made, so it is the send that failed here and not the connect.
    EXPECT_EQ(d.connections(), 1);
  }
  EXPECT_FALSE(files::exists(cursor_file()));
  // A request that fits is out once sent: the hook never waits for a reply.
  write_file(t, user_says("short"));
  FakeDaemon d(sock_, Mode::silent);
  expect_clean_exit(capture(t));
  EXPECT_EQ(cursors()[t]["size"], read_file(t).size());
}

TEST_F(CaptureHookTest, TheGoalIsTheUsersRequestBeforeAChunkWithoutOne) {
  const std::string t = transcript_path();
  // The reply of 5000 characters stands between the request and the end of the file, so that 2000
  // bytes of overlap cannot reach back to the request.
  write_file(t, user_says("rename the config loader") + assistant_says(std::string(5000, 'a')));
  ASSERT_EQ(capture_once(t)["goal"], "") << "the chunk holds the request itself";
  append_file(t, assistant_line({tool_use_block()}) +
                     record_line("user", Json::array({tool_result_block()})) +
                     assistant_says("renamed"));
  // Keeps the saved size and only moves the time back, which opens the 90-second limit without
  // changing where the next chunk starts.
  set_cursor(t, cursors()[t]["size"], now_seconds() - 100);
  // The next chunk starts 2000 bytes before the cursor, inside the long reply: without the request.
  EXPECT_EQ(capture_once(t)["goal"], "rename the config loader");
}

TEST_F(CaptureHookTest, ConcurrentCapturesKeepEveryCursor) {
  // Fewer than the 64 entries the cursor file keeps, so an entry that is missing was lost to
  // another run and not to pruning.
  constexpr int kRuns = 12;
  std::vector<std::string> paths;
  for (int i = 0; i < kRuns; ++i) {
    paths.push_back(transcript_path("s" + std::to_string(i) + ".jsonl"));
    write_file(paths.back(), user_says("task " + std::to_string(i)));
  }
  FakeDaemon d(sock_, Mode::reply);
  std::vector<std::thread> runs;
  for (const std::string& p : paths) {
    // Every run reads the whole cursor file, adds its entry and writes the file back. If two of
    // them overlapped unguarded, the later write would wipe out the entry of the earlier one.
    runs.emplace_back([&, p] { expect_clean_exit(capture(p)); });
  }
  // All the hooks must have ended before the file is read, or a cursor still to be saved would
  // look lost.
  for (auto& r : runs) r.join();
  EXPECT_TRUE(d.wait_requests(kRuns));
  const Json cur = cursors();
  ASSERT_TRUE(cur.is_object()) << read_file(cursor_file());
  EXPECT_EQ(cur.size(), static_cast<size_t>(kRuns)) << cur.dump();
  for (const std::string& p : paths) EXPECT_TRUE(cur.contains(p)) << p;
  // Every rewrite went through a temporary file of its own, and none is left behind.
  size_t leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(data_)) {
    // The dot at the end of the prefix leaves the cursor file itself out of the count.
    if (e.path().filename().string().starts_with("capture-cursors.json.")) ++leftovers;
  }
  EXPECT_EQ(leftovers, 0u);
}

TEST_F(CaptureHookTest, TheCursorFileKeepsTheNewest64Captures) {
  Json cur = Json::object();
  for (int i = 0; i < 64; ++i) {
    // The times run from 1000 to 1063 and the file is full at 64. The capture below adds a 65th
    // entry with the present time, so old0 is the one to go.
    cur[tmp_.path("old" + std::to_string(i) + ".jsonl")] = {{"size", 10}, {"at", 1000 + i}};
  }
  write_file(cursor_file(), json::render(cur));
  const std::string t = transcript_path();
  write_file(t, user_says("newest"));
  ASSERT_TRUE(capture_once(t).is_object());
  const Json after = cursors();
  EXPECT_EQ(after.size(), 64u);
  EXPECT_FALSE(after.contains(tmp_.path("old0.jsonl"))) << "the oldest went";
  // The second oldest is still there, so the new capture cost one entry and no more.
  EXPECT_TRUE(after.contains(tmp_.path("old1.jsonl")));
  EXPECT_TRUE(after.contains(t));
}

TEST_F(CaptureHookTest, ABrokenCursorFileReadsAsEmptyAndIsReplacedByAnObject) {
  const std::string t = transcript_path();
  write_file(t, user_says("hello"));
  // Valid JSON of the wrong type, JSON cut short, bytes that are not UTF-8, and an empty file:
  // none of them may stop the capture.
  for (const std::string bad : {"[]", "{\"a\": ", "\xff\xfe", ""}) {
    write_file(cursor_file(), bad);
    ASSERT_TRUE(capture_once(t).is_object()) << bad;
    const Json cur = cursors();
    ASSERT_TRUE(cur.is_object());
    // The single entry is that of this capture; nothing is carried over from the broken content.
    EXPECT_EQ(cur.size(), 1u);
    files::remove_file(cursor_file());
  }
}

// A payload beyond what any request could carry is no payload: nothing is sent, no cursor moves.
TEST_F(CaptureHookTest, AnInputTooBigForAnyRequestIsNoPayload) {
  const std::string t = transcript_path();
  write_file(t, user_says("hello"));
  FakeDaemon d(sock_, Mode::reply);
  Json padded = stop_payload(t, project_);
  // Apart from this field the payload is a proper one for a transcript that exists, so only its
  // size can be the reason for refusing it.
  padded["padding"] = std::string(4'100'000, 'p');
  expect_clean_exit(run_hook(kRecorder, json::render(padded)));
  // These bytes have no end, so the hook must stop reading at a limit of its own and not wait for
  // the end of the input.
  expect_clean_exit(run_hook_on_endless_bytes(kRecorder));
  EXPECT_EQ(d.connections(), 0);
  EXPECT_FALSE(files::exists(cursor_file()));
  EXPECT_TRUE(capture_once(t).is_object()) << "the same turn with a payload of usual size goes out";
}

// The cursor file is the hook's own: what stands in its place is neither written through nor
// waited on, the turn still goes out, and the hook ends as always.
TEST_F(CaptureHookTest, ALinkOrAFifoAtTheCursorFileIsLeftAsItIs) {
  const std::string t = transcript_path();
  write_file(t, user_says("hello"));
  for (const testing::Planted kind : testing::kPlantedKinds) {
    SCOPED_TRACE(testing::planted_name(kind));
    testing::plant(kind, cursor_file());
    // The cursor cannot be saved here, so no run holds back the next one, and every kind in the
    // loop gets its own request. A plain open of a FIFO would block for want of a partner at its
    // other end.
    EXPECT_TRUE(capture_once(t).is_object()) << "the turn is sent all the same";
    testing::expect_planted_intact(kind, cursor_file());
  }
}

TEST_F(CaptureHookTest, WithoutADataRootFolderNothingIsSaved) {
  const std::string t = transcript_path();
  write_file(t, user_says("hello"));
  // The endpoint is named through its own variable and lies outside the missing folder, so the
  // send can succeed while the save cannot.
  const std::string sock = tmp_.path("m.sock");
  const std::string missing_root = tmp_.path("no-such-root");
  FakeDaemon d(sock, Mode::reply);
  expect_clean_exit(capture(t, {{"TALVOREEN_DATA_DIR", missing_root}, {"TALVOREEN_MEMORY_SOCK", sock}}));
  EXPECT_TRUE(d.wait_requests(1));
  // The hook does not create the data root; a missing one means that there is no place to save to.
  EXPECT_FALSE(files::exists(missing_root));
}

}  // namespace
}  // namespace talvoreen::hooks
