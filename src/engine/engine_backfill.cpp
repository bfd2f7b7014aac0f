// Backfill: the import of past agent sessions, chunk by chunk with checkpoints, and the queue and
// single worker thread that run the imports one after the other.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "engine/daemon_constants.hpp"
#include "engine/daemon_settings.hpp"
#include "engine/memory_engine.hpp"
#include "history/history_import.hpp"
#include "journal/event_journal.hpp"
#include "store/fact_vault.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

// Walks a past session's transcript from its last checkpoint, turns the messages into facts chunk
// by chunk, and runs such walks from a queue. backfill_enqueue adds a job and starts the worker if
// none is alive; the worker takes jobs in order, and _backfill_run_job calls backfill_session,
// retrying after failures. Progress flows back through a callback into _backfill_state, which the
// queue, the status and pause requests share under _backfill_mutex. Resuming rests on the sessions
// ledger: a checkpoint is appended after a chunk's facts are stored, so a failed chunk is read
// again.
constexpr int64_t kChunkChars = 3 * EXTRACT_WINDOW_CHARS;
constexpr int64_t kMessageOverhead = 12;
constexpr double kQuietSleepCap = 10.0;
constexpr int64_t kRatioMinBytes = 200000;
constexpr int kMaxAttempts = 5;
constexpr double kRateMinJobSec = 60.0;
constexpr double kRateMinElapsed = 20.0;

// The state of one walk, shared by its chunk flushes.
struct Walk {
  std::string mem_dir;
  std::string path_stored;
  std::string session_id;
  std::string root;
  std::string gist_ws;
  std::optional<std::string> src_model;
  // Byte offset where live capture took over; unset when the walk may run to the end of the file.
  std::optional<int64_t> live_from;
  int64_t total = 0;
  std::vector<std::string> buf;
  int64_t chunk_count = 0;
  // Kept across chunks, so a chunk whose messages carry no timestamp is dated by the last one seen
  // earlier in the walk.
  std::string last_ts;
  // End of the last message taken into the buffer, which is what a checkpoint in mid-walk records
  // as covered.
  int64_t end_byte = 0;
  // Bytes of text sent to extraction over all walks of the session, since it starts from the
  // ledger's figure.
  int64_t text_acc = 0;
  int64_t added = 0;
  int64_t superseded = 0;
};

Json checkpoint(const Walk& w, int64_t covered) {
  Json rec{{"session", w.session_id}, {"path", w.path_stored}, {"covered_bytes", covered},
           {"total_bytes", w.total},  {"text_bytes", w.text_acc}, {"at", scoring::_now_iso()},
           {"src", "backfill"}};
  // Carried from record to record, because the next walk reads the boundary from the session's
  // latest ledger entry.
  if (w.live_from) rec["live_from"] = *w.live_from;
  return rec;
}

Json backfill_provenance(const Walk& w) {
  Json prov{{"source", "backfill"}, {"session", w.session_id},
            {"curator", std::string(LOCAL_EXTRACTOR)}};
  if (w.src_model && !w.src_model->empty()) prov["model"] = *w.src_model;
  return prov;
}

Json walk_result(int64_t covered, const Walk& w, bool paused) {
  Json out{{"ok", true}};
  if (paused) out["paused"] = true;
  out["covered_bytes"] = covered;
  out["total_bytes"] = w.total;
  out["added"] = w.added;
  out["superseded"] = w.superseded;
  return out;
}

// The live-capture boundary the walk leaves to live capture, when it is still in force.
std::optional<int64_t> live_boundary(const Json& prev, bool ignore_live) {
  if (ignore_live) return std::nullopt;
  const Json& lf = json::get(prev, "live_from");
  if (lf.is_null()) return std::nullopt;
  // A boundary counts only while live capture is on and was recently active for this session.
  // Otherwise the walk covers the rest of the file itself.
  if (!_live_capture_on() || !_live_recent(Json(history_import::_live_time(prev)))) {
    return std::nullopt;
  }
  const auto n = json::to_int(lf);
  if (!n) throw ValueError("sessions ledger: \"live_from\" is not a whole number");
  return *n;
}

// Sets the power kind for the span of a walk, back to "memory" however the walk ends.
class PowerKindScope {
 public:
  explicit PowerKindScope(std::atomic<PowerKind>& kind) : kind_(kind) {
    kind_ = PowerKind::backfill;
  }
  ~PowerKindScope() { kind_ = PowerKind::memory; }
  // A copy would set the kind back to "memory" when it was destroyed, in the middle of the walk.
  PowerKindScope(const PowerKindScope&) = delete;
  PowerKindScope& operator=(const PowerKindScope&) = delete;

