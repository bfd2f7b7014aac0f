// Texts reach the embedding and rerank servers cut to what the servers accept, by the callables
// every caller goes through: a server refuses a whole request for one over-long input, as the
// stand-in server does here as a real child.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "engine/retrieval_fixture.hpp"
#include "store/embedding_shelf.hpp"
#include "support/answering_server.hpp"

namespace talvoreen::daemon {
namespace {

using model_runtime::test_support::spawn_standin;
using test_support::ids_of;
using test_support::RetrievalTest;
using test_support::StderrCapture;
using test_support::WordEmbedder;

std::string words(size_t n, const std::string& word) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += word + " ";
  return out;
}

std::vector<Json> requests_to(const std::string& log, const std::string& path) {
  std::vector<Json> out;
  for (const Json& r : test_support::log_events(log, "request"))
    if (json::get(r, "path") == path) out.push_back(r);
  return out;
}

TEST_F(RetrievalTest, LongPassagesAreCutForTheEmbeddingServerAndCutAgainWhenItRefuses) {
  const auto server = spawn_standin(embed_gguf_, {"--embeddings", "-c", "2048"});
  env_.set("TALVOREEN_EMBED_URL", server.url);
  const std::string plain = add(project_dir(), "alpha beta");
  const std::string long_one = add(project_dir(), words(6000, "gamma"));  // 36,000 characters
  // Every character a token of its own: too long for the server even when cut as prose is, so
  // the refused request is cut to half as many tokens and sent again.
  const std::string dense = add(project_dir(), std::string(5000, '('));
  const auto es = *engine_->_current_cached("self", project_dir());

  const Embedder embed = embedder_up();
  ASSERT_TRUE(embed);
  engine_->_embed_lane->set_seconds_per_unit(0.0);  // a server known to answer at once: one batch
  StderrCapture err;
  const auto vecs = engine_->_entry_vectors(embed, es, 0, kRoomToFinish);
  EXPECT_EQ(test_support::count_of(err.take(), "embed batch failed"), 0u);
  EXPECT_TRUE(vecs.contains(plain));
  EXPECT_TRUE(vecs.contains(long_one));
  EXPECT_TRUE(vecs.contains(dense));
  EXPECT_EQ(embedding_shelf::_load_embed_cache(project_dir())->size(), 3u);
  const auto requests = requests_to(log_, "/v1/embeddings");
  ASSERT_EQ(requests.size(), 2u) << "the refused request and the one cut again";
  for (const Json& r : requests) {
    for (const Json& input : json::get(r, "body")["input"])
      EXPECT_LE(text::length(input.get<std::string>()), 4080u);
  }
  for (const Json& input : json::get(requests[1], "body")["input"])
    EXPECT_LE(text::length(input.get<std::string>()), 2040u);
  // Whatever a caller hands the callable is cut.
  EXPECT_TRUE(embed({model_runtime::_e5_passage(words(6000, "gamma"))}));
  // A long query is cut the same way: the server takes it.
  const size_t sent = requests_to(log_, "/v1/embeddings").size();
  EXPECT_TRUE(engine_->_embed_query(embed, words(5000, "alpha"), kRoomToFinish));
  const auto queries = requests_to(log_, "/v1/embeddings");
  ASSERT_EQ(queries.size(), sent + 1);
  for (const Json& input : json::get(queries.back(), "body")["input"]) {
    EXPECT_LE(text::length(input.get<std::string>()), 4080u);
  }
}

TEST_F(RetrievalTest, LongCandidatesAreCutForTheRerankServer) {
  WordEmbedder we({"deploy", "script", "staging"});
  use_embedder(we.callable());
  add(project_dir(), "deploy script staging");
  add(project_dir(), "deploy notes");
  add(project_dir(), "deploy script staging " + words(3000, "details"));
  add(project_dir(), "deploy unrelated");
  const std::string query = "deploy script staging";
  // Without a reranker: the hybrid ranking.
  const auto hybrid = engine_->_candidates_for_query("ws", root_, query).ranking;
  ASSERT_TRUE(hybrid);

  const auto server = spawn_standin(rerank_gguf_, {"--reranking", "-c", "512"});
  env_.set("TALVOREEN_RERANK_URL", server.url);
  ASSERT_TRUE(reranker_up());
  const auto reranked = engine_->_candidates_for_query("ws", root_, query).ranking;
  ASSERT_TRUE(reranked);
  ASSERT_EQ(requests_to(log_, "/v1/rerank").size(), 1u);
  // The server answered: the scores are the rescored ones, not the hybrid ones.
  std::map<std::string, double> before;
  for (const auto& [e, s] : *hybrid) before[json::get(*e, "id")] = s;
  int changed = 0;
  for (const auto& [e, s] : *reranked) changed += before[json::get(*e, "id")] != s;
  EXPECT_GT(changed, 0);
  const Json body = json::get(requests_to(log_, "/v1/rerank")[0], "body");
  for (const Json& d : body["documents"])
    EXPECT_LE(text::length(body["query"].get<std::string>()) + text::length(d.get<std::string>()), 1008u);
}

TEST_F(RetrievalTest, EveryCallerGetsItsTextsCutByTheCallables) {
  const auto embed_server = spawn_standin(embed_gguf_, {"--embeddings", "-c", "2048"});
  const auto rerank_server = spawn_standin(rerank_gguf_, {"--reranking", "-c", "512"});
  env_.set("TALVOREEN_EMBED_URL", embed_server.url);
  env_.set("TALVOREEN_RERANK_URL", rerank_server.url);
  add(project_dir(), "alpha beta");
  add(project_dir(), "alpha " + words(3000, "delta"));

  // A search with a long query is answered by meaning, not by the word-overlap fallback that a
  // refused query embedding would leave.
  ASSERT_TRUE(embedder_up());
  const Json found = engine_->search("ws", root_, words(5000, "alpha"));
  ASSERT_TRUE(found.is_array());
  EXPECT_FALSE(found.empty());
  const Reranker rerank = reranker_up();
  ASSERT_TRUE(rerank);
  const std::string long_query = words(2000, "alpha");
  EXPECT_EQ(rerank({{long_query, words(2000, "alpha")}, {long_query, "beta"}}).size(), 2u);

  size_t queries = 0;
  for (const Json& r : requests_to(log_, "/v1/embeddings")) {
    for (const Json& input : json::get(r, "body")["input"]) {
      const std::string text = input.get<std::string>();
      EXPECT_LE(text::length(text), 4080u);
      queries += text.starts_with(model_runtime::_EMBED_INSTRUCT);
    }
  }
  EXPECT_GE(queries, 1u) << "the search embedded its query";
  const auto reranks = requests_to(log_, "/v1/rerank");
  ASSERT_FALSE(reranks.empty());
  for (const Json& r : reranks) {
    const Json body = json::get(r, "body");
    for (const Json& d : body["documents"])
      EXPECT_LE(text::length(body["query"].get<std::string>()) + text::length(d.get<std::string>()), 1008u);
  }

  // A test's own embedder sits behind the same cut.
  std::vector<size_t> seen;
  use_embedder([&](const std::vector<std::string>& texts) {
    for (const auto& t : texts) seen.push_back(text::length(t));
    return std::optional<std::vector<model_runtime::Embedding>>(
        std::vector<model_runtime::Embedding>(texts.size(), {1.0, 0.0}));
  });
  embedder_up()({words(5000, "alpha"), "short"});
  EXPECT_EQ(seen, (std::vector<size_t>{4080u, 5u}));
}

// Text in scripts that run about a token a character fits the servers as it is cut: no request is
// refused, so none needs cutting again.
TEST_F(RetrievalTest, TextOfEveryScriptIsCutToFitTheServers) {
  const auto embed_server = spawn_standin(embed_gguf_, {"--embeddings", "-c", "2048"});
  const auto rerank_server = spawn_standin(rerank_gguf_, {"--reranking", "-c", "512"});
  env_.set("TALVOREEN_EMBED_URL", embed_server.url);
  env_.set("TALVOREEN_RERANK_URL", rerank_server.url);
  auto repeat = [](const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    const char* script;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Chinese", repeat("\u90e8\u7f72", 1500)},             // 3,000 ideographs
      {"Japanese", repeat("\u30c7\u30d7\u30ed\u30a4", 800)},  // katakana
      {"Korean", repeat("\ubc30\ud3ec", 1500)},               // hangul
      {"emoji", repeat("\U0001f680", 3000)},                 // above the basic plane
      {"mixed", repeat("deploy \u90e8\u7f72 ", 700)},
  };
  const Embedder embed = embedder_up();
  const Reranker rerank = reranker_up();
  ASSERT_TRUE(embed && rerank);
  StderrCapture err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto vectors = embed({c.text});
    ASSERT_TRUE(vectors);
    EXPECT_EQ(vectors->size(), 1u);
    // A candidate this long made the whole rerank fail: every candidate then went unscored.
    const std::string doc = text::head(c.text, 903);
    EXPECT_EQ(rerank({{"deploy \u90e8\u7f72", doc}, {"deploy \u90e8\u7f72", "deploy"}}).size(), 2u);
  }
  EXPECT_EQ(requests_to(log_, "/v1/embeddings").size(), cases.size()) << "a request was refused";
  EXPECT_EQ(requests_to(log_, "/v1/rerank").size(), cases.size()) << "a request was refused";
  EXPECT_EQ(err.take().find("rerank failed"), std::string::npos);
}

