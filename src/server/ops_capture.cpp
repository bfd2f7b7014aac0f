#include "server/ops_capture.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "engine/daemon_settings.hpp"
#include "server/ops_fields.hpp"
#include "history/history_import.hpp"
#include "store/fact_vault.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

// The turn's text: null counts as none sent; any other value must be text.
std::string turn_text(const Request& req) {
  return optional_field(req, "transcript").value_or("");
}

// The text of a value ("" for a false one: absent, null, empty, 0, false).
std::string text_of_truthy(const Json& v) {
  if (!json::is_set(v)) return "";
  return v.is_string() ? v.get<std::string>() : json::to_text(v);
}

MemoryEngine::TurnInput turn_of(const Request& req) {
  MemoryEngine::TurnInput in;
  in.transcript = turn_text(req);
  const Json cands = field_or(req, "candidates", nullptr);
  if (cands.is_array()) {
    in.candidates = std::vector<Json>(cands.begin(), cands.end());
  } else if (!cands.is_null()) {
    throw TypeError("\"candidates\" must be a list");
  }
  const Json goal = field_or(req, "goal", nullptr);
  if (goal.is_string()) {
    in.goal = goal.get<std::string>();
  } else if (!goal.is_null()) {
    throw TypeError("\"goal\" must be a text");
  }
  in.source_ref = field_or(req, "source_ref", nullptr);
  return in;
}

// Appends the session's live record after a captured turn; a file-system failure (the
// transcript gone, the ledger unreadable or unwritable) abandons it quietly.
void record_live_turn(const std::string& mem_dir, const std::string& transcript_path,
                      int64_t turn_bytes) {
  try {
    const auto ident = files::ident(transcript_path);
    if (!ident) return;
    const std::string sid = history_import::_live_session_id(transcript_path);
    const Json ledger = history_import::_read_sessions_ledger(mem_dir);
    const Json prev = ledger.contains(sid) ? ledger[sid] : Json::object();
    const bool recent = _live_recent(Json(history_import::_live_time(prev)));
    history_import::_ledger_append(
        mem_dir, history_import::_live_record(prev, sid, transcript_path, ident->size, turn_bytes,
                                              recent, scoring::_now_iso()));
  } catch (const std::system_error&) {
  }
}

// Empties the ledger when the memory log, read successfully, holds no current entry; true then.
// The check and the truncation hold the memory, so no entry lands in between; a memory that
// cannot be held now is left as it is, and a log that cannot be read throws and leaves the ledger
// alone.
bool empty_ledger_if_no_memory(const std::string& mem_dir) {
  std::optional<fact_vault::WriteHold> hold;
  try {
    hold.emplace(fact_vault::WriteHold::take(mem_dir));
  } catch (const WriteError&) {
    return false;
  }
  const auto entries = fact_vault::load_entries(fact_vault::jsonl_path(mem_dir));
  if (!fact_vault::current_entries(*entries).empty()) return false;
  if (auto file = files::LockedFile::open_confined(history_import::_sessions_ledger_path(mem_dir), false)) {
    while (::ftruncate(file->fd(), 0) != 0 && errno == EINTR) {
    }
  }
  return true;
}

std::optional<int64_t> file_size(const Json& path) {
  if (!path.is_string()) return std::nullopt;
  const auto ident = files::ident(path.get<std::string>());
  if (!ident) return std::nullopt;
  return ident->size;
}

// The real path (links resolved, absolute, "." and ".." removed) of a path that may not exist.
std::string real_path(const std::string& p) {
  std::error_code ec;
  const auto abs = std::filesystem::absolute(p, ec);
  if (ec) return p;
  const auto real = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal().string() : real.string();
}

// The transcript a backfill may read: inside the agent hosts' transcript folders, a ".jsonl"
// name, a regular file (a FIFO there would hold the one backfill worker). Empty when it is none
// of those.
std::string allowed_transcript(const std::string& requested) {
  if (requested.empty()) return "";
  const std::string path = real_path(requested);
  const std::string home = files::home_dir();
  bool inside = false;
  for (const char* sub : {"/.claude/projects", "/.codex/sessions"}) {
    inside = inside || path.starts_with(real_path(home + sub) + "/");
  }
  if (!inside || !path.ends_with(".jsonl") || !files::is_file(path)) return "";
  return path;
}

// Why the failed windows failed: no reply, or too large for the extractor even cut smaller.
std::string extraction_failure_cause(const MemoryEngine::Capture& cap) {
  const size_t too_large = cap.too_large_windows.size();
  if (too_large == 0) return "the extractor gave no reply";
  const std::string cause = "too large for the extractor even cut smaller";
  if (too_large == cap.failed_windows.size()) return cause;
  return fmt::format("window{} {} {}, the others got no reply", too_large == 1 ? "" : "s",
                     fmt::join(cap.too_large_windows, ", "), cause);
}

