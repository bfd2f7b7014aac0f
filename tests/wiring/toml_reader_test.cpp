// The wiring's own TOML reader: it must take and refuse what a real TOML parser takes and refuses,
// above all where tables and keys are defined twice, and say on which line it stopped.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "common/text.hpp"
#include "wiring/toml_reader.hpp"

namespace talvoreen::wiring {
namespace {

bool toml_pp_reads(const std::string& text) {
  try {
    (void)::toml::parse(text);
    return true;
  } catch (const ::toml::parse_error&) {
    return false;
  }
}

TEST(TomlReader, AgreesWithARealParser) {
  const std::vector<std::string> cases{
      // Tables defined by dotted keys, headers and inline tables, and what may add to them.
      "a.b.c = 1\n[a.d]\nx = 1\n",
      "a.b.c = 1\n[a]\nx = 1\n",
      "a.b.c = 1\n[a.b]\nx = 1\n",
      "a.b.c = 1\na = { d = 1 }\n",
      "a.b.c = 1\na.b.d = 2\na.e = 3\n",
      "a.b.c = 1\na.b.c = 2\n",
      "a.b = 1\na.b.c = 2\n",
      "[a]\n[a]\n",
      "[a.b]\n[a]\nx = 1\n",
      "[a.b]\nx = 1\n[a.b]\n",
      "[a]\nb.c = 1\n[a.b.d]\ne = 1\n",
      "[a]\nb.c = 1\n[a.b]\n",
      "[a.b.c]\nz = 1\n[a]\nb.c.t = 2\n",
      "a = { b = 1 }\n[a.c]\n",
      "a = { b = 1 }\na.c = 2\n",
      "a = { b = { c = 1 }, b.d = 2 }\n",
      "a = { b.c = 1, b.d = 2 }\n",
      "a = {}\n",
      "[[a]]\nb = 1\n[[a]]\nb = 2\n[a.c]\nd = 1\n",
      "[[a]]\n[a]\n",
      "[a]\n[[a]]\n",
      "a = []\n[[a]]\n",
      "a = [{ b = 1 }]\n[a.c]\n",
      "[[a.b]]\n[a]\nc = 1\n",
      "\"a\" = 1\na = 2\n",
      "'a'.\"b\" = 1\n[a]\n",
      "[ a . b ]\nc = 1\n",
      "[a]]\n",
      "[[a] ]\n",
      "a = 1 b = 2\n",
      "a =\n",
      "= 1\n",
      "a.\"\" = 1\n",
      // The forms the wiring meets in Codex configurations.
      "mcp_servers.x.command = \"a\"\n[mcp_servers]\n",
      "mcp_servers.x.command = \"a\"\n[mcp_servers.x]\n",
      "mcp_servers.x.command = \"a\"\nmcp_servers = { github = { command = \"npx\" } }\n",
      "mcp_servers.x.command = \"a\"\n[mcp_servers.github]\ncommand = \"npx\"\n",
      "mcp_servers.x.command = \"a\"\n[mcp_servers.x.env]\nK = \"v\"\n",
      "notify = [\"a\"]\nnotify = [\"b\"]\n",
      "notify = [\"a\"]\n\"notify\" = [\"b\"]\n",
      "[tui]\nnotify = true\n[mcp_servers.x]\ncommand = \"a\"\n",
      // Strings: where they end, what they may hold.
      "s = \"a [b] # c\"\n[t]\n",
      "s = \"\"\"\n[a]\nb = 1\n\"\"\"\n",
      "s = '''\n[a]\n'''\n",
      "s = \"\"\"a\"\"\"\"\n",
      "s = \"\"\"a\"\"\"\"\"\"\n",
      "s = '''a''''\n",
      "s = \"\"\"a \\\n   b\"\"\"\n",
      "s = \"\"\"a \\  x\"\"\"\n",
      "s = \"a\\tb\\u00e9\\U0001F600\"\n",
      "s = \"\\ud800\"\n",
      "s = \"\\q\"\n",
      "s = \"a\nb\"\n",
      "s = 'a\\b'\n",
      "s = \"unterminated\n",
      "s = \"tab\tinside\"\n",
      "s = \"bell\x07\"\n",
      // Numbers, booleans, dates.
      "a = 1_000\nb = -0\nc = +17\nd = 0xDEAD_beef\ne = 0o17\nf = 0b101\n",
      "a = 01\n",
      "a = 1__0\n",
      "a = _1\n",
      "a = 0x\n",
      "a = +0x1\n",
      "a = 1.5\nb = -0.0\nc = 5e+22\nd = 1e06\ne = 6.626e-34\nf = inf\ng = -nan\n",
      "a = 1.\n",
      "a = .5\n",
      "a = 1.e5\n",
      "a = 03.14\n",
      "a = true\nb = false\n",
      "a = True\n",
      "a = 1979-05-27T07:32:00Z\nb = 1979-05-27 00:32:00.999999-07:00\n",
      "a = 1979-05-27T07:32:00\nb = 1979-05-27\nc = 07:32:00.5\n",
      "a = 1979-13-27\n",
      "a = 1979-05-27T25:00:00\n",
      "a = 2021-02-30\n",
      "a = 2024-02-29T07:00:00Z\n",
      "a = 2021-04-31 07:00:00\n",
      // Arrays.
      "a = [1, \"b\", [2, 3], { c = 4 }]\n",
      "a = [\n  1, # one\n  2,\n]\n",
      "a = [1 2]\n",
      "a = [,]\n",
      "a = [1,,2]\n",
      // Line ends, comments, the start of the text.
      "a = 1\r\n[t]\r\nb = 2\r\n",
      "a = 1\rb = 2\n",
      "# a comment\n\n  \t\na = 1 # after\n",
      "a = 1 # bell \x07\n",
      "\xEF\xBB\xBF" "a = 1\n",
      "a = 1\n\xEF\xBB\xBF" "b = 2\n",
      "",
      "a = 1",
  };
  for (const std::string& text : cases) {
    const TomlDoc doc = read_toml(text);
    EXPECT_EQ(doc.ok(), toml_pp_reads(text)) << text << "\n-> " << doc.error;
  }
}

TEST(TomlReader, TakesWhatTomlOnePointOneAdds) {
  for (const char* text : {"a = { b = 1,\n  c = 2, # note\n}\n", "s = \"\\e\\x41\"\n",
                           "t = 07:32\nd = 1979-05-27T07:32Z\n"}) {
    const TomlDoc doc = read_toml(text);
    EXPECT_TRUE(doc.ok()) << text << "\n-> " << doc.error;
  }
}

TEST(TomlReader, NamesTheLineAndTheReason) {
  struct Case {
    std::string text;
    size_t line;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"a = 1\n\n[mcp_servers]\nx = 1\n[mcp_servers]\n", 5,
       "the table mcp_servers is defined twice"},
      {"mcp_servers.\"talvoreen-memory\".command = \"a\"\n\n[mcp_servers.talvoreen-memory]\n", 3,
       "the table mcp_servers.talvoreen-memory is already defined by dotted keys"},
      {"s = \"\"\"\n\n\"\"\"\nmcp_servers = { github = {} }\nmcp_servers.x = 1\n", 5,
       "mcp_servers is an inline table, which nothing can be added to"},
      {"a = 1\r\nb = 2\r\na = 3\r\n", 3, "a is defined twice"},
      {"a = \"x\ny\"\n", 1, "a line end inside a one-line string"},
      {"x = [\n1,\n2\n", 4, "expected ',' or ']' in an array"},
  };
  for (const Case& c : cases) {
    const TomlDoc doc = read_toml(c.text);
    EXPECT_FALSE(doc.ok()) << c.text;
    EXPECT_EQ(doc.line, c.line) << c.text;
    EXPECT_EQ(doc.error, c.reason) << c.text;
  }
}

// A day that does not exist is no date, on its own or as the date of a date-time.
TEST(TomlReader, DatesNameDaysThatExist) {
  const std::vector<std::pair<std::string, bool>> dates{
      {"2021-01-31", true},  {"2021-02-28", true},  {"2021-02-29", false}, {"2021-02-30", false},
      {"2021-03-31", true},  {"2021-04-30", true},  {"2021-04-31", false}, {"2021-06-31", false},
      {"2021-09-31", false}, {"2021-11-31", false}, {"2021-12-31", true},  {"2021-12-32", false},
      {"2021-00-10", false}, {"2021-13-10", false}, {"2021-05-00", false}, {"2023-02-29", false},
      {"2024-02-29", true},  {"2000-02-29", true},  {"1900-02-29", false}, {"2100-02-29", false},
      {"2400-02-29", true},  {"0000-02-29", true},  {"9999-12-31", true},
  };
  for (const auto& [date, exists] : dates) {
    for (const std::string& form :
         {date, date + "T07:32:00", date + " 07:32:00", date + "T07:32:00Z",
          date + "T07:32:00.5-07:00"}) {
      const std::string text = "d = " + form + "\n";
      const TomlDoc doc = read_toml(text);
      EXPECT_EQ(doc.ok(), exists) << text << "-> " << doc.error;
      EXPECT_EQ(toml_pp_reads(text), exists) << text;
    }
  }
  const TomlDoc doc = read_toml("a = 1\nd = 2021-02-30 07:00:00\n");
  EXPECT_EQ(doc.line, 2u);
  EXPECT_EQ(doc.error, "2021-02-30 07:00:00 is not a value");
}

// A message quotes a character whole, so the line it goes into stays UTF-8.
TEST(TomlReader, ABadEscapeIsQuotedWhole) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"s = \"a\\\xC3\xA9\"\n", "the escape \\\xC3\xA9 is not TOML"},
      {"s = \"\"\"\n\\\xE2\x82\xAC\n\"\"\"\n", "the escape \\\xE2\x82\xAC is not TOML"},
      {"s = \"\\\xF0\x9F\x98\x80\"\n", "the escape \\\xF0\x9F\x98\x80 is not TOML"},
      {"s = \"\\q\"\n", "the escape \\q is not TOML"},
  };
  for (const auto& [text, message] : cases) {
    const TomlDoc doc = read_toml(text);
    EXPECT_EQ(doc.error, message) << text;
    EXPECT_TRUE(text::is_valid_utf8(doc.error)) << text;
  }
}

