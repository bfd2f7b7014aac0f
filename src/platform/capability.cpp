/*
 * Decides which models a machine can run, from its free and total RAM and the GPUs its census
 * reports. Every measurement goes through a Host value, so the decisions depend on the probes it
 * carries and on a few environment variables. Device choice is the common core: it filters and
 * ranks the census devices, and the dictation, speech output and live preview decisions build on
 * it. RAM gates for memory roles stand apart and return JSON verdicts. An unknown amount of RAM
 * does not block anything, whereas a failed device pick counts against a GPU-only dictation model
 * but in favour of speech output and preview.
 */
#include "platform/capability.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

#ifdef _WIN32
// kernel32's memory status call, declared with the signature Windows publishes for it.
extern "C" __declspec(dllimport) int __stdcall GlobalMemoryStatusEx(
    talvoreen::capability::MemStatus* status);
#else
#include <sys/utsname.h>
#include <unistd.h>
#endif

namespace talvoreen::capability {

// Windows fills this structure by fixed offsets. If the layout drifted, the code would read some
// other field as total or available memory.
static_assert(sizeof(MemStatus) == 64, "MemStatus must match MEMORYSTATUSEX");
static_assert(offsetof(MemStatus, ullTotalPhys) == 8 && offsetof(MemStatus, ullAvailPhys) == 16,
              "MemStatus must match MEMORYSTATUSEX");

namespace {

constexpr double kGiB = 1073741824.0;
constexpr double kMiB = 1048576.0;

// Fills a memory status through kernel32; nullopt when the call is missing, fails or throws.
std::optional<MemStatus> memory_status(const Host& host) {
  if (!host.global_memory_status_ex) return std::nullopt;
  try {
    MemStatus st{};
    // Windows requires the length to be set before the call and rejects a structure whose length
    // is wrong.
    st.dwLength = sizeof(MemStatus);
    if (host.global_memory_status_ex(&st) == 0) return std::nullopt;
    return st;
  } catch (...) {
    return std::nullopt;
  }
}

int64_t clamp_to_int64(uint64_t v) {
  // A plain cast of a value above the int64 maximum would come out negative and read as no memory
  // at all, so it is capped first.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(v, kMax));
}

std::optional<int64_t> read_proc_meminfo() {
  const files::ReadResult r = files::read_all("/proc/meminfo");
  // On macOS there is no /proc, so free RAM is unknown there and memory_role_allowed lets every
  // role through.
  if (!r.ok) return std::nullopt;
  return _meminfo_available(r.data);
}

Host make_default_host() {
  Host h;
  h.platform = platform_id();
#ifdef _WIN32
  h.global_memory_status_ex = [](MemStatus* st) { return ::GlobalMemoryStatusEx(st); };
#else
  h.inspect_available = read_proc_meminfo;
  h.sysconf = [](int name) { return ::sysconf(name); };
#endif
  return h;
}

}  // namespace

const Host& default_host() {
  // Built once, on first use; the platform name is not looked up again while the process runs.
  static const Host host = make_default_host();
  return host;
}

std::string platform_id() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#else
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  // The system name is lowercased, so "Linux" becomes "linux". That matches the lowercase style of
  // the fixed names above, which other code compares exactly.
  return text::lower(u.sysname);
#endif
}