// The stats of a capture as its reply gives them: the ids the engine keeps for itself left out.
Json client_stats(Json stats) {
  if (stats.is_object()) stats.erase("_new_ids");
  return stats;
}

// A turn whose extraction left windows without a reply is no success, whatever was stored from
// the others: an error naming those windows and why, with the stats beside it.
Json failed_extraction(const MemoryEngine::Capture& cap) {
  const std::string error =
      cap.no_extractor
          ? "no extractor is set up, so nothing was extracted from the turn: set TALVOREEN_LLM_URL, or "
            "TALVOREEN_LLM_BIN with TALVOREEN_EXTRACTOR_GGUF; the turn stays backfillable"
          : fmt::format("extraction failed for {} of {} windows ({}): {}", cap.failed, cap.windows,
                        fmt::join(cap.failed_windows, ", "), extraction_failure_cause(cap));
  Json reply{{"error", error}, {"failed_windows", cap.failed_windows}};
  if (!cap.too_large_windows.empty()) reply["too_large_windows"] = cap.too_large_windows;
  reply["windows"] = cap.windows;
  reply["stats"] = client_stats(cap.stats);
  return reply;
}

Json capture_unavailable(const std::string& reason) {
  return Json{{"error", "capture-unavailable"}, {"reason", reason}};
}

}  // namespace

Json op_extract(MemoryEngine& engine, const Request& req) {
  const std::string ws = text_field(req, "ws");
  const std::string root = project_root(req);
  MemoryEngine::TurnInput in = turn_of(req);
  const MemoryEngine::Capture cap = engine.extract(ws, root, in);

  const Json transcript_path = field_or(req, "transcript_path", nullptr);
  if (json::is_set(transcript_path)) {
    if (cap.failed != 0) {
      if (engine._live_not_covered_said.due()) log_raw(kLiveNotCoveredNote);
    } else if (transcript_path.is_string()) {
      record_live_turn(fact_vault::scope_dir(root, ws, "channel"),
                       transcript_path.get<std::string>(),
                       static_cast<int64_t>(in.transcript.size()));
    }
  }
  if (cap.failed != 0) return failed_extraction(cap);
  return Json{{"ok", true}, {"stats", client_stats(cap.stats)}};
}

Json op_sessions(MemoryEngine& engine, const Request& req) {
  const std::string mem_dir =
      fact_vault::scope_dir(project_root(req), text_field(req, "ws"), "channel");
  const Json ledger = history_import::_read_sessions_ledger(mem_dir);
  Json sessions = Json::object();
  const bool live_on = _live_capture_on();
  for (const auto& [sid, rec] : ledger.items()) {
    const bool recent = live_on && _live_recent(Json(history_import::_live_time(rec)));
    sessions[sid] = history_import::_reported_state(rec, file_size(json::get(rec, "path")),
                                                    live_on, recent);
  }
  if (!ledger.empty() && empty_ledger_if_no_memory(mem_dir)) sessions = Json::object();
  return Json{{"sessions", std::move(sessions)}, {"job", engine.backfill_status()}};
}

Json op_backfill(MemoryEngine& engine, const Request& req) {
  const std::string path = allowed_transcript(text_of_truthy(field_or(req, "path", nullptr)));
  if (path.empty()) return Json{{"error", "invalid transcript path"}};

  if (!engine._extractor_set_up()) return capture_unavailable("the capture model isn't installed");
  const std::string gguf = env::value("TALVOREEN_EXTRACTOR_GGUF").value_or("");
  // A gate that cannot be asked (no model file, for one) lets the request go on.
  const MemoryEngine::GateVerdict verdict = engine._gate_verdict("extractor", gguf);
  if (!verdict.allowed) return capture_unavailable(verdict.reason);

  std::string sid = text_of_truthy(field_or(req, "session", nullptr));
  if (sid.empty()) sid = history_import::_live_session_id(path);
  const Json job = engine.backfill_enqueue(text_field(req, "ws"), project_root(req), path, sid,
                                           json::is_set(field_or(req, "force", nullptr)));
  return Json{{"ok", true}, {"job", job}};
}

Json op_backfill_pause(MemoryEngine& engine, const Request& req) {
  const Json job = engine.backfill_pause(text_of_truthy(field_or(req, "session", nullptr)));
  return Json{{"ok", true}, {"job", job}};
}

}  // namespace talvoreen::daemon
