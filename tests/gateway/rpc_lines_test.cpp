// The MCP server's input lines: split whatever the pieces they arrive in, and the source text of
// each request's id found without holding the text.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gateway/rpc_lines.hpp"

namespace talvoreen::gateway {
namespace {

using Ids = std::map<size_t, std::optional<std::string>>;

// Feeds the same input in pieces of several sizes and expects the same result each time, since a
// read may end in the middle of a key, an escape or a line. `IdSniffer` follows the JSON structure
// and keeps only the source text of the ids, which `ascii_id` turns into plain ASCII. `LineReader`
// passes whole lines to one handler and, for a line too long to hold, an `IdSniffer` to the other.
// Both need `finish` after the last piece, and `piece` must not be zero or the feeding loops would
// never end.
IdSniffer sniff(std::string_view text, size_t piece) {
  IdSniffer ids;
  for (size_t at = 0; at < text.size(); at += piece) ids.feed(text.substr(at, piece));
  ids.finish();
  return ids;
}

// The map key is the position in a batch, or 0 for a single request. In the batch case the items
// at 1, 2 and 3 have no id of their own, so only 0 and 4 appear. `closed` is true only when one
// object or array is complete with nothing but white space after it.
TEST(IdSniffer, FindsTheIdOfEachRequestWhateverThePieces) {
  struct Case {
    std::string text;
    Ids ids;
    bool closed;
  };
  // The two quotes count towards the bound: `ID_TEXT_MAX` - 2 letters make an id of exactly the
  // allowed length, and one letter more gives an entry without text.
  const std::string longest_id = "\"" + std::string(ID_TEXT_MAX - 2, 'i') + "\"";
  const std::string too_long_id = "\"" + std::string(ID_TEXT_MAX - 1, 'i') + "\"";
  const std::vector<Case> cases = {
      {R"({"id": 1})", {{0, "1"}}, true},
      {" {\t\"method\" : \"x\" ,\r\"id\" :  -1.5e3 }\n", {{0, "-1.5e3"}}, true},
      {R"({"id": "a\"}]{[", "x": 1})", {{0, R"("a\"}]{[")"}}, true},
      {R"({"id": "\ud83d"})", {{0, R"("\ud83d")"}}, true},
      {R"({"params": {"id": 5}, "id": [1, {"id": 2}, "]"]})", {{0, R"([1, {"id": 2}, "]"])"}}, true},
      {R"({"idx": 1, "xid": 2, "\u0069d": 3, "pad": "\"id\": 4"})", {{0, "3"}}, true},
      {R"({"id": 1, "id": null})", {{0, "null"}}, true},
      {R"([{"id": 1}, 2, {"x": {"id": 9}}, [{"id": 8}], {"id": "c"}])", {{0, "1"}, {4, "\"c\""}},
       true},
      {R"({"a": "{\"id\": 4}"})", {}, true},
      {R"({"id": 7)", {{0, "7"}}, false},
      {R"({"id": 7} {})", {{0, "7"}}, false},
      {R"("a text")", {}, false},
      {"{\"id\": " + longest_id + "}", {{0, longest_id}}, true},
      {"{\"id\": " + too_long_id + "}", {{0, std::nullopt}}, true},
  };
  for (const Case& c : cases) {
    // Pieces of one character split every token, pieces of three shift the cuts, and the full size
    // feeds everything at once.
    for (const size_t piece : {size_t{1}, size_t{3}, c.text.size()}) {
      const IdSniffer ids = sniff(c.text, piece);
      EXPECT_EQ(ids.ids(), c.ids) << c.text.substr(0, 80) << " in pieces of " << piece;
      EXPECT_EQ(ids.closed(), c.closed) << c.text.substr(0, 80) << " in pieces of " << piece;
    }
  }
}

