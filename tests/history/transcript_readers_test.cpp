// Transcript readers: both formats from any byte offset, resume offsets, growing files.
#include <sys/stat.h>

#include <system_error>

#include "history/history_test_support.hpp"

namespace talvoreen::history_import::testing {
namespace {

// An expected message: role, text, timestamp, and the index of the line that holds it.
struct Expected {
  std::string role;
  std::string text;
  // Empty when the line carries no timestamp, or none that is a string; the message is still
  // expected.
  std::string timestamp;
  // Counted from 0 and used as an index into the result of line_ends, so ends[line] is the offset
  // just after this line's line feed and ends[line - 1] is where the line starts.
  size_t line;
};

// The messages stand in file order, because the tests compare whole vectors and a change of order
// would fail them.
struct FixtureCase {
  std::string file;
  TranscriptFormat format;
  std::vector<Expected> messages;
  size_t last_complete_line;  // the fixture ends with a half-written line after this one
};

const std::vector<FixtureCase>& fixture_cases() {
  // Gaps between line indexes, such as 2 to 5 in the first case, are lines that must yield no
  // message. The characters U+2028, U+2029 and U+0085 are line breaks to Unicode, but they sit
  // inside single messages here: a reader that split on them would break the JSON line and lose
  // the message.
  static const std::vector<FixtureCase> cases = {
      {"claude_session.jsonl",
       TranscriptFormat::claude_code,
       {
           {"user", "Why does the build fail?", "2025-06-01T10:00:00.000Z", 1},
           {"assistant", "Looking at it.\nThe linker needs -lfoo.", "2025-06-01T10:00:05.000Z", 2},
           {"user", "Keep the tests green", "2025-06-01T10:01:00.000Z", 5},
           {"assistant", "First part\u2028second part\u2029third\u0085end",
            "2025-06-01T10:01:30.000Z", 6},
           {"user", "Thanks", "2025-06-01T10:02:00.000Z", 7},
           {"assistant", "Done.", "", 10},
       },
       10},
      {"codex_rollout.jsonl",
       TranscriptFormat::codex,
       {
           {"user", "Add a retry to the fetcher", "2025-06-02T09:00:02.000Z", 3},
           {"assistant", "a  b", "2025-06-02T09:00:06.000Z", 7},
           {"assistant", "Retry added.\u2028<system-reminder>kept</system-reminder>",
            "2025-06-02T09:00:07.000Z", 8},
           {"user", "No timestamp here", "", 10},
       },
       10},
  };
  return cases;
}

// The offsets in `ends` must come from the same fixture as `c`; the index is not checked, so a
// shorter list would be read out of bounds.
std::vector<TranscriptMessage> expected_messages(const FixtureCase& c,
                                                 const std::vector<int64_t>& ends) {
  std::vector<TranscriptMessage> out;
  for (const Expected& e : c.messages) out.push_back({e.role, e.text, e.timestamp, ends[e.line]});
  return out;
}

TEST(TranscriptReaders, FixturesYieldTheirMessagesWithLineEnds) {
  for (const FixtureCase& c : fixture_cases()) {
    SCOPED_TRACE(c.file);
    const std::vector<int64_t> ends = line_ends(read_file(fixture(c.file)));
    MessageReader reader(fixture(c.file), 0, c.format);
    EXPECT_EQ(walk(reader), expected_messages(c, ends));
    // The half-written last line is never passed.
    EXPECT_EQ(reader.resume_offset(), ends[c.last_complete_line]);
  }
}

// From every offset, a walk yields exactly the messages whose line starts at or after it: a line
// the offset cuts into is skipped, and the resume offset never passes the half-written last line.
TEST(TranscriptReaders, EveryStartOffsetYieldsTheMessagesOfWholeLinesAfterIt) {
  for (const FixtureCase& c : fixture_cases()) {
    SCOPED_TRACE(c.file);
    const std::string bytes = read_file(fixture(c.file));
    const std::vector<int64_t> ends = line_ends(bytes);
    const std::vector<TranscriptMessage> all = expected_messages(c, ends);
    const auto size = static_cast<int64_t>(bytes.size());
    // The range runs past the file size on purpose, so that a start exactly at the end and starts
    // beyond it are covered too.
    for (int64_t off = 0; off <= size + 2; ++off) {
      std::vector<TranscriptMessage> want;
      for (size_t i = 0; i < all.size(); ++i) {
        const size_t line = c.messages[i].line;
        const int64_t line_start = line == 0 ? 0 : ends[line - 1];
        // An offset equal to the line start still includes the line. With lines starting at 0, 40
        // and 90, offset 40 keeps the second line, while 41 cuts into it and leaves only the
        // third.
        if (line_start >= off) want.push_back(all[i]);
      }
      MessageReader reader(fixture(c.file), off, c.format);
      // A mismatch ends the test here, so one broken rule does not print a failure for thousands
      // of offsets.
      ASSERT_EQ(walk(reader), want) << "offset " << off;
      // A start beyond the last complete line is handed back unchanged: the resume offset may not
      // move behind the place where the reader was told to begin. At size + 2 the result is
      // therefore size + 2.
      EXPECT_EQ(reader.resume_offset(), std::max(off, ends[c.last_complete_line])) << off;
    }
  }
}

TEST(TranscriptReaders, ResumingAtEachMessageEndYieldsTheRest) {
  for (const FixtureCase& c : fixture_cases()) {
    SCOPED_TRACE(c.file);
    const std::vector<TranscriptMessage> all = walk(MessageReader(fixture(c.file), 0, c.format));
    for (size_t i = 0; i < all.size(); ++i) {
      // The + 1 leaves out message i itself; for the last message the expected rest is empty.
      const std::vector<TranscriptMessage> rest(all.begin() + static_cast<ptrdiff_t>(i) + 1,
                                                all.end());
      // A message's end is the start of the next line, so resuming there neither repeats the
      // message nor cuts into its successor. Lines without a message in between are simply read
      // over.
      EXPECT_EQ(walk(MessageReader(fixture(c.file), all[i].end, c.format)), rest) << i;
    }
  }
}

TEST(TranscriptReaders, AHalfWrittenLastLineIsReadOnceItIsWhole) {
  const ScopedTempDir dir;
  const std::string path = dir.path("s.jsonl");
  // The test appends to the transcript, so it works on a copy and leaves the shared fixture as it
  // is.
  write_file(path, read_file(fixture("claude_session.jsonl")));

  MessageReader first(path, 0, TranscriptFormat::claude_code);
  // The messages are not needed; the walk only brings the reader to the end, so that its resume
  // offset is final.
  walk(first);
  const int64_t resume = first.resume_offset();

  // These bytes finish the cut text to "Still writing.", close the JSON and add the line feed.
  append_file(path, "ting.\"}]}}\n");
  // The saved offset is the start of the half-written line. Had the first reader moved past it,
  // this one would start in the middle of that line and skip it.
  MessageReader second(path, resume, TranscriptFormat::claude_code);
  const std::vector<TranscriptMessage> got = walk(second);
  // Exactly one message: those read by the first reader must not come back.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "Still writing.");
  EXPECT_EQ(got[0].end, static_cast<int64_t>(read_file(path).size()));
  EXPECT_EQ(second.resume_offset(), got[0].end);
}

TEST(TranscriptReaders, ALastLineWithoutLineFeedIsReadToTheFileSize) {
  const ScopedTempDir dir;
  const std::string path = dir.path("s.jsonl");
  const std::string first = R"({"type":"user","message":{"content":"one"}})"
                            "\n";
  // Unlike the half-written line of the fixture, this last line is complete JSON and lacks just
  // its line feed, so it counts as a message.
  write_file(path, first + R"({"type":"assistant","message":{"content":"two"}})");
  MessageReader reader(path, 0, TranscriptFormat::claude_code);
  const std::vector<TranscriptMessage> got = walk(reader);
  const auto size = static_cast<int64_t>(read_file(path).size());
  ASSERT_EQ(got.size(), 2u);
  // The size of `first` includes its line feed; the second end below is the bare file size, with
  // nothing added for the line feed that is not there.
  EXPECT_EQ(got[0].end, static_cast<int64_t>(first.size()));
  EXPECT_EQ(got[1].end, size);
  EXPECT_EQ(reader.resume_offset(), size);
}

// Lines longer than one read, and many lines in one read, split where their "\n" is.
TEST(TranscriptReaders, LongLinesSpanningManyReadsKeepTheirOffsets) {
  const ScopedTempDir dir;
  const std::string path = dir.path("s.jsonl");
  const std::string big(700000, 'x');
  std::string bytes;
  std::vector<std::pair<std::string, int64_t>> want;
  // Rounds 0, 2 and 4 write a line of over 700000 bytes, rounds 1 and 3 a short one. The round
  // number at the end makes the texts differ, so a swapped or repeated message shows up.
  for (int i = 0; i < 5; ++i) {
    const std::string text = (i % 2 == 0 ? big : "short") + std::to_string(i);
    bytes += R"({"type":"user","message":{"content":")" + text + "\"}}\n";
    // Taken before the filler lines are added, so it is the end of the message's own line.
    want.emplace_back(text, static_cast<int64_t>(bytes.size()));
    // The filler yields no message but still moves the offsets: 3000 lines of 20 bytes put 60000
    // bytes between one message and the next. The line feed is a separate literal because a raw
    // string would keep the backslash and the n as two characters.
    for (int k = 0; k < 3000; ++k) bytes += R"({"type":"progress"})" "\n";
  }
  write_file(path, bytes);
  const std::vector<TranscriptMessage> got = walk(MessageReader(path, 0, TranscriptFormat::claude_code));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].text, want[i].first);
    EXPECT_EQ(got[i].end, want[i].second);
  }
}

