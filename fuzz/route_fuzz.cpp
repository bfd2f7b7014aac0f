// Fuzz target over the daemon's request dispatcher. The input is a request line, decoded as a
// connection decodes it and dispatched by `route` against a project whose stored files hold the
// extreme values that a cloned repository could ship. Every request must end in a reply map or an
// exception (the error reply), every reply must encode as a line, and nothing may crash, overflow
// or run away. The engine has an in-process embedder and reranker and starts no model server.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "engine/memory_engine.hpp"
#include "history/history_import.hpp"
#include "platform/session_dirs.hpp"
#include "server/daemon_route.hpp"
#include "server/daemon_server.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon::fuzz {
namespace {

// The stored state is written afresh this often, so what requests append never piles up.
constexpr size_t kRunsPerReset = 256;
constexpr size_t kVectorDim = 16;

// Memory entries and operation lines, ordinary ones and numbers out of range.
const char* const kMemory =
    R"({"id": "a1b2c3d4e5f6", "text": "The API server listens on port 8123", "type": "semantic", "created_at": "2026-01-01T00:00:00+00:00", "valid_from": "2026-01-01T00:00:00+00:00", "salience": 0.7, "use_count": 3, "subject": "api port", "tags": ["api"], "files": ["src/app.py"], "polarity": "prefer"}
{"id": "b2c3d4e5f6a1", "text": "Builds run with ninja -j3 in build/", "type": "procedural", "created_at": "2026-02-01T00:00:00+00:00", "use_count": 9223372036854775807, "salience": 1e308, "pinned": true, "command": "ninja -C build -j3", "detail": "never -j8"}
{"id": "c3d4e5f6a1b2", "text": "caf\u00e9 \u00e9t\u00e9 na\u00efve r\u00e9sum\u00e9: the tests live in tests/", "type": "episodic", "created_at": "\u00e9\u00e9\u00e9\u00e9\u00e9-01-01", "use_count": -9223372036854775808, "salience": -1e308}
{"id": "d4e5f6a1b2c3", "text": "the old port was 8000", "subject": "api port", "valid_to": "2026-01-01T00:00:00+00:00", "superseded_by": "a1b2c3d4e5f6", "use_count": 18446744073709551615, "created_at": "2025-12-01T00:00:00+00:00"}
{"id": "e5f6a1b2c3d4", "text": "x", "valid_from": "9999-12-31T23:59:59+00:00", "last_used": "0001-01-01T00:00:00+00:00", "use_count": 1e308, "salience": 5e-324}
{"pin": "b2c3d4e5f6a1", "at": "2026-02-02T00:00:00+00:00"}
{"set_salience": "a1b2c3d4e5f6", "salience": 1e308, "at": "2026-02-03T00:00:00+00:00"}
{"use": "c3d4e5f6a1b2", "at": "2026-02-04T00:00:00+00:00"}
{"feedback": "a1b2c3d4e5f6", "verdict": "helpful", "at": "2026-02-05T00:00:00+00:00"}
)";

// The same with fields of the wrong type and lines that are no entry, in a second project.
const char* const kMemoryOddTypes =
    R"({"id": "a1b2c3d4e5f6", "text": "The API server listens on port 8123", "salience": "high", "subject": 5, "tags": "x", "created_at": 5}
{"id": 7, "text": "avoid running the suite twice", "polarity": "avoid", "use_count": "12", "valid_from": null, "files": [1, null, "../../etc/passwd"]}
{"id": "e5f6a1b2c3d4", "text": ["x"], "type": ["semantic"], "scope": 3, "last_used": -1e308}
{"flag": "a1b2c3d4e5f6", "at": 9223372036854775807}
{"invalidate": 7, "at": null}
not json at all
[1, 2, 3]
)";

const char* const kUses =
    R"({"use": "a1b2c3d4e5f6", "at": "2026-01-02T00:00:00+00:00"}
{"use": "b2c3d4e5f6a1", "at": "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}
{"use": 7, "at": 1}
)";

const char* const kUsesRollup =
    R"({"days": {"2026-01-01": 9223372036854775807, "2026-01-02": -5, "2026-01-03": "9", "2026-01-04": 1e300}, "at": "2026-01-05T00:00:00+00:00"}
{"days": {"2026-01-01": 9223372036854775807}, "at": "2026-01-06T00:00:00+00:00"}
)";

