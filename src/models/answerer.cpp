#include "models/answerer.hpp"

namespace talvoreen::answerer {

int64_t _total_ram_bytes(const capability::Host&) { return 0; }
const ReaderTier& pick_reader_tier(int64_t) { return READER_TIERS.back(); }
std::string reader_gguf() { return {}; }
std::string ensure_reader(const Sink&) { return {}; }
std::string ensure_reader(const Sink&, const weights_download::Source&, const capability::Host&) {
  return {};
}
std::string _reader_url(const ReaderTier&, std::string_view) { return {}; }
std::string_view default_framing() { return PROJECT_FRAMING; }
std::string build_prompt(std::string_view, std::string_view, std::string_view) { return {}; }

}  // namespace talvoreen::answerer
