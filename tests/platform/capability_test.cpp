/*
 * Checks how the capability module turns RAM and GPU facts into decisions: which roles may load,
 * how long they may idle, which device and dictation model to use, and what the report prints. The
 * tests hand the functions a Host whose facilities are plain callables, so a machine is simulated
 * by setting some and leaving the others unset. FakeCensus supplies the GPU side of that Host and
 * counts probes and fit tests, which lets tests check what was consulted as well as what was
 * answered. A few tests instead measure the real machine or run the built program. Environment
 * variables steer the gate and the integrated GPU permission, so tests that depend on them pin
 * them with ScopedEnv first.
 */
#include "platform/capability.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::capability {
namespace {

constexpr int64_t kGiB = 1073741824;

using talvoreen::testing::ScopedEnv;

// A machine with no facility at all: every measurement fails.
Host bare_host(const std::string& platform) {
  Host h;
  // Only the platform name is set. An unset facility counts as a failed measurement: available RAM
  // becomes nullopt, total RAM becomes 0, and no census means no GPU can be picked.
  h.platform = platform;
  return h;
}

// A machine whose process inspection facility reports `available` bytes free.
Host host_with_available(const std::string& platform, std::optional<int64_t> available) {
  Host h = bare_host(platform);
  // Captured by value because the callable lives on inside the returned Host, after the parameter
  // is gone.
  h.inspect_available = [available] { return available; };
  return h;
}

// A machine that must not be measured: any use of its facilities fails the test.
Host unmeasurable_host() {
  Host h = bare_host("linux");
  h.inspect_available = []() -> std::optional<int64_t> {
    ADD_FAILURE() << "RAM was measured";
    // ADD_FAILURE marks the test as failed but does not stop it, so a value must still be
    // returned.
    return 1;
  };
  return h;
}

// A POSIX machine with `total` bytes of physical memory in 4 KiB pages.
Host host_with_total(const std::string& platform, int64_t total) {
  Host h = bare_host(platform);
  h.sysconf = [total](int name) -> long {
    if (name == _SC_PAGESIZE) return 4096;
    // The division drops any part page, so a total that is not a multiple of 4096 reads back up to
    // 4095 bytes smaller. Tests that check an exact total should use whole pages, as multiples of
    // kGiB are.
    if (name == _SC_PHYS_PAGES) return static_cast<long>(total / 4096);
    return -1;
  };
  return h;
}

// An empty name leaves the key out altogether, so code that reads "name" from such a record has to
// cope with its absence.
Json device(const std::string& type, int64_t local, const std::string& name = "") {
  Json d = {{"type", type}, {"device_local_bytes", local}};
  if (!name.empty()) d["name"] = name;
  return d;
}

// A stand-in GPU census that records how it is called.
struct FakeCensus {
  Devices probed;
  // The hooks are read at call time through the captured this, so a test may replace fits, words
  // or probed after host() and the existing Host follows. The headroom is different: host() copies
  // it, so it must be set beforehand.
  std::function<bool(int64_t, const Json&)> fits = [](int64_t, const Json&) { return true; };
  std::optional<double> headroom = 1.2;
  std::function<Json()> words = [] { return Json("1 discrete GPU"); };
  int probes = 0;
  std::vector<std::pair<int64_t, std::string>> fit_calls;  // (model_bytes, device name)

