// A project's memory folder may come with its repository: symbolic links planted there never let
// an op of the real daemon write (or truncate) a file of the user's elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "server/daemon_process.hpp"

namespace talvoreen::daemon::test_support {
namespace {

using Keys = std::vector<std::string>;

bool is_link(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string transcript_line(const Json& obj) { return json::render(obj) + "\n"; }

// One tool call and its result, as an agent's transcript holds them.
std::string tool_call_transcript(const std::string& tid) {
  const Json use{{"type", "tool_use"}, {"id", tid}, {"name", "Bash"}, {"input", {{"command", "ls"}}}};
  const Json result{{"type", "tool_result"}, {"tool_use_id", tid}};
  return transcript_line({{"type", "assistant"},
                          {"timestamp", "2025-03-01T12:00:00Z"},
                          {"message", {{"content", Json::array({use})}}}}) +
         transcript_line({{"type", "user"}, {"message", {{"content", Json::array({result})}}}});
}

class PlantedLinks : public DaemonTest {
 protected:
  PlantedLinks() { files::make_dirs(outside_); }

  // A project folder with its memory folder; returns the project root.
  std::string project(const std::string& name) const {
    const std::string root = tmp_.path(name);
    files::make_dirs(mem_of(root));
    return root;
  }
  static std::string mem_of(const std::string& root) { return root + "/.talvoreen/memory"; }

  // Plants `name` in the project's memory folder as a link to a file of the user's holding
  // `bytes`; remembers the target for unchanged().
  void plant(const std::string& root, const std::string& name,
             const std::string& bytes = "the user's own bytes\n") {
    const std::string target = files::join(outside_, std::to_string(targets_.size()) + "-" + name);
    ASSERT_TRUE(files::write_whole(target, bytes));
    const std::string link = files::join(mem_of(root), name);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    targets_[target] = bytes;
    links_.push_back(link);
  }
  // Every planted link is still a link, and every target holds its bytes.
  void expect_untouched() const {
    for (const auto& [target, bytes] : targets_) {
      EXPECT_EQ(files::read_all(target).data, bytes) << target;
    }
    for (const std::string& link : links_) EXPECT_TRUE(is_link(link)) << link;
  }

  Json call(const std::string& root, Json req) {
    req["root"] = root;
    return request(sock_, req);
  }
  Json upsert(const std::string& root, const std::string& id, const std::string& text) {
    return call(root, {{"op", "upsert"},
                       {"entry", {{"id", id}, {"text", text}, {"type", "semantic"},
                                  {"created_at", "2026-01-01T00:00:00+00:00"},
                                  {"valid_from", "2026-01-01T00:00:00+00:00"}}}});
  }
  // Retrieves until the embedder has loaded; the reply's block.
  std::string retrieve(const std::string& root, const std::string& query) {
    Json reply;
    const bool answered = eventually(
        [&] {
          reply = call(root, {{"op", "retrieve"}, {"query", query}, {"budget", 4000}});
          return !reply.contains("error");
        },
        60.0);
    EXPECT_TRUE(answered) << reply;
    return reply.value("block", "");
  }

  const std::string outside_ = tmp_.path("outside");
  std::map<std::string, std::string> targets_;
  std::vector<std::string> links_;
};

// The files a retrieval writes: the vectors of entries, the uses, the co-retrieval pairs and
// the ring of recent injections.
const std::vector<std::string>& retrieval_files() {
  static const std::vector<std::string> names = {
      "embeddings.f32", "embeddings.ids",        "embeddings.meta.json", "uses.jsonl",
      "assoc.jsonl",    "injected-recent.jsonl"};
  return names;
}

TEST_F(PlantedLinks, RetrieveWritesNoVectorUseOrInjectionThroughALink) {
  auto d = start(with_models());
  // The same memory without links shows which files a retrieval writes.
  const std::string plain = project("plain");
  const std::string cloned = project("cloned");
  for (const std::string& name : retrieval_files()) plant(cloned, name);
  for (const std::string& root : {plain, cloned}) {
    ASSERT_EQ(upsert(root, "e1", "The API server listens on port 8123"), (Json{{"ok", true}}));
    ASSERT_EQ(upsert(root, "e2", "The API server port is set in server.toml"), (Json{{"ok", true}}));
    const Json ingested =
        call(root, {{"op", "ingest_events"}, {"transcript", tool_call_transcript("t1")}});
    ASSERT_GT(json::get(ingested, "events"), 0) << ingested;
  }
  const std::string query = "which port does the API server listen on";
  EXPECT_NE(retrieve(plain, query).find("port 8123"), std::string::npos);
  for (const std::string& name : retrieval_files()) {
    EXPECT_TRUE(files::is_file(files::join(mem_of(plain), name))) << name;
  }
  // The cloned project still answers from its memory, as without vectors.
  EXPECT_NE(retrieve(cloned, query).find("port 8123"), std::string::npos);
  expect_untouched();
  // Each refusal is logged once, however often it happens.
  retrieve(cloned, query);
  const std::string log = d->log();
  const std::string line = "refusing " + files::join(mem_of(cloned), "uses.jsonl");
  const size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

TEST_F(PlantedLinks, SessionsNeverTruncatesALinkedLedger) {
  auto d = start();
  const std::string root = project("proj");
  plant(root, "sessions.jsonl", "{\"session\": \"s1\", \"covered_bytes\": 10, \"total_bytes\": 10}\n");
  EXPECT_EQ(call(root, {{"op", "sessions"}})["sessions"], Json::object());
  expect_untouched();
}

TEST_F(PlantedLinks, WritersOfTheMemoryRefuseLinkedFiles) {
  auto d = start();
  // The log itself: nothing is stored, and no id is handed out.
  const std::string a = project("a");
  plant(a, "memory.jsonl");
  const Json remembered = call(a, {{"op", "remember"}, {"text", "Builds run with ninja."}});
  EXPECT_FALSE(remembered.contains("id")) << remembered;
  EXPECT_NE(call(a, {{"op", "upsert"}, {"entry", {{"id", "u1"}, {"text", "x"}}}}),
            (Json{{"ok", true}}));

  // The core text.
  const std::string b = project("b");
  plant(b, "core.md");
  const Json core = call(b, {{"op", "edit_core"}, {"text", "core facts"}, {"scope", "project"}});
  EXPECT_EQ(json::get(core, "ok"), false) << core;
  const std::string core_path = b + "/.talvoreen/memory/core.md";
  EXPECT_EQ(json::get(core, "error"), "cannot edit the core text: " + core_path + ": " + core_path +
                                          " is a symbolic link, and memory files are never reached through one: put a "
                                          "real file or folder there; the core text is as it was")
      << core;

  // The fact graph: the fact is stored, its edges are not written through the link.
  const std::string c = project("c");
  plant(c, "graph.jsonl");
  const Json with_edges =
      call(c, {{"op", "remember"},
               {"text", "The gateway depends on the daemon."},
               {"relations", Json::array({{{"src", "gateway"}, {"rel", "uses"}, {"dst", "daemon"}}})}});
  EXPECT_TRUE(with_edges.contains("id")) << with_edges;

  // The journal.
  const std::string e = project("e");
  plant(e, "ledger.jsonl");
  const Json ingested = call(e, {{"op", "ingest_events"}, {"transcript", tool_call_transcript("t1")}});
  // A journal that cannot be written is an error reply, never a count of nothing stored.
  EXPECT_TRUE(ingested.contains("error")) << ingested;
  expect_untouched();
}

// A project's `.talvoreen/` or memory log of another user's: the daemon neither reads nor writes
// it, and says so in its replies rather than storing the fact somewhere else.
TEST_F(PlantedLinks, AnotherUsersMemoryIsNeitherReadNorWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  auto d = start();
  for (const std::string given : {".talvoreen", ".talvoreen/memory/memory.jsonl"}) {
    const std::string root = project("p" + std::to_string(given.size()));
    ASSERT_TRUE(upsert(root, "a1b2c3d4e5f6", "Builds run with ninja.").value("ok", false));
    const std::string log = mem_of(root) + "/memory.jsonl";
    const std::string before = files::read_all(log).data;
    ASSERT_EQ(::chown((root + "/" + given).c_str(), 65534, 65534), 0);
    const Json listed = call(root, {{"op", "list"}, {"scope", "project"}});
    EXPECT_EQ(listed["entries"], Json::array()) << given << listed;
    const Json remembered = call(root, {{"op", "remember"}, {"text", "Tests run with ctest."}});
    EXPECT_FALSE(remembered.contains("id")) << given << remembered;
    EXPECT_NE(call(root, {{"op", "forget"}, {"id", "a1b2c3d4e5f6"}}), (Json{{"ok", true}})) << given;
    EXPECT_EQ(files::read_all(log).data, before) << given;
  }
}

// A memory log that is refused (another user's, or a link) reads as empty: an erase there is an
// error, and neither the entry nor its vector goes. A write refused there says which file was
// refused, why, and what to do.
TEST_F(PlantedLinks, AnEraseOrAWriteInARefusedMemorySaysWhyAndChangesNothing) {
  const bool root_user = ::geteuid() == 0;
  auto d = start(with_models());
  struct Case {
    std::string name;
    std::function<void(const std::string& log)> refuse;
    std::string why;
  };
  std::vector<Case> cases = {{"link",
                              [&](const std::string& log) {
                                const std::string moved = files::join(outside_, "moved-" + std::to_string(targets_.size()));
                                ASSERT_EQ(::rename(log.c_str(), moved.c_str()), 0);
                                ASSERT_EQ(::symlink(moved.c_str(), log.c_str()), 0);
                                targets_[moved] = files::read_all(moved).data;
                              },
                              "is a symbolic link"}};
  if (root_user) {
    cases.push_back({"owner", [](const std::string& log) { ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0); },
                     "belongs to another user"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = project("refused-" + c.name);
    const std::string log = mem_of(root) + "/memory.jsonl";
    ASSERT_EQ(upsert(root, "a1b2c3d4e5f6", "Builds run with ninja."), (Json{{"ok", true}}));
    retrieve(root, "how do builds run");
    const std::string ids = mem_of(root) + "/embeddings.ids";
    ASSERT_TRUE(eventually([&] { return files::read_all(ids).data.find("a1b2c3d4e5f6") != std::string::npos; }, 60.0));
    c.refuse(log);
    const std::string before = files::read_all(log).data;

    const Json erased = call(root, {{"op", "erase"}, {"id", "a1b2c3d4e5f6"}});
    ASSERT_TRUE(erased.contains("error")) << erased;
    EXPECT_NE(erased["error"].get<std::string>().find(log + " " + c.why), std::string::npos) << erased;
    EXPECT_EQ(files::read_all(log).data, before);
    EXPECT_NE(files::read_all(ids).data.find("a1b2c3d4e5f6"), std::string::npos);

    // Every other write there says the same: which file, why and what to do; none changes it.
    for (const Json& write : {Json{{"op", "remember"}, {"text", "Tests run with ctest."}},
                              Json{{"op", "forget"}, {"id", "a1b2c3d4e5f6"}},
                              Json{{"op", "pin"}, {"id", "a1b2c3d4e5f6"}},
                              Json{{"op", "feedback"}, {"id", "a1b2c3d4e5f6"}, {"verdict", "helpful"}},
                              Json{{"op", "revise"}, {"id", "a1b2c3d4e5f6"}, {"text", "Builds run with make."}}}) {
      const Json reply = call(root, write);
      ASSERT_TRUE(reply.contains("error")) << write << reply;
      EXPECT_NE(reply["error"].get<std::string>().find(log + " " + c.why), std::string::npos) << write << reply;
      EXPECT_EQ(files::read_all(log).data, before);
    }
  }
  expect_untouched();
}

TEST_F(PlantedLinks, PassesOverTheMemoryRewriteNoLinkedFile) {
  auto d = start();
  const std::string root = project("proj");
  for (const char* name :
       {"memory.md", ".merged-at", "uses-rollup.jsonl", "assoc.jsonl", "graph.jsonl", ".reflected"}) {
    plant(root, name);
  }
  ASSERT_EQ(upsert(root, "e1", "Release builds use LTO."), (Json{{"ok", true}}));
  ASSERT_EQ(upsert(root, "e2", "Debug builds keep frame pointers."), (Json{{"ok", true}}));
  // Use lines, which the compaction folds into the roll-up log.
  ASSERT_TRUE(files::write_whole(files::join(mem_of(root), "uses.jsonl"),
                                 "{\"use\": \"e1\", \"at\": \"2026-01-02T00:00:00+00:00\"}\n"
                                 "{\"use\": \"e2\", \"at\": \"2026-01-02T00:00:00+00:00\"}\n"));
  const Json pass = call(root, {{"op", "consolidate"}});
  EXPECT_EQ(keys_of(pass), (Keys{"ok", "stats"})) << pass;
  EXPECT_TRUE(call(root, {{"op", "erase"}, {"id", "e1"}}).value("ok", false));
  expect_untouched();
}

TEST_F(PlantedLinks, NoTemporaryFileIsWrittenThroughALinkAtItsName) {
  auto d = start(with_models());
  const std::string root = project("proj");
  // The temporary files whose names are fixed: the compacted log, the merged roll-up, and the
  // vector store's files while a vector is removed.
  for (const char* name : {"memory.jsonl.compact.tmp", "uses-rollup.jsonl.tmp",
                           "embeddings.f32.tmp", "embeddings.ids.tmp"}) {
    plant(root, name);
  }
  ASSERT_EQ(upsert(root, "e1", "Release builds use LTO."), (Json{{"ok", true}}));
  ASSERT_EQ(upsert(root, "e2", "Debug builds keep frame pointers."), (Json{{"ok", true}}));
  retrieve(root, "how are release builds made");
  ASSERT_TRUE(files::is_file(files::join(mem_of(root), "embeddings.f32")));
  ASSERT_TRUE(files::write_whole(files::join(mem_of(root), "uses.jsonl"),
                                 "{\"use\": \"e1\", \"at\": \"2026-01-02T00:00:00+00:00\"}\n"));
  call(root, {{"op", "consolidate"}});
  call(root, {{"op", "erase"}, {"id", "e2"}});
  call(root, {{"op", "consolidate"}});
  expect_untouched();
  // The memory is still whole: the erased entry is gone, the other one is still found.
  const std::string block = retrieve(root, "how are release builds made");
  EXPECT_NE(block.find("LTO"), std::string::npos) << block;
  EXPECT_EQ(block.find("frame pointers"), std::string::npos) << block;
}

TEST_F(PlantedLinks, AProjectFolderThatIsALinkKeepsNoMemoryElsewhere) {
  auto d = start();
  const std::string root = tmp_.path("proj");
  const std::string elsewhere = files::join(outside_, "elsewhere");
  ASSERT_TRUE(files::make_dirs(elsewhere + "/memory"));
  ASSERT_TRUE(files::make_dirs(root));
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root + "/.talvoreen").c_str()), 0);

  const Json remembered = call(root, {{"op", "remember"}, {"text", "Builds run with ninja."}});
  EXPECT_FALSE(remembered.contains("id")) << remembered;
  call(root, {{"op", "upsert"}, {"entry", {{"id", "u1"}, {"text", "x"}}}});
  call(root, {{"op", "ingest_events"}, {"transcript", tool_call_transcript("t1")}});
  call(root, {{"op", "edit_core"}, {"text", "core facts"}, {"scope", "project"}});
  call(root, {{"op", "sessions"}});
  call(root, {{"op", "consolidate"}});
  EXPECT_TRUE(files::Folder::open(elsewhere + "/memory")->names()->empty());
  EXPECT_TRUE(is_link(root + "/.talvoreen"));
  EXPECT_NE(d->log().find("refusing " + root + "/.talvoreen: a symbolic link"), std::string::npos)
      << d->log();
}

}  // namespace
}  // namespace talvoreen::daemon::test_support
