// The fast reading of JSON lines reads every line exactly as our strict reader does, and the fast
// walk over transcript lines gives the events the strict walk gives.
#include <random>

#include "journal/event_journal_json.hpp"
#include "journal/event_journal_test_support.hpp"

namespace talvoreen::event_journal::testing {
namespace {

// Same value, same types (1 is not 1.0), same member order.
bool same(const Json& a, const Json& b) {
  // The library's == converts between number types, so 1 == 1.0 holds there. Comparing the types
  // first makes that a difference.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both maps are walked in step, so the same members in another order count as different. The
    // sizes are equal by now, which keeps bi from running past its end.
    auto bi = b.items().begin();
    for (const auto& [key, value] : a.items()) {
      if (key != bi.key() || !same(value, bi.value())) return false;
      ++bi;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  // NaN is unequal to itself, so == would reject two readings that agree, and == takes -0.0 for
  // 0.0, which would hide a lost sign.
  if (a.is_number_float()) return json::render(a) == json::render(b);  // NaN, -0.0
  return a == b;
}

// What the fast reader makes of `line`, against json::parse of the same (lossily decoded) text.
::testing::AssertionResult reads_alike(const std::string& line) {
  // Both readers get the text after bad bytes were replaced, so a difference comes from the
  // parsing and not from the decoding.
  const detail::PaddedText text = detail::PaddedText::copy_of(line);
  detail::JsonLines lines;
  const std::optional<Json> fast = lines.parse(text.text());
  const std::optional<Json> strict = json::parse(text.text());
  // A refusal is a result too: either both readers refuse the line or both give the same value.
  if (fast.has_value() != strict.has_value() || (fast && !same(*fast, *strict))) {
    return ::testing::AssertionFailure()
           << "line " << ::testing::PrintToString(line) << ": fast "
           << (fast ? fast->dump() : "refused") << ", strict " << (strict ? strict->dump() : "refused");
  }
  return ::testing::AssertionSuccess();
}

// nested(3) gives "[[[]]]". The depth becomes an unsigned length, so it must not be negative.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonLines, ReadEveryLineAsTheStrictReader) {
  // No expected values are listed, because the strict reader supplies them. Malformed lines belong
  // here as much as good ones, since accepting a line the strict reader refuses is also a failure.
  const std::vector<std::string> cases = {
      R"({"a": 1, "b": [true, false, null], "c": {"d": "e"}})",
      R"({"k": 1, "k": 2, "j": 3, "k": 4})",  // a repeated key keeps its first place, last value
      R"({"n": NaN, "i": Infinity, "m": -Infinity})",
      R"({"big": 18446744073709551615, "huge": 123456789012345678901234, "neg": -9223372036854775808})",
      R"({"z": -0, "zf": -0.0, "tiny": 5e-324, "under": 1e-400, "over": 1e400, "e": 1E5})",
      R"({"lone": "\ud800"})", R"({"low": "\udc00x"})", R"({"pair": "\ud83d\ude00"})",
      R"({"esc": "\" \\ \/ \b \f \n \r \t \u0000 \u00e9"})",
      "{\"raw\": \"tab\there\"}", "{\"del\": \"\x7f\"}",
      "\xEF\xBB\xBF{\"bom\": 1}", "  {\"pad\": 1}  \r", "{\"a\": 1} x", "[1, 2,]", "{\"a\" 1}",
      "{\"bad\": \"\xC3\x28\"}", "{\"cut\": \"\xE2\x82\"}", "", "   ", "null", "\"text\"", "01",
      "{\"a\": 1}{\"b\": 2}", "{\"x\": [1, {\"y\": [2, {\"z\": null}]}]}",
      nested(200), nested(300), nested(512), nested(513), nested(1100),
  };
  for (const std::string& line : cases) EXPECT_TRUE(reads_alike(line));

