// MemoryEngine: consolidation, insight synthesis and core reflection.
#include <stdexcept>

#include "daemon/memory_engine.hpp"

namespace talvoreen::daemon {

// Throws whatever the arguments and touches no engine state. Being virtual, it can be overridden
// by a derived class.
void MemoryEngine::_reflect_core(const std::string&, const std::vector<Json>&) {
  throw std::logic_error("_reflect_core is not built yet");
}

Json MemoryEngine::consolidate_all() {
  throw std::logic_error("consolidate_all is not built yet");
}

// Throws before any count is returned, so callers get no number from this body.
int64_t MemoryEngine::_synthesize_insights(const std::string&, const std::vector<Json>&) {
  throw std::logic_error("_synthesize_insights is not built yet");
}

}  // namespace talvoreen::daemon
