#pragma once
// Texts to vectors: the callable every embedding goes through, and how its failures are told
// apart (the server's verdict on the texts, or its state).
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "models/model_runtime.hpp"

namespace talvoreen::daemon {

// Texts to vectors, one per text in order, or why there are none. Made from a callable that gives
// vectors or none (none stands for the server refusing the batch), or from one that tells why.
class Embedder {
 public:
  using Vectors = std::optional<std::vector<model_runtime::Embedding>>;
  using Call = std::function<model_runtime::EmbedOutcome(const std::vector<std::string>&)>;

  Embedder() = default;
  Embedder(std::nullptr_t) {}
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Embedder> &&
             std::is_invocable_r_v<Vectors, F&, const std::vector<std::string>&>)
  Embedder(F f) {
    if (is_empty(f)) return;  // an empty std::function makes an empty embedder
    call_ = [f = std::move(f)](const std::vector<std::string>& texts) mutable {
      Vectors v = f(texts);
      if (v) return model_runtime::EmbedOutcome{std::move(v), std::nullopt};
      return model_runtime::EmbedOutcome{std::nullopt, refusal()};
    };
  }
  // One whose failures say what they were (the server's answer, or no answer at all).
  static Embedder telling(Call call);

  Vectors operator()(const std::vector<std::string>& texts) const { return call(texts).vectors; }
  model_runtime::EmbedOutcome call(const std::vector<std::string>& texts) const { return call_(texts); }
  explicit operator bool() const { return static_cast<bool>(call_); }

  // What a callable without reasons gives for a batch it has no vectors for.
  static model_runtime::CallFailure refusal();

 private:
  template <class F>
  static bool is_empty(const F&) {
    return false;
  }
  template <class R, class... A>
  static bool is_empty(const std::function<R(A...)>& f) {
    return !f;
  }

  Call call_;
};

// Whether the server's answer refused the texts themselves, so that sending them again unchanged
// would fail again. A failure without an answer (no connection, a reset, a time-out) or one of a
// server that cannot serve now (loading, overloaded, not an embedding server) says nothing of them.
bool refuses_texts(const model_runtime::CallFailure& failure);

}  // namespace talvoreen::daemon
