#include "engine/embedder.hpp"

#include <utility>

namespace talvoreen::daemon {

Embedder Embedder::telling(Call call) {
  Embedder e;
  e.call_ = std::move(call);
  return e;
}

model_runtime::CallFailure Embedder::refusal() {
  return model_runtime::CallFailure{500, "the embedder gave no vectors", ""};
}

bool refuses_texts(const model_runtime::CallFailure& failure) {
  // 4xx and 500 are the server's verdict on what it was sent; 501 (no embeddings), 502-504
  // (gateway, loading, overloaded) are its state, which changes.
  return failure.status >= 400 && failure.status <= 500;
}

}  // namespace talvoreen::daemon
