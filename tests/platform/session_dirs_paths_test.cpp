// Data root, namespaces, the namespace index, the endpoint path, session ids and the namespace
// marker paths.
#include <gtest/gtest.h>

#include <set>

#include "common/errors.hpp"
#include "platform/session_dirs_test_env.hpp"

namespace talvoreen::session_dirs {
namespace {

using namespace testing;

// Checks how the data root, the namespace key and the paths built on them are derived from
// environment, arguments and index. A key comes from a pinned variable, or else from the
// transcript folder, the working directory or the project variable, and may then be renamed
// through index.json. The root is held from load time, while the index and the pin are read on
// each call. Path functions may create directories but never the marker files they name.
class DataRootTest : public SessionDirsTest {};

// A non-empty TALVOREEN_DATA_DIR is returned as it stands, with "~" not expanded and relative
// paths left relative. After that Windows uses APPDATA and Platform::other uses XDG_DATA_HOME,
// with an empty value treated as unset; macOS ignores XDG_DATA_HOME. A trailing slash on the base
// is not doubled.
TEST_F(DataRootTest, FollowsThePlatformRule) {
  const std::string home = tmp_ + "/home";
  struct Case {
    Platform platform;
    std::optional<std::string> data_dir, appdata, xdg;
    std::string expected;
  };
  const Case cases[] = {
      {Platform::other, "~/data", std::nullopt, std::nullopt, "~/data"},
      {Platform::macos, "rel/dir", std::nullopt, std::nullopt, "rel/dir"},
      {Platform::windows, "D:\\t", "C:\\app", std::nullopt, "D:\\t"},
      {Platform::other, "", std::nullopt, "", home + "/.local/share/talvoreen"},
      {Platform::other, std::nullopt, std::nullopt, "/xdg/data", "/xdg/data/talvoreen"},
      {Platform::other, std::nullopt, std::nullopt, "/xdg/data/", "/xdg/data/talvoreen"},
      {Platform::macos, std::nullopt, std::nullopt, "/xdg/data",
       home + "/Library/Application Support/Talvoreen"},
      {Platform::windows, std::nullopt, std::nullopt, std::nullopt,
       home + "\\AppData\\Roaming\\Talvoreen"},
      {Platform::windows, std::nullopt, "", std::nullopt, home + "\\AppData\\Roaming\\Talvoreen"},
      {Platform::windows, std::nullopt, "C:\\Users\\u\\AppData\\Roaming", "/xdg",
       "C:\\Users\\u\\AppData\\Roaming\\Talvoreen"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    // A missing value is actively unset, so a variable inherited from the machine running the
    // tests cannot decide a case.
    const auto put = [&](const char* name, const std::optional<std::string>& v) {
      v ? env.set(name, *v) : env.unset(name);
    };
    put("TALVOREEN_DATA_DIR", c.data_dir);
    put("APPDATA", c.appdata);
    put("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(talvoreen_data_root(c.platform), c.expected) << c.expected;
  }
  EXPECT_FALSE(exists(home)) << "computing the data root creates nothing";
}

TEST_F(DataRootTest, LoadTimeValuesStayWhenTheEnvironmentChanges) {
  env_.set("TALVOREEN_DATA_DIR", tmp_ + "/later");
  EXPECT_EQ(talvoreen_data_root(), tmp_ + "/later");
  // The function above reads the environment anew, but the stored root keeps its old value, and
  // ns_dir follows the stored one. Paths therefore stay consistent within a process until
  // reload_load_time_values is called.
  EXPECT_EQ(TALVOREEN_ROOT(), root_);
  EXPECT_EQ(NS_INDEX_FILE(), root_ + "/index.json");
  EXPECT_EQ(CLAUDE_DIR(), tmp_ + "/home/.claude");
  EXPECT_EQ(ns_dir(), root_ + "/_global");
  EXPECT_FALSE(exists(tmp_ + "/later"));
  reload_load_time_values();
  EXPECT_EQ(TALVOREEN_ROOT(), tmp_ + "/later");
}

// Each character that is not an ASCII letter or digit becomes one "-". In "c:\work" the leading
// letter before the colon is raised to "C", then colon and backslash give "C--work". The digit in
// "1:x" is no drive letter and stays.
TEST(SanitizeTest, KeepsAsciiAlnumAndUppercasesADriveLetter) {
  // The euro sign literal is split before "b" because b is a hex digit and would otherwise be read
  // as part of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\work\\app", "C--work-app"},
      {"c:\\work\\app", "C--work-app"},
      {"/Users/dev/my proj", "-Users-dev-my-proj"},
      {"x:", "X-"},
      {"1:x", "1-x"},
      {"", ""},
      {"\xc3\xa9t\xc3\xa9", "-t-"},  // one "-" per character, not per byte
      {"a\xe2\x82\xac" "b", "a-b"},
      {"a.b_c-d", "a-b-c-d"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_sanitize(in), out) << in;
}

class NamespaceTest : public SessionDirsTest {
 protected:
  void write_index(const std::string& text) { write_file(root_ + "/index.json", text); }
};

// The name of the transcript's parent folder is taken unchanged, so "my proj" keeps its space,
// while the working directory and the project variable are sanitized. Empty values are skipped
// like missing ones, and "_global" remains when no source gives a name.
TEST_F(NamespaceTest, CanonicalKeyPrefersTheTranscriptFolder) {
  struct Case {
    std::optional<std::string> transcript, cwd, project_env;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/dev/.claude/projects/alpha-proj/5f2c.jsonl", "/w/x", std::nullopt, "alpha-proj"},
      {"/p/my proj/t.jsonl", "/w/x", std::nullopt, "my proj"},
      {"t.jsonl", "/w/x", std::nullopt, "-w-x"},
      {"/t.jsonl", "/w/x", std::nullopt, "-w-x"},
      {"", "/w/x", "/env/p", "-w-x"},
      {std::nullopt, "", "/env/p", "-env-p"},
      {std::nullopt, std::nullopt, std::nullopt, "_global"},
      {std::nullopt, std::nullopt, "", "_global"},
      // A transcript folder of "." or ".." names no project folder: the working directory decides.
      {"./t.jsonl", "/w/x", std::nullopt, "-w-x"},
      {"/a/../t.jsonl", "/w/x", std::nullopt, "-w-x"},
      {"../t.jsonl", std::nullopt, std::nullopt, "_global"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    c.project_env ? env.set("CLAUDE_PROJECT_DIR", *c.project_env) : env.unset("CLAUDE_PROJECT_DIR");
    EXPECT_EQ(_canonical_key(c.transcript, c.cwd), c.expected)
        << c.transcript.value_or("-") << " | " << c.cwd.value_or("-");
  }
}

TEST_F(NamespaceTest, IndexMapsKeysExactlyThenWithTheDriveLetterSwapped) {
  // "C:\work\app" becomes "C--work-app", which is not in the index, so the lookup tries
  // "c--work-app". Only the first letter is swapped, which is why "C--WORK-ZZZ" does not match.
  // "D--x" exists in both spellings and the exact one wins, and "_global" is never mapped.
  write_index(R"({"c--work-app": "app-main", "-srv-one": "one", "_global": "never",
                  "C--WORK-ZZZ": "upper-only", "D--x": "exact", "d--x": "swapped"})");
  EXPECT_EQ(ns_key(std::nullopt, "C:\\work\\app"), "app-main");
  EXPECT_EQ(ns_key(std::nullopt, "/srv/one"), "one");
  EXPECT_EQ(ns_key(std::nullopt, "C:\\work\\zzz"), "C--work-zzz");
  EXPECT_EQ(ns_key(std::nullopt, "D:\\x"), "exact");
  EXPECT_EQ(ns_key(), "_global");
  // Only an ASCII first letter is swapped: drive letters are ASCII.
  write_index(R"({"\u00e9--x": "lower"})");
  // The key has to come from a transcript folder, since sanitizing a working directory would turn
  // this letter into "-".
  EXPECT_EQ(ns_key("/p/\u00c9--x/t.jsonl"), "\u00c9--x");
  EXPECT_EQ(ns_key("/p/\u00e9--x/t.jsonl"), "lower");
  // The index is read on every call.
  write_index(R"({"-srv-one": "two"})");
  EXPECT_EQ(ns_key(std::nullopt, "/srv/one"), "two");
}

// Wrong JSON types, syntax errors, invalid UTF-8 and a byte order mark all read as an empty
// object, so the unmapped key is used and no caller sees an error.
TEST_F(NamespaceTest, FaultyIndexBehavesLikeNoIndex) {
  const std::string faulty[] = {"[1, 2]", "42", "\"text\"", "{}", "{not json", "",
                                "{\"-srv-one\": \"caf\xe9\"}", "\xef\xbb\xbf{\"-srv-one\": \"x\"}"};
  for (const std::string& text : faulty) {
    write_index(text);
    EXPECT_EQ(ns_key(std::nullopt, "/srv/one"), "-srv-one") << text;
    EXPECT_EQ(_read_index(), Json::object()) << text;
  }
  // Nothing that could hold every caller: a FIFO is no index, and is not waited on.
  std::filesystem::remove(root_ + "/index.json");
  // mkfifo fails if the path exists, hence the removal just before. Opening a FIFO with no writer
  // normally blocks, so a plain read would hang the next call.
  ASSERT_EQ(::mkfifo((root_ + "/index.json").c_str(), 0600), 0);
  EXPECT_EQ(ns_key(std::nullopt, "/srv/one"), "-srv-one");
}

// A mapped value becomes a folder name below the data root, so it must be a string naming exactly
// one component. Bad entries are dropped one by one: "-srv-two" still maps although its neighbour
// is refused.
TEST_F(NamespaceTest, IndexValuesThatAreNoSingleFolderAreIgnored) {
  for (const std::string value : {"\"../escape\"", "\"/abs/path\"", "\"a/b\"", "\"..\"", "\".\"",
                                  "\"\"", "7", "null", "\"a\\u0000b\""}) {
    write_index("{\"-srv-one\": " + value + ", \"-srv-two\": \"two\"}");
    EXPECT_EQ(ns_key(std::nullopt, "/srv/one"), "-srv-one") << value;
    EXPECT_EQ(ns_dir(std::nullopt, "/srv/one"), root_ + "/-srv-one") << value;
    EXPECT_EQ(ns_key(std::nullopt, "/srv/two"), "two");
  }
}

// The pinned name is used verbatim, without sanitizing or an index lookup, so its space survives
// into the paths.
TEST_F(NamespaceTest, PinnedNamespaceWinsOverArgumentsAndIndex) {
  write_index(R"({"-srv-one": "one"})");
  env_.set("TALVOREEN_SESSION_DIRS", "pinned ns");
  EXPECT_EQ(ns_key("/a/proj/t.jsonl", "/srv/one"), "pinned ns");
  EXPECT_EQ(ns_dir(std::nullopt, "/srv/one"), root_ + "/pinned ns");
  EXPECT_EQ(muted("/a/proj/t.jsonl"), root_ + "/pinned ns/talvoreen-muted");
}

// A pin that is not a single folder name counts as no pin, and the key is derived in the usual
// way.
TEST_F(NamespaceTest, PinnedNamespaceThatLeavesTheDataRootIsIgnored) {
  for (const std::string pinned : {"..", ".", "../other", "/etc", "a/b"}) {
    ScopedEnv env;
    env.set("TALVOREEN_SESSION_DIRS", pinned);
    EXPECT_EQ(ns_key(std::nullopt, "/srv/one"), "-srv-one") << pinned;
    EXPECT_EQ(ns_dir(), root_ + "/_global") << pinned;
  }
}

TEST(SingleComponentTest, RefusesAnythingThatIsNotOneFolderName) {
  for (const std::string ok : {"a", "my proj", "_global", "...", "a..b", "C--x"}) {
    EXPECT_TRUE(is_single_component(ok, Platform::other)) << ok;
    EXPECT_TRUE(is_single_component(ok, Platform::windows)) << ok;
  }
  // The length is given for "a\0b" because construction from a plain literal would stop at the NUL
  // and test just "a".
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                std::string("/abs"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_single_component(bad, Platform::other)) << bad;
    EXPECT_FALSE(is_single_component(bad, Platform::windows)) << bad;
  }
  // A backslash is an ordinary character outside Windows. There it separates folders, and a colon
  // is refused as well because "C:evil" refers to a drive.
  EXPECT_TRUE(is_single_component("a\\b", Platform::other));
  EXPECT_FALSE(is_single_component("a\\b", Platform::windows));
  EXPECT_FALSE(is_single_component("C:evil", Platform::windows));
}

TEST_F(NamespaceTest, PayloadPinsTheNamespaceAndExportsTheSessionId) {
  const Json payload = {{"cwd", "/srv/one"}, {"session_id", "abc-1"}};
  // The call also writes the key and the session id into this process's environment, so later
  // lookups agree without being handed the payload again.
  EXPECT_EQ(ns_from_payload(payload), "-srv-one");
  EXPECT_STREQ(std::getenv("TALVOREEN_SESSION_DIRS"), "-srv-one");
  EXPECT_STREQ(std::getenv("TALVOREEN_EXT_SID"), "abc-1");
  // From now on the arguments no longer matter.
  EXPECT_EQ(ns_key(std::nullopt, "/elsewhere"), "-srv-one");
  // An unusable session id leaves the exported one as it was.
  env_.unset("TALVOREEN_SESSION_DIRS");
  // A null transcript_path counts as missing, not as a wrong type. The pin was removed just
  // before, as otherwise "-srv-one" would still be returned.
  EXPECT_EQ(ns_from_payload(Json{{"session_id", "bad id"}, {"transcript_path", nullptr}}),
            "_global");
  EXPECT_STREQ(std::getenv("TALVOREEN_EXT_SID"), "abc-1");
}

// All member types are checked before anything is exported. The first two payloads carry a valid
// session id, and even that must not reach the environment when another member is wrong.
TEST_F(NamespaceTest, PayloadWithWrongMemberTypesSetsNothing) {
  const Json bad[] = {{{"cwd", 5}, {"session_id", "abc"}},
                      {{"transcript_path", Json::array({"x"})}, {"session_id", "abc"}},
                      Json::array({1}), Json("text"), Json(nullptr)};
  for (const Json& payload : bad) {
    EXPECT_THROW(ns_from_payload(payload), TypeError) << payload.dump();
    EXPECT_EQ(std::getenv("TALVOREEN_SESSION_DIRS"), nullptr);
    EXPECT_EQ(std::getenv("TALVOREEN_EXT_SID"), nullptr);
  }
  EXPECT_FALSE(exists(root_));
}

TEST_F(NamespaceTest, PathsCreateOnlyTheNamespaceDirectory) {
  EXPECT_FALSE(exists(root_));
  const std::string marker = memory_unavailable(std::nullopt, "/srv/one");
  EXPECT_EQ(marker, root_ + "/-srv-one/memory-unavailable");
  EXPECT_TRUE(files::is_dir(root_ + "/-srv-one"));
  EXPECT_FALSE(exists(marker));
  // A name that looks like a directory is treated like any other: only the namespace directory is
  // made, and creating "some.d" is left to the caller.
  EXPECT_EQ(_p("some.d", std::nullopt, "/srv/one"), root_ + "/-srv-one/some.d");
  EXPECT_FALSE(exists(root_ + "/-srv-one/some.d"));
}

// A plain file at the data root makes every directory creation below it fail. The paths are still
// returned, so the failure surfaces only when a caller uses them.
TEST_F(NamespaceTest, NamespaceDirectoryFailureStillGivesThePath) {
  write_file(root_, "a file where the data root should be");
  EXPECT_EQ(ns_dir(std::nullopt, "/srv/one"), root_ + "/-srv-one");
  EXPECT_EQ(memory_sock(), root_ + "/memory.sock");
}

// The socket path lies directly in the data root and ignores both arguments, so no namespace
// directory is made for it.
TEST_F(NamespaceTest, EndpointIsSharedByEveryProject) {
  EXPECT_EQ(memory_sock(std::nullopt, "/srv/one"), root_ + "/memory.sock");
  EXPECT_EQ(memory_sock("/x/y/t.jsonl", "/srv/two"), root_ + "/memory.sock");
  EXPECT_TRUE(files::is_dir(root_));
  EXPECT_EQ(names_in(root_), std::vector<std::string>{}) << "only the data root is created";
}

// A path from the environment is returned before any directory work. An empty value counts as
// unset and leads back to the data root.
TEST_F(NamespaceTest, EndpointFromTheEnvironmentCreatesNothing) {
  env_.set("TALVOREEN_MEMORY_SOCK", "/run/elsewhere.sock");
  EXPECT_EQ(memory_sock(std::nullopt, "/srv/one"), "/run/elsewhere.sock");
  EXPECT_FALSE(exists(root_));
  env_.set("TALVOREEN_MEMORY_SOCK", "");
  EXPECT_EQ(memory_sock(), root_ + "/memory.sock");
}

// ---- session ids -------------------------------------------------------------------------------

TEST(ExtSidTest, AcceptsOneToSixtyFourAllowedCharacters) {
  const std::string all(_EXT_SID_OK.substr(0, 64));
  EXPECT_TRUE(_ext_sid_ok(all));
  // This id drops only the first allowed character, which the id above already covers. Its
  // acceptance also means that the set holds at most 65 characters, so the two ids together try
  // each of them.
  EXPECT_TRUE(_ext_sid_ok(std::string(_EXT_SID_OK.substr(1))));
  EXPECT_TRUE(_ext_sid_ok("a"));
  EXPECT_TRUE(_ext_sid_ok(".."));  // safe: it only ever follows "ext__" in a name
  EXPECT_FALSE(_ext_sid_ok(std::string(65, 'a')));
  for (const std::string bad : {"", "a b", "a/b", "a:b", "~x", "caf\xc3\xa9", "a\\b", "a\nb"}) {
    EXPECT_FALSE(_ext_sid_ok(bad)) << bad;
  }
  EXPECT_FALSE(_ext_sid_ok(std::nullopt));
}

class ExternalSessionIdTest : public SessionDirsTest {};

// Numbers are turned into decimal text before the check, so 12345 gives "12345". Zero, false, null
// and the empty string count as no id, and a payload that is not an object gives none instead of
// throwing.
TEST_F(ExternalSessionIdTest, ReadsTheSessionIdOfAPayload) {
  const std::pair<Json, OptText> cases[] = {
      {{{"session_id", "5f2c-aa_1.b"}}, "5f2c-aa_1.b"},
      {{{"session_id", 12345}}, "12345"},
      {{{"session_id", std::string(65, 'a')}}, std::nullopt},
      {{{"session_id", "has space"}}, std::nullopt},
      {{{"session_id", "a/b"}}, std::nullopt},
      {{{"session_id", ""}}, std::nullopt},
      {{{"session_id", 0}}, std::nullopt},
      {{{"session_id", false}}, std::nullopt},
      {{{"session_id", nullptr}}, std::nullopt},
      {{{"session_id", Json::array({"a"})}}, std::nullopt},
      {{{"other", "x"}}, std::nullopt},
      {Json::array({"abc"}), std::nullopt},
      {Json("abc"), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const auto& [payload, expected] : cases) {
    EXPECT_EQ(external_session_id(payload), expected) << payload.dump();
  }
}

// The workspace and agent ids mark an own process only when both are non-empty, while either of
// the other two variables is enough alone. In those cases the valid session id of the payload is
// ignored.
TEST_F(ExternalSessionIdTest, TheProductsOwnProcessesHaveNoExternalSession) {
  const Json payload = {{"session_id", "abc"}};
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    bool external;
  };
  const Case cases[] = {
      {{{"TALVOREEN_WORKSPACE_ID", "w"}, {"TALVOREEN_AGENT_ID", "a"}}, false},
      {{{"TALVOREEN_WORKSPACE_ID", "w"}}, true},
      {{{"TALVOREEN_AGENT_ID", "a"}}, true},
      {{{"TALVOREEN_WORKSPACE_ID", "w"}, {"TALVOREEN_AGENT_ID", ""}}, true},
      {{{"TALVOREEN_SUBPROCESS", "1"}}, false},
      {{{"TALVOREEN_SUBPROCESS", ""}}, true},
      {{{"TALVOREEN_ADVISORY_BOARD_ADVISOR", "x"}}, false},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    for (const auto& [name, value] : c.vars) env.set(name, value);
    EXPECT_EQ(external_session_id(payload).has_value(), c.external) << c.vars.front().first;
  }
}

// ---- namespace marker, state, log and spool paths ----------------------------------------------

using Getter = std::string (*)(const OptText&, const OptText&);

// Pairs each path function with its file name so that one test can cover them all. A new getter
// needs a row here and a higher count in that test. The table is built on first use and handed out
// by reference.
const std::vector<std::pair<Getter, std::string>>& all_getters() {
  static const std::vector<std::pair<Getter, std::string>> getters = {
      {permission_pending, "talvoreen-permission-pending"},
      {permission_resolved_ids, "talvoreen-permission-resolved-ids"},
      {picker_pending, "talvoreen-picker-pending"},
      {attention_needed, "talvoreen-attention-needed"},
      {dictating, "talvoreen-dictating"},
      {listener_active, "talvoreen-listener-active"},
      {active, "talvoreen-active"},
      {mute_while_speaking, "talvoreen-mute-while-speaking"},
      {muted, "talvoreen-muted"},
      {claude_working, "claude-working"},
      {claude_workflow_active, "claude-workflow-active"},
      {abort_active, "talvoreen-abort-active"},
      {chime_claimed, "talvoreen-chime-claimed"},
      {graceful_stop, "talvoreen-graceful-stop"},
      {suppress_taskstart, "talvoreen-suppress-taskstart"},
      {generating, "talvoreen-generating"},
      {last_utterance, "talvoreen-last-utterance.json"},
      {recent_cue, "talvoreen-recent-cue.json"},
      {voice_queue_dir, "talvoreen-voice-queue.d"},
      {voice_cancel_dir, "talvoreen-voice-cancel.d"},
      {speaking_levels, "talvoreen-speaking-levels.json"},
      {advisory_board, "talvoreen-advisory-board"},
      {advisory_board_loop_count, "advisory-board-loop-count"},
      {advisory_board_review_log, "advisory-board-review.log"},
      {advisory_board_last_review, "advisory-board-last-review.json"},
      {advisory_board_status, "talvoreen-advisory-board-status.json"},
      {poller_debug_log, "talvoreen-poller-debug.log"},
      {notification_debug_log, "talvoreen-notification-debug.jsonl"},
      {permission_audit_log, "talvoreen-permission-audit.jsonl"},
      {pulse_debug_log, "talvoreen-pulse-debug.log"},
  };
  return getters;
}

class MarkerPathTest : public SessionDirsTest {};

TEST_F(MarkerPathTest, EveryGetterNamesItsFileInTheNamespaceDirectory) {
  std::set<std::string> seen;
  for (const auto& [getter, file] : all_getters()) {
    const std::string path = getter(std::nullopt, "/srv/one");
    // The first two arguments cover the fallbacks in order: working directory alone, nothing at
    // all, and a transcript that overrides the working directory.
    EXPECT_EQ(path, root_ + "/-srv-one/" + file);
    EXPECT_FALSE(exists(path)) << file;
    seen.insert(path);
    // Both arguments are spelled out because default arguments do not carry over to calls through
    // a function pointer.
    EXPECT_EQ(getter(std::nullopt, std::nullopt), root_ + "/_global/" + file);
    EXPECT_EQ(getter("/x/proj-a/t.jsonl", "/srv/one"), root_ + "/proj-a/" + file);
  }
  // The set drops duplicates, so two getters sharing a file name would lower the count, as would a
  // row lost from the table.
  EXPECT_EQ(seen.size(), 30u);
  // After all thirty calls the namespace directory exists but is empty, which shows that even the
  // getters for ".d" directories create nothing of their own.
  EXPECT_EQ(names_in(root_ + "/-srv-one"), std::vector<std::string>{});
}

}  // namespace
}  // namespace talvoreen::session_dirs
