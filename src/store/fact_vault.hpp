#pragma once
// The memory store: entries, their append-only log with operation and use lines, folding, memo,
// compaction, co-retrieval and use roll-up logs, and the model-free injection block and view.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace talvoreen::fact_vault {

// Character budget of an injected block, read once from TALVOREEN_RETRIEVE_BUDGET at start-up.
extern const int64_t DEFAULT_BUDGET;

// Glyph of an entry's type ("•" for semantic and any unknown type).
std::string_view _type_glyph(const Json& entry);
// Trimmed text, with the avoid prefix when the entry's polarity is "avoid".
std::string _entry_body(const Json& entry);
// valid_from, else created_at, else "".
std::string _sort_key(const Json& entry);
// The display line of an entry.
std::string _fmt_entry(const Json& entry);

}  // namespace talvoreen::fact_vault
