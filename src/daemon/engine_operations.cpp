// MemoryEngine: the entry operations (list, search, remember, revise, pin, forget, erase,
// feedback, core text edits, stats, id resolution).
#include <stdexcept>

#include "daemon/memory_engine.hpp"

namespace talvoreen::daemon {

std::optional<std::string> MemoryEngine::_find_dir(const std::string&, const std::string&,
                                                   const std::string&) {
  throw std::logic_error("_find_dir is not built yet");
}

Json MemoryEngine::revise(const std::string&, const std::string&, const std::string&,
                          const std::string&, const std::optional<std::string>&,
                          const std::optional<std::string>&, const std::optional<std::string>&) {
  throw std::logic_error("revise is not built yet");
}

}  // namespace talvoreen::daemon
