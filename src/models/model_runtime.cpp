#include "models/model_runtime.hpp"

#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/http.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/job_control.hpp"

namespace talvoreen::model_runtime {
namespace {

using Clock = std::chrono::steady_clock;
using Handle = SpawnedProcs::Handle;

constexpr const char* kLoopback = "127.0.0.1";
constexpr double kHealthTimeout = 1.0;
// After SIGKILL a process ends within moments; waiting this long for it keeps it from lingering
// as a zombie once its handle is dropped.
constexpr double kReapAfterKill = 1.0;

// A completion's limits: `timeout` for connecting and for each wait for data, and twice that for
// the whole call (the reply comes whole, so an honest server is silent until it is done).
http::Timeouts completion_limits(double timeout) {
  http::Timeouts t = http::Timeouts::each(timeout);
  t.total = timeout > 0.0 ? 2.0 * timeout : 0.0;
  return t;
}

http::Timeouts limits_of(const CallLimits& limits) {
  http::Timeouts t = http::Timeouts::each(limits.each);
  t.total = limits.total;
  return t;
}

// Short single texts gain nothing from more threads than this; they only add synchronisation.
constexpr int64_t kPromptPathThreads = 4;
constexpr int64_t kMaxThreads = 1024;

// What is kept of a server's standard error, and how much of it a failed start reports.
constexpr size_t kStderrTailBytes = 4096;
constexpr size_t kReportedLines = 3;
constexpr size_t kReportedLineChars = 240;
// A server that has just ended closes its standard error at once; its last words are waited for
// this long at most (a child of its own could hold the stream open), which a loaded machine needs.
constexpr double kLastWordsWait = 5.0;

Clock::time_point after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double seconds_until(Clock::time_point t) {
  return std::chrono::duration<double>(t - Clock::now()).count();
}

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Lets the system pick a free loopback port and hands it back; the socket is closed again in
// every case, so the port is free for the server to bind.
int reserve_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno("cannot open a probe socket");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw_errno("cannot bind a probe socket to 127.0.0.1");
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw_errno("cannot read the probe socket's port");
  return ntohs(addr.sin_port);
}

bool health_ok(const std::string& base) {
  const http::Timeouts limit{kHealthTimeout, kHealthTimeout, kHealthTimeout};
  return http::get(http::endpoint(base, "/health"), limit).ok;
}

std::string describe_end(const process::ExitStatus& status) {
  if (status.signal != 0) return fmt::format("ended by signal {}", status.signal);
  return fmt::format("exit status {}", status.code);
}

// The last few non-blank lines of a server's standard error, joined into one line.
std::string last_lines(const std::string& tail) {
  std::string_view kept = tail;
  // The tail was cut at its front: its first line is only a piece of one.
  if (tail.size() >= kStderrTailBytes) {
    const size_t nl = kept.find('\n');
    kept = nl == std::string_view::npos ? std::string_view{} : kept.substr(nl + 1);
  }
  std::vector<std::string> lines;
  for (const std::string& line : text::splitlines(text::decode_lossy(kept))) {
    std::string stripped = text::strip(line);
    if (!stripped.empty()) lines.push_back(text::head(stripped, kReportedLineChars));
  }
  if (lines.size() > kReportedLines) lines.erase(lines.begin(), lines.end() - kReportedLines);
  return text::join(lines, " | ");
}

// Why a start gave no server, with the server's last words; "" while the process is ending, when
// stopping servers is expected and no failure.
std::string failure_of(std::string what, const Handle& proc) {
  if (_SPAWNED_PROCS.closed()) return "";
  const std::string words = last_lines(proc->stderr_tail(kLastWordsWait));
  return words.empty() ? what : what + " \u2014 " + words;
}

// Waits for the server to answer its health endpoint; no server when it ends first or the
// deadline passes (it is then killed and reaped).
SpawnOutcome await_ready(const Handle& proc, const std::string& url, const SpawnTimings& timings) {
  const auto deadline = after(timings.ready_timeout);
  while (Clock::now() < deadline) {
    if (const auto ended = proc->poll()) return {std::nullopt, failure_of(describe_end(*ended), proc)};
    if (health_ok(url)) return {LlmServer{proc, url}, ""};
    // Sleeps the poll interval, waking early when the process ends.
    proc->wait_for(timings.poll_interval);
  }
  if (proc->kill()) proc->wait_for(kReapAfterKill);
  return {std::nullopt,
          failure_of(fmt::format("not ready within {:g} s", timings.ready_timeout), proc)};
}

// A reserved start, ended at the latest when the scope ends (without a process then).
class StartReservation {
 public:
  ~StartReservation() { end(nullptr); }
  // Registers the started process at once, before it is waited for.
  void end(Handle proc) {
    if (ended_) return;
    ended_ = true;
    _SPAWNED_PROCS.end_start(std::move(proc));
  }

