// The models directory, and verified downloads from a local HTTPS server standing in for the hub.
#include "models/weights_download.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "common/files.hpp"
#include "models/model_runtime_support.hpp"
#include "support/child_process.hpp"
#include "support/https_server.hpp"
#include "support/planted.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::weights_download {
namespace {

using talvoreen::testing::HttpsServer;
using talvoreen::testing::ScopedEnv;
using talvoreen::testing::ScopedTempDir;

// A failed ASSERT_TRUE returns only from this helper, so the calling test carries on with the
// failure recorded. Parent folders are made first, which lets callers name deep paths that do not
// exist yet.
void write_bytes(const std::string& path, size_t n, char fill = 'x') {
  ASSERT_TRUE(files::make_dirs(files::dirname(path)));
  ASSERT_TRUE(files::write_whole(path, std::string(n, fill)));
}

// ---- models directory ------------------------------------------------------------------------

class ModelsDir : public ::testing::Test {
 protected:
  // Only `base` differs between platforms: .config or Library/Application Support below home, or
  // the APPDATA folder. The tail below the editor's name stays the same.
  std::string ext_folder(const std::string& base, const std::string& editor) const {
    return files::join(base, editor, "User", "globalStorage", "talvoreen.talvoreen",
                       "memory-models");
  }
  // With HOME inside the temporary folder and the override cleared, a lookup finds just the editor
  // folders that a test has planted itself.
  ModelsDir() { env_.set("HOME", home_).unset("TALVOREEN_MEMORY_MODELS").unset("APPDATA"); }

