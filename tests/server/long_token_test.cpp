// Requests whose text is one token of almost the whole request line, with no spaces, against the
// real daemon: each gets its answer. Patterns that were tried at every character of such a token,
// and searches repeated for each of its words, once held a core for minutes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "server/daemon_process.hpp"
#include "support/standin_model.hpp"

namespace talvoreen::daemon::test_support {
namespace {

constexpr size_t kTokenBytes = 3'900'000;  // the request line holds 4,000,000 bytes at most
// A few seconds in a plain build; a race-detector build on a loaded machine has taken past two
// minutes for one request, which is slowness, not a hang.
constexpr double kTokenReplyWait = 300.0;

struct TokenShape {
  const char* name;
  std::string (*make)();
};

std::string repeated(std::string_view unit) {
  std::string s;
  s.reserve(kTokenBytes + unit.size());
  while (s.size() < kTokenBytes) s += unit;
  s.resize(kTokenBytes);
  return s;
}

const TokenShape kShapes[] = {
    // Names joined by dots, as file names are: the file-name patterns looked at every start.
    {"DottedNames", [] { return repeated("ab."); }},
    // One letter: the query's file-name pattern backtracked over the whole run at every start.
    {"OneLetter", [] { return std::string(kTokenBytes, 'a'); }},
    // An encoded blob: many distinct words, each once searched for through every stored text.
    {"EncodedBlob", [] {
       static constexpr char kAlphabet[] =
           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
       std::mt19937 rng(5);
       std::string s(kTokenBytes, 'A');
       for (char& c : s) c = kAlphabet[rng() % 64];
       return s;
     }},
};

class LongToken : public ProjectDaemonTest, public ::testing::WithParamInterface<TokenShape> {};

TEST_P(LongToken, EachOperationAnswers) {
  write_project_log(root_, 0, 200);
  process::EnvOverrides env = with_models();
  ASSERT_TRUE(talvoreen::testing::write_standin_model(tmp_.path("reader.gguf")));
  env.emplace_back("TALVOREEN_READER_GGUF", tmp_.path("reader.gguf"));
  auto d = start_answering(env);
  ASSERT_FALSE(HasFailure());

  const std::string token = GetParam().make();
  struct Case {
    const char* what;
    Json request;
    const char* answer_key;  // what a successful reply holds; null: any reply will do
  };
  // Each fact differs from the others by its first letter, so that none is a duplicate.
  const std::vector<Case> cases = {
      {"remember text", {{"op", "remember"}, {"text", "b" + token}}, "ok"},
      {"remember why", {{"op", "remember"}, {"text", "The build uses ninja."}, {"why", "c" + token}}, "ok"},
      {"recall", {{"op", "retrieve"}, {"query", "d" + token}}, "block"},
      {"deep_recall", {{"op", "deep_recall"}, {"query", "e" + token}}, "block"},
      {"remember_batch", {{"op", "remember"}, {"facts", {{{"text", "f" + token}}}}}, "ok"},
      // The stand-in reader may refuse a prompt this long; the answer is then an error reply.
      {"ask", {{"op", "ask"}, {"question", "g" + token}}, nullptr},
  };
  for (const Case& c : cases) {
    Json req = c.request;
    req["root"] = root_;
    const Json reply = request_within(sock_, req, kTokenReplyWait);
    ASSERT_TRUE(reply.is_object()) << c.what << ": no reply\n" << d->log();
    if (c.answer_key != nullptr) {
      EXPECT_TRUE(reply.contains(c.answer_key) && !reply.contains("error"))
          << c.what << ": " << reply.dump().substr(0, 300);
    }
  }
  EXPECT_TRUE(d->child().running()) << d->log();
}

INSTANTIATE_TEST_SUITE_P(Shapes, LongToken, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talvoreen::daemon::test_support