std::optional<int64_t> _meminfo_available(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  for (const std::string_view line : files::split_lines_lf(meminfo)) {
    // The first line with this key decides. If it is malformed the result is nullopt, and later
    // lines are not tried.
    if (!line.starts_with(kKey)) continue;
    const std::vector<std::string> words = text::split_ws(line.substr(kKey.size()));
    if (words.size() != 2 || words[1] != "kB") return std::nullopt;
    const std::optional<int64_t> kb = text::parse_int(words[0]);
    // The bound is tested before multiplying, so the product cannot overflow. A line with 8000000
    // kB gives 8,192,000,000 bytes.
    if (!kb || *kb < 0 || *kb > std::numeric_limits<int64_t>::max() / 1024) return std::nullopt;
    return *kb * 1024;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// RAM gates

std::optional<int64_t> available_ram_bytes(const Host& host) {
  // The branch follows the platform named in the Host rather than the one compiled for, so a
  // hand-built Host can take either path on any system.
  if (host.platform == "win32") {
    const std::optional<MemStatus> st = memory_status(host);
    if (!st) return std::nullopt;
    return clamp_to_int64(st->ullAvailPhys);
  }
  if (!host.inspect_available) return std::nullopt;
  try {
    return host.inspect_available();
  } catch (...) {
    return std::nullopt;
  }
}

namespace {

Json verdict(bool allowed, std::string reason, int64_t need, std::optional<int64_t> available) {
  Json v = Json::object();
  v["allowed"] = allowed;
  v["reason"] = std::move(reason);
  v["need"] = need;
  // Unknown memory is written as an explicit null, so the key is present in every verdict and
  // readers can tell unknown from 0.
  v["available"] = available ? Json(*available) : Json(nullptr);
  return v;
}

// Model size times the runtime overhead, truncated, plus headroom. Saturates instead of
// overflowing for absurd sizes, so such a model is refused rather than admitted.
int64_t role_need(int64_t gguf_bytes) {
  const double scaled = std::trunc(static_cast<double>(gguf_bytes) * MEMORY_RUNTIME_OVERHEAD);
  constexpr double kLimit = 9223372036854775807.0 - MEMORY_HEADROOM_BYTES;
  // This has to precede the cast, because converting a double outside the int64 range is undefined
  // behaviour. The saturated need can then only be met by an equally extreme amount of free
  // memory.
  if (scaled >= kLimit) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(scaled) + MEMORY_HEADROOM_BYTES;
}

}  // namespace

Json memory_role_allowed(const std::string& role, std::optional<int64_t> gguf_bytes,
                         std::optional<int64_t> available, const Host& host) {
  // The embed role is exempt: it reports a need of 0, and free memory is passed on as given
  // without being measured.
  if (role == "embed") return verdict(true, "", 0, available);
  const std::optional<int64_t> avail = available ? available : available_ram_bytes(host);
  const int64_t size = gguf_bytes.value_or(0);
  const int64_t need = role_need(size);
  // Missing data allows the role: either unknown free RAM or an unknown size, where null and 0
  // mean the same. The reported need is then the headroom alone if the size is 0. Having exactly
  // the needed amount is enough.
  if (!avail || size == 0 || *avail >= need) return verdict(true, "", need, avail);
  std::string reason = fmt::format("{} skipped: needs ~{:.1f} GB free (model + headroom)", role,
                                   static_cast<double>(need) / kGiB);
  return verdict(false, std::move(reason), need, avail);
}

Json memory_idle_spans(std::optional<int64_t> available, const Host& host) {
  const std::optional<int64_t> avail = available ? available : available_ram_bytes(host);
  // The comparison is strict, so exactly twice the headroom still gets the long span, and so does
  // unknown memory.
  const bool scarce = avail && *avail < 2 * MEMORY_HEADROOM_BYTES;
  Json spans = Json::object();
  spans["reader"] = scarce ? 120.0 : 900.0;
  return spans;
}

// ---------------------------------------------------------------------------------------------
// Speech model and device choice

const Catalog MODEL_BYTES = {
    {"tiny.en", 32000000},    {"base.en", 60000000},         {"small.en", 190000000},
    {"medium.en", 539000000}, {"large-v3-turbo", 574000000}, {"large-v3", 1081000000},
};

// Returns 0 for "unknown", not for an empty machine; describe() and pick_dictation_model both test
// for it. On POSIX the total is page size times page count: 4096 bytes times 4,194,304 pages gives
// 17,179,869,184, or 16 GiB.
int64_t system_ram_bytes(const Host& host) {
  if (host.platform == "win32") {
    const std::optional<MemStatus> st = memory_status(host);
    return st ? clamp_to_int64(st->ullTotalPhys) : 0;
  }
#ifdef _WIN32
  return 0;  // POSIX sysconf does not exist here
#else
  if (!host.sysconf) return 0;
  try {
    const long page = host.sysconf(_SC_PAGESIZE);
    const long pages = host.sysconf(_SC_PHYS_PAGES);
    // -1 means the system could not say; a product of it would be a negative RAM size.
    if (page <= 0 || pages <= 0) return 0;
    int64_t total = 0;
    // An overflowing product is reported as unknown rather than as a wrapped figure.
    if (__builtin_mul_overflow(static_cast<int64_t>(page), static_cast<int64_t>(pages), &total))
      return 0;
    return total;
  } catch (...) {
    return 0;
  }
#endif
}

bool _gate_applies(const Host& host) {
  if (host.platform != "darwin") return true;
  // Setting this variable brings a macOS host under the same device checks as the other platforms.
  return env::is_set("TALVOREEN_FORCE_VULKAN_PROBE");
}

namespace {

bool integrated_allowed_by_env() {
  const auto v = env::value("TALVOREEN_ALLOW_INTEGRATED_GPU");
  // Only the exact text "0" turns a given value into a no; "false" still allows integrated
  // devices.
  return v && *v != "0";
}

std::string device_type(const Json& device) {
  const Json& t = json::get(device, "type");
  // A missing or non-string type becomes an empty string, which matches none of the usable kinds,
  // so such a device is dropped and does not raise an error.
  return t.is_string() ? t.get<std::string>() : std::string();
}

int type_rank(const Json& device) {
  const std::string type = device_type(device);
  for (const auto& [name, rank] : TYPE_RANK)
    if (name == type) return rank;
  return 3;
}

// The device's own memory as pick_device sorts by it: required, and a number.
double sort_local_bytes(const Json& device) {
  // Stricter than device_local_bytes below: an absent or null size throws. What that means depends
  // on the caller, since fits_on_gpu turns it into "does not fit" and device_keeps_spare into
  // "yes".
  if (!device.is_object() || !device.contains("device_local_bytes"))
    throw MissingKeyError("device_local_bytes");
  const Json& v = device["device_local_bytes"];
  if (!v.is_number()) throw TypeError("device_local_bytes must be a number");
  return v.get<double>();
}

// The device's own memory as a whole number; absent, null or 0 gives 0.
int64_t device_local_bytes(const Json& device) {
  const Json& v = json::get(device, "device_local_bytes");
  if (v.is_null()) return 0;
  if (!v.is_number()) throw TypeError("device_local_bytes must be a number");
  // For a device that came from pick_device the value is already known to be a number, so only a
  // failed conversion can still throw here.
  const std::optional<int64_t> bytes = json::to_int(v);
  if (!bytes) throw ValueError("device_local_bytes is out of range");
  return *bytes;
}

// Usable devices in list order: discrete first, then integrated and virtual when allowed.
Devices usable_devices(const Devices& candidates, bool allow_integrated) {
  // Types other than the three named here are left out even when integrated devices are allowed.
  // The input order is kept within each pass, and pick_device falls back on it to break ties.
  Devices usable;
  for (const Json& d : candidates)
    if (device_type(d) == "discrete") usable.push_back(d);
  if (!allow_integrated) return usable;
  for (const Json& d : candidates) {
    const std::string type = device_type(d);
    if (type == "integrated" || type == "virtual") usable.push_back(d);
  }
  return usable;
}

// The dictation model's size from the module table; keys it lacks take CPU_FALLBACK's size.
int64_t dictation_size(const std::optional<std::string>& dictation_key) {
  const std::string key =
      dictation_key && !dictation_key->empty() ? *dictation_key : std::string(CPU_FALLBACK);
  const auto it = MODEL_BYTES.find(key);
  // This relies on MODEL_BYTES holding CPU_FALLBACK; keep that row if the table changes.
  return it != MODEL_BYTES.end() ? it->second : MODEL_BYTES.find(CPU_FALLBACK)->second;
}

double fit_headroom(const AccelCensus& census) {
  // device_keeps_spare calls this outside its try block, so a census without the factor raises an
  // error to its caller instead of giving a yes or no.
  if (!census.FIT_HEADROOM) throw std::runtime_error("accel_census has no FIT_HEADROOM");
  return *census.FIT_HEADROOM;
}

bool is_gpu_only(std::string_view key) {
  return std::find(GPU_ONLY_MODELS.begin(), GPU_ONLY_MODELS.end(), key) != GPU_ONLY_MODELS.end();
}

// The largest model of MODEL_ORDER in the catalog that is no larger than `fallback` and fits
// `budget`; the smallest model when none does. A fallback missing from the catalog has no size
// to bound the choice, so the smallest model stands.
std::string affordable_fallback(const Catalog& catalog, const std::string& fallback,
                                int64_t budget) {
  const auto bound = catalog.find(fallback);
  if (bound == catalog.end()) return std::string(MODEL_ORDER.front());
  std::string chosen(MODEL_ORDER.front());
  // Each match replaces the one before, so "largest" depends on MODEL_ORDER running from small to
  // large. With a bound of 190,000,000 and a budget of 100,000,000, tiny.en (32,000,000) and
  // base.en (60,000,000) qualify and small.en does not. A negative budget matches nothing and
  // leaves the first model.
  for (const std::string_view key : MODEL_ORDER) {
    const auto it = catalog.find(key);
    if (it != catalog.end() && it->second <= bound->second && it->second <= budget)
      chosen = std::string(key);
  }
  return chosen;
}

}  // namespace

// Narrows the devices by type, then by fit, and returns the best of what is left, or nullopt when
// there is no census or no candidate. A given list replaces the probe, even if it is empty.
// Exceptions from the census or from malformed entries go to the caller.
std::optional<Json> pick_device(int64_t model_bytes, const std::optional<Devices>& devices,
                                std::optional<bool> allow_integrated, const Host& host) {
  const AccelCensus* census = host.census.get();
  if (census == nullptr) return std::nullopt;
  const bool integrated = allow_integrated ? *allow_integrated : integrated_allowed_by_env();
  Devices candidates = usable_devices(devices ? *devices : census->probe_devices(), integrated);
  // A size of 0 skips the fit test, so every usable device stays; speech output relies on this.
  if (model_bytes != 0) {
    Devices fitting;
    for (const Json& d : candidates)
      if (census->model_fits(model_bytes, d)) fitting.push_back(d);
    candidates = std::move(fitting);
  }
  if (candidates.empty()) return std::nullopt;

  struct Keyed {
    int rank;
    double local;
    size_t index;
  };
  // All sort keys are read before sorting, so one candidate without a valid memory size makes the
  // whole pick throw, even if it would not have won.
  std::vector<Keyed> keyed;
  keyed.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i)
    keyed.push_back({type_rank(candidates[i]), sort_local_bytes(candidates[i]), i});
  // A lower type rank wins first, then more local memory: of two devices with equal rank, 8 GiB
  // goes ahead of 4 GiB. Full ties keep candidate order because the sort is stable.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.local > b.local;
  });
  return candidates[keyed.front().index];
}

