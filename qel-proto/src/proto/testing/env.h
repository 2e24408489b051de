// Test support: environment changes undone when the scope ends. They touch
// this test process only; set them before any thread that reads them runs.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace qel::testing {

// Sets and unsets variables; restores every touched variable on destruction.
class EnvGuard {
 public:
  EnvGuard() = default;
  // One variable set, or unset when `value` is empty.
  EnvGuard(const std::string& name, const std::optional<std::string>& value) {
    if (value) set(name, *value);
    else unset(name);
  }
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qel::testing
