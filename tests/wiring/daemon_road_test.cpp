// The whole Codex road against a real recall_daemon child with the stand-in models: a rollout
// file, `talvoreen-memory sync`, the daemon's extraction, and the briefing back in AGENTS.md.
#include <gtest/gtest.h>

#include "support/standin_model.hpp"
#include "server/daemon_process.hpp"
#include "wiring/host_wiring.hpp"
#include "wiring/wiring_support.hpp"

namespace talvoreen::wiring::test_support {
namespace {

using daemon::test_support::DaemonProcess;
using daemon::test_support::standin_program;

class DaemonRoad : public WiringTest {
 protected:
  DaemonRoad() {
    for (const char* f : {"embed.gguf", "rerank.gguf"})
      write_file(tmp_.path(f), talvoreen::testing::standin_model());
    // The extractor finds one fact in every turn.
    write_file(tmp_.path("extractor.gguf"),
               talvoreen::testing::standin_model(Json{{"default", json::render(Json::array(
                                                     {{{"text", kFact}, {"type", "semantic"}}}))}}));
  }
  std::unique_ptr<DaemonProcess> start() {
    auto d = std::make_unique<DaemonProcess>(
        sock_, tmp_.path("daemon.log"), std::vector<std::string>{},
        process::EnvOverrides{{"TALVOREEN_LLM_BIN", standin_program()},
                              {"TALVOREEN_EMBED_GGUF", tmp_.path("embed.gguf")},
                              {"TALVOREEN_RERANK_GGUF", tmp_.path("rerank.gguf")},
                              {"TALVOREEN_EXTRACTOR_GGUF", tmp_.path("extractor.gguf")},
                              {"STANDIN_LOG", tmp_.path("standin.jsonl")}});
    EXPECT_TRUE(d->wait_listening()) << d->log();
    return d;
  }
  // The project's stored memory texts, as the daemon lists them.
  std::vector<std::string> memory_texts() const {
    std::vector<std::string> out;
    const Json reply = daemon::test_support::request(sock_, {{"op", "list"}, {"root", project_}});
    for (const Json& e : json::get(reply, "entries")) out.push_back(e.value("text", ""));
    return out;
  }
  // Whether the extractor was shown `marker`.
  bool extractor_saw(const std::string& marker) const {
    return read_file(tmp_.path("standin.jsonl")).find(marker) != std::string::npos;
  }

  static constexpr const char* kFact = "The build of this project runs with ninja -j3.";
  const std::string sock_ = data_ + "/memory.sock";  // the default endpoint of the data root
};

TEST_F(DaemonRoad, ACodexTurnBecomesMemoryAndComesBackInAgentsMd) {
  auto daemon = start();
  rollout("rollout-2025-01-02T10-00-00-a.jsonl",
          session_meta(project_) +
              user_says("Please switch the kestrel build of this project to ninja with three "
                        "jobs; the old make setup was slow and broke on every second run.") +
              assistant_says({"Done: CMake now generates Ninja files, and the build runs with "
                              "ninja -j3."}) +
              tool_call("shell", "{\"command\": [\"cmake\", \"-G\", \"Ninja\"]}"));
  const auto r = run({"sync", "--agent=codex"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  // The capture is learned from after the reply: the briefing of this sync has nothing yet.
  EXPECT_EQ(r.out,
            "codex: 1 capture request sent\n"
            "codex: nothing written to this project's AGENTS.md \u2014 the memory holds no briefing for this project "
            "yet\n");
  EXPECT_TRUE(eventually([&] { return extractor_saw("kestrel build"); })) << daemon->log();
  EXPECT_TRUE(eventually([&] { return memory_texts() == std::vector<std::string>{kFact}; }))
      << daemon->log();

  // The next turn's notify finds nothing new to send and writes the briefing into AGENTS.md.
  const auto notify = run({"codex-notify", "{\"type\": \"agent-turn-complete\"}"});
  ASSERT_EQ(notify.status.code, 0) << notify.err;
  EXPECT_EQ(notify.out + notify.err, "");
  const std::string agents = read_file(project_ + "/AGENTS.md");
  EXPECT_TRUE(agents.starts_with(std::string(MD_BEGIN) + "\n" + std::string(INJECT_HEADER)))
      << agents;
  EXPECT_NE(agents.find(kFact), std::string::npos) << agents;
  EXPECT_TRUE(agents.ends_with(std::string(MD_END) + "\n"));
}

TEST_F(DaemonRoad, WiringWithTheDaemonRunningWritesTheBlockAtOnce) {
  auto daemon = start();
  ASSERT_EQ(daemon::test_support::request(
                sock_, {{"op", "remember"}, {"root", project_}, {"text", "Tests run with ctest -j4."}})
                .value("ok", false),
            true);
  const auto r = run({"wire", "--agent=codex"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_NE(read_file(project_ + "/AGENTS.md").find("Tests run with ctest -j4."),
            std::string::npos);
  // A sync refreshes it, and says so last.
  const auto synced = run({"sync", "--agent=codex"});
  ASSERT_EQ(synced.status.code, 0) << synced.err;
  EXPECT_EQ(synced.out, "codex: 0 capture requests sent\ncodex: memory block managed in this project's AGENTS.md\n");
  // Inject off: the next sync takes the block out again.
  write_file(data_ + "/memory-codex-inject", "off");
  ASSERT_EQ(run({"sync", "--agent=codex"}).status.code, 0);
  EXPECT_EQ(read_file(project_ + "/AGENTS.md"), "");
}

}  // namespace
}  // namespace talvoreen::wiring::test_support
