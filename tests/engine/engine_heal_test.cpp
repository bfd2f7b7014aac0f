// Repair of windows whose extractor reply does not parse: halves, quarters and a last, larger try,
// against the stand-in extractor with scripted replies.
#include "engine/engine_extraction_support.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;

// Holds no JSON at all, so every reply made of it fails to parse, whatever the token limit.
const std::string kGarbled = "Here is what I found: the parser was fixed (no JSON, sorry)";

class EngineHeal : public ExtractionTest {
 protected:
  // Reads the limit of each request in the order sent. In these tests 1600 marks an ordinary try
  // and 3072 a last try, so the list shows which path the repair took.
  std::vector<int64_t> token_limits() {
    std::vector<int64_t> out;
    for (const Json& c : chats()) out.push_back(c["max_tokens"].get<int64_t>());
    return out;
  }
  // Repairs `w` with a running extractor, as extraction does after its pool.
  std::vector<std::string> heal(const std::string& w, int depth) {
    // _heal does not start an extractor itself, so one must be up first or the result is empty
    // without a request.
    warm();
    return engine_->_heal("PROMPT", w, depth);
  }
};

TEST_F(EngineHeal, FailingHalvesAreSplitOnceMoreAndKeepTheirTextOrder) {
  // First half: quarters QQA (parses) and QQB (parses on its last try); second half: QQC.
  const std::string q1 = padded("QQA ", 301), q2 = padded("QQB ", 301), h2 = padded("QQC ", 602);
  const std::string window = q1 + q2 + h2;
  // Rules with two tags stand before those with one: the whole window also contains QQA, and would
  // otherwise get that quarter's good reply. The rule with "times" 1 garbles only the first try of
  // QQB, and the next rule answers its last try.
  rules({{{"match", "QQA[\\s\\S]*QQC"}, {"reply", kGarbled}},
         {{"match", "QQA[\\s\\S]*QQB"}, {"reply", kGarbled}},
         {{"match", "QQA"}, {"reply", facts({"Quarter one fact."})}},
         {{"match", "QQB"}, {"times", 1}, {"reply", kGarbled}},
         {{"match", "QQB"}, {"reply", facts({"Quarter two fact."})}},
         {{"match", "QQC"}, {"reply", facts({"Half two fact."})}}});
  warm();
  StderrCapture err;
  const auto result = engine_->_extract_transcript(window);
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(texts_of(result.candidates),
            (std::vector<std::string>{"Quarter one fact.", "Quarter two fact.", "Half two fact."}));
  EXPECT_EQ(result.failed, 0);
  // The window is tried twice before it is halved. Its first half has 602 characters, over 500, so
  // it is split into two quarters of 301; the second half parses at once and stays whole.
  EXPECT_EQ(sent_pieces(), (std::vector<std::string>{window, window, q1 + q2, q1, q2, q2, h2}));
  EXPECT_EQ(token_limits(), (std::vector<int64_t>{1600, 1600, 1600, 1600, 1600, 3072, 1600}));
}

TEST_F(EngineHeal, AReplyCutAtTheTokenLimitIsWholeOnTheLastTry) {
  // About 1,800 tokens: cut (and unreadable) at 1,600, whole at 3,072.
  std::string long_fact = "The release checklist covers";
  while (long_fact.size() < 5400) long_fact += " migrations, dashboards, rollbacks and alerts";
  script({{"default", facts({long_fact + ".", "Releases go out on Tuesdays."})}});
  warm();
  StderrCapture err;
  const auto result = engine_->_extract_transcript(padded("user: how do we release? ", 900));
  EXPECT_EQ(err.take(), "");
  // Both halves get the same two facts, yet each fact comes out once, so repeats across halves are
  // dropped.
  EXPECT_EQ(texts_of(result.candidates),
            (std::vector<std::string>{long_fact + ".", "Releases go out on Tuesdays."}));
  // Two tries of the window, then 1600 and 3072 for each half: at 450 characters a half is too
  // short to split and goes straight to its last try.
  EXPECT_EQ(token_limits(), (std::vector<int64_t>{1600, 1600, 1600, 3072, 1600, 3072}));
}

