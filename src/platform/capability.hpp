#pragma once
// What the machine can afford: RAM gates for the daemon's model roles, and the dictation model and
// GPU choice for the speech features, with the capability report the program prints.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace talvoreen::capability {

// ---------------------------------------------------------------------------------------------
// Platform seam

// Windows' MEMORYSTATUSEX, laid out as kernel32 publishes it.
struct MemStatus {
  uint32_t dwLength = 0;
  uint32_t dwMemoryLoad = 0;
  uint64_t ullTotalPhys = 0;
  uint64_t ullAvailPhys = 0;
  uint64_t ullTotalPageFile = 0;
  uint64_t ullAvailPageFile = 0;
  uint64_t ullTotalVirtual = 0;
  uint64_t ullAvailVirtual = 0;
  uint64_t ullAvailExtendedVirtual = 0;
};

// The product's optional GPU probe module, as this module calls it. Every member must be set
// when a census is present; a missing FIT_HEADROOM fails the calls that multiply by it.
struct AccelCensus {
  // The machine's GPU devices: maps with at least "type" and "device_local_bytes".
  std::function<std::vector<Json>()> probe_devices;
  // Whether a model of that many bytes fits the device; only the truth of the answer is used.
  std::function<bool(int64_t model_bytes, const Json& device)> model_fits;
  // Factor from a model's size to the GPU memory it needs.
  std::optional<double> FIT_HEADROOM;
  // The GPUs in words; a value that is no text is used in its text form.
  std::function<Json()> describe;
};

// The operating-system facilities measured through, so that every platform's road can run
// anywhere. default_host() describes the running machine; tests replace members.
struct Host {
  // "darwin" on macOS, "win32" on Windows, elsewhere the OS's lower-case name ("linux").
  std::string platform;
  // kernel32's GlobalMemoryStatusEx: nonzero on success. Empty where kernel32 is missing.
  std::function<int(MemStatus*)> global_memory_status_ex;
  // The process inspection facility's system-wide available memory in bytes; empty when the
  // facility is missing. May answer nullopt or throw; both count as "cannot measure".
  std::function<std::optional<int64_t>()> inspect_available;
  // POSIX sysconf, asked for _SC_PAGESIZE and _SC_PHYS_PAGES; -1 on failure.
  std::function<long(int)> sysconf;
  // The GPU probe module, looked up once for the process; null when it is not installed.
  std::shared_ptr<const AccelCensus> census;
};

// The running machine, built once. No GPU probe module ships with this build, so its census is
// null and the speech questions answer their documented defaults.
const Host& default_host();

// Platform identifier of the running machine, as Host::platform describes it.
std::string platform_id();

// The "MemAvailable:" figure of a /proc/meminfo text in bytes; nullopt when the line is missing
// or its value is not a whole number of kB.
std::optional<int64_t> _meminfo_available(std::string_view meminfo);

// ---------------------------------------------------------------------------------------------
// RAM gates for the daemon's model roles

// Factor from a model file's size to the memory its server needs.
inline constexpr double MEMORY_RUNTIME_OVERHEAD = 1.6;
// Memory to stay free beside every model (1.5 GiB).
inline constexpr int64_t MEMORY_HEADROOM_BYTES = 1610612736;

// Physical RAM available now, in bytes; nullopt when it cannot be measured. Never throws.
std::optional<int64_t> available_ram_bytes(const Host& host = default_host());

// Whether `role` may load a model file of `gguf_bytes` bytes (0 or nullopt when unknown) with
// `available` bytes free (nullopt: measure now). The verdict has the keys "allowed", "reason"
// (empty when allowed), "need" (bytes) and "available" (bytes or null). Unknown RAM or an unknown
// size never blocks; "embed" is always allowed without a measurement.
Json memory_role_allowed(const std::string& role, std::optional<int64_t> gguf_bytes,
                         std::optional<int64_t> available = std::nullopt,
                         const Host& host = default_host());

// How long the reader model may idle before it is unloaded: {"reader": 120.0} when RAM is
// scarce, {"reader": 900.0} otherwise or when it cannot be measured.
Json memory_idle_spans(std::optional<int64_t> available = std::nullopt,
                       const Host& host = default_host());

// ---------------------------------------------------------------------------------------------
// Speech model and device choice

// Dictation model key -> size in bytes.
using Catalog = std::map<std::string, int64_t, std::less<>>;
using Devices = std::vector<Json>;

