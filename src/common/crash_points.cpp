/*
 * Hands a named step to an installed hook, then kills the process if the environment names that
 * step.
 */
#include "common/crash_points.hpp"

#include <signal.h>

#include <atomic>
#include <optional>
#include <string>

#include "common/env.hpp"

namespace talvoreen::crash_points {

namespace {

std::atomic<Hook> g_hook{nullptr};

const std::optional<std::string>& die_at() {
  static const std::optional<std::string> step = env::value("TALVOREEN_TEST_DIE_AT");
  return step;
}

}  // namespace

bool armed() { return g_hook.load() != nullptr || die_at().has_value(); }

void reached(std::string_view step) {
  // Loaded once into a local, so a set_hook(nullptr) on another thread cannot make it null between
  // test and call.
  if (const Hook hook = g_hook.load()) hook(step);
  if (die_at() && *die_at() == step) ::raise(SIGKILL);
}

void set_hook(Hook hook) { g_hook = hook; }

}  // namespace talvoreen::crash_points