bool fits_on_gpu(int64_t model_bytes, const std::optional<Devices>& devices,
                 std::optional<bool> allow_integrated, const Host& host) {
  if (!host.census) return false;
  try {
    return pick_device(model_bytes, devices, allow_integrated, host).has_value();
  } catch (...) {
    // A failed probe counts as "does not fit", which sends a GPU-only model to its CPU fallback.
    return false;
  }
}

// Returns the model to use and the reason for it. The tests run from cheap to costly: catalogue,
// platform gate, GPU-only list, and only then the devices. Models outside that list therefore
// never trigger a probe.
std::pair<std::string, std::string> pick_dictation_model(const std::string& preferred,
                                                         const std::optional<Devices>& devices,
                                                         std::optional<int64_t> ram_bytes,
                                                         const std::optional<Catalog>& catalog,
                                                         std::optional<bool> allow_integrated,
                                                         const Host& host) {
  // An empty catalogue is treated like none and gives way to the built-in table.
  const Catalog& cat = catalog && !catalog->empty() ? *catalog : MODEL_BYTES;
  const auto entry = cat.find(preferred);
  if (entry == cat.end()) return {preferred, "unknown model; left as-is"};
  if (!_gate_applies(host))
    return {preferred, "macOS (Metal/unified memory) \u2014 no capability gate"};
  const int64_t size = entry->second;
  if (!is_gpu_only(preferred)) return {preferred, preferred + " is small enough to run anywhere"};
  if (fits_on_gpu(size, devices, allow_integrated, host))
    return {preferred, preferred + " fits on the GPU"};

  std::string fallback(cat.contains(CPU_FALLBACK) ? CPU_FALLBACK : MODEL_ORDER.front());
  const int64_t ram = ram_bytes ? *ram_bytes : system_ram_bytes(host);
  // RAM of 0 means unknown and leaves the fallback as it is. Otherwise the host reserve comes off
  // first; on a small machine the budget can go negative, and the smallest model is chosen.
  if (ram != 0) fallback = affordable_fallback(cat, fallback, ram - HOST_RESERVE_BYTES);
  std::string why = fmt::format(
      "{} ({:.0f} MB) does not fit any usable GPU, and CPU decode of a model this heavy is far "
      "slower than realtime (measured RTF 32) - using {}",
      preferred, static_cast<double>(size) / kMiB, fallback);
  return {fallback, std::move(why)};
}

