/*
 * Checks the helpers in namespace json: rendering a value to one line of text, parsing text back,
 * testing well-formedness and emptiness, looking up members, and converting to integers, doubles
 * and printed text. Much of it is table-driven, pairing an input with the exact bytes or value
 * expected. sample_record and kSampleLine are one value in two forms, so an edit to either needs
 * the matching edit to the other. Many parsing tests compare results by rendering them again, so a
 * change in the renderer can make parsing tests fail too. refused_texts feeds both the parser
 * tests and the well_formed tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace talvoreen {
namespace {

// NaN is unequal even to itself, so the tests look at it through std::isnan or its rendered text
// instead of comparing doubles.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A record shaped like a stored entry, with every kind of value the line form has to write.
Json sample_record() {
  Json r = Json::object();
  r["id"] = "a1b2c3d4e5f6";
  // Mixes characters that need an escape (line feed, quote, tab, backslash) with a two-byte and a
  // four-byte UTF-8 character, which the default form writes raw.
  r["text"] = "line one\nline \"two\"\tend \\ é 😀";
  r["tags"] = Json::array({"x", 2, Json::array(), Json::object()});
  r["salience"] = 1.0;
  r["small"] = 1e-05;
  r["big"] = 1e16;
  // The sum is not the double nearest 0.3, so it takes 17 significant digits, 0.30000000000000004,
  // to read back exactly.
  r["sum"] = 0.1 + 0.2;
  r["nan"] = kNaN;
  r["inf"] = kInf;
  r["ninf"] = -kInf;
  r["nzero"] = -0.0;
  r["pinned"] = false;
  r["valid_to"] = nullptr;
  r["count"] = int64_t{-42};
  r["provenance"] = Json::object();
  r["provenance"]["source"] = "user";
  r["provenance"]["ctl"] = std::string("\x01\x1f\x7f", 3);
  return r;
}

// Members stand in the order sample_record inserts them, not sorted. Inside the raw literals \n is
// a backslash and an n, just as the renderer writes it. The last piece is an ordinary literal
// because it has to hold the real byte 0x7f, so its quotes and backslashes are escaped.
constexpr const char* kSampleLine =
    R"({"id": "a1b2c3d4e5f6", "text": "line one\nline \"two\"\tend \\ é 😀", )"
    R"("tags": ["x", 2, [], {}], "salience": 1.0, "small": 1e-05, "big": 1e+16, )"
    R"("sum": 0.30000000000000004, "nan": NaN, "inf": Infinity, "ninf": -Infinity, )"
    R"("nzero": -0.0, "pinned": false, "valid_to": null, "count": -42, )"
    "\"provenance\": {\"source\": \"user\", \"ctl\": \"\\u0001\\u001f\x7f\"}}";

// ---- rendering ---------------------------------------------------------------------------------

TEST(JsonRender, RecordInLineForm) {
  EXPECT_EQ(json::render(sample_record()), kSampleLine);
  EXPECT_EQ(json::render_line(sample_record()), std::string(kSampleLine) + "\n");
}

// The text member holds a line feed of its own, so a count of one shows that it was escaped and
// that the only real one is the terminator. A reader can therefore split stored text on line
// feeds.
TEST(JsonRender, LineHoldsOneLineFeedAtItsEnd) {
  const std::string line = json::render_line(sample_record());
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.back(), '\n');
}

TEST(JsonRender, GoldenBytes) {
  struct Case {
    Json value;
    json::Ascii ascii;
    std::string expected;
  };
  const std::string all_escapes = std::string("q\"b\\s\b\t\n\f\r\x01\x1f\x7f") + " é€😀";
  // Keys follow the same escaping rules as string values, and members keep insertion order, so "b"
  // stays ahead of "a". Integer 0 and double 0.0 must render differently, or the number kind would
  // be lost on reading back. The string with a NUL is built with its length, 6, since a plain
  // literal would end at the NUL.
  const std::vector<Case> cases = {
      {Json::object(), json::Ascii::keep, "{}"},
      {Json::array(), json::Ascii::keep, "[]"},
      {Json::array({Json::array(), Json::object(), nullptr}), json::Ascii::keep, "[[], {}, null]"},
      {Json("plain"), json::Ascii::keep, R"("plain")"},
      {Json(""), json::Ascii::keep, R"("")"},
      {Json(all_escapes), json::Ascii::keep,
       "\"q\\\"b\\\\s\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é€😀\""},
      {Json(all_escapes), json::Ascii::escape,
       R"("q\"b\\s\b\t\n\f\r\u0001\u001f\u007f \u00e9\u20ac\ud83d\ude00")"},
      {Json(std::string("nul\0in", 6)), json::Ascii::keep, R"("nul\u0000in")"},
      {Json{{"k\n\u00e9", 1}}, json::Ascii::keep, "{\"k\\n\u00e9\": 1}"},
      {Json{{"k\n\u00e9", 1}}, json::Ascii::escape, R"({"k\n\u00e9": 1})"},
      {Json{{"b", 1}, {"a", Json{{"z", true}, {"y", Json::array({1, "2"})}}}}, json::Ascii::keep,
       R"({"b": 1, "a": {"z": true, "y": [1, "2"]}})"},
      {Json(std::numeric_limits<int64_t>::min()), json::Ascii::keep, "-9223372036854775808"},
      {Json(std::numeric_limits<uint64_t>::max()), json::Ascii::keep, "18446744073709551615"},
      {Json(0), json::Ascii::keep, "0"},
      {Json(0.0), json::Ascii::keep, "0.0"},
      {Json(2.0), json::Ascii::keep, "2.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::render(c.value, c.ascii), c.expected) << c.expected;
  }
}

TEST(JsonRender, EscapedFormIsPlainAscii) {
  const std::string out = json::render(sample_record(), json::Ascii::escape);
  for (const char c : out) {
    // The cast makes bytes from 0x80 up compare as 128 to 255 whether or not char is signed on the
    // platform. Line feeds would fail here too, which is why the text comes from render and not
    // render_line.
    EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    EXPECT_LT(static_cast<unsigned char>(c), 0x7f);
  }
  // Both forms read back as the same value.
  EXPECT_EQ(json::render(*json::parse(out)), kSampleLine);
}

// The lines that peers read with strict JSON readers write null where the store's form writes
// NaN or Infinity; everything else is the same.
TEST(JsonRender, NonFiniteNumbersAsNullForStrictReaders) {
  // The string "NaN" sits beside the real NaN to show that the null option replaces numbers only
  // and leaves string contents alone.
  const Json v{{"score", kNaN}, {"x", Json::array({kInf, -kInf, 0.5})}, {"t", "NaN"}};
  EXPECT_EQ(json::render(v), R"({"score": NaN, "x": [Infinity, -Infinity, 0.5], "t": "NaN"})");
  // The value holds nothing but ASCII text, so both settings must give the same line.
  for (const auto ascii : {json::Ascii::keep, json::Ascii::escape}) {
    const std::string strict = json::render_line(v, ascii, json::NonFinite::null);
    EXPECT_EQ(strict, "{\"score\": null, \"x\": [null, null, 0.5], \"t\": \"NaN\"}\n");
    // A reader that takes no NaN or Infinity takes it.
    EXPECT_NO_THROW(Json::parse(strict));
  }
  // Negative zero is finite, so it keeps its sign and its decimal point while its three neighbours
  // turn into null.
  const std::string record =
      json::render(sample_record(), json::Ascii::keep, json::NonFinite::null);
  EXPECT_NE(record.find(R"("sum": 0.30000000000000004, "nan": null, "inf": null, "ninf": null, )"
                        R"("nzero": -0.0)"),
            std::string::npos)
      << record;
}

TEST(JsonRender, InvalidUtf8ThrowsForValuesAndKeys) {
  // In order: a byte that UTF-8 does not use, an overlong slash after a good letter, an encoded
  // surrogate, a sequence cut short, a continuation byte with no lead, and a code point above
  // U+10FFFF.
  const std::vector<std::string> bad = {"\xff", "a\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\x80",
                                        "\xf4\x90\x80\x80"};
  for (const auto& b : bad) {
    for (const auto ascii : {json::Ascii::keep, json::Ascii::escape}) {
      EXPECT_THROW(json::render(Json(b), ascii), DecodeError);
      // The bad string lies two levels down here and is a key in the next check, so the validation
      // has to reach nested values and member names, in both output forms.
      EXPECT_THROW(json::render(Json{{"ok", Json::array({b})}}, ascii), DecodeError);
      EXPECT_THROW(json::render(Json{{b, 1}}, ascii), DecodeError);
    }
  }
}

TEST(JsonRender, BinaryValueHasNoForm) {
  // The failure is a TypeError and not a DecodeError: the kind of value has no JSON form, whatever
  // bytes it holds.
  EXPECT_THROW(json::render(Json::binary({1, 2})), TypeError);
}

TEST(JsonFormatDouble, Golden) {
  // The digits are the fewest that read back to the same double, with ".0" added to whole numbers.
  // Plain notation runs from 0.0001 up to but not including 1e16; outside that an exponent with a
  // sign and at least two digits is used. So 9999999999999998.0, the last double below 1e16, is
  // written out in full, and 1e16 becomes 1e+16.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {0.55, "0.55"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {-1.5, "-1.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-05, "1e-05"},
      {1.234e-05, "1.234e-05"},
      {1.2345e-07, "1.2345e-07"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {-1e-100, "-1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {kNaN, "NaN"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(json::format_double(v), expected);
}

TEST(JsonFormatDouble, ReadsBackToTheSameBits) {
  // The fixed seed makes each run draw the same 20000 values, so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, unlike random values from a range, spread over the whole span of exponents,
    // very large and very small numbers included.
    const uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // The text NaN carries no payload bits, so a NaN cannot be expected to come back bit for bit.
    if (std::isnan(v)) continue;
    const std::string text = json::format_double(v);
    const auto back = json::parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Without this check a double printed like an integer could slip through, because get<double>
    // converts integers silently.
    ASSERT_TRUE(back->is_number_float()) << text;
    const double r = back->get<double>();
    // Comparing bytes tells -0.0 from 0.0, which == treats as equal.
    ASSERT_EQ(std::memcmp(&r, &v, sizeof v), 0) << text;
  }
}

// ---- parsing -----------------------------------------------------------------------------------

TEST(JsonParse, RenderedLinesReadBackUnchanged) {
  // These must already use the renderer's own spacing, ", " and ": ", because the result is
  // compared with the input byte for byte.
  const std::vector<std::string> lines = {
      kSampleLine,
      R"({"pin": "abc", "value": true, "at": "2024-01-02T03:04:05+00:00"})",
      R"([1, -2, 3.5, "x", null, [[]], {"a": {"b": {}}}])",
      R"("just text")",
      "-Infinity",
  };
  for (const auto& line : lines) {
    const auto v = json::parse(line);
    ASSERT_TRUE(v.has_value()) << line;
    EXPECT_EQ(json::render(*v), line);
  }
}

TEST(JsonParse, NumberKinds) {
  // The type is checked apart from the text because signed and unsigned integers render alike.
  struct Case {
    const char* text;
    Json::value_t type;
    std::string rendered;
  };
  using T = Json::value_t;
  // A number with no fraction or exponent becomes a signed integer if it fits int64_t, else
  // unsigned if it fits uint64_t, else a double. Thus 9223372036854775807 is signed, one more is
  // unsigned, and 18446744073709551616 is a double. A fraction or exponent always gives a double,
  // so 1e2 renders as 100.0. Doubles out of range do not fail: 1e400 reads as Infinity and 1e-400
  // as 0.0. Integer -0 loses its sign, while -0.0 keeps it.
  const std::vector<Case> cases = {
      {"0", T::number_integer, "0"},
      {"-0", T::number_integer, "0"},
      {"42", T::number_integer, "42"},
      {"-17", T::number_integer, "-17"},
      {"9223372036854775807", T::number_integer, "9223372036854775807"},
      {"-9223372036854775808", T::number_integer, "-9223372036854775808"},
      {"9223372036854775808", T::number_unsigned, "9223372036854775808"},
      {"18446744073709551615", T::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", T::number_float, "1.8446744073709552e+19"},
      {"-9223372036854775809", T::number_float, "-9.223372036854776e+18"},
      {"1.0", T::number_float, "1.0"},
      {"-0.0", T::number_float, "-0.0"},
      {"1e2", T::number_float, "100.0"},
      {"1E+2", T::number_float, "100.0"},
      {"2.5e-3", T::number_float, "0.0025"},
      {"1e400", T::number_float, "Infinity"},
      {"-1e400", T::number_float, "-Infinity"},
      {"1e-400", T::number_float, "0.0"},
      {"NaN", T::number_float, "NaN"},
      {"Infinity", T::number_float, "Infinity"},
      {"-Infinity", T::number_float, "-Infinity"},
  };
  for (const auto& c : cases) {
    const auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
    EXPECT_EQ(json::render(*v), c.rendered) << c.text;
  }
}

TEST(JsonParse, NaNReadsBackAsDouble) {
  const auto v = json::parse(R"({"salience": NaN, "x": [Infinity, -Infinity]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(std::isnan((*v)["salience"].get<double>()));
  EXPECT_EQ((*v)["x"][0].get<double>(), kInf);
  EXPECT_EQ((*v)["x"][1].get<double>(), -kInf);
}

TEST(JsonParse, StringsAndEscapes) {
  // Hex digits may be in either case, and an escaped slash reads as a plain one. An escaped NUL
  // stays inside the string, so the expected value is built with an explicit length. The byte
  // 0x7f, U+0085 and U+2028 are accepted unescaped, unlike control characters below 0x20.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00C9")", "\u00e9\u00c9"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\uD83D\uDE00")", "\U0001F600"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"raw é😀 and \x7f\"", "raw é😀 and \x7f"},
      {"\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\"", "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},  // U+FFFF, U+10FFFF
      {"\"\u2028\u0085\"", "\u2028\u0085"},
  };
  for (const auto& [text, expected] : cases) {
    const auto v = json::parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(v->get<std::string>(), expected) << text;
  }
}

TEST(JsonParse, WhiteSpaceAroundAndBetween) {
  // Places the four accepted white space characters before, between and after tokens; none of them
  // survives rendering.
  const auto v = json::parse(" \t\r\n{ \"a\" :\t[ 1 ,\n2 ] , \"b\":null}\r\n ");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::render(*v), R"({"a": [1, 2], "b": null})");
}

// A surrogate escape without its partner is valid JSON: it reads as U+FFFD, on its own, and
// whatever follows it is read as usual.
TEST(JsonParse, LoneSurrogatesReadAsReplacementCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\ud83d")", "\ufffd"},
      {R"("\udc00")", "\ufffd"},
      {R"("cut \ud83d")", "cut \ufffd"},
      {R"("\ud800\u0041")", "\ufffdA"},
      {R"("\ud800x")", "\ufffdx"},
      {R"("\ud83d\n")", "\ufffd\n"},
      {R"("\ude00\ud83d")", "\ufffd\ufffd"},
      {R"("\ud83d\ud83d\ude00")", "\ufffd\U0001F600"},
      {R"("\ud83d\ude00\ude00")", "\U0001F600\ufffd"},
  };
  for (const auto& [text, expected] : cases) {
    const auto v = json::parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(v->get<std::string>(), expected) << text;
  }
  // Member names get the same replacement as values.
  const auto v = json::parse(R"({"\udc00": ["\ud83d"], "prompt": "fix \ud83d"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::render(*v), "{\"\ufffd\": [\"\ufffd\"], \"prompt\": \"fix \ufffd\"}");
  // A broken escape after the high surrogate still fails the text.
  EXPECT_FALSE(json::parse(R"("\ud83d\u12")").has_value());
  EXPECT_FALSE(json::parse(R"("\ud83d\uzzzz")").has_value());
}

// Texts that are no JSON, or that the reader takes for none.
std::vector<std::string> refused_texts() {
  // Only the spellings NaN, Infinity and -Infinity are read, so other cases and signs are listed
  // as refused. The entry with a NUL needs its length of 5 to keep the bytes after it. The
  // no-break space literal is split before the 1, which would otherwise be read as another hex
  // digit of the escape.
  return {
      "",
      " \n",
      "\xef\xbb\xbf{}",           // byte-order mark
      "\"\xff\"",                 // not UTF-8 at all
      "\"\xc0\xaf\"",             // overlong
      "\"\xe0\x80\xaf\"",         // overlong, three bytes
      "\"\xed\xa0\x80\"",         // encoded surrogate
      "\"\xf4\x90\x80\x80\"",     // above U+10FFFF
      "\"\xe2\x82\"",             // truncated
      "\"\\ud800\\u12\"",          // high surrogate followed by a broken escape
      "\"a\tb\"",                 // raw control characters
      "\"a\nb\"",
      std::string("\"a\0b\"", 5),
      "\"\\x41\"",                // unknown escape
      "\"\\u12\"",
      "\"\\u12g4\"",
      "\"open",
      "[1,]",
      "{\"a\": 1,}",
      "[1 2]",
      "{\"a\" 1}",
      "{a: 1}",
      "{'a': 1}",
      "{\"a\": 1",
      "[",
      "]",
      "{} x",
      "{}{}",
      "01",
      "-01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "1e+",
      "0x10",
      "tru",
      "nul",
      "nan",
      "-NaN",
      "infinity",
      "+Infinity",
      "\v1",                      // only space, tab, LF and CR count as white space
      "\xc2\xa0" "1",
      "1\x0c",
  };
}

TEST(JsonParse, Failures) {
  // A refusal is an empty optional, not an exception.
  for (const auto& text : refused_texts()) EXPECT_FALSE(json::parse(text).has_value()) << text;
}

TEST(JsonParse, RepeatedKeyKeepsFirstPlaceTakesLastValue) {
  // The second "a" overwrites the value 1 with 3 but keeps its place ahead of "b". Inside "c" the
  // same rule replaces a number with an array.
  const auto v = json::parse(R"({"a": 1, "b": 2, "a": 3, "c": {"x": 1, "x": [2]}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::render(*v), R"({"a": 3, "b": 2, "c": {"x": [2]}})");
}

TEST(JsonParse, RepeatedKeyInALargeObject) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // The loop leaves a trailing comma and space, so the repeated keys can follow directly. They hit
  // the middle, the end and the start of the object, each with a new kind of value.
  text += "\"k5\": \"again\", \"k39\": null, \"k0\": 0.5}";
  const auto v = json::parse(text);
  ASSERT_TRUE(v.has_value());
  // The text holds 43 members, but the three repeats add none.
  ASSERT_EQ(v->size(), 40u);
  auto it = v->begin();
  EXPECT_EQ(it.key(), "k0");
  EXPECT_EQ(*it, 0.5);
  // Five steps from the start must still land on k5, which shows that the replaced member did not
  // move to the end.
  std::advance(it, 5);
  EXPECT_EQ(it.key(), "k5");
  EXPECT_EQ(*it, "again");
  EXPECT_TRUE((*v)["k39"].is_null());
  EXPECT_EQ((*v)["k38"], 38);
}

TEST(JsonParse, NestingIsCapped) {
  // Builds the given number of nested containers around inner. For objects each level opens with a
  // key, and the closers are simply repeated at the end.
  const auto nested = [](int depth, char open, const std::string& inner, char close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"k\": " : std::string(1, open);
    s += inner;
    s.append(static_cast<size_t>(depth), close);
    return s;
  };
  // The limit is 512 open containers, inclusive, and is the same for arrays and objects.
  EXPECT_TRUE(json::parse(nested(512, '[', "1", ']')).has_value());
  EXPECT_FALSE(json::parse(nested(513, '[', "1", ']')).has_value());
  EXPECT_TRUE(json::parse(nested(512, '{', "1", '}')).has_value());
  EXPECT_FALSE(json::parse(nested(513, '{', "1", '}')).has_value());
  // These brackets are unclosed and would be refused at any limit; the test also needs parse to
  // return at such a depth instead of exhausting the stack.
  EXPECT_FALSE(json::parse(std::string(200000, '[')).has_value());
}

// Nesting beyond the reader's limit is still JSON; everything the reader refuses otherwise is not.
TEST(JsonWellFormed, AnyDepthUnderTheReadersOtherRules) {
  // With objects set, each level adds an object and an array, so the container count is twice the
  // depth.
  const auto nested = [](size_t depth, bool objects) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += objects ? "{\"k\": [" : "[";
    // The innermost value is a lone surrogate escape, which the parser accepts, so well_formed has
    // to accept it as well.
    s += "\"\\ud83d\"";
    for (size_t i = 0; i < depth; ++i) s += objects ? "]}" : "]";
    return s;
  };
  // One shallow depth, one just past the parser's limit of 512, and one so deep that using a stack
  // frame for each level could overflow the stack.
  for (const size_t depth : {size_t{1}, size_t{513}, size_t{200000}}) {
    for (const bool objects : {false, true}) {
      const std::string text = nested(depth, objects);
      EXPECT_TRUE(json::well_formed(text)) << depth;
      EXPECT_TRUE(json::well_formed(" " + text + "\r\n")) << depth;
      // Dropping the last closer or adding a comma must be noticed even after a very deep text, so
      // the open containers have to be tracked exactly.
      EXPECT_FALSE(json::well_formed(text.substr(0, text.size() - 1))) << depth;
      EXPECT_FALSE(json::well_formed(text + ",")) << depth;
    }
  }
  // 300 levels make 600 containers, which is over the parser's limit, though well_formed takes
  // such texts.
  EXPECT_FALSE(json::parse(nested(300, true)).has_value());
  for (const auto& text : refused_texts()) EXPECT_FALSE(json::well_formed(text)) << text;
  const std::string accepted[] = {"{}", "[]", "0", "-1.5e3", "\"x\"", "null", "NaN", "-Infinity",
                                  R"({"a": [1, {"b": null}], "c": {}})", R"([[], {}, [[]]])",
                                  json::render(sample_record())};
  for (const auto& text : accepted) {
    EXPECT_TRUE(json::parse(text).has_value()) << text;
    EXPECT_TRUE(json::well_formed(text)) << text;
  }
}

// Damaged lines never throw, and whatever does parse renders to a stable form.
TEST(JsonParse, DamagedLinesNeverThrow) {
  const std::string line = json::render(sample_record());
  // Picks bytes that matter to a parser: structure characters, a quote and a backslash, raw
  // control characters, bytes that are invalid alone in UTF-8, and an ordinary letter and digit.
  const char replacements[] = {'\0', '"', '\\', '{', ']', ',', ':', 'x', '\n', '\x80', '\xff', '5'};
  for (size_t i = 0; i < line.size(); ++i) {
    for (const char r : replacements) {
      std::string damaged = line;
      damaged[i] = r;
      std::optional<Json> v;
      ASSERT_NO_THROW(v = json::parse(damaged)) << damaged;
      // Damage may leave valid JSON, for example a letter changed inside a string, so both
      // outcomes are allowed and only parsed values go on.
      if (!v) continue;
      const std::string once = json::render(*v);
      const auto again = json::parse(once);
      ASSERT_TRUE(again.has_value()) << once;
      // Compares rendered text because the record holds a NaN, which would make equal values
      // compare as different.
      EXPECT_EQ(json::render(*again), once);
    }
    // Also tries each shorter prefix of the line, starting with the empty text.
    ASSERT_NO_THROW(json::parse(line.substr(0, i)));
  }
}

// ---- empty, set, member access -----------------------------------------------------------------

TEST(JsonEmpty, EmptyAndSetValues) {
  // Empty means null, false, zero of any number kind, and strings, arrays and objects without
  // content.
  const std::vector<Json> empty = {nullptr, false, 0, uint64_t{0}, 0.0, -0.0, "", Json::array(),
                                   Json::object()};
  // Strings are judged by length, not meaning, so " ", "0" and "false" are set. NaN is set because
  // it is not zero, and a container holding only null still has an element.
  const std::vector<Json> set = {true, 1, -1, uint64_t{1}, 0.5, kNaN, " ", "0", "false",
                                 Json::array({nullptr}), Json{{"a", nullptr}}};
  for (const auto& v : empty) {
    EXPECT_TRUE(json::is_empty(v)) << v.dump();
    EXPECT_FALSE(json::is_set(v)) << v.dump();
  }
  for (const auto& v : set) {
    // The message uses render so that the NaN case is shown as NaN.
    EXPECT_FALSE(json::is_empty(v)) << json::render(v);
    EXPECT_TRUE(json::is_set(v)) << json::render(v);
  }
}

TEST(JsonGet, MemberOrSharedNull) {
  const Json obj = {{"a", 1}, {"b", nullptr}};
  EXPECT_EQ(json::get(obj, "a"), 1);
  // A member that is null and a member that is absent look the same through get, so callers cannot
  // use it to tell them apart.
  EXPECT_TRUE(json::get(obj, "b").is_null());
  EXPECT_TRUE(json::get(obj, "missing").is_null());
  // A value that is not an object gives null instead of throwing, even the string "a" asked for
  // "a".
  EXPECT_TRUE(json::get(Json::array({1}), "a").is_null());
  EXPECT_TRUE(json::get(Json("a"), "a").is_null());
  // Equal addresses show that get returns a reference to one shared null. It must not point into
  // its argument, since the Json() here is a temporary.
  EXPECT_EQ(&json::get(obj, "missing"), &json::get(Json(), "other"));
}

// ---- conversions -------------------------------------------------------------------------------

TEST(JsonToInt, Conversions) {
  // Doubles are cut toward zero, so 2.9 gives 2 and -2.9 gives -2, but a string must be a whole
  // number, so "2.5" has no result. Strings may have spaces around them and underscores between
  // digits. The double -2^63 fits exactly, while 2^63 is one past INT64_MAX and gives nothing.
  const std::vector<std::pair<Json, std::optional<int64_t>>> cases = {
      {Json(7), 7},
      {Json(-7), -7},
      {Json(uint64_t{9223372036854775807u}), INT64_MAX},
      {Json(uint64_t{9223372036854775808u}), std::nullopt},
      {Json(2.9), 2},
      {Json(-2.9), -2},
      {Json(-0.5), 0},
      {Json(1e300), std::nullopt},
      {Json(-9223372036854775808.0), INT64_MIN},
      {Json(9223372036854775808.0), std::nullopt},
      {Json(kNaN), std::nullopt},
      {Json(kInf), std::nullopt},
      {Json(true), 1},
      {Json(false), 0},
      {Json(" 12 "), 12},
      {Json("1_000"), 1000},
      {Json("-3"), -3},
      {Json("2.5"), std::nullopt},
      {Json("x"), std::nullopt},
      {Json(""), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json::array({1}), std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(json::to_int(v), expected) << json::render(v);
}

TEST(JsonToInt, ClampedTakesTheNearestEndOfTheRange) {
  // Finite values out of range, digit strings included, move to the nearer end, so 2^63 gives
  // INT64_MAX. Infinities still have no result, unlike 1e300, and neither does NaN. Values in
  // range convert as with to_int.
  const std::vector<std::pair<Json, std::optional<int64_t>>> cases = {
      {Json(1e300), INT64_MAX},
      {Json(-1e300), INT64_MIN},
      {Json(9223372036854775808.0), INT64_MAX},
      {Json(uint64_t{18446744073709551615ULL}), INT64_MAX},
      {Json("99999999999999999999999"), INT64_MAX},
      {Json("-99999999999999999999999"), INT64_MIN},
      {Json(-2.9), -2},
      {Json(true), 1},
      {Json(" 12 "), 12},
      {Json(kNaN), std::nullopt},
      {Json(kInf), std::nullopt},
      {Json(-kInf), std::nullopt},
      {Json("2.5"), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& [v, expected] : cases) {
    EXPECT_EQ(json::to_int_clamped(v), expected) << json::render(v);
  }
}

TEST(JsonToDouble, Conversions) {
  // The largest uint64_t has no exact double; both sides round to 2^64, so they compare equal.
  // Strings may use exponents and the spelling -inf, and a list or map gives nothing even if it is
  // empty.
  const std::vector<std::pair<Json, std::optional<double>>> cases = {
      {Json(0.7), 0.7},
      {Json(2), 2.0},
      {Json(uint64_t{18446744073709551615u}), 18446744073709551615.0},
      {Json(true), 1.0},
      {Json(false), 0.0},
      {Json("0.7"), 0.7},
      {Json(" 1e3 "), 1000.0},
      {Json("-inf"), -kInf},
      {Json("seven"), std::nullopt},
      {Json(""), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json::array(), std::nullopt},
      {Json::object({{"a", 1}}), std::nullopt},
  };
  for (const auto& [v, expected] : cases) EXPECT_EQ(json::to_double(v), expected) << json::render(v);
  // NaN cannot go in the table, where it would be compared with ==.
  EXPECT_TRUE(std::isnan(*json::to_double(Json("nan"))));
  EXPECT_TRUE(std::isnan(*json::to_double(Json(kNaN))));
}

TEST(JsonToText, PrintedForms) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json("as is 'q' \"d\"\n"), "as is 'q' \"d\"\n"},
      {Json(nullptr), "None"},
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(-12), "-12"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(1.0), "1.0"},
      {Json(1e-05), "1e-05"},
      {Json(kNaN), "nan"},
      {Json(kInf), "inf"},
      {Json(-kInf), "-inf"},
      {Json::array({"a", 1, nullptr}), "['a', 1, None]"},
      {Json{{"k", "v"}}, "{'k': 'v'}"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json{{"n", Json{{"m", Json::array()}}}, {"e", Json::object()}}, "{'n': {'m': []}, 'e': {}}"},
      {Json::array({true, false, 1.0, 1e-05, kNaN, kInf, -0.0, 1e16}),
       "[True, False, 1.0, 1e-05, nan, inf, -0.0, 1e+16]"},
      {Json::array({"it's"}), R"(["it's"])"},
      {Json::array({"say \"hi\""}), R"(['say "hi"'])"},
      {Json::array({"both ' and \""}), R"(['both \' and "'])"},
      {Json::array({"back\\slash\ttab\nnl\rcr"}), R"(['back\\slash\ttab\nnl\rcr'])"},
      {Json::array({std::string("\0\x1f\x7f", 3)}), R"(['\x00\x1f\x7f'])"},
      {Json::array({"é\u00a0\u200b\u2028😀\U000E0001\ue000\u0085"}),
       "['é\\xa0\\u200b\\u2028😀\\U000e0001\\ue000\\x85']"},
      {Json{{"it's", 1}}, R"({"it's": 1})"},
  };
  for (const auto& [v, expected] : cases) {
    EXPECT_EQ(json::to_text(v), expected);
    // The scalar form is the same text, and lists and maps have none.
    const auto scalar = json::scalar_text(v);
    if (v.is_array() || v.is_object()) {
      EXPECT_EQ(scalar, std::nullopt) << expected;
    } else {
      EXPECT_EQ(scalar, expected);
    }
  }
}

}  // namespace
}  // namespace talvoreen
