// talvoreen-llm-standin: a small local model server for tests and for runs without real models.
// It speaks the model server's command line and HTTP interface, answering from word features and
// from a script instead of a model.
//
// Command line (values are separate arguments):
//   -m <path>            model file: an existing, readable GGUF file (its first four bytes are
//                        "GGUF"), text or binary; when a JSON script (below) follows the magic,
//                        chat replies follow it
//   --host <addr>        address to bind (default 127.0.0.1)
//   --port <n>           port to bind, 0..65535 (default 8080; 0 lets the system pick)
//   -ngl <n>             integer, "auto" or "all"; accepted and recorded
//   -np <n>, --parallel <n>   parallel sequences (integer >= 1, default 1); the later one wins
//   -c <n>               context size in tokens (default 4096; 0 means the model's own, 4096 here)
//   --embeddings         serve POST /v1/embeddings
//   --pooling <x>        none | mean | cls | last | rank; recorded
//   --reranking          serve POST /v1/rerank
//   --spec-type <x>      none, draft-simple, draft-eagle3, draft-mtp, draft-dflash, draft-dspark,
//                        ngram-simple, ngram-map-k, ngram-map-k4v, ngram-mod, ngram-cache, or a
//                        comma-separated list of them
//   --seed <n>           accepted and recorded (integer)
//   -t <n>, --threads <n>  threads to compute with: -1 (the server's choice) or 1 and up; accepted
//                        and recorded (the stand-in computes on its request threads)
// As with the real server, every start failure exits with status 1 and a message on stderr: an
// unknown option, a missing or bad value, a missing or unreadable model file, a model file
// without the GGUF magic, a port that cannot be bound. Once listening it writes
// "talvoreen-llm-standin: listening on http://<host>:<port>" to stderr. SIGTERM and SIGINT stop
// it with status 0.
//
// Tokens: there is no tokenizer, so a text counts as the larger of its pieces (runs of word
// characters, and every other character that is not white space) and its byte count divided by
// three, rounded up, which is never below what a real tokenizer counts for ordinary text and code:
// about one token per three characters of English prose, one per character of Chinese, Japanese
// or Korean text (three bytes each), one per bracket or operator of dense code.
// An embedding input adds 1 (its end token), a rerank pair 4 (its separators), a chat prompt 4
// per message and 3 for the reply's start.
//
// Endpoints (while the model loads, every path answers 503 {"error": {"message": "Loading model",
// "type": "unavailable_error", "code": 503}}):
//   GET  /health               200 {"status": "ok"}
//   POST /v1/embeddings        {"input": text or [texts]} -> {"object": "list", "data": [{"object":
//                              "embedding", "index": i, "embedding": [...]}], "model": ...};
//                              unit vectors from hashed lower-cased words, so texts sharing words are
//                              near. A leading "Instruct: ...Query: " instruction is not counted.
//                              501 without --embeddings. An empty text answers 400, an empty list
//                              500, a text longer than the context (-c) 400
//                              exceed_context_size_error; one bad input fails the whole request.
//   POST /v1/rerank            {"query": q, "documents": [d...]} -> {"results": [{"index": i,
//                              "relevance_score": x}]}, best first; x = 20 * (share of the query's
//                              words found in the document) - 10, so -10 means no overlap.
//                              501 without --reranking; no documents answers 400, a (query,
//                              document) pair over the 512-token batch 500.
//   POST /v1/chat/completions  {"messages": [...], "max_tokens": n} -> {"choices": [{"index": 0,
//                              "message": {"role": "assistant", "content": reply}, "finish_reason":
//                              "stop"}], "usage": {...}}; a reply cut at max_tokens or at the end of
//                              the slot's context (-c / --parallel) finishes with "length"; a prompt
//                              longer than the slot's context answers 400 exceed_context_size_error;
//                              "stream": true is refused with 400; a --reranking server answers 500.
// A body that is not a JSON object answers 500, other paths 404. Every error body is
// {"error": {"code": <status>, "message": <text>, "type": <kind>}}.
//
// Chat script: the -m file, when it is text (UTF-8 without NULs; a binary model file holds no
// script) and what follows its "GGUF" magic (white space allowed around it) parses as a JSON
// object:
//   {"queue": [reply, ...],
//    "rules": [{"match": "<pattern>", "field": "last_user" | "system" | "any", "reply": reply}, ...],
//    "default": reply}
// Each completion takes the next queue entry while any is left (the queue lives in memory, so a
// restarted server starts it again), else the reply of the first rule whose pattern is found in
// the chosen text, else "default", else "{}". A pattern is a regular expression searched anywhere
// in the text; one that does not compile is matched as a plain substring. "field" picks the last
// user message (the default), the system messages, or every message, joined by "\n". A reply that
// is not a text is sent as its JSON rendering. A rule may also carry "times": n (it answers only
// its first n matches, then later rules decide), "delay_ms": n (the reply waits this long) and
// "status": code (the request fails with that HTTP status and an error body instead of a reply).
//
// Test controls, read from the environment at start:
//   STANDIN_LOAD_DELAY_MS=<ms>   the model loads for this long after start (default 0)
//   STANDIN_NEVER_HEALTHY=1      the model never finishes loading
//   STANDIN_LOADING_ANSWERS=<n>  the first n requests are answered as if the model were loading
//   STANDIN_EXIT_AT_START=<code> exit at once with this status (after logging the start)
//   STANDIN_REPLY_DELAY_MS=<ms>  every POST waits this long before it answers
//   STANDIN_HEALTH_DELAY_MS=<ms> once one /health has found the model loaded, every later one
//                                waits this long before it answers, as on a saturated machine,
//                                while the other endpoints answer as usual
//   STANDIN_HTTP_STATUS=<code>   every POST is answered with this status and an error body
//   STANDIN_MALFORMED=1          every POST is answered 200 with a body that is not JSON
//   STANDIN_EMBED_DIM=<n>        embedding dimension (default 64)
//   STANDIN_EMBED_TRICKLE_MS=<ms> an embedding reply sends its headers at once and then its body
//                                a byte every <ms>, as a server that trickles does
//   STANDIN_EMBED_DELAY_MS=<ms>  an embedding request takes this long per input text, as a slow
//                                embedder on a CPU does (after the checks of its inputs); as on a
//                                real server, requests take turns for the -np slots meanwhile, and
//                                one whose client gave up runs to its end all the same
//   STANDIN_SLOW_AFTER_STOP_MS=<ms>  once the server goes on after it was stopped (SIGSTOP), its
//                                embedding requests of the next 3 s take this long per text,
//                                as a real server's do while the machine's other work still has
//                                the processors
//   STANDIN_LOG=<path>           append one JSON line per event: {"event": "start", "pid": ...,
//                                "argv": [...]} first, then {"event": "request", "method": ...,
//                                "path": ..., "body": <JSON body, or its text when it is not JSON>}
//                                for every request, /health included
//   STANDIN_DIE_AFTER_MS=<ms>    exit with status 1 this long after start
//   STANDIN_DIE_AT_EMBED=<n>     exit with status 1 on the n-th embedding request, unanswered
//   STANDIN_IGNORE_SIGTERM=1     ignore SIGTERM, so only SIGKILL stops the server
//   STANDIN_BUSY_IGNORES_SIGTERM=1  as a real server does, a SIGTERM that arrives while a chat
//                                completion runs is held until no completion runs any more
// Every SIGTERM or SIGINT is logged as {"event": "signal", "signal": <number>, "busy": <chat
// completions running>} before it is acted on.
// A control with a value that is not a whole number exits with status 2.
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/program_args.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace {

using talvoreen::Json;
using talvoreen::Regex;
namespace json = talvoreen::json;
namespace files = talvoreen::files;
namespace text = talvoreen::text;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "talvoreen-llm-standin";

[[noreturn]] void fail(int status, const std::string& message) {
  std::cerr << kProgram << ": " << message << std::endl;
  std::exit(status);
}

// ---- command line ----

struct Options {
  std::string model;
  std::string host = "127.0.0.1";
  int port = 8080;
  int64_t ctx = 4096;
  int64_t parallel = 1;
  bool embeddings = false;
  bool reranking = false;

  // Tokens one sequence may hold.
  int64_t slot_ctx() const { return std::max<int64_t>(1, ctx / parallel); }
};

int64_t int_value(const std::string& flag, const std::string& value, int64_t lo, int64_t hi,
                  int status) {
  const auto v = text::parse_int(value);
  if (!v || *v < lo || *v > hi) fail(status, "error: bad value for " + flag + ": '" + value + "'");
  return *v;
}

bool known_spec_types(const std::string& value) {
  static const std::set<std::string> kinds = {
      "none",          "draft-simple", "draft-eagle3", "draft-mtp",     "draft-dflash", "draft-dspark",
      "ngram-simple",  "ngram-map-k",  "ngram-map-k4v", "ngram-mod",    "ngram-cache"};
  for (const std::string& part : text::split(value, ","))
    if (!kinds.count(part)) return false;
  return true;
}

constexpr std::string_view kGgufMagic = "GGUF";

// The first bytes of a model file the server can open (an existing, readable regular file);
// none otherwise.
std::optional<std::string> model_head(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> head;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[4] = {};
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n >= 0) head = std::string(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return head;
}

// Bytes as the real server shows them in its complaint: printable ASCII as is, others escaped.
std::string shown(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Loads the model as the real server does: a file that is not GGUF stops the start.
void check_model(const std::string& path) {
  constexpr int kStartFailure = 1;
  const auto head = model_head(path);
  if (!head) fail(kStartFailure, "error: failed to load model '" + path + "'");
  if (*head != kGgufMagic) {
    std::cerr << kProgram << ": gguf_init_from_file: invalid magic characters: '" << shown(*head)
              << "', expected 'GGUF'" << std::endl;
    fail(kStartFailure, "error: failed to load model '" + path + "'");
  }
}

Options parse_args(const std::vector<std::string>& args) {
  constexpr int kStartFailure = 1;
  Options o;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& flag = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) fail(kStartFailure, "error: " + flag + " needs a value");
      return args[++i];
    };
    auto integer = [&](int64_t lo, int64_t hi) { return int_value(flag, value(), lo, hi, kStartFailure); };
    if (flag == "-m" || flag == "--model") {
      o.model = value();
    } else if (flag == "--host") {
      o.host = value();
    } else if (flag == "--port") {
      o.port = static_cast<int>(integer(0, 65535));
    } else if (flag == "-ngl" || flag == "--n-gpu-layers" || flag == "--gpu-layers") {
      const std::string& v = value();
      if (v != "auto" && v != "all") int_value(flag, v, -1, 100000, kStartFailure);
    } else if (flag == "-np" || flag == "--parallel") {
      o.parallel = integer(1, 4096);
    } else if (flag == "-c" || flag == "--ctx-size") {
      o.ctx = integer(0, INT32_MAX);
      if (o.ctx == 0) o.ctx = 4096;
    } else if (flag == "--seed") {
      integer(INT64_MIN, INT64_MAX);
    } else if (flag == "-t" || flag == "--threads") {
      if (integer(-1, 1 << 20) == 0) fail(kStartFailure, "error: bad value for " + flag + ": '0'");
    } else if (flag == "--pooling") {
      static const std::set<std::string> kinds = {"none", "mean", "cls", "last", "rank"};
      if (!kinds.count(value())) fail(kStartFailure, "error: bad value for --pooling: '" + args[i] + "'");
    } else if (flag == "--spec-type") {
      if (!known_spec_types(value()))
        fail(kStartFailure, "error: unknown speculative decoding type: '" + args[i] + "'");
    } else if (flag == "--embeddings" || flag == "--embedding") {
      o.embeddings = true;
    } else if (flag == "--reranking" || flag == "--rerank") {
      o.reranking = true;
    } else {
      fail(kStartFailure, "error: invalid argument: " + flag);
    }
  }
  if (o.model.empty()) fail(kStartFailure, "error: -m <model path> is required");
  check_model(o.model);
  return o;
}

