#pragma once
// The instructions the gateway hands the client at "initialize": a fixed guide to the memory
// tools, then the capture paragraph of the extraction mode ("local" or "off").
#include <string>
#include <string_view>

namespace talvoreen::gateway {

// The guide: 25 lines, each ended by "\n".
std::string_view guide_text();
// The capture paragraph when an on-device model captures facts at turn end (mode "local").
std::string_view local_capture_text();
// The capture paragraph when nothing is captured automatically (mode "off").
std::string_view agent_capture_text();

// "local" or "off": the flag file memory-extraction-mode in the data root when it holds "local"
// or "off" ("agent" and "hybrid" count as "local"), else TALVOREEN_MEMORY_EXTRACTION ("off" when
// exactly "off", "local" otherwise, unset included). Read anew at every call; never fails.
std::string extraction_mode();

// The guide followed directly by the capture paragraph of the current mode.
std::string _server_instructions();

}  // namespace talvoreen::gateway
