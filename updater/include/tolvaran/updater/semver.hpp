// Semantic versions (Semantic Versioning 2.0.0) and their order: precedence as that grammar
// defines it, with build metadata compared last when present, so that two distinct versions
// never compare equal.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaran::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers; empty when none
  std::vector<std::string> build;  // build-metadata identifiers; empty when none

  // Three dot-separated numbers without leading zeros, then optionally "-" and dot-separated
  // pre-release identifiers, then optionally "+" and build identifiers. The error is a short
  // phrase ("unexpected character 'v' while parsing major version number").
  static std::expected<SemVer, std::string> parse(std::string_view text);

  bool stable() const { return pre.empty() && build.empty(); }

  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace tolvaran::updater
