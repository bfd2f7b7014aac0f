// The backfill rate and text-ratio files: smoothing, clamping, tolerant reads, atomic saves.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <thread>

#include "history/history_test_support.hpp"
#include "platform/session_dirs.hpp"
#include "support/scoped_env.hpp"

namespace talvoreen::history_import::testing {
namespace {

using talvoreen::testing::ScopedEnv;

// Works the data root out again when it goes, after the environment was restored.
struct ReloadDataRootAtExit {
  ~ReloadDataRootAtExit() { session_dirs::reload_load_time_values(); }
};

// The data root pointed at a temporary folder for one test.
class BackfillFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { session_dirs::reload_load_time_values(); }
  std::vector<std::string> names_in_root() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(root_.path().c_str());
    while (const dirent* e = d ? ::readdir(d) : nullptr) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") out.push_back(name);
    }
    if (d) ::closedir(d);
    return out;
  }
  ScopedTempDir root_;
  ReloadDataRootAtExit reload_;
  ScopedEnv env_{"TALVOREEN_DATA_DIR", root_.path()};
};

TEST_F(BackfillFilesTest, FilesLiveInTheDataRoot) {
  EXPECT_EQ(_rate_file(), root_.path("backfill-rate"));
  EXPECT_EQ(_text_ratio_file(), root_.path("backfill-text-ratio"));
}

struct SaveCase {
  std::string name;
  bool ratio;
  std::optional<std::string> before;  // nullopt: no file
  double sample;
  std::string after;
};

TEST_F(BackfillFilesTest, SavesSmoothClampAndFormat) {
  const std::vector<SaveCase> cases = {
      {"first rate", false, std::nullopt, 123.56, "123.6"},
      {"smoothed rate", false, "100.0", 200, "140.0"},
      {"stored zero starts anew", false, "0.0", 500, "500.0"},
      {"letters start anew", false, "fast", 42, "42.0"},
      {"blank and line end around", false, " 12.5\n", 25, "17.5"},
      {"smoothed ratio", true, "0.2500", 0.5, "0.3500"},
      {"first ratio clamped above", true, std::nullopt, 1.7, "1.0000"},
      {"first ratio clamped below", true, std::nullopt, -0.2, "0.0000"},
      {"smoothed then clamped", true, "0.5000", 2.0, "1.0000"},
  };
  for (const SaveCase& c : cases) {
    const std::string path = c.ratio ? _text_ratio_file() : _rate_file();
    ::unlink(path.c_str());
    if (c.before) write_file(path, *c.before);
    c.ratio ? _save_text_ratio(c.sample) : _save_backfill_rate(c.sample);
    EXPECT_EQ(read_file(path), c.after) << c.name;
  }
}

TEST_F(BackfillFilesTest, LoadsReadZeroForNoMeasurement) {
  const std::vector<std::pair<std::optional<std::string>, double>> cases = {
      {std::nullopt, 0.0}, {"", 0.0},   {"  \n", 0.0},  {" 12.5\n", 12.5}, {"abc", 0.0},
      {"nan", 0.0},        {"inf", 0.0}, {"\xff", 0.0}, {"0.3500", 0.35},
  };
  for (const auto& [content, want] : cases) {
    ::unlink(_rate_file().c_str());
    if (content) write_file(_rate_file(), *content);
    EXPECT_EQ(_load_backfill_rate(), want) << content.value_or("<none>");
  }
  write_file(_text_ratio_file(), "0.2500");
  EXPECT_EQ(_load_text_ratio(), 0.25);
  ::unlink(_rate_file().c_str());
  ASSERT_EQ(::mkfifo(_rate_file().c_str(), 0600), 0);
  EXPECT_EQ(_load_backfill_rate(), 0.0) << "a FIFO is read as no measurement, without waiting";
}

TEST_F(BackfillFilesTest, AFailedSaveChangesNothingAndRaisesNothing) {
  // The data root is missing: nothing can be written, and nothing is reported.
  const ScopedEnv gone("TALVOREEN_DATA_DIR", root_.path("missing/root"));
  session_dirs::reload_load_time_values();
  _save_backfill_rate(10);
  _save_text_ratio(0.5);
  EXPECT_EQ(_load_backfill_rate(), 0.0);
  EXPECT_TRUE(names_in_root().empty());
}

TEST_F(BackfillFilesTest, NonFiniteSamplesAreNotStored) {
  write_file(_rate_file(), "100.0");
  _save_backfill_rate(std::numeric_limits<double>::quiet_NaN());
  _save_backfill_rate(std::numeric_limits<double>::infinity());
  EXPECT_EQ(read_file(_rate_file()), "100.0");
}

// A saver rewrites the file over and over with the same value; a reader must see that value every
// time, never the empty file of a rewrite in place.
TEST_F(BackfillFilesTest, ReadersNeverSeeAHalfWrittenValue) {
  write_file(_rate_file(), "100.0");
  std::atomic<bool> done{false};
  std::thread saver([&done] {
    for (int i = 0; i < 120; ++i) _save_backfill_rate(100.0);
    done = true;
  });
  int loads = 0;
  int wrong = 0;
  while (!done) {
    ++loads;
    if (_load_backfill_rate() != 100.0) ++wrong;
  }
  saver.join();
  EXPECT_GT(loads, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(read_file(_rate_file()), "100.0");
  // No temporary file is left behind.
  EXPECT_EQ(names_in_root(), std::vector<std::string>{"backfill-rate"});
}

}  // namespace
}  // namespace talvoreen::history_import::testing