 private:
  std::atomic<PowerKind>& kind_;
};

// The first 8 characters of a session id. An id taken from a file name may hold bytes that are no
// UTF-8; they read as U+FFFD, so the workspace it names can be stored.
std::string short_sid(const std::string& sid) { return text::head(text::decode_lossy(sid), 8); }

}  // namespace

Json MemoryEngine::backfill_session(const std::string& ws, const std::string& root,
                                    const std::string& path, const std::string& session_id,
                                    const BackfillProgress& progress_cb, bool ignore_live) {
  Walk w;
  w.mem_dir = fact_vault::scope_dir(root, ws, "channel");
  const auto roots = event_journal::norm_roots(event_journal::root_for_mem_dir(w.mem_dir));
  w.path_stored = event_journal::norm_text(event_journal::norm_path(path, roots), roots);
  w.session_id = session_id;
  w.root = root;

  const Json ledger = history_import::_read_sessions_ledger(w.mem_dir);
  const Json prev = ledger.contains(session_id) ? ledger[session_id] : Json::object();
  const int64_t start = history_import::_ledger_int(prev, "covered_bytes");
  const auto ident = files::ident(path);
  if (!ident) throw std::system_error(ENOENT, std::generic_category(), path);
  w.total = ident->size;
  if (progress_cb) progress_cb(start, w.total, std::nullopt);

  // The whole file goes to the event journal before the early return below, so the events are
  // taken in even when no bytes are left to extract. Codex transcripts skip this step.
  if (!history_import::_is_codex_transcript(path)) event_journal::ingest_file(w.mem_dir, path);
  w.live_from = live_boundary(prev, ignore_live);
  // With a size of 1000 and a boundary at 800 the walk ends at 800; a ledger that already covers
  // 800 returns at once.
  const int64_t walk_end = w.live_from ? std::min(w.total, *w.live_from) : w.total;
  if (start >= walk_end) return walk_result(start, w, false);

  const int64_t text_before = history_import::_ledger_int(prev, "text_bytes");
  w.end_byte = start;
  w.text_acc = text_before;
  // Facts go into a workspace of the session's own, such as "s_1a2b3c4d" for an id beginning with
  // 1a2b3c4d, while the ledger stays in the directory of the given workspace.
  w.gist_ws = "s_" + short_sid(session_id);
  w.src_model = history_import::_model_from_file(path);

  // Extracts, stores and checkpoints the buffered messages.
  const auto flush = [&] {
    if (w.buf.empty()) return;
    const std::string chunk = text::join(w.buf, "\n");
    w.text_acc += static_cast<int64_t>(chunk.size());
    w.buf.clear();
    w.chunk_count = 0;
    const auto when = history_import::_parse_iso_dt(Json(w.last_ts));
    Extraction ex = _extract_transcript(chunk, when);
    // Throwing here, before anything of the chunk is stored or checkpointed, makes the next walk
    // start again at the last checkpoint. The counters already changed belong to this Walk and are
    // dropped with it.
    if (ex.failed != 0) {
      throw std::runtime_error(
          fmt::format("extraction failed for {} window(s) — will resume", ex.failed));
    }
    // Set before extract runs, which keeps the keys a candidate already has and so leaves the
    // source as "backfill".
    for (Json& c : ex.candidates) c["provenance"] = backfill_provenance(w);
    // Handing over ready candidates and no transcript makes extract skip its own extraction and
    // the journal, leaving reconciling and storing.
    TurnInput turn;
    turn.candidates = std::move(ex.candidates);
    turn.now = when;
    const Json stats = extract(w.gist_ws, root, turn).stats;
    w.added += json::to_int(json::get(stats, "added")).value_or(0);
    w.superseded += json::to_int(json::get(stats, "superseded")).value_or(0);
    // The checkpoint comes after the facts are stored: an interruption between the two repeats the
    // chunk instead of losing it.
    history_import::_ledger_append(w.mem_dir, checkpoint(w, w.end_byte));
    if (progress_cb) progress_cb(w.end_byte, w.total, w.text_acc);
  };

  int64_t covered = walk_end;
  {
    PowerKindScope power(_extract_power_kind);
    auto reader = history_import::_iter_session_messages(path, start);
    bool at_boundary = false;
    while (auto msg = reader.next()) {
      // With a boundary at 800, a message ending at 780 is taken, while one ending at 850 stops
      // the walk and is left out.
      if (msg->end > walk_end) {
        at_boundary = true;
        break;
      }
      // Asked before the message enters the buffer, so what is already buffered is still stored
      // and the checkpoint ends exactly at the last message taken.
      if (_backfill_stop_sid() == session_id) {
        flush();
        return walk_result(w.end_byte, w, true);
      }
      w.buf.push_back(msg->role + ": " + msg->text);
      // Counts characters, not bytes: a text of 100 characters adds 112. As the limit is tested
      // after adding, a chunk can exceed it by part of its last message, and a message is not
      // split here.
      w.chunk_count += static_cast<int64_t>(text::length(msg->text)) + kMessageOverhead;
      if (!msg->timestamp.empty()) w.last_ts = msg->timestamp;
      w.end_byte = msg->end;
      if (w.chunk_count >= kChunkChars) {
        const double t0 = _now();
        flush();
        // In quiet mode the walk rests as long as the flush took, up to the cap: 3 seconds of work
        // bring a 3 second pause, 40 seconds bring 10.
        if (_power_level("backfill") == "quiet") _pause(std::min(kQuietSleepCap, _now() - t0));
      }
    }
    // Past the last message, only whole lines count as covered: a line still being written is
    // read again by the next walk once it is complete.
    if (!at_boundary) covered = std::min(walk_end, std::max(w.end_byte, reader.resume_offset()));
    // Moved before the last flush so that its checkpoint also covers trailing lines that gave no
    // message.
    w.end_byte = covered;
    flush();
  }

  // Needed even after the flush, which writes nothing when the buffer is empty; without it those
  // bytes would be walked again.
  history_import::_ledger_append(w.mem_dir, checkpoint(w, covered));
  // Short walks would give a poor estimate. For example, 50000 bytes of text from 250000 covered
  // bytes save a ratio of 0.2.
  if (covered - start > kRatioMinBytes) {
    history_import::_save_text_ratio(static_cast<double>(w.text_acc - text_before) /
                                     static_cast<double>(covered - start));
  }
  return walk_result(covered, w, false);
}

