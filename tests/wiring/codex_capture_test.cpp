// Codex turn capture: transcript lines to entries, requests under the daemon's read bound, and
// `talvoreen-memory sync` / `codex-notify` run as child processes against a recording endpoint.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/text.hpp"
#include "wiring/host_wiring.hpp"
#include "wiring/wiring_support.hpp"

namespace talvoreen::wiring::test_support {
namespace {

namespace fs = std::filesystem;

// Filler of `n` characters for a user message, with no white space at either end.
std::string words(size_t n) {
  // Callers rely on exact lengths, because the tests below count characters against the limits of
  // 200 and 300.
  std::string out;
  static const std::string kWords = "the build uses ninja ";
  for (size_t i = 0; i < n; ++i) out += kWords[i % kWords.size()];
  // A user message is trimmed on capture, so a space at the end would make the entry shorter than
  // the test counted. With n = 193 the last index is 192, and 192 % 21 = 3 is the space after
  // "the", so an 's' takes its place and the length stays 193.
  if (!out.empty() && out.back() == ' ') out.back() = 's';
  return out;
}

// Counts requests, not transcripts: one long transcript can account for several.
size_t extracts(const FakeDaemon& daemon) { return daemon.extracts().size(); }

// Gives each test its own endpoint path and short ways to the two levels under test: delta_of
// calls the transcript reader in this process, while sync_run goes through the product command.
// Runs of the command share nothing but the files on disk, so what one sync leaves for the next is
// seen through cursors().
class CodexCapture : public WiringTest {
 protected:
  // sock_ has its initializer below and is therefore set before this body runs; the variable leads
  // the child processes to the test's endpoint instead of a real daemon.
  CodexCapture() { env_.set("TALVOREEN_MEMORY_SOCK", sock_); }

  // Each call overwrites the same t.jsonl, so a test that needs a growing file writes and appends
  // to it itself.
  CodexDelta delta_of(const std::string& bytes, uint64_t from = 0) {
    const std::string path = tmp_.path("t.jsonl");
    write_file(path, bytes);
    return _codex_delta(path, from).value();
  }
  process::RunResult sync_run() const { return run({"sync", "--agent=codex"}); }
  // Text that does not parse gives a JSON null, which holds no paths.
  Json cursors() const { return json::parse(read_file(cursors_path())).value_or(nullptr); }
  // A transcript of this project with one user message of `chars` characters.
  std::string project_rollout(const std::string& name, size_t chars) const {
    // The captured text is six characters longer than `chars`, since the entry starts with "user:
    // ".
    return rollout(name, session_meta(project_) + user_says(words(chars)));
  }