// ---- test controls ----

struct Controls {
  int64_t load_delay_ms = 0;
  bool never_healthy = false;
  int64_t loading_answers = 0;
  std::optional<int64_t> exit_at_start;
  int64_t reply_delay_ms = 0;
  int64_t health_delay_ms = 0;
  int64_t http_status = 0;
  bool malformed = false;
  int64_t embed_dim = 64;
  int64_t embed_delay_ms = 0;
  int64_t slow_after_stop_ms = 0;
  int64_t embed_trickle_ms = 0;
  std::string log_path;
  int64_t die_after_ms = 0;
  int64_t die_at_embed = 0;
  bool ignore_sigterm = false;
  bool busy_ignores_sigterm = false;
};

std::optional<int64_t> env_int(const char* name, int64_t lo, int64_t hi) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  return int_value(name, raw, lo, hi, 2);
}

bool env_flag(const char* name) { return env_int(name, 0, 1).value_or(0) == 1; }

Controls read_controls() {
  Controls c;
  c.load_delay_ms = env_int("STANDIN_LOAD_DELAY_MS", 0, INT32_MAX).value_or(0);
  c.never_healthy = env_flag("STANDIN_NEVER_HEALTHY");
  c.loading_answers = env_int("STANDIN_LOADING_ANSWERS", 0, INT32_MAX).value_or(0);
  c.exit_at_start = env_int("STANDIN_EXIT_AT_START", 0, 255);
  c.reply_delay_ms = env_int("STANDIN_REPLY_DELAY_MS", 0, INT32_MAX).value_or(0);
  c.health_delay_ms = env_int("STANDIN_HEALTH_DELAY_MS", 0, INT32_MAX).value_or(0);
  c.http_status = env_int("STANDIN_HTTP_STATUS", 100, 599).value_or(0);
  c.malformed = env_flag("STANDIN_MALFORMED");
  c.embed_dim = env_int("STANDIN_EMBED_DIM", 1, 65536).value_or(64);
  c.embed_delay_ms = env_int("STANDIN_EMBED_DELAY_MS", 0, INT32_MAX).value_or(0);
  c.slow_after_stop_ms = env_int("STANDIN_SLOW_AFTER_STOP_MS", 0, INT32_MAX).value_or(0);
  c.embed_trickle_ms = env_int("STANDIN_EMBED_TRICKLE_MS", 0, INT32_MAX).value_or(0);
  if (const char* log = std::getenv("STANDIN_LOG")) c.log_path = log;
  c.die_after_ms = env_int("STANDIN_DIE_AFTER_MS", 1, INT32_MAX).value_or(0);
  c.die_at_embed = env_int("STANDIN_DIE_AT_EMBED", 1, INT32_MAX).value_or(0);
  c.ignore_sigterm = env_flag("STANDIN_IGNORE_SIGTERM");
  c.busy_ignores_sigterm = env_flag("STANDIN_BUSY_IGNORES_SIGTERM");
  return c;
}

