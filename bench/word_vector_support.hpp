#pragma once
// Helpers of the search and ingestion benchmarks: numbered fact texts and an in-process embedder
// whose vectors come from the hashed words of a text.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/memory_engine.hpp"

namespace word_vectors {

constexpr size_t kDim = 384;

// A vector (not normalised) from the hashed words of a text, so texts with the same words are
// parallel.
inline std::vector<double> vector_of(const std::string& text) {
  std::vector<double> v(kDim, 0.0);
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ' ') continue;
    if (i > start) v[std::hash<std::string>{}(text.substr(start, i - start)) % kDim] += 1.0;
    start = i + 1;
  }
  return v;
}

inline std::string fact_text(int i) {
  return "fact " + std::to_string(i) + " module m" + std::to_string(i % 97) + " uses option o" +
         std::to_string(i % 31) + " with value v" + std::to_string(i);
}

// Gives the engine an embedder that answers with `vector_of` of each text.
inline void use_embedder(talvoreen::daemon::MemoryEngine& engine) {
  engine._embedder.store(std::make_shared<const talvoreen::daemon::Embedder>(
      [](const std::vector<std::string>& texts) {
        std::vector<talvoreen::model_runtime::Embedding> out;
        for (const auto& t : texts) out.push_back(vector_of(t));
        return std::optional(out);
      }));
}

}  // namespace word_vectors
