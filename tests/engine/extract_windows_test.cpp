// How a transcript becomes what the extractor is sent: windows cut at line feeds, the newest kept,
// heads carrying the task line and the open step, the echo keys and the dated prompt.
#include <chrono>

#include "common/clock.hpp"
#include "engine/engine_extraction_support.hpp"
#include "engine/memory_engine.hpp"
#include "models/llm_templates.hpp"
#include "support/scoped_env.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;

// `n` characters of `fill` with line feeds at the given indices.
std::string with_lf(size_t n, const std::vector<size_t>& at, const std::string& fill = "a") {
  // Built from code points, so that `n` and the indices count characters even when the fill takes
  // two bytes in UTF-8, as "é" does.
  std::u32string cps;
  const std::u32string f = text::to_u32(fill);
  for (size_t i = 0; i < n; ++i) cps += f[i % f.size()];
  // Replaces a character instead of inserting one, so the length stays `n`; an index must
  // therefore be below `n`.
  for (size_t i : at) cps[i] = U'\n';
  return text::to_utf8(cps);
}

std::vector<size_t> lengths(const std::vector<std::string>& windows) {
  std::vector<size_t> out;
  for (const auto& w : windows) out.push_back(text::length(w));
  return out;
}

std::string joined(const std::vector<std::string>& windows) {
  std::string out;
  for (const auto& w : windows) out += w;
  return out;
}

