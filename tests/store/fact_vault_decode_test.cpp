// The store's fast line decoder must read every line exactly as the strict reader does: the same
// value, of the same types, and a refusal wherever the strict reader refuses.
#include <gtest/gtest.h>

#include <random>

#include "common/json.hpp"
#include "store/fact_vault_detail.hpp"

namespace talvoreen::fact_vault::detail {
namespace {

// The line followed by padding, as it lies in a read buffer.
std::optional<Json> fast(LineDecoder& decoder, std::string_view line) {
  // The view passed on covers the line alone, with the 64 zero bytes lying past its end. The
  // buffer dies on return, so the decoded value must not point into it.
  std::string buf(line);
  buf.resize(line.size() + 64, '\0');
  return decoder.decode(std::string_view(buf.data(), line.size()), true);
}

// Rendering tells 1 from 1.0 and keeps key order, which == on values does not.
std::string shown(const std::optional<Json>& v) {
  // No JSON text starts with '<', so a refusal can never compare equal to a rendered value.
  return v ? json::render(*v) : std::string("<refused>");
}

TEST(LineDecoderTest, AgreesWithTheStrictReaderOnEdgeCases) {
  // 512 and 513 nested arrays stand on either side of the depth limit; the test asks only that
  // both readers treat each alike.
  const std::string deep_ok = std::string(512, '[') + std::string(512, ']');
  const std::string too_deep = std::string(513, '[') + std::string(513, ']');
  // The expected result is whatever json::parse gives, so a line needs no answer written beside
  // it. The long object has 65 distinct keys and then k1 again, so a repeat must be found across
  // many members. The numbers sit at the edges of signed and unsigned 64-bit integers and of
  // doubles, where 1e400 overflows and 1e-400 underflows. The strings cover lone and paired
  // surrogates, overlong and cut-off UTF-8, and raw control bytes.
  const std::vector<std::string> lines = {
      R"({"id": "a", "text": "caf\u00e9 ✓", "tags": ["x", "y"], "n": 1, "f": 1.0})",
      R"({"a": 1, "a": 2, "b": 3})",  // a repeated key keeps its place and takes the last value
      R"({"a": 1, "\u0061": 2})",     // the same key, once escaped
      R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k18":18,"k19":19,"k20":20,"k21":21,"k22":22,"k23":23,"k24":24,"k25":25,"k26":26,"k27":27,"k28":28,"k29":29,"k30":30,"k31":31,"k32":32,"k33":33,"k34":34,"k35":35,"k36":36,"k37":37,"k38":38,"k39":39,"k40":40,"k41":41,"k42":42,"k43":43,"k44":44,"k45":45,"k46":46,"k47":47,"k48":48,"k49":49,"k50":50,"k51":51,"k52":52,"k53":53,"k54":54,"k55":55,"k56":56,"k57":57,"k58":58,"k59":59,"k60":60,"k61":61,"k62":62,"k63":63,"k64":64,"k65":65,"k1":0})",
      "-0", "-0.0", "0.1", "1E2", "1e+2", "1e-400", "-1e-400", "5e-324", "1e400", "-1e400",
      "1.7976931348623157e308", "9223372036854775807", "9223372036854775808",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "123456789012345678901234567890",
      R"({"v": NaN})", R"({"v": Infinity})", R"({"v": -Infinity})", "NaN", "-Infinity",
      "\xEF\xBB\xBF{\"a\": 1}", "\"a\x01b\"", R"("a\u0001b")", R"("\u0000")", "\"\x7f\"",
      R"("\ud800")", R"("\udc00x")", R"("\ud83d\ude00")", R"("\ud83d\u0041")", "\"\xed\xa0\x80\"",
      "\"\xc0\xaf\"", "\"caf\xe9\"", "{\"a\": \"\xf4\x90\x80\x80\"}", R"("\/\b\f\n\r\t\"\\")",
      R"("\x")", R"("\u12")", deep_ok, too_deep, " \t{\"a\": [ ]}\r ", "{} x", "{}{}", "",
      "01", "1.", ".5", "-", "+1", "[1,]", R"({"a":1,})", "tru", "nul", "[true, false, null]",
      R"({"nested": {"deeper": [{"x": [1, 2.5, "s"]}]}})", "{\"a\"\n: 1}",
  };
  // One decoder serves all the lines, so anything left over from a refused line would show up in
  // the next one.
  LineDecoder decoder;
  for (const std::string& line : lines) {
    EXPECT_EQ(shown(fast(decoder, line)), shown(json::parse(line))) << line.substr(0, 80);
  }
}

// Random damage to real lines: whatever comes out, both readers say the same.
TEST(LineDecoderTest, AgreesWithTheStrictReaderOnDamagedLines) {
  const std::vector<std::string> seeds = {
      R"({"id": "a1b2c3d4e5f6", "type": "semantic", "text": "Use ninja ✓ — naïve 日本", "tags": ["build"], "created_at": "2025-03-07T12:00:00+00:00", "salience": 0.55, "pinned": false, "provenance": {"source": "user"}})",
      R"({"pin": "a1b2c3d4e5f6", "value": true, "at": "2025-03-07T12:00:00+00:00"})",
      R"({"use": "abc", "at": "2025-03-07T12:00:00+00:00"})",
      R"({"co": ["a", "b", 3, -0.5e-3, null, true], "at": "x\u00e9\ud83d\ude00"})",
  };
  // Bytes are picked one at a time, so pieces of multi-byte characters land alone and make invalid
  // UTF-8 as well as broken syntax.
  const std::string alphabet = "{}[]\",:\\u0123456789eE+-.tfnNaIy \t\xc3\xa9\xe2\x80\xff\x01";
  // The fixed seed gives the same sequence on every run, so a failure comes back at the same
  // round.
  std::mt19937 rng(2025);
  LineDecoder decoder;
  for (int round = 0; round < 20000; ++round) {
    std::string line = seeds[rng() % seeds.size()];
    // One to three edits, each overwriting a byte, inserting one, or erasing up to three; erase
    // stops at the end of the line by itself.
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      const size_t at = rng() % line.size();
      switch (rng() % 3) {
        case 0:
          line[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          line.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          line.erase(at, 1 + rng() % 3);
      }
      // The next edit takes a remainder by line.size(), which must not be zero.
      if (line.empty()) line = "{";
    }
    ASSERT_EQ(shown(fast(decoder, line)), shown(json::parse(line))) << line;
  }
}

// With false the caller promises no readable bytes past the line, as with these bare literals. The
// result must still keep 1 and 2.0 apart and refuse an unclosed object.
TEST(LineDecoderTest, WithoutPaddingTheStrictReaderDecides) {
  LineDecoder decoder;
  EXPECT_EQ(shown(decoder.decode(R"({"a": [1, 2.0]})", false)), R"({"a": [1, 2.0]})");
  EXPECT_FALSE(decoder.decode("{", false));
}

TEST(LineSplitTest, EndsAtLfCrLfOrALoneCr) {
  struct Piece {
    std::string line;
    // Offset just past the line ending, where the next line starts. In "a\r\nb\rc\n" the CRLF
    // takes two bytes, so the values are 3, 5 and 7.
    size_t next;
    // False only for a last piece that runs to the end of the text without a line ending, such as
    // b in "a\nb".
    bool terminated;
  };
  const std::vector<std::pair<std::string, std::vector<Piece>>> cases = {
      {"", {}},
      {"a\nb", {{"a", 2, true}, {"b", 3, false}}},
      {"a\r\nb\rc\n", {{"a", 3, true}, {"b", 5, true}, {"c", 7, true}}},
      {"\n\n", {{"", 1, true}, {"", 2, true}}},
      {"a\r", {{"a", 2, true}}},
      {"x\u2028y\n", {{"x\u2028y", 6, true}}},
  };
  for (const auto& [text, want] : cases) {
    std::vector<Piece> got;
    for_each_line(text, [&](std::string_view line, size_t next, bool terminated) {
      got.push_back({std::string(line), next, terminated});
    });
    // Must stop the test on a mismatch, since the loop below indexes want by got's size.
    ASSERT_EQ(got.size(), want.size()) << text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].line, want[i].line) << text;
      EXPECT_EQ(got[i].next, want[i].next) << text;
      EXPECT_EQ(got[i].terminated, want[i].terminated) << text;
    }
  }
}

}  // namespace
}  // namespace talvoreen::fact_vault::detail