  // Wide objects take the indexed repeated-key check.
  std::string wide = "{";
  // The 40 members use only 25 key names: k0 to k14 come twice and k15 to k24 once. k0 is first 0
  // and then 25, so the readers must agree on the place and the value of a repeated key in a large
  // object.
  for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i % 25) + "\": " + std::to_string(i) + ", ";
  wide += "\"end\": 0}";
  EXPECT_TRUE(reads_alike(wide));
}

TEST(JsonLines, MutatedLinesReadAlike) {
  const std::vector<std::string> seeds = {
      R"({"ev": "file_edit", "at": "2025-03-01T12:00:00", "tool": "Edit", "ok": null, "tid": "t1", "path": "./a.py", "old": "x = 1", "new": "y é → 2"})",
      R"({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": "t1", "is_error": false, "content": "ok\n"}]}})",
      R"({"a": [1, -2.5e3, 3E-2, true, false, null, "s\"\\\u00e9"], "b": {"c": {}}, "d": []})",
  };
  // Structural characters, pieces of numbers and literals, control bytes and UTF-8 sequences. One
  // byte is drawn at a time, so a multi-byte character usually arrives broken and goes through the
  // replacement of bad bytes as well.
  const std::string alphabet = "{}[]\":,\\ -+.0123456789eEuNInfaltr\t\n\x01\x7f\xC3\xA9\xE2\x82\xAC\xED\xA0\x80";
  // The fixed seed, and plain remainders instead of library distributions, give the same mutations
  // on each run, so a reported mutation number can be reproduced.
  std::mt19937 rng(4242);
  for (int i = 0; i < 4000; ++i) {
    std::string line = seeds[rng() % seeds.size()];
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      // The position may equal the size, which lets an insertion append. Erasing and replacing
      // need an existing byte and do nothing there, which also keeps them valid on an empty line.
      const size_t at = rng() % (line.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: line.insert(at, 1, c); break;
        case 1: if (at < line.size()) line.erase(at, 1); break;
        default: if (at < line.size()) line[at] = c; break;
      }
    }
    ASSERT_TRUE(reads_alike(line)) << "mutation " << i;
  }
}

TEST(JsonLines, PaddedTextReplacesBadBytesAndGivesItsBufferBack) {
  // The literals are split before "b" because b is a hex digit and would otherwise be read as part
  // of the escape. The single bad byte becomes the three bytes of U+FFFD.
  detail::PaddedText bad = detail::PaddedText::copy_of("a\xFF" "b");
  EXPECT_EQ(bad.text(), "a\xEF\xBF\xBD" "b");
  std::string buf = "plain";
  // The string gets far more capacity than its five characters need. Whatever is done with that
  // room, text() and release() must show only the five.
  buf.reserve(200);
  detail::PaddedText good(std::move(buf));
  EXPECT_EQ(good.text(), "plain");
  EXPECT_EQ(std::move(good).release(), "plain");
}