extern const Catalog MODEL_BYTES;
// The six keys from smallest to largest.
inline constexpr std::array<std::string_view, 6> MODEL_ORDER = {
    "tiny.en", "base.en", "small.en", "medium.en", "large-v3-turbo", "large-v3"};
// Models that decode far slower than real time on a CPU.
inline constexpr std::array<std::string_view, 3> GPU_ONLY_MODELS = {"medium.en", "large-v3-turbo",
                                                                    "large-v3"};
inline constexpr std::string_view CPU_FALLBACK = "small.en";
inline constexpr int64_t HOST_RESERVE_BYTES = 3221225472;     // RAM left to the rest of the machine
inline constexpr int64_t TTS_GPU_RESERVE_BYTES = 1073741824;  // GPU memory speech output needs
inline constexpr int64_t PREVIEW_MIN_SPARE_BYTES = 1073741824;  // GPU memory a live preview needs

// Preference between device types, lower first; a type missing here ranks 3.
inline constexpr std::array<std::pair<std::string_view, int>, 5> TYPE_RANK = {
    {{"discrete", 0}, {"integrated", 1}, {"virtual", 2}, {"other", 3}, {"cpu", 4}}};

// A device that pick_device keeps lacks a key it sorts by.
struct MissingKeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Total physical memory in bytes, 0 when it cannot be determined. Never throws.
int64_t system_ram_bytes(const Host& host = default_host());

// Whether the GPU capability gate applies: everywhere but macOS, and there only when
// TALVOREEN_FORCE_VULKAN_PROBE is set to a non-empty value.
bool _gate_applies(const Host& host = default_host());

// The GPU a model of `model_bytes` bytes should run on (0 skips the fit test), or nullopt.
// `devices` nullopt probes afresh; `allow_integrated` nullopt reads TALVOREEN_ALLOW_INTEGRATED_GPU.
// Throws what the probe or the fit test throws, MissingKeyError for a kept device without
// "device_local_bytes", TypeError when that value is no number.
std::optional<Json> pick_device(int64_t model_bytes = 0,
                                const std::optional<Devices>& devices = std::nullopt,
                                std::optional<bool> allow_integrated = std::nullopt,
                                const Host& host = default_host());

// Whether pick_device finds a device for that size; any failure answers false.
bool fits_on_gpu(int64_t model_bytes, const std::optional<Devices>& devices = std::nullopt,
                 std::optional<bool> allow_integrated = std::nullopt,
                 const Host& host = default_host());

// The dictation model to use, `preferred` or a smaller fallback, with a one-line reason.
// `catalog` nullopt or empty means MODEL_BYTES; `ram_bytes` nullopt measures total RAM.
std::pair<std::string, std::string> pick_dictation_model(
    const std::string& preferred, const std::optional<Devices>& devices = std::nullopt,
    std::optional<int64_t> ram_bytes = std::nullopt,
    const std::optional<Catalog>& catalog = std::nullopt,
    std::optional<bool> allow_integrated = std::nullopt, const Host& host = default_host());

// Whether speech output may use the GPU beside the dictation model `dictation_key` (nullopt or
// empty: CPU_FALLBACK). Throws TypeError for a non-numeric "device_local_bytes" and
// std::runtime_error when the census has no FIT_HEADROOM.
bool tts_should_use_gpu(const std::optional<std::string>& dictation_key = std::nullopt,
                        const std::optional<Devices>& devices = std::nullopt,
                        std::optional<bool> allow_integrated = std::nullopt,
                        const Host& host = default_host());

// Whether a live dictation preview with `dictation_key` fits on the GPU; throws as
// tts_should_use_gpu does.
bool live_preview_viable(const std::optional<std::string>& dictation_key = std::nullopt,
                         const std::optional<Devices>& devices = std::nullopt,
                         std::optional<bool> allow_integrated = std::nullopt,
                         const Host& host = default_host());

// "<RAM> GB RAM; <GPUs>", e.g. "16.0 GB RAM; accel_census unavailable". Throws what the
// census's describe throws.
std::string describe(const Host& host = default_host());

// Writes the capability report: the machine line, whether the gate applies, an empty line, and
// one line per dictation model with the model the machine would use instead. Throws on failure.
void write_capability_report(std::ostream& out, const Host& host = default_host());

}  // namespace talvoreen::capability