  // Only a path: nothing answers there until a test makes a FakeDaemon on it, which is how the
  // tests without a daemon work.
  const std::string sock_ = tmp_.path("m.sock");
};

// User text is taken from event_msg lines alone, so the response_item with role user yields no
// entry. Blank messages and the line that is not JSON yield none either, and they do not stop the
// lines after them.
TEST_F(CodexCapture, LinesBecomeEntries) {
  const std::string bytes =
      session_meta(project_) + user_says("  first question  ") + user_says(" \t ") +
      assistant_says({"Sure.", "Done."}) +
      rollout_line({{"type", "response_item"},
                    {"payload", {{"type", "message"}, {"role", "assistant"},
                                 {"content", Json::array({{{"text", "a"}}, {{"type", "x"}},
                                                          "not an object", {{"text", "b"}}})}}}}) +
      assistant_says({" ", ""}) +
      rollout_line({{"type", "response_item"},
                    {"payload", {{"type", "message"}, {"role", "user"},
                                 {"content", Json::array({{{"text", "ignored"}}})}}}}) +
      tool_call("shell", "{\"cmd\": [\"ls\"]}") +
      rollout_line({{"type", "response_item"},
                    {"payload", {{"type", "local_shell_call"}, {"arguments", std::string(1000, 'a')}}}}) +
      "this line is not JSON\n" +
      rollout_line({{"type", "event_msg"},
                    {"payload", {{"type", "user_message"}, {"message", "second\nline two"}}}}) +
      rollout_line({{"type", "response_item"}, {"payload", {{"type", "function_call"}}}});
  const CodexDelta d = delta_of(bytes);
  // Assistant texts are joined by one space. The two spaces in "a  b" mean that, of the two middle
  // elements, one counts as an empty text and the other as nothing at all. Tool arguments are cut
  // to 400 characters, and a call without a name is listed under its payload type.
  EXPECT_EQ(d.entries, (std::vector<std::string>{
                           "user: first question",
                           "assistant: Sure. Done.",
                           "assistant: a  b",
                           "tool shell: {\"cmd\": [\"ls\"]}",
                           "tool local_shell_call: " + std::string(400, 'a'),
                           "user: second\nline two",
                           "tool function_call: ",
                       }));
  EXPECT_EQ(d.goal, "first question");
  // The end covers skipped lines too; otherwise the next read would meet them again.
  EXPECT_EQ(d.end, bytes.size());
}

TEST_F(CodexCapture, TheGoalIsTheFirstUserMessageCut) {
  // 299 letters and one two-byte letter are 300 characters but 301 bytes, so a cut that counted
  // bytes would split the last letter.
  const std::string long_message = std::string(299, 'g') + "\xC3\xA9" + "tail";
  EXPECT_EQ(delta_of(user_says(long_message) + user_says("later")).goal,
            std::string(299, 'g') + "\xC3\xA9");
  EXPECT_EQ(delta_of(assistant_says({"no user here"})).goal, "");
}

TEST_F(CodexCapture, ALineStillBeingWrittenWaitsForItsLineEnd) {
  const std::string done = user_says("complete");
  const std::string partial = user_says("half written");
  const std::string path = tmp_.path("t.jsonl");
  // The first ten bytes of the second line, without its line end, as a reader sees them while
  // Codex is still writing.
  write_file(path, done + partial.substr(0, 10));
  CodexDelta d = _codex_delta(path, 0).value();
  EXPECT_EQ(d.entries, std::vector<std::string>{"user: complete"});
  // The end stops before the unfinished line, so the next read starts at that line's first byte.
  EXPECT_EQ(d.end, done.size());
  append_file(path, partial.substr(10));
  d = _codex_delta(path, d.end).value();
  EXPECT_EQ(d.entries, std::vector<std::string>{"user: half written"});
  // The end is an offset in the whole file, not a length counted from where this read began.
  EXPECT_EQ(d.end, done.size() + partial.size());
}

TEST_F(CodexCapture, InvalidUtf8IsReplacedNotDropped) {
  // The byte E9 opens a three-byte sequence in UTF-8, but a space follows it, so it is invalid;
  // one replacement character stands in for it and the rest of the message is kept.
  const std::string line = "{\"type\": \"event_msg\", \"payload\": {\"type\": \"user_message\", "
                           "\"message\": \"caf\xE9 ok\"}}\n";
  EXPECT_EQ(delta_of(line).entries, std::vector<std::string>{"user: caf\xEF\xBF\xBD ok"});
}

// The pieces of a text cut for requests: each line within the bound, nothing lost.
void expect_pieces_cover(const std::vector<std::string>& lines, size_t bound,
                         const std::string& text, const std::string& joiner) {
  std::vector<std::string> parts;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), bound);
    EXPECT_TRUE(line.ends_with("\n"));
    const Json req = json::parse(line).value();
    // The goal is repeated in every piece, so each request can be understood without the others.
    EXPECT_EQ(req["goal"], "g");
    parts.push_back(req["transcript"].get<std::string>());
  }
  // The joiner is what the cut dropped: a line end when the text was cut between entries, nothing
  // when a single line was cut.
  EXPECT_EQ(text::join(parts, joiner), text);
}