 private:
  bool ended_ = false;
};

Clock::time_point clock_now(const StopTimings& timings) {
  return timings.now ? timings.now() : Clock::now();
}

// Asks each server to stop, gives them one grace together, then kills and reaps the rest.
void stop_servers(const std::vector<Handle>& procs, const StopTimings& timings) {
  for (const Handle& p : procs) {
    try {
      if (p->running()) p->terminate();
    } catch (...) {
    }
  }
  // One grace for all: a slow first server uses up the grace of those after it.
  const auto deadline =
      clock_now(timings) +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timings.grace));
  std::vector<Handle> killed;
  for (const Handle& p : procs) {
    try {
      const double left = std::chrono::duration<double>(deadline - clock_now(timings)).count();
      if (left > 0) p->wait_for(left);
      if (p->running() && p->kill()) killed.push_back(p);
    } catch (...) {
    }
  }
  const auto reap_deadline = after(kReapAfterKill);
  for (const Handle& p : killed) {
    try {
      p->wait_for(std::max(0.0, seconds_until(reap_deadline)));
    } catch (...) {
    }
  }
}

// The reply body parsed as JSON, when the exchange ended with a 2xx status and the body is valid
// UTF-8 and JSON.
std::optional<Json> reply_json(const http::Response& r) {
  if (!r.ok) return std::nullopt;
  return json::parse(r.body);
}

// Why a reply gave nothing: the error body's message and type, else the transport's complaint.
CallFailure failure_of_reply(const http::Response& r) {
  CallFailure f{r.status, r.error, "", r.timed_out};
  if (const auto doc = json::parse(r.body)) {
    const Json& error = json::get(*doc, "error");
    const Json& message = error.is_object() ? json::get(error, "message") : error;
    if (message.is_string()) f.message = message.get<std::string>();
    if (error.is_object() && json::get(error, "type").is_string()) f.type = error["type"].get<std::string>();
  } else if (r.ok) {
    f.message = "the reply is not JSON";
  }
  return f;
}

CallFailure unreadable(const http::Response& r, std::string what) {
  return {r.status, "the reply holds " + std::move(what), ""};
}

// choices[0].message.content when it is a text, else why there is none.
CompletionOutcome completion_outcome(const http::Response& r) {
  const auto doc = reply_json(r);
  if (!doc) return {std::nullopt, failure_of_reply(r)};
  const Json& choices = json::get(*doc, "choices");
  if (!choices.is_array() || choices.empty()) return {std::nullopt, unreadable(r, "no choices")};
  const Json& content = json::get(json::get(choices[0], "message"), "content");
  if (!content.is_string()) return {std::nullopt, unreadable(r, "no message content")};
  return {content.get<std::string>(), std::nullopt};
}

std::optional<std::string> completion_content(const http::Response& r) {
  return completion_outcome(r).text;
}

std::optional<Embedding> numbers(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  Embedding out;
  out.reserve(v.size());
  for (const Json& x : v) {
    if (!x.is_number()) return std::nullopt;
    out.push_back(x.get<double>());
  }
  return out;
}

