// Tolerant reading of extractor answers, the example guard and the extraction domain.
#include "models/llm_templates.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "support/scoped_env.hpp"

namespace talvoreen::llm_templates {
namespace {

using talvoreen::testing::ScopedEnv;

// One answer and both readings of it. An absent raw stands for no answer at all, as distinct from
// an empty one, and failed is kept apart from want because an empty array can come with either
// verdict.
struct ArrayCase {
  const char* name;
  std::optional<std::string> raw;
  std::string want;  // the array as compact JSON
  bool failed;
};

// The span runs from the first "[" to the last "]". That is why "[1] and [2]" fails: taken as one
// piece it is no JSON. An empty array counts as a real answer only at the very start; "Nothing
// new: []" is treated as a failure.
TEST(ParseJsonArray, ReadsTheSpanBetweenTheOuterBracketsAndTellsFailuresApart) {
  // Two cases need a closer look. In the one cut off inside a later object, the last "]" belongs
  // to the inner tags, so the span ends too early to be repaired. In the last case the key repair
  // takes "fix: as a half-quoted key and spoils a sound string.
  const std::vector<ArrayCase> cases = {
      {"null", std::nullopt, "[]", false},
      {"empty", "", "[]", false},
      {"whitespace", " \n\t ", "[]", false},
      {"exact empty array", "[]", "[]", false},
      {"empty array first, prose after", "[] and nothing else", "[]", false},
      {"spaced empty array", "[ ]", "[]", true},
      {"prose then empty array", "Nothing new: []", "[]", true},
      {"plain prose", "NONE", "[]", true},
      {"bare object", R"({"text": "x"})", "[]", true},
      {"prose around an array", "Here you go:\n[1, 2]\nHope it helps", "[1,2]", false},
      {"object wrapping one array", R"({"facts": [{"text": "a"}]})", R"([{"text":"a"}])", false},
      {"two arrays", "[1] and [2]", "[]", true},
      {"bracket in the prose before", "[task] done: [1]", "[]", true},
      {"trailing comma in array", R"([{"text": "a"},])", R"([{"text":"a"}])", false},
      {"trailing comma in object", "[{\"text\": \"a\",\n }]", R"([{"text":"a"}])", false},
      {"half-quoted key", R"([{"text: "a"}])", R"([{"text":"a"}])", false},
      {"half-quoted key with space", R"([{"text  : "a", "op": 1}])", R"([{"text":"a","op":1}])",
       false},
      {"unquoted key", R"([{text: "a"}])", "[]", true},
      {"single quotes", R"([{'text': 'a'}])", "[]", true},
      {"cut off before any closing bracket", R"([{"text": "a"}, {"text": "b)", "[]", true},
      {"cut off inside a later object", R"([{"tags": ["x"]}, {"text": "b)", "[]", true},
      {"raw line break in a string", "[\"a\nb\"]", "[]", true},
      {"value spoiled by the key repair", R"(["fix: the build",])", "[]", true},
  };
  for (const ArrayCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Output is named in one branch so that nullopt converts to the same type; an absent answer
    // thus stays absent and does not become an empty string.
    const Output raw = c.raw ? Output(*c.raw) : std::nullopt;
    const std::vector<Json> got = parse_json_array(raw);
    // The expected text is parsed and printed again, so both sides have the same formatting and
    // only content can differ.
    EXPECT_EQ(Json(got).dump(), Json::parse(c.want).dump());
    EXPECT_EQ(parse_failed(raw), c.failed);
  }
}

TEST(ParseJsonArray, NestingBeyondTheReadersLimitIsAFailureNotACrash) {
  // The brackets balance, so the text is well-formed and depth alone makes it fail.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_TRUE(parse_json_array(deep).empty());
  EXPECT_TRUE(parse_failed(deep));
}

TEST(RepairJsonArray, TriesEachVariantInOrder) {
  EXPECT_EQ(_repair_json_array(R"([{"a": 1},])")->dump(), R"([{"a":1}])");
  // An array that was never closed gets its bracket.
  EXPECT_EQ(_repair_json_array(R"([{"a": 1})")->dump(), R"([{"a":1}])");
  // Needs two repairs at once: the trailing comma goes and the missing bracket is added.
  EXPECT_EQ(_repair_json_array(R"([1, 2,)")->dump(), "[1,2]");
  // Valid JSON, but an object: the repair returns arrays or nothing.
  EXPECT_FALSE(_repair_json_array(R"({"a": 1})").has_value());
  EXPECT_FALSE(_repair_json_array("not json").has_value());
}

TEST(ParseCandidates, KeepsObjectsWithANonBlankTextInOrder) {
  // Of thirteen elements three remain. Null, false, 0 and an empty array count as a missing text
  // and are passed over without an error. The \n inside the blank text is a JSON escape, since
  // this is a raw literal, so the array itself is valid.
  const std::string raw = R"(Facts:
[{"text": "first", "type": "semantic"}, "a string", 3, ["x"], {"type": "semantic"},
 {"text": null}, {"text": "  \n"}, {"text": ""}, {"text": false}, {"text": 0}, {"text": []},
 {"text": " second ", "tags": ["t"]}, {"text": "first", "type": "semantic"}])";
  const std::vector<Json> got = parse_candidates(raw);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].dump(), R"({"text":"first","type":"semantic"})");
  EXPECT_EQ(got[1]["text"], " second ");  // not trimmed
  EXPECT_EQ(got[2], got[0]);               // duplicates stay
  EXPECT_TRUE(parse_candidates(std::nullopt).empty());
}

