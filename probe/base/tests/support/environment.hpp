// The environment a test gives a program it starts: this process's own, with the variables the
// test sets in place of the ones inherited under the same names. A name given twice would leave
// the program reading the first, the test runner's own (a person's XDG_STATE_HOME, say), and so
// writing into the runner's folders and not the test's.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tolvaran::test_support {

// This process's environment without the variables that `own` ("NAME=value" texts) names and
// without those whose "NAME=" starts with one of `drop`, then `own`.
inline std::vector<std::string> environment_with(const std::vector<std::string>& own,
                                                 const std::vector<std::string_view>& drop = {}) {
  const auto left_out = [&](std::string_view inherited) {
    const bool set_here = std::any_of(own.begin(), own.end(), [&](const std::string& kv) {
      const auto eq = kv.find('=');
      return eq != std::string::npos && inherited.starts_with(std::string_view(kv).substr(0, eq + 1));
    });
    return set_here || std::any_of(drop.begin(), drop.end(), [&](std::string_view d) { return inherited.starts_with(d); });
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!left_out(*e)) env.emplace_back(*e);
  }
  env.insert(env.end(), own.begin(), own.end());
  return env;
}

}  // namespace tolvaran::test_support