// A result's index as the sort key: 0 when missing; finite numbers (and booleans) only, since a
// NaN would leave the sort by index without an order.
std::optional<double> result_index(const Json& result) {
  if (!result.contains("index")) return 0.0;
  const Json& i = result["index"];
  if (!i.is_number() && !i.is_boolean()) return std::nullopt;
  const auto d = json::to_double(i);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

// A result's raw score: 0.0 when missing; a value that is not a finite number is a failure.
std::optional<double> result_score(const Json& result) {
  if (!result.contains("relevance_score")) return 0.0;
  const auto s = json::to_double(result["relevance_score"]);
  if (!s || !std::isfinite(*s)) return std::nullopt;
  return s;
}

// The raw scores ordered by index (stable); nullopt when the reply cannot be read.
std::optional<std::vector<double>> raw_rerank_scores(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  if (!doc.contains("results")) return std::vector<double>{};
  const Json& results = doc["results"];
  if (!results.is_array()) return std::nullopt;
  std::vector<std::pair<double, double>> keyed;  // (index, score)
  for (const Json& r : results) {
    if (!r.is_object()) return std::nullopt;
    const auto index = result_index(r);
    const auto score = result_score(r);
    if (!index || !score) return std::nullopt;
    keyed.emplace_back(*index, *score);
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<double> out;
  for (const auto& [index, score] : keyed) out.push_back(score);
  return out;
}

// Min-max scaling, or nothing when no score is relevant or there is no spread to rank by.
std::vector<double> scaled(const std::vector<double>& raw) {
  if (raw.empty()) return {};
  const auto [lo_it, hi_it] = std::minmax_element(raw.begin(), raw.end());
  const double lo = *lo_it, hi = *hi_it;
  if (hi < -5.0 || hi - lo < 1e-6) return {};
  std::vector<double> out;
  out.reserve(raw.size());
  for (double s : raw) out.push_back((s - lo) / (hi - lo));
  return out;
}

}  // namespace

// ---- server processes ------------------------------------------------------------------------

constinit SpawnedProcs _SPAWNED_PROCS;

void SpawnedProcs::add(Handle proc) {
  {
    std::lock_guard lock(mu_);
    procs_.push_back(std::move(proc));
  }
  prune();
}

bool SpawnedProcs::begin_start() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++starting_;
  return true;
}

void SpawnedProcs::end_start(Handle proc) {
  {
    std::lock_guard lock(mu_);
    if (proc) procs_.push_back(std::move(proc));
    --starting_;
  }
  prune();
}

void SpawnedProcs::prune() {
  std::vector<Handle> ended;
  for (const Handle& h : snapshot()) {
    if (h && h->poll()) ended.push_back(h);
  }
  if (!ended.empty()) remove(ended);
}

void SpawnedProcs::close(double seconds) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // A start that was reserved before the close registers its process within moments.
  const auto deadline = after(seconds);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (starting_ == 0) return;
    }
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void SpawnedProcs::_reopen() {
  std::lock_guard lock(mu_);
  closed_ = false;
}

bool SpawnedProcs::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<Handle> SpawnedProcs::snapshot() const {
  std::lock_guard lock(mu_);
  return procs_;
}

void SpawnedProcs::remove(const std::vector<Handle>& procs) {
  std::lock_guard lock(mu_);
  std::erase_if(procs_, [&](const Handle& h) {
    return std::find(procs.begin(), procs.end(), h) != procs.end();
  });
}

size_t SpawnedProcs::size() const {
  std::lock_guard lock(mu_);
  return procs_.size();
}

// ---- ownership marks -------------------------------------------------------------------------

namespace {

constexpr std::string_view kUnknownStart = "?";

std::mutex g_scope_mu;  // guards g_scope
std::string g_scope;

}  // namespace

std::string render_owner(const Owner& owner) {
  const std::string_view started = owner.started.empty() ? kUnknownStart : owner.started;
  return fmt::format("{} {} {}", owner.pid, started, owner.scope);
}