// ---- event log ----

class EventLog {
 public:
  explicit EventLog(std::string path) : path_(std::move(path)) {}
  void write(const Json& event) {
    if (path_.empty()) return;
    const std::string line = json::render_line(event);
    std::lock_guard lock(mu_);  // one append at a time, so lines never interleave
    files::append_whole(path_, line);
  }

 private:
  std::string path_;
  std::mutex mu_;
};

// The logged form of a body: its JSON value, else its text, else null for bytes that are not UTF-8.
Json logged_body(const std::string& body) {
  if (body.empty()) return nullptr;
  if (auto parsed = json::parse(body)) return *parsed;
  if (text::is_valid_utf8(body)) return body;
  return nullptr;
}

// ---- word features ----

const std::set<std::string>& stop_words() {
  static const std::set<std::string> words = {
      "a",   "an",   "and", "are", "as",  "at",   "be",  "by",   "for",  "from", "has",
      "in",  "is",   "it",  "its", "of",  "on",   "or",  "that", "the",  "this", "to",
      "was", "were", "with"};
  return words;
}

// Without the instruction that queries carry in front of them, so queries and stored texts
// compare on their own words.
std::string_view without_instruction(std::string_view t) {
  if (t.rfind("Instruct:", 0) != 0) return t;
  const size_t q = t.find("Query: ");
  return q == std::string_view::npos ? t : t.substr(q + 7);
}

