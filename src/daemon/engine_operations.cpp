// MemoryEngine: the entry operations (list, search, remember, revise, pin, forget, erase,
// feedback, core text edits, stats, id resolution).
#include <stdexcept>

#include "daemon/memory_engine.hpp"

namespace talvoreen::daemon {

}  // namespace talvoreen::daemon
