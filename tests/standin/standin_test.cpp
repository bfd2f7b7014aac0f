// The stand-in model server, started as a real child process on a loopback port.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/program_args.hpp"

#include "common/files.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "support/eventually.hpp"
#include "support/ports.hpp"
#include "support/standin_model.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The environment variable wins when it is set and not empty; otherwise the directory compiled in
// through the macro of the same name is used. An empty variable counts as unset, so it cannot turn
// the path into "/talvoreen-llm-standin".
std::string standin_path() {
  const char* dir = std::getenv("TALVOREEN_BINARY_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : TALVOREEN_BINARY_DIR) +
         "/talvoreen-llm-standin";
}

using talvoreen::testing::free_port;
using talvoreen::testing::PortHolder;
using talvoreen::testing::eventually;

// Lines that do not parse as JSON are dropped. Tests read the log while the server is still
// writing it, so a line caught half written is simply not counted until a later read.
std::vector<Json> log_lines(const std::string& path) {
  std::vector<Json> out;
  const auto file = files::read_all(path);
  for (std::string_view line : files::split_lines_lf(file.data))
    if (auto j = json::parse(line)) out.push_back(*j);
  return out;
}

// Euclidean length: the square root of the summed squares.
double norm(const Json& v) {
  double s = 0;
  for (const Json& x : v) s += x.get<double>() * x.get<double>();
  return std::sqrt(s);
}

// Walks the indices of `a`, so `b` must hold at least as many numbers. A vector of zeros makes the
// division 0/0, and the resulting NaN fails both EXPECT_GT and EXPECT_LT.
double cosine(const Json& a, const Json& b) {
  double dot = 0;
  for (size_t i = 0; i < a.size(); ++i) dot += a[i].get<double>() * b[i].get<double>();
  return dot / (norm(a) * norm(b));
}

// The most a test waits for the stand-in to answer, start or end: generous, for sanitizer builds
// on a loaded machine; a working server takes a fraction of it.
constexpr double kPatience = 120.0;

// One stand-in process with its own folder, log and port; killed when the test ends.
class Server {
 public:
  // A real model server needs a readable model file; tests with a script write their own.
  Server() : port_(free_port()) { EXPECT_TRUE(files::write_whole(model_path(), "GGUF weights\n")); }
  // The child is null when launch() was not used or failed. Waiting after the kill means the
  // process is gone before the members, the temporary folder among them, are destroyed. Tests that
  // have already waited for the child come through here too, so both calls must accept a child
  // that has ended.
  ~Server() {
    if (child_) {
      child_->kill();
      child_->wait();
    }
  }

  std::string model_path() const { return dir_ + "/model.gguf"; }
  // One JSON object a line. launch() hands this path to the child in STANDIN_LOG; run_standin()
  // does not, so its callers pass it themselves when they want a log.
  std::string log_path() const { return dir_ + "/requests.jsonl"; }
  // Receives the child's output; start() prints it when the server does not come up.
  std::string stderr_path() const { return dir_ + "/stderr.txt"; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // Valid only after launch() or start() has spawned the process, because it dereferences the
  // pointer unchecked.
  process::Child& child() { return *child_; }
  // Replaces the model file the constructor wrote, so tests call it before start(). A failed
  // ASSERT leaves only this function, not the test that called it.
  void write_script(const Json& script) {
    ASSERT_TRUE(talvoreen::testing::write_standin_model(model_path(), script));
  }

  // The events of one kind the server logged, in order.
  std::vector<Json> events(const std::string& kind) const {
    // The whole log is read afresh on each call, which lets a polling caller see the lines added
    // since its last look.
    std::vector<Json> out;
    for (const Json& e : log_lines(log_path()))
      if (json::get(e, "event") == kind) out.push_back(e);
    return out;
  }
  // Counts chats the server has logged as taken, including those whose reply is still pending.
  // Each comparison adds 0 or 1.
  size_t chats_taken() const {
    size_t n = 0;
    for (const Json& e : events("request")) n += json::get(e, "path") == "/v1/chat/completions";
    return n;
  }
  // Sends a chat and gives up on it once the server has taken it: true when no reply had come.
  bool abandoned_chat(const std::string& user) {
    // Taken before sending, so chats already in the log do not trigger the cancel. In
    // RulesCanAnswerAFewTimesFailOrWait four chats come first, so the wait is for a count above 4.
    const size_t before = chats_taken();
    std::atomic<bool> cancel{false};
    // The post below blocks this thread, so a second one watches the log. It sets `cancel` whether
    // or not the chat was seen, which keeps a failed wait from leaving the request to run out its
    // long timeouts.
    std::thread canceller([&] {
      eventually([&] { return chats_taken() > before; });
      cancel = true;
    });
    // The timeouts are long so that the cancel flag, and not a timeout, is what ends the request.
    const http::Response r = http::post_json_cancellable(
        url("/v1/chat/completions"), {{"messages", {{{"role", "user"}, {"content", user}}}}},
        http::Timeouts::each(600), cancel);
    // The thread holds references to `before` and `cancel`, so it has to end before they go out of
    // scope.
    canceller.join();
    return r.cancelled;
  }
  // Waits until the server has logged taking signal `sig`.
  bool took_signal(int sig) {
    // Sending a signal returns before the child has handled it, hence the polling. Tests that
    // check behaviour after a signal wait here first, or they could be looking at the server as it
    // was before the signal.
    return eventually([&] {
      for (const Json& e : events("signal"))
        if (e["signal"] == sig) return true;
      return false;
    });
  }

  // The command line the model-server starter builds, plus `extra`.
  std::vector<std::string> argv(const std::vector<std::string>& extra) const {
    // One slot is the default here. `extra` goes last, so a test can override it: "--parallel 2"
    // after "-np 1" gives two slots, as ChatStopsAtMaxTokensOrTheSlotsContext relies on.
    std::vector<std::string> a = {standin_path(), "-m",   model_path(), "--host",
                                  "127.0.0.1",    "--port", std::to_string(port_), "-np", "1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Starts the server without waiting for it.
  void launch(const std::vector<std::string>& extra = {}, process::EnvOverrides env = {}) {
    // Added for every launched server, as events(), chats_taken() and took_signal() all read this
    // log.
    env.emplace_back("STANDIN_LOG", log_path());
    process::SpawnOptions opts;
    opts.env = std::move(env);
    opts.output_path = stderr_path();
    auto spawned = process::spawn(argv(extra), opts);
    // On failure this returns from launch() alone and leaves the child null, which start() checks
    // for.
    ASSERT_TRUE(spawned) << spawned.error;
    child_ = spawned.child;
  }

  // Starts the server and waits until it answers /health with any status.
  void start(const std::vector<std::string>& extra = {}, process::EnvOverrides env = {}) {
    launch(extra, std::move(env));
    // launch() has already recorded the failure; going on would dereference a null child.
    if (!child_) return;
    const auto until = Clock::now() + std::chrono::duration<double>(kPatience);
    // Also ends as soon as the child exits, so a server that refuses its arguments fails the test
    // at once instead of after the full patience.
    while (Clock::now() < until && child_->running()) {
      // Status 0 means no HTTP answer came. A 503 counts as up, which the loading tests need, so a
      // test that wants a healthy server must check for that itself. Polls that reach the server
      // appear in its request log.
      if (http::get(url("/health"), http::Timeouts::each(1)).status != 0) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "the stand-in did not come up: " << files::read_all(stderr_path()).data;
  }

  // A wrong status is recorded but does not stop the test. A body that is not JSON comes back as a
  // null value, so a test that cares about the raw body has to use the http functions directly.
  Json post(const std::string& path, const Json& body, long want_status = 200) {
    const http::Response r = http::post_json(url(path), body, http::Timeouts::each(kPatience));
    EXPECT_EQ(r.status, want_status) << path << ": " << r.body;
    return json::parse(r.body).value_or(Json());
  }

  // The system message goes first and is left out altogether when empty. Expects status 200; chats
  // meant to fail go through post() with the wanted status.
  Json chat(const std::string& user, const std::string& system = "") {
    Json messages = Json::array();
    if (!system.empty()) messages.push_back({{"role", "system"}, {"content", system}});
    messages.push_back({{"role", "user"}, {"content", user}});
    return post("/v1/chat/completions", {{"messages", messages}, {"stream", false}});
  }

  // The reply must be a completed chat with at least one choice; an error body has no such fields.
  static std::string content_of(const Json& reply) {
    return reply["choices"][0]["message"]["content"].get<std::string>();
  }

 private:
  // Declaration order matters: dir_ is initialised from tmp_, and the constructor body writes the
  // model file under dir_.
  const talvoreen::testing::ScopedTempDir tmp_{"standin"};
  const std::string dir_ = tmp_.path();
  int port_;
  std::shared_ptr<process::Child> child_;
};

process::RunResult run_standin(const std::vector<std::string>& args, process::EnvOverrides env = {}) {
  std::vector<std::string> argv = {standin_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions opts;
  opts.env = std::move(env);
  opts.timeout = kPatience;
  return process::run(argv, opts);
}

TEST(Standin, EveryStartFailureExitsWithStatus1) {
  const talvoreen::testing::ScopedTempDir tmp("standin-args");
  const std::string model = tmp.path("m.gguf");
  ASSERT_TRUE(files::write_whole(model, "GGUF"));
  // A chat script alone is no model: the real server, too, loads only GGUF files.
  const std::string not_gguf = tmp.path("script.gguf");
  ASSERT_TRUE(files::write_whole(not_gguf, R"({"default": "x"})"));
  const std::string empty = tmp.path("empty.gguf");
  ASSERT_TRUE(files::write_whole(empty, ""));
  // One port serves every case, because each run has to be over before the next begins and none
  // should get as far as serving.
  const std::string port = std::to_string(free_port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Apart from the case with no model, each entry passes a model argument and spoils one thing.
  // 70000 is above 65535, the highest TCP port, and in "ngram-simple,bad" the one good name must
  // not save the list.
  const std::vector<Case> cases = {
      {"unknown option", {"-m", model, "--port", port, "--bogus"}},
      {"no model", {"--port", port}},
      {"missing model file", {"-m", tmp.path("absent.gguf"), "--port", port}},
      {"model is a folder", {"-m", tmp.path(), "--port", port}},
      {"model without the GGUF magic", {"-m", not_gguf, "--port", port}},
      {"empty model file", {"-m", empty, "--port", port}},
      {"port not a number", {"-m", model, "--port", "not-a-port"}},
      {"port out of range", {"-m", model, "--port", "70000"}},
      {"value missing", {"-m", model, "--port"}},
      {"no parallel sequence", {"-m", model, "--port", port, "-np", "0"}},
      {"context not a number", {"-m", model, "--port", port, "-c", "lots"}},
      {"unknown pooling", {"-m", model, "--port", port, "--pooling", "sideways"}},
      {"gpu layers neither number nor word", {"-m", model, "--port", port, "-ngl", "most"}},
      {"unknown spec type", {"-m", model, "--port", port, "--spec-type", "ngram-fancy"}},
      {"empty spec type", {"-m", model, "--port", port, "--spec-type", ""}},
      {"one bad spec type in a list", {"-m", model, "--port", port, "--spec-type", "ngram-simple,bad"}},
      {"no threads", {"-m", model, "--port", port, "-t", "0"}},
      {"threads not a number", {"-m", model, "--port", port, "--threads", "many"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const process::RunResult r = run_standin(c.args);
    // Tells a server that wrongly started, and ran until the timeout, from one that exited with
    // another status.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.err.find("error"), std::string::npos) << r.err;
  }
}

// Help is answered wherever it is asked, before anything is checked or bound, as the installed
// programs answer it.
TEST(Standin, HelpPrintsTheUsageAndExitsWithStatus0) {
  // The last set puts a bad port before --help: the usage must win over the complaint about the
  // port.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"--port", "not-a-port", "--help"}}) {
    const process::RunResult r = run_standin(args);
    EXPECT_EQ(r.status.code, 0) << args.back();
    EXPECT_TRUE(r.out.starts_with("usage: talvoreen-llm-standin -m <model.gguf>")) << r.out;
    for (const char* option : {"--port", "--embeddings", "--reranking", "-np", "-c", "--version"}) {
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    // Every test control it reads.
    for (const char* control :
         {"STANDIN_LOAD_DELAY_MS", "STANDIN_NEVER_HEALTHY", "STANDIN_LOADING_ANSWERS", "STANDIN_EXIT_AT_START",
          "STANDIN_REPLY_DELAY_MS", "STANDIN_HEALTH_DELAY_MS", "STANDIN_HTTP_STATUS", "STANDIN_MALFORMED",
          "STANDIN_EMBED_DIM", "STANDIN_EMBED_DELAY_MS", "STANDIN_EMBED_TRICKLE_MS", "STANDIN_LOG", "STANDIN_DIE_AFTER_MS",
          "STANDIN_IGNORE_SIGTERM", "STANDIN_BUSY_IGNORES_SIGTERM"}) {
      EXPECT_NE(r.out.find(control), std::string::npos) << control;
    }
    // Usage belongs on standard output alone, so the bad port in the third set must leave no
    // message either.
    EXPECT_EQ(r.err, "");
  }
  // Compared whole, with its newline. The number comes from the shared constant, so a new version
  // needs no change here.
  const process::RunResult version = run_standin({"--version"});
  EXPECT_EQ(version.status.code, 0);
  EXPECT_EQ(version.out, "talvoreen-llm-standin " + std::string(program_args::kVersion) + "\n");
}

// Status 2 sets a bad test control apart from an ordinary start failure, which exits with 1. The
// Server object only lends its model file and port and is not launched.
TEST(Standin, BadTestControlsExitWithStatus2) {
  Server s;
  const process::RunResult r = run_standin({"-m", s.model_path(), "--port", std::to_string(s.port())},
                                           {{"STANDIN_LOAD_DELAY_MS", "soon"}});
  EXPECT_EQ(r.status.code, 2);
  EXPECT_NE(r.err.find("STANDIN_LOAD_DELAY_MS"), std::string::npos) << r.err;
}

// Each set gets a fresh server, since the options are read at start. The lists also show that
// several types may be joined with commas.
TEST(Standin, AcceptsEveryKnownSpecTypeAndGpuLayerWord) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"-ngl", "auto", "--spec-type", "none"},
        std::vector<std::string>{"-ngl", "all", "--spec-type", "draft-simple,draft-eagle3,draft-mtp"},
        std::vector<std::string>{"--spec-type", "draft-dflash,draft-dspark,ngram-simple,ngram-map-k"},
        std::vector<std::string>{"--spec-type", "ngram-map-k4v,ngram-mod,ngram-cache"}}) {
    SCOPED_TRACE(extra.back());
    Server s;
    s.start(extra);
    // start() is content with any status, even 503, so success is asked for separately.
    EXPECT_TRUE(http::get(s.url("/health")).ok);
  }
}

TEST(Standin, BusyPortExitsWithStatus1) {
  PortHolder busy(true);
  Server s;
  const process::RunResult r =
      run_standin({"-m", s.model_path(), "--host", "127.0.0.1", "--port", std::to_string(busy.port())});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find("cannot bind"), std::string::npos) << r.err;
}

TEST(Standin, TakesTheFullModelServerCommandLineAndLogsIt) {
  Server s;
  // Some options come twice on purpose: argv() already gives "-np 1" before "--parallel 2", and
  // both spellings of the thread count appear. A count of -1 is accepted, while 0 is refused in
  // EveryStartFailureExitsWithStatus1.
  const std::vector<std::string> extra = {"-ngl",   "99",         "-c",          "10240",
                                          "--parallel", "2",      "--spec-type", "ngram-simple",
                                          "--seed", "7",          "--embeddings", "--pooling",
                                          "last",   "--reranking", "-t",          "2",
                                          "--threads", "-1"};
  s.start(extra);
  EXPECT_TRUE(http::get(s.url("/health")).ok);
  const auto lines = log_lines(s.log_path());
  // Guards the indexing below: an empty log ends the test here.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["event"], "start");
  EXPECT_EQ(lines[0]["pid"], s.child().pid());
  // The logged arguments include the program path as the first element, just as argv() builds
  // them.
  EXPECT_EQ(lines[0]["argv"], Json(s.argv(extra)));
}

// Replies are parsed before being compared with this, so spacing in the body does not count.
const Json kLoading = Json::parse(
    R"({"error": {"message": "Loading model", "type": "unavailable_error", "code": 503}})");

TEST(Standin, WhileLoadingEveryPathAnswers503) {
  Server s;
  // A load that never ends while the test runs, however slowly the machine goes.
  s.start({"--embeddings", "--reranking"}, {{"STANDIN_LOAD_DELAY_MS", "600000"}});
  // The unknown path gets 503 as well, not 404: loading is answered before the path is looked at.
  // The post to /elsewhere below shows the same, where a loaded server says 404.
  for (const char* path : {"/health", "/v1/models", "/nowhere"}) {
    SCOPED_TRACE(path);
    const http::Response r = http::get(s.url(path));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(json::parse(r.body), kLoading);
  }
  EXPECT_EQ(s.post("/v1/embeddings", {{"input", {"x"}}}, 503), kLoading);
  EXPECT_EQ(s.post("/v1/rerank", {{"query", "x"}, {"documents", {"x"}}}, 503), kLoading);
  EXPECT_EQ(s.post("/v1/chat/completions", {{"messages", Json::array()}}, 503), kLoading);
  EXPECT_EQ(s.post("/elsewhere", Json::object(), 503), kLoading);

  // A load that ends makes the server healthy.
  Server loaded;
  // start() may return on a 503 in the middle of the half-second load, so health is polled until
  // it turns good.
  loaded.start({"--embeddings"}, {{"STANDIN_LOAD_DELAY_MS", "500"}});
  // Declared outside the lambda so that the answer that ended the wait is the one examined
  // afterwards.
  http::Response r;
  EXPECT_TRUE(eventually([&] { return (r = http::get(loaded.url("/health"))).ok; }));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), Json({{"status", "ok"}}));
}

TEST(Standin, NeverHealthyStaysUnavailable) {
  Server s;
  s.start({}, {{"STANDIN_NEVER_HEALTHY", "1"}});
  // start() returned at the first answer, so this pause gives a server that would turn healthy the
  // time to do it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(http::get(s.url("/health")).status, 503);
  EXPECT_EQ(s.post("/v1/chat/completions", {{"messages", Json::array()}}, 503), kLoading);
}

TEST(Standin, EmbeddingsAreUnitVectorsWithSharedWordsNearer) {
  Server s;
  s.start({"--embeddings", "--pooling", "last"}, {{"STANDIN_EMBED_DIM", "48"}});
  const std::string instruct = "Instruct: Retrieve memory relevant to the request\nQuery: ";
  // The five inputs are used by index below: 0 and 1 share words, 2 is unrelated, 3 is input 1
  // behind the instruction, and 4 has no words at all but must still give a vector of length 1.
  const Json reply = s.post("/v1/embeddings",
                            {{"input",
                              {"The build uses CMake and Ninja", "cmake with ninja builds",
                               "Grandmother baked apple pie", instruct + "cmake with ninja builds",
                               "?!"}}});
  EXPECT_EQ(reply["object"], "list");
  // The model is named by its file name, without the folder.
  EXPECT_EQ(reply["model"], "model.gguf");
  const Json& data = reply["data"];
  ASSERT_EQ(data.size(), 5u);
  for (size_t i = 0; i < data.size(); ++i) {
    EXPECT_EQ(data[i]["object"], "embedding");
    EXPECT_EQ(data[i]["index"], i);
    ASSERT_EQ(data[i]["embedding"].size(), 48u);
    EXPECT_NEAR(norm(data[i]["embedding"]), 1.0, 1e-9);
  }
  // Input 0 writes "CMake" and "Ninja" with capitals and input 1 without, so the expected
  // closeness also needs letter case to be ignored. The unrelated pair is held under 0.4 rather
  // than at 0, which leaves room for some chance similarity.
  const double related = cosine(data[0]["embedding"], data[1]["embedding"]);
  const double unrelated = cosine(data[0]["embedding"], data[2]["embedding"]);
  EXPECT_GT(related, 0.5);
  EXPECT_LT(unrelated, 0.4);
  // The query instruction does not move a text.
  EXPECT_EQ(data[3]["embedding"], data[1]["embedding"]);

  // A single text is one vector, and the same text always gets the same one.
  const Json single = s.post("/v1/embeddings", {{"input", "cmake with ninja builds"}});
  ASSERT_EQ(single["data"].size(), 1u);
  EXPECT_EQ(single["data"][0]["embedding"], data[1]["embedding"]);

  // Neither a bare number nor a number inside a list is text; in the second request the good "ok"
  // does not rescue the rest.
  s.post("/v1/embeddings", {{"input", 5}}, 400);
  s.post("/v1/embeddings", {{"input", {"ok", 5}}}, 400);
}

// The error's status and kind; its message when asked.
void expect_error(const Json& reply, int64_t code, const std::string& type,
                  const std::string& message = "") {
  EXPECT_EQ(reply["error"]["code"], code) << reply;
  EXPECT_EQ(reply["error"]["type"], type) << reply;
  if (!message.empty()) {
    EXPECT_EQ(reply["error"]["message"], message);
  }
}

TEST(Standin, OneBadEmbeddingInputFailsTheWholeRequest) {
  Server s;
  s.start({"--embeddings", "--pooling", "last", "-c", "64"});
  // 90 bytes count as 30 tokens (plus the end token): fits. 200 bytes: 67 + 1 do not.
  const std::string fits(90, 'a'), too_long(200, 'a');
  EXPECT_EQ(s.post("/v1/embeddings", {{"input", {fits}}})["data"].size(), 1u);
  // The text that fits comes first, yet no partial result is returned: the reply is only the
  // error, with the count of the text that was too long.
  const Json over = s.post("/v1/embeddings", {{"input", {fits, too_long}}}, 400);
  EXPECT_EQ(over, Json::parse(R"({"error": {"code": 400, "message": "request (68 tokens) exceeds )"
                               R"(the available context size (64 tokens), try increasing it", )"
                               R"("type": "exceed_context_size_error", "n_prompt_tokens": 68, "n_ctx": 64}})"));
  // Many short words count at least one token each, whatever their bytes.
  std::string words;
  // Seventy words make 140 bytes, which at three bytes a token would be 47 and would fit in 64.
  // Counting at least one token a word gives 70, which does not.
  for (int i = 0; i < 70; ++i) words += "a ";
  expect_error(s.post("/v1/embeddings", {{"input", words}}, 400), 400, "exceed_context_size_error");

  expect_error(s.post("/v1/embeddings", {{"input", ""}}, 400), 400, "invalid_request_error",
               "Input content cannot be empty");
  expect_error(s.post("/v1/embeddings", {{"input", {"fine", ""}}}, 400), 400,
               "invalid_request_error", "Input content cannot be empty");
  // An empty list is a server error, status 500, whereas an empty text is the caller's error,
  // status 400.
  expect_error(s.post("/v1/embeddings", {{"input", Json::array()}}, 500), 500, "server_error");
}

