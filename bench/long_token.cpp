// Requests that carry one long token without spaces (the text of a fact, its reason, a query or a
// question), each timed once against the real daemon with the stand-in models over a project of
// many entries. Each answer should come within seconds however the token is made.
// Usage: bench_long_token [entries] [timeout-seconds] [bytes...]   (defaults 1000, 600, 1000000
// and 3900000). A request with no reply within the time-out is shown as "> N s" and the daemon is
// started again for the next one.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "daemon_bench_support.hpp"

using namespace daemon_bench;

namespace {

struct Shape {
  const char* name;
  std::string (*make)(size_t n);
};

std::string repeated(std::string_view unit, size_t n) {
  std::string s;
  s.reserve(n + unit.size());
  while (s.size() < n) s += unit;
  s.resize(n);
  return s;
}

// Letters, digits, "+" and "/" as in an encoded blob.
std::string base64_like(size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(5);
  std::string s(n, 'A');
  for (char& c : s) c = kAlphabet[rng() % 64];
  return s;
}

const Shape kShapes[] = {
    {"one letter", [](size_t n) { return std::string(n, 'a'); }},
    {"base64", base64_like},
    {"dotted names", [](size_t n) { return repeated("ab.", n); }},
    {"path segments", [](size_t n) { return repeated("ab/", n); }},
    {"file names", [](size_t n) { return repeated("a-b.py", n); }},
};

struct Op {
  const char* name;
  Json (*request)(const std::string& root, const std::string& token);
};

const Op kOps[] = {
    {"remember text", [](const std::string& root, const std::string& t) {
       return Json{{"op", "remember"}, {"root", root}, {"text", t}};
     }},
    {"remember why", [](const std::string& root, const std::string& t) {
       return Json{{"op", "remember"}, {"root", root}, {"text", "The build uses ninja."}, {"why", t}};
     }},
    {"recall", [](const std::string& root, const std::string& t) {
       return Json{{"op", "retrieve"}, {"root", root}, {"query", t}};
     }},
    {"deep_recall", [](const std::string& root, const std::string& t) {
       return Json{{"op", "deep_recall"}, {"root", root}, {"query", t}};
     }},
    {"remember_batch", [](const std::string& root, const std::string& t) {
       return Json{{"op", "remember"}, {"root", root}, {"facts", Json::array({{{"text", t}}})}};
     }},
    {"ask", [](const std::string& root, const std::string& t) {
       return Json{{"op", "ask"}, {"root", root}, {"question", t}};
     }},
};

std::unique_ptr<Daemon> start_daemon(const retrieval_bench::Project& project) {
  std::ofstream(project.root() + "/reader.gguf") << "GGUF\n";
  DaemonOptions options;
  options.with_models = true;
  options.env = {{"TALVOREEN_READER_GGUF", project.root() + "/reader.gguf"}};
  auto d = std::make_unique<Daemon>(project.root(), options);
  const Json probe{{"op", "retrieve"}, {"root", project.root()}, {"query", "daemon socket"}};
  if (!d->wait_for(probe, "{\"block\": \"")) {
    std::fprintf(stderr, "the daemon gave no block (see %s)\n", d->log_path().c_str());
    return nullptr;
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const double timeout = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 600.0;
  std::vector<size_t> sizes;
  for (int i = 3; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::max(1L, std::atol(argv[i]))));
  if (sizes.empty()) sizes = {1000000, 3900000};
  talvoreen::process::ignore_sigpipe();

  const retrieval_bench::Project project(entries, standin_dim());
  auto daemon = start_daemon(project);
  if (!daemon) return 1;
  std::printf("%d entries; seconds to the reply of one request\n", entries);
  for (const Shape& shape : kShapes) {
    for (const size_t n : sizes) {
      const std::string token = shape.make(n);
      for (const Op& op : kOps) {
        // A first letter of its own for each request, so that no fact repeats an earlier one.
        const std::string mine = static_cast<char>('b' + (&op - kOps)) + token;
        const auto t0 = Clock::now();
        std::string reply;
        try {
          reply = send(daemon->sock(), op.request(project.root(), mine), timeout);
        } catch (const std::exception&) {
          reply.clear();
        }
        const double seconds = millis_since(t0) / 1000.0;
        char label[96];
        std::snprintf(label, sizeof label, "%s, %.1f MB %s", op.name, n / 1e6, shape.name);
        if (!reply.empty() && reply.back() == '\n') {
          // What came back, in a word: most replies are short, an error names itself.
          const auto parsed = talvoreen::json::parse(reply);
          const bool failed = parsed && parsed->is_object() && parsed->contains("error");
          std::printf("%-44s %8.2f s%s\n", label, seconds,
                      failed ? ("   (error: " + (*parsed)["error"].dump() + ")").c_str() : "");
        } else {
          std::printf("%-44s    > %.0f s (no reply)\n", label, timeout);
          daemon.reset();  // its thread may still be busy: a fresh daemon for the next request
          daemon = start_daemon(project);
          if (!daemon) return 1;
        }
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