TEST_F(CodexCapture, LongTextsGoAsSeveralRequestsUnderTheBound) {
  // The size of a request without its text: one for a single plain character, less that character.
  // Adding 60 to it therefore leaves 60 bytes for escaped text.
  const size_t fixed = _codex_requests(project_, "x", "g").front().size() - 1;
  // Entries cut at line ends, every line fitting (the last one takes 42 bytes escaped).
  size_t bound = fixed + 60;
  const std::string lines = "user: one\nassistant: two two\ntool x: " + std::string(30, 'z') +
                            "\nuser: \"quoted\" \\ and \xC3\xA9\xF0\x9F\x98\x80";
  const auto by_lines = _codex_requests(project_, lines, "g", bound);
  // Escaped, the four lines take 9, 18, 38 and 42 bytes, and each line end between them takes 2.
  // The first three together need 69 and the last two 82, so no split into two pieces keeps within
  // 60.
  EXPECT_GT(by_lines.size(), 2u);
  expect_pieces_cover(by_lines, bound, lines, "\n");
  // One long line of wide characters is cut between characters, never inside one.
  bound = fixed + 40;
  std::string wide;
  // Escaping makes the bytes uneven: 12 for the emoji as a surrogate pair, 6 for the control
  // character, 1 for the letter. The 50 characters come to 17 * 12 + 17 * 6 + 16 = 322 bytes, far
  // beyond the 40 there is room for, so the bound has to be measured on the escaped text.
  for (int i = 0; i < 50; ++i) wide += i % 3 == 0 ? "\xF0\x9F\x98\x80" : i % 3 == 1 ? "\x01" : "a";
  const auto by_chars = _codex_requests(project_, wide, "g", bound);
  EXPECT_GT(by_chars.size(), 5u);
  expect_pieces_cover(by_chars, bound, wide, "");
  // A short text is one request.
  EXPECT_EQ(_codex_requests(project_, "user: hi", "g").size(), 1u);
}

// The last line of a sync whose daemon gives no briefing (none here does): what became of AGENTS.md.
const std::string kAgentsUnwritten =
    "codex: nothing written to this project's AGENTS.md \u2014 no memory daemon answered; each sync tries again\n";

TEST_F(CodexCapture, SyncSendsTheNewTurnsOfThisProject) {
  FakeDaemon daemon(sock_);
  const std::string path = rollout(
      "rollout-2025-01-02T10-00-00-a.jsonl",
      session_meta(project_) + user_says("Please make the build use ninja \xE2\x80\x94 " + words(200)) +
          assistant_says({"Done, CMake now generates Ninja files."}) +
          tool_call("shell", "{\"command\": [\"cmake\", \"-G\", \"Ninja\"]}"));
  const auto r = sync_run();
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "codex: 1 capture request sent\n" + kAgentsUnwritten);
  ASSERT_EQ(extracts(daemon), 1u);
  const std::string line = daemon.extracts().front();
  for (const char c : line) EXPECT_GE(c, 0) << "pure ASCII";
  const Json req = json::parse(line).value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : req.items()) keys.push_back(k);
  // Json keeps the order of insertion, so this checks the order of the keys in the line as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "ws", "root", "transcript", "goal"}));
  EXPECT_EQ(req["op"], "extract");
  EXPECT_EQ(req["ws"], "codex");
  EXPECT_EQ(req["root"], project_);
  const std::string first = "Please make the build use ninja \xE2\x80\x94 " + words(200);
  EXPECT_EQ(req["transcript"], "user: " + first +
                                   "\nassistant: Done, CMake now generates Ninja files."
                                   "\ntool shell: {\"command\": [\"cmake\", \"-G\", \"Ninja\"]}");
  // The message has 34 + 200 = 234 characters, so the goal here is the whole message.
  EXPECT_EQ(req["goal"], text::head(first, 300));
  EXPECT_NE(line.find("\\u2014"), std::string::npos);
  // The cursor is the file's size in bytes, the place where the next sync starts reading.
  EXPECT_EQ(read_file(cursors_path()),
            "{\"" + path + "\": " + std::to_string(fs::file_size(path)) + "}");

  // Nothing new: nothing sent. New lines: only they are sent.
  ASSERT_EQ(sync_run().status.code, 0);
  EXPECT_EQ(extracts(daemon), 1u);
  append_file(path, user_says("Now also " + words(250)));
  EXPECT_EQ(sync_run().out, "codex: 1 capture request sent\n" + kAgentsUnwritten);
  ASSERT_EQ(extracts(daemon), 2u);
  EXPECT_EQ(daemon.extract_requests()[1]["transcript"], "user: Now also " + words(250));
}