// What toml_places calls a string: quotes opened and closed by TOML's rules, escapes and all, and
// never quotes in a comment.
TEST(TomlReader, WhereStringsStand) {
  struct Case {
    std::string text;
    std::string probe;  // its first occurrence is asked about
    bool inside;
  };
  const std::vector<Case> cases{
      {"s = \"\"\"a\n@\nb\"\"\"\n@@\n", "@", true},
      {"s = \"\"\"a\n@\nb\"\"\"\n@@\n", "@@", false},
      {"s = '''\n@\n'''\n", "@", true},
      {"s = \"@\"\n", "@", true},
      {"s = '@'\n", "@", true},
      {"\"k@\" = 1\n", "@", true},
      // An escaped quote does not close, an escaped backslash before a quote does.
      {"s = \"\"\"a\\\"\"\"\n@\n\"\"\"\n", "@", true},
      {"s = \"a\\\\\" # \"\"\"\n@\n", "@", false},
      // A literal string has no escapes: its backslash ends nothing and starts nothing.
      {"s = 'a\\'\n@\n", "@", false},
      // Quotes in a comment start no string; up to five quotes close a multi-line one.
      {"# \"\"\" no string\n@\n", "@", false},
      {"s = \"\"\"a\"\"\"\"\"\n@\n", "@", false},
      // Strings are found in arrays and inline tables, and where keys or tables are defined twice.
      {"a = [1, \"\"\"\n@\n\"\"\"]\n", "@", true},
      {"a = 1\na = 2\n[t]\n[t]\nb = { c = '''\n@\n''' }\n", "@", true},
      {"d = 2021-02-30 07:00:00\ns = \"\"\"\n@\n\"\"\"\n", "@", true},
      // A multi-line string the reading stops inside runs to the end of the text.
      {"s = \"\"\"\nabc\n@\n", "@", true},
      {"s = \"\"\"\n\\q\n@\n\"\"\"\n", "@", true},
      // Past a place where the form breaks, nothing is known to be a string.
      {"a = 1 2\ns = \"\"\"\n@\n\"\"\"\n", "@", false},
  };
  for (const Case& c : cases) {
    const size_t at = c.text.find(c.probe);
    ASSERT_NE(at, std::string::npos) << c.text;
    EXPECT_EQ(toml_places(c.text).in_string(at), c.inside) << c.text;
  }
}

