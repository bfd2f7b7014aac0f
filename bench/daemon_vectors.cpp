// Missing vectors, remembered facts and a busy embedder against a real daemon, with the stand-in
// model server as the embedding and rerank models and its embedder slowed to a CPU's pace per
// text (it takes one batch at a time). Sections, each a table:
//   clients     1 client, then 8 at once, retrieving distinct queries for a while over entries
//               without vectors, from the daemon's start ("cold": the clients start as it is
//               spawned, before its embedder is up; "models-offline" replies count as replies but
//               not as blocks) and on a warm daemon (embedder up and one block answered first):
//               the vectors stored at exactly that many seconds after the clients start, what a
//               quiet spell after the last reply adds, the replies' median, p95 and max, and when
//               the first block and the last "models-offline" reply came;
//   saturated   32 clients for that many seconds over entries whose vectors are all stored, the
//               embedder at 290 ms a text, so that the query texts alone fill it: the replies'
//               figures, the blocks, and the texts the embedder was sent (queries only);
//   batch       one "remember" of 160 facts (20 topics, each stated 8 ways) at 0 and 100 ms a
//               text: the reply's "added" and "skipped", and how many of the added entries have a
//               vector stored when the reply comes;
//   idle        a daemon told of the project by one request and then left idle: how long until
//               every entry has its vector;
//   remembered  facts remembered one at a time and in a batch, then three retrievals: the
//               embedding requests and texts the embedder was sent.
// With --before, each figure is taken for that recall_daemon too (say, one built from the tree
// before a change), in the same run, beside the one built with this benchmark.
// Usage: bench_daemon_vectors [--before <recall_daemon>] [--only <section>,...]
//                             [entries] [seconds] [embed ms per text]
//        (defaults: every section; 1500 entries, for the clients, saturated and idle sections;
//        20 s, for the clients and saturated ones; 20 ms a text, for the clients, idle and
//        remembered ones)
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "daemon_bench_support.hpp"
#include "models/model_runtime.hpp"
#include "store/embedding_shelf.hpp"

using namespace daemon_bench;
namespace files = talvoreen::files;
namespace json = talvoreen::json;

namespace {

constexpr double kIdleSeconds = 40.0;  // the quiet spell after the clients' last reply
constexpr double kIdleCap = 120.0;     // the longest an idle daemon is watched
constexpr int kSaturatedClients = 32;
constexpr int kSaturatedDelayMs = 290;  // a text, so that the clients' query texts fill the embedder
constexpr double kReplyTimeout = 120.0;
constexpr double kBatchTimeout = 600.0;  // one request that embeds 160 texts on a slow embedder

const char* const kSections[] = {"clients", "saturated", "batch", "idle", "remembered"};

struct Settings {
  int entries = 1500;
  int seconds = 20;
  int delay_ms = 20;
  std::set<std::string> only;  // the sections to run; empty: all
  bool runs(const std::string& section) const { return only.empty() || only.contains(section); }
};


// A daemon with the stand-in models, its embedder at `delay_ms` a text.
DaemonOptions with_models(const std::string& program, int delay_ms,
                          std::vector<std::pair<std::string, std::string>> env = {}) {
  env.emplace_back("STANDIN_EMBED_DELAY_MS", std::to_string(delay_ms));
  return DaemonOptions{true, program, std::move(env)};
}

// The store of `dir` as it reads now; null when it cannot be read.
talvoreen::embedding_shelf::SharedMap store_of(const std::string& dir) {
  try {
    return talvoreen::embedding_shelf::_load_embed_cache(dir);
  } catch (const std::exception&) {
    return nullptr;
  }
}

size_t stored_vectors(const std::string& dir) {
  const auto map = store_of(dir);
  return map ? map->size() : 0;
}

Json retrieve_of(const std::string& root, int n) {
  return Json{{"op", "retrieve"}, {"root", root}, {"query", "why does the daemon socket time out " + std::to_string(n)}};
}

// What clients got back. Every reply counts for the times, "models-offline" ones included; a
// block is a reply with a non-empty block. A request whose connection the daemon had not taken
// yet (it is starting) is no reply; one that broke after it was taken failed.
class Replies {
 public:
  void add(const std::string& reply, double ms, double since_start_s) {
    const std::optional<Json> j = json::parse(reply);
    std::lock_guard lock(mu_);
    if (!j) {
      ++failed_;
      return;
    }
    ms_.push_back(ms);
    if (json::get(*j, "error") == "models-offline") {
      ++offline_;
      last_offline_s_ = since_start_s;
      return;
    }
    const Json& block = json::get(*j, "block");
    if (!block.is_string() || block.get_ref<const std::string&>().empty()) return;
    if (block_ms_.empty()) first_block_s_ = since_start_s;
    block_ms_.push_back(ms);
  }
  void failed() {
    std::lock_guard lock(mu_);
    ++failed_;
  }