TEST_F(CodexCapture, TheShortestTextSentIs200Characters) {
  FakeDaemon daemon(sock_);
  // "user: " and 193 characters make 199; one more makes 200.
  const std::string short_one = project_rollout("rollout-a.jsonl", 193);
  // Without a final space to trim, the text stays at 6 + 193 = 199 characters, one short of being
  // sent.
  ASSERT_EQ(sync_run().status.code, 0);
  EXPECT_EQ(extracts(daemon), 0u);
  EXPECT_EQ(cursors()[short_one], fs::file_size(short_one));  // moved past, never sent
  project_rollout("rollout-b.jsonl", 194);
  ASSERT_EQ(sync_run().status.code, 0);
  // Only rollout-b is sent, with exactly 200 characters; the limit itself is included.
  EXPECT_EQ(extracts(daemon), 1u);
}

TEST_F(CodexCapture, OtherProjectsAreKnownByTheirFolder) {
  FakeDaemon daemon(sock_);
  fs::create_directories(project_ + "/sub");
  fs::create_symlink(project_, tmp_.path("via-link"));
  // The meta line names the link, whose text differs from project_, so the folders must be
  // compared after links are resolved.
  const std::string linked =
      rollout("rollout-1.jsonl", session_meta(tmp_.path("via-link")) + user_says(words(300)));
  const std::string sub =
      rollout("rollout-2.jsonl", session_meta(project_ + "/sub") + user_says(words(300)));
  const std::string no_meta = rollout("rollout-3.jsonl", user_says("meta-less " + words(300)));
  const auto r = sync_run();
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(extracts(daemon), 2u);  // the linked folder and the transcript without a meta line
  const Json cur = cursors();
  // A transcript of another project has its cursor moved to the end although nothing of it was
  // sent.
  EXPECT_EQ(cur[sub], fs::file_size(sub));
  EXPECT_EQ(cur[linked], fs::file_size(linked));
  EXPECT_EQ(cur[no_meta], fs::file_size(no_meta));
  // Another project's transcript that grows is tested again and passed over again.
  append_file(sub, user_says(words(300)));
  ASSERT_EQ(sync_run().status.code, 0);
  // The appended lines hold no meta line, and a transcript without one would be sent. The folder
  // therefore has to come from the start of the file, not from the new bytes alone.
  EXPECT_EQ(extracts(daemon), 2u);
  EXPECT_EQ(cursors()[sub], fs::file_size(sub));
}

TEST_F(CodexCapture, CaptureOffReadsAndWritesNothing) {
  FakeDaemon daemon(sock_);
  project_rollout("rollout-a.jsonl", 300);
  // Capital letters and the line end do not matter to the switch.
  write_file(data_ + "/memory-codex-capture", "OFF\n");
  const auto r = sync_run();
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "codex: 0 capture requests sent\n" + kAgentsUnwritten);
  EXPECT_EQ(extracts(daemon), 0u);
  // With no cursor written, the turns are not marked as read while capture is off.
  EXPECT_FALSE(fs::exists(cursors_path()));
}

