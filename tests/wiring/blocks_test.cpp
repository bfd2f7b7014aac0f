// Managed blocks in Markdown, TOML and JSON files: layout, replacement, removal, and how the files
// are written (links followed, permission bits kept, never truncated in place).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "wiring/host_wiring.hpp"
#include "wiring/wiring_support.hpp"

namespace talvoreen::wiring::test_support {
namespace {

namespace fs = std::filesystem;

std::string md(const std::string& content) {
  return std::string(MD_BEGIN) + "\n" + content + "\n" + std::string(MD_END);
}
std::string tb(const std::string& content) {
  return std::string(TOML_BEGIN) + "\n" + content + "\n" + std::string(TOML_END);
}
std::string crlf(const std::string& s) { return text::replace_all(s, "\n", "\r\n"); }

class Blocks : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return tmp_.path(name); }
  ScopedTempDir tmp_{"blocks"};
};

TEST(BlockMarkers, ExactTexts) {
  EXPECT_EQ(MD_BEGIN, "<!-- talvoreen-memory:begin (managed \xE2\x80\x94 do not edit inside) -->");
  EXPECT_EQ(MD_END, "<!-- talvoreen-memory:end -->");
  EXPECT_EQ(TOML_BEGIN, "# >>> talvoreen-memory (managed \xE2\x80\x94 do not edit inside) >>>");
  EXPECT_EQ(TOML_END, "# <<< talvoreen-memory <<<");
}

TEST_F(Blocks, MarkdownWritesByStartingText) {
  struct Case {
    std::optional<std::string> before;  // none: no file
    std::string content;
    std::string after;
  };
  const std::vector<Case> cases{
      {std::nullopt, "hello", md("hello") + "\n"},
      {"", "hello", md("hello") + "\n"},
      // The text before the block stays as it was: a blank line goes between them where it ends
      // with a line end, only a line end where it does not.
      {" \n\t\n", "hello", " \n\t\n\n" + md("hello") + "\n"},
      {"# Notes\nkeep me", "hello", "# Notes\nkeep me\n" + md("hello") + "\n"},
      {"# Notes\n\n\n", "hello", "# Notes\n\n\n\n" + md("hello") + "\n"},
      {"   indented  \n", "hello", "   indented  \n\n" + md("hello") + "\n"},
      // Trailing white space of the content goes, leading blank lines stay.
      {std::nullopt, "\n\nbody  \n\n", md("\n\nbody") + "\n"},
      // Replacement changes only what lies between the markers; the file's CR LF line ends stay,
      // and the block takes them too.
      {"top\r\n" + md("old") + "\r\n\r\nbottom", "new\nline",
       "top\r\n" + crlf(md("new\nline")) + "\r\n\r\nbottom"},
      {"# Notes\r\nkeep me\r\n", "hello",
       "# Notes\r\nkeep me\r\n\r\n" + crlf(md("hello")) + "\r\n"},
      // A marker inside a line is found all the same.
      {"text " + md("old") + " tail", "new", "text " + md("new") + " tail"},
      // A lone begin marker stays as text; a complete block is added after it.
      {"a\n" + std::string(MD_BEGIN) + "\nb", "new",
       "a\n" + std::string(MD_BEGIN) + "\nb\n" + md("new") + "\n"},
  };
  for (const Case& c : cases) {
    const std::string path = at("AGENTS.md");
    fs::remove(path);
    if (c.before) write_file(path, *c.before);
    write_md_block(path, c.content);
    EXPECT_EQ(read_file(path), c.after) << (c.before ? *c.before : "<no file>");
  }
}

TEST_F(Blocks, MarkdownWriteTwiceIsWriteOnce) {
  const std::string path = at("AGENTS.md");
  write_file(path, "intro\n");
  write_md_block(path, "one");
  const std::string once = read_file(path);
  write_md_block(path, "one");
  EXPECT_EQ(read_file(path), once);
}