// Which lines begin between top-level statements: not those inside a multi-line string, array or
// inline table, whatever they hold.
TEST(TomlReader, WhereTopLevelLinesStand) {
  struct Case {
    std::string text;
    std::string probe;  // the line of its first occurrence is asked about
    bool top_level;
  };
  const std::vector<Case> cases{
      {"a = 1\n@\n", "@", true},
      {"[t]\n  @ = 1\n", "@", true},
      {"a = 1 # [\n@\n", "@", true},
      {"a = [\n  1,\n@\n  2,\n]\n", "@", false},
      {"a = [ # a comment opens nothing\n@\n]\n", "@", false},
      {"a = [\n  [1,\n@\n  ],\n]\n", "@", false},
      {"a = [\n  1,\n]\n@\n", "@", true},
      {"t = {\n  x = 1,\n@\n}\n", "@", false},
      {"t = { x = [\n@\n] }\n", "@", false},
      {"s = '''\n@\n'''\n", "@", false},
      {"s = \"\"\"\n@\n\"\"\"\n", "@", false},
      {"\xEF\xBB\xBF@ = 1\n", "@", true},
      // Before the place where the form breaks, the reading knows; past it, every line counts but
      // those of a multi-line string left open.
      {"a = [\n@\n1 2]\n", "@", false},
      {"a = [\n1 2\n@\n]\n", "@", true},
      {"a = 1 2\ns = \"\"\"\n@\n\"\"\"\n", "@", true},
      {"s = \"\"\"\n\\q\n@\n", "@", false},
  };
  for (const Case& c : cases) {
    const size_t at = c.text.find(c.probe);
    ASSERT_NE(at, std::string::npos) << c.text;
    const size_t lf = c.text.rfind('\n', at);
    const size_t bom = c.text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    const size_t line = lf != std::string::npos ? lf + 1 : bom;
    EXPECT_EQ(toml_places(c.text).top_level_line(line), c.top_level) << c.text;
  }
}

