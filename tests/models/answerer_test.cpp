// The reader model: tiers by RAM, the file lookup, the one-time download and the prompt.
#include "models/answerer.hpp"

#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "support/https_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::answerer {
namespace {

using talvoreen::testing::HttpsServer;
using talvoreen::testing::ScopedEnv;
using talvoreen::testing::ScopedTempDir;

// The 64-bit type is needed by the products below: 48 * GiB is 51,539,607,552, far more than a
// 32-bit int holds.
constexpr int64_t GiB = int64_t{1} << 30;

// The parent folders are made first, so a test can name a nested path in a folder that does not
// exist yet. A failed ASSERT leaves only this helper; the calling test runs on, marked as failed.
void touch(const std::string& path, size_t n = 1) {
  ASSERT_TRUE(files::make_dirs(files::dirname(path)));
  ASSERT_TRUE(files::write_whole(path, std::string(n, 'g')));
}

// The lower bound of a tier belongs to it: exactly 48 GiB picks the 32B model and one byte less
// the 8B one, and the same holds at 24 GiB. Zero and negative amounts end in the smallest tier
// instead of failing.
TEST(ReaderTiers, ChosenByTotalRam) {
  struct Case {
    int64_t ram;
    std::string_view name;
  };
  for (const Case& c : std::vector<Case>{{48 * GiB, "Qwen3-32B-Q4_K_M"},
                                         {64 * GiB, "Qwen3-32B-Q4_K_M"},
                                         {48 * GiB - 1, "Qwen3-8B-Q4_K_M"},
                                         {24 * GiB, "Qwen3-8B-Q4_K_M"},
                                         {24 * GiB - 1, "Qwen3-4B-Q4_K_M"},
                                         {8 * GiB, "Qwen3-4B-Q4_K_M"},
                                         {0, "Qwen3-4B-Q4_K_M"},
                                         {-5, "Qwen3-4B-Q4_K_M"}}) {
    SCOPED_TRACE(c.ram);
    EXPECT_EQ(pick_reader_tier(c.ram).name, c.name);
  }
  // Compares addresses, not names: the function has to hand out the table's own element, not a
  // copy of it.
  EXPECT_EQ(&pick_reader_tier(8 * GiB), &READER_TIERS[2]);
}

TEST(TotalRam, FallsBackToEightGibibytes) {
  capability::Host posix;
  posix.platform = "linux";
  // Total RAM is page size times page count: 4096 * 1048576 bytes are 4 GiB.
  posix.sysconf = [](int name) -> long { return name == _SC_PAGESIZE ? 4096 : 1048576; };
  EXPECT_EQ(_total_ram_bytes(posix), 4 * GiB);
  // sysconf reports failure as -1. Multiplied unchecked, two failures would give 1 byte, so the
  // fallback has to be chosen before the product is used.
  posix.sysconf = [](int) -> long { return -1; };
  EXPECT_EQ(_total_ram_bytes(posix), 8 * GiB);

  capability::Host windows;
  windows.platform = "win32";
  windows.global_memory_status_ex = [](capability::MemStatus* st) {
    st->ullTotalPhys = static_cast<uint64_t>(32 * GiB);
    return 1;
  };
  EXPECT_EQ(_total_ram_bytes(windows), 32 * GiB);
  // Zero means the call failed. The structure is left unfilled here, so the result must come from
  // the fallback and not from its fields.
  windows.global_memory_status_ex = [](capability::MemStatus*) { return 0; };
  EXPECT_EQ(_total_ram_bytes(windows), 8 * GiB);
  // Asks the real machine, whose size is unknown to the test, so only the sign can be checked.
  EXPECT_GT(_total_ram_bytes(), 0);
}

class ReaderLookup : public ::testing::Test {
 protected:
  // Points the lookup at a folder that does not exist yet and clears the other two variables, so
  // that settings of the developer's own shell cannot change the results.
  ReaderLookup() {
    env_.set("TALVOREEN_MEMORY_MODELS", models_).unset("TALVOREEN_MODELS_ROOT")
        .unset("TALVOREEN_READER_GGUF");
  }
  // Declaration order matters: tmp_ must exist before models_ and root_, whose initialisers ask it
  // for paths.
  const ScopedTempDir tmp_{"reader"};
  const std::string models_ = tmp_.path("models");
  const std::string root_ = tmp_.path("root");
  ScopedEnv env_;
};

TEST_F(ReaderLookup, TheOverrideIsReturnedUntestedAndAnEmptyOneIsIgnored) {
  EXPECT_EQ(reader_gguf(), "");
  touch(models_ + "/reader/model.gguf");
  ScopedEnv e("TALVOREEN_READER_GGUF", "/no/such/reader.gguf");
  EXPECT_EQ(reader_gguf(), "/no/such/reader.gguf");
  // The sink fails the test when called. No source or host is passed either, so the override has
  // to end the call before a download begins.
  EXPECT_EQ(ensure_reader([](const std::string&) { FAIL() << "no message expected"; }),
            "/no/such/reader.gguf");
  e.set("TALVOREEN_READER_GGUF", "");
  EXPECT_EQ(reader_gguf(), models_ + "/reader/model.gguf");
}

// Files are added from the weakest candidate to the strongest, so each new one must take over from
// the answer before it: first "reader32", then another name in "reader", then model.gguf itself.
TEST_F(ReaderLookup, SearchOrderWithinAFolderAcrossFoldersAndAcrossRoots) {
  // Only a partial download and an upper-case name: nothing in "reader", go on to "reader32".
  touch(models_ + "/reader/model.gguf.part");
  touch(models_ + "/reader/MODEL.GGUF");
  EXPECT_EQ(reader_gguf(), "");
  touch(models_ + "/reader32/b.gguf");
  touch(models_ + "/reader32/A.gguf");
  EXPECT_EQ(reader_gguf(), models_ + "/reader32/A.gguf");
  touch(models_ + "/reader/x.gguf");
  EXPECT_EQ(reader_gguf(), models_ + "/reader/x.gguf");
  touch(models_ + "/reader/model.gguf");
  EXPECT_EQ(reader_gguf(), models_ + "/reader/model.gguf");

  // An earlier root wins, even with only "reader32" and another name there.
  ScopedEnv e("TALVOREEN_MODELS_ROOT", root_);
  // The new root is still empty, so the search passes over it and goes on to the models folder.
  EXPECT_EQ(reader_gguf(), models_ + "/reader/model.gguf");
  touch(root_ + "/reader32/other.gguf");
  EXPECT_EQ(reader_gguf(), root_ + "/reader32/other.gguf");
}

// The cut is made at the last "-Q", not at a bare Q: "Qwen3-32B-Q4_K_M" gives "Qwen3-32B", while
// "NoQuant" has no such mark and stays whole.
TEST(ReaderUrl, RepositoryIsTheNameCutBeforeItsLastQ) {
  EXPECT_EQ(_reader_url(READER_TIERS[0]),
            "https://huggingface.co/Qwen/Qwen3-32B-GGUF/resolve/main/Qwen3-32B-Q4_K_M.gguf");
  EXPECT_EQ(_reader_url(ReaderTier{0, "NoQuant", 1}, "https://h"),
            "https://h/Qwen/NoQuant-GGUF/resolve/main/NoQuant.gguf");
}

class ReaderDownload : public ReaderLookup {
 protected:
  // The served path is the one built for the 4B tier, which the 8 GiB host set up below selects.
  // The handler reads status_, cut_ and file_ at each request, so a test can change them between
  // two runs.
  void SetUp() override {
    const std::string path = "/Qwen/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q4_K_M.gguf";
    https_.server().Get(path, [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      if (status_ != 200) {
        res.status = status_;
        return;
      }
      const auto body = file_.get();
      if (!cut_) {
        res.set_content(*body, "application/octet-stream");
        return;
      }
      // Announces the full length but sends only the first half, so the client can tell that the
      // transfer broke off.
      talvoreen::testing::reply_cut_off(res, body->size(), body->substr(0, body->size() / 2));
    });
    https_.start();
    source_.hub = https_.base();
    source_.ca_file = https_.ca_file();
    host_.platform = "linux";
    host_.sysconf = [](int name) -> long { return name == _SC_PAGESIZE ? 4096 : 2097152; };  // 8 GiB
  }