std::vector<std::string> words_of(std::string_view t) {
  static const Regex word(R"(\w+)");
  std::vector<std::string> out;
  for (std::string& w : word.findall(text::lower(without_instruction(t))))
    if (!stop_words().count(w)) out.push_back(std::move(w));
  return out;
}

uint64_t fnv1a(std::string_view s, uint64_t seed = 1469598103934665603ULL) {
  uint64_t h = seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Each word adds a signed unit to two hashed dimensions; the sum is scaled to length 1. A text
// without words gets the vector with every component equal.
std::vector<double> embed(std::string_view t, size_t dim) {
  std::vector<double> v(dim, 0.0);
  for (const std::string& w : words_of(t)) {
    for (uint64_t seed : {1469598103934665603ULL, 0x9e3779b97f4a7c15ULL}) {
      const uint64_t h = fnv1a(w, seed);
      v[h % dim] += (h >> 63) ? -1.0 : 1.0;
    }
  }
  double norm = 0;
  for (double x : v) norm += x * x;
  if (norm == 0) return std::vector<double>(dim, 1.0 / std::sqrt(static_cast<double>(dim)));
  for (double& x : v) x /= std::sqrt(norm);
  return v;
}

// 20 * (share of the query's distinct words that occur in the document) - 10.
double relevance(std::string_view query, std::string_view document) {
  const auto q = words_of(query);
  const std::set<std::string> qs(q.begin(), q.end());
  if (qs.empty()) return -10.0;
  const auto d = words_of(document);
  const std::set<std::string> ds(d.begin(), d.end());
  size_t shared = 0;
  for (const auto& w : qs) shared += ds.count(w);
  return 20.0 * static_cast<double>(shared) / static_cast<double>(qs.size()) - 10.0;
}

// ---- tokens ----

// The larger of the text's pieces (word runs and single other non-space characters) and its
// bytes divided by three, rounded up: at least what a real tokenizer makes of ordinary text.
int64_t count_tokens(std::string_view t) {
  static const Regex piece(R"(\w+|[^\w\s])");
  const int64_t pieces = static_cast<int64_t>(piece.finditer(t).size());
  const int64_t by_bytes = static_cast<int64_t>((t.size() + 2) / 3);
  return std::max(pieces, by_bytes);
}

// The longest prefix of `t`, cut between code points, that counts at most `budget` tokens. A
// longer prefix never counts fewer tokens, so the cut is found by halving.
std::string_view cut_to_tokens(std::string_view t, int64_t budget) {
  std::vector<size_t> ends;  // byte offset after each code point
  for (size_t i = 1; i <= t.size(); ++i)
    if (i == t.size() || (static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) ends.push_back(i);
  size_t lo = 0, hi = ends.size();  // code points kept
  while (lo < hi) {
    const size_t mid = (lo + hi + 1) / 2;
    if (count_tokens(t.substr(0, ends[mid - 1])) <= budget) lo = mid;
    else hi = mid - 1;
  }
  return t.substr(0, lo == 0 ? 0 : ends[lo - 1]);
}

// ---- chat script ----

std::string reply_text(const Json& reply) {
  return reply.is_string() ? reply.get<std::string>() : json::render(reply);
}

struct Rule {
  std::string pattern;
  std::optional<Regex> regex;  // none when the pattern does not compile: plain substring
  std::string field;
  std::string reply;
  int status = 0;                // an error status answered instead of the reply; 0: none
  int64_t delay_ms = 0;
  std::optional<int64_t> times;  // matches still answered; none: every one
};

// What one completion answers.
struct Answer {
  std::string reply;
  int status = 0;
  int64_t delay_ms = 0;
};

// What of a model file is looked at before it is read whole: a binary model holds a NUL in its
// first bytes (its version number), so its weights are never read.
constexpr uint64_t kScriptProbeBytes = 64 * 1024;

bool is_text(std::string_view bytes) {
  return bytes.find('\0') == std::string_view::npos && text::is_valid_utf8(bytes);
}

// The chat script of a model file: the JSON object after the magic of a text file. A binary
// file, as a real model is, holds none.
std::optional<Json> script_of(const std::string& path) {
  const auto head = files::read_from(path, 0, kScriptProbeBytes);
  if (!head.ok || head.data.find('\0') != std::string::npos) return std::nullopt;
  const auto file = head.data.size() < kScriptProbeBytes ? head : files::read_all(path);
  const std::string_view bytes = file.data;
  if (!file.ok || !bytes.starts_with(kGgufMagic) || !is_text(bytes)) return std::nullopt;
  auto doc = json::parse(text::strip(bytes.substr(kGgufMagic.size())));
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

class Script {
 public:
  explicit Script(const std::string& path) {
    const std::optional<Json> doc = script_of(path);
    if (!doc) return;
    const Json& queue = json::get(*doc, "queue");
    for (const Json& q : queue.is_array() ? queue : Json::array()) queue_.push_back(reply_text(q));
    const Json& rules = json::get(*doc, "rules");
    for (const Json& r : rules.is_array() ? rules : Json::array())
      if (r.is_object()) rules_.push_back(make_rule(r));
    if (doc->contains("default")) default_ = reply_text((*doc)["default"]);
  }

  Answer reply_for(const Json& messages) {
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        std::string next = std::move(queue_.front());
        queue_.pop_front();
        return {next};
      }
    }
    for (Rule& rule : rules_) {
      const std::string subject = field_text(messages, rule.field);
      const bool hit = rule.regex ? rule.regex->search(subject).has_value()
                                  : subject.find(rule.pattern) != std::string::npos;
      if (!hit || !take_turn(rule)) continue;
      return {rule.reply, rule.status, rule.delay_ms};
    }
    return {default_.value_or("{}")};
  }

 private:
  static Rule make_rule(const Json& r) {
    Rule rule;
    const Json& match = json::get(r, "match");
    rule.pattern = match.is_string() ? match.get<std::string>() : "";
    try {
      rule.regex.emplace(rule.pattern);
    } catch (const std::exception&) {
      // Not a valid pattern: matched as a plain substring instead.
    }
    const Json& field = json::get(r, "field");
    rule.field = field.is_string() ? field.get<std::string>() : "last_user";
    rule.reply = reply_text(json::get(r, "reply"));
    rule.status = static_cast<int>(json::to_int(json::get(r, "status")).value_or(0));
    rule.delay_ms = json::to_int(json::get(r, "delay_ms")).value_or(0);
    rule.times = json::to_int(json::get(r, "times"));
    return rule;
  }

  // False once a limited rule has answered all its matches.
  bool take_turn(Rule& rule) {
    std::lock_guard lock(mu_);
    if (!rule.times) return true;
    if (*rule.times <= 0) return false;
    --*rule.times;
    return true;
  }

public:
  static std::string content_text(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (content.is_array())
      for (const Json& part : content)
        if (json::get(part, "text").is_string()) out += json::get(part, "text").get<std::string>();
    return out;
  }

private:
  static std::string field_text(const Json& messages, const std::string& field) {
    std::vector<std::string> picked;
    for (const Json& m : messages) {
      const Json& role = json::get(m, "role");
      const std::string r = role.is_string() ? role.get<std::string>() : "";
      const std::string c = content_text(json::get(m, "content"));
      if (field == "any" || (field == "system" && r == "system")) picked.push_back(c);
      if (field != "any" && field != "system" && r == "user") picked = {c};
    }
    return text::join(picked, "\n");
  }

  std::mutex mu_;  // guards queue_ and the rules' times
  std::deque<std::string> queue_;
  std::vector<Rule> rules_;
  std::optional<std::string> default_;
};

// ---- server ----

// The error kind a real server names for a status.
std::string error_type(int status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 404: return "not_found_error";
    case 501: return "not_supported_error";
    case 503: return "unavailable_error";
    default: return "server_error";
  }
}