namespace {

// Whether the device picked for `pick_bytes` keeps `spare` bytes free beside a dictation model of
// `model_bytes` (times the census headroom). Yes when the gate does not apply, nothing can be
// measured or the pick fails; no when no device is picked.
bool device_keeps_spare(int64_t pick_bytes, int64_t model_bytes, int64_t spare,
                        const std::optional<Devices>& devices, std::optional<bool> allow_integrated,
                        const Host& host) {
  if (!_gate_applies(host)) return true;
  if (!host.census) return true;
  std::optional<Json> device;
  try {
    device = pick_device(pick_bytes, devices, allow_integrated, host);
  } catch (...) {
    return true;
  }
  // No usable device is a definite no, unlike a missing census or a failed pick, which leave the
  // question open and answer yes.
  if (!device) return false;
  const double local = static_cast<double>(device_local_bytes(*device));
  const double need = static_cast<double>(model_bytes) * fit_headroom(*host.census);
  // If the factor were 1.5, a 539,000,000-byte model would need 808,500,000 bytes, and a device
  // with 2,000,000,000 would have 1,191,500,000 left to compare with `spare`. A negative remainder
  // fails against a positive `spare` without special handling, because the arithmetic is in
  // doubles.
  return local - need >= static_cast<double>(spare);
}

}  // namespace

