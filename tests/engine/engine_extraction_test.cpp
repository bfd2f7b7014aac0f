// Transcript extraction against the stand-in extractor run as a child process with scripted
// replies: well-formed, malformed, empty, refused, slow; the worker pool; each call's own count.
#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>

#include "common/regex.hpp"
#include "engine/engine_extraction_support.hpp"
#include "support/answering_server.hpp"
// After Eigen (through the engine's headers): httplib brings in resolv.h, whose _res macro breaks
// Eigen's declarations.
#include <httplib.h>

namespace talvoreen::daemon {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

const std::string kOutcome = "talvoreen-memory: ";

// A transcript of three windows, each naming its marker.
std::string three_windows(const std::string& a, const std::string& b, const std::string& c) {
  return padded(a, 3000) + "\n" + padded(b, 2999) + "\n" + padded(c, 999);
}

using EngineExtraction = ExtractionTest;

TEST_F(EngineExtraction, EmptyTextAsksNothingAndKeepsTheLastCount) {
  engine_->_last_extract_failed = 7;
  StderrCapture err;
  const auto result = engine_->_extract_transcript("");
  EXPECT_TRUE(result.candidates.empty());
  EXPECT_EQ(result.failed, 0);
  EXPECT_EQ(engine_->_last_extract_failed.load(), 7);
  EXPECT_EQ(machine_->spawns.load(), 0);
  EXPECT_EQ(err.take(), "");
}

TEST_F(EngineExtraction, OneWindowSendsTheWholeTurnAndKeepsNewDistinctFacts) {
  Json reply = Json::array();
  reply.push_back({{"text", "Tests run with pytest -q."}, {"type", "procedural"}, {"salience", 0.8}});
  reply.push_back({{"text", "tests RUN with pytest, -q!"}});        // same key: the first wins
  reply.push_back({{"text", "The ferry ride takes 30 minutes."}});  // copies a prompt example
  reply.push_back({{"text", "Fixed the parser."}});                 // echoes a transcript line
  reply.push_back({{"text", "パーサーを直した"}});                  // no ASCII word: no key
  reply.push_back({{"text", "   "}});
  reply.push_back({{"text", 42}});  // an odd item is left out by itself
  reply.push_back("not a fact");
  reply.push_back({{"text", "The build uses ninja."}, {"tags", {"build"}}});
  script({{"default", json::render(reply)}});
  const std::string transcript = "user: fix the parser\nassistant: Fixed the parser.\n";
  const auto date = timeutil::make_date_time(2025, 3, 5, 12, 0, 0, 0, std::chrono::seconds(0));
  engine_->_last_extract_failed = 3;

  StderrCapture err;
  const auto result = engine_->_extract_transcript(transcript, date);
  err.take();
  ASSERT_EQ(result.candidates.size(), 2u);
  EXPECT_EQ(result.candidates[0], reply[0]);  // handed on whole
  EXPECT_EQ(result.candidates[1], reply[8]);
  EXPECT_EQ(result.failed, 0);
  EXPECT_EQ(engine_->_last_extract_failed.load(), 0);

  const auto sent = chats();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(prompt_of(sent[0]),
            MemoryEngine::_extraction_prompt(date) + "\n\nTRANSCRIPT:\n" + transcript);
  EXPECT_EQ(sent[0]["max_tokens"], 1600);
}

TEST_F(EngineExtraction, WindowsComeBackInTheirOrderWhateverOrderTheyAnswerIn) {
  power("memory-power", "fast\n");
  rules({{{"match", "QQWINDOW-ONE"}, {"delay_ms", 600}, {"reply", facts({"Alpha is first.", "Shared fact."})}},
         {{"match", "QQWINDOW-TWO"}, {"reply", facts({"shared FACT", "Beta is second."})}},
         {{"match", "QQWINDOW-THREE"}, {"reply", facts({"Gamma is third."})}}});
  const std::string text = three_windows("QQWINDOW-ONE ", "QQWINDOW-TWO ", "QQWINDOW-THREE ");
  const auto result = engine_->_extract_transcript(text);
  EXPECT_EQ(texts_of(result.candidates),
            (std::vector<std::string>{"Alpha is first.", "Shared fact.", "Beta is second.",
                                      "Gamma is third."}));
  EXPECT_EQ(result.failed, 0);
  // Every window went out once, headed as the windows say, and the slow one answered last.
  auto pieces = sent_pieces();
  auto want = MemoryEngine::_extract_windows(text);
  std::sort(pieces.begin(), pieces.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pieces, want);
  EXPECT_EQ(machine_->spawns.load(), 1);
}

TEST_F(EngineExtraction, ARetryFollowsNoReplyOrAnUnparseableOne) {
  rules({{{"match", "QQGARBLED-ONCE"}, {"times", 1}, {"reply", "Sure! Here are the facts: none"}},
         {{"match", "QQGARBLED-ONCE"}, {"reply", facts({"Repaired by asking again."})}},
         {{"match", "QQREFUSED-ONCE"}, {"times", 1}, {"status", 503}},
         {{"match", "QQREFUSED-ONCE"}, {"reply", facts({"Answered the second time."})}},
         {{"match", "QQEMPTY"}, {"reply", ""}}});
  const auto result =
      engine_->_extract_transcript(three_windows("QQGARBLED-ONCE ", "QQREFUSED-ONCE ", "QQEMPTY "));
  EXPECT_EQ(texts_of(result.candidates),
            (std::vector<std::string>{"Repaired by asking again.", "Answered the second time."}));
  EXPECT_EQ(result.failed, 0);
  EXPECT_EQ(sent_with("QQGARBLED-ONCE"), 2u);
  EXPECT_EQ(sent_with("QQREFUSED-ONCE"), 2u);
  EXPECT_EQ(sent_with("QQEMPTY"), 1u);  // a blank reply is an honest empty answer: no retry
}

TEST_F(EngineExtraction, AWindowWithoutAReplyIsCountedAndTheOthersStillCount) {
  rules({{{"match", "QQDOWN"}, {"status", 500}}, {{"match", "QQUP"}, {"reply", facts({"Kept fact."})}}});
  engine_->_last_extract_failed = 9;
  warm();
  StderrCapture err;
  const auto result = engine_->_extract_transcript(three_windows("QQUP ", "QQDOWN ", "QQUP again "));
  EXPECT_EQ(err.take(), kOutcome + "extraction FAILED for 1/3 windows (this line at most once a minute)\n");
  EXPECT_EQ(texts_of(result.candidates), std::vector<std::string>{"Kept fact."});
  EXPECT_EQ(result.failed, 1);
  EXPECT_EQ(result.windows, 3);
  EXPECT_EQ(result.failed_windows, std::vector<int64_t>{2});
  EXPECT_EQ(engine_->_last_extract_failed.load(), 1);
  EXPECT_EQ(sent_with("QQDOWN"), 2u);  // asked twice, never repaired
  // Said at most once a minute.
  StderrCapture again;
  EXPECT_EQ(engine_->_extract_transcript(three_windows("QQUP ", "QQDOWN ", "QQUP again ")).failed, 1);
  EXPECT_EQ(again.take(), "");
  machine_->advance(60.0);
  StderrCapture later;
  engine_->_extract_transcript(three_windows("QQUP ", "QQDOWN ", "QQUP again "));
  EXPECT_EQ(count_of(later.take(), "extraction FAILED"), 1u);
}

// Without an extractor set up nothing failed: the turns are skipped, said once a minute at most,
// and each one's windows count as not extracted.
TEST_F(EngineExtraction, WithoutAnExtractorSetUpEveryTurnIsSkippedAndSaidOnceAMinute) {
  env_.unset("TALVOREEN_EXTRACTOR_GGUF");
  {
    StderrCapture err;
    const auto result = engine_->_extract_transcript(three_windows("a ", "b ", "c "));
    EXPECT_EQ(err.take(), kOutcome +
                              "extraction skipped \u2014 no extractor is set up (TALVOREEN_LLM_URL, or "
                              "TALVOREEN_LLM_BIN with TALVOREEN_EXTRACTOR_GGUF); turns stay backfillable (this "
                              "line at most once a minute)\n");
    EXPECT_TRUE(result.candidates.empty());
    EXPECT_TRUE(result.no_extractor);
    EXPECT_EQ(result.failed, 3);
    EXPECT_EQ(result.failed_windows, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(engine_->_last_extract_failed.load(), 3);
  }
  {
    StderrCapture err;
    const auto result = engine_->_extract_transcript("user: one short turn");
    EXPECT_EQ(err.take(), "");
    EXPECT_TRUE(result.no_extractor);
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(result.windows, 1);
    EXPECT_EQ(result.failed_windows, std::vector<int64_t>{1});
  }
  EXPECT_TRUE(chats().empty());
}

TEST_F(EngineExtraction, ARefusedStartCountsEveryWindow) {
  machine_->refuse("extractor skipped: needs ~9.9 GB free (model + headroom)", 10);
  StderrCapture err;
  const auto result = engine_->_extract_transcript(three_windows("a ", "b ", "c "));
  const std::string out = err.take();
  EXPECT_NE(out.find("extraction skipped"), std::string::npos) << out;
  EXPECT_EQ(result.failed, 3);
  EXPECT_EQ(machine_->spawns.load(), 0);
}

TEST_F(EngineExtraction, BadBytesInTheTextCostNothingButThemselves) {
  script({{"default", facts({"Survives a stray byte."})}});
  const std::string text = "user: caf\xC3 au lait\nassistant: noted";
  const auto result = engine_->_extract_transcript(text);
  EXPECT_EQ(texts_of(result.candidates), std::vector<std::string>{"Survives a stray byte."});
  ASSERT_EQ(sent_pieces().size(), 1u);
  EXPECT_EQ(sent_pieces()[0], "user: caf\uFFFD au lait\nassistant: noted");
}

// An extractor at an external URL that records how many completions ran at once. Each one waits
// until `want` are in flight (or a few seconds pass) and then a moment more, so the peak it sees
// is the pool's size rather than an accident of timing.
class PeakServer {
 public:
  explicit PeakServer(int want) : want_(want) {
    server_.Post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::unique_lock lock(mu_);
        peak_ = std::max(peak_, ++inflight_);
        if (inflight_ >= want_) reached_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, 3s, [this] { return reached_; });
      }
      std::this_thread::sleep_for(50ms);
      {
        std::lock_guard lock(mu_);
        --inflight_;
      }
      res.set_content(R"({"choices": [{"message": {"content": "[]"}}]})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~PeakServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  const int want_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;  // guards the counts below
  std::condition_variable cv_;
  int inflight_ = 0, peak_ = 0;
  bool reached_ = false;
};

TEST_F(EngineExtraction, ThePoolIsSizedByThePowerLevelOfTheKindOfWork) {
  power("memory-power", "fast");
  power("memory-backfill-power", "quiet");
  std::string six;
  for (int i = 0; i < 6; ++i) six += padded(i == 0 ? "" : "\n", 3000);
  {
    PeakServer server(4);
    env_.set("TALVOREEN_LLM_URL", server.base());
    EXPECT_EQ(engine_->_extract_transcript(six).failed, 0);
    EXPECT_EQ(server.peak(), 4);
  }
  {
    PeakServer server(1);
    env_.set("TALVOREEN_LLM_URL", server.base());
    engine_->_extract_power_kind = PowerKind::backfill;
    EXPECT_EQ(engine_->_extract_transcript(six).failed, 0);
    EXPECT_EQ(server.peak(), 1);
  }
  EXPECT_EQ(engine_->_llm_inflight.load(), 0);
}

TEST_F(EngineExtraction, ConcurrentExtractionsEachGetTheirOwnCount) {
  rules({{{"match", "QQBROKEN"}, {"status", 500}}, {{"match", "QQHEALTHY"}, {"reply", facts({"Healthy fact."})}}});
  ASSERT_TRUE(engine_->_extractor_url(true));  // one server for both callers
  const std::string broken = three_windows("QQBROKEN ", "QQBROKEN ", "QQBROKEN ");
  const std::string healthy = three_windows("QQHEALTHY ", "QQHEALTHY ", "QQHEALTHY ");
  StderrCapture err;
  for (int round = 0; round < 3; ++round) {
    MemoryEngine::Extraction a, b;
    std::thread live([&] { a = engine_->_extract_transcript(healthy); });
    std::thread backfill([&] { b = engine_->_extract_transcript(broken); });
    live.join();
    backfill.join();
    EXPECT_EQ(a.failed, 0);
    EXPECT_EQ(texts_of(a.candidates), std::vector<std::string>{"Healthy fact."});
    EXPECT_EQ(b.failed, 3);
    EXPECT_TRUE(b.candidates.empty());
    const int64_t latest = engine_->_last_extract_failed.load();
    EXPECT_TRUE(latest == 0 || latest == 3) << latest;
  }
  EXPECT_EQ(engine_->_llm_inflight.load(), 0);
}

// An extractor at an external URL whose context holds a transcript part of at most `limit`
// characters: a longer one is refused as a real server refuses a prompt over its slot's context,
// and any other is answered with one fact for each marker ("QQ" and capitals) it holds.
class RefusingExtractor {
 public:
  explicit RefusingExtractor(size_t limit)
      : limit_(limit), server_([this](const talvoreen::testing::Seen& r) { return answer(r); }) {}
  std::string base() const { return server_.base(); }
  // The transcript part of every completion prompt, in arrival order.
  std::vector<std::string> pieces() const {
    std::vector<std::string> out;
    for (const auto& r : server_.seen())
      if (r.path == "/v1/chat/completions") out.push_back(piece_of(r));
    return out;
  }

 private:
  static std::string piece_of(const talvoreen::testing::Seen& r) {
    const std::string prompt = (*json::parse(r.body))["messages"][0]["content"].get<std::string>();
    return prompt.substr(prompt.find("\n\nTRANSCRIPT:\n") + 14);
  }
  talvoreen::testing::Answer answer(const talvoreen::testing::Seen& r) const {
    if (r.path != "/v1/chat/completions") return {200, R"({"status": "ok"})"};
    const std::string piece = piece_of(r);
    if (text::length(piece) > limit_) {
      const Json error = {{"code", 400},
                          {"message", "request (" + std::to_string(3 * text::length(piece)) +
                                          " tokens) exceeds the available context size (5120 tokens)"},
                          {"type", "exceed_context_size_error"}};
      return {400, json::render({{"error", error}})};
    }
    static const Regex marker(R"(QQ[A-Z]+)");
    std::vector<std::string> found;
    for (const auto& m : marker.finditer(piece)) found.push_back("The window held " + std::string(m.str()) + ".");
    const Json content = {{"choices", {{{"message", {{"content", facts(found)}}}}}}};
    return {200, json::render(content)};
  }

  const size_t limit_;
  talvoreen::testing::AnsweringServer server_;
};

// `n` rare ideographs in lines of 100, after `head`.
std::string ideograph_lines(const std::string& head, size_t n) {
  std::string out = head;
  for (size_t i = 0; i < n; ++i) {
    out += i % 2 == 0 ? "\u9f98" : "\u9750";
    if (i % 100 == 99) out += "\n";
  }
  return out;
}

// A window the extractor refuses as too large is never asked again as it is: it is cut as the
// transcript is cut into windows, at half its size, and the facts of every piece come back.
TEST_F(EngineExtraction, AWindowTooLargeForTheExtractorIsCutSmaller) {
  struct Case {
    std::string name;
    std::string transcript;
    size_t limit;
    std::vector<std::string> facts;
  };
  const std::vector<Case> cases = {
      {"3,000 rare ideographs in one window",
       ideograph_lines("QQFIRST ", 1500) + ideograph_lines("QQSECOND ", 1500), 2000,
       {"The window held QQFIRST.", "The window held QQSECOND."}},
      {"the middle one of three windows",
       padded("QQONE ", 3000) + ideograph_lines("\nQQTWO ", 1700) + ideograph_lines("QQTHREE ", 1700) +
           padded("\nQQFOUR ", 500),
       3200,
       {"The window held QQONE.", "The window held QQTWO.", "The window held QQTHREE.",
        "The window held QQFOUR."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefusingExtractor extractor(c.limit);
    env_.set("TALVOREEN_LLM_URL", extractor.base());
    const auto windows = MemoryEngine::_extract_windows(c.transcript);
    StderrCapture err;
    const auto result = engine_->_extract_transcript(c.transcript);
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(texts_of(result.candidates), c.facts);
    EXPECT_EQ(result.failed, 0);
    EXPECT_TRUE(result.too_large_windows.empty());
    const auto pieces = extractor.pieces();
    EXPECT_EQ(std::set<std::string>(pieces.begin(), pieces.end()).size(), pieces.size())
        << "a piece was sent twice unchanged";
    for (const auto& w : windows) EXPECT_EQ(std::count(pieces.begin(), pieces.end(), w), 1);
    EXPECT_GT(pieces.size(), windows.size());
  }
}

// A window still too large once cut three times fails, and the reply and the log say why.
TEST_F(EngineExtraction, AWindowStillTooLargeOnceCutSmallerFailsSayingWhy) {
  RefusingExtractor extractor(100);
  env_.set("TALVOREEN_LLM_URL", extractor.base());
  StderrCapture err;
  const auto result = engine_->_extract_transcript(std::string(3000, 'x'));
  EXPECT_EQ(err.take(),
            kOutcome + "extraction FAILED for 1/1 windows (window 1 too large for the extractor even "
                       "cut smaller: HTTP 400: request (1125 tokens) exceeds the available context "
                       "size (5120 tokens)) (this line at most once a minute)\n");
  EXPECT_TRUE(result.candidates.empty());
  EXPECT_EQ(result.failed, 1);
  EXPECT_EQ(result.failed_windows, std::vector<int64_t>{1});
  EXPECT_EQ(result.too_large_windows, std::vector<int64_t>{1});
  EXPECT_EQ(engine_->_last_extract_failed.load(), 1);
  // The window, its halves, quarters and eighths, each once.
  EXPECT_EQ(extractor.pieces().size(), 1u + 2u + 4u + 8u);
}

}  // namespace
}  // namespace talvoreen::daemon