std::optional<Owner> parse_owner(std::string_view mark) {
  const size_t a = mark.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = mark.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = mark.substr(0, a);
  if (pid_text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto pid = text::parse_int(pid_text);
  const std::string_view started = mark.substr(a + 1, b - a - 1);
  if (!pid || *pid <= 0 || started.empty()) return std::nullopt;
  return Owner{*pid, started == kUnknownStart ? "" : std::string(started),
               std::string(mark.substr(b + 1))};
}

void set_owner_scope(std::string scope) {
  std::lock_guard lock(g_scope_mu);
  g_scope = std::move(scope);
}

Owner this_owner() {
  const int64_t pid = ::getpid();
  std::lock_guard lock(g_scope_mu);
  return Owner{pid, job_control::running_since(pid).value_or(""), g_scope};
}

bool owner_alive(const Owner& owner) {
  if (owner.pid <= 0) return false;
  const auto since = job_control::running_since(owner.pid);
  if (!since) return owner.started.empty() && job_control::pid_alive(owner.pid);
  return *since == owner.started;
}

unsigned available_cores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

int64_t _server_threads(std::string_view role, unsigned cores) {
  const int64_t share = std::max<int64_t>(1, cores / 4);
  const bool prompt_path = role == "embed" || role == "rerank";
  return prompt_path ? std::min<int64_t>(share, kPromptPathThreads) : share;
}

std::vector<std::string> _thread_args(std::string_view role) {
  int64_t threads = 0;
  if (const auto set = env::value("TALVOREEN_LLM_THREADS")) {
    const auto n = text::parse_int(text::strip(*set));
    if (n && *n >= 1 && *n <= kMaxThreads) {
      threads = *n;
    } else {
      log_line(fmt::format("TALVOREEN_LLM_THREADS={} ignored: not a whole number from 1 to {}",
                           *set, kMaxThreads));
    }
  }
  if (threads == 0) threads = _server_threads(role, available_cores());
  return {"-t", std::to_string(threads)};
}

std::string _gpu_layers(Platform platform) {
  const std::string ngl = text::strip(env::value("TALVOREEN_LLM_NGL").value_or(""));
  if (ngl.empty() && platform == Platform::macos) return "99";
  return ngl;
}

std::vector<std::string> _llm_server_argv(const std::string& binp, const std::string& gguf,
                                          int port, const std::string& ngl,
                                          const std::vector<std::string>& extra_args) {
  std::vector<std::string> argv = {binp, "-m", gguf, "--host", kLoopback, "--port",
                                   std::to_string(port)};
  if (!ngl.empty()) argv.insert(argv.end(), {"-ngl", ngl});
  argv.insert(argv.end(), {"-np", "1"});
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  return argv;
}

SpawnOutcome _start_llm_server(const std::string& binp, const std::string& gguf,
                               const std::vector<std::string>& extra_args, Platform platform,
                               const SpawnTimings& timings) {
  const int port = reserve_port();
  const auto argv = _llm_server_argv(binp, gguf, port, _gpu_layers(platform), extra_args);
  // Checked and registered under the registry's lock: once it is closed no server starts, and
  // every server started before is registered by the time the close returns.
  if (!_SPAWNED_PROCS.begin_start()) return {};
  StartReservation reservation;
  // Standard output to /dev/null, standard error kept for a failure's report; the caller's
  // group and session; no inherited descriptors beyond 0-2.
  process::SpawnOptions options;
  options.env = {{std::string(kOwnerVar), render_owner(this_owner())}};
  options.keep_stderr_tail = kStderrTailBytes;
  // However the daemon ends, SIGKILL included, its model servers end with it.
  options.end_with_this_process = true;
  const process::SpawnResult started = process::spawn(argv, options);
  reservation.end(started.child);
  if (!started) {
    return {std::nullopt, "cannot be started: " +
                              std::error_code(started.error, std::generic_category()).message()};
  }
  const std::string url = fmt::format("http://{}:{}", kLoopback, port);
  return await_ready(started.child, url, timings);
}

std::optional<LlmServer> _spawn_llm_server(const std::string& binp, const std::string& gguf,
                                           const std::vector<std::string>& extra_args) {
  return _spawn_llm_server(binp, gguf, extra_args, running_platform());
}

std::optional<LlmServer> _spawn_llm_server(const std::string& binp, const std::string& gguf,
                                           const std::vector<std::string>& extra_args,
                                           Platform platform, const SpawnTimings& timings) {
  return _start_llm_server(binp, gguf, extra_args, platform, timings).server;
}

bool _llm_health(std::string_view url) {
  try {
    return health_ok(std::string(url));
  } catch (...) {
    return false;
  }
}

void kill_spawned_llms() { kill_spawned_llms(StopTimings{}); }

void kill_spawned_llms(const StopTimings& timings) {
  const std::vector<Handle> procs = _SPAWNED_PROCS.snapshot();
  stop_servers(procs, timings);
  _SPAWNED_PROCS.remove(procs);
}

void kill_spawned_llms_for_exit(const StopTimings& timings) {
  _SPAWNED_PROCS.close();
  // Nothing registers after the close; looking again covers a server whose start was under way.
  for (std::vector<Handle> procs = _SPAWNED_PROCS.snapshot(); !procs.empty();
       procs = _SPAWNED_PROCS.snapshot()) {
    stop_servers(procs, timings);
    _SPAWNED_PROCS.remove(procs);
  }
}

// ---- calls to a running server ---------------------------------------------------------------

Json _completion_body(const std::string& prompt, int64_t max_tokens) {
  Json body = {
      {"messages", Json::array({{{"role", "user"}, {"content", prompt}}})},
      {"temperature", 0.1},
      {"max_tokens", max_tokens},
      {"stream", false},
      {"cache_prompt", true},
      {"chat_template_kwargs", {{"enable_thinking", false}}},
  };
  const std::string seed = env::value("TALVOREEN_EXTRACT_SEED").value_or("");
  if (!seed.empty()) {
    const auto value = text::parse_int(seed);
    if (!value) throw ValueError("TALVOREEN_EXTRACT_SEED is not a decimal integer: '" + seed + "'");
    body["seed"] = *value;
  }
  return body;
}

std::optional<std::string> _llm_complete(const std::string& url, const std::string& prompt,
                                         double timeout, int64_t max_tokens,
                                         const CancelEvent* cancel) {
  if (cancel == nullptr) return _complete_call(url, prompt, timeout, max_tokens).text;
  const Json body = _completion_body(prompt, max_tokens);
  // Encoding errors reach the caller before anything is sent.
  json::render(body, json::Ascii::escape);
  return _llm_complete_cancellable(url, body, timeout, *cancel);
}

CompletionOutcome _complete_call(const std::string& url, const std::string& prompt, double timeout,
                                 int64_t max_tokens) {
  // Encoding errors reach the caller before anything is sent.
  const std::string encoded = json::render(_completion_body(prompt, max_tokens), json::Ascii::escape);
  return completion_outcome(http::post(http::endpoint(url, "/v1/chat/completions"), encoded,
                                       "application/json", completion_limits(timeout)));
}

std::optional<std::string> _llm_complete_cancellable(const std::string& url, const Json& body,
                                                     double timeout, const CancelEvent& cancel) {
  // The same endpoint and status check as the plain call: the base URL's scheme, host, port and
  // path all count, and an error reply is a failure.
  return completion_content(http::post_json_cancellable(
      http::endpoint(url, "/v1/chat/completions"), body, completion_limits(timeout), cancel));
}

bool CallFailure::too_large() const {
  if (type == "exceed_context_size_error") return true;
  const std::string m = text::lower(message);
  return m.find("too large") != std::string::npos ||
         m.find("exceeds the available context") != std::string::npos;
}

std::string CallFailure::describe() const {
  if (status == 0) return message;
  return message.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {}: {}", status, message);
}

EmbedOutcome _embed_call(const std::string& url, const std::vector<std::string>& texts,
                         const CallLimits& limits) {
  const Json body = {{"input", texts}};
  const std::string encoded = json::render(body, json::Ascii::escape);
  const http::Response r = http::post(http::endpoint(url, "/v1/embeddings"), encoded,
                                      "application/json", limits_of(limits));
  const auto doc = reply_json(r);
  if (!doc) return {std::nullopt, failure_of_reply(r)};
  const Json& data = json::get(*doc, "data");
  if (!data.is_array()) return {std::nullopt, unreadable(r, "no \"data\" list")};
  std::vector<Embedding> out;
  out.reserve(data.size());
  for (const Json& item : data) {
    if (!item.is_object() || !item.contains("embedding")) {
      return {std::nullopt, unreadable(r, "an item without \"embedding\"")};
    }
    auto vec = numbers(item["embedding"]);
    if (!vec) return {std::nullopt, unreadable(r, "an embedding that is not a list of numbers")};
    out.push_back(std::move(*vec));
  }
  return {std::move(out), std::nullopt};
}

std::optional<std::vector<Embedding>> _llm_embed(const std::string& url,
                                                 const std::vector<std::string>& texts) {
  return _embed_call(url, texts).vectors;
}

RerankOutcome _rerank_call(const std::string& url, const std::vector<RerankPair>& pairs,
                           const CallLimits& limits) {
  if (pairs.empty()) return {};
  Json documents = Json::array();
  for (const auto& [query, document] : pairs) documents.push_back(document);
  const Json body = {{"query", pairs.front().first}, {"documents", std::move(documents)}};
  const std::string encoded = json::render(body, json::Ascii::escape);
  const http::Response r = http::post(http::endpoint(url, "/v1/rerank"), encoded,
                                      "application/json", limits_of(limits));
  const auto doc = reply_json(r);
  if (!doc) return {{}, failure_of_reply(r)};
  const auto raw = raw_rerank_scores(*doc);
  if (!raw) return {{}, unreadable(r, "no results that can be read")};
  return {scaled(*raw), std::nullopt};
}

std::vector<double> _llm_rerank(const std::string& url, const std::vector<RerankPair>& pairs) {
  return _rerank_call(url, pairs).scores;
}

std::string _e5_query(std::optional<std::string_view> t) {
  return std::string(_EMBED_INSTRUCT) + std::string(t.value_or(""));
}

std::string _e5_passage(std::optional<std::string_view> t) { return std::string(t.value_or("")); }

double _sigmoid(double x) {
  // exp overflows to infinity below about -709.78, which gives exactly 0.0 here.
  return 1.0 / (1.0 + std::exp(-x));
}

}  // namespace talvoreen::model_runtime