TEST_F(Blocks, AnEndMarkerBeforeTheBlockIsNotRepeated) {
  // A lone end marker first: the write appends a block after it, and later writes replace that
  // block instead of copying the text between the stray marker and the block again.
  const std::string path = at("AGENTS.md");
  write_file(path, "x\n" + std::string(MD_END) + "\ny\n");
  write_md_block(path, "one");
  const std::string first = read_file(path);
  EXPECT_EQ(first, "x\n" + std::string(MD_END) + "\ny\n\n" + md("one") + "\n");
  write_md_block(path, "two");
  EXPECT_EQ(read_file(path), "x\n" + std::string(MD_END) + "\ny\n\n" + md("two") + "\n");
  remove_md_block(path);
  EXPECT_EQ(read_file(path), "x\n" + std::string(MD_END) + "\ny\n");
}

// A begin marker of the user's with no end marker after it (pasted into notes, or left from a hand
// edit) stays, and so does every line after it, through writes, rewrites and removals.
TEST_F(Blocks, AStrayBeginMarkerIsTheUsersText) {
  struct Kind {
    std::string_view begin;
    std::function<void(const std::string&, const std::string&)> write;
    std::function<void(const std::string&)> remove;
    std::function<std::string(const std::string&)> block;
  };
  const std::vector<Kind> kinds{
      {MD_BEGIN, [](const std::string& p, const std::string& c) { write_md_block(p, c); },
       [](const std::string& p) { remove_md_block(p); }, md},
      {TOML_BEGIN, [](const std::string& p, const std::string& c) { write_toml_block(p, c); },
       [](const std::string& p) { remove_toml_block(p); }, tb},
  };
  for (const Kind& k : kinds) {
    const std::string path = at("file");
    const std::string user = "a\n" + std::string(k.begin) + "\nb: the user's own\n";
    write_file(path, user);
    k.write(path, "one");
    EXPECT_EQ(read_file(path), user + "\n" + k.block("one") + "\n");
    k.write(path, "two");
    EXPECT_EQ(read_file(path), user + "\n" + k.block("two") + "\n");
    k.remove(path);
    EXPECT_EQ(read_file(path), user);
    k.remove(path);  // nothing closes the marker: nothing to remove
    EXPECT_EQ(read_file(path), user);
  }
}

TEST_F(Blocks, MarkdownWriteNeedsItsFolder) {
  EXPECT_THROW(write_md_block(at("no/such/AGENTS.md"), "x"), WiringError);
  EXPECT_FALSE(fs::exists(at("no")));
}

TEST_F(Blocks, MarkdownRemoval) {
  const std::vector<std::pair<std::string, std::string>> cases{
      // The block goes with its line end and the blank line after it, or, at the end of the
      // text, with the line end before it: what a write puts around it. The rest stays.
      {md("only") + "\n", ""},
      {"before\n\n\n" + md("x") + "\n\n\nafter\n", "before\n\n\n\nafter\n"},
      {"  \n" + md("x") + "\nafter", "  \nafter"},
      {"before\r\n\r\n" + crlf(md("x")) + "\r\nafter\r\n", "before\r\n\r\nafter\r\n"},
      {"  keep  \n\n" + md("x") + "\n", "  keep  \n"},
      {"keep\n" + md("x"), "keep"},
      // A begin marker that nothing closes is the user's text.
      {"before\n" + std::string(MD_BEGIN) + "\nunclosed\nrest",
       "before\n" + std::string(MD_BEGIN) + "\nunclosed\nrest"},
      {"no block here\n\n", "no block here\n\n"},  // untouched
      {"stray " + std::string(MD_END) + "\n", "stray " + std::string(MD_END) + "\n"},
  };
  for (const auto& [before, after] : cases) {
    const std::string path = at("AGENTS.md");
    write_file(path, before);
    remove_md_block(path);
    EXPECT_EQ(read_file(path), after) << before;
    EXPECT_TRUE(fs::exists(path));
  }
  remove_md_block(at("missing.md"));
  EXPECT_FALSE(fs::exists(at("missing.md")));
}