TEST(TomlReader, KindOfAPath) {
  const TomlDoc doc = read_toml(
      "notify = [\"a\"]\n"
      "mcp_servers.docs.command = \"d\"\n"
      "inline = { x = { y = 1 } }\n"
      "[mcp_servers.github.env]\n"
      "K = \"v\"\n"
      "[[profiles]]\n"
      "name = \"p\"\n");
  ASSERT_TRUE(doc.ok()) << doc.error;
  EXPECT_EQ(doc.kind({"notify"}), TomlKind::value);
  EXPECT_EQ(doc.kind({"mcp_servers"}), TomlKind::table);
  EXPECT_EQ(doc.kind({"mcp_servers", "github"}), TomlKind::table);
  EXPECT_EQ(doc.kind({"mcp_servers", "talvoreen-memory"}), TomlKind::absent);
  EXPECT_EQ(doc.kind({"inline", "x"}), TomlKind::inline_table);
  EXPECT_EQ(doc.kind({"profiles"}), TomlKind::array_of_tables);
  EXPECT_EQ(doc.kind({"profiles", "name"}), TomlKind::absent);
  EXPECT_EQ(doc.kind({"notify", "x"}), TomlKind::absent);
  EXPECT_EQ(read_toml("a = ").kind({"a"}), TomlKind::absent);
}

TEST(TomlReader, DeepNestingIsRefusedNotACrash) {
  const std::string deep = "a = " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  EXPECT_FALSE(read_toml(deep).ok());
  std::string inline_deep = "a = ";
  for (int i = 0; i < 100000; ++i) inline_deep += "{b = ";
  EXPECT_FALSE(read_toml(inline_deep).ok());
}

}  // namespace
}  // namespace talvoreen::wiring