  // Members are built in declaration order, so tmp_ must come before home_, which is derived from
  // it, and both must exist when the constructor body uses home_.
  const ScopedTempDir tmp_{"models-dir"};
  const std::string home_ = tmp_.path("home");
  ScopedEnv env_;
};

TEST_F(ModelsDir, TheOverrideIsTakenUnchangedAndAnEmptyOneIsIgnored) {
  // The tilde and the relative path come back as written: "~/models" gives
  // "~/models/embed/model.gguf", with no expansion of the home folder and no resolving against the
  // working directory.
  for (const std::string v : {"~/models", "rel/models", "/abs/models"}) {
    ScopedEnv e("TALVOREEN_MEMORY_MODELS", v);
    EXPECT_EQ(models_dir(), v);
    EXPECT_EQ(model_path("embed"), v + "/embed/model.gguf");
  }
  // An empty value counts as unset, so the lookup moves on. No editor folder is planted here,
  // which leaves the data root.
  ScopedEnv e("TALVOREEN_MEMORY_MODELS", "");
  EXPECT_EQ(_models_dir_with("/data", Platform::other), "/data/memory-models");
}

TEST_F(ModelsDir, AnEditorFolderCountsOnlyWhenItHoldsTheEmbeddingModel) {
  const std::string base = files::join(home_, ".config");
  // One byte is enough, because the editor lookup asks for presence and not for size. VSCodium
  // gets the other two models, to show that these do not qualify a folder.
  write_bytes(files::join(ext_folder(base, "Cursor"), "embed", "model.gguf"), 1);
  write_bytes(files::join(ext_folder(base, "VSCodium"), "reranker", "model.gguf"), 1);
  write_bytes(files::join(ext_folder(base, "VSCodium"), "extractor", "model.gguf"), 1);
  EXPECT_EQ(_extension_models_dir(Platform::other), ext_folder(base, "Cursor"));

  // Cursor's folder still qualifies, so this checks precedence: Code is preferred over Cursor when
  // both hold the embedding model.
  write_bytes(files::join(ext_folder(base, "Code"), "embed", "model.gguf"), 1);
  EXPECT_EQ(_extension_models_dir(Platform::other), ext_folder(base, "Code"));
  // An editor folder that qualifies also wins over the data root that is passed in.
  EXPECT_EQ(_models_dir_with("/data", Platform::other), ext_folder(base, "Code"));
  // No extractor file exists in Code's folder. The embedding model alone picks the folder, and the
  // paths of the other models follow from it without a check that they exist.
  EXPECT_EQ(model_path("extractor", Platform::other),
            ext_folder(base, "Code") + "/extractor/model.gguf");
}

TEST_F(ModelsDir, EditorBaseFoldersPerPlatform) {
  const std::string mac = files::join(home_, "Library", "Application Support");
  write_bytes(files::join(ext_folder(mac, "Windsurf"), "embed", "model.gguf"), 1);
  EXPECT_EQ(_extension_models_dir(Platform::macos), ext_folder(mac, "Windsurf"));
  // The same tree is looked up again for another platform, where the macOS base folder must not be
  // searched.
  EXPECT_EQ(_extension_models_dir(Platform::other), std::nullopt);

  // Windows without APPDATA looks right below the home folder.
  write_bytes(files::join(ext_folder(home_, "Code - Insiders"), "embed", "model.gguf"), 1);
  EXPECT_EQ(_extension_models_dir(Platform::windows), ext_folder(home_, "Code - Insiders"));
  const std::string appdata = tmp_.path("appdata");
  write_bytes(files::join(ext_folder(appdata, "Code"), "embed", "model.gguf"), 1);
  // The folder planted below home is still there, so this shows that a set APPDATA decides the
  // result.
  ScopedEnv e("APPDATA", appdata);
  EXPECT_EQ(_extension_models_dir(Platform::windows), ext_folder(appdata, "Code"));
}

TEST_F(ModelsDir, DataRootAndHomeFallbackHaveDifferentLeafNames) {
  EXPECT_EQ(_models_dir_with("/data/root", Platform::other), "/data/root/memory-models");
  // The leaf is "memory-models" below a data root but "models" below the home fallback. Swapping
  // the two would make models that are already installed impossible to find.
  EXPECT_EQ(_models_dir_with(std::nullopt, Platform::other), home_ + "/.talvoreen-memory/models");
  ScopedEnv e("TALVOREEN_MEMORY_MODELS", "/m");
  // The fixed override makes both paths depend on the key alone. model_path takes a key that is
  // not in the catalogue, whereas ensure_model throws for one.
  EXPECT_NE(model_path("reranker"), model_path("rerank"));
}

TEST(Catalogue, KeysOrderAddressesAndDigests) {
  const Catalogue& m = MODELS();
  // This must be an assertion that stops the test, since the lines below index the first three
  // rows.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "embed");
  EXPECT_EQ(m[1].first, "reranker");
  EXPECT_EQ(m[2].first, "extractor");
  EXPECT_EQ(m[0].second.url,
            "https://huggingface.co/Qwen/Qwen3-Embedding-0.6B-GGUF/resolve/main/"
            "Qwen3-Embedding-0.6B-Q8_0.gguf");
  EXPECT_EQ(m[0].second.mb, 600);
  EXPECT_EQ(m[0].second.label, "semantic embeddings (Qwen3-Embedding-0.6B)");
  EXPECT_EQ(m[1].second.sha256, "a43c7c9b11a4c1517e5bf95151960e1621d1b72f7a493364b01e386cf1aaa1d3");
  EXPECT_EQ(m[2].second.label, "capture extractor (Qwen3-4B)");
  for (const auto& [key, row] : m) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(row.url.starts_with(HF));
    // The slash right after the prefix lets another hub address take the place of HF, which is how
    // source() below points downloads at the local server. at() throws if the URL ends with the
    // prefix.
    EXPECT_EQ(row.url.at(HF.size()), '/');
    // Every digest is either configured in full or absent (never a partial or upper-case one).
    EXPECT_TRUE(row.sha256.empty() || (row.sha256.size() == 64 &&
                                       row.sha256.find_first_not_of("0123456789abcdef") ==
                                           std::string::npos));
  }
  // The extractor's digest may be absent, in which case its download is refused. The embedding
  // model must have one, and the reranker's is compared in full above.
  EXPECT_FALSE(m[0].second.sha256.empty());
}

// A message is due when done modulo every is below 1 MiB. 100 MiB + 500000 leaves 500000 and is
// due, while 101 MiB leaves exactly 1 MiB and is not. As the transfer reports in steps of 1 MiB,
// each multiple is announced once.
TEST(ProgressRule, DueWhenTheCountIsWithinOneChunkAboveAMultiple) {
  constexpr uint64_t MiB = 1048576, every = 100 * MiB;
  struct Case {
    uint64_t done;
    bool due;
  };
  for (const Case& c : std::vector<Case>{{500000, true},
                                         {MiB, false},
                                         {99 * MiB, false},
                                         {100 * MiB, true},
                                         {100 * MiB + 500000, true},
                                         {101 * MiB, false},
                                         {300 * MiB, true},
                                         {300 * MiB + 500000, true}}) {
    SCOPED_TRACE(c.done);
    EXPECT_EQ(_progress_due(c.done, every), c.due);
  }
}