  // Passes the members as they are at the moment of the call; a test may therefore change source_
  // or host_ and run again.
  std::string run() { return ensure_reader(sink_, source_, host_); }

  std::vector<std::string> messages_;
  Sink sink_ = [this](const std::string& m) { messages_.push_back(m); };
  HttpsServer https_{tmp_.path()};
  weights_download::Source source_;
  capability::Host host_;
  talvoreen::testing::PublishedFile file_{std::string(1048576 + 77, 'r')};
  // Atomic because the handler runs on the server's threads while the test thread sets or reads
  // these values.
  std::atomic<int> status_{200};
  std::atomic<bool> cut_{false};
  std::atomic<int> requests_{0};
  const std::string dest_ = models_ + "/reader/model.gguf";
};

TEST_F(ReaderDownload, DownloadsTheTierOnceAndThenFindsIt) {
  EXPECT_EQ(run(), dest_);
  EXPECT_EQ(files::read_all(dest_).data, *file_.get());
  EXPECT_FALSE(files::exists(dest_ + ".part"));
  // The whole list is compared, so a progress line between the two messages would fail the test.
  EXPECT_EQ(messages_, (std::vector<std::string>{
                           "talvoreen-memory: downloading ask reader (Qwen3-4B-Q4_K_M, ~2.5 GB, "
                           "one-time)...\n",
                           "talvoreen-memory: reader ready.\n"}));
  messages_.clear();
  EXPECT_EQ(run(), dest_);
  EXPECT_TRUE(messages_.empty());
  // Still one request after two runs: the second was answered from the installed file.
  EXPECT_EQ(requests_, 1);
}

TEST_F(ReaderDownload, AnyShortBodyIsInstalledButACutOffOneIsNot) {
  file_.set("tiny");  // the reader has no digest: a complete short body is its file
  EXPECT_EQ(run(), dest_);
  EXPECT_EQ(messages_.at(1), "talvoreen-memory: reader 0 MB...\n");

  // Without this removal the lookup would find the installed file and the cut-off reply would
  // never be requested.
  files::remove_file(dest_);
  messages_.clear();
  file_.set(std::string(300000, 'r'));
  cut_ = true;
  // Failure is told by an empty path and a last message, not by an exception, and neither the
  // final file nor the partial one stays behind.
  EXPECT_EQ(run(), "");
  EXPECT_FALSE(files::exists(dest_));
  EXPECT_FALSE(files::exists(dest_ + ".part"));
  EXPECT_TRUE(messages_.back().starts_with("talvoreen-memory: reader download FAILED: "));
}

TEST_F(ReaderDownload, AnErrorStatusOrAnUnreachableHubFailsCleanly) {
  status_ = 503;
  EXPECT_EQ(run(), "");
  EXPECT_EQ(messages_.back(), "talvoreen-memory: reader download FAILED: HTTP 503\n");
  // Port 1 of the local machine, where normally nothing listens, so the connection itself fails
  // and no HTTP status exists.
  source_.hub = "https://127.0.0.1:1";
  EXPECT_EQ(run(), "");
  EXPECT_FALSE(files::exists(dest_));
  EXPECT_FALSE(files::exists(dest_ + ".part"));
}

// ---- prompt ----------------------------------------------------------------------------------

TEST(ReaderPrompt, AnswerRulesAreTwoLinesOfTheGivenLength) {
  EXPECT_EQ(text::length(ANSWER_RULES), 1010u);
  // One line break inside and none at the end make exactly two lines; build_prompt adds the break
  // before "ANSWER:" itself.
  EXPECT_EQ(std::count(ANSWER_RULES.begin(), ANSWER_RULES.end(), '\n'), 1);
  EXPECT_FALSE(ANSWER_RULES.ends_with("\n"));
  EXPECT_NE(ANSWER_RULES.find("M\") \u2014 never silently"), std::string_view::npos);
}

TEST(ReaderPrompt, PiecesInOrderNothingTrimmed) {
  const std::string rules(ANSWER_RULES);
  EXPECT_EQ(build_prompt("ctx", "q?"), std::string(PROJECT_FRAMING) + "\n\nctx\n\nQUESTION: q?\n\n" +
                                           rules + "\nANSWER:");
  // An empty context keeps the blank lines on both of its sides, which leaves four line breaks in
  // a row.
  EXPECT_EQ(build_prompt("", "q", "F"), "F\n\n\n\nQUESTION: q\n\n" + rules + "\nANSWER:");
  // An empty framing passed explicitly stays empty and is not replaced by the default; the
  // question keeps its own line break, so three follow it.
  EXPECT_EQ(build_prompt("c", "q\n", ""), "\n\nc\n\nQUESTION: q\n\n\n" + rules + "\nANSWER:");
}

TEST(ReaderPrompt, DefaultFramingFollowsTheDomain) {
  struct Case {
    std::optional<std::string> domain;
    std::string_view want;
  };
  // The value is compared without case and outer spaces, but as a whole word: "conversation" is
  // not enough.
  for (const Case& c : std::vector<Case>{{" Conversational ", CONVERSATIONAL_FRAMING},
                                         {"conversation", PROJECT_FRAMING},
                                         {"dev", PROJECT_FRAMING},
                                         {"", PROJECT_FRAMING},
                                         {std::nullopt, PROJECT_FRAMING}}) {
    SCOPED_TRACE(c.domain.value_or("<unset>"));
    ScopedEnv e("TALVOREEN_EXTRACT_DOMAIN", c.domain);
    EXPECT_EQ(default_framing(), c.want);
  }
}

}  // namespace
}  // namespace talvoreen::answerer