TEST_F(EngineHeal, ARepairThatFindsNothingLeavesTheWindowEmptyButNotFailed) {
  script({{"default", kGarbled}});
  // A leftover count, so that the zero checked below must have been written by this call.
  engine_->_last_extract_failed = 4;
  warm();
  StderrCapture err;
  const auto result = engine_->_extract_transcript(padded("user: anything ", 900));
  EXPECT_EQ(err.take(), "talvoreen-memory: extractor output unparseable for 1/1 windows even "
                        "after halving (kept as empty)\n");
  EXPECT_TRUE(result.candidates.empty());
  EXPECT_EQ(result.failed, 0);
  EXPECT_EQ(engine_->_last_extract_failed.load(), 0);
  EXPECT_EQ(chats().size(), 6u);  // two for the window, a try and a last try per half
}

TEST_F(EngineHeal, AHalfWithoutAReplyIsGivenUpAtOnce) {
  const std::string h1 = padded("QQDOWN ", 700), h2 = padded("QQFINE ", 700);
  // At 700 characters this half is long enough to be split, so the lack of further requests comes
  // from the missing reply and not from its length.
  rules({{{"match", "QQDOWN[\\s\\S]*QQFINE"}, {"reply", kGarbled}},
         {{"match", "QQDOWN"}, {"status", 503}},
         {{"match", "QQFINE"}, {"reply", facts({"The fine half speaks."})}}});
  const auto result = engine_->_extract_transcript(h1 + h2);
  EXPECT_EQ(texts_of(result.candidates), std::vector<std::string>{"The fine half speaks."});
  // The window twice, then each half once: the silent one is neither split nor tried again.
  EXPECT_EQ(sent_pieces(), (std::vector<std::string>{h1 + h2, h1 + h2, h1, h2}));
}

TEST_F(EngineHeal, SplitsOnlyPiecesLongerThan500WhileTheDepthAllows) {
  script({{"default", kGarbled}});
  struct Case {
    std::string name;
    size_t chars;
    int depth;
    std::vector<int64_t> limits;
  };
  // With 1002 characters each half has 501: one ordinary try, then two quarters with two tries
  // each, so five calls a half.
  const std::vector<Case> cases = {
      {"halves of 500: last tries", 1000, 2, {1600, 3072, 1600, 3072}},
      {"halves of 501: quarters, ten calls in all", 1002, 2,
       {1600, 1600, 3072, 1600, 3072, 1600, 1600, 3072, 1600, 3072}},
      {"depth 1: straight to the last try", 1002, 1, {1600, 3072, 1600, 3072}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log of requests grows over all cases, so only those after this count belong to the
    // current one.
    const size_t before = chats().size();
    EXPECT_TRUE(heal(padded("x", c.chars), c.depth).empty());
    const auto all = token_limits();
    EXPECT_EQ(std::vector<int64_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              c.limits);
  }
}

TEST_F(EngineHeal, OneCharacterStillSendsItsEmptySecondHalf) {
  script({{"default", facts({"From a single character."})}});
  // The raw reply texts come back one per piece, and equal ones are not merged at this level.
  EXPECT_EQ(heal("x", 2), (std::vector<std::string>{facts({"From a single character."}),
                                                    facts({"From a single character."})}));
  EXPECT_EQ(sent_pieces(), (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(prompt_of(chats().at(1)), "PROMPT\n\nTRANSCRIPT:\n");
}

TEST_F(EngineHeal, NeverStartsAnExtractor) {
  // Calls the engine directly, since the helper would start the extractor first. Length and depth
  // would allow ten calls, so the empty log is due to the extractor not running.
  EXPECT_TRUE(engine_->_heal("PROMPT", padded("x", 1002), 2).empty());
  EXPECT_EQ(machine_->spawns.load(), 0);
  EXPECT_TRUE(chats().empty());
}

}  // namespace
}  // namespace talvoreen::daemon