// ---- downloads -------------------------------------------------------------------------------

// Bytes of a file the test server publishes; deterministic, not all alike.
std::string payload(size_t n, unsigned seed = 7) {
  std::string out(n, '\0');
  // The pattern would repeat every 251 bytes, but i >> 9 shifts it by one every 512 bytes, so lost
  // or swapped blocks change the content. The seed sets the starting value: byte 0 is 7 * 17 = 119
  // for the default seed.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) % 251);
  return out;
}

// Each route on the local HTTPS server stands for one way a download can end. Handlers read body()
// when a request arrives, so set_body() affects later requests without registering the routes
// again.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = https_.server();
    s.Get("/hub/good.bin", [this](const httplib::Request&, httplib::Response& res) {
      // Only good.bin and slow.bin count requests. A redirect from hop.bin is counted when it
      // arrives here.
      ++requests_;
      res.set_content(*body(), "application/octet-stream");
    });
    s.Get("/hub/hop.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hub/good.bin");
    });
    // This leads from HTTPS to the plain server, a downgrade that the downloader has to refuse.
    s.Get("/hub/to-http.bin", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain_.base() + "/hub/good.bin");
    });
    s.Get("/hub/missing.bin", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("Entry not found", "text/plain");
    });
    s.Get("/hub/short.bin", [this](const httplib::Request&, httplib::Response& res) {
      // Claims the whole file, sends a quarter of it, then drops the connection.
      const auto b = body();
      talvoreen::testing::reply_cut_off(res, b->size(), b->substr(0, b->size() / 4));
    });
    s.Get("/hub/slow.bin", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      // The provider keeps its own shared pointer to the content, so the bytes stay alive and
      // unchanged for the whole reply. A chunked reply states no length in advance.
      res.set_chunked_content_provider("application/octet-stream",
                                       [b = body()](size_t offset, httplib::DataSink& sink) {
                                         // The provider is called again with a growing offset
                                         // until done() marks the end of the reply.
                                         if (offset >= b->size()) {
                                           sink.done();
                                           return true;
                                         }
                                         // 64 KiB every 20 ms stretches the transfer enough to
                                         // overlap with other work: 1100000 bytes take 17 slices,
                                         // at least 340 ms, and 2621440 bytes take 40 slices, at
                                         // least 800 ms.
                                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                         const size_t n = std::min<size_t>(65536, b->size() - offset);
                                         sink.write(b->data() + offset, n);
                                         return true;
                                       });
    });
    https_.start();
  }

  // A one-model catalogue whose file lives at `path` on the test server.
  Source source(const std::string& path, const std::string& key = "embed",
                std::optional<std::string> sha = std::nullopt) const {
    Source src;
    src.hub = https_.base();
    src.ca_file = https_.ca_file();
    // The default digest is that of the content published now, so set_body() must come before
    // source(). An empty string counts as given and stands for a row without a digest.
    ModelRow row{std::string(HF) + path, 600, "semantic embeddings (test)",
                 sha.value_or(digest::sha256_hex(*body()))};
    src.models = {{key, row}};
    return src;
  }

  std::vector<std::string> messages_;
  Sink sink_ = [this](const std::string& m) { messages_.push_back(m); };
  const ScopedTempDir tmp_{"download"};
  const std::string models_ = tmp_.path("models");
  // The override takes precedence over editor folders and the data root, so downloads land in the
  // temporary folder.
  ScopedEnv env_{"TALVOREEN_MEMORY_MODELS", models_};
  const std::string dest_ = models_ + "/embed/model.gguf";
  const std::string part_ = dest_ + ".part";
  // Callers get a shared snapshot, which stays valid when set_body() publishes other content.
  std::shared_ptr<const std::string> body() const { return file_.get(); }
  void set_body(std::string b) { file_.set(std::move(b)); }
  // 1.5 MiB and a bit: one full chunk and a short one.
  talvoreen::testing::PublishedFile file_{payload(1572864 + 321)};
  // Atomic because the server's handlers run on other threads than the test. Like file_, it is
  // declared before https_ and so outlives the server that uses it.
  std::atomic<int> requests_{0};
  HttpsServer https_{tmp_.path()};
  // It answers with 200 and a body, so a client that did speak plain http would not be stopped by
  // an error status.
  model_runtime::test_support::CannedServer plain_{200, "plain http body"};
};