// A cut never splits a character, whatever stands at the limit.
TEST_F(RetrievalTest, CutsEndBetweenCharacters) {
  for (const std::string& piece : {std::string("a"), std::string("\u00e9"), std::string("\u90e8"),
                                   std::string("\U0001f680"), std::string("a\U0001f680")}) {
    std::string text;
    while (text.size() < 20000) text += piece;
    for (const size_t tokens : {7u, 1020u, 2040u}) {
      const std::string cut = MemoryEngine::_cut_for_embedding(text, tokens);
      EXPECT_TRUE(text::is_valid_utf8(cut)) << piece << " " << tokens;
      EXPECT_TRUE(text.starts_with(cut));
      EXPECT_FALSE(cut.empty());
      EXPECT_LE(text::length(cut), 2 * tokens);
    }
    const auto [q, d] = MemoryEngine::_cut_for_rerank(text, text);
    EXPECT_TRUE(text::is_valid_utf8(q) && text::is_valid_utf8(d)) << piece;
    EXPECT_FALSE(q.empty() || d.empty());
  }
  EXPECT_EQ(MemoryEngine::_cut_for_embedding("short \u90e8\u7f72", 5), "short \u90e8\u7f72");
  EXPECT_EQ(MemoryEngine::_cut_for_embedding("short \u90e8\u7f72", 4), "short \u90e8");
}

