// The instructions text: the fixed guide and the capture paragraph chosen by the extraction mode.
#include "gateway/server_instructions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "platform/session_dirs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::gateway {
namespace {

using talvoreen::testing::ScopedEnv;
using talvoreen::testing::ScopedTempDir;
using talvoreen::testing::write_file;

// Checks that the instructions are the fixed guide followed by one of two capture paragraphs,
// chosen by `extraction_mode`. The fixture points the data directory at a temporary root and
// clears the mode variable, so neither comes from the machine. Each test then sets the flag file,
// the environment or both before it asks for the mode. Because `session_dirs` keeps values from
// load time, each change of the data directory must be followed by a reload.
class Instructions : public ::testing::Test {
 protected:
  Instructions() {
    env_.set("TALVOREEN_DATA_DIR", root_).unset("TALVOREEN_MEMORY_EXTRACTION");
    session_dirs::reload_load_time_values();
  }
  ~Instructions() override {
    // This body runs before the members are destroyed, so the variable is unset first; otherwise
    // the reload would pick up the temporary root that is about to go.
    env_.unset("TALVOREEN_DATA_DIR");
    session_dirs::reload_load_time_values();
  }
  void flag(const std::string& content) { write_file(root_ + "/memory-extraction-mode", content); }

  ScopedTempDir tmp_{"instructions"};
  // Members are initialised in declaration order, so `tmp_` has to stay above this one.
  const std::string root_ = tmp_.path("root");
  ScopedEnv env_;
};

// Any change of wording has to update these counts. Characters and bytes are checked separately
// because dashes and arrows take three bytes each in UTF-8: the guide has 1783 - 1749 = 34 extra
// bytes.
TEST_F(Instructions, TheTextsHaveTheirExactSizes) {
  const std::string_view guide = guide_text();
  EXPECT_EQ(text::length(guide), 1749u);
  EXPECT_EQ(guide.size(), 1783u);
  EXPECT_EQ(text::split(guide, "\n").size(), 26u);  // 25 lines, each ended by a line feed
  EXPECT_TRUE(
      guide.starts_with("This project has a shared, persistent memory (Talvoreen "
                        "Memory).\n\nRULE: search memory before asking"));
  EXPECT_TRUE(guide.ends_with("expands any [m:id].\n\n"));
  EXPECT_EQ(text::length(local_capture_text()), 176u);
  EXPECT_EQ(text::length(agent_capture_text()), 937u);
  EXPECT_EQ(agent_capture_text().size(), 947u);
  EXPECT_NE(guide.find("- `events` \u2014 the exact activity record: \"what commands ran\", "
                       "\"when was this file edited\", \"did X ever happen\".\n"),
            std::string::npos);
  EXPECT_NE(guide.find("- Lines marked \"(code changed since \u2014 verify)\": verify against "
                       "the file, then `feedback` or `revise`.\n"),
            std::string::npos);
  EXPECT_NE(agent_capture_text().find("with subject=\"session-gist\". Skip"), std::string::npos);
}

// The flag file decides when it names a mode; otherwise the environment, "local" by default.
TEST_F(Instructions, TheModeComesFromTheFlagFileThenTheEnvironment) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> env;
    std::string mode;
  };
  // White space around the file's word is ignored, and both "agent" and "hybrid" count as local,
  // even against an environment of "off". An empty file, or one with stray bytes before the word,
  // names no mode. In the environment only the exact "off" switches extraction off; "OFF", "none"
  // and an empty value give local.
  const Case cases[] = {
      {"off\n", "local", "off"},
      {"  agent ", "off", "local"},
      {"hybrid", "off", "local"},
      {"local", "off", "local"},
      {"OFF", "off", "off"},
      {"Local", std::nullopt, "local"},
      {"", "off", "off"},
      {std::nullopt, std::nullopt, "local"},
      {std::nullopt, "off", "off"},
      {std::nullopt, "OFF", "local"},
      {std::nullopt, "none", "local"},
      {std::nullopt, "", "local"},
      {"\xff\xfeoff", "local", "local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("<no file>") + " / " + c.env.value_or("<unset>"));
    // Removes the flag file of the previous row, which would otherwise decide the rows that expect
    // none.
    std::remove((root_ + "/memory-extraction-mode").c_str());
    if (c.file) flag(*c.file);
    // An empty optional leaves the variable unset, which is a different case from the empty text
    // tested in another row.
    ScopedEnv e("TALVOREEN_MEMORY_EXTRACTION", c.env);
    EXPECT_EQ(extraction_mode(), c.mode);
    const std::string text = _server_instructions();
    const std::string_view paragraph =
        c.mode == "off" ? agent_capture_text() : local_capture_text();
    // The parts are joined without a separator, since the guide already ends with a blank line.
    EXPECT_EQ(text, std::string(guide_text()) + std::string(paragraph));
  }
}

// A data root that cannot be read leaves the choice to the environment; the text stays whole.
TEST_F(Instructions, AnUnreadableFlagLeavesTheEnvironmentToDecide) {
  ::mkdir(root_.c_str(), 0755);
  ::mkdir((root_ + "/memory-extraction-mode").c_str(), 0755);
  // "off" differs from the default, so the result proves that the environment was consulted after
  // the flag path, here a directory, could not be read as a file.
  ScopedEnv e("TALVOREEN_MEMORY_EXTRACTION", "off");
  EXPECT_EQ(extraction_mode(), "off");
  EXPECT_TRUE(
      _server_instructions().ends_with("Several facts at once \u2192 ONE remember_batch "
                                       "call."));
}

}  // namespace
}  // namespace talvoreen::gateway
