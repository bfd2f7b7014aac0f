/*
 * Finds the model file that answers questions, downloads one when there is none, and builds the
 * prompt text for it. ensure_reader joins the parts: reader_gguf looks first, and only when it
 * finds nothing does total RAM pick a tier to download. A file already there therefore wins,
 * whatever its size. The body goes to a ".part" file, a name the lookup does not match, and takes
 * its final name only after a complete transfer.
 */
#include "models/answerer.hpp"

#include <dirent.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/files.hpp"
#include "models/llm_templates.hpp"

namespace talvoreen::answerer {

// ---- tiers -----------------------------------------------------------------------------------

int64_t _total_ram_bytes(const capability::Host& host) {
  constexpr int64_t kFallback = int64_t{8} << 30;
  try {
    const int64_t total = capability::system_ram_bytes(host);
    // A total of zero or less counts as unknown. The 8 GiB used instead lies below the 24 of the
    // middle tier, so it leads to the smallest model.
    return total > 0 ? total : kFallback;
  } catch (...) {
    return kFallback;
  }
}

// Relies on the tiers being ordered from largest to smallest. 32 GiB fails 48 and meets 24, giving
// the 8B model; 23.5 GiB keeps its fraction, misses 24 and gets the 4B one.
const ReaderTier& pick_reader_tier(int64_t ram_bytes) {
  const double gb = static_cast<double>(ram_bytes) / 1073741824.0;
  for (const ReaderTier& tier : READER_TIERS)
    if (static_cast<double>(tier.min_ram_gb) <= gb) return tier;
  return READER_TIERS.back();
}

// ---- file lookup -----------------------------------------------------------------------------

namespace {

constexpr std::string_view kReaderFolders[] = {"reader", "reader32"};

// Names in `dir` that end in ".gguf", sorted by code point (bytewise for UTF-8); nullopt when
// the folder cannot be listed.
std::optional<std::vector<std::string>> gguf_names(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // Copied at once, because the entry's storage may be reused by the next readdir.
    if (name.ends_with(".gguf")) names.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes find_in_folder pick the same file on each run.
  std::sort(names.begin(), names.end());
  return names;
}

// "model.gguf" wins even when another name sorts before it. An unlistable folder counts as one
// without a model, so the search moves on.
std::optional<std::string> find_in_folder(const std::string& folder) {
  const std::string direct = files::join(folder, "model.gguf");
  if (files::exists(direct)) return direct;
  const auto names = gguf_names(folder);
  if (!names || names->empty()) return std::nullopt;
  return files::join(folder, names->front());
}

std::vector<std::string> models_roots() {
  std::vector<std::string> roots;
  if (auto root = env::value("TALVOREEN_MODELS_ROOT")) roots.push_back(*root);
  try {
    roots.push_back(weights_download::models_dir());
  } catch (...) {
    // Without a models directory only the override root is searched.
  }
  return roots;
}

}  // namespace

std::string reader_gguf() {
  // Returned without checking that the file exists, so ensure_reader will not download either
  // while this is set.
  if (auto path = env::value("TALVOREEN_READER_GGUF")) return *path;
  // Roots are the outer loop: "reader32" under the override root comes before "reader" under the
  // models directory.
  for (const std::string& root : models_roots()) {
    for (std::string_view sub : kReaderFolders) {
      if (auto found = find_in_folder(files::join(root, sub))) return *found;
    }
  }
  return "";
}

// ---- download --------------------------------------------------------------------------------

namespace {
constexpr uint64_t kProgressEvery = 209715200;  // 200 MiB
}  // namespace

std::string _reader_url(const ReaderTier& tier, std::string_view hub) {
  const std::string_view name = tier.name;
  // Cuts off the quantisation suffix: "Qwen3-8B-Q4_K_M" gives the repository "Qwen3-8B-GGUF",
  // while the file keeps the full name. The leading "Q" has no dash before it and does not match.
  const size_t cut = name.rfind("-Q");
  const std::string_view base = cut == std::string_view::npos ? name : name.substr(0, cut);
  return fmt::format("{}/Qwen/{}-GGUF/resolve/main/{}.gguf", hub, base, name);
}

std::string ensure_reader(const Sink& log) {
  return ensure_reader(log, weights_download::Source{});
}

std::string ensure_reader(const Sink& log_in, const weights_download::Source& source,
                          const capability::Host& host) {
  // Calling an empty std::function throws, so an unset sink is replaced before first use.
  const Sink log = log_in ? log_in : Sink(weights_download::default_sink);
  if (std::string found = reader_gguf(); !found.empty()) return found;
  const ReaderTier& tier = pick_reader_tier(_total_ram_bytes(host));
  const std::string url = _reader_url(tier, source.hub);
  // The name is the same for each tier, so the file is found on later calls even if the RAM has
  // changed since.
  const std::string dest = files::join(weights_download::models_dir(), "reader", "model.gguf");

  // One download per reader folder at a time; one that finished while we waited is used.
  const auto lock = weights_download::_lock_folder(files::dirname(dest));
  if (std::string found = reader_gguf(); !found.empty()) return found;

  const std::string tmp = dest + ".part";
  log(fmt::format("talvoreen-memory: downloading ask reader ({}, ~{:.1f} GB, one-time)...\n",
                  tier.name, tier.approx_gb));
  const auto progress = [&log](uint64_t done) {
    if (weights_download::_progress_due(done, kProgressEvery))
      log(fmt::format("talvoreen-memory: reader {} MB...\n", done >> 20));
  };
  const weights_download::Transfer t =
      weights_download::_stream_to_file(url, tmp, source.ca_file, false, progress);
  // Holds the error of whichever step failed; the rename is tried only after a complete transfer,
  // and no value means the file is in place.
  std::optional<std::string> why =
      t.ok ? weights_download::_rename_into_place(tmp, dest) : std::optional<std::string>(t.error);
  if (!why) {
    log("talvoreen-memory: reader ready.\n");
    return dest;
  }
  log(fmt::format("talvoreen-memory: reader download FAILED: {}\n", *why));
  // Done with the folder lock still held, so it cannot remove the partial file of another caller
  // that takes this lock.
  files::remove_file(tmp);
  return "";
}

// ---- prompt ----------------------------------------------------------------------------------

std::string_view default_framing() {
  return llm_templates::_capture_domain() == "conversational" ? CONVERSATIONAL_FRAMING
                                                              : PROJECT_FRAMING;
}

std::string build_prompt(std::string_view context, std::string_view question,
                         std::string_view framing) {
  std::string out;
  // The fixed pieces between the parts come to 24 characters, so 32 spare ones let the prompt be
  // built without growing the buffer.
  out.reserve(framing.size() + context.size() + question.size() + ANSWER_RULES.size() + 32);
  out.append(framing).append("\n\n").append(context).append("\n\nQUESTION: ").append(question);
  out.append("\n\n").append(ANSWER_RULES).append("\nANSWER:");
  return out;
}

}  // namespace talvoreen::answerer