TEST(ExtractWindows, CutsAtTheLastLineFeedOfAWindowsTail) {
  std::vector<size_t> every_99;
  // With line feeds at 99, 199 and so on, the first window ends before 3499. The second starts
  // there and may look only below 6999, so it ends before 6899 and is 3400 long; the remaining
  // 1101 make the third.
  for (size_t i = 99; i < 8000; i += 100) every_99.push_back(i);
  struct Case {
    std::string name, text;
    std::vector<size_t> want;
  };
  // A window holds at most 3500 characters, and a line feed moves its end forward only from offset
  // 2975 up to 3499. The rows sit on both sides of each bound.
  const std::vector<Case> cases = {
      {"one full window", with_lf(3500, {}), {3500}},
      {"one character over", with_lf(3501, {}), {3500, 1}},
      {"line feed at 3000", with_lf(3501, {3000}), {3000, 501}},
      {"line feed at pos + 2975 is a cut", with_lf(4000, {2975}), {2975, 1025}},
      {"line feed at pos + 2974 is not", with_lf(4000, {2974}), {3500, 500}},
      {"line feed just after a full window is not", with_lf(4000, {3500}), {3500, 500}},
      {"line feeds at every ..99", with_lf(8000, every_99), {3499, 3400, 1101}},
      {"no line feed", with_lf(8000, {}), {3500, 3500, 1000}},
      {"characters, not bytes", with_lf(3501, {}, "é"), {3500, 1}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto windows = MemoryEngine::_extract_windows(c.text);
    EXPECT_EQ(lengths(windows), c.want);
    EXPECT_EQ(joined(windows), c.text);  // no heads here: every character sent once
  }
  // A window cut at a line feed ends before it; the next one starts with it.
  const auto w = MemoryEngine::_extract_windows(with_lf(8000, every_99));
  EXPECT_EQ(w[1].front(), '\n');
  EXPECT_EQ(w[2].front(), '\n');
  EXPECT_NE(w[0].back(), '\n');
}

TEST(ExtractWindows, OnlyTheNewestEighteenAreSent) {
  const std::string text = with_lf(100000, {}, "abcdefghijklmnopqrstuvwxyz");
  const auto windows = MemoryEngine::_extract_windows(text);
  ASSERT_EQ(windows.size(), 18u);  // of 29
  // 100000 characters make 28 full windows and one of 2000. Dropping the oldest 11 removes 11 *
  // 3500 = 38500 characters; the fill is ASCII, so the byte offset is the same.
  EXPECT_EQ(joined(windows), text.substr(38500));

  // The task line of a dropped first window heads nothing.
  const std::string tasked = "[task] The agent is working on: parsing\n" + with_lf(63100, {});
  // The task line has 40 characters, which makes 63140 in all: 140 more than eighteen full windows
  // hold, so exactly the first one is dropped. A head on any kept window would make the joined
  // text longer than the tail expected below.
  const auto kept = MemoryEngine::_extract_windows(tasked);
  ASSERT_EQ(kept.size(), 18u);  // of 19
  EXPECT_EQ(joined(kept), tasked.substr(3500));
}

TEST(ExtractWindows, LaterWindowsCarryTheTaskLineAndTheOpenStep) {
  const std::string task = "[task] The agent in this session is working on: the parser\n";
  // The first two parts are 3000 characters each and the next part opens with a line feed, so the
  // cuts fall exactly between the parts.
  const std::string s1 = task + padded("[step 4] read the file; [step 7] ran the tests ", 3000 - task.size());
  const std::string s2 = "\n" + padded("the middle, with no step of its own ", 2999);
  const std::string s3 = "\n" + padded("the end ", 999);
  const auto windows = MemoryEngine::_extract_windows(s1 + s2 + s3);
  // Step 7 is the last one begun in the first window. The second window begins no step, so step 7
  // is still open in the third.
  const std::string head = task + "[step 7 cont.] ";
  EXPECT_EQ(windows, (std::vector<std::string>{s1, head + s2, head + s3}));
}

TEST(ExtractWindows, AWindowWithItsOwnTaskOrStepGetsNoSuchHead) {
  const std::string task = "[task] goal\n";
  const std::string s1 = task + padded("[step 4] first ", 3500 - task.size());  // cut inside a line
  const std::string s2 = padded("[task] a second goal ", 3500);                 // starts with [task]
  const std::string s3 = "\n" + padded("[task] a third goal ", 2999);         // a line feed first
  const std::string s4 = "\n  " + padded("[step 9] late ", 597);               // [step after blanks
  // The task test looks at the very first character, the step test skips blanks. So the third
  // window, opening with a line feed, still gets the transcript's first task line, while the
  // fourth gets no step head. The second is sent with 3500 + 15 characters: the window size does
  // not count the head.
  const auto windows = MemoryEngine::_extract_windows(s1 + s2 + s3 + s4);
  EXPECT_EQ(windows, (std::vector<std::string>{s1, "[step 4 cont.] " + s2,
                                               task + "[step 4 cont.] " + s3, task + s4}));
}

TEST(ExtractWindows, EchoKeysDropTheSpeakerAndBlankLines) {
  const std::string transcript =
      "user: Please use PYTEST for the tests\n"
      "assistant:Done, all green.\r\n"
      "\n   \n"
      "a line without a speaker\u2028second: after a line separator\n"
      "user:\n"
      "path: src/a.py: line 3";
  const std::unordered_set<std::string> want = {"please use pytest for the tests",
                                                "done all green", "a line without a speaker",
                                                "after a line separator", "src a py line 3"};
  EXPECT_EQ(MemoryEngine::_transcript_line_keys(transcript), want);
}

class ExtractPrompt : public ::testing::Test {
 protected:
  // The clock set by a test is shared beyond it, so it is reset here; otherwise a later test would
  // read the December date.
  void TearDown() override { timeutil::reset_clock(); }
  talvoreen::testing::ScopedEnv env_{"TALVOREEN_EXTRACT_DOMAIN", std::nullopt};
};

std::string preamble(const std::string& long_date, const std::string& short_date) {
  return "The conversation below took place on " + long_date +
         ". Write every time reference as an ABSOLUTE date computed from that day (\"on " +
         short_date +
         "\" for something that happened that day, \"on May 14\" for \"last Sunday\") — never keep "
         "relative words like yesterday/last week/next month.\n\n";
}

TEST_F(ExtractPrompt, AGivenDateIsWrittenInItsOwnZone) {
  // Late on 5 March in New York is already 6 March in UTC.
  const auto date = timeutil::make_date_time(2025, 3, 5, 23, 30, 0, 0, std::chrono::hours(-5));
  EXPECT_EQ(MemoryEngine::_extraction_prompt(date),
            preamble("Wednesday, March 05, 2025", "March 05, 2025") +
                std::string(llm_templates::EXTRACTION_PROMPT));
  // The padded, capitalized value still selects the conversational prompt, so blanks around it and
  // case do not matter.
  env_.set("TALVOREEN_EXTRACT_DOMAIN", " Conversational ");
  EXPECT_EQ(MemoryEngine::_extraction_prompt(date),
            preamble("Wednesday, March 05, 2025", "March 05, 2025") +
                std::string(llm_templates::EXTRACTION_PROMPT_CONVERSATIONAL));
}

TEST_F(ExtractPrompt, WithoutADateTodayInUtc) {
  timeutil::set_clock([] {
    using namespace std::chrono;
    // Half an hour before midnight, so a date taken in a zone east of UTC by 30 minutes or more
    // would already say January 1, 2025.
    return timeutil::Micros(sys_days(year{2024} / December / 31) + hours(23) + minutes(30));
  });
  EXPECT_EQ(MemoryEngine::_extraction_prompt(std::nullopt),
            preamble("Tuesday, December 31, 2024", "December 31, 2024") +
                std::string(llm_templates::EXTRACTION_PROMPT));
}

}  // namespace
}  // namespace talvoreen::daemon