TEST_F(Blocks, TomlWritePutsTheBlockBesideTheUsersText) {
  const std::string rest = "model = \"o3\"\n\n[tui]\nx = 1";
  const std::vector<std::tuple<std::string, bool, std::string>> cases{
      {"", true, tb("k = 1") + "\n"},
      {rest + "\n", true, tb("k = 1") + "\n\n" + rest + "\n"},
      {rest + "\n", false, rest + "\n\n" + tb("k = 1") + "\n"},
      // An old block goes with its line end and one blank line; the new one stands at the top.
      {"\n" + tb("old") + "\n\n\n\n" + rest, true, tb("k = 1") + "\n\n\n\n\n" + rest},
      // The user's white space and a missing last line end stay.
      {"  model = 1  ", true, tb("k = 1") + "\n\n  model = 1  "},
      {"  model = 1  ", false, "  model = 1  \n" + tb("k = 1") + "\n"},
      // A begin marker that nothing closes is the user's text.
      {rest + "\n" + std::string(TOML_BEGIN) + "\nleft = 1\n", true,
       tb("k = 1") + "\n\n" + rest + "\n" + std::string(TOML_BEGIN) + "\nleft = 1\n"},
      // CR LF line ends stay, and the block takes them too.
      {"a = 1\r\n\r\n[t]\r\nb = 2\r\n", false,
       "a = 1\r\n\r\n[t]\r\nb = 2\r\n\r\n" + crlf(tb("k = 1")) + "\r\n"},
  };
  for (const auto& [before, prepend, after] : cases) {
    const std::string path = at("codex/config.toml");
    fs::remove_all(at("codex"));
    if (!before.empty()) write_file(path, before);
    write_toml_block(path, "k = 1\n\n", prepend);  // makes the folder when missing
    EXPECT_EQ(read_file(path), after) << before;
  }
}

TEST_F(Blocks, TomlRemoval) {
  const std::string path = at("config.toml");
  const std::string array = "a = [\n  1,\n" + tb("  2,") + "\n  3,\n]\n";
  const std::vector<std::pair<std::string, std::string>> cases{
      {tb("k = 1") + "\n", ""},
      {tb("k = 1") + "\n\nmodel = \"o3\"\n", "model = \"o3\"\n"},
      {"a = 1\n\n" + tb("k = 1") + "\n\n[t]\nb = 2\n\n", "a = 1\n\n[t]\nb = 2\n\n"},
      {"a = 1\n", "a = 1\n"},
      // Marker lines inside a multi-line array or inline table are comments of its value: there
      // is no block, and no element goes.
      {array, array},
      {"t = {\n  x = 1,\n" + tb("  y = 2,") + "\n  z = 3\n}\n",
       "t = {\n  x = 1,\n" + tb("  y = 2,") + "\n  z = 3\n}\n"},
      {array + "\n" + tb("k = 1") + "\n", array},
  };
  for (const auto& [before, after] : cases) {
    write_file(path, before);
    remove_toml_block(path);
    EXPECT_EQ(read_file(path), after) << before;
  }
  EXPECT_EQ(strip_toml_block("  a = 1\n" + tb("x") + "\n\n b = 2  \n"), "a = 1\n b = 2");
  EXPECT_EQ(strip_toml_block("\n a \n"), "a");
}

