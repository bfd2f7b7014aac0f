// Model-id sniffing from transcript text and files, and transcript timestamps.
#include <sys/stat.h>

#include "common/clock.hpp"
#include "history/history_test_support.hpp"

namespace talvoreen::history_import::testing {
namespace {

// Checks how a model id is found, first in plain text, then in files where a window at each end is
// searched, and finally how timestamp values become date-times. The file tests build on the text
// rule that the last well-formed id wins, applied to the tail before the head. A search that finds
// no id gives nullopt, whereas an unusable timestamp gives the current time, so the timestamp
// tests freeze the clock.
TEST(ModelFromText, TheLastWellFormedIdWins) {
  // The longest id accepted: 64 characters pass and 65 give none. At the short end, "_x1" with
  // three characters passes and "ab" with two does not.
  const std::string id64(64, 'm');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"model":"first-model"} then {"model": "second-model"})", "second-model"},
      {R"("model"  :  "gpt-5-codex")", "gpt-5-codex"},
      {R"("model":"org/name:tag.v1")", "org/name:tag.v1"},
      {R"("model":"é-model")", "é-model"},
      {R"("model":"_x1")", "_x1"},
      {R"("model":"ab")", std::nullopt},
      {"\"model\":\"" + id64 + "\"", id64},
      {"\"model\":\"" + id64 + "x\"", std::nullopt},
      {R"("model":"<synthetic>")", std::nullopt},
      {R"("model":"-dash")", std::nullopt},
      {R"("model":".dot")", std::nullopt},
      {R"("model":"has space")", std::nullopt},
      {R"("Model":"upper")", std::nullopt},
      {R"({"model":"good-one"},{"model":"<bad>"})", "good-one"},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(_model_from_text(text), want) << text;
}

TEST(ModelFromFile, FixturesNameTheirModels) {
  EXPECT_EQ(_model_from_file(fixture("claude_session.jsonl")), "claude-sonnet-4-20250514");
  EXPECT_EQ(_model_from_file(fixture("codex_rollout.jsonl")), "gpt-5-codex");
}

TEST(ModelFromFile, MissingFilesAndFoldersGiveNone) {
  const ScopedTempDir dir;
  EXPECT_EQ(_model_from_file(dir.path("none.jsonl")), std::nullopt);
  EXPECT_EQ(_model_from_file(dir.path("")), std::nullopt);
}

TEST(ModelFromFile, AFifoGivesNoneWithoutWaiting) {
  const ScopedTempDir dir;
  const std::string fifo = dir.path("session.jsonl");
  // Nothing opens the FIFO for writing, so a plain blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(_model_from_file(fifo), std::nullopt);
}

// A file of three parts: a head, a filler and a tail, each naming a model or not.
class ModelWindowTest : public ::testing::Test {
 protected:
  // The counter gives each call a new path, so several files can exist side by side in one test.
  std::string write(const std::string& head, size_t filler, const std::string& tail) {
    const std::string path = dir_.path("t" + std::to_string(++n_) + ".jsonl");
    write_file(path, head + "\n" + std::string(filler, '.') + "\n" + tail + "\n");
    return path;
  }
  ScopedTempDir dir_;
  int n_ = 0;
};

TEST_F(ModelWindowTest, TheTailWindowWinsThenTheHead) {
  const std::string head = R"({"model":"head-a"} {"model":"head-b"})";
  const std::string tail = R"({"model":"tail-a"} {"model":"tail-b"})";
  EXPECT_EQ(_model_from_file(write(head, 600000, tail)), "tail-b");
  // The tail window holds no id here, so the search falls back to the head and takes the last id
  // there.
  EXPECT_EQ(_model_from_file(write(head, 600000, "no model")), "head-b");
  // A mention beyond both windows is not seen.
  const std::string middle = write("x", 300000, R"({"model":"middle"})" + std::string(300000, '.'));
  // The id lies about 300,000 bytes from either end, so this holds only while the default window
  // is shorter than that.
  EXPECT_EQ(_model_from_file(middle), std::nullopt);
  // A shorter file is searched whole.
  EXPECT_EQ(_model_from_file(middle, 1 << 20), "middle");
  EXPECT_EQ(_model_from_file(write(head, 1000, "none")), "head-b");
}

TEST_F(ModelWindowTest, AWindowCutInsideACharacterStillReadsTheRest) {
  const std::string path = write("x", 10, "\xC3\xA9\xC3\xA9 {\"model\":\"cut-model\"}");
  // The head, filler and line ends take 13 bytes, so the first \xC3 is at offset 13 of 40. The cap
  // is then 40 - 13 - 1 = 26, and the last 26 bytes begin at offset 14, on \xA9.
  const std::string bytes = read_file(path);
  // The window starts on the second byte of the first "é".
  const auto cap = static_cast<int64_t>(bytes.size() - bytes.find('\xC3') - 1);
  EXPECT_EQ(_model_from_file(path, cap), "cut-model");
}

// ---------------------------------------------------------------------------------------------
// Timestamps

class ParseIsoTest : public ::testing::Test {
 protected:
  // With a fixed clock, the fallback time inside the parser equals the one the test reads; two
  // readings of a running clock could differ.
  void SetUp() override {
    timeutil::set_clock([] { return timeutil::Micros(std::chrono::seconds(1750000000)); });
  }
  // The clock is replaced for the whole process, so it has to be put back before other tests run.
  void TearDown() override { timeutil::reset_clock(); }
};

TEST_F(ParseIsoTest, IsoTextAndEverythingElse) {
  using std::chrono::seconds;
  const timeutil::DateTime now = timeutil::now_dt();
  // An offset in the text is kept, as +02:00 becomes 7200 seconds, and text without one is
  // expected without an offset. An impossible month, and values that are not text, fall back to
  // now instead of failing.
  const std::vector<std::pair<Json, timeutil::DateTime>> cases = {
      {"2025-06-01T12:34:56.789Z", *timeutil::make_date_time(2025, 6, 1, 12, 34, 56, 789000, seconds(0))},
      {"2025-06-01T12:34:56+02:00", *timeutil::make_date_time(2025, 6, 1, 12, 34, 56, 0, seconds(7200))},
      {"2025-06-01T12:34", *timeutil::make_date_time(2025, 6, 1, 12, 34)},
      {"2025-06-01 12:34:56", *timeutil::make_date_time(2025, 6, 1, 12, 34, 56)},
      {"2025-06-01", *timeutil::make_date_time(2025, 6, 1)},
      {"", now},
      {"yesterday", now},
      {"2025-13-01T00:00:00Z", now},
      {nullptr, now},
      {5, now},
      {Json::array({"2025-06-01"}), now},
  };
  for (const auto& [ts, want] : cases) EXPECT_EQ(_parse_iso_dt(ts), want) << ts.dump();
  EXPECT_TRUE(now.aware());
}

}  // namespace
}  // namespace talvoreen::history_import::testing
