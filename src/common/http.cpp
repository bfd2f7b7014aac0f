#include "common/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <strings.h>

namespace talvoreen::http {
namespace {

using Clock = std::chrono::steady_clock;

// How often a running exchange wakes to look at its cancel flag and its idle time.
constexpr int kPollMs = 50;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long to_ms(double seconds) { return seconds > 0 ? std::max(1L, static_cast<long>(seconds * 1000)) : 0; }

// The host of `url` as curl parses it; empty when it does not parse.
std::string host_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
  std::string out = host;
  curl_free(host);
  return out;
}

bool is_loopback(const std::string& url) {
  const std::string host = host_of(url);
  return strcasecmp(host.c_str(), "localhost") == 0 || host == "[::1]" || host == "::1" ||
         host.rfind("127.", 0) == 0;
}

// Everything one exchange needs; the curl handles are released when it goes.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string body;
  const BodySink* sink = nullptr;  // when set, the body goes here instead of into `body`
  bool status_seen = false;        // the sink learned whether the reply is a success
  bool discard = false;            // the reply is an error status: its body is not handed on
  bool stopped_by_sink = false;
  uint64_t delivered = 0;          // body bytes handed to the sink
  const Progress* progress = nullptr;
  curl_off_t seen_down = 0, seen_up = 0;
  Clock::time_point last_activity = Clock::now();
  bool stopped_by_progress = false;
  CURLcode result = CURLE_OK;  // how curl ended the exchange

  Transfer() : easy(curl_easy_init()) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->sink) {
    t->body.append(data, n);
    return n;
  }
  // Only a success reply's body is handed on; an error page is read and dropped.
  if (!t->status_seen) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->discard = status < 200 || status >= 300;
    t->status_seen = true;
  }
  if (t->discard) return n;
  if (!(*t->sink)(std::string_view(data, n))) {
    t->stopped_by_sink = true;
    return 0;  // curl ends the transfer with a write error
  }
  t->delivered += n;
  return n;
}

int on_progress(void* user, curl_off_t down_total, curl_off_t down_now, curl_off_t,
                curl_off_t up_now) {
  auto* t = static_cast<Transfer*>(user);
  if (down_now != t->seen_down || up_now != t->seen_up) {
    t->seen_down = down_now;
    t->seen_up = up_now;
    t->last_activity = Clock::now();
  }
  if (t->progress && *t->progress &&
      !(*t->progress)(static_cast<uint64_t>(down_now), static_cast<uint64_t>(down_total))) {
    t->stopped_by_progress = true;
    return 1;
  }
  return 0;
}

void configure(Transfer& t, const std::string& url, const Timeouts& timeouts) {
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // An empty proxy disables every proxy, including one named by the environment.
  if (is_loopback(url)) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (timeouts.connect > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, to_ms(timeouts.connect));
  if (timeouts.total > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, to_ms(timeouts.total));
}

void set_post_body(Transfer& t, std::string_view body, std::string_view content_type) {
  curl_easy_setopt(t.easy, CURLOPT_POST, 1L);
  curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Never a null pointer: curl would then read the body from the process's standard input.
  curl_easy_setopt(t.easy, CURLOPT_COPYPOSTFIELDS, body.empty() ? "" : body.data());
  t.headers = curl_slist_append(t.headers, ("Content-Type: " + std::string(content_type)).c_str());
  // No "Expect: 100-continue" round trip before larger bodies.
  t.headers = curl_slist_append(t.headers, "Expect:");
  curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
}

// A streamed body must be as long as the reply said: a connection that ends early is a failed
// transfer, never a shorter file.
void check_complete(Transfer& t, Response& r) {
  curl_off_t expected = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) != CURLE_OK) return;
  if (expected < 0 || t.delivered == static_cast<uint64_t>(expected)) return;
  r.ok = false;
  r.error = fmt::format("body ended after {} of {} bytes", t.delivered, expected);
}