// Without a daemon at all, the new turns wait, and the line says so; with nothing new to send,
// the last line, on AGENTS.md, still says that no daemon answered.
TEST_F(CodexCapture, WithoutADaemonTheLineSaysTheTurnsWait) {
  EXPECT_EQ(sync_run().out, "codex: 0 capture requests sent\n" + kAgentsUnwritten);
  project_rollout("rollout-a.jsonl", 300);
  const auto r = sync_run();
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "codex: 0 capture requests sent \u2014 no memory daemon answered; the new turns are "
            "sent by a later sync\n" + kAgentsUnwritten);
  FakeDaemon daemon(sock_);
  // The request goes out now only because the unanswered run above left the cursor where it was.
  EXPECT_EQ(sync_run().out, "codex: 1 capture request sent\n" + kAgentsUnwritten);
  EXPECT_EQ(extracts(daemon), 1u);
}

TEST_F(CodexCapture, NoSessionsFolderStillWritesTheCursorFile) {
  const auto r = sync_run();
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(read_file(cursors_path()), "{}");
}

TEST_F(CodexCapture, AStoppedDaemonEndsTheRunAndKeepsTheCursors) {
  write_file(sock_, "");  // an endpoint file with nothing listening
  const std::string path = project_rollout("rollout-a.jsonl", 300);
  write_file(cursors_path(), "{\"/gone/rollout-old.jsonl\": 12}");
  // Transcripts are taken oldest first, so the hour puts rollout-a before rollout-b whatever the
  // clock's resolution.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const std::string tiny = project_rollout("rollout-b.jsonl", 10);
  const auto r = sync_run();
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "codex: 0 capture requests sent \u2014 no memory daemon answered; the new turns are "
            "sent by a later sync\n" + kAgentsUnwritten);
  // The older transcript's send failed: its cursor stays and the run ended there.
  const Json cur = cursors();
  // rollout-b is too short to send and would only have had its cursor moved; that it has no entry
  // shows that the run stopped at rollout-a.
  EXPECT_EQ(cur, (Json{{"/gone/rollout-old.jsonl", 12}}));
  // With the daemon back, it is sent.
  fs::remove(sock_);
  // The plain file has to be gone first, since a socket cannot be bound to a path that exists.
  FakeDaemon daemon(sock_);
  ASSERT_EQ(sync_run().status.code, 0);
  EXPECT_EQ(extracts(daemon), 1u);
  const Json after = cursors();
  EXPECT_EQ(after["/gone/rollout-old.jsonl"], 12);  // loaded entries stay, first
  EXPECT_EQ(after.begin().key(), "/gone/rollout-old.jsonl");
  EXPECT_EQ(after[tiny], fs::file_size(tiny));
}

TEST_F(CodexCapture, OnlyTheFortyNewestAreLookedAt) {
  FakeDaemon daemon(sock_);
  const auto now = fs::file_time_type::clock::now();
  std::vector<std::string> paths;
  for (int i = 0; i < 42; ++i) {
    const std::string name = "rollout-" + std::to_string(100 + i) + ".jsonl";
    // Two levels below the sessions folder as well as three.
    std::string path = sessions_dir() + "/2024/12/" + name;
    if (i % 2 == 0) {
      path = project_rollout(name, 300);
    } else {
      write_file(path, session_meta(project_) + user_says(words(300)));
    }
    // A higher i is newer: file 0 is 100 minutes old and file 41 is 59, so files 0 and 1 are the
    // two that fall outside the forty.
    fs::last_write_time(path, now - std::chrono::minutes(100 - i));
    paths.push_back(path);
  }
  // This file and the next keep their fresh write times. If a hidden folder or a name without the
  // rollout prefix counted, they would be the newest and push two expected paths out of the list.
  write_file(sessions_dir() + "/.hidden/a/b/rollout-h.jsonl", session_meta(project_) + user_says(words(300)));
  write_file(sessions_dir() + "/2025/01/02/other.jsonl", session_meta(project_) + user_says(words(300)));
  EXPECT_EQ(_codex_transcripts(), std::vector<std::string>(paths.begin() + 2, paths.end()));
  ASSERT_EQ(sync_run().status.code, 0);
  EXPECT_EQ(extracts(daemon), 40u);
  const Json cur = cursors();
  // Transcripts outside the forty get no cursor either: they are not looked at, rather than passed
  // over.
  EXPECT_FALSE(cur.contains(paths[0]));
  EXPECT_FALSE(cur.contains(paths[1]));
  EXPECT_EQ(cur.begin().key(), paths[2]);  // oldest first
}

