// Writes that fail answer an error, never a success with nothing stored: a project whose memory
// folder cannot be made (its ".talvoreen" is a regular file, which stops root too), and a write
// limit that makes every append of this process fail.
#include <functional>
#include <string>
#include <system_error>

#include "engine/entry_ops_fixture.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;
using Fact = MemoryEngine::RememberArgs;

// A call of `Blocked` as a test row.
struct Write {
  const char* name;
  std::function<void(MemoryEngine&, const std::string& root)> call;
};

// A tool call the journal records, as an agent host writes it.
const std::string kToolCall =
    R"({"type": "assistant", "timestamp": "2025-03-01T12:00:00Z", "message": {"content": )"
    R"([{"type": "tool_use", "id": "toolu_01", "name": "Bash", "input": {"command": "ls"}}]}})"
    "\n";

class Blocked : public EntryOpsTest, public ::testing::WithParamInterface<Write> {
 protected:
  Blocked() { write_file(blocked_ + "/.talvoreen", "a file where the folder would go"); }
  const std::string blocked_ = tmp_.path("blocked");
};

TEST_P(Blocked, AFolderThatCannotBeWrittenFailsTheCall) {
  EXPECT_THROW(GetParam().call(*engine_, blocked_), std::exception);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Blocked,
    ::testing::Values(
        Write{"remember",
              [](MemoryEngine& e, const std::string& root) {
                Fact f;
                f.text = "the build uses ninja";
                e.remember("ws", root, f);
              }},
        Write{"batch",
              [](MemoryEngine& e, const std::string& root) {
                e.remember_batch("ws", root, Json::array({{{"text", "the build uses ninja"}}}));
              }},
        Write{"extract_candidates",
              [](MemoryEngine& e, const std::string& root) {
                MemoryEngine::TurnInput in;
                in.candidates = std::vector<Json>{{{"text", "the build uses ninja"}}};
                e.extract("ws", root, in);
              }},
        Write{"extract_journal",
              [](MemoryEngine& e, const std::string& root) {
                MemoryEngine::TurnInput in;
                in.transcript = kToolCall;
                in.candidates = std::vector<Json>{};
                e.extract("ws", root, in);
              }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Blocked, ABatchEndsAtTheFirstFailedWriteKeepingTheItemsBefore) {
  const Json facts = Json::array({{{"text", "the build uses ninja"}, {"scope", "user"}},
                                  {{"text", "deploys go through staging"}}});
  EXPECT_THROW(engine_->remember_batch("ws", blocked_, facts), std::system_error);
  EXPECT_EQ(log_lines(user_dir_).size(), 1u);
}

}  // namespace
}  // namespace talvoreen::daemon