const std::string kStart =
    "talvoreen-memory: downloading semantic embeddings (test) (~600 MB, one-time)...\n";

TEST_F(Download, InstallsAVerifiedFileAndRefusesEveryFaultyEnding) {
  struct Case {
    const char* name;
    std::string path;
    bool stale_part;        // a .part from an earlier run lies beside the file
    std::optional<std::string> sha;  // the catalogue's digest (default: the real one)
    bool installed;
    std::string last_message_starts;
  };
  // Well formed but wrong, so the case reaches the comparison after the transfer. The message
  // shows only the first 16 digits.
  const std::string wrong(64, 'a');
  const std::vector<Case> cases = {
      {"good", "/hub/good.bin", false, {}, true, "talvoreen-memory: embed ready (sha256 verified).\n"},
      {"https redirect", "/hub/hop.bin", false, {}, true, "talvoreen-memory: embed ready"},
      {"stale part overwritten", "/hub/good.bin", true, {}, true, "talvoreen-memory: embed ready"},
      {"redirect to plain http", "/hub/to-http.bin", false, {}, false,
       "talvoreen-memory: download of embed FAILED: "},
      {"error status", "/hub/missing.bin", false, {}, false,
       "talvoreen-memory: download of embed FAILED: HTTP 404\n"},
      {"short body", "/hub/short.bin", false, {}, false, "talvoreen-memory: download of embed FAILED: "},
      {"digest mismatch", "/hub/good.bin", true, wrong, false,
       "talvoreen-memory: embed FAILED integrity check (sha256 " + digest::sha256_hex(*body()).substr(0, 16) +
           ", expected aaaaaaaaaaaaaaaa) \u2014 file discarded.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body has 1573185 bytes, above the reuse limit of 1000000. A file left by the previous
    // case would be returned without a download or a message.
    files::remove_file(dest_);
    messages_.clear();
    // The stale part is 4096 bytes longer than the body, so writing over it without truncation
    // would leave a tail of 'z' and spoil the content.
    if (c.stale_part) write_bytes(part_, body()->size() + 4096, 'z');
    const auto got = ensure_model("embed", sink_, source(c.path, "embed", c.sha));
    // Holds for success and failure alike: the part is either moved into place or removed.
    EXPECT_FALSE(files::exists(part_));
    ASSERT_GE(messages_.size(), 2u);
    EXPECT_EQ(messages_.front(), kStart);
    EXPECT_TRUE(messages_.back().starts_with(c.last_message_starts)) << messages_.back();
    if (c.installed) {
      EXPECT_EQ(got, dest_);
      EXPECT_EQ(files::read_all(dest_).data, *body());
      EXPECT_EQ(messages_.size(), 2u);  // below 100 MiB: no progress message
    } else {
      EXPECT_EQ(got, std::nullopt);
      EXPECT_FALSE(files::exists(dest_));
    }
  }
}

// The .part file is made afresh: what stood at its name is never written into or through.
TEST_F(Download, ALinkOrAFifoAtThePartFileIsNeverWrittenThrough) {
  namespace t = talvoreen::testing;
  for (const t::Planted kind : t::kPlantedKinds) {
    SCOPED_TRACE(t::planted_name(kind));
    files::remove_file(dest_);
    // Opening a FIFO for writing blocks while it has no reader, so a downloader that reused the
    // existing entry could hang here instead of failing an expectation.
    t::plant(kind, part_);
    EXPECT_EQ(ensure_model("embed", sink_, source("/hub/good.bin", "embed")), dest_);
    EXPECT_EQ(files::read_all(dest_).data, *body());
    if (kind == t::Planted::link) {
      // The download succeeds, and the file that the link points to still has its old content.
      EXPECT_EQ(t::read_file(t::planted_target(part_)), t::kPlantedContent);
    }
    EXPECT_FALSE(std::filesystem::exists(t::planted_nowhere(part_)));
  }
}

TEST_F(Download, AShortBodyGivesOneProgressMessageForZeroMegabytes) {
  // These 32 bytes arrive as a single short chunk. 32 modulo 100 MiB is below 1 MiB, so a progress
  // message is due, and it rounds down to 0 MB. The usual body reports 1048576 and 1573185, and
  // neither is due.
  set_body("<html>Sign in to continue</html>");
  const auto got = ensure_model("embed", sink_, source("/hub/good.bin", "embed", std::string(64, 'b')));
  EXPECT_EQ(got, std::nullopt);
  ASSERT_EQ(messages_.size(), 3u);
  EXPECT_EQ(messages_[1], "talvoreen-memory: embed 0 MB...\n");
  EXPECT_TRUE(messages_[2].find("FAILED integrity check") != std::string::npos);
}

TEST_F(Download, ReusesOnlyFilesAboveOneMillionBytes) {
  // Reuse is decided by size: these bytes do not match the row's digest, yet the file is returned
  // with no request and no message.
  write_bytes(dest_, 1000001);
  EXPECT_EQ(ensure_model("embed", sink_, source("/hub/good.bin")), dest_);
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(requests_, 0);

  // Exactly 1000000 bytes is not enough, so the file is fetched again and replaced.
  write_bytes(dest_, 1000000);
  EXPECT_EQ(ensure_model("embed", sink_, source("/hub/good.bin")), dest_);
  EXPECT_EQ(requests_, 1);
  EXPECT_EQ(files::read_all(dest_).data, *body());
}

TEST_F(Download, AFailedDownloadLeavesAnExistingSmallFileAlone) {
  // At 1000 bytes the file is too small for reuse, so a download is tried. New content goes to the
  // part file first, which is why the 404 leaves this one untouched.
  write_bytes(dest_, 1000, 'q');
  EXPECT_EQ(ensure_model("embed", sink_, source("/hub/missing.bin")), std::nullopt);
  EXPECT_EQ(files::read_all(dest_).data, std::string(1000, 'q'));
}

TEST_F(Download, WithoutADigestNothingIsFetchedOrInstalled) {
  const auto got = ensure_model("extractor", sink_, source("/hub/good.bin", "extractor", ""));
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(requests_, 0);
  // A single message means that the refusal comes before the usual start message.
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0],
            "talvoreen-memory: download of extractor refused: this build knows no sha256 digest "
            "for it (set the build option TALVOREEN_EXTRACTOR_SHA256) \u2014 an unverified model "
            "file is never installed.\n");
  EXPECT_FALSE(files::exists(models_ + "/extractor/model.gguf.part"));
}