// A pair the server counts longer than the cut allowed for is cut again and sent once more; a
// rerank that still fails says so, since retrieval then ranks without it.
TEST_F(RetrievalTest, RefusedRerankIsCutAgainAndAFailedOneLogged) {
  const auto server = spawn_standin(rerank_gguf_, {"--reranking", "-c", "512"});
  env_.set("TALVOREEN_RERANK_URL", server.url);
  const Reranker rerank = reranker_up();
  ASSERT_TRUE(rerank);
  StderrCapture err;
  // Every bracket a token of its own.
  EXPECT_EQ(rerank({{"deploy", "deploy " + std::string(2000, '(')}, {"deploy", "notes"}}).size(), 2u);
  EXPECT_EQ(requests_to(log_, "/v1/rerank").size(), 2u);
  EXPECT_EQ(err.take().find("rerank failed"), std::string::npos);

  env_.set("STANDIN_HTTP_STATUS", "500");
  const auto failing = spawn_standin(rerank_gguf_, {"--reranking", "-c", "512"});
  env_.set("TALVOREEN_RERANK_URL", failing.url);
  StderrCapture failed;
  EXPECT_TRUE(engine_->_ensure_reranker()({{"deploy", "a"}, {"deploy", "b"}}).empty());
  EXPECT_EQ(test_support::count_of(failed.take(),
                                   "talvoreen-memory: rerank failed (2 documents): HTTP 500: forced status\n"),
            1u);
}

// A model server whose vocabulary takes three tokens for every character outside ASCII, as for
// rare ideographs, and one for any other; like a real server it refuses a whole request for one
// input over its limit, and serves embeddings and reranks of inputs within it.
class ThreeTokensACharacter {
 public:
  explicit ThreeTokensACharacter(int64_t limit)
      : limit_(limit), server_([this](const talvoreen::testing::Seen& r) { return answer(r); }) {}

  std::string base() const { return server_.base(); }
  // The lengths, in characters, of the inputs of every request to `path` (for a rerank: of its
  // documents), request by request.
  std::vector<std::vector<size_t>> lengths(const std::string& path) const {
    std::vector<std::vector<size_t>> out;
    for (const auto& r : server_.seen()) {
      if (r.path != path) continue;
      const Json body = *json::parse(r.body);
      std::vector<size_t> sent;
      if (path == "/v1/rerank") {
        for (const Json& d : body["documents"]) sent.push_back(text::length(d.get<std::string>()));
      } else {
        for (const Json& t : body["input"]) sent.push_back(text::length(t.get<std::string>()));
      }
      out.push_back(sent);
    }
    return out;
  }

