// Both hooks end to end against a real recall_daemon child on a temporary data root, with the
// stand-in model server as its embedding and rerank models.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "support/standin_model.hpp"
#include "hook_fixture.hpp"
#include "hooks/prompt_enricher.hpp"

namespace talvoreen::hooks {
namespace {

using namespace test_support;
using daemon::test_support::DaemonProcess;
using daemon::test_support::request;
using daemon::test_support::standin_program;

// A test here owns one daemon child at a time, which listens on the fixture's socket and logs
// under the temporary root. The hook processes and the direct requests both reach that child
// through sock_, so what one stores the other can find.
class HooksWithDaemonTest : public HookTest {
 protected:
  // Without models the child gets only the first environment entry. The wait is an EXPECT, so a
  // daemon that never listens still comes back to the caller, with its log in the failure text.
  // The caller keeps the pointer for the whole test, because it owns the process object.
  std::unique_ptr<DaemonProcess> start(bool with_models) {
    process::EnvOverrides env = {{"TALVOREEN_NO_PARENT_WATCH", "1"}};
    if (with_models) {
      write_file(tmp_.path("embed.gguf"), talvoreen::testing::standin_model());
      write_file(tmp_.path("rerank.gguf"), talvoreen::testing::standin_model());
      env.push_back({"TALVOREEN_LLM_BIN", standin_program()});
      env.push_back({"TALVOREEN_EMBED_GGUF", tmp_.path("embed.gguf")});
      env.push_back({"TALVOREEN_RERANK_GGUF", tmp_.path("rerank.gguf")});
    }
    // The environment goes in at construction, so an entry the child needs must be in env before
    // this line.
    auto d = std::make_unique<DaemonProcess>(sock_, log_, std::vector<std::string>{}, env);
    EXPECT_TRUE(d->wait_listening()) << d->log();
    return d;
  }
  // The request is taken by value, so adding the root changes only this copy. It is the same
  // folder the hook payloads name, which is why an entry stored through here turns up for the
  // hook.
  Json call(Json req) {
    req["root"] = project_;
    return request(sock_, req);
  }
  std::string memory_dir() const { return project_ + "/.talvoreen/memory"; }

  // Base class members are built first, so tmp_ is ready when this initializer runs.
  const std::string log_ = tmp_.path("daemon.log");
};

TEST_F(HooksWithDaemonTest, ThePromptHookPrintsTheDaemonsMemoryBlock) {
  auto d = start(/*with_models=*/true);
  // The whole reply is compared, so an extra field would fail the test too. The parentheses around
  // the expected value keep the commas inside its braces from splitting the macro's arguments.
  ASSERT_EQ(call({{"op", "upsert"},
                  {"entry", {{"id", "e1"}, {"text", "The API server listens on port 8123"},
                             {"type", "semantic"}, {"created_at", "2026-01-01T00:00:00+00:00"},
                             {"valid_from", "2026-01-01T00:00:00+00:00"}}}}),
            (Json{{"ok", true}}));
  const std::string prompt = "which port does the API server listen on in this project?";
  // The embedding model comes up in the background; until then the hook counts the daemon out.
  process::RunResult r;
  // Each poll starts a new hook process. The result is captured by reference, so the checks below
  // look at the run that printed something.
  ASSERT_TRUE(eventually([&] {
    r = run_hook("prompt_enricher", json::render(prompt_payload(prompt, "", project_)));
    return !r.out.empty();
  }, 60.0)) << d->log();
  expect_clean_exit(r);
  const std::string header(prompt_enricher::_INJECT_HEADER);
  ASSERT_EQ(r.out.substr(0, header.size()), header);
  // The header itself does not contain this text, so a match has to come from the stored entry.
  EXPECT_NE(r.out.find("port 8123"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  // Earlier polls may have left a marker; the run that got its answer must have taken it away.
  EXPECT_FALSE(files::exists(marker()));
}

TEST_F(HooksWithDaemonTest, ADaemonWithoutItsModelsMarksTheProject) {
  auto d = start(/*with_models=*/false);
  // The daemon accepts connections here and still counts as not reached: the reply decides, not
  // the connection.
  const auto r = run_hook("prompt_enricher",
                          json::render(prompt_payload("which port is it, and since when?", "", project_)));
  expect_clean_exit(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(marker()), "1");
}

TEST_F(HooksWithDaemonTest, TheCaptureHookShipsTheTurnToTheDaemonsJournal) {
  auto d = start(/*with_models=*/false);
  const std::string t = transcript_path();
  const Json bash = {{"type", "tool_use"}, {"id", "toolu_7"}, {"name", "Bash"},
                     {"input", {{"command", "cargo build --release"}}}};
  const Json result = {{"type", "tool_result"}, {"tool_use_id", "toolu_7"}, {"content", "Finished"}};
  // One complete turn in order: the user's words, the tool call, its result under the same id
  // toolu_7, and the closing text.
  write_file(t, user_says("build the release") + assistant_line({bash}) +
                    record_line("user", Json::array({result})) + assistant_says("Built."));
  expect_clean_exit(run_hook("turn_recorder", json::render(stop_payload(t, project_))));
  // The ledger is polled for up to 30 seconds, so the test does not rely on the daemon having
  // written it by the time the hook ends.
  EXPECT_TRUE(eventually([&] {
    return read_file(memory_dir() + "/ledger.jsonl").find("cargo build --release") != std::string::npos;
  }, 30.0)) << d->log();
  // The cursor file is keyed by transcript path, and its size must equal the byte count of the
  // file, so the whole turn counts as taken.
  EXPECT_EQ(json::parse(read_file(data_ + "/capture-cursors.json")).value_or(nullptr)[t]["size"],
            read_file(t).size());
}

}  // namespace
}  // namespace talvoreen::hooks
