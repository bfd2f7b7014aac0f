#pragma once
// What the engine keeps of the server of each model role: how an own server has been answering,
// the role's state, and a failed start of a role started on demand.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/process.hpp"
#include "models/model_runtime.hpp"

namespace talvoreen::daemon {

using model_runtime::LlmServer;

// How one own server process has been answering the daemon's requests, by the engine clock. A
// server on a saturated machine can miss a short health check while it answers every request;
// only one that answers neither is wedged.
class ServerActivity {
 public:
  explicit ServerActivity(double ready_at) : answered_at_(ready_at) {}
  // A request is sent to the server; `ended` follows it, answered or not.
  void began(double now);
  void ended(double now, bool answered);
  // The server answered a health check.
  void checked(double now);
  // Until when its last answer vouches for it: `span` after that answer.
  double answered_until(double span) const;
  // It is on requests, the first of them sent since its last answer less than `span` ago.
  bool answering(double now, double span) const;
  int64_t in_flight() const;

 private:
  mutable std::mutex mu_;  // guards the fields below
  double answered_at_;     // its last answer (its readiness, until a request is answered)
  std::optional<double> waiting_since_;  // the first request sent since then
  int64_t in_flight_ = 0;
};

// The model server state of one role. Absent times read as 0.0; `last_use` stays absent until the
// role is first asked for by a call that does more than observe.
struct ModelServerState {
  std::shared_ptr<process::Child> proc;  // the role's own server; null once dead, killed or evicted
  std::optional<std::string> url;        // its base URL, set together with proc
  std::shared_ptr<ServerActivity> activity;  // the own server's answers, set together with proc
  bool ok = false;                       // the external URL answered its last health check
  std::optional<double> last_use;
  std::optional<double> hnext;  // next health check of the own server
  bool checking = false;        // a health check (own server or external URL) runs in the background
  std::optional<double> next;   // no start before this (or next check of the external URL)
  bool loading = false;         // a background start runs
  std::optional<std::string> gate_reason;  // refusal reason last logged; "" after an admission
};

// One role's state, shared with its background start. Each read or write is one short critical
// section of its own; `_models_lock` alone makes a decision over several fields.
class ModelRecord {
 public:
  ModelServerState get() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  template <class F>
  auto update(F&& change) {
    std::lock_guard lock(mu_);
    return change(state_);
  }

 private:
  mutable std::mutex mu_;  // guards state_ for the span of one access
  ModelServerState state_;
};
using ModelRecordPtr = std::shared_ptr<ModelRecord>;

// A failed start of a role started on demand (extractor, reader): no new start before `until`
// (engine clock) while the program and model file are still the ones that failed.
struct FailedStart {
  double until = 0.0;
  std::string binp, gguf;
  std::string failure;  // why, as the failed-start line gave it
};

}  // namespace talvoreen::daemon
