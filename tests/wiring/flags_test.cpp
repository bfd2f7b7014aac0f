// Per-agent flags: file names, reading rules, writing.
#include <gtest/gtest.h>

#include <filesystem>

#include "wiring/host_wiring.hpp"
#include "wiring/wiring_support.hpp"
#include "support/planted.hpp"

namespace talvoreen::wiring::test_support {
namespace {

using Flags = WiringTest;

// The agent match is case-sensitive: "Claude" falls through to the general memory-<agent>-<key>
// form. Keys are not checked against a list, so codex with "anything" still yields a name.
TEST(FlagNames, LegacyNamesOnlyForClaudeExactly) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"claude", "capture", "memory-extraction-mode"},
      {"claude", "inject", "memory-inject"},
      {"claude", "context", "memory-context-size"},
      {"claude", "wired", "memory-claude-wired"},
      {"Claude", "capture", "memory-Claude-capture"},
      {"codex", "inject", "memory-codex-inject"},
      {"codex", "capture", "memory-codex-capture"},
      {"codex", "anything", "memory-codex-anything"},
  };
  for (const auto& [agent, key, name] : cases) {
    EXPECT_EQ(_flag_name(agent, key), name) << agent << " " << key;
  }
}

// Reading must not create the data root; the first set_flag does. A default skips the lower-casing
// that file content gets, hence "ON" comes back as "ON".
TEST_F(Flags, BeforeTheDataRootExistsEveryFlagIsItsDefault) {
  EXPECT_EQ(flag("codex", "capture", "local"), "local");
  EXPECT_EQ(flag("codex", "inject", "ON"), "ON");  // the default comes back unchanged
  EXPECT_FALSE(std::filesystem::exists(data_));
  set_flag("codex", "inject", "off");
  EXPECT_EQ(read_file(data_ + "/memory-codex-inject"), "off");  // no line end
  EXPECT_EQ(flag("codex", "inject", "on"), "off");
}

// Content that is blank after stripping counts as unset, so "" and " \t\n" give the default rather
// than an empty value.
TEST_F(Flags, ReadingStripsAndLowerCases) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"  OFF \n", "off"}, {"", "dflt"}, {" \t\n", "dflt"}, {"Local", "local"}};
  for (const auto& [content, want] : cases) {
    write_file(data_ + "/memory-codex-capture", content);
    EXPECT_EQ(flag("codex", "capture", "dflt"), want) << "[" << content << "]";
  }
}

TEST_F(Flags, AFolderInTheWayReadsAsTheDefault) {
  std::filesystem::create_directories(data_ + "/memory-codex-capture");
  EXPECT_EQ(flag("codex", "capture", "local"), "local");
}

// Reading and writing go through the same claude names, so a value left by the hooks is seen here
// and the other way round.
TEST_F(Flags, ClaudeSettingsShareTheHooksFiles) {
  write_file(data_ + "/memory-extraction-mode", "agent\n");
  EXPECT_EQ(flag("claude", "capture", "local"), "agent");
  set_flag("claude", "context", "rich");
  EXPECT_EQ(read_file(data_ + "/memory-context-size"), "rich");
}

// The whole stripped content must equal "1": " 1\n" passes, while "11" and "1 1" fail because
// neither a prefix nor inner spaces are forgiven.
TEST_F(Flags, WiredOnlyForOne) {
  EXPECT_FALSE(wired("codex"));
  const std::vector<std::pair<std::string, bool>> cases{
      {"", false}, {"yes", false}, {"11", false}, {"1 1", false}, {" 1\n", true}, {"1", true}};
  for (const auto& [content, want] : cases) {
    write_file(data_ + "/memory-codex-wired", content);
    EXPECT_EQ(wired("codex"), want) << "[" << content << "]";
  }
}

// A flag file is the product's own: a link or a FIFO in its place is an error to report, never
// written through nor waited on, and reads as the default unless it leads to a file.
TEST_F(Flags, ALinkOrAFifoAtAFlagIsRefusedAndLeftAsItIs) {
  const std::string file = data_ + "/memory-codex-inject";
  for (const auto kind : talvoreen::testing::kPlantedKinds) {
    SCOPED_TRACE(talvoreen::testing::planted_name(kind));
    talvoreen::testing::plant(kind, file);
    EXPECT_THROW(set_flag("codex", "inject", "off"), WiringError);
    talvoreen::testing::expect_planted_intact(kind, file);
    // A planted link may lead to a file whose content then counts, so the default is expected only
    // of the other kinds. The read must also return instead of blocking on a FIFO.
    if (kind != talvoreen::testing::Planted::link) {
      EXPECT_EQ(flag("codex", "inject", "on"), "on");
    }
  }
}

// With a plain file at the data root's path no flag can be created beneath it, and set_flag has to
// report that as WiringError rather than drop the setting.
TEST_F(Flags, AFlagThatCannotBeWrittenIsAnError) {
  write_file(data_, "a file where the data root should be");
  EXPECT_THROW(set_flag("codex", "wired", "1"), WiringError);
}

}  // namespace
}  // namespace talvoreen::wiring::test_support
