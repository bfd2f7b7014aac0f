#include "server/daemon_route.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "engine/daemon_constants.hpp"
#include "engine/daemon_settings.hpp"
#include "server/daemon_status.hpp"
#include "server/ops_file_at.hpp"
#include "server/ops_journal.hpp"
#include "server/ops_retrieval.hpp"
#include "server/ops_capture.hpp"
#include "server/ops_memory.hpp"
#include "server/ops_views.hpp"

namespace talvoreen::daemon {

namespace {

// The reply's delay lets the connection write it before the process ends.
constexpr std::chrono::milliseconds kShutdownDelay{300};

struct GracefulExitSlot {
  std::mutex mu;  // guards handler
  std::function<void()> handler;
};

GracefulExitSlot& graceful_exit_slot() {
  static GracefulExitSlot slot;
  return slot;
}

Json op_ping(MemoryEngine& engine, const Request&) {
  return _status(engine, Json{{"ok", true}});
}

Json op_shutdown(MemoryEngine&, const Request&) {
  if (auto handler = graceful_exit()) {
    std::thread([handler = std::move(handler)] {
      std::this_thread::sleep_for(kShutdownDelay);
      handler();
    }).detach();
  }
  return Json{{"ok", true}, {"shutdown", true}};
}

constexpr Op kOps[] = {
    {"ping", op_ping},
    {"shutdown", op_shutdown},
    {"retrieve", op_retrieve},
    {"ask", op_ask},
    {"upsert", op_upsert},
    {"extract", op_extract},
    {"events", op_events},
    {"file_at", op_file_at},
    {"sessions", op_sessions},
    {"backfill", op_backfill},
    {"backfill_pause", op_backfill_pause},
    {"consolidate", op_consolidate},
    {"rebuild", op_rebuild},
    {"all", op_all},
    {"stats", op_stats},
    {"deep_recall", op_deep_recall},
    {"list", op_list},
    {"search", op_search},
    {"briefing", op_briefing},
    {"get", op_get},
    {"revise", op_revise},
    {"recap", op_recap},
    {"ingest_events", op_ingest_events},
    {"timeline", op_timeline},
    {"file_brief", op_file_brief},
    {"history", op_history},
    {"related", op_related},
    {"feedback", op_feedback},
    {"remember", op_remember},
    {"pin", op_pin},
    {"forget", op_forget},
    {"erase", op_erase},
    {"edit_core", op_edit_core},
};

// The ops that change a memory's entries, its view or its core text.
bool is_write_op(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kWrites = {"remember", "pin",    "forget",      "erase",
                                                              "feedback", "revise", "consolidate", "edit_core"};
  return std::find(kWrites.begin(), kWrites.end(), name) != kWrites.end();
}

Json gate_reply() {
  return Json{{"error", "memory-disabled"}, {"paused", true}, {"block", ""},
              {"entries", Json::array()}};
}

// A falsy request (null, false, 0, "", [], {}) reads as the empty map; any other non-map fails.
const Json& request_map(const Json& body) {
  static const Json empty = Json::object();
  if (body.is_object()) return body;
  if (json::is_empty(body)) return empty;
  throw TypeError("the request must be a JSON object");
}

// Seen roots feed consolidation, which writes below each of them: only a usable root is kept.
// A list or map cannot name a root at all and fails the request. A new one may hold entries
// without vectors, which the background embedding then looks for.
void record_root(MemoryEngine& engine, const Json& root) {
  if ((root.is_array() || root.is_object()) && json::is_set(root)) {
    throw TypeError("\"root\" must be a text");
  }
  if (usable_root(root) && engine._seen_roots.add(root.get<std::string>())) engine._want_vectors();
}

}  // namespace

std::span<const Op> op_table() { return kOps; }

Json route(MemoryEngine& engine, const Request& req) {
  const Json& body = request_map(req.body);
  const Json& op = json::get(body, "op");
  record_root(engine, json::get(body, "root"));
  const bool named = op.is_string();
  if (named && is_paused_op(op.get_ref<const std::string&>()) && _memory_disabled()) {
    return gate_reply();
  }
  if (named) {
    const auto& name = op.get_ref<const std::string&>();
    for (const Op& entry : kOps) {
      if (entry.name != name) continue;
      // A write waits for its memory's locks within the write's time as a whole, however many it
      // takes and however many writes of this daemon come before it.
      std::optional<files::LockWaitBound> bound;
      if (is_write_op(name)) {
        const double until = files::wait_clock() + MemoryEngine::_WRITE_SECONDS;
        bound.emplace([until] { return until - files::wait_clock(); });
      }
      return entry.handler(engine, req);
    }
  }
  return Json{{"error", "unknown op: " + json::to_text(op)}};
}

bool _memory_disabled() {
  if (env::is_set("TALVOREEN_MEMORY_DISABLED")) return true;
  try {
    return files::exists(files::join(_session_dirs_root(), "memory-disabled"));
  } catch (const std::exception&) {
    return false;  // no data root: the switch reads as on
  }
}

void set_graceful_exit(std::function<void()> handler) {
  GracefulExitSlot& slot = graceful_exit_slot();
  std::lock_guard lock(slot.mu);
  slot.handler = std::move(handler);
}

std::function<void()> graceful_exit() {
  GracefulExitSlot& slot = graceful_exit_slot();
  std::lock_guard lock(slot.mu);
  return slot.handler;
}

Json field_or(const Request& req, std::string_view key, Json fallback) {
  if (!req.body.is_object()) return fallback;
  const auto it = req.body.find(key);
  return it == req.body.end() ? std::move(fallback) : *it;
}

bool usable_root(const Json& root) {
  if (!root.is_string()) return false;
  const auto& path = root.get_ref<const std::string&>();
  return path.starts_with('/') && path.find('\0') == std::string::npos && files::is_dir(path);
}

std::string project_root(const Request& req) {
  const Json root = field_or(req, "root", "");
  if (!usable_root(root)) {
    throw ValueError("\"root\" must be the absolute path of an existing directory");
  }
  return root.get<std::string>();
}

}  // namespace talvoreen::daemon
