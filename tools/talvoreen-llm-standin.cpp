// talvoreen-llm-standin: a small local model server for tests and for runs without real models.
// It speaks the model server's command line and HTTP interface, answering from word features and
// from a script instead of a model.
//
// Command line (values are separate arguments):
//   -m <path>            model file; when it names a JSON script (below) chat replies follow it
//   --host <addr>        address to bind (default 127.0.0.1)
//   --port <n>           port to bind, 0..65535 (default 8080; 0 lets the system pick)
//   -ngl <n>             accepted and recorded (integer)
//   -np <n>, --parallel <n>   accepted and recorded (integer >= 1)
//   -c <n>               accepted and recorded (integer >= 0)
//   --embeddings         serve POST /v1/embeddings
//   --pooling <x>        none | mean | cls | last | rank; recorded
//   --reranking          serve POST /v1/rerank
//   --spec-type <x>      accepted and recorded
//   --seed <n>           accepted and recorded (integer)
// An unknown option, a missing or bad value, or a missing -m exits with status 2 and a message
// on stderr; a port that cannot be bound exits with status 1. Once listening it writes
// "talvoreen-llm-standin: listening on http://<host>:<port>" to stderr.
//
// Endpoints:
//   GET  /health               503 {"status": "loading model"} while loading, then 200 {"status": "ok"}
//   POST /v1/embeddings        {"input": text or [texts]} -> {"object": "list", "data": [{"object":
//                              "embedding", "index": i, "embedding": [...]}], "model": ...};
//                              unit vectors from hashed lower-cased words, so texts sharing words are
//                              near. A leading "Instruct: ...Query: " instruction is not counted.
//                              501 without --embeddings.
//   POST /v1/rerank            {"query": q, "documents": [d...]} -> {"results": [{"index": i,
//                              "relevance_score": x}]}, best first; x = 20 * (share of the query's
//                              words found in the document) - 10, so -10 means no overlap.
//                              501 without --reranking.
//   POST /v1/chat/completions  {"messages": [...]} -> {"choices": [{"index": 0, "message": {"role":
//                              "assistant", "content": reply}, "finish_reason": "stop"}], ...};
//                              "stream": true is refused with 400.
// POSTs answer 503 while loading, 400 for a body that is not JSON, 404 on other paths.
//
// Chat script: the -m file, when it exists and parses as a JSON object:
//   {"queue": [reply, ...],
//    "rules": [{"match": "<pattern>", "field": "last_user" | "system" | "any", "reply": reply}, ...],
//    "default": reply}
// Each completion takes the next queue entry while any is left (the queue lives in memory, so a
// restarted server starts it again), else the reply of the first rule whose pattern is found in
// the chosen text, else "default", else "{}". A pattern is a regular expression searched anywhere
// in the text; one that does not compile is matched as a plain substring. "field" picks the last
// user message (the default), the system messages, or every message, joined by "\n". A reply that
// is not a text is sent as its JSON rendering.
//
// Test controls, read from the environment at start:
//   STANDIN_LOAD_DELAY_MS=<ms>   /health answers 503 for this long after start (default 0)
//   STANDIN_NEVER_HEALTHY=1      /health never answers 200
//   STANDIN_EXIT_AT_START=<code> exit at once with this status (after logging the start)
//   STANDIN_REPLY_DELAY_MS=<ms>  every POST waits this long before it answers
//   STANDIN_HTTP_STATUS=<code>   every POST is answered with this status and a JSON error body
//   STANDIN_MALFORMED=1          every POST is answered 200 with a body that is not JSON
//   STANDIN_EMBED_DIM=<n>        embedding dimension (default 64)
//   STANDIN_LOG=<path>           append one JSON line per event: {"event": "start", "pid": ...,
//                                "argv": [...]} first, then {"event": "request", "method": ...,
//                                "path": ..., "body": <JSON body, or its text when it is not JSON>}
//                                for every request, /health included
//   STANDIN_DIE_AFTER_MS=<ms>    exit with status 1 this long after start
//   STANDIN_IGNORE_SIGTERM=1     ignore SIGTERM, so only SIGKILL stops the server
// A control with a value that is not a whole number exits with status 2.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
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
  bool embeddings = false;
  bool reranking = false;
};

int64_t int_value(const std::string& flag, const std::string& value, int64_t lo, int64_t hi) {
  const auto v = text::parse_int(value);
  if (!v || *v < lo || *v > hi) fail(2, "error: bad value for " + flag + ": '" + value + "'");
  return *v;
}

