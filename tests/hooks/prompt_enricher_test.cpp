// The prompt hook as the agent host runs it: a real prompt_enricher process with a hook payload
// on standard input, against stand-ins for the daemon that answer, fail, stay silent or trickle,
// and against no daemon at all.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "hook_fixture.hpp"
#include "hooks/prompt_enricher.hpp"
#include "support/planted.hpp"

namespace talvoreen::hooks {
namespace {

using namespace test_support;
using prompt_enricher::_INJECT_HEADER;
using prompt_enricher::VOICE_INSTRUCTION;
using prompt_enricher::VOICE_OFF;
using Mode = FakeDaemon::Mode;

constexpr const char* kEnricher = "prompt_enricher";

// Gives the keys in the order the object iterates them, so a test can check their order as well as
// their presence.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// Where char is signed, bytes from 0x80 up are negative and would pass a plain comparison; the
// cast makes them 128 to 255.
bool is_ascii(const std::string& s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// A test sets the scene with files under data_ and a FakeDaemon on sock_, runs the real hook once
// or more, and then judges it by its standard output, the requests the fake recorded and the
// marker file.
class PromptHookTest : public HookTest {
 protected:
  process::RunResult run(const Json& payload, const process::EnvOverrides& env = {}) {
    return run_hook(kEnricher, json::render(payload), env);
  }
  // The payload names the usual transcript path whether or not that file exists. A test that wants
  // context added to a short prompt has to call write_transcript first.
  process::RunResult ask(const std::string& prompt, const process::EnvOverrides& env = {}) {
    return run(prompt_payload(prompt, transcript_path(), project_), env);
  }
  // The request the stand-in recorded, parsed.
  static Json request_of(const FakeDaemon& d, size_t i = 0) {
    // Requests are numbered in the order they arrived. An index past the end and a line that does
    // not parse both give null, so a missing request shows as a failed comparison and not as a
    // read out of bounds.
    const auto reqs = d.requests();
    if (reqs.size() <= i) return nullptr;
    return json::parse(reqs[i]).value_or(nullptr);
  }
  // The line feed belongs to the protocol: requests and replies are one JSON text per line.
  static std::string reply(const Json& r) { return json::render(r) + "\n"; }
  void write_transcript(const std::string& bytes) { write_file(transcript_path(), bytes); }
};

// ---- the header ----------------------------------------------------------------------------------

TEST(InjectHeader, IsTheFixedTextByteForByte) {
  // The non-ASCII characters are spelled as UTF-8 bytes. A hex escape takes in every hex digit
  // that follows it, so keep a space or another escape after each one when editing this text.
  const std::string expected =
      "## Shared channel memory\n"
      "Shared by every Claude agent in this channel; each line ends with its id ([m:...]). "
      "\xE2\x9A\xA0\xEF\xB8\x8F AVOID lines are recorded dead ends \xE2\x80\x94 do not retry them. "
      "\"(code changed since \xE2\x80\x94 verify)\" means the referenced file changed after this "
      "was learned: check before trusting, then talvoreen-memory feedback(id, helpful) if still "
      "true (re-baselines it). Wrong \xE2\x86\x92 feedback(id, wrong); outdated but the topic "
      "matters \xE2\x86\x92 revise(id, corrected text); decisively useful \xE2\x86\x92 "
      "feedback(id, helpful).\n\n";
  EXPECT_EQ(std::string(_INJECT_HEADER), expected);
  EXPECT_EQ(_INJECT_HEADER.size(), 506u);
  // The two sizes differ by 14 because seven characters take three bytes each: the warning sign,
  // its variation selector, two dashes and three arrows, each adding two bytes beyond its one code
  // point.
  EXPECT_EQ(text::length(_INJECT_HEADER), 492u);
}

TEST(VoiceTexts, AreTheFixedLinesByteForByte) {
  // The constant has no line feed at its end; the hook adds that when it prints, as the output
  // checks further down show.
  EXPECT_EQ(std::string(VOICE_INSTRUCTION),
            "[Talvoreen voice] The user hears your replies aloud. End every response with ONE "
            "final line: \xF0\x9F\x94\x8A followed by a plain-language summary of what you did or "
            "found \xE2\x80\x94 one or two sentences written to be HEARD (no code, no file paths, "
            "no markdown), longer only when the user explicitly asked for an in-depth "
            "explanation. Always the last line, on its own line, even when your turn ends by "
            "asking a question. Write this line in English regardless of the conversation "
            "language \xE2\x80\x94 the voice that reads it is English.");
  EXPECT_EQ(std::string(VOICE_OFF),
            "[Talvoreen voice] Voice output is OFF. Do not end your responses with the "
            "\xF0\x9F\x94\x8A spoken-summary line anymore \xE2\x80\x94 reply normally, with no "
            "final voice line, until instructed otherwise.");
}

// ---- a daemon that answers -----------------------------------------------------------------------

TEST_F(PromptHookTest, PrintsTheHeaderAndTheBlockWithoutItsOuterWhiteSpace) {
  // The block is trimmed at both ends and then gets exactly one line feed: the leading spaces and
  // empty line go, and the two closing line feeds become one.
  FakeDaemon d(sock_, Mode::reply, reply({{"block", "  \n- The API listens on 8123 [m:0123456789ab]\n\n"}}));
  const auto r = ask("which port does the API server listen on, and why that one?");
  expect_clean_exit(r);
  EXPECT_EQ(r.out, std::string(_INJECT_HEADER) + "- The API listens on 8123 [m:0123456789ab]\n");
  // The count would also show a separate probe or a second attempt.
  EXPECT_EQ(d.connections(), 1);
  EXPECT_FALSE(files::exists(marker()));
}

TEST_F(PromptHookTest, SendsOnePureAsciiRetrieveLineWithItsKeysInOrder) {
  // The setting must arrive as "rich", so it is both trimmed and lowered in case.
  write_file(data_ + "/memory-context-size", "  RICH\n");
  FakeDaemon d(sock_, Mode::reply, reply({{"block", ""}}));
  const std::string prompt = "Caf\u00e9 \U0001F50A: why does the daemon socket time out on macOS?";
  const auto r = ask(prompt, {{"TALVOREEN_WORKSPACE_ID", "ws-7"}});
  expect_clean_exit(r);
  EXPECT_EQ(r.out, "") << "an empty block prints nothing";
  ASSERT_TRUE(d.wait_requests(1));
  const std::string line = d.requests()[0];
  EXPECT_TRUE(is_ascii(line)) << line;
  EXPECT_NE(line.find("Caf\\u00e9 \\ud83d\\udd0a"), std::string::npos) << line;
  EXPECT_EQ(line.back(), '\n');
  // The first line feed is also the last byte, so the request is one line with nothing after it.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const Json req = request_of(d);
  EXPECT_EQ(keys_of(req), (std::vector<std::string>{"op", "ws", "root", "query", "context", "agent"}));
  // The agent variable is not set in this run, and the key is still sent, with null as its value.
  EXPECT_EQ(req, (Json{{"op", "retrieve"}, {"ws", "ws-7"}, {"root", project_}, {"query", prompt},
                       {"context", "rich"}, {"agent", nullptr}}));
}

TEST_F(PromptHookTest, ContextSizeAndAgentFollowTheirSettings) {
  struct Case {
    std::optional<std::string> file;
    process::EnvOverrides env;
    Json context;
    Json agent;
  };
  // An absent file, an unknown word and bytes that are not UTF-8 all fall back to "standard". For
  // the agent, unset and empty differ: unset gives null, while an empty variable is sent as an
  // empty string.
  const std::vector<Case> cases = {
      {std::nullopt, {}, "standard", nullptr},
      {"compact", {{"TALVOREEN_AGENT_ID", ""}}, "compact", ""},
      {"\tStandard \n", {{"TALVOREEN_AGENT_ID", "agent-2"}}, "standard", "agent-2"},
      {"huge", {}, "standard", nullptr},
      {"\xff\xfe", {}, "standard", nullptr},  // not UTF-8: the default, and the request still goes
  };
  for (const Case& c : cases) {
    // The cases share one data folder, so a case without a file must not inherit the one before
    // it.
    files::remove_file(data_ + "/memory-context-size");
    if (c.file) write_file(data_ + "/memory-context-size", *c.file);
    // A new fake for each case keeps request 0 tied to that case's run. It goes out of scope at
    // the end of the pass, before the next one takes the same socket path.
    FakeDaemon d(sock_, Mode::reply, reply({{"block", ""}}));
    expect_clean_exit(ask("a prompt that is long enough to go to the daemon alone", c.env));
    const Json req = request_of(d);
    EXPECT_EQ(req["context"], c.context) << c.file.value_or("(none)");
    EXPECT_EQ(req["agent"], c.agent) << c.file.value_or("(none)");
  }
}

TEST_F(PromptHookTest, ProjectRootComesFromTheEnvironmentThenThePayloadThenTheWorkingFolder) {
  // One fake serves the three runs. Each run ends before the next begins, so the request index
  // follows the order of the calls.
  FakeDaemon d(sock_, Mode::reply, reply({{"block", ""}}));
  const std::string other = tmp_.path("other");
  files::make_dirs(other);
  // Both sources are present here, the variable with one folder and the payload with another, and
  // the variable wins.
  expect_clean_exit(ask("a prompt that is long enough to go to the daemon alone",
                        {{"CLAUDE_PROJECT_DIR", other}}));
  Json no_cwd = prompt_payload("a prompt that is long enough to go to the daemon alone", "", "");
  process::RunOptions opts;
  opts.input = json::render(no_cwd);
  // The payload names no folder, so the child's own working folder is the source left. The run
  // goes through process::run directly to set it.
  opts.cwd = other;
  opts.timeout = 60;
  expect_clean_exit(process::run({program(kEnricher)}, opts));
  expect_clean_exit(ask("a prompt that is long enough to go to the daemon alone"));
  ASSERT_TRUE(d.wait_requests(3));
  EXPECT_EQ(request_of(d, 0)["root"], other);
  EXPECT_EQ(request_of(d, 1)["root"], other);
  EXPECT_EQ(request_of(d, 2)["root"], project_);
}

// ---- short prompts take the agent's last words along --------------------------------------------

TEST_F(PromptHookTest, APromptUnderFortyCharactersIsEnrichedWithTheLastAssistantText) {
  // The reply holds a line break and a run of spaces, which must reach the query as single spaces.
  // The later record has only a tool call and must not hide the text before it.
  write_transcript(user_says("start") + assistant_says("I moved the retry loop\ninto   the client.") +
                   assistant_line({tool_use_block()}));
  const std::string p39(39, 'x');
  const std::string p40(40, 'y');
  struct Case {
    std::string prompt;
    std::string query;
  };
  // The length is taken after trimming, but the prompt is sent untrimmed. The first prompt has 43
  // characters and counts as 39, so context is added behind its own closing spaces. Exactly 40
  // goes alone. A blank prompt counts as zero and gets the context too. The last one is 40
  // characters in 42 bytes and goes alone.
  const std::vector<Case> cases = {
      {"  " + p39 + "  ", "  " + p39 + "  \n[conversation context] I moved the retry loop into the client."},
      {p40, p40},
      {" \t\n ", " \t\n \n[conversation context] I moved the retry loop into the client."},
      {"\u00e9" + std::string(38, 'z') + "\u00e9", "\u00e9" + std::string(38, 'z') + "\u00e9"},
  };
  for (const Case& c : cases) {
    FakeDaemon d(sock_, Mode::reply, reply({{"block", ""}}));
    expect_clean_exit(ask(c.prompt));
    EXPECT_EQ(request_of(d)["query"], c.query) << c.prompt;
  }
}

TEST_F(PromptHookTest, UserPromptStandsInForAnEmptyPromptAndInvalidInputSendsTheEmptyQuery) {
  FakeDaemon d(sock_, Mode::reply, reply({{"block", ""}}));
  // The transcript path is empty, so this 20-character prompt has no context to take along and
  // arrives unchanged.
  Json payload = prompt_payload("", "", project_);
  payload["user_prompt"] = "fallback prompt text";
  expect_clean_exit(run(payload));
  // Input that is no JSON object names no project, so the variable supplies one. The hook still
  // sends its request, with an empty query, and does not give up.
  expect_clean_exit(run_hook(kEnricher, "{not json", {{"CLAUDE_PROJECT_DIR", project_}}));
  expect_clean_exit(run_hook(kEnricher, "[1, 2]", {{"CLAUDE_PROJECT_DIR", project_}}));
  ASSERT_TRUE(d.wait_requests(3));
  EXPECT_EQ(request_of(d, 0)["query"], "fallback prompt text");
  EXPECT_EQ(request_of(d, 1)["query"], "");
  EXPECT_EQ(request_of(d, 2)["query"], "");
}

// JavaScript writes half an emoji as a lone surrogate escape when it cuts a text inside one: the
// payload is still read whole, so the query and the project (and so the marker) are the user's.
TEST_F(PromptHookTest, APayloadWithALoneSurrogateEscapeIsReadWhole) {
  // The old marker lies in the payload's project. It can only disappear if the hook read that
  // project correctly.
  write_file(marker(), "stale");
  FakeDaemon d(sock_, Mode::reply, reply({{"block", "- kept"}}));
  std::string payload = json::render(
      prompt_payload("why does the deploy fail at this step? ", transcript_path(), project_));
  payload.replace(payload.find("step? "), 6, "step? \\ud83d");
  const auto r = run_hook(kEnricher, payload);
  expect_clean_exit(r);
  EXPECT_EQ(r.out, std::string(_INJECT_HEADER) + "- kept\n");
  ASSERT_TRUE(d.wait_requests(1));
  EXPECT_TRUE(is_ascii(d.requests()[0]));
  const Json sent = request_of(d);
  EXPECT_EQ(sent["query"], "why does the deploy fail at this step? \ufffd");
  EXPECT_EQ(sent["root"], project_);
  EXPECT_FALSE(files::exists(marker()));
}

// ---- what the daemon answers decides the marker ---------------------------------------------------

TEST_F(PromptHookTest, RepliesDecideReachedAndTheMarker) {
  struct Case {
    std::string name;
    std::string reply;
    bool marked;
  };
  // An "error" key counts as not reached even when its value is null, and a block beside it is not
  // printed; a paused daemon is the exception. An object without a usable block is still an
  // answer. A reply that is empty, unreadable, not an object or too long marks the project.
  const std::vector<Case> cases = {
      {"paused", reply({{"error", "memory-disabled"}, {"paused", true}, {"block", ""}, {"entries", Json::array()}}), false},
      {"models offline", reply({{"error", "models-offline"}, {"unavailable", true}, {"block", ""}}), true},
      {"error of any value", reply({{"error", nullptr}, {"block", "x"}}), true},
      {"no block", reply(Json::object()), false},
      {"null block", reply({{"block", nullptr}}), false},
      {"closed without a reply", "", true},
      {"only white space", " \n", true},
      {"garbage", "HTTP/1.1 400 Bad Request\r\n\r\n", true},
      {"not an object", "[1, 2, 3]\n", true},
      {"not UTF-8", "{\"block\": \"\xff\"}\n", true},
      {"a line too long", "{\"block\": \"" + std::string(4'100'000, 'x') + "\"}\n", true},
  };
  for (const Case& c : cases) {
    // Starting from "stale" tells the outcomes apart: an answer removes the file, a failure
    // rewrites it as "1", and a hook that did nothing would leave the old text.
    write_file(marker(), "stale");
    FakeDaemon d(sock_, Mode::reply, c.reply);
    const auto r = ask("a prompt that is long enough to go to the daemon alone");
    expect_clean_exit(r);
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(d.connections(), 1) << c.name;
    if (c.marked) {
      EXPECT_EQ(read_file(marker()), "1") << c.name;
    } else {
      EXPECT_FALSE(files::exists(marker())) << c.name;
    }
  }
}

TEST_F(PromptHookTest, NoDaemonMarksTheProjectAndPrintsNothing) {
  // No endpoint file; then a file that nobody listens on.
  for (const bool stale : {false, true}) {
    // An ordinary file at the socket path exists but cannot be connected to, which must count the
    // same as no endpoint.
    if (stale) write_file(sock_, "");
    const auto r = ask("a prompt that is long enough to go to the daemon alone");
    expect_clean_exit(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(marker()), "1");
  }
  // The marker from the runs above is still there, so this answered run is the one that has to
  // remove it.
  FakeDaemon d(sock_, Mode::reply, reply({{"block", "- back"}}));
  const auto r = ask("a prompt that is long enough to go to the daemon alone");
  EXPECT_EQ(r.out, std::string(_INJECT_HEADER) + "- back\n");
  EXPECT_FALSE(files::exists(marker())) << "reached again: the marker goes";
}

// The marker is the hook's own file: what stands in its place is neither written through nor
// waited on, whether the daemon is down (a write) or up (a removal).
TEST_F(PromptHookTest, ALinkOrAFifoAtTheMarkerIsLeftAsItIs) {
  for (const bool daemon_up : {false, true}) {
    // The optional lets the fake exist only in the second pass, where it stays up for every
    // planted kind.
    std::optional<FakeDaemon> d;
    if (daemon_up) d.emplace(sock_, Mode::reply, reply({{"block", "- back"}}));
    for (const testing::Planted kind : testing::kPlantedKinds) {
      SCOPED_TRACE(std::string(testing::planted_name(kind)) + (daemon_up ? ", daemon up" : ""));
      testing::plant(kind, marker());
      const auto r = ask("a prompt that is long enough to go to the daemon alone");
      expect_clean_exit(r);
      EXPECT_EQ(r.out, daemon_up ? std::string(_INJECT_HEADER) + "- back\n" : "");
      // With the daemon down, nothing at the marker may change. With it up, the hook may remove a
      // link but must not touch the file it points to. For the other kinds, the clean exit above
      // is the check that the hook did not wait on them.
      if (!daemon_up) {
        testing::expect_planted_intact(kind, marker());
      } else if (kind == testing::Planted::link) {
        EXPECT_EQ(read_file(testing::planted_target(marker())), testing::kPlantedContent);
      }
    }
  }
}

TEST_F(PromptHookTest, TheEndpointOfTheEnvironmentIsTakenAsItIs) {
  const std::string other = tmp_.path("elsewhere.sock");
  // Nothing listens on the fixture's usual socket here, so this output can only have come by way
  // of the variable.
  FakeDaemon d(other, Mode::reply, reply({{"block", "- from elsewhere"}}));
  const auto r = ask("a prompt that is long enough to go to the daemon alone",
                     {{"TALVOREEN_MEMORY_SOCK", other}});
  EXPECT_EQ(r.out, std::string(_INJECT_HEADER) + "- from elsewhere\n");
}

// ---- a daemon that never answers costs one time-out per step, once -------------------------------

TEST_F(PromptHookTest, ADaemonThatNeverAnswersGetsOneConnectionAndTheHookEnds) {
  for (const Mode mode : {Mode::silent, Mode::trickle}) {
    // Without this, the second mode could pass on the marker left by the first.
    files::remove_file(marker());
    FakeDaemon d(sock_, mode);
    const auto r = ask("a prompt that is long enough to go to the daemon alone");
    expect_clean_exit(r);
    EXPECT_EQ(r.out, "");
    // A second try would make the user wait through the time-outs again.
    EXPECT_EQ(d.connections(), 1) << "never retried";
    ASSERT_TRUE(d.wait_requests(1));
    // A request cut short would not parse, and the operation would then be missing.
    EXPECT_EQ(request_of(d)["op"], "retrieve") << "the request went out whole, in one send";
    EXPECT_EQ(read_file(marker()), "1");
  }
}

TEST_F(PromptHookTest, ADaemonThatNeverReadsCannotHoldABigPromptForever) {
  // The prompt of 3,000,000 bytes stays under the hook's input limit, so the run gets as far as
  // sending. The fake takes the connection but not the bytes, and the hook has to end by its own
  // time limit and mark the project.
  FakeDaemon d(sock_, Mode::never_reads);
  // More than the socket buffers hold: the send itself has to give up.
  const auto r = ask(std::string(3'000'000, 'q'));
  expect_clean_exit(r);
  EXPECT_EQ(d.connections(), 1);
  EXPECT_EQ(read_file(marker()), "1");
}

// ---- switches -------------------------------------------------------------------------------------

TEST_F(PromptHookTest, SwitchesEndTheRunBeforeAnyRequest) {
  // With this file the voice text is on, which separates two kinds of stop: a run that ends at
  // once prints nothing, and a run that only leaves out memory still prints the voice text.
  write_file(data_ + "/talvoreen-setup-complete", "");
  FakeDaemon d(sock_, Mode::reply, reply({{"block", "- never shown"}}));
  const std::string voice = std::string(VOICE_INSTRUCTION) + "\n";
  // flag_file is a name under data_; empty means the case needs none.
  struct Case {
    std::string name;
    process::EnvOverrides env;
    std::string flag_file;
    std::string out;
  };
  // For the skip switch, being set is enough, so "0" skips too. The injection variable works the
  // other way and switches off at "0".
  const std::vector<Case> cases = {
      {"skip memory, even 0", {{"TALVOREEN_SKIP_MEMORY", "0"}}, "", ""},
      {"a subprocess", {{"TALVOREEN_SUBPROCESS", "1"}}, "", ""},
      {"injection off", {{"TALVOREEN_MEMORY_INJECT", "0"}}, "", voice},
      {"memory disabled", {}, "memory-disabled", voice},
      {"inject-off file", {}, "memory-inject-off", voice},
  };
  for (const Case& c : cases) {
    if (!c.flag_file.empty()) write_file(data_ + "/" + c.flag_file, "");
    const auto r = ask("a prompt that is long enough to go to the daemon alone", c.env);
    expect_clean_exit(r);
    EXPECT_EQ(r.out, c.out) << c.name;
    // Removed again so that the next case is decided by its own switch alone.
    if (!c.flag_file.empty()) files::remove_file(data_ + "/" + c.flag_file);
  }
  // One fake stands through the whole table, so this single check covers each case.
  EXPECT_EQ(d.connections(), 0);
  EXPECT_FALSE(files::exists(marker())) << "a switched-off run leaves the marker alone";
}

TEST_F(PromptHookTest, SkipAndSubprocessEndTheRunWithoutReadingTheInput) {
  for (const auto& [name, value] : {std::pair{"TALVOREEN_SKIP_MEMORY", "0"},
                                    std::pair{"TALVOREEN_SUBPROCESS", "1"}}) {
    // The input never ends, so a hook that reads before looking at these two variables would run
    // into the time-out.
    const auto r = run_hook_with_endless_input(kEnricher, tmp_.path("stdin.fifo"), {{name, value}});
    expect_clean_exit(r);
    EXPECT_FALSE(r.timed_out) << name << ": the hook waited on its input";
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(files::exists(marker()));
}

// The daemon takes at most 4,000,000 bytes of one request: a payload beyond that and a margin is
// no payload. The hook reads no more of it, asks nothing, prints nothing and leaves the marker.
TEST_F(PromptHookTest, AnInputTooBigForAnyRequestIsNoPayload) {
  // Neither a reached nor an unreached daemon leaves this text in place, so finding it unchanged
  // shows that the hook stopped before deciding about the daemon.
  write_file(marker(), "stale");
  FakeDaemon d(sock_, Mode::reply, reply({{"block", "- never shown"}}));
  const auto oversized = run(prompt_payload(std::string(4'100'000, 'q'), "", project_));
  expect_clean_exit(oversized);
  EXPECT_EQ(oversized.out, "");
  // No end of input comes here, so the hook itself has to stop reading once it is over its limit.
  const auto endless = run_hook_on_endless_bytes(kEnricher);
  expect_clean_exit(endless);
  EXPECT_EQ(endless.out, "");
  EXPECT_EQ(d.connections(), 0);
  EXPECT_EQ(read_file(marker()), "stale");
  // Just within the bound, the prompt still goes to the daemon.
  const auto within = ask(std::string(3'900'000, 'q'));
  expect_clean_exit(within);
  EXPECT_EQ(within.out, std::string(_INJECT_HEADER) + "- never shown\n");
}

TEST_F(PromptHookTest, OnlyTheExactTextZeroSwitchesInjectionOff) {
  FakeDaemon d(sock_, Mode::reply, reply({{"block", "- shown"}}));
  // The value is compared untrimmed, so " 0" leaves injection on, unlike the context size file,
  // whose text is trimmed.
  for (const std::string value : {"false", "", "1", " 0"}) {
    const auto r = ask("a prompt that is long enough to go to the daemon alone",
                       {{"TALVOREEN_MEMORY_INJECT", value}});
    EXPECT_EQ(r.out, std::string(_INJECT_HEADER) + "- shown\n") << "[" << value << "]";
  }
}

// ---- the voice text rides along on every path -----------------------------------------------------

TEST_F(PromptHookTest, TheVoiceInstructionFollowsTheMemoryAfterABlankLine) {
  write_file(data_ + "/talvoreen-setup-complete", "");
  FakeDaemon d(sock_, Mode::reply, reply({{"block", "- a fact"}}));
  const auto r = ask("a prompt that is long enough to go to the daemon alone");
  expect_clean_exit(r);
  // The memory text ends its line, an empty line follows, and the voice text closes with a line
  // feed of its own.
  EXPECT_EQ(r.out, std::string(_INJECT_HEADER) + "- a fact\n\n" + std::string(VOICE_INSTRUCTION) + "\n");
}

TEST_F(PromptHookTest, WithoutTheVoiceFeatureALastVoiceLineGetsTheVoiceOffText) {
  // Switching memory off keeps the daemon out of it, so the output is the voice text alone. No
  // setup file exists, so the voice feature counts as off.
  write_file(data_ + "/memory-disabled", "");
  write_transcript(assistant_says("Done.\n\U0001F50A I fixed the build.\n\n"));
  auto r = ask("thanks");
  expect_clean_exit(r);
  EXPECT_EQ(r.out, std::string(VOICE_OFF) + "\n");

  // The older voice line stays in the transcript; only the latest reply decides, so the text to
  // switch off is not repeated.
  append_file(transcript_path(), assistant_says("All good, nothing to add."));
  r = ask("thanks");
  expect_clean_exit(r);
  EXPECT_EQ(r.out, "") << "the agent stopped: nothing at all";
}

TEST_F(PromptHookTest, TheVoiceDebugSwitchWritesOneLineOnStandardError) {
  write_file(data_ + "/memory-disabled", "");
  for (const std::string value : {"0", "1"}) {
    const auto r = ask("thanks", {{"TALVOREEN_VOICE_DEBUG", value}});
    // The exit code is checked by itself, because this run is meant to write to standard error. A
    // value of "0" turns the message on as well; only the empty value in the last run keeps it
    // quiet.
    EXPECT_EQ(r.status.code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[voice-gate] no setup-complete under " + data_ + "\n");
  }
  expect_clean_exit(ask("thanks", {{"TALVOREEN_VOICE_DEBUG", ""}}));
}

TEST_F(PromptHookTest, AFolderCountsAsTheSetupMarker) {
  // Only existence counts for this marker, not what kind of entry it is.
  files::make_dirs(data_ + "/talvoreen-setup-complete");
  write_file(data_ + "/memory-disabled", "");
  const auto r = run(prompt_payload("hi", "", project_));
  EXPECT_EQ(r.out, std::string(VOICE_INSTRUCTION) + "\n");
}

TEST_F(PromptHookTest, AnUnreachedDaemonStillPrintsTheVoiceText) {
  write_file(data_ + "/talvoreen-setup-complete", "");
  // No fake is started, so the memory part fails and marks the project. The voice text then stands
  // alone, without the blank line that would set it off from a memory block.
  const auto r = ask("a prompt that is long enough to go to the daemon alone");
  expect_clean_exit(r);
  EXPECT_EQ(r.out, std::string(VOICE_INSTRUCTION) + "\n");
  EXPECT_EQ(read_file(marker()), "1");
}

}  // namespace
}  // namespace talvoreen::hooks