TEST_F(Download, UnreachableHubsAndPlainHttpAreTransferFailures) {
  Source src = source("/hub/good.bin");
  src.hub = plain_.base();  // plain http is never spoken for model files
  EXPECT_EQ(ensure_model("embed", sink_, src), std::nullopt);
  EXPECT_TRUE(messages_.back().starts_with("talvoreen-memory: download of embed FAILED: "));
  // The plain server saw no request at all, so the scheme is rejected before anything is sent.
  EXPECT_TRUE(plain_.seen().empty());

  messages_.clear();
  src.hub = "https://127.0.0.1:1";
  EXPECT_EQ(ensure_model("embed", sink_, src), std::nullopt);
  EXPECT_TRUE(messages_.back().starts_with("talvoreen-memory: download of embed FAILED: "));
  EXPECT_FALSE(files::exists(part_));
}

TEST_F(Download, AnUntrustedCertificateIsATransferFailure) {
  Source src = source("/hub/good.bin");
  src.ca_file.clear();  // the system's authorities do not know the test certificate
  EXPECT_EQ(ensure_model("embed", sink_, src), std::nullopt);
  // The TLS handshake fails before a request is sent, so the handler never runs.
  EXPECT_EQ(requests_, 0);
  EXPECT_FALSE(files::exists(dest_));
}

TEST_F(Download, EnsureAllGoesOnAfterAFailureInCatalogueOrder) {
  Source src = source("/hub/good.bin");
  src.models = {{"embed", {std::string(HF) + "/hub/good.bin", 1, "a", digest::sha256_hex(*body())}},
                {"reranker", {std::string(HF) + "/hub/missing.bin", 1, "b", digest::sha256_hex(*body())}},
                {"extractor", {std::string(HF) + "/hub/hop.bin", 1, "c", digest::sha256_hex(*body())}}};
  // The result has one entry per row in catalogue order, and a failed model keeps its place with
  // an empty path.
  const Installed got = ensure_all(sink_, src);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::optional<std::string>>{"embed", dest_}));
  EXPECT_EQ(got[1].first, "reranker");
  EXPECT_EQ(got[1].second, std::nullopt);
  EXPECT_EQ(got[2].second, models_ + "/extractor/model.gguf");

  messages_.clear();
  // The two installed files exceed the reuse limit, so they are returned silently.
  const Installed again = ensure_all(sink_, src);
  EXPECT_EQ(again[0].second, dest_);
  EXPECT_EQ(again[2].second, models_ + "/extractor/model.gguf");
  EXPECT_EQ(messages_.size(), 2u);  // only the reranker is tried again: its start and failure
}