// Transcript lines whose shape the fast walk leaves to the strict one, or must judge as it does.
TEST(FastWalk, GivesTheEventsOfTheStrictWalk) {
  // Builds one assistant line with a single tool call. Both arguments are spliced in behind an
  // existing member, so each is either empty or starts with a comma.
  const auto call = [](const std::string& extra_line_fields, const std::string& block_fields) {
    return "{\"type\": \"assistant\"" + extra_line_fields +
           ", \"message\": {\"content\": [{\"type\": \"tool_use\"" + block_fields + "}]}}\n";
  };
  const std::string input = ", \"input\": {\"command\": \"make\"}";
  struct Case {
    std::string name, text;
    std::vector<std::string> want;  // "tid|at|tool|ok|cmd" per event
  };
  // Ids and timestamps that are not strings are stored as text: true becomes "True" and [1]
  // becomes "[1]". The timestamp 5 loses the event, while 0 counts as no timestamp and leaves an
  // empty one. For is_error, 0.0 means success and the non-empty list [0] means failure. In the
  // broken result line the second "content" wins, so its result still reaches call "a".
  const std::vector<Case> cases = {
      {"plain", call(", \"timestamp\": \"2025-01-01T00:00:00Z\"", ", \"id\": \"a\", \"name\": \"Bash\"" + input),
       {"a|2025-01-01T00:00:00|Bash|null|make"}},
      {"numeric id", call("", ", \"id\": 42, \"name\": \"Bash\"" + input), {"42||Bash|null|make"}},
      {"float id", call("", ", \"id\": 1.5, \"name\": \"Bash\"" + input), {"1.5||Bash|null|make"}},
      {"true id", call("", ", \"id\": true, \"name\": \"Bash\"" + input), {"True||Bash|null|make"}},
      {"list timestamp", call(", \"timestamp\": [1]", ", \"id\": \"a\", \"name\": \"Bash\"" + input), {"a|[1]|Bash|null|make"}},
      {"true timestamp", call(", \"timestamp\": true", ", \"id\": \"a\", \"name\": \"Bash\"" + input), {"a|True|Bash|null|make"}},
      {"number timestamp", call(", \"timestamp\": 5", ", \"id\": \"a\", \"name\": \"Bash\"" + input), {}},
      {"zero timestamp", call(", \"timestamp\": 0", ", \"id\": \"a\", \"name\": \"Bash\"" + input), {"a||Bash|null|make"}},
      {"numeric name", call("", ", \"id\": \"a\", \"name\": 5" + input), {}},
      {"empty name", call("", ", \"id\": \"a\", \"name\": \"\"" + input), {"a||?|null|"}},
      {"repeated keys", "{\"type\": \"user\", \"type\": \"assistant\", \"message\": {\"content\": [{\"type\": \"tool_use\", \"id\": \"x\", \"id\": \"b\", \"name\": \"Bash\", \"input\": {\"command\": \"one\", \"command\": \"two\"}}]}}\n",
       {"b||Bash|null|two"}},
      {"NaN in input", call("", ", \"id\": \"a\", \"name\": \"Bash\", \"input\": {\"command\": NaN}"), {"a||Bash|null|nan"}},
      {"non-breaking space around", "\xC2\xA0" + call("", ", \"id\": \"a\", \"name\": \"Bash\"" + input), {"a||Bash|null|make"}},
      {"byte-order mark", "\xEF\xBB\xBF" + call("", ", \"id\": \"a\", \"name\": \"Bash\"" + input), {}},
      {"message not a map", "{\"type\": \"assistant\", \"message\": [1]}\n", {}},
      {"content true", "{\"type\": \"assistant\", \"message\": {\"content\": true}}\n", {}},
      {"results of several shapes",
       call("", ", \"id\": \"a\", \"name\": \"Bash\"" + input) + call("", ", \"id\": 7, \"name\": \"Bash\"" + input) +
           "{\"type\": \"user\", \"message\": {\"content\": [{\"type\": \"tool_result\", \"tool_use_id\": \"a\", \"is_error\": 0.0}, "
           "{\"type\": \"tool_result\", \"tool_use_id\": 7, \"is_error\": [0]}]}}\n",
       {"a||Bash|true|make", "7||Bash|false|make"}},
      {"result line of a broken shape",
       call("", ", \"id\": \"a\", \"name\": \"Bash\"" + input) +
           "{\"type\": \"user\", \"message\": {\"content\": 1, \"content\": [{\"type\": \"tool_result\", \"tool_use_id\": \"a\"}]}}\n" +
           "{\"type\": \"user\", \"message\": 3}\n",
       {"a||Bash|true|make"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // get<std::string>() throws on any other type, so this also checks that tid, at, tool and cmd
    // were stored as strings.
    for (const Json& e : parse_events(c.text, true)) {
      got.push_back(e["tid"].get<std::string>() + "|" + e["at"].get<std::string>() + "|" +
                    e["tool"].get<std::string>() + "|" + e["ok"].dump() + "|" +
                    (e.contains("cmd") ? e["cmd"].get<std::string>() : ""));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace talvoreen::event_journal::testing