// Drives the exchange through a multi handle so that it wakes every kPollMs to look at the
// cancel flag and at the time since the last byte moved, which curl's own limits cannot do.
Response perform(Transfer& t, const Timeouts& timeouts, const std::atomic<bool>* cancel) {
  Response r;
  if (!t.easy) {
    r.error = "could not create an HTTP handle";
    return r;
  }
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), t.easy) != CURLM_OK) {
    r.error = "could not start an HTTP exchange";
    return r;
  }
  const auto idle_limit = std::chrono::duration<double>(timeouts.read);
  std::optional<CURLcode> result;
  bool connected = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    if (result || running == 0) break;
    if (cancel && cancel->load()) {
      r.cancelled = true;
      break;
    }
    if (timeouts.read > 0) {
      curl_off_t connect_us = 0;
      if (!connected && curl_easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connect_us) == CURLE_OK &&
          connect_us > 0) {
        connected = true;
        t.last_activity = Clock::now();
      }
      if (connected && Clock::now() - t.last_activity > idle_limit) {
        r.timed_out = true;
        break;
      }
    }
    curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
  }
  curl_multi_remove_handle(multi.get(), t.easy);

  if (r.cancelled) {
    r.error = "cancelled";
  } else if (r.timed_out) {
    r.error = fmt::format("no data for {} s", timeouts.read);
  } else if (result == CURLE_OK) {
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = std::move(t.body);
    r.ok = r.status >= 200 && r.status < 300;
    if (!r.ok) r.error = "HTTP " + std::to_string(r.status);
    if (r.ok && t.sink) check_complete(t, r);
  } else {
    const CURLcode code = result.value_or(CURLE_RECV_ERROR);
    t.result = code;
    r.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    r.error = t.stopped_by_progress ? "stopped by the progress callback"
              : t.stopped_by_sink   ? "stopped by the receiver"
              : t.errbuf[0]         ? t.errbuf
                                    : curl_easy_strerror(code);
  }
  return r;
}

Response exchange(Transfer& t, const std::string& url, const Timeouts& timeouts,
                  const std::atomic<bool>* cancel) {
  global_init();
  configure(t, url, timeouts);
  return perform(t, timeouts, cancel);
}

Response cancelled_before_start() {
  Response r;
  r.cancelled = true;
  r.error = "cancelled";
  return r;
}

}  // namespace

std::string endpoint(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

Response get(const std::string& url, const Timeouts& timeouts) {
  Transfer t;
  return exchange(t, url, timeouts, nullptr);
}

Response post(const std::string& url, std::string_view body, std::string_view content_type,
              const Timeouts& timeouts) {
  Transfer t;
  if (t.easy) set_post_body(t, body, content_type);
  return exchange(t, url, timeouts, nullptr);
}

Response post_json(const std::string& url, const Json& body, const Timeouts& timeouts) {
  return post(url, json::render(body, json::Ascii::escape), "application/json", timeouts);
}

Response post_json_cancellable(const std::string& url, const Json& body, const Timeouts& timeouts,
                               const std::atomic<bool>& cancel) {
  if (cancel.load()) return cancelled_before_start();
  Transfer t;
  if (t.easy) set_post_body(t, json::render(body, json::Ascii::escape), "application/json");
  return exchange(t, url, timeouts, &cancel);
}

Response get_streamed(const std::string& url, const Timeouts& timeouts,
                      const StreamOptions& options, const BodySink& sink) {
  if (options.https_only && url.rfind("https:", 0) != 0) {
    Response r;
    r.error = "refused: not an https address";
    return r;
  }
  Transfer t;
  t.sink = &sink;
  t.progress = &options.progress;
  if (t.easy) {
    curl_easy_setopt(t.easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(t.easy, CURLOPT_MAXREDIRS, 10L);
    // A transfer that starts on https never continues over plain http.
    const bool secure = options.https_only || url.rfind("https:", 0) == 0;
    curl_easy_setopt(t.easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    if (!options.ca_file.empty()) curl_easy_setopt(t.easy, CURLOPT_CAINFO, options.ca_file.c_str());
  }
  Response r = exchange(t, url, timeouts, nullptr);
  if (options.https_only && t.result == CURLE_UNSUPPORTED_PROTOCOL)
    r.error = "refused a redirect to an address that is not https";
  return r;
}

Response download(const std::string& url, const std::string& dest_path, const Timeouts& timeouts,
                  const Progress& progress) {
  const int fd = ::open(dest_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    Response r;
    r.error = "cannot write " + dest_path + ": " + std::strerror(errno);
    return r;
  }
  int write_errno = 0;
  const BodySink to_file = [&](std::string_view data) {
    for (size_t done = 0; done < data.size();) {
      const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        write_errno = w < 0 ? errno : EIO;
        return false;
      }
      done += static_cast<size_t>(w);
    }
    return true;
  };
  StreamOptions options;
  options.progress = progress;
  Response r = get_streamed(url, timeouts, options, to_file);
  if (write_errno != 0) r.error = "cannot write " + dest_path + ": " + std::strerror(write_errno);
  if (::close(fd) != 0 && r.ok) {
    r.ok = false;
    r.error = "cannot write " + dest_path + ": " + std::strerror(errno);
  }
  if (!r.ok) ::unlink(dest_path.c_str());
  return r;
}

}  // namespace talvoreen::http
