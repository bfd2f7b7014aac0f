// The prompt hook's transcript readers over real transcript files: the latest assistant text of
// the tail, and whether the last reply ends with a voice line.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hook_fixture.hpp"
#include "hooks/prompt_enricher.hpp"

namespace talvoreen::hooks {
namespace {

using namespace test_support;
using prompt_enricher::_last_assistant_snippet;
using prompt_enricher::_last_reply_has_voice_line;

const std::string kVoice = "\U0001F50A";

// These tests call the readers directly in the test process, with no hook child and no daemon.
// Each call to write replaces the transcript, so cases in a table do not see each other's records.
class TranscriptReaderTest : public HookTest {
 protected:
  std::string write(const std::string& bytes) {
    write_file(transcript_path(), bytes);
    return transcript_path();
  }
  // The voice reader takes the whole hook payload, while the snippet reader takes a path, so the
  // path is wrapped here.
  bool voice(const std::string& bytes) {
    return _last_reply_has_voice_line(Json{{"transcript_path", write(bytes)}});
  }
};

TEST_F(TranscriptReaderTest, SnippetIsTheLatestTextBlockCollapsedAndCutFromTheEnd) {
  struct Case {
    std::string name;
    std::string transcript;
    std::string snippet;
  };
  // White space is collapsed before the cut. The text becomes 300 + 1 + 300 + 1 + 398 = 1000
  // characters, and its last 400 are one b, one space and the 398 c's.
  const std::string long_text = std::string(300, 'a') + "\n\n  " + std::string(300, 'b') + "\t" +
                                std::string(398, 'c');
  // Only a non-empty string in a "text" block of an "assistant" record counts, with both types in
  // exact letter case; whatever else comes later leaves the earlier text standing. A raw U+2028
  // acts as a line break, so that record falls into two halves that do not parse. A lone surrogate
  // escape does not spoil its record and becomes U+FFFD.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"no assistant text", user_says("hello") + assistant_line({tool_use_block()}), ""},
      {"last of several", assistant_says("first") + assistant_line({text_block("second"), tool_use_block(), text_block("third")}), "third"},
      {"a tool-call record changes nothing", assistant_says("the plan") + assistant_line({tool_use_block()}) + record_line("user", Json::array({tool_result_block()})), "the plan"},
      {"content as plain text", assistant_says("kept") + record_line("assistant", "plain text content"), "kept"},
      {"type in other letter case", assistant_says("kept") + record_line("Assistant", Json::array({text_block("no")})), "kept"},
      {"block type in other letter case", assistant_says("kept") + assistant_line({Json{{"type", "Text"}, {"text", "no"}}}), "kept"},
      {"empty text passed over", assistant_says("kept") + assistant_line({text_block("")}), "kept"},
      {"unparsable lines passed over", "garbage\n" + assistant_says("kept") + "{\"type\": \"assis", "kept"},
      {"odd shapes passed over", assistant_says("kept") + "42\n\"text\"\n" + "{\"type\": \"assistant\", \"message\": \"x\"}\n" + "{\"type\": \"assistant\", \"message\": {\"content\": [{\"type\": \"text\", \"text\": 5}]}}\n", "kept"},
      {"white space collapsed", assistant_says("  one\n two\tthree\u00a0 four\u3000 "), "one two three four"},
      {"a raw U+2028 splits its record", assistant_says("kept") + assistant_says("a\u2028b"), "kept"},
      {"last 400 characters", assistant_says(long_text), std::string(1, 'b') + " " + std::string(398, 'c')},
      {"a text cut inside an emoji", assistant_says("earlier") + R"({"type": "assistant", "message": {"content": [{"type": "text", "text": "cut \ud83d"}]}})" "\n", "cut \ufffd"},
      {"CR LF lines", "\r\n" + assistant_says("crlf").substr(0, assistant_says("crlf").size() - 1) + "\r\n", "crlf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_last_assistant_snippet(write(c.transcript)), c.snippet) << c.name;
  }
}

TEST_F(TranscriptReaderTest, SnippetCountsCodePoints) {
  // The limit of 4 counts code points: the emoji and three letters fit, although they take seven
  // bytes.
  EXPECT_EQ(_last_assistant_snippet(write(assistant_says("\u00e9\u00e8\U0001F600xyz")), 4),
            "\U0001F600xyz");
  EXPECT_EQ(_last_assistant_snippet(write(assistant_says(std::string(500, 'x'))), 400), std::string(400, 'x'));
}

TEST_F(TranscriptReaderTest, SnippetReadsOnlyTheLast64KiBAndSurvivesACutInsideACharacter) {
  // The filler is a single line of more than 70,000 bytes, beyond the 65,536 that are read. The
  // tail therefore starts inside the filler, and this early record lies wholly before it.
  const std::string early = assistant_says("too early to see");
  // A line of multi-byte characters long enough that the tail starts inside it.
  std::string filler = "{\"type\": \"user\", \"message\": {\"content\": \"";
  while (filler.size() < 70'000) filler += "\u00e9\u20ac";
  filler += "\"}}\n";
  // The piece of filler at the start of the tail is no complete record and is passed over; the
  // record after it is still found.
  EXPECT_EQ(_last_assistant_snippet(write(early + filler + assistant_says("seen"))), "seen");
  EXPECT_EQ(_last_assistant_snippet(write(early + filler)), "") << "the early text lies outside the tail";
  // A tail that begins in the middle of a character still finds the records after the cut.
  for (size_t shift = 0; shift < 3; ++shift) {
    std::string head = std::string(shift, 'x') + filler;
    const std::string tail = assistant_says("after the cut");
    EXPECT_EQ(_last_assistant_snippet(write(head + tail)), "after the cut") << shift;
  }
}

TEST_F(TranscriptReaderTest, SnippetOfNoFileIsEmpty) {
  EXPECT_EQ(_last_assistant_snippet(""), "");
  EXPECT_EQ(_last_assistant_snippet(tmp_.path("missing.jsonl")), "");
  EXPECT_EQ(_last_assistant_snippet(tmp_.path("")), "") << "a folder";
  const std::string fifo = tmp_.path("fifo");
  // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(_last_assistant_snippet(fifo), "") << "never blocks on a FIFO";
}

TEST_F(TranscriptReaderTest, VoiceLineIsTheLastNonBlankLineOfTheLatestText) {
  struct Case {
    std::string name;
    std::string transcript;
    bool voice;
  };
  // The character must be the first non-blank one on the last non-blank line, and only the latest
  // text block is looked at. This reader is stricter than the snippet reader: a later record that
  // is no object, or an assistant message that is none, gives false instead of being passed over.
  // A user record with an odd message changes nothing.
  const std::vector<Case> cases = {
      {"empty transcript", "", false},
      {"a voice line", assistant_says("Fixed it.\n" + kVoice + " I fixed the build."), true},
      {"blank lines after it", assistant_says("Fixed.\n" + kVoice + " Summary.\n \n\t\n"), true},
      {"indented", assistant_says("Fixed.\n   " + kVoice + " Summary."), true},
      {"after a label", assistant_says("Fixed.\nSummary: " + kVoice + " done"), false},
      {"followed by another line", assistant_says(kVoice + " Summary.\nOne more thing."), false},
      {"only in an earlier block", assistant_line({text_block(kVoice + " spoken"), text_block("written")}), false},
      {"latest block of a later record", assistant_says("plain") + assistant_says(kVoice + " spoken"), true},
      {"tool calls after it change nothing", assistant_says(kVoice + " spoken") + assistant_line({tool_use_block()}), true},
      {"a record that is no object ends the test", assistant_says(kVoice + " spoken") + "[1]\n", false},
      {"a message that is no object ends the test", assistant_says(kVoice + " spoken") + "{\"type\": \"assistant\", \"message\": \"x\"}\n", false},
      {"a voice line cut inside an emoji", assistant_says("plain") + R"({"type": "assistant", "message": {"content": [{"type": "text", "text": "\ud83d\udd0a spoken \ud83d"}]}})" "\n", true},
      {"other records with odd messages are passed over", assistant_says(kVoice + " spoken") + "{\"type\": \"user\", \"message\": \"x\"}\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(voice(c.transcript), c.voice) << c.name;
}

TEST_F(TranscriptReaderTest, VoiceTestReadsOnlyTheLastMegabyte) {
  // The padding consists of user records, so it adds length without adding a reply that could be
  // taken for the latest one.
  const std::string filler = user_says(std::string(1000, 'f'));
  // Whole records are appended until the size is reached, so the result can run over by less than
  // one record and never ends in a broken line.
  const auto pad = [&](std::string bytes, size_t to) {
    while (bytes.size() < to) bytes += filler;
    return bytes;
  };
  const std::string spoken = assistant_says("Fixed.\n" + kVoice + " spoken");
  // The reply stands at the very start of about 3,000,000 bytes, so the last megabyte holds
  // nothing but padding.
  EXPECT_FALSE(voice(pad(pad(spoken, 2'000'000), 3'000'000))) << "its only text lies too early";
  // Here the reply begins just past 2,000,000 bytes in a file of about 2,500,000. That is roughly
  // half a megabyte from the end and so inside the part that is read.
  EXPECT_TRUE(voice(pad(pad("", 2'000'000) + spoken, 2'500'000)));
}

TEST_F(TranscriptReaderTest, VoiceTestWithoutATranscriptIsFalse) {
  // A missing key, an empty path, a value that is no string and a path without a file all give a
  // plain false, so the caller needs no check of its own beforehand.
  EXPECT_FALSE(_last_reply_has_voice_line(Json::object()));
  EXPECT_FALSE(_last_reply_has_voice_line(Json{{"transcript_path", ""}}));
  EXPECT_FALSE(_last_reply_has_voice_line(Json{{"transcript_path", 5}}));
  EXPECT_FALSE(_last_reply_has_voice_line(Json{{"transcript_path", tmp_.path("missing")}}));
}

}  // namespace
}  // namespace talvoreen::hooks