  // The reply times, and the other counts; read once the clients have stopped.
  const std::vector<double>& ms() const { return ms_; }
  const std::vector<double>& block_ms() const { return block_ms_; }
  size_t blocks() const { return block_ms_.size(); }
  size_t offline() const { return offline_; }
  size_t failures() const { return failed_; }
  double first_block_s() const { return first_block_s_; }
  double last_offline_s() const { return last_offline_s_; }
  size_t at_least(double ms) const {
    return static_cast<size_t>(std::count_if(ms_.begin(), ms_.end(), [ms](double v) { return v >= ms; }));
  }

 private:
  std::mutex mu_;  // guards every field
  std::vector<double> ms_;
  std::vector<double> block_ms_;  // of the replies with a block
  size_t offline_ = 0, failed_ = 0;
  double first_block_s_ = -1, last_offline_s_ = -1;  // seconds from the clients' start
};

// `clients` threads retrieving distinct queries over `root` from their start until `seconds`
// later, each one request after another; `join` waits for their last replies.
class ClientLoad {
 public:
  ClientLoad(const std::string& sock, const std::string& root, int clients, int seconds)
      : t0_(Clock::now()), deadline_(t0_ + std::chrono::seconds(seconds)) {
    for (int c = 0; c < clients; ++c) threads_.emplace_back([this, sock, root, c] { run(sock, root, c); });
  }
  ~ClientLoad() { join(); }
  ClientLoad(const ClientLoad&) = delete;
  ClientLoad& operator=(const ClientLoad&) = delete;

  Clock::time_point started() const { return t0_; }
  Clock::time_point deadline() const { return deadline_; }
  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  const Replies& replies() const { return replies_; }

 private:
  void run(const std::string& sock, const std::string& root, int c) {
    for (int r = 0; Clock::now() < deadline_;) {
      const auto t0 = Clock::now();
      std::optional<talvoreen::ipc::Socket> s;
      try {
        s.emplace(talvoreen::ipc::connect(sock, kReplyTimeout));
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the daemon is starting
        continue;
      }
      try {
        s->send_all(json::render_line(retrieve_of(root, c * 100000 + r++)));
        const std::string reply = read_reply(*s);
        replies_.add(reply, millis_since(t0), millis_since(t0_) / 1000.0);
      } catch (const std::exception&) {
        replies_.failed();
      }
    }
  }