TEST(ParseCandidates, ATextThatIsNoStringIsAnError) {
  // The non-empty counterparts of the values skipped above: 0 is passed over, but 5 throws, and
  // the call then returns no candidates.
  for (const char* raw : {R"([{"text": 5}])", R"([{"text": true}])", R"([{"text": ["a"]}])",
                          R"([{"text": {"a": 1}}])"}) {
    SCOPED_TRACE(raw);
    EXPECT_THROW(parse_candidates(raw), TypeError);
  }
}

TEST(ContentTokens, DropsStopwordsAndShortWordsButKeepsNumbers) {
  EXPECT_EQ(_content_tokens("The ferry ride takes 30 minutes."),
            (std::set<std::string>{"30", "ferry", "minutes", "ride"}));
  // Only ASCII letters and digits form tokens: "café" ends before its last letter, and "Ærø"
  // leaves a lone "r", which is too short. The single digit 7 stays, because the minimum length
  // holds for words only.
  EXPECT_EQ(_content_tokens("It is 7 of us, Ærø café"), (std::set<std::string>{"7", "caf"}));
  EXPECT_TRUE(_content_tokens(std::nullopt).empty());
}

TEST(ExampleLike, FlagsCopiesPlaceholdersAndCloseOverlaps) {
  struct Case {
    const char* text;
    bool want;
  };
  // Three checks can flag a text: equality with an example once case and punctuation are set
  // aside, a placeholder letter before certain units, and the share of common tokens. For the
  // share, 3 of 4 is enough and 2 of 4 is not. Texts that leave no tokens, such as the empty one,
  // are not flagged.
  const std::vector<Case> cases = {
      {"the ferry ride takes 30 minutes", true},                 // an example, case aside
      {"THE FERRY-RIDE takes 30 minutes!!", true},
      {"Our deploy takes N minutes", true},                      // placeholder
      {"It costs x dollars", true},
      {"Wait n days", true},
      {"Wait n weeks", false},                                   // not a placeholder unit
      {"Runs for x seconds", false},
      {"The darvex sync takes 45 minutes.", true},               // 3 of 4 shared
      {"Ferry ride", true},                                      // 2 of 2
      {"The nightly build uses the ccache tool.", false},        // at most 2 of 4
      {"Use pytest.", false},
      {"Is it ok?", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(_example_like(c.text), c.want);
  }
  EXPECT_FALSE(_example_like(std::nullopt));
}

TEST(ExampleTexts, TheGivenFactsAndOneOfOurOwnEachWithEnoughTokens) {
  // The number is fixed, so adding or removing an example means changing the counts in this test
  // too.
  ASSERT_EQ(_EXAMPLE_TEXTS.size(), 11u);
  EXPECT_EQ(_EXAMPLE_TEXTS[1],
            "Do not use the flumewire scheduler for nightly syncs \u2014 deadlocks under load.");
  EXPECT_EQ(_EXAMPLE_TEXTS[5],
            "Do not suggest ice climbing this month \u2014 recovering from a wrist injury at "
            "Mount Quorra.");
  const std::string third(_EXAMPLE_TEXTS[2]);
  EXPECT_NE(third.find("kestrel backend"), std::string::npos);
  EXPECT_NE(third.find("VPS"), std::string::npos);
  ASSERT_EQ(_EXAMPLE_TOKENS().size(), 11u);
  // Index i means the same example in both lists, so their order must stay the same.
  for (size_t i = 0; i < _EXAMPLE_TOKENS().size(); ++i) {
    SCOPED_TRACE(_EXAMPLE_TEXTS[i]);
    EXPECT_GE(_EXAMPLE_TOKENS()[i].size(), 4u);
    EXPECT_TRUE(_example_like(_EXAMPLE_TEXTS[i]));
  }
  // These three sit exactly on the minimum of four; rewording one so that it loses a content word
  // would fail the check above.
  for (size_t i : {8u, 9u, 10u}) EXPECT_EQ(_EXAMPLE_TOKENS()[i].size(), 4u);
  EXPECT_EQ(_EXAMPLE_NORMS().size(), 11u);
}

TEST(CaptureDomain, OnlyTheWordConversationalSelectsIt) {
  struct Case {
    std::optional<std::string> value;
    const char* want;
  };
  // Case and outer spaces are ignored, but neither a prefix such as "conv" nor the longer
  // "conversation" is accepted; anything else means "dev".
  const std::vector<Case> cases = {
      {" Conversational ", "conversational"}, {"CONVERSATIONAL", "conversational"},
      {std::nullopt, "dev"}, {"", "dev"}, {"dev", "dev"}, {"conv", "dev"},
      {"conversation", "dev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Lives for one pass of the loop, so no case sees the value of the one before; an absent value
    // stands for an unset variable, which is tested apart from an empty one.
    ScopedEnv env("TALVOREEN_EXTRACT_DOMAIN", c.value);
    EXPECT_EQ(_capture_domain(), c.want);
  }
}

}  // namespace
}  // namespace talvoreen::llm_templates