const char* const kAssoc =
    R"({"co": ["a1b2c3d4e5f6", "b2c3d4e5f6a1", 7], "at": "2026-01-01T00:00:00+00:00"}
{"co": ["a1b2c3d4e5f6", "c3d4e5f6a1b2"], "at": 5}
)";

// Journal events: ordinary steps, and stored steps at and beyond the ends of the integer range.
const char* const kLedger =
    R"({"ev": "file_create", "at": "2026-01-01T10:01:00", "tool": "Write", "ok": true, "tid": "t1", "path": "src/app.py", "new": "a = 1\nb = 2\n"}
{"ev": "file_edit", "at": "2026-01-01T10:02:00", "tool": "Edit", "ok": true, "tid": "t2", "path": "src/app.py", "old": "b = 2", "new": "b = 3"}
{"ev": "test_run", "at": "2026-01-01T10:03:00", "tool": "Bash", "ok": false, "tid": "t3", "cmd": "pytest tests/test_app.py", "obs": "1 failed"}
{"ev": "file_edit", "at": "2026-01-01T10:04:00", "tool": "Edit", "ok": true, "tid": "t4", "path": "src/app.py", "old": "b = 3", "new": "b = 2"}
{"ev": "test_run", "at": "2026-01-01T10:05:00", "tool": "Bash", "ok": true, "tid": "t5", "cmd": "pytest tests/test_app.py", "result": "1 passed"}
{"ev": "command", "at": "2026-01-01T10:06:00", "tool": "Bash", "ok": true, "tid": "t6", "cmd": "echo caf\u00e9 step 9223372036854775807"}
{"ev": "command", "at": "2026-01-01T10:07:00", "tool": "Bash", "ok": false, "tid": "big", "cmd": "pytest -q", "step": 9223372036854775807}
{"ev": "file_edit", "at": "2026-01-01T10:08:00", "tool": "Edit", "ok": true, "tid": "small", "path": "src/app.py", "old": "a = 1", "new": "a = 9", "step": -9223372036854775808}
{"ev": "test_run", "at": "2026-01-01T10:09:00", "tool": "Bash", "ok": true, "tid": "huge", "cmd": "pytest -q", "step": 18446744073709551615}
{"ev": "command", "at": "2026-01-01T10:10:00", "tool": "Bash", "ok": null, "tid": "odd", "cmd": "ls", "step": "7"}
{"ev": "command", "at": "", "tool": "Bash", "ok": true, "tid": 5, "cmd": "true", "step": 1.5}
)";

// Session ledger records with offsets at the ends of the integer range.
std::string sessions_ledger(const std::string& transcript) {
  const Json recs = Json::array(
      {{{"session", "s1"}, {"path", transcript}, {"covered_bytes", INT64_MAX},
        {"live_from", INT64_MIN}, {"live_end", INT64_MAX}, {"total_bytes", 5},
        {"at", "2026-01-01T00:00:00+00:00"}, {"src", "live"}},
       {{"session", "s2"}, {"path", 5}, {"covered_bytes", -1e300}, {"live_from", "x"},
        {"text_bytes", 18446744073709551615ULL}, {"at", 9}}});
  std::string out;
  for (const Json& r : recs) out += json::render_line(r);
  return out;
}

