#pragma once
// Test support: environment variables set or unset for one scope and restored as they were.
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace talvoreen::testing {

// Every variable it touches goes back to its value from before the first change (or back to
// unset) when the scope ends. Started child processes inherit the changed environment.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable set to `value`, or unset with nullopt.
  ScopedEnv(const std::string& name, std::optional<std::string> value) {
    set(name, std::move(value));
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  // Sets the variable, or unsets it with nullopt.
  ScopedEnv& set(const std::string& name, const std::optional<std::string>& value) {
    save(name);
    apply(name, value);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) { return set(name, std::nullopt); }
  // Unsets every variable whose name begins with `prefix`.
  ScopedEnv& unset_prefixed(const std::string& prefix) {
    std::vector<std::string> names;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string kv(*e);
      std::string name = kv.substr(0, kv.find('='));
      if (name.starts_with(prefix)) names.push_back(std::move(name));
    }
    for (const auto& name : names) unset(name);
    return *this;
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  void save(const std::string& name) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace talvoreen::testing
