// MemoryEngine: the reader role and `ask`. The reader starts on demand under _extractor_lock,
// answers outside any lock, and counts its completions in flight so that idle unloading and
// eviction leave an answering reader alone.
#include <cmath>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "engine/memory_engine.hpp"
#include "models/answerer.hpp"

namespace talvoreen::daemon {

namespace {

constexpr double kReaderTimeout = 600.0;

bool is_cancelled(const CancelEvent* cancel) { return cancel != nullptr && cancel->load(); }

// The context text of what retrieval gave: a text as it is, a map's "block", else "".
std::string context_block(const Json& ctx) {
  if (ctx.is_string()) return ctx.get<std::string>();
  if (ctx.is_object()) {
    const Json& block = json::get(ctx, "block");
    if (block.is_string()) return block.get<std::string>();
  }
  return {};
}

Json error_reply(std::string_view error, std::optional<std::string> hint = std::nullopt) {
  Json reply{{"error", error}};
  if (hint) reply["hint"] = *hint;
  return reply;
}

}  // namespace

double MemoryEngine::reader_last_use() {
  const double t = _reader_last_use.load();
  return std::isnan(t) ? _now() : t;
}

std::optional<std::string> MemoryEngine::_reader_url(std::string* failure) {
  const auto failed = [failure](std::string why) -> std::optional<std::string> {
    if (failure != nullptr) *failure = std::move(why);
    return std::nullopt;
  };
  std::lock_guard lock(_extractor_lock);
  _reader_last_use = _now();
  if (const auto reader = _reader.load(); reader && reader->proc->running()) return reader->url;
  _reader.store(nullptr);  // a reader that exited is forgotten without a message
  const auto binp = env::value("TALVOREEN_LLM_BIN");
  const std::string gguf = answerer::reader_gguf();
  if (!binp || gguf.empty() || !files::exists(*binp) || !files::exists(gguf)) return std::nullopt;
  if (model_runtime::_SPAWNED_PROCS.closed()) return failed("the memory daemon is shutting down");
  if (_backing_off(_reader_failed, *binp, gguf)) {
    return failed(fmt::format("reader server failed to start: {} (next try in {:.0f} s)",
                              _reader_failed->failure, std::ceil(_reader_failed->until - _now())));
  }
  const GateVerdict verdict = _gate_verdict("reader", gguf);
  if (!verdict.allowed) {
    log_line(verdict.reason);  // at every refused question: the reader keeps no record of reasons
    return failed(verdict.reason);
  }
  const auto server = _start_on_demand("reader", _reader_failed, *binp, gguf, {"-c", "32768"});
  if (!server) {
    // A start refused because the daemon began closing leaves an older failure where it was:
    // closing goes one way only, so it is asked again rather than told by the slot.
    if (!_reader_failed || model_runtime::_SPAWNED_PROCS.closed()) {
      return failed("the memory daemon is shutting down");
    }
    return failed("reader server failed to start: " + _reader_failed->failure);
  }
  _reader.store(std::make_shared<const LlmServer>(*server));
  return server->url;
}

Json MemoryEngine::ask(const std::string& ws, const std::string& root, const std::string& question,
                       const AskOptions& options) {
  // The memories the context shows are used only by an answer: a question the reader never
  // answers (no model, a failed or cancelled one) records no use of them.
  HeldRecords records(*this);
  const Json ctx = retrieve_iter(ws, root, question, options.budget, std::nullopt, "reader", 3, true);
  if (is_cancelled(options.cancel)) return error_reply("cancelled");
  const std::string block = context_block(ctx);
  if (block.empty()) return error_reply("no-context", "memory is empty for this project");

  const std::string framing = options.framing && !options.framing->empty()
                                  ? *options.framing
                                  : std::string(answerer::default_framing());
  const std::string prompt = answerer::build_prompt(block, question, framing);
  std::optional<std::string> answer;
  if (options.complete) {
    answer = options.complete(prompt);
  } else {
    std::string failure;
    const auto url = _reader_url(&failure);
    // A model that is there but could not be started is no missing model.
    if (!url && !failure.empty()) return error_reply("reader-failed", failure);
    if (!url || url->empty()) {
      const std::string path = answerer::reader_gguf();
      return error_reply("reader-model-missing",
                         "no reader model at " +
                             (path.empty() ? std::string("<models-root>/reader/model.gguf") : path) +
                             " \u2014 set TALVOREEN_READER_GGUF or run talvoreen-memory setup");
    }
    if (is_cancelled(options.cancel)) return error_reply("cancelled");
    answer = _reader_complete(*url, prompt, options);
    // An aborted or failed completion is no empty answer.
    if (!answer) {
      if (is_cancelled(options.cancel)) return error_reply("cancelled");
      return error_reply("reader-failed", "the reader model gave no answer");
    }
  }
  records.keep();
  Json reply{{"answer", text::strip(answer.value_or(""))},
             {"ctx_chars", static_cast<int64_t>(text::length(block))}};
  if (options.include_context) reply["context"] = block;
  return reply;
}

// One reader completion, counted busy while it runs.
std::optional<std::string> MemoryEngine::_reader_complete(const std::string& url,
                                                          const std::string& prompt,
                                                          const AskOptions& options) {
  ++_reader_busy;
  struct Done {
    MemoryEngine& engine;
    ~Done() {
      engine._reader_last_use = engine._now();  // before the count drops, so idle tests see it
      --engine._reader_busy;
    }
  } done{*this};
  return model_runtime::_llm_complete(url, prompt, kReaderTimeout, options.max_tokens,
                                      options.cancel);
}

}  // namespace talvoreen::daemon