// Vectors from the bytes of the text: the same text always gets the same vector.
std::optional<std::vector<model_runtime::Embedding>> embed(const std::vector<std::string>& texts) {
  std::vector<model_runtime::Embedding> out;
  for (const std::string& t : texts) {
    const std::string hash = digest::sha256_hex(t);
    model_runtime::Embedding v(kVectorDim);
    for (size_t i = 0; i < kVectorDim; ++i) v[i] = static_cast<double>(hash[i] % 7) - 3.0;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<double> rerank(const std::vector<model_runtime::RerankPair>& pairs) {
  std::vector<double> out;
  for (const auto& [q, d] : pairs) out.push_back(static_cast<double>((q.size() + d.size()) % 10) / 10.0);
  return out;
}

EngineSeams no_model_servers() {
  EngineSeams s;
  s.sleep = [](double) {};
  s.spawn = [](const std::string&, const std::string&, const std::vector<std::string>&) {
    return model_runtime::SpawnOutcome{};
  };
  return s;
}

void write(const std::string& path, const std::string& bytes) {
  files::make_dirs(files::dirname(path));
  if (!files::write_whole(path, bytes)) {
    std::fprintf(stderr, "route fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
}

// The sandbox folder, for the exit handler.
std::string& sandbox_dir() {
  static std::string* dir = new std::string();
  return *dir;
}

class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/route-fuzz.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    sandbox_dir() = dir_;
    // Gone at a normal exit; a crash leaves it, with the state the input met.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(sandbox_dir(), ec);
    });
    home_ = dir_ + "/home";
    project_ = dir_ + "/proj";
    odd_project_ = dir_ + "/odd";
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TALVOREEN_DATA_DIR", (dir_ + "/data").c_str(), 1);
    for (const char* name : {"TALVOREEN_LLM_BIN", "TALVOREEN_LLM_URL", "TALVOREEN_MEMORY_DISABLED",
                             "TALVOREEN_EMBED_GGUF", "TALVOREEN_RERANK_GGUF",
                             "TALVOREEN_EXTRACTOR_GGUF", "TALVOREEN_READER_GGUF"}) {
      ::unsetenv(name);
    }
    session_dirs::reload_load_time_values();
    files::make_dirs(dir_ + "/cwd");
    if (::chdir((dir_ + "/cwd").c_str()) != 0) std::abort();
    reset();
    // Lives as long as the process, as the daemon's engine does.
    engine_ = new MemoryEngine(std::nullopt, no_model_servers());
    engine_->_embedder.store(std::make_shared<const Embedder>(embed));
    engine_->_reranker.store(std::make_shared<const Reranker>(rerank));
  }

  // Writes the stored state afresh every kRunsPerReset runs.
  void next_run() {
    if (++runs_ % kRunsPerReset == 0) reset();
  }

  // A text root names one of the sandbox projects whatever it says (by the parity of its length),
  // so no request writes outside the sandbox; an empty one stays (the working folder, inside the
  // sandbox too).
  void confine(Json& body) const {
    if (!body.is_object()) return;
    const auto root = body.find("root");
    if (root == body.end() || !root->is_string()) return;
    const size_t length = root->get_ref<const std::string&>().size();
    if (length > 0) *root = length % 2 == 1 ? project_ : odd_project_;
  }

  MemoryEngine& engine() { return *engine_; }

 private:
  void reset() {
    std::error_code ec;
    std::filesystem::remove_all(dir_ + "/cwd/.talvoreen", ec);
    std::filesystem::remove_all(dir_ + "/data", ec);
    const std::string transcript = home_ + "/.claude/projects/p/s1.jsonl";
    write(transcript,
          R"({"type":"user","message":{"role":"user","content":"Where does the cache live?"},"timestamp":"2026-01-01T10:00:00.000Z"})"
          "\n");
    write_project(project_, kMemory, transcript);
    write_project(odd_project_, kMemoryOddTypes, transcript);
  }

  static void write_project(const std::string& root, const char* memory,
                            const std::string& transcript) {
    const std::string mem = fact_vault::project_memory_dir(root);
    std::error_code ec;
    std::filesystem::remove_all(mem, ec);
    const std::string log = fact_vault::jsonl_path(mem);
    write(log, memory);
    write(fact_vault::uses_path(log), kUses);
    write(fact_vault::uses_rollup_path(log), kUsesRollup);
    write(fact_vault::assoc_path(mem), kAssoc);
    write(mem + "/ledger.jsonl", kLedger);
    write(history_import::_sessions_ledger_path(mem), sessions_ledger(transcript));
  }

  std::string dir_, home_, project_, odd_project_;
  MemoryEngine* engine_ = nullptr;
  size_t runs_ = 0;
};

Sandbox& sandbox() {
  static Sandbox* box = new Sandbox();
  return *box;
}

bool is_ask(const Json& body) {
  const Json& op = json::get(body, "op");
  return op.is_string() && op.get_ref<const std::string&>() == "ask";
}

}  // namespace
}  // namespace talvoreen::daemon::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvoreen;
  using namespace talvoreen::daemon;
  fuzz::Sandbox& box = fuzz::sandbox();
  box.next_run();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Json reply;
  try {
    Request req{_decode_request(bytes, size >= kMaxRequestBytes), nullptr};
    box.confine(req.body);
    if (fuzz::is_ask(req.body)) req.cancel = std::make_shared<CancelEvent>(false);
    reply = route(box.engine(), req);
  } catch (const std::exception& e) {
    reply = Json{{"error", e.what()}};
  }
  const std::string line = _reply_line(reply);
  if (line.empty() || line.back() != '\n' || !json::parse(line)) {
    std::fprintf(stderr, "route fuzz: a reply that is no JSON line: %s\n", line.c_str());
    std::abort();
  }
  return 0;
}