TEST(TranscriptReaders, InvalidUtf8IsReplacedNotDropped) {
  const ScopedTempDir dir;
  const std::string path = dir.path("s.jsonl");
  // The byte E9 opens a multi-byte sequence in UTF-8, but a space follows it, so the sequence is
  // invalid. This needs an ordinary literal, since a raw string would not turn the escape into a
  // byte.
  write_file(path, "{\"type\":\"user\",\"message\":{\"content\":\"caf\xe9 ok\"}}\n");
  const std::vector<TranscriptMessage> got = walk(MessageReader(path, 0, TranscriptFormat::claude_code));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "caf\uFFFD ok");
}

// A surrogate escape without its partner (a text cut inside an emoji) is valid JSON: the line
// yields its message, the half character read as U+FFFD.
TEST(TranscriptReaders, LoneSurrogateEscapesAreReplacedNotDropped) {
  const ScopedTempDir dir;
  struct Case {
    TranscriptFormat format;
    std::string line;
  };
  // Raw strings keep the escape as six characters for the JSON parser to handle; in an ordinary
  // literal C++ rejects a lone surrogate.
  const Case cases[] = {
      {TranscriptFormat::claude_code,
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"cut \ud83d"}]}})"},
      {TranscriptFormat::codex,
       R"({"type":"event_msg","payload":{"type":"user_message","message":"cut \ud83d"}})"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path("s.jsonl");
    write_file(path, c.line + "\n");
    const std::vector<TranscriptMessage> got = walk(MessageReader(path, 0, c.format));
    ASSERT_EQ(got.size(), 1u) << c.line;
    EXPECT_EQ(got[0].text, "cut \uFFFD");
    // The end counts the bytes of the file, with 1 for the line feed. The escape counts as its six
    // written bytes, not as the three bytes of the U+FFFD it becomes.
    EXPECT_EQ(got[0].end, static_cast<int64_t>(c.line.size() + 1));
  }
}