Options parse_args(const std::vector<std::string>& args) {
  Options o;
  bool have_model = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& flag = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) fail(2, "error: " + flag + " needs a value");
      return args[++i];
    };
    if (flag == "-m" || flag == "--model") {
      o.model = value();
      have_model = true;
    } else if (flag == "--host") {
      o.host = value();
    } else if (flag == "--port") {
      o.port = static_cast<int>(int_value(flag, value(), 0, 65535));
    } else if (flag == "-ngl" || flag == "--n-gpu-layers") {
      int_value(flag, value(), -1, 100000);
    } else if (flag == "-np" || flag == "--parallel") {
      int_value(flag, value(), 1, 4096);
    } else if (flag == "-c" || flag == "--ctx-size") {
      int_value(flag, value(), 0, INT32_MAX);
    } else if (flag == "--seed") {
      int_value(flag, value(), INT64_MIN, INT64_MAX);
    } else if (flag == "--pooling") {
      static const std::set<std::string> kinds = {"none", "mean", "cls", "last", "rank"};
      if (!kinds.count(value())) fail(2, "error: bad value for --pooling: '" + args[i] + "'");
    } else if (flag == "--spec-type") {
      value();
    } else if (flag == "--embeddings" || flag == "--embedding") {
      o.embeddings = true;
    } else if (flag == "--reranking" || flag == "--rerank") {
      o.reranking = true;
    } else {
      fail(2, "error: unknown argument: " + flag);
    }
  }
  if (!have_model || o.model.empty()) fail(2, "error: -m <model path> is required");
  return o;
}

// ---- test controls ----

struct Controls {
  int64_t load_delay_ms = 0;
  bool never_healthy = false;
  std::optional<int64_t> exit_at_start;
  int64_t reply_delay_ms = 0;
  int64_t http_status = 0;
  bool malformed = false;
  int64_t embed_dim = 64;
  std::string log_path;
  int64_t die_after_ms = 0;
  bool ignore_sigterm = false;
};

std::optional<int64_t> env_int(const char* name, int64_t lo, int64_t hi) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  return int_value(name, raw, lo, hi);
}

bool env_flag(const char* name) { return env_int(name, 0, 1).value_or(0) == 1; }

