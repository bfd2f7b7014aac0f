#include "server/ops_retrieval.hpp"

#include <optional>
#include <string>

#include "common/errors.hpp"
#include "server/cache_warm.hpp"
#include "server/ops_fields.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon {

namespace {

constexpr int64_t kAskBudget = 2500;

// The reader id is only passed on, and every read serves the project whoever asks: a value that
// is not a text names no reader.
std::optional<std::string> agent_field(const Request& req) {
  const Json agent = field_or(req, "agent", nullptr);
  if (!agent.is_string()) return std::nullopt;
  return agent.get<std::string>();
}

// Has the project's entries and vectors loaded while the embedding server starts. The reply is
// the same whatever the fields hold: a request that names no project warms nothing.
void warm_while_starting(const Request& req) {
  try {
    WarmRequest warm{text_field(req, "ws"), text_field(req, "root"), agent_field(req)};
    if (!warm.root.empty()) request_cache_warm(std::move(warm));
  } catch (const std::exception&) {
  }
}

}  // namespace

Json op_retrieve(MemoryEngine& engine, const Request& req) {
  // The prompt hook must never wait for a model to load: it gets an empty block at once. An
  // embedder that was up and is being started again is no missing model: memory is there, and
  // the block is chosen without ranking by meaning meanwhile.
  if (engine._embedder_missing()) {
    if (engine.embedder_starting()) warm_while_starting(req);
    return Json{{"error", "models-offline"}, {"unavailable", true}, {"block", ""}};
  }
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  const std::string query = text_field(req, "query");
  const int64_t budget = count_field(req, "budget", fact_vault::DEFAULT_BUDGET);
  const std::optional<std::string> agent = agent_field(req);
  const Json context = field_or(req, "context", nullptr);
  return Json{{"block", engine.retrieve(ws, root, query, budget, std::nullopt, agent, context)}};
}

Json op_ask(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string root = text_field(req, "root");
  const std::string question = text_field(req, "question");
  AskOptions options;
  options.budget = count_field(req, "budget", kAskBudget);
  // Only the connection handler hands an event over; "__cancel__" in the body is plain data.
  options.cancel = req.cancel.get();
  return engine.ask(ws, root, question, options);
}

Json op_upsert(MemoryEngine& engine, const Request& req) {
  // Appending creates the memory folder: only below a real project directory.
  const std::string root = project_root(req);
  const std::string ws = text_field(req, "ws");
  // The line appended is the request's own: none sent, none written.
  const Json entry = required_field(req, "entry");
  if (!entry.is_object()) throw TypeError("\"entry\" must be a JSON object");
  const std::string path = fact_vault::jsonl_path(fact_vault::scope_dir(root, ws, "channel"));
  const bool ok = fact_vault::append_entry(path, entry);
  if (ok) engine._want_vectors();  // the entry comes without a vector
  return Json{{"ok", ok}};
}

}  // namespace talvoreen::daemon