TEST(TranscriptReaders, AFileThatCannotBeReadFailsWhenTheFirstMessageIsAsked) {
  const ScopedTempDir dir;
  // The reader is built outside the throw check: construction must succeed even when the file is
  // missing, and the error belongs to the first next().
  MessageReader missing(dir.path("none.jsonl"), 0, TranscriptFormat::claude_code);
  EXPECT_THROW(missing.next(), std::system_error);
  MessageReader folder(dir.path(""), 0, TranscriptFormat::codex);
  EXPECT_THROW(folder.next(), std::system_error);
  EXPECT_FALSE(folder.next().has_value());  // nothing follows the error
}

TEST(TranscriptReaders, ANegativeStartReadsFromTheBeginning) {
  const auto all = walk(MessageReader(fixture("codex_rollout.jsonl"), 0, TranscriptFormat::codex));
  EXPECT_EQ(walk(MessageReader(fixture("codex_rollout.jsonl"), -5, TranscriptFormat::codex)), all);
}

// ---------------------------------------------------------------------------------------------
// Line rules

struct RuleCase {
  // Parsed directly and not through a reader, so it has no line feed.
  std::string line;
  std::optional<std::string> text;  // nullopt: the line yields no message
};

// Takes the rule as a function pointer, so both formats share one check. It compares the text
// only; role and timestamp need tests of their own. A failed ASSERT here leaves this helper, not
// the test that called it.
void check_rules(const std::vector<RuleCase>& cases,
                 std::optional<TranscriptMessage> (*rule)(const Json&)) {
  for (const RuleCase& c : cases) {
    const std::optional<Json> obj = json::parse(c.line);
    // Guards the dereference below, and tells a mistyped table line apart from a line that the
    // rule turns down.
    ASSERT_TRUE(obj.has_value()) << c.line;
    const std::optional<TranscriptMessage> got = rule(*obj);
    if (!c.text) {
      EXPECT_FALSE(got.has_value()) << c.line;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(got->text, *c.text) << c.line;
  }
}

TEST(ClaudeCodeRules, TextBlocksRemindersAndOtherLines) {
  // Text blocks are joined with a line feed and empty ones dropped, so "a", "" and "b" give
  // "a\nb". Outer blanks are trimmed. A closed reminder is cut out, and a line that holds nothing
  // else yields no message, but a reminder that is never closed stays as text. Malformed blocks
  // are skipped without losing the good ones beside them.
  check_rules(
      {
          {R"({"type":"user","message":{"content":"  plain  "}})", "plain"},
          {R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":""},{"type":"text","text":"b"},{"type":"tool_use","name":"Bash","input":{}}]}})",
           "a\nb"},
          {R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})",
           std::nullopt},
          {R"({"type":"user","message":{"content":"<system-reminder>only\nthis</system-reminder>"}})",
           std::nullopt},
          {R"({"type":"user","message":{"content":"x<system-reminder>r1</system-reminder>y<system-reminder>r2</system-reminder>z"}})",
           "xyz"},
          {R"({"type":"user","message":{"content":"keep <system-reminder>open"}})",
           "keep <system-reminder>open"},
          {R"({"type":"user","message":{"content":[{"type":"text"},"loose",{"type":"text","text":7},{"type":"text","text":"c"}]}})",
           "c"},
          {R"({"type":"summary","message":{"content":"no"}})", std::nullopt},
          {R"({"message":{"content":"no type"}})", std::nullopt},
          {R"({"type":"user"})", std::nullopt},
          {R"({"type":"user","message":"text"})", std::nullopt},
          {R"({"type":"user","message":{"content":{"text":"map"}}})", std::nullopt},
          {R"(["type","user"])", std::nullopt},
      },
      &_claude_code_message);
}

