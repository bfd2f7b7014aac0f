#pragma once
// Helpers of the retrieval tests: a project root and the user memory under a temporary folder,
// entries written through the store, and embedding and rerank callables that the test scripts
// and that count what they were asked.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "engine/engine_fixture.hpp"
#include "models/model_runtime.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon::test_support {

// The time given to a vector call by tests that look at what it does rather than at its limit:
// room to finish on a loaded machine, whatever a sanitizer costs.
inline constexpr double kRoomToFinish = 600.0;

// Vectors over a fixed vocabulary: each vocabulary word in a text adds one to its own component.
// A query's instruction is left out, so a query and a passage with the same words are parallel.
class WordEmbedder {
 public:
  explicit WordEmbedder(std::vector<std::string> vocabulary) : vocabulary_(std::move(vocabulary)) {}

  model_runtime::Embedding vector_of(std::string text) const {
    if (text.rfind(model_runtime::_EMBED_INSTRUCT, 0) == 0) text.erase(0, model_runtime::_EMBED_INSTRUCT.size());
    model_runtime::Embedding v(vocabulary_.size(), 0.0);
    for (const std::string& w : text::split_ws(text::lower(text))) {
      for (size_t k = 0; k < vocabulary_.size(); ++k)
        if (w == vocabulary_[k]) v[k] += 1.0;
    }
    return v;
  }

  // The callable; `fail` makes a batch fail (nullopt) when it returns true.
  Embedder callable(std::function<bool(const std::vector<std::string>&)> fail = nullptr) {
    return [this, fail](const std::vector<std::string>& texts)
               -> std::optional<std::vector<model_runtime::Embedding>> {
      {
        std::lock_guard lock(mu_);
        batches_.push_back(texts);
      }
      if (fail && fail(texts)) return std::nullopt;
      std::vector<model_runtime::Embedding> out;
      for (const auto& t : texts) out.push_back(vector_of(t));
      return out;
    };
  }
  std::vector<std::vector<std::string>> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  size_t calls() const { return batches().size(); }
  // Texts embedded over all calls.
  size_t texts() const {
    size_t n = 0;
    for (const auto& b : batches()) n += b.size();
    return n;
  }

 private:
  std::vector<std::string> vocabulary_;
  mutable std::mutex mu_;  // guards batches_
  std::vector<std::vector<std::string>> batches_;
};

class RetrievalTest : public EngineTest {
 protected:
  const std::string root_ = tmp_.path("proj");
  std::string project_dir() const { return fact_vault::project_memory_dir(root_); }
  std::string user_dir() const { return fact_vault::user_memory_dir(); }

  // Appends an entry with `text` and `fields` to a directory's log; returns its id.
  std::string add(const std::string& dir, const std::string& text, const Json& fields = Json::object()) {
    Json e = fact_vault::new_entry(text);
    for (const auto& [k, v] : fields.items()) e[k] = v;
    EXPECT_TRUE(fact_vault::append_entry(fact_vault::jsonl_path(dir), e));
    return e["id"].get<std::string>();
  }
  // `n` entries "<word> <i>" appended to `dir`, loaded as the engine loads them.
  fact_vault::EntryList entries_in(const std::string& dir, int n, const std::string& word = "alpha") {
    for (int i = 0; i < n; ++i) add(dir, word + " " + std::to_string(i));
    return *engine_->_current_cached("self", dir);
  }
  void write_core(const std::string& dir, const std::string& text) {
    std::filesystem::create_directories(dir);
    std::ofstream(fact_vault::core_path(dir)) << text;
  }
  void use_embedder(Embedder e) { engine_->_embedder.store(std::make_shared<const Embedder>(std::move(e))); }
  void use_reranker(Reranker r) { engine_->_reranker.store(std::make_shared<const Reranker>(std::move(r))); }
};

}  // namespace talvoreen::daemon::test_support