// Text of scripts that run about a token a character counts so: Chinese, Japanese and Korean
// characters (three bytes each) one token each.
TEST(Standin, WideScriptsCountATokenACharacter) {
  Server s;
  // The context of 64 bounds the embedding texts. The rerank pair at the end is measured against
  // the batch of 512 instead, as its message shows.
  s.start({"--embeddings", "--reranking", "-c", "64"});
  auto repeat = [](const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  for (const std::string& ch : {std::string("\u90e8"), std::string("\u30c7"), std::string("\ubc30")}) {
    EXPECT_EQ(s.post("/v1/embeddings", {{"input", repeat(ch, 63)}})["data"].size(), 1u);  // 63 + 1
    // One more character makes 64 + 1 = 65 tokens, just over the context. At three bytes a
    // character, the rule of three bytes a token gives the same count.
    const Json over = s.post("/v1/embeddings", {{"input", repeat(ch, 64)}}, 400);
    EXPECT_EQ(over["error"]["n_prompt_tokens"], 65) << ch;
  }
  // A pair over the batch: 1 + 508 + 4 tokens.
  expect_error(s.post("/v1/rerank", {{"query", "q"}, {"documents", {repeat("\u90e8", 508)}}}, 500), 500,
               "server_error",
               "input (513 tokens) is too large to process. increase the physical batch size "
               "(current batch size: 512)");
}

// A slow embedder: each input text holds the request this long; a client that gives up sooner
// gets nothing.
TEST(Standin, EmbeddingTakesItsDelayPerText) {
  Server s;
  s.start({"--embeddings"}, {{"STANDIN_EMBED_DELAY_MS", "400"}});
  const Json one = {{"input", {"alpha"}}};
  // A single text waits 400 ms, far inside the 30 seconds allowed, so a failure here would not be
  // the delay's doing.
  EXPECT_TRUE(http::post_json(s.url("/v1/embeddings"), one, http::Timeouts::each(30)).ok);
  // Five texts take two seconds at least.
  const Json five = {{"input", {"a", "b", "c", "d", "e"}}};
  // 5 × 400 ms = 2 s against a limit of 1 s. Were the delay taken once per request, the answer
  // would come in time and this check would fail.
  EXPECT_FALSE(http::post_json(s.url("/v1/embeddings"), five, http::Timeouts::each(1)).ok);
}

TEST(Standin, RerankPairsMustFitTheBatchAndDocumentsMustBeGiven) {
  Server s;
  s.start({"--reranking", "-c", "512"});
  const std::string query = "q";             // 1 token
  const std::string doc_fits(3 * 507, 'd');  // 507 tokens: 1 + 507 + 4 = 512
  const std::string doc_over(3 * 508, 'd');  // 513
  EXPECT_EQ(s.post("/v1/rerank", {{"query", query}, {"documents", {doc_fits}}})["results"].size(), 1u);
  // "short" fits by itself; one pair over the batch fails the whole request.
  expect_error(s.post("/v1/rerank", {{"query", query}, {"documents", {"short", doc_over}}}, 500), 500,
               "server_error",
               "input (513 tokens) is too large to process. increase the physical batch size "
               "(current batch size: 512)");
  // Here an empty list is the caller's error, status 400, unlike the empty embedding input, which
  // gets 500.
  expect_error(s.post("/v1/rerank", {{"query", query}, {"documents", Json::array()}}, 400), 400,
               "invalid_request_error");
}

TEST(Standin, MalformedJsonIsAServerErrorAndEveryErrorNamesItsKind) {
  Server s;
  s.start({"--embeddings"});
  for (const char* path : {"/v1/embeddings", "/v1/rerank", "/v1/chat/completions"}) {
    SCOPED_TRACE(path);
    // Sent as raw text, since a Json value could not express a body that is cut off. The rerank
    // path gives 500 even though this server lacks --reranking, so the body is parsed before the
    // flag is checked; the valid rerank request below gets 501.
    const http::Response r = http::post(s.url(path), "{\"input\": [", "application/json");
    EXPECT_EQ(r.status, 500);
    expect_error(json::parse(r.body).value_or(Json()), 500, "server_error");
  }
  expect_error(s.post("/v1/rerank", {{"query", "x"}, {"documents", {"x"}}}, 501), 501,
               "not_supported_error");
  expect_error(s.post("/nowhere", Json::object(), 404), 404, "not_found_error");
  expect_error(s.post("/v1/chat/completions", {{"messages", 3}}, 400), 400, "invalid_request_error");
}

TEST(Standin, EmbeddingsAndRerankNeedTheirFlags) {
  Server s;
  s.start();
  s.post("/v1/embeddings", {{"input", {"x"}}}, 501);
  s.post("/v1/rerank", {{"query", "x"}, {"documents", {"x"}}}, 501);
  // A known path with its feature off gives 501; a path that does not exist gives 404.
  s.post("/v1/nothing-here", Json::object(), 404);
}

TEST(Standin, RerankScoresWordOverlapAsSignedLogits) {
  Server s;
  s.start({"--reranking", "-c", "512"});
  const Json reply = s.post("/v1/rerank", {{"query", "python test runner"},
                                           {"documents",
                                            {"the weather today", "Python test runner is pytest",
                                             "a test of nerves", "python scripts"}}});
  const Json& results = reply["results"];
  ASSERT_EQ(results.size(), 4u);
  // Results arrive best first, so scores are put back under each document's position. A repeated
  // index would leave fewer than four entries, which the size check below catches.
  std::map<int64_t, double> by_index;
  // Larger than any score expected, so the first result passes the order check.
  double previous = 1e9;
  for (const Json& r : results) {
    const double score = r["relevance_score"].get<double>();
    EXPECT_LE(score, previous);  // best first
    previous = score;
    by_index[r["index"].get<int64_t>()] = score;
  }
  ASSERT_EQ(by_index.size(), 4u);
  EXPECT_DOUBLE_EQ(by_index[1], 10.0);   // every query word
  EXPECT_DOUBLE_EQ(by_index[0], -10.0);  // none
  // Document 2 shares only "test" and document 3 only "python" out of three query words. They must
  // score equally although one has four words and the other two, so document length plays no part.
  EXPECT_GT(by_index[2], by_index[0]);
  EXPECT_LT(by_index[2], by_index[1]);
  EXPECT_DOUBLE_EQ(by_index[2], by_index[3]);  // one shared word each

  s.post("/v1/rerank", {{"query", "x"}, {"documents", "not a list"}}, 400);
}

TEST(Standin, ChatRepliesFollowQueueThenRulesThenDefault) {
  Server s;
  // The pattern "([" is not a valid regular expression, so it is matched as plain text. A rule
  // with no field reads the user message, "system" reads the system message and "any" reads both.
  s.write_script({{"queue", {"first", Json{{"facts", Json::array()}}}},
                  {"rules",
                   {{{"match", "deploy\\s+to\\s+\\w+"}, {"reply", "regex rule"}},
                    {{"match", "GUARD"}, {"field", "system"}, {"reply", "system rule"}},
                    {{"match", "(["}, {"field", "any"}, {"reply", "substring rule"}}}},
                  {"default", "fallback"}});
  s.start({"-c", "5120", "--parallel", "1"});
  // The queue goes first, whatever the prompt, and a non-text entry comes back as JSON text.
  EXPECT_EQ(Server::content_of(s.chat("deploy to prod")), "first");
  EXPECT_EQ(Server::content_of(s.chat("deploy to prod")), R"({"facts": []})");
  struct Case {
    std::string user, system, want;
  };
  // The queue is empty by now, so rules decide. The double space in the first case is covered by
  // \s+, while "deploy" alone lacks the rest of the pattern and falls to the default.
  for (const Case& c : {Case{"please deploy  to staging", "", "regex rule"},
                        Case{"deploy", "", "fallback"},
                        Case{"anything", "GUARD on", "system rule"},
                        Case{"GUARD", "", "fallback"},  // the rule reads only system messages
                        Case{"odd ([ text", "", "substring rule"},
                        Case{"plain", "sys ([", "substring rule"}}) {
    SCOPED_TRACE(c.user);
    const Json reply = s.chat(c.user, c.system);
    EXPECT_EQ(Server::content_of(reply), c.want);
    EXPECT_EQ(reply["choices"][0]["message"]["role"], "assistant");
    EXPECT_EQ(reply["choices"][0]["finish_reason"], "stop");
  }
  s.post("/v1/chat/completions", {{"messages", Json::array()}, {"stream", true}}, 400);
  s.post("/v1/chat/completions", {{"prompt", "no messages"}}, 400);
}

TEST(Standin, RulesCanAnswerAFewTimesFailOrWait) {
  Server s;
  // Both "flaky" rules match the same prompt. The earlier one answers until its two uses are
  // spent, then the later one takes over. A rule with a status sends an error body in place of its
  // reply.
  s.write_script({{"rules",
                   {{{"match", "flaky"}, {"reply", "garbled"}, {"times", 2}},
                    {{"match", "flaky"}, {"reply", "[]"}},
                    {{"match", "down"}, {"status", 503}, {"reply", "never sent"}},
                    {{"match", "slow"}, {"delay_ms", 600000}, {"reply", "late"}}}}});
  s.start();
  EXPECT_EQ(Server::content_of(s.chat("flaky")), "garbled");
  EXPECT_EQ(Server::content_of(s.chat("flaky")), "garbled");
  EXPECT_EQ(Server::content_of(s.chat("flaky")), "[]");  // the limited rule is used up
  expect_error(s.post("/v1/chat/completions", {{"messages", {{{"role", "user"}, {"content", "down"}}}}},
                      503),
               503, "unavailable_error");
  // A delayed reply has not come when the client gives up on it.
  EXPECT_TRUE(s.abandoned_chat("slow"));
}

TEST(Standin, ChatStopsAtMaxTokensOrTheSlotsContext) {
  Server s;
  const std::string reply = "one two three four five six seven eight nine ten";
  s.write_script({{"default", reply}});
  // "--parallel 2" comes after the "-np 1" from argv(), and the context is split between the
  // slots: 200 / 2 = 100.
  s.start({"-c", "200", "--parallel", "2"});  // 100 tokens per slot
  auto chat = [&s](const std::string& user, const Json& max_tokens, long status = 200) {
    Json body = {{"messages", {{{"role", "user"}, {"content", user}}}}};
    // Null leaves the field out of the request, which is how the tests ask for a reply with no
    // limit of their own.
    if (!max_tokens.is_null()) body["max_tokens"] = max_tokens;
    return s.post("/v1/chat/completions", body, status);
  };
  const Json full = chat("hi", nullptr);
  EXPECT_EQ(Server::content_of(full), reply);
  EXPECT_EQ(full["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(full["usage"]["completion_tokens"], 16);  // 48 bytes: 16 tokens

  const Json cut = chat("hi", 4);
  EXPECT_EQ(cut["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(Server::content_of(cut), "one two thre");  // 12 bytes: 4 tokens
  // The reply is exactly 16 tokens long, so a limit of 16 cuts nothing off and the reason stays
  // "stop".
  EXPECT_EQ(chat("hi", 16)["choices"][0]["finish_reason"], "stop");
  // Zero is a real limit that gives an empty reply; it does not mean unlimited.
  EXPECT_EQ(Server::content_of(chat("hi", 0)), "");

  // The prompt takes 4 + 3 tokens beside its text; the reply gets what is left of 100.
  const Json tight = chat(std::string(3 * 85, 'p'), nullptr);  // 85 + 7 = 92: 8 left
  EXPECT_EQ(tight["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(tight["usage"]["prompt_tokens"], 92);
  // The full reply needs 16 tokens and only 100 - 92 = 8 remain, so it is cut although no
  // max_tokens was sent.
  EXPECT_LE(tight["usage"]["completion_tokens"].get<int64_t>(), 8);

  // 94 + 7 = 101 tokens, one over the slot. A prompt that does not fit is refused outright rather
  // than shortened.
  expect_error(chat(std::string(3 * 94, 'p'), nullptr, 400), 400, "exceed_context_size_error",
               "request (101 tokens) exceeds the available context size (100 tokens), try "
               "increasing it");
}

// A server started with --embeddings does answer chats, as ABinaryModelFileIsAModelWithoutAScript
// shows; one started with --reranking does not, and says 500 rather than 501.
TEST(Standin, ChatOnARerankServerIsAServerError) {
  Server s;
  s.start({"--reranking"});
  expect_error(s.post("/v1/chat/completions", {{"messages", {{{"role", "user"}, {"content", "hi"}}}}}, 500),
               500, "server_error");
}

TEST(Standin, ChatWithoutAScriptAnswersAnEmptyObject) {
  Server s;
  // Starts with the GGUF magic, so it loads, but what follows is no JSON and hence no script.
  ASSERT_TRUE(files::write_whole(s.model_path(), "GGUF binary, not a script"));
  s.start();
  EXPECT_EQ(Server::content_of(s.chat("hello")), "{}");
}

// A real model file is binary: a GGUF header (a version number, counts) and weights, bytes that
// are NULs and no UTF-8. It is a model without a script, as a real server loads it; before, the
// stand-in read it as a script and aborted on its first byte that was not UTF-8.
TEST(Standin, ABinaryModelFileIsAModelWithoutAScript) {
  using namespace std::string_literals;
  // The `s` suffix keeps the NUL bytes; a plain literal turned into a string would end at the
  // first one. The last two bodies hold a valid script followed by NULs, and still must not answer
  // "scripted".
  const std::string bodies[] = {
      "GGUF\x03\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\xff\xfe\xc3\x28weights"s,
      "GGUF\xc3\x28 \xff no NUL, not UTF-8"s,
      "GGUF {\"default\": \"scripted\"}\x00\x00"s,
      // A NUL only after the bytes looked at first: the file is read whole and still refused.
      "GGUF {\"default\": \"scripted\"}" + std::string(70'000, ' ') + "\x00\xff"s,
  };
  for (const std::string& body : bodies) {
    // Some bodies are not UTF-8, so the trace decodes them lossily, and the cut at 40 bytes keeps
    // the 70,000 spaces out of the output.
    SCOPED_TRACE(Json(text::decode_lossy(body.substr(0, 40))).dump());
    Server s;
    ASSERT_TRUE(files::write_whole(s.model_path(), body));
    s.start({"--embeddings"});
    EXPECT_EQ(http::get(s.url("/health")).status, 200);
    const Json reply = s.post("/v1/embeddings", {{"input", "cmake with ninja builds"}});
    ASSERT_EQ(reply["data"].size(), 1u) << reply;
    // 64 is the size when STANDIN_EMBED_DIM is not set.
    EXPECT_EQ(reply["data"][0]["embedding"].size(), 64u);
    EXPECT_EQ(Server::content_of(s.chat("hello")), "{}");
    // Checked after the requests, so a crash brought on by serving them is caught as well as one
    // at load.
    EXPECT_TRUE(s.child().running());
  }
}

TEST(Standin, ForcedStatusAndMalformedReplies) {
  {
    Server s;
    s.start({"--embeddings"}, {{"STANDIN_HTTP_STATUS", "500"}});
    EXPECT_TRUE(http::get(s.url("/health")).ok);  // health is not affected
    // This request would succeed otherwise, so the 500 can only come from the control.
    s.post("/v1/embeddings", {{"input", {"x"}}}, 500);
    s.post("/v1/chat/completions", {{"messages", Json::array()}}, 500);
  }
  {
    Server s;
    s.start({"--embeddings"}, {{"STANDIN_MALFORMED", "1"}});
    // Uses http directly because post() turns a body that does not parse into a null value, which
    // would hide the very thing tested here.
    const http::Response r = http::post_json(s.url("/v1/chat/completions"),
                                             {{"messages", Json::array()}});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(json::parse(r.body).has_value());
  }
}

TEST(Standin, SlowRepliesCanBeCancelled) {
  Server s;
  // Ten minutes, so no reply can arrive before the client gives up.
  s.start({}, {{"STANDIN_REPLY_DELAY_MS", "600000"}});
  EXPECT_TRUE(s.abandoned_chat("hi"));
}

TEST(Standin, ExitAtStartAndDieAfter) {
  {
    Server s;
    // The log path is passed by hand, since only launch() adds it. The value 3 given to the
    // control is the exit status expected.
    const process::RunResult r = run_standin({"-m", s.model_path(), "--port", std::to_string(s.port())},
                                             {{"STANDIN_EXIT_AT_START", "3"}, {"STANDIN_LOG", s.log_path()}});
    EXPECT_EQ(r.status.code, 3);
    const auto lines = log_lines(s.log_path());
    // Exactly one line: the start is logged before the process exits, and nothing follows it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event"], "start");
  }
  {
    // No wait for it to come up (a loaded machine may start it later than it dies): its standard
    // error shows it listened, then left when asked.
    Server s;
    s.launch({}, {{"STANDIN_DIE_AFTER_MS", "1500"}});
    const auto status = s.child().wait_for(kPatience);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    const std::string err = files::read_all(s.stderr_path()).data;
    const size_t listening = err.find("listening on");
    ASSERT_NE(listening, std::string::npos) << err;
    // The search begins where "listening on" was found, so this checks the order of the two
    // messages and not just that both are there.
    EXPECT_NE(err.find("exiting as STANDIN_DIE_AFTER_MS asks", listening), std::string::npos) << err;
  }
}

TEST(Standin, StopsCleanlyOnSigtermUnlessToldToIgnoreIt) {
  {
    Server s;
    s.start();
    EXPECT_TRUE(s.child().terminate());
    const auto status = s.child().wait_for(kPatience);
    ASSERT_TRUE(status);
    // Signal 0 means the process exited by itself. Without a handler SIGTERM would have ended it,
    // and the signal would be reported here instead of an exit status.
    EXPECT_EQ(status->signal, 0);
    EXPECT_EQ(status->code, 0);  // a clean shutdown, as a real server ends
  }
  {
    Server s;
    s.start({}, {{"STANDIN_IGNORE_SIGTERM", "1"}});
    EXPECT_TRUE(s.child().terminate());
    // Must come before the health check: without it, /health could be answered before the signal
    // had arrived and the test would prove nothing.
    ASSERT_TRUE(s.took_signal(SIGTERM));
    EXPECT_TRUE(http::get(s.url("/health")).ok);
    EXPECT_TRUE(s.child().running());
    // SIGKILL cannot be caught or ignored, so it ends even this server, and the wait reports it as
    // the cause.
    EXPECT_TRUE(s.child().kill());
    EXPECT_EQ(s.child().wait().signal, SIGKILL);
  }
}

TEST(Standin, AFileWithoutTheGgufMagicIsNoModel) {
  Server s;
  // A bare chat script, as scripted models were once written.
  ASSERT_TRUE(files::write_whole(s.model_path(), R"({"default": "x"})"));
  const process::RunResult r = run_standin({"-m", s.model_path(), "--port", std::to_string(s.port())});
  EXPECT_EQ(r.status.code, 1);
  // The message quotes the first four bytes of the file, which for this script are {"de.
  EXPECT_NE(r.err.find("invalid magic characters: '{\"de', expected 'GGUF'"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("error: failed to load model '" + s.model_path() + "'"), std::string::npos)
      << r.err;
}

TEST(Standin, ABusyServerHoldsASigtermUntilItsCompletionEnds) {
  Server s;
  // Longer than the moment a stopping server gives the requests in flight.
  s.write_script({{"rules", {{{"match", "slow"}, {"delay_ms", 4000}, {"reply", "late"}}}}});
  s.start({}, {{"STANDIN_BUSY_IGNORES_SIGTERM", "1"}});
  // Stays empty until the client thread has an answer, so no answer at all can be told from an
  // answer that is null.
  std::optional<Json> reply;
  // post() blocks until the late reply comes, so it runs in its own thread while this one sends
  // the signal.
  std::thread client([&] { reply = s.post("/v1/chat/completions", {{"messages", {{{"role", "user"}, {"content", "slow"}}}}}); });
  // The signal has to reach a busy server. Sent before the chat was taken, it would find the
  // server idle and stop it at once.
  ASSERT_TRUE(eventually([&] { return s.chats_taken() == 1; }));
  EXPECT_TRUE(s.child().terminate());
  ASSERT_TRUE(s.took_signal(SIGTERM));
  // The log records how many completions were running when the signal came: 1 here, 0 for the idle
  // server below.
  EXPECT_EQ(s.events("signal")[0]["busy"], 1);
  // The other thread writes `reply`, so it may be read only after the join.
  client.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(Server::content_of(*reply), "late") << "the completion ended as if no signal had come";
  // The SIGTERM was held, not dropped: with the completion over, the server ends without a second
  // signal.
  const auto status = s.child().wait_for(kPatience);
  ASSERT_TRUE(status) << "the held SIGTERM was not acted on";
  EXPECT_EQ(status->code, 0);

  // Idle, the same server stops at once.
  Server idle;
  idle.start({}, {{"STANDIN_BUSY_IGNORES_SIGTERM", "1"}});
  EXPECT_TRUE(idle.child().terminate());
  ASSERT_TRUE(idle.took_signal(SIGTERM));
  EXPECT_EQ(idle.events("signal")[0]["busy"], 0);
  const auto idle_status = idle.child().wait_for(kPatience);
  ASSERT_TRUE(idle_status);
  EXPECT_EQ(idle_status->code, 0);
}

TEST(Standin, RequestLogRecordsEveryRequest) {
  Server s;
  s.start({"--embeddings"});
  // The accented letter checks that text beyond ASCII comes through the log unchanged.
  s.post("/v1/embeddings", {{"input", {"caf\u00e9"}}});
  http::post(s.url("/v1/chat/completions"), "not json at all", "text/plain");
  const auto lines = log_lines(s.log_path());
  // The start line, at least one health poll and the two posts make four. The number of polls
  // depends on how fast the server came up, so the posts are found by counting from the end.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0]["event"], "start");
  // Health polls of start() come first; the two posts are last, in order.
  EXPECT_EQ(lines[1], Json({{"event", "request"}, {"method", "GET"}, {"path", "/health"}, {"body", nullptr}}));
  const Json& embed = lines[lines.size() - 2];
  EXPECT_EQ(embed["path"], "/v1/embeddings");
  EXPECT_EQ(embed["body"], Json({{"input", {"caf\u00e9"}}}));
  const Json& raw = lines.back();
  EXPECT_EQ(raw["method"], "POST");
  EXPECT_EQ(raw["path"], "/v1/chat/completions");
  // A body that is not JSON is logged as a string, where the embedding request above is logged as
  // the parsed object.
  EXPECT_EQ(raw["body"], "not json at all");
}

}  // namespace
}  // namespace talvoreen
