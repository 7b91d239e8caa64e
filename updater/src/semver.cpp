/*
 * Turns version text such as "1.2.3-rc.1+5" into numbers and identifier lists, and orders the
 * results. Parsing runs on one cursor, `at`, which the helpers take by reference: each starts
 * where the one before stopped and leaves it on the first character it did not take, so the calls
 * must follow the order of the text. A failure returns a message and no partly filled version. The
 * order also looks at build metadata, so two versions that differ only there are not equal.
 */
#include "tolvaran/updater/semver.hpp"

#include <algorithm>
#include <charconv>

namespace tolvaran::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// An `at` at or past the end is allowed and reads as the end of input. Control bytes and bytes
// outside ASCII are not quoted, so the message stays printable.
std::string describe(std::string_view text, std::size_t at) {
  if (at >= text.size()) return "unexpected end of input";
  const unsigned char c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c >= 0x7f) return "unexpected character while parsing";
  return std::string("unexpected character '") + text[at] + "'";
}

// One number of the version core at `at`; moves `at` past it.
std::expected<std::uint64_t, std::string> number(std::string_view text, std::size_t& at, std::string_view what) {
  const std::size_t start = at;
  while (at < text.size() && is_digit(text[at])) ++at;
  if (at == start) return std::unexpected(describe(text, at) + " while parsing " + std::string(what));
  // A lone "0" passes; "01" spans two characters and is refused.
  if (text[start] == '0' && at - start > 1) {
    return std::unexpected("invalid leading zero in " + std::string(what));
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + at, value);
  // The span holds digits only, so the one way to fail is overflow: 18446744073709551615 is the
  // last value accepted.
  if (ec != std::errc() || ptr != text.data() + at) {
    return std::unexpected("value of " + std::string(what) + " exceeds u64::MAX");
  }
  return value;
}

// Dot-separated identifiers up to the end or `stop`; `numeric_rule` refuses leading zeros in
// numeric identifiers (pre-release) where build metadata allows them.
std::expected<std::vector<std::string>, std::string> identifiers(std::string_view text, std::size_t& at, char stop,
                                                                 bool numeric_rule, std::string_view what) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t start = at;
    while (at < text.size() && is_ident_char(text[at])) ++at;
    std::string_view id = text.substr(start, at - start);
    // Also catches a trailing dot: after "rc." the loop comes round once more and finds nothing to
    // take. "a..b" ends here too.
    if (id.empty()) return std::unexpected("empty identifier segment in " + std::string(what));
    // With the rule on, "01" is refused while "0" and "0a" pass.
    if (numeric_rule && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return std::unexpected("invalid leading zero in " + std::string(what) + " identifier");
    }
    out.emplace_back(id);
    if (at < text.size() && text[at] == '.') {
      ++at;
      continue;
    }
    // The cursor stays on `stop`, so the caller can see which part follows: "rc.1+5" gives "rc"
    // and "1" and leaves `at` on '+'.
    if (at == text.size() || text[at] == stop) return out;
    return std::unexpected(describe(text, at) + " in " + std::string(what));
  }
}

// Identifier order: numeric ones by value (then by length, for build metadata's leading
// zeros), below alphanumeric ones, which compare byte by byte; a shorter list that is a prefix
// of a longer one is lower.
std::strong_ordering compare_ids(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    if (an && bn) {
      std::string_view x = a[i], y = b[i];
      // Compare by value: strip leading zeros, then longer is larger, then bytes.
      auto strip = [](std::string_view s) {
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        return s;
      };
      std::string_view sx = strip(x), sy = strip(y);
      // Comparing lengths and then bytes needs no conversion, so identifiers too long for 64 bits
      // still order by value: "10" beats "9" by length.
      if (auto c = sx.size() <=> sy.size(); c != 0) return c;
      if (auto c = sx.compare(sy) <=> 0; c != 0) return c;
      // "007" and "7" are equal in value; the longer spelling ranks higher, so different texts do
      // not compare equal.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      continue;
    }
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    if (auto c = a[i].compare(b[i]) <=> 0; c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string, expected a semver version");
  SemVer v;
  std::size_t at = 0;
  // Steps over the dot that must follow a number. "1.2" fails on its second call, with the end of
  // input after the minor version number.
  auto dot = [&](std::string_view after) -> std::expected<void, std::string> {
    if (at < text.size() && text[at] == '.') {
      ++at;
      return {};
    }
    return std::unexpected(describe(text, at) + " after " + std::string(after));
  };
  auto major = number(text, at, "major version number");
  if (!major) return std::unexpected(major.error());
  if (auto d = dot("major version number"); !d) return std::unexpected(d.error());
  auto minor = number(text, at, "minor version number");
  if (!minor) return std::unexpected(minor.error());
  if (auto d = dot("minor version number"); !d) return std::unexpected(d.error());
  auto patch = number(text, at, "patch version number");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (at < text.size() && text[at] == '-') {
    ++at;
    auto pre = identifiers(text, at, '+', true, "pre-release");
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
  }
  if (at < text.size() && text[at] == '+') {
    ++at;
    auto build = identifiers(text, at, '\0', false, "build metadata");
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
  }
  if (at != text.size()) return std::unexpected(describe(text, at) + " after patch version number");
  return v;
}

// The first difference decides, so 1.0.0-rc.1 < 1.0.0 < 1.0.0+a.
std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release part ranks above one with it.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Two empty lists compare equal here, which lets plain versions go on to their build metadata.
  if (auto c = compare_ids(a.pre, b.pre); c != 0) return c;
  // Build metadata last: none ranks below some.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_ids(a.build, b.build);
}

}  // namespace tolvaran::updater