  Replies replies_;
  Clock::time_point t0_, deadline_;
  std::vector<std::thread> threads_;
};

// The replies' columns: count, blocks, models-offline, failures, median, p95 and max in ms.
void print_reply_columns(const Replies& r) {
  std::printf("%7zu %6zu %7zu %6zu %6.0f %6.0f %6.0f", r.ms().size(), r.blocks(), r.offline(), r.failures(),
              percentile(r.ms(), 0.5), percentile(r.ms(), 0.95), percentile(r.ms(), 1.0));
}

// ---- clients

// `clients` clients retrieving for the settings' seconds, then a quiet spell. Cold: they start as
// the daemon is spawned; warm: once its embedder is up and it has answered one block.
void clients_retrieving(const std::string& label, const std::string& program, const Settings& s, int clients, bool cold) {
  const retrieval_bench::Project project(s.entries, 0);
  const std::string& dir = project.dir();
  const std::string sock = project.root() + "/m.sock";  // where Daemon puts it
  std::optional<ClientLoad> load;
  if (cold) load.emplace(sock, project.root(), clients, s.seconds);
  const Daemon daemon(project.root(), with_models(program, s.delay_ms));
  if (!cold) {
    if (!daemon.wait_for(retrieve_of(project.root(), -1), "{\"block\"")) {
      std::fprintf(stderr, "the daemon gave no block (see %s)\n", daemon.log_path().c_str());
      return;
    }
  }
  const size_t at_start = stored_vectors(dir);
  if (!cold) load.emplace(sock, project.root(), clients, s.seconds);
  std::this_thread::sleep_until(load->deadline());
  const size_t at_deadline = stored_vectors(dir);
  load->join();
  std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
  const size_t after_idle = stored_vectors(dir);
  const Replies& r = load->replies();
  std::printf("  %-5s %7d %-6s | %5zu %7zu %7zu %5zu | ", cold ? "cold" : "warm", clients, label.c_str(), at_start,
              at_deadline - at_start, after_idle - at_deadline, after_idle);
  print_reply_columns(r);
  std::printf(" %6zu %6.0f %6.1f %7.1f\n", r.at_least(2000), percentile(r.block_ms(), 0.5), r.first_block_s(),
              r.last_offline_s());
  std::fflush(stdout);
}

void clients_section(const Programs& programs, const Settings& s) {
  std::printf("\nclients retrieving distinct queries for %d s over %d entries without vectors, embedder at %d ms a text,\n"
              "then %.0f s quiet after the last reply (vectors: stored when the clients start, in their %d s, added by\n"
              "the quiet spell, total; reply times in ms, and the median of those with a block; the first block and\n"
              "the last models-offline reply in s from the clients' start, -1 for none):\n",
              s.seconds, s.entries, s.delay_ms, kIdleSeconds, s.seconds);
  std::printf("  start clients daemon |  at 0 in %2d s  +quiet total | replies blocks offline failed median    p95    max  >=2 s blkmed 1st bl offl to\n",
              s.seconds);
  for (const bool cold : {true, false}) {
    for (const int clients : {1, 8}) {
      for (const auto& [label, program] : programs) clients_retrieving(label, program, s, clients, cold);
    }
  }
}

// ---- the texts the embedder was sent

struct EmbedLog {
  size_t requests = 0;
  size_t single = 0;    // requests of one text
  size_t texts = 0;
  size_t queries = 0;   // texts with the query instruction in front
  size_t repeated = 0;  // distinct texts sent more than once
};

EmbedLog embed_log(const std::string& standin_log) {
  EmbedLog out;
  std::map<std::string, int> seen;
  const std::string events = files::read_all(standin_log).data;
  for (const std::string_view line : files::split_lines_lf(events)) {
    const auto e = json::parse(line);
    if (!e || json::get(*e, "path") != "/v1/embeddings") continue;
    const Json& input = json::get(json::get(*e, "body"), "input");
    ++out.requests;
    out.single += input.size() == 1 ? 1 : 0;
    for (const Json& t : input) {
      const std::string text = t.is_string() ? t.get<std::string>() : t.dump();
      ++out.texts;
      out.queries += text.starts_with(talvoreen::model_runtime::_EMBED_INSTRUCT) ? 1 : 0;
      ++seen[text];
    }
  }
  for (const auto& [text, n] : seen) out.repeated += n > 1 ? 1 : 0;
  return out;
}

// ---- saturated

// 32 clients against an embedder that their query texts alone keep busy, over a project with
// every vector stored: only queries are left to embed.
void saturated(const std::string& label, const std::string& program, const Settings& s) {
  const retrieval_bench::Project project(s.entries, standin_dim());
  const std::string standin_log = project.root() + "/standin.jsonl";
  const Daemon daemon(project.root(), with_models(program, kSaturatedDelayMs, {{"STANDIN_LOG", standin_log}}));
  if (!daemon.wait_for(retrieve_of(project.root(), -1), "{\"block\"")) {
    std::fprintf(stderr, "the daemon gave no block (see %s)\n", daemon.log_path().c_str());
    return;
  }
  ClientLoad load(daemon.sock(), project.root(), kSaturatedClients, s.seconds);
  load.join();
  const Replies& r = load.replies();
  const EmbedLog sent = embed_log(standin_log);
  std::printf("  %-6s | ", label.c_str());
  print_reply_columns(r);
  std::printf(" %7zu %5zu | %6zu %7zu %6zu | %6zu\n", r.at_least(2500), r.at_least(5000), sent.requests, sent.queries,
              sent.texts - sent.queries, stored_vectors(project.dir()));
  std::fflush(stdout);
}

void saturated_section(const Programs& programs, const Settings& s) {
  std::printf("\n%d clients retrieving distinct queries for %d s over %d entries whose vectors are all stored, embedder at\n"
              "%d ms a text (reply times in ms; texts the embedder was sent, the warming request's included; vectors\n"
              "stored at the end):\n",
              kSaturatedClients, s.seconds, s.entries, kSaturatedDelayMs);
  std::printf("  daemon | replies blocks offline failed median    p95    max >=2.5 s  >=5 s |  calls queries others | stored\n");
  for (const auto& [label, program] : programs) saturated(label, program, s);
}

// ---- batch

// 160 facts: 20 topics, each stated 8 ways (clauses turned round, a word changed, filler added,
// the reason left out), in topic order, so that a batch holds near-duplicates of its own facts.
Json batch_facts() {
  struct Topic {
    const char* subject;
    const char* does;
    const char* because;
  };
  static const Topic kTopics[] = {
      {"the release build", "uses Ninja with three parallel jobs", "the shared machine has only eight cores"},
      {"the daemon socket", "lives in the data directory as m.sock", "every hook must find it at a fixed path"},
      {"the integration tests", "run against a real git repository", "provenance needs genuine commits"},
      {"the embedding server", "answers one batch at a time", "the CPU model cannot run requests in parallel"},
      {"database migrations", "run before the web workers start", "old workers would read a stale schema"},
      {"the staging deploy", "waits for a green pipeline on main", "broken builds once reached customers"},
      {"flaky pytest cases", "get quarantined in a separate marker", "they hid real failures in nightly runs"},
      {"the parser", "rejects tabs inside quoted keys", "editors rewrote them silently"},
      {"cargo builds", "share one target directory per workspace", "each crate rebuilt dependencies otherwise"},
      {"the retry helper", "doubles its delay up to thirty seconds", "the upstream API rate limits bursts"},
      {"config files", "are read once at startup", "reloading them mid request caused races"},
      {"widget snapshots", "are regenerated only on Linux", "fonts render differently on macOS"},
      {"the token cache", "expires entries after fifteen minutes", "identity provider rotates signing keys"},
      {"log rotation", "keeps seven compressed files", "disk quota on build agents is small"},
      {"the schema registry", "requires backward compatible changes", "consumers upgrade weeks after producers"},
      {"frontend assets", "are fingerprinted by content hash", "browsers cached outdated bundles"},
      {"the queue consumer", "acknowledges messages after commit", "crashes lost acknowledged work"},
      {"code review", "needs two approvals for payment modules", "refund bugs cost real money"},
      {"the timeout for health checks", "stays at five seconds", "slow disks delayed startup probes"},
      {"benchmark runs", "pin each process to one core", "scheduler noise skewed the medians"},
  };
  Json facts = Json::array();
  for (const Topic& t : kTopics) {
    const std::string s = t.subject, p = t.does, r = t.because;
    std::string cap = s;
    cap[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(cap[0])));
    for (const std::string& text :
         {cap + " " + p + " because " + r + ".", "Because " + r + ", " + s + " " + p + ".",
          "Note that " + s + " " + p + ", since " + r + ".", cap + " " + p + ".",
          "Remember: " + s + " always " + p + " because " + r + ".", "In this project " + s + " " + p + " because " + r + ".",
          "As agreed with the team, and for this whole project, " + s + " " + p + " because " + r + ".",
          "The reason " + s + " " + p + " is that " + r + "."}) {
      facts.push_back({{"text", text}});
    }
  }
  return facts;
}

