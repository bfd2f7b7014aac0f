/*
 * Resolves where model files live and downloads catalogue entries there, letting a file take its
 * final name only after its SHA-256 matches. A request maps a key to a row and a path, returns at
 * once if a large enough file is there, and otherwise locks the model's folder, looks again and
 * streams the body into a ".part" file. The body passes through a chunk writer that writes,
 * digests and reports in that order, so the digest covers the bytes that were written. Sync and
 * close come before the digest comparison, and the rename comes last. Download failures are logged
 * and returned as nullopt, while an unknown key or a folder that cannot be made or locked throws.
 */
#include "models/weights_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/env.hpp"
#include "common/http.hpp"
#include "platform/session_dirs.hpp"

// Set by the build (TALVOREEN_EXTRACTOR_SHA256); empty while no digest has been configured.
#ifndef TALVOREEN_EXTRACTOR_SHA256
#define TALVOREEN_EXTRACTOR_SHA256 ""
#endif

namespace talvoreen::weights_download {

// ---- catalogue -------------------------------------------------------------------------------

namespace {

ModelRow hub_row(std::string_view path, int64_t mb, std::string_view label,
                 std::string_view sha256) {
  ModelRow row;
  // The address must begin with HF, because address() strips exactly that prefix before putting
  // another hub in front.
  row.url.append(HF).append(path);
  row.mb = mb;
  row.label = label;
  row.sha256 = sha256;
  return row;
}

}  // namespace

const Catalogue& MODELS() {
  // Built on the first call and kept for the life of the process, so row pointers that find_row
  // takes from it stay valid.
  static const Catalogue rows = {
      {"embed", hub_row("/Qwen/Qwen3-Embedding-0.6B-GGUF/resolve/main/Qwen3-Embedding-0.6B-Q8_0.gguf",
                        600, "semantic embeddings (Qwen3-Embedding-0.6B)",
                        "06507c7b42688469c4e7298b0a1e16deff06caf291cf0a5b278c308249c3e439")},
      {"reranker",
       hub_row("/gpustack/bge-reranker-v2-m3-GGUF/resolve/main/bge-reranker-v2-m3-Q8_0.gguf", 640,
               "retrieval reranker (bge-reranker-v2-m3)",
               "a43c7c9b11a4c1517e5bf95151960e1621d1b72f7a493364b01e386cf1aaa1d3")},
      {"extractor", hub_row("/Qwen/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q6_K.gguf", 3300,
                            "capture extractor (Qwen3-4B)", TALVOREEN_EXTRACTOR_SHA256)},
  };
  return rows;
}

const ModelRow* find_row(const Catalogue& catalogue, std::string_view key) {
  // The result points into the caller's catalogue and is good only while that catalogue lives
  // unchanged. If a key occurs twice, the first row wins.
  for (const auto& [k, row] : catalogue)
    if (k == key) return &row;
  return nullptr;
}

// ---- models directory ------------------------------------------------------------------------

namespace {

constexpr std::string_view kEditors[] = {"Code", "Code - Insiders", "VSCodium", "Cursor",
                                         "Windsurf"};

std::string editor_base(Platform platform) {
  const std::string home = files::home_dir();
  switch (platform) {
    case Platform::macos:
      return files::join(home, "Library", "Application Support");
    case Platform::windows:
      // Without APPDATA the home folder itself becomes the base, and the editor names are then
      // looked up directly under it.
      return env::raw("APPDATA").value_or(home);
    case Platform::other:
      break;
  }
  return files::join(home, ".config");
}

std::optional<std::string> data_root() {
  // models_dir() calls this before any override is looked at, so a throw here would break even a
  // setup that names its directory through the environment. An empty root counts as none, which
  // keeps a relative "memory-models" path from being built.
  try {
    std::string root = session_dirs::TALVOREEN_ROOT();
    if (!root.empty()) return root;
  } catch (...) {
    // Falls through to the home folder.
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> _extension_models_dir(Platform platform) {
  const std::string base = editor_base(platform);
  for (std::string_view editor : kEditors) {
    std::string candidate =
        files::join(base, editor, "User", "globalStorage", "talvoreen.talvoreen", "memory-models");
    // The embed model alone decides for the whole folder: once it is found, other keys resolve
    // there too, even if their own files are still absent. The order of kEditors settles the
    // choice when several editors have one.
    if (files::exists(files::join(candidate, "embed", "model.gguf"))) return candidate;
  }
  return std::nullopt;
}

std::string _models_dir_with(const std::optional<std::string>& root, Platform platform) {
  if (auto dir = env::value("TALVOREEN_MEMORY_MODELS")) return *dir;
  if (auto ext = _extension_models_dir(platform)) return *ext;
  if (root) return files::join(*root, "memory-models");
  return files::join(files::home_dir(), ".talvoreen-memory", "models");
}

std::string models_dir(Platform platform) { return _models_dir_with(data_root(), platform); }

std::string model_path(std::string_view key, Platform platform) {
  // The directory is resolved anew here, so two calls can differ if the environment or an
  // extension folder changes in between. Code that needs one consistent path should keep the
  // result, as ensure_model does with dest.
  return files::join(models_dir(platform), key, "model.gguf");
}

// ---- shared download steps -------------------------------------------------------------------

void default_sink(const std::string& message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fflush(stderr);
}

namespace {

// Connecting and each read of a download wait at most this long.
constexpr double kDownloadTimeout = 60.0;

std::string os_error(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

bool write_all(int fd, std::string_view data) {
  // write() may accept only part of the data, so the loop continues from `done` until the rest is
  // out. A call interrupted by a signal is repeated and does not count as a failure.
  for (size_t done = 0; done < data.size();) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A return of 0 sets no errno, so one is supplied here; the caller turns errno into the
      // error message.
      if (w == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

// Cuts the body into chunks of kChunkBytes and, per chunk, writes it, digests it and reports
// the running count. Keeps the first failure (in words) or the exception of `on_chunk`.
class ChunkWriter {
 public:
  ChunkWriter(int fd, std::string tmp, bool with_digest,
              const std::function<void(uint64_t)>& on_chunk)
      : fd_(fd), tmp_(std::move(tmp)), on_chunk_(on_chunk) {
    if (with_digest) sha_.emplace();
    buf_.reserve(kChunkBytes);
  }

  bool take(std::string_view data) {
    while (!data.empty()) {
      // The incoming pieces can have any size. With 1,000,000 bytes buffered and 100,000 arriving,
      // 48,576 fill the chunk to 1,048,576 and flush it, and the other 51,424 start the next one.
      const size_t room = kChunkBytes - buf_.size();
      const size_t n = std::min(room, data.size());
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (buf_.size() == kChunkBytes && !flush()) return false;
    }
    return true;
  }

  // Hands on the last, short chunk once the body has ended.
  bool finish() { return buf_.empty() || flush(); }

  uint64_t done() const { return done_; }
  const std::string& error() const { return error_; }
  std::exception_ptr thrown() const { return thrown_; }
  std::string digest() { return sha_ ? sha_->hex_digest() : std::string(); }

 private:
  bool flush() {
    // The write comes first, so a chunk that could not be written in full is neither digested nor
    // counted.
    if (!write_all(fd_, buf_)) {
      error_ = os_error("cannot write " + tmp_, errno);
      return false;
    }
    if (sha_) sha_->update(buf_);
    done_ += buf_.size();
    buf_.clear();
    try {
      if (on_chunk_) on_chunk_(done_);
    } catch (...) {
      // The exception is stored rather than left to pass through the HTTP call that is feeding
      // this writer. _stream_to_file rethrows it once the descriptor is closed and the partial
      // file removed.
      thrown_ = std::current_exception();
      return false;
    }
    return true;
  }

  int fd_;
  std::string tmp_;
  // Held by reference, so the callback must outlive the writer. It does in _stream_to_file, where
  // it is a parameter of the enclosing call.
  const std::function<void(uint64_t)>& on_chunk_;
  std::optional<digest::Sha256> sha_;
  std::string buf_;
  uint64_t done_ = 0;
  std::string error_;
  std::exception_ptr thrown_;
};

}  // namespace

Transfer _stream_to_file(const std::string& url, const std::string& tmp, const std::string& ca_file,
                         bool with_digest, const std::function<void(uint64_t)>& on_chunk) {
  Transfer out;
  // Made afresh: a file, a FIFO or a link left at the name is never written into or through.
  ::unlink(tmp.c_str());
  // O_EXCL makes the open fail if something takes the name again after the unlink, and O_NOFOLLOW
  // refuses a link there. The process umask can narrow the 0644 mode.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    out.error = os_error("cannot write " + tmp, errno);
    return out;
  }
  ChunkWriter writer(fd, tmp, with_digest, on_chunk);
  http::StreamOptions options;
  options.https_only = true;
  options.ca_file = ca_file;
  const http::Response r =
      http::get_streamed(url, http::Timeouts::each(kDownloadTimeout), options,
                         [&writer](std::string_view data) { return writer.take(data); });
  // The last short chunk is flushed only when the response is good, so an aborted body does not
  // get its tail written.
  bool ok = r.ok && writer.finish();
  // The writer's own reason takes precedence, because a failed write stops the transfer and the
  // HTTP error would then only describe the consequence.
  out.error = !writer.error().empty() ? writer.error() : r.error;
  // On disk before it can be renamed into place, so a crash never leaves a short model file.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    out.error = os_error("cannot write " + tmp, errno);
  }
  // close() is evaluated first and so runs on every path. Its error is recorded only if nothing
  // failed earlier, which keeps the first reason.
  if (::close(fd) != 0 && ok) {
    ok = false;
    out.error = os_error("cannot write " + tmp, errno);
  }
  out.bytes = writer.done();
  if (!ok || writer.thrown()) {
    files::remove_file(tmp);
    if (writer.thrown()) std::rethrow_exception(writer.thrown());
    if (out.error.empty()) out.error = "download failed";
    return out;
  }
  out.ok = true;
  out.error.clear();
  out.sha256 = writer.digest();
  return out;
}

std::optional<std::string> _rename_into_place(const std::string& tmp, const std::string& dest) {
  // The usual sense is reversed: nullopt means success and a string means failure. rename() works
  // only within one file system, so `tmp` has to sit on the same one as `dest`.
  if (::rename(tmp.c_str(), dest.c_str()) == 0) return std::nullopt;
  return os_error("cannot rename " + tmp + " to " + dest, errno);
}

std::unique_ptr<files::FileLock> _lock_folder(const std::string& folder) {
  if (!files::make_dirs(folder))
    throw std::system_error(errno, std::generic_category(), "cannot create " + folder);
  auto lock = std::make_unique<files::FileLock>(folder);
  if (!lock->lock())
    throw std::system_error(errno, std::generic_category(), "cannot lock " + folder);
  return lock;
}

// ---- catalogue downloads ---------------------------------------------------------------------

namespace {

// A file above this many bytes is taken as already downloaded, without a check.
constexpr int64_t kReuseAbove = 1000000;
constexpr uint64_t kProgressEvery = 104857600;  // 100 MiB

bool reusable(const std::string& path) {
  const auto id = files::ident(path);
  // The comparison is strict: a file of exactly 1,000,000 bytes is fetched again. A catalogue
  // entry no larger than that would be downloaded on every call.
  return id && id->size > kReuseAbove;
}

std::string address(const ModelRow& row, const Source& source) {
  std::string_view path = row.url;
  if (path.starts_with(HF)) path.remove_prefix(HF.size());
  return source.hub + std::string(path);
}

void refuse_unverifiable(const std::string& key, const Sink& log) {
  const std::string hint =
      key == "extractor" ? " (set the build option TALVOREEN_EXTRACTOR_SHA256)" : "";
  log(fmt::format(
      "talvoreen-memory: download of {} refused: this build knows no sha256 digest for it{} — "
      "an unverified model file is never installed.\n",
      key, hint));
}

std::optional<std::string> failed(const std::string& key, const std::string& why,
                                  const std::string& tmp, const Sink& log) {
  log(fmt::format("talvoreen-memory: download of {} FAILED: {}\n", key, why));
  files::remove_file(tmp);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ensure_model(const std::string& key, const Sink& log) {
  return ensure_model(key, log, Source{});
}

std::optional<std::string> ensure_model(const std::string& key, const Sink& log,
                                        const Source& source) {
  const ModelRow* row = find_row(source.models, key);
  if (!row) throw std::out_of_range("not a catalogue model: " + key);
  const std::string dest = model_path(key);
  // The common case ends here without creating a folder or taking the lock.
  if (reusable(dest)) return dest;

  // One download per model folder at a time; one that finished while we waited is reused.
  const auto lock = _lock_folder(files::dirname(dest));
  if (reusable(dest)) return dest;
  // This test follows the reuse checks, so a file already in place is still returned when the
  // build has no digest for it; only a new download is refused.
  if (row->sha256.empty()) {
    refuse_unverifiable(key, log);
    return std::nullopt;
  }

  const std::string tmp = dest + ".part";
  log(fmt::format("talvoreen-memory: downloading {} (~{} MB, one-time)...\n", row->label, row->mb));
  const auto progress = [&log, &key](uint64_t done) {
    // Chunks are 1 MiB, so the first message comes at 104,857,600 bytes, where the remainder is 0
    // and the shift by 20 prints 100. At 101 MiB the remainder equals one chunk and nothing is
    // logged. A body shorter than one chunk logs "0 MB".
    if (_progress_due(done, kProgressEvery))
      log(fmt::format("talvoreen-memory: {} {} MB...\n", key, done >> 20));
  };
  const Transfer t = _stream_to_file(address(*row, source), tmp, source.ca_file, true, progress);
  if (!t.ok) return failed(key, t.error, tmp, log);

  // This is an exact string comparison, so the catalogue digest must use the same lowercase hex
  // form as the computed one.
  if (t.sha256 != row->sha256) {
    // The file goes before the message does, so "file discarded" is logged only once it is true.
    if (!files::remove_file(tmp)) return failed(key, os_error("cannot remove " + tmp, errno), tmp, log);
    log(fmt::format(
        "talvoreen-memory: {} FAILED integrity check (sha256 {}, expected {}) — file discarded.\n",
        key, t.sha256.substr(0, 16), row->sha256.substr(0, 16)));
    return std::nullopt;
  }
  if (auto why = _rename_into_place(tmp, dest)) return failed(key, *why, tmp, log);
  log(fmt::format("talvoreen-memory: {} ready (sha256 verified).\n", key));
  return dest;
}

Installed ensure_all(const Sink& log) { return ensure_all(log, Source{}); }

Installed ensure_all(const Sink& log, const Source& source) {
  Installed out;
  // A model that returns nullopt is recorded and the loop goes on, but an exception ends the run
  // and the results gathered so far are lost.
  for (const auto& entry : source.models) out.emplace_back(entry.first, ensure_model(entry.first, log, source));
  return out;
}

}  // namespace talvoreen::weights_download