Controls read_controls() {
  Controls c;
  c.load_delay_ms = env_int("STANDIN_LOAD_DELAY_MS", 0, INT32_MAX).value_or(0);
  c.never_healthy = env_flag("STANDIN_NEVER_HEALTHY");
  c.exit_at_start = env_int("STANDIN_EXIT_AT_START", 0, 255);
  c.reply_delay_ms = env_int("STANDIN_REPLY_DELAY_MS", 0, INT32_MAX).value_or(0);
  c.http_status = env_int("STANDIN_HTTP_STATUS", 100, 599).value_or(0);
  c.malformed = env_flag("STANDIN_MALFORMED");
  c.embed_dim = env_int("STANDIN_EMBED_DIM", 1, 65536).value_or(64);
  if (const char* log = std::getenv("STANDIN_LOG")) c.log_path = log;
  c.die_after_ms = env_int("STANDIN_DIE_AFTER_MS", 1, INT32_MAX).value_or(0);
  c.ignore_sigterm = env_flag("STANDIN_IGNORE_SIGTERM");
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

// ---- chat script ----

std::string reply_text(const Json& reply) {
  return reply.is_string() ? reply.get<std::string>() : json::render(reply);
}

struct Rule {
  std::string pattern;
  std::optional<Regex> regex;  // none when the pattern does not compile: plain substring
  std::string field;
  std::string reply;
};

class Script {
 public:
  explicit Script(const std::string& path) {
    const auto file = files::read_all(path);
    if (!file.ok) return;
    const auto doc = json::parse(file.data);
    if (!doc || !doc->is_object()) return;
    const Json& queue = json::get(*doc, "queue");
    for (const Json& q : queue.is_array() ? queue : Json::array()) queue_.push_back(reply_text(q));
    const Json& rules = json::get(*doc, "rules");
    for (const Json& r : rules.is_array() ? rules : Json::array())
      if (r.is_object()) rules_.push_back(make_rule(r));
    if (doc->contains("default")) default_ = reply_text((*doc)["default"]);
  }

  std::string reply_for(const Json& messages) {
    {
      std::lock_guard lock(mu_);  // guards queue_
      if (!queue_.empty()) {
        std::string next = std::move(queue_.front());
        queue_.pop_front();
        return next;
      }
    }
    for (const Rule& rule : rules_) {
      const std::string subject = field_text(messages, rule.field);
      const bool hit = rule.regex ? rule.regex->search(subject).has_value()
                                  : subject.find(rule.pattern) != std::string::npos;
      if (hit) return rule.reply;
    }
    return default_.value_or("{}");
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
    return rule;
  }

  static std::string content_text(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (content.is_array())
      for (const Json& part : content)
        if (json::get(part, "text").is_string()) out += json::get(part, "text").get<std::string>();
    return out;
  }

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

  std::mutex mu_;
  std::deque<std::string> queue_;
  std::vector<Rule> rules_;
  std::optional<std::string> default_;
};

// ---- server ----

Json error_body(int status, const std::string& message) {
  return {{"error", {{"code", status}, {"message", message}}}};
}

class Standin {
 public:
  Standin(Options options, Controls controls, EventLog& log)
      : options_(std::move(options)),
        controls_(std::move(controls)),
        log_(log),
        script_(options_.model),
        model_name_(files::basename(options_.model)),
        ready_at_(Clock::now() + std::chrono::milliseconds(controls_.load_delay_ms)) {}

  void install(httplib::Server& server) {
    server.Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (!ready()) return send(res, 503, {{"status", "loading model"}});
      send(res, 200, {{"status", "ok"}});
    });
    post(server, "/v1/embeddings", &Standin::embeddings);
    post(server, "/v1/rerank", &Standin::rerank);
    post(server, "/v1/chat/completions", &Standin::chat);
    auto not_found = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      send(res, 404, error_body(404, "no such endpoint: " + req.path));
    };
    server.Get(".*", not_found);
    server.Post(".*", not_found);
  }

 private:
  using Endpoint = void (Standin::*)(const Json&, httplib::Response&);

  bool ready() const { return !controls_.never_healthy && Clock::now() >= ready_at_; }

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
      record(req);
      if (controls_.reply_delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(controls_.reply_delay_ms));
      if (!ready()) return send(res, 503, error_body(503, "loading model"));
      if (controls_.http_status != 0)
        return send(res, static_cast<int>(controls_.http_status),
                    error_body(static_cast<int>(controls_.http_status), "forced status"));
      if (controls_.malformed) {
        res.status = 200;
        return res.set_content("this is not JSON {", "application/json");
      }
      const auto body = json::parse(req.body);
      if (!body || !body->is_object()) return send(res, 400, error_body(400, "body is not a JSON object"));
      (this->*endpoint)(*body, res);
    });
  }

  void embeddings(const Json& body, httplib::Response& res) {
    if (!options_.embeddings)
      return send(res, 501, error_body(501, "embeddings are not enabled (start with --embeddings)"));
    const Json& input = json::get(body, "input");
    std::vector<std::string> texts;
    if (input.is_string()) texts.push_back(input.get<std::string>());
    for (const Json& t : input.is_array() ? input : Json::array()) {
      if (!t.is_string()) return send(res, 400, error_body(400, "input must hold texts"));
      texts.push_back(t.get<std::string>());
    }
    if (!input.is_string() && !input.is_array())
      return send(res, 400, error_body(400, "input must be a text or a list of texts"));
    Json data = Json::array();
    for (size_t i = 0; i < texts.size(); ++i)
      data.push_back({{"object", "embedding"},
                      {"index", i},
                      {"embedding", embed(texts[i], static_cast<size_t>(controls_.embed_dim))}});
    send(res, 200, {{"object", "list"}, {"data", std::move(data)}, {"model", model_name_}});
  }

  void rerank(const Json& body, httplib::Response& res) {
    if (!options_.reranking)
      return send(res, 501, error_body(501, "reranking is not enabled (start with --reranking)"));
    const Json& query = json::get(body, "query");
    const Json& documents = json::get(body, "documents");
    if (!query.is_string() || !documents.is_array())
      return send(res, 400, error_body(400, "query must be a text and documents a list"));
    std::vector<std::pair<double, size_t>> scored;
    for (size_t i = 0; i < documents.size(); ++i) {
      if (!documents[i].is_string()) return send(res, 400, error_body(400, "documents must be texts"));
      scored.emplace_back(relevance(query.get<std::string>(), documents[i].get<std::string>()), i);
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    Json results = Json::array();
    for (const auto& [score, index] : scored)
      results.push_back({{"index", index}, {"relevance_score", score}});
    send(res, 200, {{"object", "list"}, {"model", model_name_}, {"results", std::move(results)}});
  }

  void chat(const Json& body, httplib::Response& res) {
    if (json::get(body, "stream") == true)
      return send(res, 400, error_body(400, "streaming is not supported"));
    const Json& messages = json::get(body, "messages");
    if (!messages.is_array()) return send(res, 400, error_body(400, "messages must be a list"));
    const std::string content = script_.reply_for(messages);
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
                         {"finish_reason", "stop"}}})}});
  }

  const Options options_;
  const Controls controls_;
  EventLog& log_;
  Script script_;
  const std::string model_name_;
  const Clock::time_point ready_at_;
  std::atomic<int64_t> completions_{0};
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  const Controls controls = read_controls();
  EventLog log(controls.log_path);
  log.write({{"event", "start"}, {"pid", static_cast<int64_t>(getpid())}, {"argv", args}});
  if (controls.exit_at_start) return static_cast<int>(*controls.exit_at_start);
  if (controls.ignore_sigterm) signal(SIGTERM, SIG_IGN);
  talvoreen::process::ignore_sigpipe();

  const Options options = parse_args(args);
  httplib::Server server;
  Standin standin(options, controls, log);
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

  if (controls.die_after_ms > 0) {
    std::thread([ms = controls.die_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::cerr << kProgram << ": exiting as STANDIN_DIE_AFTER_MS asks" << std::endl;
      std::_Exit(1);
    }).detach();
  }
  return server.listen_after_bind() ? 0 : 1;
}
