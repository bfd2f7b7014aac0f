// MemoryEngine: the entry operations (list, search, remember, revise, pin, forget, erase,
// feedback, core text edits, stats, id resolution).
#include <stdexcept>

#include "daemon/memory_engine.hpp"

namespace talvoreen::daemon {

Json MemoryEngine::revise(const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::optional<std::string>&,
                          const std::optional<std::string>&, const std::optional<std::string>&) {
  throw std::logic_error("revise is not built yet");
}

}  // namespace talvoreen::daemon
