// MemoryEngine: loading, candidates and retrieval.
#include <stdexcept>

#include "daemon/memory_engine.hpp"

namespace talvoreen::daemon {

// Throws std::logic_error for every query; a derived class can override this virtual method to
// supply a context.
Json MemoryEngine::retrieve_iter(const std::string&, const std::string&, const std::string&,
                                 int64_t, const std::optional<std::string>&, bool) {
  throw std::logic_error("retrieve_iter is not built yet");
}

}  // namespace talvoreen::daemon