  // The callables capture this, so the FakeCensus must outlive each Host it makes and must not be
  // moved or copied in the meantime. The Host also gets 16 GiB of total RAM but no way to measure
  // available RAM.
  Host host(const std::string& platform = "linux") {
    auto census = std::make_shared<AccelCensus>();
    census->probe_devices = [this] {
      ++probes;
      return probed;
    };
    census->model_fits = [this](int64_t bytes, const Json& d) {
      // Recorded before fits runs, so a call is logged even when the hook throws. Records without
      // a name are logged with an empty string instead of failing in the fake itself.
      fit_calls.emplace_back(bytes,
                             json::get(d, "name").is_string() ? d["name"].get<std::string>() : "");
      return fits(bytes, d);
    };
    census->FIT_HEADROOM = headroom;
    census->describe = [this] { return words(); };
    Host h = host_with_total(platform, 16 * kGiB);
    h.census = census;
    return h;
  }
};

std::string read_fixture(const std::string& name) {
  // The explicit std::string makes the joins string concatenation; two adjacent char pointers
  // could not be added with +.
  return talvoreen::testing::read_file(std::string(TALVOREEN_FIXTURES) + "/capability/" + name);
}

// ---------------------------------------------------------------------------------------------
// Available RAM

TEST(AvailableRam, NonWindowsPlatformsAskTheInspectionFacility) {
  for (const std::string platform : {"linux", "darwin", "freebsd"}) {
    SCOPED_TRACE(platform);
    // 5000000000 does not fit in 32 bits, so a narrowing anywhere on the way would show up here.
    EXPECT_EQ(available_ram_bytes(host_with_available(platform, 5000000000)), 5000000000);
    EXPECT_EQ(available_ram_bytes(host_with_available(platform, std::nullopt)), std::nullopt);
    EXPECT_EQ(available_ram_bytes(bare_host(platform)), std::nullopt);
  }
  // An exception from the facility must come out as "unknown", the same as a missing facility or
  // an empty answer.
  Host throwing = bare_host("darwin");
  throwing.inspect_available = []() -> std::optional<int64_t> { throw std::runtime_error("gone"); };
  EXPECT_EQ(available_ram_bytes(throwing), std::nullopt);
}

TEST(AvailableRam, WindowsReadsAvailPhysFromASizedZeroedStatus) {
  Host h = unmeasurable_host();  // the inspection facility is never consulted on Windows
  h.platform = "win32";
  MemStatus seen{};
  h.global_memory_status_ex = [&seen](MemStatus* st) {
    // The structure is copied before the fake fills it in, so the checks below see what the caller
    // passed. Windows requires dwLength to hold the structure size before the call: two 4-byte
    // fields and seven 8-byte fields make 64.
    seen = *st;
    st->ullTotalPhys = 32 * kGiB;
    st->ullAvailPhys = 7000000000;
    return 1;
  };
  EXPECT_EQ(available_ram_bytes(h), 7000000000);
  EXPECT_EQ(seen.dwLength, 64u);
  EXPECT_EQ(seen.dwMemoryLoad, 0u);
  EXPECT_EQ(seen.ullAvailPhys, 0u);
  EXPECT_EQ(seen.ullAvailExtendedVirtual, 0u);

  // Success is judged by the return value alone. The plausible figure written here must be
  // ignored, or a failed call would be reported as 7000000000 free bytes.
  h.global_memory_status_ex = [](MemStatus* st) {
    st->ullAvailPhys = 7000000000;
    return 0;  // failure, whatever the structure holds
  };
  EXPECT_EQ(available_ram_bytes(h), std::nullopt);
  h.global_memory_status_ex = nullptr;
  EXPECT_EQ(available_ram_bytes(h), std::nullopt);
}

TEST(AvailableRam, MeminfoFigureIsReadInBytes) {
  struct Case {
    const char* fixture;
    std::optional<int64_t> bytes;
  };
  // The figures in the text are in units of 1024 bytes. The int64_t operand keeps the product in
  // 64 bits: 15913400 * 1024 is 16295321600, too large for a 32-bit int.
  const Case cases[] = {
      {"meminfo-linux6.txt", int64_t{15913400} * 1024},
      {"meminfo-linux3.2.txt", std::nullopt},  // kernels before 3.14 have no such line
      {"meminfo-garbled.txt", std::nullopt},
      {"meminfo-crlf-no-newline.txt", int64_t{2048} * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string text = read_fixture(c.fixture);
    // Without this check an empty fixture could satisfy the rows that expect nullopt without
    // testing any parsing.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(_meminfo_available(text), c.bytes);
  }
  EXPECT_EQ(_meminfo_available("MemAvailable: 12"), std::nullopt);  // no unit
  EXPECT_EQ(_meminfo_available("MemAvailable: -12 kB"), std::nullopt);
  // The number itself fits in int64_t, but multiplied by 1024 it is about 1.02e20, above the
  // maximum of about 9.22e18. The overflow must be caught and give nullopt, not a wrapped figure.
  EXPECT_EQ(_meminfo_available("MemAvailable: 99999999999999999 kB"), std::nullopt);
}

TEST(AvailableRam, ThisMachineIsMeasured) {
  // Uses the real host, so this test needs a platform on which available and total RAM can both be
  // read.
  const std::optional<int64_t> avail = available_ram_bytes();
  ASSERT_TRUE(avail.has_value());
  EXPECT_GT(*avail, 0);
  EXPECT_GT(system_ram_bytes(), 0);
}

// ---------------------------------------------------------------------------------------------
// Role gate

TEST(RoleGate, VerdictIsRenderedWithItsFourKeysInOrder) {
  // One byte short of the need. For 2000000000 bytes the need is 1.6 x the size, 3200000000, plus
  // 1610612736 (1.5 GiB), which is 4810612736. Comparing the rendered text also pins the key
  // order, which comparing single values would not.
  const Json v = memory_role_allowed("extractor", 2000000000, 4810612735);
  EXPECT_EQ(json::render(v),
            "{\"allowed\": false, \"reason\": \"extractor skipped: needs ~4.5 GB free (model + "
            "headroom)\", \"need\": 4810612736, \"available\": 4810612735}");
  EXPECT_EQ(
      json::render(memory_role_allowed("extractor", 2000000000, 4810612736)),
      "{\"allowed\": true, \"reason\": \"\", \"need\": 4810612736, \"available\": 4810612736}");
}

TEST(RoleGate, DecisionsBySizeAndRam) {
  struct Case {
    std::string role;
    std::optional<int64_t> gguf;
    std::optional<int64_t> available;
    bool allowed;
    int64_t need;
    std::string reason;
  };
  // The needs follow 1.6 x size + 1610612736 with the fraction dropped: size 1 gives 1.6, cut to
  // 1, hence 1610612737. Having exactly the need is enough, as the first two rows show. Size 0
  // counts as unknown, so only the fixed part is reported as needed and the role is let through.
  const Case cases[] = {
      {"reader", 5000000000, 9610612735, false, 9610612736,
       "reader skipped: needs ~9.0 GB free (model + headroom)"},
      {"reader", 5000000000, 9610612736, true, 9610612736, ""},
      {"reader", 20000000000, 16 * kGiB, false, 33610612736,
       "reader skipped: needs ~31.3 GB free (model + headroom)"},
      {"rerank", 1, 0, false, 1610612737, "rerank skipped: needs ~1.5 GB free (model + headroom)"},
      // Any role but "embed" is gated like the others.
      {"summariser", 2000000000, 1, false, 4810612736,
       "summariser skipped: needs ~4.5 GB free (model + headroom)"},
      // Unknown size never blocks, however little RAM there is.
      {"reader", 0, 1, true, 1610612736, ""},
      {"reader", std::nullopt, 0, true, 1610612736, ""},
      // An absurd size saturates instead of overflowing into an admission.
      {"reader", INT64_MAX, 64 * kGiB, false, INT64_MAX,
       "reader skipped: needs ~8589934592.0 GB free (model + headroom)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + " " + std::to_string(c.gguf.value_or(-1)));
    // A figure that is passed, even 0, must be used as it stands; the host fails the test if RAM
    // is measured anyway.
    const Json v = memory_role_allowed(c.role, c.gguf, c.available, unmeasurable_host());
    EXPECT_EQ(v["allowed"], c.allowed);
    EXPECT_EQ(v["need"], c.need);
    EXPECT_EQ(v["reason"], c.reason);
    // Dereferenced without a check, so every row has to give an available figure. A row with
    // nullopt would be undefined behaviour here and would also trigger a measurement above.
    EXPECT_EQ(v["available"], *c.available);
  }
}

TEST(RoleGate, EmbedIsAllowedWithoutMeasuring) {
  // The role "embed" returns before the size or the RAM is looked at: 50 GiB is admitted with a
  // need of 0, and available is null because nothing was measured.
  const Json none = memory_role_allowed("embed", 50 * kGiB, std::nullopt, unmeasurable_host());
  EXPECT_EQ(json::render(none),
            "{\"allowed\": true, \"reason\": \"\", \"need\": 0, \"available\": null}");
  // A figure the caller passes is still echoed in the verdict, though it plays no part in the
  // decision.
  const Json tiny = memory_role_allowed("embed", 50 * kGiB, 5, unmeasurable_host());
  EXPECT_EQ(tiny["allowed"], true);
  EXPECT_EQ(tiny["available"], 5);
}

TEST(RoleGate, MeasuresWhenNoFigureIsPassedEvenForUnknownSizes) {
  const Host h = host_with_available("linux", 2 * kGiB);
  // An unknown size is allowed whatever the RAM, yet the measurement still runs so that the
  // verdict can report it.
  const Json unknown_size = memory_role_allowed("reader", std::nullopt, std::nullopt, h);
  EXPECT_EQ(unknown_size["allowed"], true);
  EXPECT_EQ(unknown_size["available"], 2 * kGiB);
  // 1000000000 bytes need 1600000000 + 1610612736 = 3210612736, more than the 2147483648 measured.
  const Json refused = memory_role_allowed("reader", 1000000000, std::nullopt, h);
  EXPECT_EQ(refused["allowed"], false);
  EXPECT_EQ(refused["available"], 2 * kGiB);
}

// When RAM can't be determined the gate opens instead of closing, and the idle span stays at its
// long value. Null in "available" is how a caller can tell this apart from a measured admission.
TEST(RoleGate, UnknownRamAllowsEveryRole) {
  for (const std::string platform : {"linux", "darwin", "win32"}) {
    SCOPED_TRACE(platform);
    const Json v = memory_role_allowed("reader", 100 * kGiB, std::nullopt, bare_host(platform));
    EXPECT_EQ(v["allowed"], true);
    EXPECT_EQ(v["reason"], "");
    EXPECT_TRUE(v["available"].is_null());
    EXPECT_EQ(memory_idle_spans(std::nullopt, bare_host(platform))["reader"], 900.0);
  }
}

// ---------------------------------------------------------------------------------------------
// Idle spans

TEST(IdleSpans, ShortOnlyWhenRamIsKnownAndScarce) {
  struct Case {
    std::optional<int64_t> available;
    double reader;
  };
  // The limit is strict: 3 GiB - 1 byte gets the short span and exactly 3 GiB the long one. A
  // known 0 is scarce RAM, not unknown RAM.
  const Case cases[] = {{3 * kGiB - 1, 120.0}, {3 * kGiB, 900.0}, {0, 120.0}, {64 * kGiB, 900.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.available.value_or(-1));
    // Rendering also checks that the span is written as a floating-point number, "120.0" and not
    // "120".
    EXPECT_EQ(json::render(memory_idle_spans(c.available, unmeasurable_host())),
              c.reader == 120.0 ? "{\"reader\": 120.0}" : "{\"reader\": 900.0}");
    // The same figure measured rather than passed gives the same answer.
    EXPECT_EQ(memory_idle_spans(std::nullopt, host_with_available("linux", c.available))["reader"],
              c.reader);
  }
}

// ---------------------------------------------------------------------------------------------
// Total RAM and the gate

TEST(SystemRam, PagesTimesPageSizeOrWindowsTotal) {
  EXPECT_EQ(system_ram_bytes(host_with_total("linux", 16 * kGiB)), 16 * kGiB);
  EXPECT_EQ(system_ram_bytes(host_with_total("darwin", 8 * kGiB)), 8 * kGiB);

  Host indeterminate = bare_host("linux");
  // sysconf answers -1 when it has no value. Multiplied blindly, that would give 4096 x -1 =
  // -4096.
  indeterminate.sysconf = [](int name) -> long { return name == _SC_PAGESIZE ? 4096 : -1; };
  EXPECT_EQ(system_ram_bytes(indeterminate), 0);  // never a negative size
  Host throwing = bare_host("linux");
  throwing.sysconf = [](int) -> long { throw std::runtime_error("no sysconf"); };
  EXPECT_EQ(system_ram_bytes(throwing), 0);
  EXPECT_EQ(system_ram_bytes(bare_host("linux")), 0);

  // The two sources disagree on purpose, 4 GiB from sysconf and 32 GiB from the Windows call, so
  // the result shows which one was used. When the Windows call fails, the answer is 0 and not the
  // 4 GiB from sysconf.
  Host win = host_with_total("win32", 4 * kGiB);  // sysconf is not Windows' road
  win.global_memory_status_ex = [](MemStatus* st) {
    st->ullTotalPhys = 32 * kGiB;
    st->ullAvailPhys = 1;
    return 1;
  };
  EXPECT_EQ(system_ram_bytes(win), 32 * kGiB);
  win.global_memory_status_ex = [](MemStatus*) { return 0; };
  EXPECT_EQ(system_ram_bytes(win), 0);
}

// On macOS any non-empty value turns the gate on, "0" included; an empty value counts as unset.
// The other platforms apply the gate regardless.
TEST(Gate, AppliesEverywhereButUnforcedMacOS) {
  struct Case {
    std::string platform;
    std::optional<std::string> force;
    bool applies;
  };
  const Case cases[] = {
      {"linux", std::nullopt, true},   {"win32", std::nullopt, true}, {"linux", "", true},
      {"darwin", std::nullopt, false}, {"darwin", "", false},         {"darwin", "0", true},
      {"darwin", "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform + " " + c.force.value_or("<unset>"));
    // The object needs a name so that it lives until the end of the loop body; an unnamed
    // temporary would be destroyed before the check below runs.
    ScopedEnv env("TALVOREEN_FORCE_VULKAN_PROBE", c.force);
    EXPECT_EQ(_gate_applies(bare_host(c.platform)), c.applies);
  }
}

// ---------------------------------------------------------------------------------------------
// Device choice

TEST(PickDevice, NoCensusMeansNoDevice) {
  // Even a usable device in the given list and a size of 0 yield nothing without a census.
  const Devices devs = {device("discrete", 8 * kGiB)};
  EXPECT_EQ(pick_device(0, devs, true, bare_host("linux")), std::nullopt);
  EXPECT_FALSE(fits_on_gpu(0, devs, true, bare_host("linux")));
}

TEST(PickDevice, OrderingByTypeThenMemoryThenListOrder) {
  struct Case {
    const char* what;
    Devices devices;
    std::optional<std::string> chosen;  // the chosen device's name
  };
  // Type ranks before memory: discrete, then integrated, then virtual, with larger memory first
  // within a type and list order breaking ties. Records of other types, without a type, or that
  // are not objects at all are dropped without an error, whatever size they claim.
  const Case cases[] = {
      {"empty list", {}, std::nullopt},
      {"only other and cpu",
       {device("other", 8 * kGiB, "o"), device("cpu", 64 * kGiB, "c")},
       std::nullopt},
      {"more memory wins",
       {device("discrete", 8 * kGiB, "a"), device("discrete", 12 * kGiB, "b")},
       "b"},
      {"tie keeps list order",
       {device("discrete", 8 * kGiB, "a"), device("discrete", 8 * kGiB, "b")},
       "a"},
      {"discrete beats larger integrated",
       {device("integrated", 32 * kGiB, "i"), device("discrete", 4 * kGiB, "d")},
       "d"},
      {"integrated beats larger virtual",
       {device("virtual", 32 * kGiB, "v"), device("integrated", 2 * kGiB, "i")},
       "i"},
      {"untyped and unknown types are skipped",
       {Json{{"device_local_bytes", 99 * kGiB}}, device("npu", 99 * kGiB), Json("gpu0"),
        device("virtual", kGiB, "v")},
       "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCensus census;
    const Host h = census.host();
    // Size 0 keeps the fit test out, and true permits integrated devices, so only filtering and
    // ordering decide the result.
    const std::optional<Json> got = pick_device(0, c.devices, true, h);
    // ASSERT ends the test on a mismatch, so the chosen name is not dereferenced when the row
    // expects no device.
    ASSERT_EQ(got.has_value(), c.chosen.has_value());
    if (got) {
      EXPECT_EQ((*got)["name"], *c.chosen);
    }
    EXPECT_EQ(census.probes, 0);  // a given list is never replaced by a probe
  }
}

TEST(PickDevice, ChosenRecordIsHandedBackUntouched) {
  FakeCensus census;
  Json d = device("discrete", 8 * kGiB, "a");
  d["vendor"] = "x";
  d["driver"] = {{"version", 3}};
  // Compares the whole record, so keys the picker doesn't use, nested ones too, must survive the
  // trip.
  EXPECT_EQ(pick_device(0, Devices{d}, false, census.host()), d);
}

TEST(PickDevice, IntegratedNeedsPermission) {
  const Devices only_integrated = {device("integrated", 16 * kGiB, "i")};
  FakeCensus census;
  const Host h = census.host();
  EXPECT_EQ(pick_device(0, only_integrated, false, h), std::nullopt);
  EXPECT_TRUE(pick_device(0, only_integrated, true, h).has_value());

  struct Case {
    std::optional<std::string> env;
    bool allowed;
  };
  // Only unset, empty and exactly "0" refuse; "00" is a different string and permits. This is not
  // the rule of the probe variable, where "0" counts as set.
  const Case cases[] = {{std::nullopt, false}, {"", false},   {"0", false},
                        {"1", true},           {"yes", true}, {"00", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    ScopedEnv env("TALVOREEN_ALLOW_INTEGRATED_GPU", c.env);
    EXPECT_EQ(pick_device(0, only_integrated, std::nullopt, h).has_value(), c.allowed);
    // An explicit answer overrides the environment.
    EXPECT_FALSE(pick_device(0, only_integrated, false, h).has_value());
  }
}

TEST(PickDevice, FitTestRunsForEveryNonZeroSizeInUsableOrder) {
  FakeCensus census;
  census.fits = [](int64_t, const Json& d) { return d["name"] != "big"; };
  const Host h = census.host();
  const Devices devs = {device("integrated", 4 * kGiB, "igpu"),
                        device("discrete", 24 * kGiB, "big"),
                        device("discrete", 6 * kGiB, "small")};

  // With size 0 the largest discrete device is taken without a fit test, although the hook would
  // reject "big".
  EXPECT_EQ((*pick_device(0, devs, true, h))["name"], "big");
  EXPECT_TRUE(census.fit_calls.empty());

  // A negative size still runs the fit test; only 0 skips it. "big" is rejected, so the next
  // device in order is returned.
  EXPECT_EQ((*pick_device(-5, devs, true, h))["name"], "small");
  const std::vector<std::pair<int64_t, std::string>> expected = {
      {-5, "big"}, {-5, "small"}, {-5, "igpu"}};
  // "igpu" is tested although "small" had already passed: the test runs over all usable devices
  // and does not stop at the first fit. The size is handed on unchanged, and the size 0 call above
  // added no entry.
  EXPECT_EQ(census.fit_calls, expected);

  // The existing host picks up the new hook, because its callable looks up fits on each call.
  census.fits = [](int64_t, const Json&) { return false; };
  EXPECT_EQ(pick_device(1, devs, true, h), std::nullopt);
  EXPECT_FALSE(fits_on_gpu(1, devs, true, h));
}

TEST(PickDevice, ProbesWhenNoListIsGiven) {
  FakeCensus census;
  census.probed = {device("discrete", 8 * kGiB, "probed")};
  const Host h = census.host();
  EXPECT_EQ((*pick_device(0, std::nullopt, false, h))["name"], "probed");
  EXPECT_EQ((*pick_device(0, std::nullopt, false, h))["name"], "probed");
  EXPECT_EQ(census.probes, 2);  // nothing is cached
}

TEST(PickDevice, FailuresReachThePickerButNotFitsOnGpu) {
  FakeCensus census;
  const Host h = census.host();
  // The second record has a usable type but no device_local_bytes, which ordering needs.
  const Devices missing = {device("discrete", 8 * kGiB), Json{{"type", "discrete"}}};
  EXPECT_THROW(pick_device(0, missing, false, h), MissingKeyError);
  // fits_on_gpu turns the exceptions pick_device lets through into a plain false, so its callers
  // cannot tell a failure from a model that does not fit.
  EXPECT_FALSE(fits_on_gpu(0, missing, false, h));
  // A lone kept device is checked too.
  EXPECT_THROW(pick_device(0, Devices{Json{{"type", "discrete"}}}, false, h), MissingKeyError);
  // A device that is filtered out may lack the key.
  EXPECT_TRUE(
      pick_device(0, Devices{device("discrete", kGiB), Json{{"type", "integrated"}}}, false, h)
          .has_value());

  const Devices text_bytes = {Json{{"type", "discrete"}, {"device_local_bytes", "8G"}}};
  EXPECT_THROW(pick_device(0, text_bytes, false, h), TypeError);

  // The return type must be spelled out: a lambda that only throws is deduced to return void and
  // would not convert to the hook's type.
  census.fits = [](int64_t, const Json&) -> bool { throw std::runtime_error("driver"); };
  EXPECT_THROW(pick_device(1, Devices{device("discrete", kGiB)}, false, h), std::runtime_error);
  EXPECT_FALSE(fits_on_gpu(1, Devices{device("discrete", kGiB)}, false, h));

  FakeCensus broken;
  Host bh = broken.host();
  // FakeCensus has no hook for a failing probe, so its census is copied and only probe_devices is
  // replaced; the other callables still refer to broken.
  auto census_ptr = std::make_shared<AccelCensus>(*bh.census);
  census_ptr->probe_devices = []() -> Devices { throw std::runtime_error("no vulkan"); };
  bh.census = census_ptr;
  EXPECT_THROW(pick_device(0, std::nullopt, false, bh), std::runtime_error);
  EXPECT_FALSE(fits_on_gpu(0, std::nullopt, false, bh));
}

// ---------------------------------------------------------------------------------------------
// Dictation model

std::string fallback_reason(const std::string& key, const std::string& mb, const std::string& to) {
  // Takes the size as text: the catalog size divided by 1048576 and rounded. For large-v3,
  // 1081000000 bytes is 1030.9 and reads "1031".
  return key + " (" + mb +
         " MB) does not fit any usable GPU, and CPU decode of a model this heavy is far slower "
         "than realtime (measured RTF 32) - using " +
         to;
}

// The unknown-key answer comes before the platform check, so macOS gives this reason too and not
// its own "no capability gate" text.
TEST(DictationModel, UnknownKeysAreLeftAsTheyAreOnEveryPlatform) {
  ScopedEnv env("TALVOREEN_FORCE_VULKAN_PROBE", std::nullopt);
  for (const std::string platform : {"linux", "darwin", "win32"}) {
    const auto got = pick_dictation_model("distil-large", std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, bare_host(platform));
    EXPECT_EQ(
        got, std::make_pair(std::string("distil-large"), std::string("unknown model; left as-is")));
  }
}

TEST(DictationModel, MacOSKeepsThePreferredModelWithoutProbing) {
  ScopedEnv env("TALVOREEN_FORCE_VULKAN_PROBE", std::nullopt);
  FakeCensus census;
  // Returning false after the failure also means a gate applied by mistake could not keep large-v3
  // by way of a fit.
  census.fits = [](int64_t, const Json&) -> bool {
    ADD_FAILURE() << "census consulted";
    return false;
  };
  const Host mac = census.host("darwin");
  EXPECT_EQ(
      pick_dictation_model("large-v3", std::nullopt, 0, std::nullopt, std::nullopt, mac),
      std::make_pair(std::string("large-v3"),
                     std::string("macOS (Metal/unified memory) \xE2\x80\x94 no capability gate")));
  EXPECT_TRUE(tts_should_use_gpu("large-v3", std::nullopt, std::nullopt, mac));
  EXPECT_TRUE(live_preview_viable("large-v3", std::nullopt, std::nullopt, mac));
  EXPECT_EQ(census.probes, 0);
}

TEST(DictationModel, ForcedGateOnMacOSFallsBack) {
  // Even "0" forces the gate on, and the empty device list then leaves large-v3 with no GPU, so
  // the fallback is chosen as on other platforms.
  ScopedEnv env("TALVOREEN_FORCE_VULKAN_PROBE", "0");
  FakeCensus census;
  const Host mac = census.host("darwin");
  EXPECT_EQ(
      pick_dictation_model("large-v3", Devices{}, 16 * kGiB, std::nullopt, std::nullopt, mac).first,
      "small.en");
}

TEST(DictationModel, SmallModelsNeedNoGpu) {
  FakeCensus census;
  const Host h = census.host();
  for (const std::string key : {"tiny.en", "base.en", "small.en"}) {
    EXPECT_EQ(pick_dictation_model(key, std::nullopt, std::nullopt, std::nullopt, std::nullopt, h),
              std::make_pair(key, key + " is small enough to run anywhere"));
  }
  EXPECT_EQ(census.probes, 0);
}

TEST(DictationModel, GpuOnlyModelThatFitsStays) {
  FakeCensus census;
  census.probed = {device("discrete", 8 * kGiB)};
  // Accepts nothing but the exact catalog size, which shows that the model's bytes reach the fit
  // test without headroom added first.
  census.fits = [](int64_t bytes, const Json&) { return bytes == 1081000000; };
  const auto got = pick_dictation_model("large-v3", std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt, census.host());
  EXPECT_EQ(got, std::make_pair(std::string("large-v3"), std::string("large-v3 fits on the GPU")));
  EXPECT_EQ(census.probes, 1);
}

TEST(DictationModel, FallbackIsSizedByRam) {
  struct Case {
    std::string preferred;
    std::optional<int64_t> ram;
    std::string chosen;
    std::string mb;
  };
  // The budget is RAM minus HOST_RESERVE_BYTES, and a size equal to the budget still fits.
  // 100000000 affords base.en (60000000) but not small.en (190000000); 59999999 is one byte short
  // of base.en. A budget below zero still gives tiny.en, so there is always an answer.
  const Case cases[] = {
      {"large-v3", HOST_RESERVE_BYTES + 100000000, "base.en", "1031"},
      {"large-v3", 0, "small.en", "1031"},  // RAM unknown: the plain fallback
      {"large-v3", HOST_RESERVE_BYTES - 1, "tiny.en", "1031"},
      {"large-v3", HOST_RESERVE_BYTES + 59999999, "tiny.en", "1031"},
      {"large-v3", HOST_RESERVE_BYTES + 190000000, "small.en", "1031"},
      {"medium.en", 16 * kGiB, "small.en", "514"},
      {"large-v3-turbo", 64 * kGiB, "small.en", "547"},
  };
  FakeCensus census;
  const Host h = census.host();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferred + " " + std::to_string(c.ram.value_or(-1)));
    const auto got =
        pick_dictation_model(c.preferred, Devices{}, c.ram, std::nullopt, std::nullopt, h);
    EXPECT_EQ(got.first, c.chosen);
    EXPECT_EQ(got.second, fallback_reason(c.preferred, c.mb, c.chosen));
  }
}

TEST(DictationModel, RamIsMeasuredWhenNotGiven) {
  // Total RAM is rounded down to whole pages here. Losing up to 4095 bytes doesn't matter, as the
  // budget stays well between base.en and small.en.
  const Host small = host_with_total("linux", HOST_RESERVE_BYTES + 100000000);
  EXPECT_EQ(
      pick_dictation_model("medium.en", Devices{}, std::nullopt, std::nullopt, std::nullopt, small)
          .first,
      "base.en");
  // RAM that cannot be determined keeps the plain fallback.
  EXPECT_EQ(pick_dictation_model("medium.en", Devices{}, std::nullopt, std::nullopt, std::nullopt,
                                 bare_host("linux"))
                .first,
            "small.en");
}

TEST(DictationModel, MissingCensusStillFallsBack) {
  // With no device list and no census, no fit can be shown, so the choice goes to the CPU fallback
  // instead of failing.
  const auto got = pick_dictation_model("large-v3", std::nullopt, 4 * kGiB, std::nullopt,
                                        std::nullopt, bare_host("linux"));
  EXPECT_EQ(got.first, "small.en");
}

TEST(DictationModel, CallerCatalogs) {
  FakeCensus census;
  const Host h = census.host();
  // An empty list is still a given list: it means "no GPU" and stops the probe, whereas nullopt
  // would ask for one.
  const Devices none{};
  // Sizes come from the catalog: with the module's sizes a 35-byte budget affords only tiny.en.
  const Catalog shrunk = {{"tiny.en", 1}, {"base.en", 30}, {"small.en", 40}, {"large-v3", 1000}};
  // A budget of 35 covers base.en at 30 but not small.en at 40. The preferred model's 1000 bytes
  // round to "0" MB in the reason.
  EXPECT_EQ(
      pick_dictation_model("large-v3", none, HOST_RESERVE_BYTES + 35, shrunk, std::nullopt, h),
      std::make_pair(std::string("base.en"), fallback_reason("large-v3", "0", "base.en")));
  // The fallback's own size bounds the choice even when the budget is larger.
  const Catalog big_base = {{"tiny.en", 1}, {"base.en", 50}, {"small.en", 40}, {"large-v3", 1000}};
  // base.en at 50 is above the bound of 40 set by small.en, so it is passed over although 16 GiB
  // would hold it.
  EXPECT_EQ(pick_dictation_model("large-v3", none, 16 * kGiB, big_base, std::nullopt, h).first,
            "small.en");
  // Without small.en the fallback bound is tiny.en.
  const Catalog no_small = {{"tiny.en", 10}, {"base.en", 20}, {"medium.en", 30}};
  // The bound is now tiny.en's 10, which rules out base.en at 20.
  EXPECT_EQ(pick_dictation_model("medium.en", none, 16 * kGiB, no_small, std::nullopt, h).first,
            "tiny.en");
  // Keys outside the model list can be kept as preferred but are never a fallback.
  const Catalog extra = {{"custom", 5}, {"small.en", 190000000}, {"large-v3", 1081000000}};
  EXPECT_EQ(pick_dictation_model("custom", none, 16 * kGiB, extra, std::nullopt, h).second,
            "custom is small enough to run anywhere");
  // "custom" is the smallest entry, yet it is not offered as the fallback.
  EXPECT_EQ(pick_dictation_model("large-v3", none, 16 * kGiB, extra, std::nullopt, h).first,
            "small.en");
  // A catalog with neither small.en nor tiny.en has nothing to size against: the smallest model.
  const Catalog bare = {{"large-v3", 1081000000}, {"base.en", 60000000}};
  // tiny.en is returned even though this catalog doesn't list it and base.en would be affordable.
  EXPECT_EQ(pick_dictation_model("large-v3", none, 16 * kGiB, bare, std::nullopt, h).first,
            "tiny.en");
  // An empty catalog means the module's own table.
  EXPECT_EQ(pick_dictation_model("medium.en", none, 16 * kGiB, Catalog{}, std::nullopt, h).second,
            fallback_reason("medium.en", "514", "small.en"));
}

// ---------------------------------------------------------------------------------------------
// Speech output and live preview

TEST(SpeechOutput, NeedsAGibibyteBesideTheDictationModel) {
  FakeCensus census;  // FIT_HEADROOM 1.2
  const Host h = census.host();
  // The spare memory is the device's bytes minus headroom x model size, and it must reach
  // 1073741824. With small.en, 1.2 x 190000000 = 228000000 leaves 1919483648 of 2 GiB. A 1 GiB
  // device fails because any model taken from it leaves too little.
  EXPECT_TRUE(tts_should_use_gpu(std::nullopt, Devices{device("discrete", 2 * kGiB)}, false, h));
  EXPECT_FALSE(tts_should_use_gpu(std::nullopt, Devices{device("discrete", kGiB)}, false, h));
  EXPECT_FALSE(tts_should_use_gpu("", Devices{device("discrete", kGiB)}, false, h));
  // large-v3 needs 1.2 x 1081000000 bytes, which leaves under 1 GiB of 2 GiB.
  EXPECT_FALSE(tts_should_use_gpu("large-v3", Devices{device("discrete", 2 * kGiB)}, false, h));
  // An unknown key is sized as small.en.
  EXPECT_TRUE(tts_should_use_gpu("huge-x", Devices{device("discrete", 2 * kGiB)}, false, h));
  EXPECT_FALSE(tts_should_use_gpu(std::nullopt, Devices{}, false, h));  // no usable device
  EXPECT_EQ(census.fit_calls.size(), 0u);  // speech output never runs the fit test
}

TEST(LivePreview, BoundaryAndFitTest) {
  FakeCensus census;
  // Must be set before host(), which copies it. A headroom of 1.0 makes the model's share exactly
  // 190000000 bytes, so the limit can be tested to the byte.
  census.headroom = 1.0;
  const Host h = census.host();
  const int64_t exact = PREVIEW_MIN_SPARE_BYTES + 190000000;
  // Without a key the model is sized as small.en. Spare memory equal to the minimum is enough; one
  // byte less is not.
  EXPECT_TRUE(live_preview_viable(std::nullopt, Devices{device("discrete", exact)}, false, h));
  EXPECT_FALSE(live_preview_viable(std::nullopt, Devices{device("discrete", exact - 1)}, false, h));
  // Calling back() on an empty vector is undefined, so the test stops here if no fit test ran.
  ASSERT_FALSE(census.fit_calls.empty());
  EXPECT_EQ(census.fit_calls.back().first, 190000000);
}

TEST(SpeechOutputAndPreview, DifferOnADeviceTheModelDoesNotFit) {
  FakeCensus census;
  // large-v3 at 1081000000 bytes fails this test, while the arithmetic alone passes: 4 GiB minus
  // 1297200000 leaves 2997767296. Live preview asks both questions and says no; speech output asks
  // only the second and says yes.
  census.fits = [](int64_t bytes, const Json&) { return bytes < 1000000000; };
  const Host h = census.host();
  const Devices devs = {device("discrete", 4 * kGiB)};
  EXPECT_FALSE(live_preview_viable("large-v3", devs, false, h));
  EXPECT_TRUE(tts_should_use_gpu("large-v3", devs, false, h));
}

TEST(SpeechOutputAndPreview, Failures) {
  // Without a census both answer yes.
  EXPECT_TRUE(tts_should_use_gpu(std::nullopt, Devices{}, false, bare_host("linux")));
  EXPECT_TRUE(live_preview_viable(std::nullopt, Devices{}, false, bare_host("linux")));

  // A failing pick is absorbed as yes.
  FakeCensus census;
  const Host h = census.host();
  // The record has a usable type but no memory size, so picking throws MissingKeyError. That
  // differs from an empty list with a working census, where speech output answers no.
  const Devices keyless = {Json{{"type", "discrete"}}};
  EXPECT_TRUE(tts_should_use_gpu(std::nullopt, keyless, false, h));
  EXPECT_TRUE(live_preview_viable(std::nullopt, keyless, false, h));

  // A census without FIT_HEADROOM fails the call itself.
  FakeCensus no_headroom;
  no_headroom.headroom = std::nullopt;
  const Host nh = no_headroom.host();
  // The device is valid, so picking it would succeed and the missing headroom is the sole cause of
  // the exception.
  const Devices devs = {device("discrete", 8 * kGiB)};
  EXPECT_THROW(tts_should_use_gpu(std::nullopt, devs, false, nh), std::runtime_error);
  EXPECT_THROW(live_preview_viable(std::nullopt, devs, false, nh), std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// Machine summary and report

TEST(Describe, RamAndGpuParts) {
  EXPECT_EQ(describe(host_with_total("linux", 16 * kGiB)), "16.0 GB RAM; accel_census unavailable");
  EXPECT_EQ(describe(bare_host("linux")), "RAM unknown; accel_census unavailable");

  FakeCensus census;
  EXPECT_EQ(describe(census.host()), "16.0 GB RAM; 1 discrete GPU");
  // A description that is not a string is written in Python's list style, with single quotes, and
  // not as JSON.
  census.words = [] { return Json::array({"RTX", 2}); };
  EXPECT_EQ(describe(census.host()), "16.0 GB RAM; ['RTX', 2]");
  census.words = []() -> Json { throw std::runtime_error("census broke"); };
  // A failing description is passed on to the caller and not replaced by an "unavailable" text.
  EXPECT_THROW(describe(census.host()), std::runtime_error);
}

// Shared by the report tests to get the whole output as one string, so that column spacing and
// line ends can be compared exactly.
std::string report(const Host& h) {
  std::ostringstream out;
  write_capability_report(out, h);
  return out.str();
}

TEST(Report, LinuxWithoutGpuProbe) {
  const std::string long_tail =
      " MB) does not fit any usable GPU, and CPU decode of a model this heavy is far slower than "
      "realtime (measured RTF 32) - using small.en\n";
  // The key is padded to 16 characters, and an arrow marks the rows where the chosen model differs
  // from the preferred one. The expected text is spelled out here, so a change to the wording or
  // the widths must be made here as well.
  EXPECT_EQ(report(host_with_total("linux", 16 * kGiB)),
            "machine: 16.0 GB RAM; accel_census unavailable\n"
            "gate applies on linux: True\n"
            "\n"
            "  tiny.en             tiny.en          tiny.en is small enough to run anywhere\n"
            "  base.en             base.en          base.en is small enough to run anywhere\n"
            "  small.en            small.en         small.en is small enough to run anywhere\n"
            "  medium.en        -> small.en         medium.en (514" +
                long_tail + "  large-v3-turbo   -> small.en         large-v3-turbo (547" +
                long_tail + "  large-v3         -> small.en         large-v3 (1031" + long_tail);
}

TEST(Report, MacOSKeepsEveryModel) {
  // A non-empty value inherited from the caller's environment would switch the gate on and replace
  // these rows with fallbacks.
  ScopedEnv env("TALVOREEN_FORCE_VULKAN_PROBE", std::nullopt);
  const std::string why = " macOS (Metal/unified memory) \xE2\x80\x94 no capability gate\n";
  EXPECT_EQ(report(host_with_total("darwin", 8 * kGiB)),
            "machine: 8.0 GB RAM; accel_census unavailable\n"
            "gate applies on darwin: False\n"
            "\n"
            "  tiny.en             tiny.en         " +
                why + "  base.en             base.en         " + why +
                "  small.en            small.en        " + why +
                "  medium.en           medium.en       " + why +
                "  large-v3-turbo      large-v3-turbo  " + why +
                "  large-v3            large-v3        " + why);
}

TEST(Report, GpuThatFitsEverythingProbesOncePerGpuOnlyModel) {
  FakeCensus census;
  census.probed = {device("discrete", 24 * kGiB)};
  const Host h = census.host("win32");
  const std::string text = report(h);
  EXPECT_NE(text.find("gate applies on win32: True\n"), std::string::npos);
  EXPECT_NE(text.find("  large-v3            large-v3         large-v3 fits on the GPU\n"),
            std::string::npos);
  // The three probes belong to medium.en, large-v3-turbo and large-v3. The three small models are
  // settled without a GPU, the summary uses describe instead of probing, and no result is shared
  // between rows.
  EXPECT_EQ(census.probes, 3);
}

TEST(Report, FailingSummaryFailsTheReport) {
  FakeCensus census;
  census.words = []() -> Json { throw std::runtime_error("census broke"); };
  // The summary is the report's first line, and its exception reaches the caller unchanged.
  EXPECT_THROW(report(census.host()), std::runtime_error);
}

TEST(Report, ProgramPrintsTheReportOfThisMachine) {
  process::RunOptions options;
  options.timeout = 30;
  const process::RunResult r =
      process::run({std::string(TALVOREEN_BINARY_DIR) + "/capability"}, options);
  // Stops before the output is compared and shows the program's error text, which explains a
  // failed start better than a text mismatch.
  ASSERT_TRUE(r.succeeded()) << r.err;
  // Compares the child's output with a report built in this process. This works because the report
  // shows total RAM, which stays put between the two runs, unlike available RAM.
  EXPECT_EQ(r.out, report(default_host()));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("machine: ")) << r.out;
}

}  // namespace
}  // namespace talvoreen::capability