// What a write puts around its block, the removal takes away again: the user's bytes come back
// exactly, with either kind of block, wherever it stands; and a second write changes nothing.
TEST_F(Blocks, WriteThenRemoveGivesTheTextBackByteForByte) {
  struct Kind {
    std::string name;
    std::function<void(const std::string&)> write;
    std::function<void(const std::string&)> remove;
  };
  const std::vector<Kind> kinds{
      {"markdown", [](const std::string& p) { write_md_block(p, "one\ntwo"); },
       [](const std::string& p) { remove_md_block(p); }},
      {"toml at the top", [](const std::string& p) { write_toml_block(p, "k = 1", true); },
       [](const std::string& p) { remove_toml_block(p); }},
      {"toml at the end", [](const std::string& p) { write_toml_block(p, "k = 1", false); },
       [](const std::string& p) { remove_toml_block(p); }},
  };
  const std::vector<std::string> texts{
      "",
      "   model = 1   ",
      "   model = 1   \n",
      "\n\n  x = 1\t\n\n\n",
      " \t\n",
      "\n",
      "a = 1\r\n\r\n",
      "a = 1\r\nb = 2",
      "\xEF\xBB\xBF x = 1\n",
      // A lone CR at the end meets the line end put after it: it stays the user's.
      "notes\r",
      "a = 1\nnotes\r",
      "a = 1\r\nnotes\r",
      "\r",
      "a = 1\r\r",
  };
  for (const Kind& k : kinds) {
    for (const std::string& user : texts) {
      SCOPED_TRACE(k.name + ": \"" + user + "\"");
      const std::string path = at("file");
      write_file(path, user);
      k.write(path);
      const std::string once = read_file(path);
      k.write(path);
      EXPECT_EQ(read_file(path), once);
      k.remove(path);
      EXPECT_EQ(read_file(path), user);
    }
  }
}

TEST_F(Blocks, TextThatIsNotUtf8IsRefusedAndKept) {
  const std::string path = at("AGENTS.md");
  const std::string bad = "caf\xE9\n" + md("x") + "\n";
  write_file(path, bad);
  EXPECT_THROW(write_md_block(path, "y"), DecodeError);
  EXPECT_THROW(remove_md_block(path), DecodeError);
  EXPECT_EQ(read_file(path), bad);
}

// Every write and removal: a link at the path stays a link and its target gets the text; the
// target keeps its permission bits; no temporary file is left beside it.
TEST_F(Blocks, WritesFollowLinksAndKeepPermissionBits) {
  struct Op {
    std::string name;
    std::string start;
    std::function<void(const std::string&)> run;
  };
  const std::vector<Op> ops{
      {"write_md", "intro\n", [](const std::string& p) { write_md_block(p, "x"); }},
      {"remove_md", "a\n" + md("x") + "\n", [](const std::string& p) { remove_md_block(p); }},
      {"write_toml", "a = 1\n", [](const std::string& p) { write_toml_block(p, "k = 1", true); }},
      {"remove_toml", tb("k = 1") + "\na = 1\n",
       [](const std::string& p) { remove_toml_block(p); }},
      {"edit_json", "{\"a\": 1}", [](const std::string& p) {
         _edit_json(p, [](Json& v) { v["b"] = 2; });
       }},
  };
  for (const Op& op : ops) {
    ScopedTempDir dir("links");
    const std::string target = dir.path("real/file");
    const std::string link = dir.path("link");
    write_file(target, op.start);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    fs::create_symlink("real/file", link);
    op.run(link);
    EXPECT_TRUE(is_link(link)) << op.name;
    EXPECT_NE(read_file(target), op.start) << op.name;
    EXPECT_EQ(mode_of(target), 0640u) << op.name;
    EXPECT_EQ(names_in(dir.path("real")), std::vector<std::string>{"file"}) << op.name;
  }
}