std::optional<std::string> MemoryEngine::_backfill_stop_sid() {
  std::lock_guard lock(_backfill_mutex);
  const Json& s = _backfill_state["stop_sid"];
  if (!s.is_string()) return std::nullopt;
  return s.get<std::string>();
}

void MemoryEngine::_pause(double seconds) {
  if (seconds > 0) seams_.sleep(seconds);
}

Json MemoryEngine::backfill_enqueue(const std::string& ws, const std::string& root,
                                    const std::string& path, const std::string& session_id,
                                    bool force) {
  {
    std::lock_guard lock(_backfill_mutex);
    Json& queue = _backfill_state["queue"];
    const bool waiting = std::any_of(queue.begin(), queue.end(),
                                     [&](const Json& job) { return job[3] == session_id; });
    // A session that is running or waiting is not queued twice; the job already there keeps its
    // own path and force flag.
    if (_backfill_state["running"] != Json(session_id) && !waiting) {
      queue.push_back(Json::array({ws, root, path, session_id, force}));
    }
    if (!_backfill_worker_alive) {
      std::thread([this] { _backfill_worker(); }).detach();
      // Set after the thread has started, so a failed start leaves the flag false and a later
      // enqueue can try again. The new worker waits for the mutex until this block ends.
      _backfill_worker_alive = true;
    }
  }
  // Called outside the block because backfill_status locks the same mutex itself.
  return backfill_status();
}

Json MemoryEngine::backfill_status() {
  std::lock_guard lock(_backfill_mutex);
  Json out = _backfill_state;
  Json sids = Json::array();
  for (const Json& job : _backfill_state["queue"]) sids.push_back(job[3]);
  out["queue"] = std::move(sids);
  const double rate = _backfill_rate.load();
  // The rate measured by this process wins; until there is one, the saved rate is reported.
  out["rate_bps"] = rate != 0.0 ? rate : history_import::_load_backfill_rate();
  out["text_ratio"] = history_import::_load_text_ratio();
  return out;
}