bool tts_should_use_gpu(const std::optional<std::string>& dictation_key,
                        const std::optional<Devices>& devices, std::optional<bool> allow_integrated,
                        const Host& host) {
  // Any device will do for speech output; what counts is the room left beside dictation.
  return device_keeps_spare(0, dictation_size(dictation_key), TTS_GPU_RESERVE_BYTES, devices,
                            allow_integrated, host);
}

bool live_preview_viable(const std::optional<std::string>& dictation_key,
                         const std::optional<Devices>& devices,
                         std::optional<bool> allow_integrated, const Host& host) {
  const int64_t size = dictation_size(dictation_key);
  // The dictation size is passed twice: the device must first be able to hold that model, and must
  // then have the preview's spare room beside it.
  return device_keeps_spare(size, size, PREVIEW_MIN_SPARE_BYTES, devices, allow_integrated, host);
}

std::string describe(const Host& host) {
  const int64_t ram = system_ram_bytes(host);
  const std::string ram_part = ram == 0
                                   ? std::string("RAM unknown")
                                   : fmt::format("{:.1f} GB RAM", static_cast<double>(ram) / kGiB);
  const std::string gpu_part = host.census ? json::to_text(host.census->describe())
                                           : std::string("accel_census unavailable");
  return ram_part + "; " + gpu_part;
}

namespace {

// Left-aligns `s` in a field of `width` code points; longer values are not cut.
std::string pad_right(const std::string& s, size_t width) {
  const size_t len = text::length(s);
  return len >= width ? s : s + std::string(width - len, ' ');
}

}  // namespace

// Prints the machine line, whether the gate applies, and one row per model in MODEL_ORDER. An
// arrow marks a model that would be replaced, followed by its substitute and the reason.
void write_capability_report(std::ostream& out, const Host& host) {
  out << "machine: " << describe(host) << '\n';
  out << "gate applies on " << host.platform << ": " << (_gate_applies(host) ? "True" : "False")
      << '\n';
  out << '\n';
  for (const std::string_view key_view : MODEL_ORDER) {
    const std::string key(key_view);
    // Every optional is left empty, so each row uses the live host, the built-in table and the
    // environment setting. Devices are probed again for each GPU-only model that reaches that
    // test.
    const auto [chosen, why] =
        pick_dictation_model(key, std::nullopt, std::nullopt, std::nullopt, std::nullopt, host);
    const char* marker = chosen == key ? "  " : "->";
    out << "  " << pad_right(key, 16) << ' ' << marker << ' ' << pad_right(chosen, 16) << ' ' << why
        << '\n';
  }
}

}  // namespace talvoreen::capability