// A FIFO where a file is expected is neither waited on (nobody ever writes to it) nor replaced:
// the writes refuse it, the removals leave it, and it stays a FIFO.
TEST_F(Blocks, AFifoIsRefusedWithoutWaiting) {
  struct Op {
    std::string name;
    bool throws;
    std::function<void(const std::string&)> run;
  };
  const std::vector<Op> ops{
      {"write_md", true, [](const std::string& p) { write_md_block(p, "x"); }},
      {"remove_md", false, [](const std::string& p) { remove_md_block(p); }},
      {"write_toml", true, [](const std::string& p) { write_toml_block(p, "k = 1", true); }},
      {"remove_toml", false, [](const std::string& p) { remove_toml_block(p); }},
      {"edit_json", true, [](const std::string& p) {
         _edit_json(p, [](Json& v) { v["b"] = 2; });
       }},
  };
  for (const Op& op : ops) {
    const std::string path = at("fifo-" + op.name);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    if (op.throws) {
      EXPECT_THROW(op.run(path), WiringError) << op.name;
    } else {
      EXPECT_NO_THROW(op.run(path)) << op.name;
    }
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path))) << op.name;
  }
}

TEST_F(Blocks, AProjectLinkMayNotLeadOutOfTheProject) {
  const std::string project = at("project");
  fs::create_directories(project + "/docs");
  write_file(project + "/docs/CLAUDE.md", "inside\n");
  write_file(at("outside.md"), "outside\n");

  fs::create_symlink("docs/CLAUDE.md", project + "/AGENTS.md");
  write_md_block(project + "/AGENTS.md", "x", project);
  EXPECT_EQ(read_file(project + "/docs/CLAUDE.md"), "inside\n\n" + md("x") + "\n");

  fs::remove(project + "/AGENTS.md");
  fs::create_symlink("../outside.md", project + "/AGENTS.md");
  EXPECT_THROW(write_md_block(project + "/AGENTS.md", "x", project), WiringError);
  EXPECT_EQ(read_file(at("outside.md")), "outside\n");
  // The removal of a block that is not there writes nothing and so refuses nothing.
  remove_md_block(project + "/AGENTS.md", project);
  write_file(at("outside.md"), md("x") + "\n");
  EXPECT_THROW(remove_md_block(project + "/AGENTS.md", project), WiringError);
  EXPECT_EQ(read_file(at("outside.md")), md("x") + "\n");
}

TEST_F(Blocks, EditJsonWritesIndentedAsciiJson) {
  const std::string path = at("sub/settings.json");
  _edit_json(path, [](Json& v) {
    v["name"] = "caf\xC3\xA9 \xF0\x9F\x98\x80";
    v["empty"] = Json::object();
    v["list"] = Json::array({1, Json::array()});
  });
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"name\": \"caf\\u00e9 \\ud83d\\ude00\",\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    []\n"
            "  ]\n"
            "}\n");
  _edit_json(path, [](Json& v) { v.erase("list"); v["added"] = true; });
  EXPECT_EQ(json::parse(read_file(path)).value(),
            (Json{{"name", "caf\xC3\xA9 \xF0\x9F\x98\x80"}, {"empty", Json::object()},
                  {"added", true}}));
}

TEST_F(Blocks, EditJsonRefusesAFileThatDoesNotParse) {
  const std::string path = at("settings.json");
  const std::vector<std::string> bad{"{\"hooks\": [1, 2", "not json", "{\"a\": \"\xE9\"}"};
  for (const std::string& content : bad) {
    write_file(path, content);
    bool called = false;
    EXPECT_THROW(_edit_json(path, [&](Json&) { called = true; }), WiringError) << content;
    EXPECT_FALSE(called);
    EXPECT_EQ(read_file(path), content);
  }
  // A blank file holds nothing to lose.
  write_file(path, "\n");
  _edit_json(path, [](Json& v) { v["a"] = 1; });
  EXPECT_EQ(read_file(path), "{\n  \"a\": 1\n}\n");
}

TEST_F(Blocks, EditJsonKeepsTheFileWhenTheChangeFails) {
  const std::string path = at("settings.json");
  write_file(path, "{\"a\": 1}");
  EXPECT_THROW(_edit_json(path, [](Json&) { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(read_file(path), "{\"a\": 1}");
}

}  // namespace
}  // namespace talvoreen::wiring::test_support
