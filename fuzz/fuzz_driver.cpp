// A stand-in for libFuzzer's driver where the compiler has none (GCC): it runs every input of the
// seed corpus through LLVMFuzzerTestOneInput, then mutates them at random for a number of seconds:
// bytes (flips, inserts, cuts, copies) and, for inputs that are JSON objects, members (values at
// and beyond the ends of the integer range, texts with multi-byte characters, wrong types, other
// ops and keys). A finding ends the process (a sanitizer report or the target's own abort); the
// input that caused it is left in the artifact file, which a clean run removes.
//   route_fuzz_driver [--seconds N] [--seed S] [--artifact PATH] [--timeout N] <corpus>...
// A corpus argument is a file or a folder of files. An input that runs longer than --timeout
// seconds (default 120) is a finding too.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "server/daemon_route.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace talvoreen::fuzz {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  double seconds = 3.0;
  uint64_t seed = 0;
  double timeout = 120.0;
  std::string artifact = "route-fuzz-input";
  std::vector<std::string> corpus;
};

[[noreturn]] void usage() {
  std::fputs("usage: route_fuzz_driver [--seconds N] [--seed S] [--artifact PATH] [--timeout N] "
             "<corpus file or folder>...\n",
             stderr);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  o.seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--seconds" && has_value) {
      o.seconds = std::atof(argv[++i]);
    } else if (arg == "--seed" && has_value) {
      o.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--artifact" && has_value) {
      o.artifact = argv[++i];
    } else if (arg == "--timeout" && has_value) {
      o.timeout = std::atof(argv[++i]);
    } else if (arg.starts_with("-")) {
      usage();
    } else {
      o.corpus.push_back(arg);
    }
  }
  if (o.corpus.empty()) usage();
  return o;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> load_corpus(const std::vector<std::string>& args) {
  std::vector<std::filesystem::path> paths;
  for (const std::string& a : args) {
    if (std::filesystem::is_directory(a)) {
      for (const auto& e : std::filesystem::directory_iterator(a)) {
        if (e.is_regular_file()) paths.push_back(e.path());
      }
    } else {
      paths.emplace_back(a);
    }
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> inputs;
  for (const auto& p : paths) inputs.push_back(read_file(p));
  return inputs;
}

// ---- what mutations draw from ----

const std::vector<Json>& interesting_values() {
  static const std::vector<Json> values = [] {
    const int64_t lo = std::numeric_limits<int64_t>::min();
    const int64_t hi = std::numeric_limits<int64_t>::max();
    std::vector<Json> v{
        lo, lo + 1, hi, hi - 1, -1, 0, 1, 2, 3, 7, 25, 26, 100, 2500, 3650, 3651,
        int64_t{1} << 31, int64_t{1} << 40, (int64_t{1} << 40) + 1, int64_t{500000000000000000},
        int64_t{512409557603043101}, uint64_t{18446744073709551615ULL}, uint64_t{1} << 63,
        1e308, -1e308, 5.2e17, -5.2e17, 4000.9, -2.7, 0.5, 1e-300,
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), true, false, nullptr, Json::array(),
        Json::object(), Json::array({1, "a", nullptr}), Json{{"a", 1}}, "", " ", "x",
        "9223372036854775807", "-9223372036854775808", "9223372036854775808",
        "99999999999999999999999", "-99999999999999999999999", " 12 ", "+7\n", "1.5", "1e5",
        "inf", "nan", "0-9223372036854775807", "9223372036854775800-9223372036854775807",
        "9223372036854775807-0", "3-40", "007", "\u0663", "\u0663-\u0669", "\u00e9",
        "a\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "\U0001F600\U0001F600\U0001F600",
        "compact", "standard", "rich", "helpful", "wrong", "stale", "user", "channel", "project",
        "self", "7d", "48h", "2w", "2026-01-01", "2026-01-01T10:00:00+00:00", "src/app.py",
        "../../etc/passwd", "/dev/zero", "pytest", "step 9223372036854775807",
        "steps 3, 9223372036854775806 and 9223372036854775807", "a1b2c3d4e5f6", "a1b2c3d4",
        "b2c3d4e5f6a1", "HEAD", "--all", "-n"};
    v.emplace_back(std::string(5000, 'a'));
    std::string accents;
    for (int i = 0; i < 3000; ++i) accents += "\u00e9";
    v.emplace_back(accents);
    return v;
  }();
  return values;
}

const std::vector<std::string>& keys() {
  static const std::vector<std::string> k{
      "op", "root", "ws", "query", "budget", "limit", "days", "steps", "flips", "story", "net",
      "resonant", "connected", "first_seen", "file", "kind", "since", "ok", "agent", "context",
      "id", "text", "type", "source", "subject", "scope", "detail", "command", "why", "verdict",
      "tags", "polarity", "entry", "transcript", "candidates", "goal", "source_ref",
      "transcript_path", "path", "session", "force", "step", "commit", "at", "salience",
      "pinned", "question", "files", "facts", "value", "__cancel__"};
  return k;
}

std::vector<std::string> op_names() {
  std::vector<std::string> out;
  for (const daemon::Op& op : daemon::op_table()) out.emplace_back(op.name);
  return out;
}

