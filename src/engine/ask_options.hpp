#pragma once
// What `ask` takes besides the workspace, root and question: the reader's budget and framing, and
// a completer in place of the reader server.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "models/model_runtime.hpp"

namespace talvoreen::daemon {

using model_runtime::CancelEvent;

// A prompt to the answer text, nullopt when there is none.
using Completer = std::function<std::optional<std::string>(const std::string& prompt)>;

// The arguments of `ask` besides the workspace, root and question.
struct AskOptions {
  int64_t budget = 2500;           // retrieval budget in characters
  Completer complete;              // replaces the reader server when set
  std::optional<std::string> framing;  // empty or none: the default framing
  int64_t max_tokens = 800;
  bool include_context = false;    // add "context" to a successful reply
  const CancelEvent* cancel = nullptr;  // set by another thread when the client hangs up
};

}  // namespace talvoreen::daemon
