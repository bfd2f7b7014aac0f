#pragma once
// Test support: model files for the stand-in model server, which, as the real one, loads only a
// GGUF file: the "GGUF" magic, then (for a scripted model) its chat script as a JSON object.
#include <string>

#include "common/files.hpp"
#include "common/json.hpp"

namespace talvoreen::testing {

inline constexpr const char* kGgufMagic = "GGUF";

// A model file with no script: the stand-in answers chats with "{}".
inline std::string standin_model() { return std::string(kGgufMagic) + "\n"; }
// A model file whose chat replies follow `script` ({"queue", "rules", "default"}).
inline std::string standin_model(const Json& script) {
  return std::string(kGgufMagic) + "\n" + json::render(script) + "\n";
}

inline bool write_standin_model(const std::string& path) {
  return files::write_whole(path, standin_model());
}
inline bool write_standin_model(const std::string& path, const Json& script) {
  return files::write_whole(path, standin_model(script));
}

}  // namespace talvoreen::testing
