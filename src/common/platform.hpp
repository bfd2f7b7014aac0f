#pragma once
// The operating system a rule is worked out for, and the one this program was built for.
namespace talvoreen {

// Rules that differ between systems take one of these, defaulting to the running system, so each
// branch can be exercised on any machine.
enum class Platform { macos, windows, other };

constexpr Platform running_platform() {
#if defined(_WIN32)
  return Platform::windows;
#elif defined(__APPLE__)
  return Platform::macos;
#else
  return Platform::other;
#endif
}

}  // namespace talvoreen