Json error_body(int status, const std::string& message) {
  return {{"error", {{"code", status}, {"message", message}, {"type", error_type(status)}}}};
}

Json loading_body() {
  return {{"error", {{"message", "Loading model"}, {"type", "unavailable_error"}, {"code", 503}}}};
}

Json context_exceeded(int64_t tokens, int64_t ctx) {
  return {{"error",
           {{"code", 400},
            {"message", "request (" + std::to_string(tokens) +
                            " tokens) exceeds the available context size (" + std::to_string(ctx) +
                            " tokens), try increasing it"},
            {"type", "exceed_context_size_error"},
            {"n_prompt_tokens", tokens},
            {"n_ctx", ctx}}}};
}

// The physical batch a rerank pair must fit in.
constexpr int64_t kBatchTokens = 512;

// The chat completions running now; a held SIGTERM waits here until none runs.
class Busy {
 public:
  // Counts one completion as running for its lifetime.
  class Running {
   public:
    explicit Running(Busy& busy) : busy_(busy) { busy_.enter(); }
    ~Running() { busy_.leave(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    Busy& busy_;
  };
  int64_t running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  void wait_idle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  void enter() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void leave() {
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    idle_.notify_all();
  }

  mutable std::mutex mu_;  // guards running_
  std::condition_variable idle_;
  int64_t running_ = 0;
};

// The server's parallel sequences (-np): work beyond them waits for one to come free.
class Slots {
 public:
  explicit Slots(int64_t n) : free_(n) {}
  class Taken {
   public:
    explicit Taken(Slots& slots) : slots_(slots) {
      std::unique_lock lock(slots_.mu_);
      slots_.freed_.wait(lock, [&] { return slots_.free_ > 0; });
      --slots_.free_;
    }
    ~Taken() {
      {
        std::lock_guard lock(slots_.mu_);
        ++slots_.free_;
      }
      slots_.freed_.notify_one();
    }
    Taken(const Taken&) = delete;
    Taken& operator=(const Taken&) = delete;

   private:
    Slots& slots_;
  };

 private:
  std::mutex mu_;  // guards free_
  std::condition_variable freed_;
  int64_t free_;
};

class Standin {
 public:
  Standin(Options options, Controls controls, EventLog& log, Busy& busy)
      : options_(std::move(options)),
        controls_(std::move(controls)),
        log_(log),
        busy_(busy),
        script_(options_.model),
        slots_(options_.parallel),
        model_name_(files::basename(options_.model)),
        ready_at_(Clock::now() + std::chrono::milliseconds(controls_.load_delay_ms)),
        loading_answers_left_(controls_.loading_answers) {
    if (controls_.slow_after_stop_ms > 0) watch_for_stops();
  }

