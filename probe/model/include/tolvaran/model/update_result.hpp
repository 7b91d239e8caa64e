// The updater's verdict, `update-result.json`: the updater writes it once it is done, and the
// agent takes it (reads and removes it) at its next pass. The updater links no more than the base
// and model libraries and writes the file with the model's JSON writer; this is the record the
// agent reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::update_result {

// How an update ended, and how it was started: by a person (attended) or by the agent alone.
enum class Outcome : std::uint8_t { installed, current, failed };
inline constexpr json::Words<Outcome, 3> outcome_words{{"installed", "current", "failed"}};
constexpr const auto& json_words(Outcome) { return outcome_words; }
enum class Mode : std::uint8_t { attended, unattended };
inline constexpr json::Words<Mode, 2> mode_words{{"attended", "unattended"}};
constexpr const auto& json_words(Mode) { return mode_words; }

// The updater's verdict in update-result.json: an object, or an array of the five in this order.
struct UpdateResult {
  // The updater is a program of its own, perhaps of another version: a word this agent does not
  // know is kept and matches no value.
  json::OpenWord<Outcome> outcome;
  std::string version;                 // possibly empty
  std::optional<std::string> message;  // none: no message
  json::OpenWord<Mode> mode;
  std::int64_t ts = 0;                 // Unix seconds

  static constexpr auto json_fields() {
    using T = UpdateResult;
    return json::fields<T>("struct UpdateResult", json::field("outcome", &T::outcome),
                           json::field("version", &T::version), json::null_if_none("message", &T::message),
                           json::field("mode", &T::mode), json::field("ts", &T::ts)).or_array();
  }
  static json::Result<UpdateResult> read(std::string_view text);
  static json::Result<UpdateResult> from_json(const json::Value& v);
  std::string to_json() const;
  friend bool operator==(const UpdateResult&, const UpdateResult&) = default;
};

// Takes the verdict: read (at most 16384 bytes) and delete the file; none when there was no file,
// it could not be read, was too long or did not parse (the file is gone in every case but the
// first).
std::optional<UpdateResult> take_result(const StateDir& state_dir);

}  // namespace tolvaran::update_result
