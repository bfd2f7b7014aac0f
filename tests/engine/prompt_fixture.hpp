#pragma once
// Helpers of the prompt and deep retrieval tests: a project with a fixed wall clock, an embedder
// over a small vocabulary, journals copied from the fixtures, and readers of what retrieval
// recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "engine/engine_memory_fixture.hpp"
#include "engine/retrieval_fixture.hpp"
#include "journal/event_journal.hpp"

namespace talvoreen::daemon::test_support {

inline std::string fixture_text(const std::string& name) {
  return talvoreen::testing::read_file(std::string(TALVOREEN_FIXTURES) + "/" + name);
}

class PromptTest : public RetrievalTest {
 protected:
  PromptTest() {
    timeutil::set_clock([] { return utc(2025, 6, 1); });
    std::filesystem::create_directories(project_dir());
  }
  ~PromptTest() override { timeutil::reset_clock(); }

  // The embedder over the words the tests' entries are told apart by.
  void use_words(std::vector<std::string> vocabulary) {
    words_ = std::make_unique<WordEmbedder>(std::move(vocabulary));
    use_embedder(words_->callable());
  }
  void use_journal(const std::string& fixture) {
    talvoreen::testing::write_file(event_journal::ledger_path(project_dir()), fixture_text(fixture));
  }
  std::string retrieve(const std::string& query, int64_t budget = fact_vault::DEFAULT_BUDGET,
                       const Json& context = nullptr) {
    return engine_->retrieve("ws", root_, query, budget, kNow, std::nullopt, context);
  }
  // The records of the project's injection ring, oldest first.
  std::vector<Json> ring() { return json_lines(MemoryEngine::_injected_path(root_)); }
  // Where `needle` begins in `text`; npos when it is missing.
  static size_t at(const std::string& text, const std::string& needle) { return text.find(needle); }

  const timeutil::DateTime kNow = *timeutil::parse_iso("2025-06-01T12:00:00+00:00");
  std::unique_ptr<WordEmbedder> words_;
};

}  // namespace talvoreen::daemon::test_support