// ---- mutations ----

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed), ops_(op_names()) {}

  std::string mutate(const std::string& input, const std::vector<std::string>& corpus) {
    std::string out = input;
    const int rounds = 1 + pick(4);
    for (int i = 0; i < rounds; ++i) {
      if (const auto parsed = json::parse(out); parsed && parsed->is_object() && pick(4) != 0) {
        Json body = *parsed;
        mutate_json(body);
        out = json::render(body);
      } else {
        mutate_bytes(out, corpus);
      }
    }
    return out;
  }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  const Json& value() {
    const auto& v = interesting_values();
    return v[pick(v.size())];
  }

  // A member of `body`, or of a map or list inside it, gets another value; or a member is added,
  // dropped, or the op changes.
  void mutate_json(Json& body) {
    switch (pick(6)) {
      case 0:
        body["op"] = ops_[pick(ops_.size())];
        return;
      case 1:
        body[keys()[pick(keys().size())]] = value();
        return;
      case 2:
        if (!body.empty()) body.erase(std::next(body.begin(), static_cast<long>(pick(body.size()))));
        return;
      case 3: {  // a member nested inside a map or list member
        if (body.empty()) return;
        Json& member = *std::next(body.begin(), static_cast<long>(pick(body.size())));
        if (member.is_array() && !member.empty()) {
          member[pick(member.size())] = value();
        } else if (member.is_object()) {
          member[keys()[pick(keys().size())]] = value();
        } else {
          member = Json::array({value(), value()});
        }
        return;
      }
      default:
        if (!body.empty()) *std::next(body.begin(), static_cast<long>(pick(body.size()))) = value();
        return;
    }
  }

  void mutate_bytes(std::string& s, const std::vector<std::string>& corpus) {
    switch (pick(7)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        return;
      case 1:
        s.insert(pick(s.size() + 1), 1, static_cast<char>(pick(256)));
        return;
      case 2:
        if (!s.empty()) {
          const size_t at = pick(s.size());
          s.erase(at, 1 + pick(std::min<size_t>(16, s.size() - at)));
        }
        return;
      case 3:
        if (!s.empty()) {
          const size_t at = pick(s.size());
          s.insert(pick(s.size() + 1), s.substr(at, 1 + pick(std::min<size_t>(32, s.size() - at))));
        }
        return;
      case 4:
        s.insert(pick(s.size() + 1), json::render(value()));
        return;
      case 5:  // splice with another input
        if (!corpus.empty()) {
          const std::string& other = corpus[pick(corpus.size())];
          s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        }
        return;
      default: {
        static const char* const multibyte[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                                "\xc3", "\xed\xa0\x80", "\xff"};
        s.insert(pick(s.size() + 1), multibyte[pick(std::size(multibyte))]);
        return;
      }
    }
  }

  std::mt19937_64 rng_;
  std::vector<std::string> ops_;
};

// ---- running ----

// Holds the input being run in the artifact file, and ends the process when one runs too long.
class Runner {
 public:
  explicit Runner(const Options& o) : artifact_(o.artifact), timeout_(o.timeout) {
    fd_ = ::open(artifact_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      std::perror(artifact_.c_str());
      std::exit(2);
    }
    std::thread([this] { watch(); }).detach();
  }

  void run(const std::string& input) {
    keep(input);
    started_ = Clock::now().time_since_epoch().count();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    started_ = 0;
    ++runs_;
  }

  uint64_t runs() const { return runs_; }

  // A clean end: no finding, so no artifact.
  void finish() {
    ::close(fd_);
    ::unlink(artifact_.c_str());
  }

 private:
  void keep(const std::string& input) {
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, input.data(), input.size(), 0) < 0) {
      std::perror(artifact_.c_str());
    }
  }

  void watch() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const auto began = started_.load();
      if (began == 0) continue;
      const auto ran = Clock::now() - Clock::time_point(Clock::duration(began));
      if (std::chrono::duration<double>(ran).count() > timeout_) {
        std::fprintf(stderr, "route fuzz: an input ran longer than %.0f s; it is in %s\n", timeout_,
                     artifact_.c_str());
        std::_Exit(3);
      }
    }
  }

  std::string artifact_;
  double timeout_;
  int fd_ = -1;
  std::atomic<Clock::rep> started_{0};
  uint64_t runs_ = 0;
};

}  // namespace
}  // namespace talvoreen::fuzz

int main(int argc, char** argv) {
  using namespace talvoreen::fuzz;
  const Options o = parse_options(argc, argv);
  std::vector<std::string> corpus = load_corpus(o.corpus);
  if (corpus.empty()) {
    std::fputs("route fuzz: the corpus is empty\n", stderr);
    return 2;
  }
  // The artifact path is taken as given before the target moves into its sandbox.
  Options opts = o;
  opts.artifact = std::filesystem::absolute(o.artifact).string();
  Runner runner(opts);
  for (const std::string& input : corpus) runner.run(input);
  const uint64_t from_corpus = runner.runs();

  Mutator mutator(o.seed);
  std::mt19937_64 choose(o.seed ^ 0x9e3779b97f4a7c15ULL);
  std::uniform_int_distribution<size_t> any(0, corpus.size() - 1);
  const auto until = Clock::now() + std::chrono::duration<double>(o.seconds);
  while (Clock::now() < until) runner.run(mutator.mutate(corpus[any(choose)], corpus));
  runner.finish();
  std::printf("route fuzz: %" PRIu64 " runs (%" PRIu64 " from the corpus), seed %" PRIu64 "\n",
              runner.runs(), from_corpus, o.seed);
  return 0;
}