  void install(httplib::Server& server) {
    server.Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // The start's own readiness probe is answered at once; only later checks are slow.
      if (controls_.health_delay_ms > 0 && found_ready_.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(controls_.health_delay_ms));
      if (!ready()) return send(res, 503, loading_body());
      found_ready_ = true;
      send(res, 200, {{"status", "ok"}});
    });
    post(server, "/v1/embeddings", &Standin::embeddings);
    post(server, "/v1/rerank", &Standin::rerank);
    post(server, "/v1/chat/completions", &Standin::chat);
    auto not_found = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (!ready()) return send(res, 503, loading_body());
      send(res, 404, error_body(404, "File Not Found"));
    };
    server.Get(".*", not_found);
    server.Post(".*", not_found);
  }

 private:
  using Endpoint = void (Standin::*)(const Json&, httplib::Response&);

  // Counting loading answers, rather than timing them, lets a test see a probe retried however
  // slowly the machine runs.
  bool ready() {
    if (loading_answers_left_.load() > 0 && loading_answers_left_.fetch_sub(1) > 0) return false;
    return !controls_.never_healthy && Clock::now() >= ready_at_;
  }

  static void send(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(json::render(body), "application/json");
  }

  void record(const httplib::Request& req) {
    log_.write({{"event", "request"},
                {"method", req.method},
                {"path", req.path},
                {"body", logged_body(req.body)}});
  }

  // Every POST passes the same gates before its endpoint sees the parsed body.
  void post(httplib::Server& server, const std::string& path, Endpoint endpoint) {
    server.Post(path, [this, endpoint](const httplib::Request& req, httplib::Response& res) {
      // A completion counts as running from before it is logged: whoever saw it in the log and
      // then sends a SIGTERM finds the server busy.
      std::optional<Busy::Running> running;
      if (endpoint == &Standin::chat) running.emplace(busy_);
      record(req);
      if (controls_.reply_delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(controls_.reply_delay_ms));
      if (!ready()) return send(res, 503, loading_body());
      if (controls_.http_status != 0)
        return send(res, static_cast<int>(controls_.http_status),
                    error_body(static_cast<int>(controls_.http_status), "forced status"));
      if (controls_.malformed) {
        res.status = 200;
        return res.set_content("this is not JSON {", "application/json");
      }
      const auto body = json::parse(req.body);
      if (!body || !body->is_object())
        return send(res, 500, error_body(500, "parse error: the request body is not a JSON object"));
      (this->*endpoint)(*body, res);
    });
  }

  void embeddings(const Json& body, httplib::Response& res) {
    if (!options_.embeddings)
      return send(res, 501, error_body(501, "This server does not support embeddings. Start it with `--embeddings`"));
    const Json& input = json::get(body, "input");
    if (!input.is_string() && !input.is_array())
      return send(res, 400, error_body(400, "\"input\" must be a text or a list of texts"));
    std::vector<std::string> texts;
    if (input.is_string()) texts.push_back(input.get<std::string>());
    for (const Json& t : input.is_array() ? input : Json::array()) {
      if (!t.is_string()) return send(res, 400, error_body(400, "\"input\" must hold texts"));
      texts.push_back(t.get<std::string>());
    }
    if (texts.empty()) return send(res, 500, error_body(500, "no input to embed"));
    if (controls_.die_at_embed > 0 && ++embeds_ == controls_.die_at_embed) {
      std::cerr << kProgram << ": exiting as STANDIN_DIE_AT_EMBED asks" << std::endl;
      std::_Exit(1);
    }
    for (const std::string& t : texts)
      if (t.empty()) return send(res, 400, error_body(400, "Input content cannot be empty"));
    for (const std::string& t : texts) {
      const int64_t n = count_tokens(t) + 1;
      if (n > options_.ctx) return send(res, 400, context_exceeded(n, options_.ctx));
    }
    if (controls_.embed_delay_ms > 0) {
      const Slots::Taken slot(slots_);
      std::this_thread::sleep_for(std::chrono::milliseconds(controls_.embed_delay_ms) *
                                  static_cast<int64_t>(texts.size()));
    }
    if (controls_.slow_after_stop_ms > 0 && Clock::now() - went_on_at() < std::chrono::seconds(3)) {
      const Slots::Taken slot(slots_);
      std::this_thread::sleep_for(std::chrono::milliseconds(controls_.slow_after_stop_ms) *
                                  static_cast<int64_t>(texts.size()));
    }
    Json data = Json::array();
    for (size_t i = 0; i < texts.size(); ++i)
      data.push_back({{"object", "embedding"},
                      {"index", i},
                      {"embedding", embed(texts[i], static_cast<size_t>(controls_.embed_dim))}});
    const Json reply = {{"object", "list"}, {"data", std::move(data)}, {"model", model_name_}};
    if (controls_.embed_trickle_ms > 0) return trickle(res, json::render(reply));
    send(res, 200, reply);
  }

  // The reply's headers at once, then its body a byte at a time, one every embed_trickle_ms: the
  // client is never kept waiting long for a byte, yet the reply takes as long as it has bytes.
  void trickle(httplib::Response& res, std::string body) {
    res.status = 200;
    const size_t length = body.size();
    const auto every = std::chrono::milliseconds(controls_.embed_trickle_ms);
    res.set_content_provider(length, "application/json",
                             [body = std::move(body), every](size_t offset, size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(every);
                               return sink.write(body.data() + offset, 1);
                             });
  }

  void rerank(const Json& body, httplib::Response& res) {
    if (!options_.reranking)
      return send(res, 501, error_body(501, "This server does not support reranking. Start it with `--reranking`"));
    const Json& query = json::get(body, "query");
    const Json& documents = json::get(body, "documents");
    if (!query.is_string() || !documents.is_array())
      return send(res, 400, error_body(400, "\"query\" must be a text and \"documents\" a list"));
    if (documents.empty())
      return send(res, 400, error_body(400, "\"documents\" must be a non-empty string array"));
    const std::string q = query.get<std::string>();
    for (const Json& d : documents) {
      if (!d.is_string()) return send(res, 400, error_body(400, "\"documents\" must hold texts"));
      const int64_t n = count_tokens(q) + count_tokens(d.get<std::string>()) + 4;
      if (n > kBatchTokens)
        return send(res, 500, error_body(500, "input (" + std::to_string(n) +
                                                  " tokens) is too large to process. increase the "
                                                  "physical batch size (current batch size: " +
                                                  std::to_string(kBatchTokens) + ")"));
    }
    std::vector<std::pair<double, size_t>> scored;
    for (size_t i = 0; i < documents.size(); ++i)
      scored.emplace_back(relevance(q, documents[i].get<std::string>()), i);
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    Json results = Json::array();
    for (const auto& [score, index] : scored)
      results.push_back({{"index", index}, {"relevance_score", score}});
    send(res, 200, {{"object", "list"}, {"model", model_name_}, {"results", std::move(results)}});
  }

  void chat(const Json& body, httplib::Response& res) {
    if (options_.reranking)
      return send(res, 500, error_body(500, "This server does not support completions. Start it without `--reranking`"));
    if (json::get(body, "stream") == true)
      return send(res, 400, error_body(400, "streaming is not supported"));
    const Json& messages = json::get(body, "messages");
    if (!messages.is_array()) return send(res, 400, error_body(400, "\"messages\" must be a list"));
    const int64_t prompt = prompt_tokens(messages);
    const int64_t ctx = options_.slot_ctx();
    if (prompt > ctx) return send(res, 400, context_exceeded(prompt, ctx));

    // The reply ends at max_tokens or where the slot's context is full, whichever comes first.
    int64_t budget = ctx - prompt;
    if (const auto max_tokens = json::to_int(json::get(body, "max_tokens")); max_tokens && *max_tokens >= 0)
      budget = std::min(budget, *max_tokens);
    const Answer answer = script_.reply_for(messages);
    if (answer.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delay_ms));
    if (answer.status != 0) return send(res, answer.status, error_body(answer.status, "scripted status"));
    std::string content = answer.reply;
    std::string finish = "stop";
    if (count_tokens(content) > budget) {
      content = std::string(cut_to_tokens(content, budget));
      finish = "length";
    }
    const int64_t completion = content.empty() ? 0 : count_tokens(content);
    const int64_t created = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    send(res, 200,
         {{"id", "chatcmpl-standin-" + std::to_string(++completions_)},
          {"object", "chat.completion"},
          {"created", created},
          {"model", model_name_},
          {"choices",
           Json::array({{{"index", 0},
                         {"message", {{"role", "assistant"}, {"content", content}}},
                         {"finish_reason", finish}}})},
          {"usage",
           {{"prompt_tokens", prompt},
            {"completion_tokens", completion},
            {"total_tokens", prompt + completion}}}});
  }

  // The tokens of the chat prompt as a template would lay it out.
  static int64_t prompt_tokens(const Json& messages) {
    int64_t n = 3;
    for (const Json& m : messages) n += 4 + count_tokens(Script::content_text(json::get(m, "content")));
    return n;
  }

  // A thread that ticks every 50 ms and takes a tick far later than due for a stop the process
  // has just gone on from.
  void watch_for_stops() {
    std::thread([this] {
      for (Clock::time_point last = Clock::now();;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Clock::time_point now = Clock::now();
        if (now - last > std::chrono::milliseconds(500)) went_on_ns_ = now.time_since_epoch().count();
        last = now;
      }
    }).detach();
  }
  Clock::time_point went_on_at() const { return Clock::time_point(Clock::duration(went_on_ns_.load())); }

  const Options options_;
  const Controls controls_;
  EventLog& log_;
  Busy& busy_;
  Script script_;
  Slots slots_;
  const std::string model_name_;
  const Clock::time_point ready_at_;
  std::atomic<int64_t> loading_answers_left_;
  std::atomic<bool> found_ready_{false};  // a /health has answered that the model is loaded
  std::atomic<int64_t> completions_{0};
  std::atomic<int64_t> embeds_{0};  // embedding requests received, for STANDIN_DIE_AT_EMBED
  std::atomic<Clock::rep> went_on_ns_{0};  // when the process last went on after a stop
};

