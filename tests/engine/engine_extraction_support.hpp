#pragma once
// Helpers of the extraction tests: transcripts of known shape, extractor replies, and an engine
// whose extractor is the stand-in started from a chat script.
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "engine/engine_fixture.hpp"

namespace talvoreen::daemon::test_support {

// `content` followed by filler words up to `chars` code points (no line feed in the filler).
inline std::string padded(const std::string& content, size_t chars) {
  std::string out = content;
  static const std::string kWords = "lorem ipsum dolor sit amet ";
  for (size_t i = text::length(out); i < chars; ++i) out += kWords[i % kWords.size()];
  return out;
}

// An extractor reply holding one fact per text.
inline std::string facts(const std::vector<std::string>& texts) {
  Json arr = Json::array();
  for (const auto& t : texts) arr.push_back({{"text", t}, {"type", "semantic"}});
  return json::render(arr);
}

inline std::vector<std::string> texts_of(const std::vector<Json>& candidates) {
  std::vector<std::string> out;
  for (const Json& c : candidates) out.push_back(c["text"].get<std::string>());
  return out;
}

// An engine test (`Base`: EngineTest or one derived from it) with the stand-in as the extractor,
// answering from a chat script.
template <class Base>
class WithScriptedExtractor : public Base {
 protected:
  WithScriptedExtractor() { this->env_.set("TALVOREEN_EXTRACTOR_GGUF", this->extractor_gguf_); }

  // Starts the extractor before a test captures what extraction logs.
  void warm() { ASSERT_TRUE(this->engine_->_extractor_url(true)); }
  // Writes a power setting file ("memory-power", "memory-backfill-power") in the data root.
  void power(const std::string& file, const std::string& level) {
    std::filesystem::create_directories(this->tmp_.path("data"));
    ASSERT_TRUE(files::write_whole(this->tmp_.path("data") + "/" + file, level));
  }

  void script(const Json& s) {
    ASSERT_TRUE(talvoreen::testing::write_standin_model(this->extractor_gguf_, s));
  }
  // Rules in order; the fallback answers everything else.
  void rules(const Json& rules, const std::string& fallback = "[]") {
    script({{"rules", rules}, {"default", fallback}});
  }

  // The completion requests the extractor got, in arrival order.
  std::vector<Json> chats() {
    std::vector<Json> out;
    for (const Json& r : log_events(this->log_, "request")) {
      if (r["path"] == "/v1/chat/completions") out.push_back(r["body"]);
    }
    return out;
  }
  static std::string prompt_of(const Json& chat) {
    return chat["messages"][0]["content"].get<std::string>();
  }
  // The transcript part of every completion prompt, in arrival order.
  std::vector<std::string> sent_pieces() {
    std::vector<std::string> out;
    for (const Json& c : chats()) {
      const std::string p = prompt_of(c);
      const size_t at = p.find("\n\nTRANSCRIPT:\n");
      out.push_back(at == std::string::npos ? p : p.substr(at + 14));
    }
    return out;
  }
  // How many completions carried `marker` in their transcript part.
  size_t sent_with(const std::string& marker) {
    size_t n = 0;
    for (const auto& piece : sent_pieces()) n += piece.find(marker) != std::string::npos;
    return n;
  }
};

using ExtractionTest = WithScriptedExtractor<EngineTest>;

}  // namespace talvoreen::daemon::test_support