Json MemoryEngine::backfill_pause(const std::string& session_id) {
  {
    std::lock_guard lock(_backfill_mutex);
    // A running walk is only asked to stop and notices at its next message, whereas waiting jobs
    // are dropped from the queue right away.
    if (_backfill_state["running"] == Json(session_id)) _backfill_state["stop_sid"] = session_id;
    Json kept = Json::array();
    for (const Json& job : _backfill_state["queue"]) {
      if (job[3] != Json(session_id)) kept.push_back(job);
    }
    _backfill_state["queue"] = std::move(kept);
  }
  return backfill_status();
}

bool MemoryEngine::backfill_busy() {
  std::lock_guard lock(_backfill_mutex);
  return _backfill_worker_alive;
}

void MemoryEngine::_backfill_worker() {
  for (;;) {
    Json job;
    {
      std::lock_guard lock(_backfill_mutex);
      Json& queue = _backfill_state["queue"];
      if (queue.empty()) {
        _backfill_state["running"] = nullptr;
        _backfill_state["pct"] = 0;
        _backfill_worker_alive = false;  // from here on an enqueue starts a new worker
        return;
      }
      job = queue[0];
      queue.erase(queue.begin());
      _backfill_state["running"] = job[3];
      _backfill_state["pct"] = 0;
      _backfill_state["error"] = nullptr;
      // Clears a stop left from an earlier job, which would otherwise end this one if it is the
      // same session queued again.
      _backfill_state["stop_sid"] = nullptr;
    }
    _backfill_run_job(job);
  }
}

void MemoryEngine::_backfill_run_job(const Json& job) {
  const std::string ws = job[0].get<std::string>(), root = job[1].get<std::string>();
  const std::string path = job[2].get<std::string>(), sid = job[3].get<std::string>();
  const bool force = job[4].get<bool>();
  const double job_t0 = _now();
  std::optional<int64_t> start_bytes, start_text;

  const BackfillProgress cb = [&](int64_t done, int64_t total, std::optional<int64_t> text_done) {
    // The first report sets the byte baseline, and it outlives retries, as does job_t0. The text
    // baseline comes from the first flushed chunk, so text rates count from the second one on.
    if (!start_bytes) start_bytes = done;
    if (text_done && !start_text) start_text = text_done;
    const double el = _now() - job_t0;
    std::lock_guard lock(_backfill_mutex);
    Json& b = _backfill_state;
    // The lower limit of 1 avoids a division by zero for an empty file.
    b["pct"] = static_cast<int64_t>(100.0 * static_cast<double>(done) /
                                    static_cast<double>(total > 1 ? total : 1));
    b["covered_bytes"] = done;
    b["total_bytes"] = total;
    b["elapsed_s"] = static_cast<int64_t>(el);
    b["walked_bytes"] = done - *start_bytes;
    if (text_done && start_text) b["text_walked"] = *text_done - *start_text;
    if (el > kRateMinElapsed && done > *start_bytes) {
      // From a start at 1000, reaching 5000 after 40 seconds gives 100 bytes per second.
      _backfill_rate = static_cast<double>(done - *start_bytes) / el;
    }
    if (el > kRateMinElapsed && text_done && start_text && *text_done > *start_text) {
      b["text_rate_bps"] = static_cast<double>(*text_done - *start_text) / el;
    }
  };

  for (int attempts = 1;; ++attempts) {
    try {
      // Each attempt reads the ledger afresh and resumes at the last checkpoint. A paused walk
      // returns normally and so ends the job like a finished one.
      backfill_session(ws, root, path, sid, cb, force);
      const double rate = _backfill_rate.load();
      if (rate != 0.0 && _now() - job_t0 > kRateMinJobSec) {
        history_import::_save_backfill_rate(rate);
      }
      std::lock_guard lock(_backfill_mutex);
      _backfill_state["error"] = nullptr;
      return;
    } catch (const std::exception& e) {
      bool stop = false;
      {
        std::lock_guard lock(_backfill_mutex);
        // A walk that fails after a pause was requested is not tried again.
        stop = _backfill_state["stop_sid"] == Json(sid);
        const bool last = stop || attempts >= kMaxAttempts;
        _backfill_state["error"] =
            short_sid(sid) + ": " + e.what() + (last ? "" : " — retrying");
      }
      if (stop || attempts >= kMaxAttempts) return;
      // Waits of 10, 20, 30 and 40 seconds follow the first four failures; the fifth ends the job
      // with its error kept for the status.
      _pause(std::min(10.0 * attempts, 60.0));
    }
  }
}

}  // namespace talvoreen::daemon