TEST(ClaudeCodeRules, RoleAndTimestampComeFromTheLine) {
  const auto msg = _claude_code_message(
      *json::parse(R"({"type":"assistant","message":{"content":"hi"},"timestamp":"2025-01-02T03:04:05Z"})"));
  ASSERT_TRUE(msg.has_value());
  // The end is 0 because the rule sees just the parsed line and not its place in the file.
  EXPECT_EQ(*msg, (TranscriptMessage{"assistant", "hi", "2025-01-02T03:04:05Z", 0}));
  // A timestamp that is not a string becomes empty and does not cost the message.
  EXPECT_EQ(_claude_code_message(*json::parse(R"({"type":"user","message":{"content":"x"},"timestamp":5})"))
                ->timestamp,
            "");
}

TEST(CodexRules, UserAndAssistantMessagesOnly) {
  // Parts are joined with a space. An object without text still counts as an empty part, so "a",
  // {} and "b" give "a  b" with two spaces, while a bare string is left out and gives "a b".
  // Reminders stay in assistant text. User text is taken from event_msg and assistant text from
  // response_item; the opposite pairs yield nothing.
  check_rules(
      {
          {R"({"type":"event_msg","payload":{"type":"user_message","message":"  two words  "}})",
           "two words"},
          {R"({"type":"event_msg","payload":{"type":"user_message","message":""}})", std::nullopt},
          {R"({"type":"event_msg","payload":{"type":"user_message","message":5}})", std::nullopt},
          {R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"text":"a"},{},{"text":"b"}]}})",
           "a  b"},
          {R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"text":"a"},"skip",{"text":"b"}]}})",
           "a b"},
          {R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"text":"x<system-reminder>r</system-reminder>"}]}})",
           "x<system-reminder>r</system-reminder>"},
          {R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[]}})",
           std::nullopt},
          {R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":"flat"}})",
           std::nullopt},
          {R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"text":"env"}]}})",
           std::nullopt},
          {R"({"type":"response_item","payload":{"type":"function_call","name":"shell"}})",
           std::nullopt},
          {R"({"type":"event_msg","payload":{"type":"agent_message","message":"said"}})",
           std::nullopt},
          {R"({"type":"event_msg","payload":"user_message"})", std::nullopt},
          {R"({"type":"event_msg"})", std::nullopt},
      },
      &_codex_message);
}

