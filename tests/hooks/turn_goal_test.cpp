// The capture hook's pure parts: the turn goal of a chunk, and the cursor map as its file holds it
// (pruned to the newest 64 captures).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "hook_fixture.hpp"
#include "hooks/turn_recorder.hpp"

namespace talvoreen::hooks {
namespace {

using namespace test_support;
using turn_recorder::_current_goal;
using turn_recorder::_user_text_of_line;
using turn_recorder::cursor_file_text;

// Drops the record's last character, its line end, because _user_text_of_line is given a
// transcript line without one.
std::string line_of(const std::string& record_with_newline) {
  return record_with_newline.substr(0, record_with_newline.size() - 1);
}

TEST(UserTextOfLine, TakesTheFirstTextThatIsTheUsersOwnWords) {
  // Each case pairs one transcript line with the text it should yield; an empty text means the
  // line holds no request of the user.
  struct Case {
    std::string name;
    std::string line;
    std::string text;
  };
  // The first word alone is longer than the limit, so the expected 900 w's show that the cut
  // counts characters and may fall inside a word.
  const std::string long_text = std::string(1000, 'w') + " " + std::string(1000, 'z');
  const std::vector<Case> cases = {
      {"content as text", line_of(user_says("fix the flaky test")), "fix the flaky test"},
      {"text blocks", line_of(record_line("user", Json::array({text_block("  "), text_block("second")}))), "second"},
      {"markup passed over", line_of(record_line("user", Json::array({text_block("  <command-name>"), text_block("real ask")}))), "real ask"},
      {"bracketed note passed over", line_of(user_says("[Request interrupted by user]")), ""},
      {"slash command passed over", line_of(user_says("  /compact")), ""},
      {"tool results only", line_of(record_line("user", Json::array({tool_result_block()}))), ""},
      {"assistant records do not count", line_of(assistant_says("I will")), ""},
      {"type in other letter case", line_of(record_line("User", "hello")), ""},
      {"white space collapsed", line_of(user_says(" one\n\n two\t three ")), "one two three"},
      {"first 900 characters", line_of(user_says(long_text)), std::string(900, 'w')},
      {"not JSON", "{\"type\": \"user\"", ""},
      {"not an object", "[\"user\"]", ""},
      {"message of another kind", R"({"type": "user", "message": "hi"})", ""},
      {"null text", R"({"type": "user", "message": {"content": [{"type": "text", "text": null}, {"type": "text", "text": "ok"}]}})", "ok"},
  };
  // The case name is printed on a failure, since all the cases share this one expectation.
  for (const Case& c : cases) EXPECT_EQ(_user_text_of_line(c.line), c.text) << c.name;
}

class TurnGoalTest : public HookTest {
 protected:
  // A transcript of `before` followed by `chunk`; the goal for that chunk.
  std::string goal(const std::string& before, const std::string& chunk) {
    // The chunk has to be the tail of the file: _current_goal gets only the path and the chunk's
    // text, and finds where the chunk begins by counting its bytes back from the end.
    write_file(transcript_path(), before + chunk);
    return _current_goal(transcript_path(), chunk);
  }
};

TEST_F(TurnGoalTest, AChunkWithTheUsersPromptHasNoGoal) {
  // A prompt inside the chunk already says what the turn is about, so the goal stays empty and
  // "earlier ask" is not put in its place.
  EXPECT_EQ(goal(user_says("earlier ask"), user_says("the prompt") + assistant_says("done")), "");
}

TEST_F(TurnGoalTest, AChunkWithoutOneTakesTheLatestRequestBeforeIt) {
  // The record nearest to the chunk is of type user but holds only a tool result. The search has
  // to step back over it to reach "second ask", and must stop there before "first ask".
  const std::string before = user_says("first ask") + assistant_says("ok") + user_says("second ask") +
                             record_line("user", Json::array({tool_result_block()}));
  EXPECT_EQ(goal(before, assistant_says("working") + record_line("user", Json::array({tool_result_block()}))),
            "second ask");
  EXPECT_EQ(goal(before, user_says("/compact") + assistant_says("compacted")), "second ask")
      << "a slash command is no request of its own";
}

TEST_F(TurnGoalTest, OnlyThe300000BytesBeforeTheChunkAreSearched) {
  // The request is the first record and the replies after it fill at least 310,000 bytes, so it
  // lies outside the 300,000 that are searched. The replies inside the window are the assistant's
  // and give no goal.
  std::string before = user_says("too far back");
  while (before.size() < 310'000) before += assistant_says(std::string(990, 'r'));
  EXPECT_EQ(goal(before, assistant_says("chunk")), "");
  // With nothing before the chunk the window is empty, which gives an empty goal and no error.
  EXPECT_EQ(goal("", assistant_says("the chunk is the whole transcript")), "");
}

TEST_F(TurnGoalTest, TheWindowEndsWhereTheChunkBeginsInUtf8Bytes) {
  // The chunk read a malformed byte as U+FFFD, three bytes long: the window ends two bytes before
  // the chunk began in the file.
  const std::string raw_chunk = "\xff" + assistant_says("reply");
  // Decoding turns the single byte FF into the three bytes of U+FFFD, so this chunk is two bytes
  // longer than the raw one that stands in the file.
  const std::string chunk = text::decode_lossy(raw_chunk);
  // The three bytes of padding take up the shift: the window loses "x" and the line end from
  // "xx\n", while the request's own line before it stays whole and parses.
  write_file(transcript_path(), user_says("the ask") + "xx\n" + raw_chunk);
  EXPECT_EQ(_current_goal(transcript_path(), chunk), "the ask");
  // Without padding the same two bytes come off the request's line: its line end and its closing
  // brace. What is left is not JSON, so no goal is found.
  write_file(transcript_path(), user_says("the ask") + raw_chunk);
  EXPECT_EQ(_current_goal(transcript_path(), chunk), "") << "the request line lost its end";
}

TEST_F(TurnGoalTest, AMissingTranscriptHasNoGoal) {
  // A file that cannot be found and an empty path both give an empty goal, so the caller has no
  // error to handle.
  EXPECT_EQ(_current_goal(tmp_.path("missing.jsonl"), assistant_says("x")), "");
  EXPECT_EQ(_current_goal("", assistant_says("x")), "");
}

// A cursor entry of size 1; passing null leaves the "at" key out altogether, which is not the same
// as storing a null.
Json entry(Json at) {
  Json e = {{"size", 1}};
  if (!at.is_null()) e["at"] = at;
  return e;
}

TEST(CursorFileText, KeepsTheNewest64OnlyWhenThereAreMore) {
  Json cur = Json::object();
  // The times fall from 100 to 37 as the entries are added, the reverse of the order pruning
  // leaves. Any sorting of a map that is not over the limit would therefore show here.
  for (int i = 0; i < 64; ++i) cur["t" + std::to_string(i)] = entry(100 - i);
  EXPECT_EQ(cursor_file_text(cur), json::render(cur)) << "64 are written whole, in their order";

  // The 65th entry forces one out: t63, whose time of 37 is the smallest. The next smallest, 38,
  // belongs to t62, which then comes first in the file.
  cur["new"] = entry(500);
  const Json kept = json::parse(cursor_file_text(cur)).value();
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_FALSE(kept.contains("t63")) << "the oldest went";
  std::vector<int64_t> ats;
  for (const auto& [k, v] : kept.items()) ats.push_back(v["at"].get<int64_t>());
  EXPECT_TRUE(std::is_sorted(ats.begin(), ats.end())) << "ascending \"at\" after pruning";
  EXPECT_EQ(kept.items().begin().key(), "t62");
}

TEST(CursorFileText, AMissingAtCountsAsZeroAndTiesDropTheEarlierEntry) {
  Json cur = Json::object();
  // The map grows to 66 entries, so two have to go. The one without a time ranks as 0 and goes
  // first; the two at 5 then compete for the second place, and the one added earlier loses.
  cur["no-at"] = entry(nullptr);
  cur["tie-a"] = entry(5);
  cur["tie-b"] = entry(5);
  for (int i = 0; i < 63; ++i) cur["t" + std::to_string(i)] = entry(1000 + i);
  Json kept = json::parse(cursor_file_text(cur)).value();
  EXPECT_FALSE(kept.contains("no-at"));
  EXPECT_FALSE(kept.contains("tie-a"));
  EXPECT_TRUE(kept.contains("tie-b"));
  EXPECT_EQ(kept.items().begin().key(), "tie-b");
}

TEST(CursorFileText, IsPureAsciiWithoutALineEnd) {
  const Json cur = {{"/home/\u00e9l\u00e8ve/\U0001F600.jsonl", {{"size", 12}, {"at", 1700000000}}}};
  EXPECT_EQ(cursor_file_text(cur),
            "{\"/home/\\u00e9l\\u00e8ve/\\ud83d\\ude00.jsonl\": {\"size\": 12, \"at\": 1700000000}}");
}

}  // namespace
}  // namespace talvoreen::hooks
