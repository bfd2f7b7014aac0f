#pragma once
// A small blocking HTTP client over libcurl: GET, JSON POST (optionally cancellable from another
// thread) and file downloads, each with its own time limits. Safe to call from many threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace talvoreen::http {

// Time limits of one exchange, in seconds. A limit of 0 or less is no limit.
struct Timeouts {
  double connect = 10.0;  // to set up the connection
  double read = 30.0;     // longest pause with no byte sent or received, once connected
  double total = 0.0;     // the whole exchange, connection included

  // The same limit for connecting and for each wait for data, and no overall deadline: the
  // model-server calls are bounded this way.
  static Timeouts each(double seconds) { return Timeouts{seconds, seconds, 0.0}; }
};

struct Response {
  // A complete reply arrived and its status is 2xx.
  bool ok = false;
  // Status of a complete reply, whatever it is; 0 when no complete reply arrived.
  long status = 0;
  // Body of a complete reply, error statuses included (empty for downloads).
  std::string body;
  // Why ok is false: the transport's message, or "HTTP <status>"; empty when ok.
  std::string error;
  bool timed_out = false;  // a time limit ended the exchange
  bool cancelled = false;  // the caller's cancel flag ended it (or was set before it began)
};

// `base_url` with every trailing "/" removed, followed by `path` ("/health", "/v1/embeddings").
std::string endpoint(std::string_view base_url, std::string_view path);

// Requests go to the URL exactly as given (scheme, host, port, path, query). Only http and https
// are spoken, and loopback hosts are always reached directly, never through a proxy that the
// environment names.
Response get(const std::string& url, const Timeouts& timeouts = {});
Response post(const std::string& url, std::string_view body, std::string_view content_type,
              const Timeouts& timeouts = {});
// POSTs `body` as application/json, rendered in the store's line form with every non-ASCII
// character escaped, so the bytes sent are plain ASCII.
Response post_json(const std::string& url, const Json& body, const Timeouts& timeouts = {});

// post_json that gives up within about 0.05 s of `cancel` becoming true, closing the connection
// (a server that is still generating learns the client has gone). A flag already set returns
// at once without connecting. Reports `cancelled`, distinct from time-outs and other failures.
Response post_json_cancellable(const std::string& url, const Json& body, const Timeouts& timeouts,
                               const std::atomic<bool>& cancel);

// Called during a download with the bytes received so far and the expected total (0 while
// unknown); returning false stops the download.
using Progress = std::function<bool(uint64_t received, uint64_t expected)>;

// Receives a body piece by piece as it arrives; returning false stops the transfer.
using BodySink = std::function<bool(std::string_view data)>;

struct StreamOptions {
  bool https_only = false;  // refuse an address, or a redirect, that is not https
  std::string ca_file;      // PEM trust anchors to use instead of the system's ("": the system's)
  Progress progress;        // optional, as for download
};

// GETs `url`, following redirects (at most 10; one that starts on https stays on https), and
// hands a success reply's body to `sink` as it arrives (an error reply's body is dropped). `ok`
// only when the whole body arrived: a body shorter than its Content-Length is a failure.
Response get_streamed(const std::string& url, const Timeouts& timeouts,
                      const StreamOptions& options, const BodySink& sink);

// GETs `url`, following redirects (at most 10; a download that starts on https stays on https),
// and writes the final reply's body to `dest_path`, created or truncated. When the download does
// not end with ok, `dest_path` is removed. Checking the content is the caller's job.
Response download(const std::string& url, const std::string& dest_path,
                  const Timeouts& timeouts = {}, const Progress& progress = {});

}  // namespace talvoreen::http