// ---------------------------------------------------------------------------------------------
// Reader choice

TEST(ReaderChoice, CodexTranscriptsAreThoseInADotCodexFolder) {
  // The folder name must match as a whole with a separator on both sides, so "my.codex",
  // ".codexes" and a relative ".codex/" do not count. Backslashes separate folders for the Windows
  // platform only: the same path is true there and false in the last case. The platform is an
  // argument, so these cases run on any host.
  const std::vector<std::tuple<std::string, Platform, bool>> cases = {
      {"/home/u/.codex/sessions/2025/06/02/rollout-1.jsonl", Platform::other, true},
      {"/home/u/.codex/x.jsonl", Platform::macos, true},
      {"/home/u/my.codex/x.jsonl", Platform::other, false},
      {"/home/u/.codexes/x.jsonl", Platform::other, false},
      {"/home/u/.claude/projects/p/s.jsonl", Platform::other, false},
      {".codex/x.jsonl", Platform::other, false},
      {"C:\\Users\\u\\.codex\\sessions\\r.jsonl", Platform::windows, true},
      {"C:/Users/u/.codex/sessions/r.jsonl", Platform::windows, true},
      {"C:\\Users\\u\\.codex\\sessions\\r.jsonl", Platform::other, false},
  };
  for (const auto& [path, platform, want] : cases) {
    EXPECT_EQ(_is_codex_transcript(path, platform), want) << path;
  }
}

TEST(ReaderChoice, TheSessionReaderFollowsThePath) {
  const ScopedTempDir dir;
  // Both files get the same bytes, so only the path can decide the format.
  const std::string rollout = read_file(fixture("codex_rollout.jsonl"));
  const std::string in_codex = dir.path(".codex/sessions/rollout.jsonl");
  const std::string elsewhere = dir.path("projects/rollout.jsonl");
  write_file(in_codex, rollout);
  write_file(elsewhere, rollout);

  MessageReader codex = _iter_session_messages(in_codex, 0);
  EXPECT_EQ(codex.format(), TranscriptFormat::codex);
  // The four messages listed for this fixture in fixture_cases().
  EXPECT_EQ(walk(codex).size(), 4u);
  MessageReader claude = _iter_session_messages(elsewhere, 0);
  EXPECT_EQ(claude.format(), TranscriptFormat::claude_code);
  // Codex records match none of the Claude Code rules, so the wrong reader gives no messages and
  // no error.
  EXPECT_TRUE(walk(claude).empty());
}

}  // namespace
}  // namespace talvoreen::history_import::testing
