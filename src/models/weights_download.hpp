#pragma once
// The fixed catalogue of downloadable model files, where model files live on disk, and the
// verified one-time download of a catalogue model from the model hub.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/platform.hpp"

namespace talvoreen::weights_download {

using talvoreen::Platform;
using talvoreen::running_platform;

// ---- catalogue -------------------------------------------------------------------------------

// Base address of the model hub: the HTTPS scheme and the hub's public host, no trailing "/".
inline constexpr std::string_view HF = "https://huggingface.co";

// One downloadable model file.
struct ModelRow {
  std::string url;     // HF followed by a path that begins with "/"
  int64_t mb = 0;      // approximate size in megabytes, for the start message only
  std::string label;   // readable name for messages
  std::string sha256;  // expected digest, 64 lowercase hex characters ("" = none known)
};

// Catalogue key -> row, in the fixed order in which ensure_all works.
using Catalogue = std::vector<std::pair<std::string, ModelRow>>;

// The catalogue: "embed", "reranker", "extractor", in this order. The extractor's digest comes
// from the build setting TALVOREEN_EXTRACTOR_SHA256 and is empty while that is not set.
const Catalogue& MODELS();

// The row of `key` in `catalogue`, or null.
const ModelRow* find_row(const Catalogue& catalogue, std::string_view key);

// ---- models directory ------------------------------------------------------------------------

// The models directory, resolved afresh at each call: TALVOREEN_MEMORY_MODELS (unchanged), else
// an editor extension's models folder, else "memory-models" in the data root, else
// ~/.talvoreen-memory/models when the data root cannot be had. Creates nothing.
std::string models_dir(Platform platform = running_platform());
// The same with the data root given (nullopt: it could not be had), for tests of the fallback.
std::string _models_dir_with(const std::optional<std::string>& data_root, Platform platform);

// The first editor extension models folder whose "embed/model.gguf" exists, or nullopt.
std::optional<std::string> _extension_models_dir(Platform platform = running_platform());

// models_dir() joined with `key` and "model.gguf"; any key gives a path.
std::string model_path(std::string_view key, Platform platform = running_platform());

// ---- downloads -------------------------------------------------------------------------------

// Receives each message whole, its trailing "\n" included.
using Sink = std::function<void(const std::string&)>;
// Writes the message unchanged to standard error and flushes it.
void default_sink(const std::string& message);

// Where downloads come from. The default is the public hub and the catalogue above; tests point
// it at a local HTTPS server with a certificate of their own and small files of their own.
struct Source {
  std::string hub = std::string(HF);  // replaces HF at the start of every address
  std::string ca_file;                // PEM trust anchors used instead of the system's ("": system)
  Catalogue models = MODELS();
};

// Makes sure the file of catalogue model `key` is in place: reuses a file above 1,000,000 bytes,
// otherwise downloads it to "<file>.part", checking its SHA-256 on the fly, and renames it into
// place only when the digest matches. Returns the file's path, or nullopt when the download or
// its check failed (reported through `log`). Throws std::out_of_range for a key outside the
// catalogue and std::system_error when the folder cannot be made or locked. Two calls for the
// same model never download at once: the model's folder is locked for the whole call.
std::optional<std::string> ensure_model(const std::string& key, const Sink& log = default_sink);
std::optional<std::string> ensure_model(const std::string& key, const Sink& log,
                                        const Source& source);

// ensure_model for every catalogue key, one after another, in catalogue order.
using Installed = std::vector<std::pair<std::string, std::optional<std::string>>>;
Installed ensure_all(const Sink& log = default_sink);
Installed ensure_all(const Sink& log, const Source& source);

// ---- shared by the model downloads -----------------------------------------------------------

// Size of one read of a download body.
inline constexpr uint64_t kChunkBytes = 1048576;

// Whether a progress message is due after a chunk: `done` modulo `every` is below one chunk, so
// the message after the chunk that crosses a multiple comes again after a short last chunk.
constexpr bool _progress_due(uint64_t done, uint64_t every) { return done % every < kChunkBytes; }

// How one streamed download went.
struct Transfer {
  bool ok = false;     // the whole body arrived (as long as its Content-Length said) and was written
  std::string error;   // why not, in words, when !ok
  std::string sha256;  // digest of the bytes received, when asked for and ok
  uint64_t bytes = 0;  // bytes received
};

// GETs `url` (https only, redirects included) with a 60 s limit on connecting and on each read,
// and writes the body to `tmp` (created or truncated) in chunks of kChunkBytes; after each chunk
// `on_chunk(done)` gets the bytes received so far. An error status, a body shorter than its
// Content-Length and a write error are failures, and `tmp` is then removed. What `on_chunk`
// throws ends the transfer, removes `tmp` and reaches the caller.
Transfer _stream_to_file(const std::string& url, const std::string& tmp, const std::string& ca_file,
                         bool with_digest, const std::function<void(uint64_t done)>& on_chunk);

// Renames `tmp` over `dest` in one step; the reason in words when that fails.
std::optional<std::string> _rename_into_place(const std::string& tmp, const std::string& dest);

// Creates `folder` with its parents and takes an exclusive lock on it, held until the returned
// object goes. Throws std::system_error when either fails.
std::unique_ptr<files::FileLock> _lock_folder(const std::string& folder);

}  // namespace talvoreen::weights_download
