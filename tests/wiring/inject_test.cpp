// The memory block of a project's AGENTS.md, from the briefing of a stand-in daemon endpoint.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/text.hpp"
#include "wiring/host_wiring.hpp"
#include "wiring/wiring_support.hpp"

namespace talvoreen::wiring::test_support {
namespace {

namespace fs = std::filesystem;

class Inject : public WiringTest {
 protected:
  // The members are initialised before this body runs, so sock_ is already set. The variable moves
  // the client from the default endpoint in the data root to this socket.
  Inject() { env_.set("TALVOREEN_MEMORY_SOCK", sock_); }
  std::string agents_md() const { return project_ + "/AGENTS.md"; }
  // INJECT_HEADER ends in a blank line, so the body follows it directly. The result has no final
  // line end; callers add the one the file carries.
  static std::string block(const std::string& body) {
    return std::string(MD_BEGIN) + "\n" + std::string(INJECT_HEADER) + body + "\n" +
           std::string(MD_END);
  }
  const std::string sock_ = tmp_.path("m.sock");
};

// text::length counts characters and size() counts bytes; the header's non-ASCII text accounts for
// the difference of 2.
TEST(InjectHeader, ExactText) {
  EXPECT_EQ(text::length(INJECT_HEADER), 185u);
  EXPECT_EQ(INJECT_HEADER.size(), 187u);
  EXPECT_TRUE(INJECT_HEADER.starts_with("## Project memory (Talvoreen)\nCurated, current"));
  EXPECT_TRUE(INJECT_HEADER.ends_with("can search deeper.\n\n"));
}

TEST_F(Inject, TheBriefingRequestAndTheBlockItGives) {
  FakeDaemon daemon(sock_, "{\"block\": \"\\n\\n- Builds use ninja \\u2014 always.\\n\\n\", \"n\": 1}\n");
  write_file(agents_md(), "# Project\n\nRead the docs.\n");
  EXPECT_TRUE(refresh_inject("codex", project_));
  EXPECT_EQ(daemon.lines(),
            std::vector<std::string>{"{\"op\": \"briefing\", \"ws\": \"codex\", \"root\": \"" +
                                     project_ + "\", \"agent\": \"codex\"}\n"});
  EXPECT_EQ(read_file(agents_md()), "# Project\n\nRead the docs.\n\n" +
                                        block("- Builds use ninja \xE2\x80\x94 always.") + "\n");
}

// Empty or null members are passed over, so a later one can supply the body, and an object under
// "block" gives its own "text". Only the first reply line counts.
TEST_F(Inject, WhichReplyMemberBecomesTheBody) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {R"({"block": "", "text": "from text"})", "from text"},
      {R"({"block": {"n": 2, "text": "inner text"}})", "inner text"},
      {R"({"block": null, "text": "", "briefing": "from briefing"})", "from briefing"},
      {R"({"block": " \n\t "})", std::nullopt},
      {R"({"error": "memory-disabled", "paused": true, "block": "", "entries": []})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["a list"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"{\"block\": \"first\"}\n{\"block\": \"second\"}", "first"},
  };
  for (const auto& [reply, body] : cases) {
    FakeDaemon daemon(sock_, reply + "\n");
    // Each case starts from the old block, so a reply without a usable body must return false and
    // leave "old" in place.
    write_file(agents_md(), block("old") + "\n");
    EXPECT_EQ(refresh_inject("codex", project_), body.has_value()) << reply;
    EXPECT_EQ(read_file(agents_md()), block(body.value_or("old")) + "\n") << reply;
  }
}

TEST_F(Inject, NoDaemonLeavesTheOldBlock) {
  write_file(agents_md(), block("old") + "\n");
  EXPECT_FALSE(refresh_inject("codex", project_));  // no endpoint file
  write_file(sock_, "");                             // a file, but no daemon behind it
  EXPECT_FALSE(refresh_inject("codex", project_));
  EXPECT_EQ(read_file(agents_md()), block("old") + "\n");
}

// The reply holds over 4.1 million bytes and no line end. It is dropped whole, not cut to fit, and
// AGENTS.md is not created.
TEST_F(Inject, AReplyWithoutLineEndBeyondTheReadBoundIsNotUsed) {
  FakeDaemon daemon(sock_, "{\"block\": \"" + std::string(4'100'000, 'x') + "\"}");
  EXPECT_FALSE(refresh_inject("codex", project_));
  EXPECT_FALSE(fs::exists(agents_md()));
}

// A count of 1 shows that the call connected and did not try again after the 0.3 time-out.
TEST_F(Inject, ADaemonThatNeverAnswersCostsOneTimeOut) {
  FakeDaemon daemon(sock_, std::nullopt, /*silent=*/true);
  EXPECT_EQ(_server_call(project_, {{"op", "briefing"}}, 0.3), std::nullopt);
  EXPECT_EQ(daemon.count(), 1u);
}

// Removal takes the separating blank line too, so "# P\n\n" plus the block becomes "# P\n". Having
// nothing to remove is also success, and must not create the file.
TEST_F(Inject, InjectOffRemovesTheBlockWithoutAskingTheDaemon) {
  FakeDaemon daemon(sock_, "{\"block\": \"new\"}\n");
  write_file(data_ + "/memory-codex-inject", "Off\n");
  write_file(agents_md(), "# P\n\n" + block("old") + "\n");
  EXPECT_TRUE(refresh_inject("codex", project_));
  EXPECT_EQ(read_file(agents_md()), "# P\n");
  fs::remove(agents_md());
  EXPECT_TRUE(refresh_inject("codex", project_));
  EXPECT_FALSE(fs::exists(agents_md()));
  EXPECT_EQ(daemon.count(), 0u);
}

// Inject is off for claude here, which for codex would return true. The false result shows that
// the lack of an instruction file decides first.
TEST_F(Inject, OtherAgentsHaveNoInstructionFile) {
  FakeDaemon daemon(sock_, "{\"block\": \"new\"}\n");
  write_file(data_ + "/memory-inject", "off");
  EXPECT_FALSE(refresh_inject("claude", project_));
  EXPECT_EQ(_inject_paths("claude", project_), std::nullopt);
  EXPECT_EQ(_inject_paths("codex", project_), project_ + "/AGENTS.md");
  EXPECT_FALSE(fs::exists(agents_md()));
  EXPECT_EQ(daemon.count(), 0u);
}

}  // namespace
}  // namespace talvoreen::wiring::test_support