 private:
  static int64_t tokens(const std::string& t) {
    int64_t n = 0;
    for (const char32_t c : text::to_u32(t)) n += c < 0x80 ? 1 : 3;
    return n;
  }
  talvoreen::testing::Answer answer(const talvoreen::testing::Seen& r) const {
    if (r.path == "/health") return {200, R"({"status": "ok"})"};
    const Json body = *json::parse(r.body);
    if (r.path == "/v1/embeddings") {
      Json data = Json::array();
      for (const Json& t : body["input"]) {
        const int64_t n = tokens(t.get<std::string>());
        if (n > limit_) {
          const std::string message = "request (" + std::to_string(n) + " tokens) exceeds the available context size";
          return {400, json::render({{"error", {{"code", 400}, {"message", message}, {"type", "exceed_context_size_error"}}}})};
        }
        data.push_back({{"index", data.size()}, {"embedding", {1.0, 0.0}}});
      }
      return {200, json::render({{"data", data}})};
    }
    Json results = Json::array();
    for (const Json& d : body["documents"]) {
      const int64_t n = tokens(body["query"].get<std::string>()) + tokens(d.get<std::string>());
      if (n > limit_) {
        const std::string message = "input (" + std::to_string(n) + " tokens) is too large to process";
        return {500, json::render({{"error", {{"code", 500}, {"message", message}, {"type", "server_error"}}}})};
      }
      results.push_back({{"index", results.size()}, {"relevance_score", static_cast<double>(results.size())}});
    }
    return {200, json::render({{"results", results}})};
  }

  const int64_t limit_;
  talvoreen::testing::AnsweringServer server_;
};

std::string ideographs(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i % 2 == 0 ? "\u9f98" : "\u9750";  // rare ideographs
  return out;
}

// Each refused request cuts the longest inputs to half the longest one's length, and no further
// than needed: shorter inputs go as they are.
void expect_halvings(const std::vector<std::vector<size_t>>& requests) {
  for (size_t k = 1; k < requests.size(); ++k) {
    const size_t before = *std::max_element(requests[k - 1].begin(), requests[k - 1].end());
    const size_t after = *std::max_element(requests[k].begin(), requests[k].end());
    EXPECT_LE(after, std::max<size_t>(before / 2 + 1, 32)) << "request " << k;
    EXPECT_LT(after, before) << "request " << k;
  }
}

// Text the server counts at three tokens a character is longer than the cut allowed for: the
// refused request is cut again, by halving, until the server takes it, and it is given up only at
// a floor, after a handful of requests.
TEST_F(RetrievalTest, ARefusedTextIsHalvedUntilTheServerTakesIt) {
  struct Case {
    std::string name;
    size_t chars;
    int64_t limit;
    bool embedded;
    size_t max_requests;
  };
  const std::vector<Case> cases = {
      {"900 characters against 2,048 tokens", 900, 2048, true, 2},
      {"1,900 characters against 512 tokens", 1900, 512, true, 6},
      {"nothing fits: given up at the floor", 3000, 50, false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeTokensACharacter server(c.limit);
    env_.set("TALVOREEN_EMBED_URL", server.base());
    const Embedder embed = embedder_up();
    ASSERT_TRUE(embed);
    engine_->_embed_lane->set_seconds_per_unit(0.0);  // a server known to answer at once: one request
    const auto vectors = embed({model_runtime::_e5_passage(ideographs(c.chars)), "a short note"});
    EXPECT_EQ(vectors.has_value(), c.embedded);
    if (vectors) {
      EXPECT_EQ(vectors->size(), 2u);
    }
    const auto requests = server.lengths("/v1/embeddings");
    ASSERT_GE(requests.size(), 2u);
    EXPECT_LE(requests.size(), c.max_requests);
    expect_halvings(requests);
    for (const auto& sent : requests) EXPECT_EQ(sent.at(1), 12u) << "the short note is never cut";
    if (!vectors) {
      EXPECT_LE(requests.back().at(0), 32u);  // the floor
    }
  }
}

TEST_F(RetrievalTest, ARefusedRerankPairIsHalvedUntilTheServerTakesIt) {
  ThreeTokensACharacter server(512);
  env_.set("TALVOREEN_RERANK_URL", server.base());
  const Reranker rerank = reranker_up();
  ASSERT_TRUE(rerank);
  StderrCapture err;
  const std::string query = "\u9f98\u9750 deploy";
  EXPECT_EQ(rerank({{query, ideographs(900)}, {query, "deploy"}}).size(), 2u);
  EXPECT_EQ(err.take().find("rerank failed"), std::string::npos);
  const auto requests = server.lengths("/v1/rerank");
  EXPECT_GE(requests.size(), 2u);
  EXPECT_LE(requests.size(), 5u);
  expect_halvings(requests);
}

}  // namespace
}  // namespace talvoreen::daemon