// One batch remember on a warm daemon: what the reply says, and the vectors stored for the
// entries it added when it comes.
void batch_remember(const std::string& label, const std::string& program, int delay_ms) {
  const retrieval_bench::Project project(0, 0);
  const std::string& root = project.root();
  const Daemon daemon(root, with_models(program, delay_ms));
  if (!daemon.wait_for(Json{{"op", "search"}, {"root", root}, {"query", "warm"}}, "{\"entries\"")) {
    std::fprintf(stderr, "the daemon's embedder never came up (see %s)\n", daemon.log_path().c_str());
    return;
  }
  const Json facts = batch_facts();
  const auto t0 = Clock::now();
  std::string raw;
  try {
    raw = send(daemon.sock(), Json{{"op", "remember"}, {"root", root}, {"facts", facts}}, kBatchTimeout);
  } catch (const std::exception& e) {
    std::printf("  %7d %-6s | the request failed: %s\n", delay_ms, label.c_str(), e.what());
    return;
  }
  const double took = millis_since(t0) / 1000.0;
  const auto store = store_of(project.dir());
  const std::optional<Json> reply = json::parse(raw);
  if (!reply || !json::get(*reply, "ids").is_array()) {
    std::printf("  %7d %-6s | no ids in the reply: %.200s\n", delay_ms, label.c_str(), raw.c_str());
    return;
  }
  size_t with_vector = 0;
  for (const Json& id : json::get(*reply, "ids")) {
    with_vector += id.is_string() && store && store->contains(id.get_ref<const std::string&>()) ? 1 : 0;
  }
  std::printf("  %7d %-6s | %7.1f %5s %7s %11zu\n", delay_ms, label.c_str(), took,
              json::render(json::get(*reply, "added")).c_str(), json::render(json::get(*reply, "skipped")).c_str(),
              with_vector);
  std::fflush(stdout);
}

