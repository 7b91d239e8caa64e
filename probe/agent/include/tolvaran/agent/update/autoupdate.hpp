// The automatic-update bookkeeping and the hand-over to the updater: the journal detail's cap,
// the words of the updater's mode, each device's own wait after a version first shows, the state
// kept in meta, the updater's verdict file, finding and starting the updater, and the removal of
// the staging folders an earlier update left behind.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/base/subprocess.hpp"
#include "tolvaran/model/update_result.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::store {
class Store;
}

namespace tolvaran::autoupdate {

// The updater's verdict, as the model library reads it.
using update_result::Mode;
using update_result::Outcome;
using update_result::UpdateResult;

// The longest journal detail about an update, in bytes.
inline constexpr std::size_t event_detail_cap = 480;

// A text longer than 480 bytes cut at the last character boundary at or before byte 477, with
// "…" appended, so it never exceeds 480 bytes and never ends inside a UTF-8 sequence.
std::string cap_event_detail(std::string_view text);

// " by hand" for attended, " unattended" for unattended, the empty text for any other word.
std::string_view update_mode_words(const json::OpenWord<Mode>& mode);

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a_64(std::string_view bytes);

// The seconds a device waits after first seeing a newer version before installing it on its
// own: FNV-1a of its device id modulo 21601 (0 to 21600 s), 21511 for an empty id. Devices that
// see a version at the same moment mostly start at different times.
std::uint64_t install_spread_s(std::string_view device_id);

// ---- the hand-over to the updater ----

// A version and the Unix seconds it was first seen or handed over: a two-element JSON array.
struct Stamp {
  std::string version;
  std::int64_t at = 0;

  static json::Result<Stamp> from_json(const json::Value& v);
  void write_json(json::Writer& w) const;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// The automatic-update bookkeeping kept in meta `auto_update_state`.
struct State {
  std::optional<Stamp> seen;       // the newest version the notice named, and when it was first seen
  std::optional<Stamp> attempted;  // the version last handed to the updater, and when
  std::uint32_t attempts = 0;      // hand-overs of that same version in a row
  std::optional<std::int64_t> handled_request;  // `requested_at` of the last "now" directive acted on

  static constexpr auto json_fields() {
    return json::fields<State>("struct State", json::null_if_none("seen", &State::seen),
                               json::null_if_none("attempted", &State::attempted),
                               json::defaulted("attempts", &State::attempts),
                               json::null_if_none("handled_request", &State::handled_request));
  }
  static json::Result<State> read(std::string_view text) { return json::read<State>(text); }
  static json::Result<State> from_json(const json::Value& v) { return json::read_record<State>(v); }
  std::string to_json() const { return json::to_string(*this); }
  friend bool operator==(const State&, const State&) = default;
};

// One more hand-over of `version` at `at`: the count goes on for the same version, else starts at 1.
void note_attempt(State& state, std::string_view version, std::int64_t at);

// The phrase the updater's message begins with when the new agent did not come back.
inline constexpr std::string_view restart_failure_phrase = "The app was installed, but measurement did not restart";

// The verdict as the agent reading it at `now` (whole seconds) knows it: a restart failure read
// by a running agent, or a failure naming this very version, was an install after all.
UpdateResult correct_result(UpdateResult result, std::int64_t now);

// The rest of a restart-failure message after its phrase: the text after the first "; " up to
// the first ". " after it, trimmed of white space and trailing "."; none when empty or absent.
std::optional<std::string> restart_failure_reason(std::string_view message);

// False only when meta `updates_allowed` holds exactly "off"; a store that cannot be read allows.
bool updates_allowed(store::Store& store);

// The updater inside the bundle of `executable` ("Contents/MacOS/tolvaran-updater"), kept only
// when its path is UTF-8 and `--ready` succeeds within 2 s with at most 1024 bytes of output.
std::optional<std::filesystem::path> find_updater(const std::optional<std::filesystem::path>& executable,
                                                  Runner& runner);
// `find_updater` of this program with the real tools, computed once per process.
std::optional<std::filesystem::path> updater_path();

// The arguments the updater is started with: "--state-dir" DIR "--agent-pid" PID MODE "--" ARGS.
std::vector<std::string> updater_arguments(const std::filesystem::path& updater, const StateDir& state_dir,
                                           long pid, std::string_view mode, std::span<const std::string> agent_args);
// The environment handed on: every variable but those whose name begins with "TOLVARAN_".
std::vector<std::string> updater_environment(char* const* environment);

// Starts the updater (none: "No signed updater is installed.") in a session of its own, with
// standard input on the null device, the agent's environment less the TOLVARAN_ variables, and a
// thread that waits for it so that it is reaped. The error is a sentence for the person.
std::expected<void, std::string> start_updater(const std::optional<std::filesystem::path>& updater,
                                               const StateDir& state_dir, std::string_view mode,
                                               std::span<const std::string> agent_args);

// The prefix of the updater's staging folders beside the bundle.
inline constexpr std::string_view staging_prefix = ".tolvaran-update-";

// Removes the staging folders an earlier update left beside the bundle of `executable` that hold
// a copy of this bundle (same identifier), only while no updater holds `update.lock` in the state
// directory. Gives how many were removed; logs the count when above 0.
std::size_t clean_recovery_dirs(const std::optional<std::filesystem::path>& executable,
                                const StateDir& state_dir);

}  // namespace tolvaran::autoupdate