TEST_F(CodexCapture, ATextBeyondTheDaemonsReadBoundIsSentWhole) {
  FakeDaemon daemon(sock_);
  // About nine million bytes of request text: three requests at least.
  std::string bytes = session_meta(project_);
  std::string sent;
  for (int i = 0; i < 90; ++i) {
    const std::string message = "part " + std::to_string(i) + " " + words(100'000);
    bytes += user_says(message);
    sent += (sent.empty() ? "" : "\n") + ("user: " + message);
  }
  rollout("rollout-big.jsonl", bytes);
  // In this process, with a send time-out no loaded machine reaches: what is tested is how the
  // text is cut and that every piece arrives, not how fast a peer reads megabytes.
  session_dirs::reload_load_time_values();
  const CaptureRun run = codex_delta_ingest(project_, 600.0);
  EXPECT_FALSE(run.unanswered);
  ASSERT_GE(extracts(daemon), 3u);
  // The run counts requests, so one transcript adds three or more here.
  EXPECT_EQ(static_cast<size_t>(run.sent), extracts(daemon));
  std::vector<std::string> parts;
  for (const std::string& line : daemon.extracts()) {
    EXPECT_LT(line.size(), kMaxRequestLine);
    const Json req = json::parse(line).value();
    // "part 0 " is 7 characters, and 293 more make the 300 of a goal. The filler cut at 293 ends
    // in a letter, so it equals the start of the longer one.
    EXPECT_EQ(req["goal"], "part 0 " + words(293));
    parts.push_back(req["transcript"].get<std::string>());
  }
  // Each message fits into a request whole, so the cuts fall between entries and a line end joins
  // the pieces again.
  EXPECT_EQ(text::join(parts, "\n"), sent);
}

TEST_F(CodexCapture, RunsThatMeetSendEachTextOnce) {
  FakeDaemon daemon(sock_);
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) {
    paths.push_back(project_rollout("rollout-" + std::to_string(i) + ".jsonl", 300));
  }
  std::vector<std::thread> threads;
  std::vector<process::RunResult> results(4);
  for (int i = 0; i < 4; ++i) {
    // Each thread writes only its own element of a vector that was sized beforehand, so no lock is
    // needed; i is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] { results[i] = run({"codex-notify", "{\"type\": \"agent-turn-complete\"}"}); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.status.code, 0) << r.err;
  // All four runs find the same eight transcripts, so without exclusion between processes, some
  // would be sent twice.
  EXPECT_EQ(extracts(daemon), 8u);
  const Json cur = cursors();
  for (const std::string& p : paths) EXPECT_EQ(cur[p], fs::file_size(p)) << p;
  // Nothing but the cursor file stays in the data folder, so no lock or temporary file is left
  // there.
  EXPECT_EQ(names_in(data_), std::vector<std::string>{"codex-capture-cursors.json"});
}

TEST_F(CodexCapture, CodexNotifyPrintsNothing) {
  FakeDaemon daemon(sock_);
  project_rollout("rollout-a.jsonl", 300);
  const auto r = run({"codex-notify", "{\"type\": \"agent-turn-complete\", \"turn-id\": \"1\"}"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  // Unlike sync, the hook reports nothing on either stream, even when it has sent a request.
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(extracts(daemon), 1u);
}

}  // namespace
}  // namespace talvoreen::wiring::test_support