// SIGTERM and SIGINT end the server as a real one shuts down: status 0. They are blocked in every
// thread (block before any thread starts) and taken by one waiting thread, started once the
// server's socket exists, so no handler runs inside the server's code.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void block_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Logs each stop signal, then stops the server unless the controls say to ignore it (or, for a
// held SIGTERM, once no completion runs any more).
void stop_on_signals(httplib::Server& server, const Controls& controls, EventLog& log, Busy& busy) {
  std::thread([&server, &log, &busy, ignore = controls.ignore_sigterm,
               hold = controls.busy_ignores_sigterm] {
    const sigset_t set = stop_signals();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      log.write({{"event", "signal"}, {"signal", sig}, {"busy", busy.running()}});
      if (sig == SIGTERM && ignore) continue;
      if (sig == SIGTERM && hold) busy.wait_idle();
      break;
    }
    server.stop();
    // Requests still in flight get a moment, then the process ends regardless.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::_Exit(0);
  }).detach();
}

}  // namespace

constexpr std::string_view kUsage =
    "usage: talvoreen-llm-standin -m <model.gguf> [options]\n"
    "A stand-in for a local model server, for tests and runs without real models: it answers\n"
    "from word overlap (embeddings, rerank) and from a script in the model file (chat).\n"
    "\n"
    "options (values are separate arguments):\n"
    "  -m <path>                 model file: any readable file that begins with \"GGUF\"\n"
    "  --host <addr>             address to bind (default 127.0.0.1)\n"
    "  --port <n>                port to bind, 0..65535 (default 8080; 0 picks a free one)\n"
    "  -ngl <n>                  integer, auto or all; accepted and recorded\n"
    "  -np <n>, --parallel <n>   parallel sequences (default 1)\n"
    "  -c <n>                    context size in tokens (default 4096)\n"
    "  --embeddings              serve POST /v1/embeddings\n"
    "  --pooling <x>             none, mean, cls, last or rank; recorded\n"
    "  --reranking               serve POST /v1/rerank\n"
    "  --spec-type <x>           accepted and recorded\n"
    "  --seed <n>                accepted and recorded\n"
    "  -t <n>, --threads <n>     accepted and recorded\n"
    "  --help, -h                show this text\n"
    "  --version                 print the version\n"
    "\n"
    "test controls, read from the environment at start:\n"
    "  STANDIN_LOAD_DELAY_MS=<ms>     the model loads this long after start (default 0)\n"
    "  STANDIN_NEVER_HEALTHY=1        the model never finishes loading\n"
    "  STANDIN_LOADING_ANSWERS=<n>    the first n requests are answered as if the model were loading\n"
    "  STANDIN_EXIT_AT_START=<code>   exit at once with this status (after logging the start)\n"
    "  STANDIN_REPLY_DELAY_MS=<ms>    every POST waits this long before it answers\n"
    "  STANDIN_HEALTH_DELAY_MS=<ms>   every /health after the first loaded one waits this long\n"
    "  STANDIN_HTTP_STATUS=<code>     every POST is answered with this status and an error body\n"
    "  STANDIN_MALFORMED=1            every POST is answered 200 with a body that is not JSON\n"
    "  STANDIN_EMBED_DIM=<n>          embedding dimension (default 64)\n"
    "  STANDIN_EMBED_DELAY_MS=<ms>    an embedding request takes this long per input text\n"
    "  STANDIN_EMBED_TRICKLE_MS=<ms>  an embedding reply's body comes a byte every <ms>\n"
    "  STANDIN_LOG=<path>             append one JSON line per event (start, request, signal)\n"
    "  STANDIN_DIE_AFTER_MS=<ms>      exit with status 1 this long after start\n"
    "  STANDIN_DIE_AT_EMBED=<n>       exit with status 1 on the n-th embedding request, unanswered\n"
    "  STANDIN_IGNORE_SIGTERM=1       ignore SIGTERM: only SIGKILL stops the server\n"
    "  STANDIN_BUSY_IGNORES_SIGTERM=1 hold a SIGTERM that comes while a chat completion runs\n";

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (std::any_of(args.begin() + 1, args.end(), [](const std::string& a) { return talvoreen::program_args::asks_help(a); })) {
    std::cout << kUsage << std::flush;
    return 0;
  }
  if (std::any_of(args.begin() + 1, args.end(), [](const std::string& a) { return talvoreen::program_args::asks_version(a); })) {
    std::cout << kProgram << " " << talvoreen::program_args::kVersion << "\n" << std::flush;
    return 0;
  }
  const Controls controls = read_controls();
  EventLog log(controls.log_path);
  log.write({{"event", "start"}, {"pid", static_cast<int64_t>(getpid())}, {"argv", args}});
  if (controls.exit_at_start) return static_cast<int>(*controls.exit_at_start);
  talvoreen::process::ignore_sigpipe();

  const Options options = parse_args(args);
  httplib::Server server;
  block_stop_signals();
  Busy busy;
  Standin standin(options, controls, log, busy);
  standin.install(server);

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.host);
    if (port <= 0) fail(1, "error: cannot bind " + options.host + ": no free port");
  } else if (!server.bind_to_port(options.host, port)) {
    fail(1, "error: cannot bind " + options.host + ":" + std::to_string(port) +
                " (address in use or not available)");
  }
  std::cerr << kProgram << ": listening on http://" << options.host << ":" << port << std::endl;
  stop_on_signals(server, controls, log, busy);

  if (controls.die_after_ms > 0) {
    std::thread([ms = controls.die_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::cerr << kProgram << ": exiting as STANDIN_DIE_AFTER_MS asks" << std::endl;
      std::_Exit(1);
    }).detach();
  }
  const bool clean = server.listen_after_bind();
  // The signal thread may still be inside server.stop() or a log write when listening ends:
  // end the process without destroying the server and the log under it.
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(clean ? 0 : 1);
}