TEST_F(Download, AKeyOutsideTheCatalogueIsTheCallersError) {
  // The catalogue from source() holds only "embed". The key is looked up before the first message
  // goes out.
  EXPECT_THROW(ensure_model("rerank", sink_, source("/hub/good.bin")), std::out_of_range);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(Download, ASinkThatFailsDuringTheTransferLeavesNoPartFile) {
  set_body("tiny");
  int calls = 0;
  const Sink failing = [&calls](const std::string&) {
    // The first call is the start message. The second is the progress message that a 4-byte body
    // triggers, so the exception is thrown while the part file exists and must pass through its
    // cleanup.
    if (++calls == 2) throw std::runtime_error("sink broke");
  };
  EXPECT_THROW(ensure_model("embed", failing, source("/hub/good.bin")), std::runtime_error);
  EXPECT_FALSE(files::exists(part_));
  EXPECT_FALSE(files::exists(dest_));
}

TEST_F(Download, TwoDownloadsOfOneModelNeverInterleave) {
  // The size has to exceed 1000000 bytes, or the second caller would not reuse the first one's
  // file and would send a second request.
  set_body(payload(1100000, 3));
  const Source src = source("/hub/slow.bin");
  std::vector<std::optional<std::string>> got(2);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of `got`, and the sinks do nothing because messages_
  // has no lock.
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] { got[i] = ensure_model("embed", [](const std::string&) {}, src); });
  for (auto& t : threads) t.join();
  // The second caller waited for the first and then found its file in place.
  EXPECT_EQ(requests_, 1);
  EXPECT_EQ(got[0], dest_);
  EXPECT_EQ(got[1], dest_);
  EXPECT_EQ(files::read_all(dest_).data, *body());
  EXPECT_FALSE(files::exists(part_));
}

TEST_F(Download, ADownloaderKilledMidwayLeavesNoFileAndNoLock) {
  set_body(payload(2621440, 5));  // 40 slow slices: the first chunk lands well before the end
  const Source src = source("/hub/slow.bin");
  // A separate process is needed, since SIGKILL ends a whole process and leaves it no chance to
  // clean up.
  talvoreen::testing::ChildProcess child([&src] {
    return ensure_model("embed", [](const std::string&) {}, src) ? 0 : 1;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // Waiting for a size above zero makes sure that the kill comes after data has reached the part
    // file.
    const auto id = files::ident(part_);
    if (id && id->size > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  child.kill(SIGKILL);
  // Waiting for the child's end comes before the checks, so that it can no longer change the files
  // or hold the lock.
  child.wait();
  ASSERT_TRUE(files::exists(part_)) << "the child was not caught mid-download";
  EXPECT_FALSE(files::exists(dest_));

  // The lock died with the process; the next call starts afresh over the stale part.
  EXPECT_EQ(ensure_model("embed", sink_, src), dest_);
  EXPECT_EQ(files::read_all(dest_).data, *body());
  EXPECT_FALSE(files::exists(part_));
}

TEST(StreamToFile, HandsOnWholeChunksAndTheShortLastOne) {
  const ScopedTempDir tmp("stream");
  HttpsServer https(tmp.path());
  const std::string body = payload(2 * 1048576 + 5);
  https.server().Get("/f", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  https.start();
  std::vector<uint64_t> seen;
  const Transfer t = _stream_to_file(https.base() + "/f", tmp.path("f.part"), https.ca_file(), true,
                                     [&seen](uint64_t done) { seen.push_back(done); });
  ASSERT_TRUE(t.ok) << t.error;
  // The callback gets running totals and not chunk sizes: two full chunks of 1048576, then the
  // last 5 bytes bring the total to 2097157.
  EXPECT_EQ(seen, (std::vector<uint64_t>{1048576, 2097152, 2097157}));
  EXPECT_EQ(t.sha256, digest::sha256_hex(body));
  EXPECT_EQ(t.bytes, body.size());
  EXPECT_EQ(files::read_all(tmp.path("f.part")).data, body);
}

}  // namespace
}  // namespace talvoreen::weights_download