void batch_section(const Programs& programs) {
  std::printf("\none remember of %zu facts (20 topics, each stated 8 ways) on a warm daemon; vectors stored for the added\n"
              "entries when the reply comes:\n",
              batch_facts().size());
  std::printf("  ms/text daemon | reply s added skipped with vector\n");
  for (const int delay_ms : {0, 100}) {
    for (const auto& [label, program] : programs) batch_remember(label, program, delay_ms);
  }
}

// ---- idle

// One request names the project; then nothing. Seconds until every entry has its vector.
void idle_daemon(const std::string& label, const std::string& program, const Settings& s) {
  const retrieval_bench::Project project(s.entries, 0);
  const Daemon daemon(project.root(), with_models(program, s.delay_ms));
  if (!daemon.wait_for(Json{{"op", "ping"}, {"root", project.root()}}, "{")) return;
  const auto t0 = Clock::now();
  size_t n = 0;
  while ((n = stored_vectors(project.dir())) < static_cast<size_t>(s.entries) && millis_since(t0) < kIdleCap * 1000.0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (n == static_cast<size_t>(s.entries)) {
    std::printf("  %-6s | %8.1f %7zu\n", label.c_str(), millis_since(t0) / 1000.0, n);
  } else {
    std::printf("  %-6s | %8s %7zu\n", label.c_str(), "-", n);
  }
  std::fflush(stdout);
}

void idle_section(const Programs& programs, const Settings& s) {
  std::printf("\nan idle daemon after one request naming a project of %d entries without vectors, embedder at %d ms a text\n"
              "(all of them: %.1f s of embedding; watched for %.0f s at most):\n",
              s.entries, s.delay_ms, s.entries * s.delay_ms / 1000.0, kIdleCap);
  std::printf("  daemon | all in s  stored\n");
  for (const auto& [label, program] : programs) idle_daemon(label, program, s);
}

// ---- remembered

// 54 facts remembered one at a time and a batch of 50, then three retrievals: 104 facts and 3
// queries to embed.
void remembered_facts(const std::string& label, const std::string& program, const Settings& s) {
  const retrieval_bench::Project project(0, 0);
  const std::string standin_log = project.root() + "/standin.jsonl";
  const Daemon daemon(project.root(), with_models(program, s.delay_ms, {{"STANDIN_LOG", standin_log}}));
  const Json probe{{"op", "search"}, {"root", project.root()}, {"query", "warm"}};
  if (!daemon.wait_for(probe, "{\"entries\"")) return;
  const std::string& root = project.root();
  for (int i = 0; i < 54; ++i) {
    send(daemon.sock(), Json{{"op", "remember"}, {"root", root},
                             {"text", "Single fact " + std::to_string(i) + " about module m" + std::to_string(i * 37 % 101)}});
  }
  Json facts = Json::array();
  for (int i = 0; i < 50; ++i) facts.push_back({{"text", "Batch fact " + std::to_string(i) + " about part p" + std::to_string(i * 53 % 97)}});
  send(daemon.sock(), Json{{"op", "remember"}, {"root", root}, {"facts", facts}}, kReplyTimeout);
  for (int q = 0; q < 3; ++q) send(daemon.sock(), retrieve_of(root, q), kReplyTimeout);
  // What the daemon may still embed of them on its own.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const EmbedLog sent = embed_log(standin_log);
  std::printf("  %-6s | %8zu %8zu %6zu %8zu\n", label.c_str(), sent.requests, sent.single, sent.texts, sent.repeated);
  std::fflush(stdout);
}

void remembered_section(const Programs& programs, const Settings& s) {
  std::printf("\n104 facts remembered (54 one at a time, a batch of 50), then 3 retrievals, embedder at %d ms a text; the\n"
              "embedding requests the stand-in logged (the warming search's included):\n",
              s.delay_ms);
  std::printf("  daemon | requests one-text  texts repeated\n");
  for (const auto& [label, program] : programs) remembered_facts(label, program, s);
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_daemon_vectors [--before <recall_daemon>] [--only <section>,...] [entries] [seconds] "
               "[embed ms per text]\n  sections: clients, saturated, batch, idle, remembered\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<SideBySide> args = side_by_side_args(argc, argv, kSections);
  if (!args || args->plain.size() > 3) return usage();
  const Programs& programs = args->programs;
  const std::vector<std::string>& numbers = args->plain;
  Settings s;
  s.only = args->only;
  if (numbers.size() > 0) s.entries = std::max(1, std::atoi(numbers[0].c_str()));
  if (numbers.size() > 1) s.seconds = std::max(1, std::atoi(numbers[1].c_str()));
  if (numbers.size() > 2) s.delay_ms = std::clamp(std::atoi(numbers[2].c_str()), 0, 60000);
  talvoreen::process::ignore_sigpipe();

  std::printf("load %s\n", load_average().c_str());
  if (s.runs("clients")) clients_section(programs, s);
  if (s.runs("saturated")) saturated_section(programs, s);
  if (s.runs("batch")) batch_section(programs);
  if (s.runs("idle")) idle_section(programs, s);
  if (s.runs("remembered")) remembered_section(programs, s);
  std::printf("\nload %s\n", load_average().c_str());
  return 0;
}
