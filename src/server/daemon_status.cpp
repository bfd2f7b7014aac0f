#include "server/daemon_status.hpp"

#include <string>

#include "common/env.hpp"
#include "server/daemon_route.hpp"
#include "platform/capability.hpp"

namespace talvoreen::daemon {

namespace {

// The role's state as it is, without creating one: the report writes nothing.
ModelServerState state_of(MemoryEngine& engine, const std::string& role) {
  const auto rec = engine._models.get(role);
  return rec ? (*rec)->get() : ModelServerState{};
}

bool extractor_configured() {
  return env::is_set("TALVOREEN_LLM_URL") ||
         (env::is_set("TALVOREEN_LLM_BIN") && env::is_set("TALVOREEN_EXTRACTOR_GGUF"));
}

bool embedder_configured() {
  return env::is_set("TALVOREEN_EMBED_URL") ||
         (env::is_set("TALVOREEN_LLM_BIN") && env::is_set("TALVOREEN_EMBED_GGUF"));
}

std::string gate_reason(const ModelServerState& s) { return s.gate_reason.value_or(""); }

// The RAM gate's fresh verdict on loading the extractor, for a configured extractor that is not
// running (a running one would count its own memory against itself). A gate that cannot be
// asked, or a model file that cannot be measured, adds nothing.
std::optional<std::string> extractor_refusal(MemoryEngine& engine) {
  const bool resident = engine._extractor.load() != nullptr || env::is_set("TALVOREEN_LLM_URL");
  const std::string gguf = env::value("TALVOREEN_EXTRACTOR_GGUF").value_or("");
  if (resident || gguf.empty()) return std::nullopt;
  const MemoryEngine::GateVerdict verdict = engine._gate_verdict("extractor", gguf);
  if (verdict.allowed) return std::nullopt;
  return verdict.reason.empty() ? "low memory" : verdict.reason;
}

Json gated_roles(MemoryEngine& engine, bool extractor) {
  Json gated = Json::object();
  for (const std::string role : {"rerank", "extractor"}) {
    const std::string reason = gate_reason(state_of(engine, role));
    if (!reason.empty()) gated[role] = reason;
  }
  if (!gated.contains("extractor") && extractor) {
    if (auto refusal = extractor_refusal(engine)) gated["extractor"] = *refusal;
  }
  return gated;
}

}  // namespace

bool has_embedder(MemoryEngine& engine, bool observe) {
  return static_cast<bool>(engine._ensure_embedder(observe));
}

bool has_reranker(MemoryEngine& engine, bool observe) {
  return static_cast<bool>(engine._ensure_reranker(observe));
}

Json _status(MemoryEngine& engine, Json base) {
  const bool emb = has_embedder(engine, true);
  const bool extractor = extractor_configured();
  Json st = Json::object();
  st["online"] = emb;
  st["embedder"] = emb;
  st["reranker"] = has_reranker(engine, true);
  st["extractor"] = extractor;
  const bool warming = state_of(engine, "embed").loading || state_of(engine, "rerank").loading;
  st["warming"] = warming;
  st["disabled"] = _memory_disabled();
  st["dormant"] = !emb && !warming && embedder_configured();
  try {
    const auto ram = capability::available_ram_bytes();
    st["availableNow"] = ram ? Json(*ram) : Json(nullptr);
  } catch (const std::exception&) {
    // The figure is left out; the rest of the record stands.
  }
  if (Json gated = gated_roles(engine, extractor); !gated.empty()) st["gated"] = std::move(gated);
  base["status"] = std::move(st);
  if (!base.contains("embedder")) base["embedder"] = emb;
  const bool reranker = has_reranker(engine, true);
  if (!base.contains("reranker")) base["reranker"] = reranker;
  return base;
}

}  // namespace talvoreen::daemon