// The id is handled as text and not as a number, so thirty digits and `1e999` survive unchanged.
// Existing escapes stay as written, even a lone surrogate. A raw character beyond the 16-bit range
// becomes a surrogate pair, and DEL is escaped too. `NaN` and `Infinity` are refused outside
// strings only.
TEST(AsciiId, KeepsEscapesAndEscapesTheRest) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1e999", "1e999"},
      {R"("\ud83d \/ \u00E9")", R"("\ud83d \/ \u00E9")"},
      {"\"caf\u00e9 \U0001F600 \x7f\"", R"("caf\u00e9 \ud83d\ude00 \u007f")"},
      {R"(["\"", {"k": true}])", R"(["\"", {"k": true}])"},
      {R"("NaN Infinity")", R"("NaN Infinity")"},
      {"NaN", std::nullopt},
      {"-Infinity", std::nullopt},
      {R"([1, "x", Infinity])", std::nullopt},
  };
  for (const auto& [source, ascii] : cases) EXPECT_EQ(ascii_id(source), ascii) << source;
}

TEST(LineReader, LinesAreTheSameWhateverThePieces) {
  // Covers an empty line, a carriage return that stays part of its line, a line longer than the
  // 65536 piece, and a last line without a line feed, which `finish` has to deliver.
  const std::string input = "a\n\nbb\r\n" + std::string(100000, 'c') + "\n{\"id\": 1}\nlast";
  const std::vector<std::string> expected = {"a", "", "bb\r", std::string(100000, 'c'),
                                             "{\"id\": 1}", "last"};
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{65536}, input.size()}) {
    std::vector<std::string> lines;
    LineReader reader(
        [&](std::string_view line) {
          lines.emplace_back(line);
          return true;
        },
        [](const IdSniffer&) {
          ADD_FAILURE() << "no line is overlong";
          return true;
        });
    for (size_t at = 0; at < input.size(); at += piece)
      ASSERT_TRUE(reader.take(std::string_view(input).substr(at, piece)));
    reader.finish();
    EXPECT_EQ(lines, expected) << "pieces of " << piece;
  }
}

// A line beyond the bound is not held: its end is found, its id read, and the lines around it
// come through whole.
TEST(LineReader, ALineBeyondTheBoundIsReadThroughWithoutBeingHeld) {
  // The filler alone reaches `MAX_LINE_BYTES`, so the id lies beyond the bound and is found only
  // if scanning goes on after the text is dropped.
  const std::string overlong =
      "{\"params\": \"" + std::string(MAX_LINE_BYTES, 'x') + "\", \"id\": \"late\"}";
  // The second overlong line has no line feed, so its report depends on `finish`.
  const std::string input = "{\"id\": 1}\n" + overlong + "\n{\"id\": 2}\n" + overlong;
  for (const size_t piece : {size_t{65536}, size_t{1000003}}) {
    std::vector<std::string> seen;
    LineReader reader(
        [&](std::string_view line) {
          seen.emplace_back(line);
          return true;
        },
        [&](const IdSniffer& ids) {
          EXPECT_TRUE(ids.closed());
          // `at(0)` throws if no id was recorded, while "?" would show an id that was found but
          // too long to keep.
          seen.push_back("overlong " + ids.ids().at(0).value_or("?"));
          return true;
        });
    for (size_t at = 0; at < input.size(); at += piece)
      ASSERT_TRUE(reader.take(std::string_view(input).substr(at, piece)));
    reader.finish();
    EXPECT_EQ(seen, (std::vector<std::string>{"{\"id\": 1}", "overlong \"late\"", "{\"id\": 2}",
                                              "overlong \"late\""}))
        << "pieces of " << piece;
  }
}

TEST(LineReader, AHandlerCanStopTheReading) {
  int calls = 0;
  // The handler returns true for "a" and false for "b", so `take` returns false and "c" is never
  // delivered.
  LineReader reader([&](std::string_view) { return ++calls < 2; },
                    [](const IdSniffer&) { return true; });
  EXPECT_FALSE(reader.take("a\nb\nc\n"));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace talvoreen::gateway
