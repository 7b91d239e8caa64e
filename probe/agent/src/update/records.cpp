// The records of the automatic update: the state kept in meta, and the correction a running agent
// makes to the updater's verdict.
#include <fmt/format.h>

#include "tolvaran/agent/update/autoupdate.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/base/utf8.hpp"

namespace tolvaran::autoupdate {

// Reads the two-element array that write_json produces, version first and time second. Any other
// length is an error, so adding a field would make stored records unreadable.
json::Result<Stamp> Stamp::from_json(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a tuple of size 2"));
  if (v.items().size() != 2) return std::unexpected(json::invalid_length(v.items().size(), "a tuple of size 2", v.pos()));
  Stamp out;
  if (auto e = json::decode(v.items()[0], out.version)) return std::unexpected(std::move(*e));
  if (auto e = json::decode(v.items()[1], out.at)) return std::unexpected(std::move(*e));
  return out;
}

void Stamp::write_json(json::Writer& w) const { w.begin_array().string(version).integer(at).end_array(); }

// Counts attempts in a row at one version: after two at 1.4.0, another at 1.4.0 makes 3 and one at
// 1.5.0 starts again at 1. The comparison has to come before the stamp is replaced.
void note_attempt(State& state, std::string_view version, std::int64_t at) {
  const bool same = state.attempted && state.attempted->version == version;
  state.attempts = same ? state.attempts + 1 : 1;
  state.attempted = Stamp{std::string(version), at};
}

// Takes the text between the first "; " after the phrase and the next ". ". When the phrase is
// followed by " in time; exit code 3. Try again.", the result is "exit code 3". A reason that
// itself contains ". " is cut there.
std::optional<std::string> restart_failure_reason(std::string_view message) {
  if (!message.starts_with(restart_failure_phrase)) return std::nullopt;
  std::string_view rest = message.substr(restart_failure_phrase.size());
  const std::size_t semi = rest.find("; ");
  if (semi == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(semi + 2);
  rest = rest.substr(0, rest.find(". "));
  rest = utf8::trim(rest);
  while (rest.ends_with('.')) rest.remove_suffix(1);
  // Trimmed again because removing the full stops can expose a space, as in "exit 3 .".
  rest = utf8::trim(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Changes only failed results. A restart failure becomes installed, since an agent running this
// code shows that it did start, and the version becomes that of this build. With ts 1000 and now
// 1030 the message says 30 s; a clock that went backwards gives 0.
UpdateResult correct_result(UpdateResult result, std::int64_t now) {
  if (result.outcome != Outcome::failed) return result;
  if (result.message && result.message->starts_with(restart_failure_phrase)) {
    // Unsigned, so that no pair of 64-bit times overflows.
    const std::uint64_t after =
        now > result.ts ? static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(result.ts) : 0;
    const std::optional<std::string> reason = restart_failure_reason(*result.message);
    result.outcome = Outcome::installed;
    result.version = std::string(build::agent_version);
    result.message = reason ? fmt::format("the helper did not see it start ({}); it was running {} s after giving up",
                                          *reason, after)
                            : fmt::format("the helper did not see it start; it was running {} s after giving up", after);
    return result;
  }
  // The agent reading it is the version the updater meant to install.
  if (result.version == build::agent_version) result.outcome = Outcome::installed;
  return result;
}

}  // namespace tolvaran::autoupdate
