// The members of the live snapshot `live.json` that a program without the core library reads:
// the version of the agent that wrote it. The updater, which links no more than the base and model
// libraries, waits for the new agent's version to show here; the whole snapshot's record in the
// core carries these same members in its own field list.
#pragma once

#include <string>
#include <string_view>

#include "tolvaran/model/json.hpp"

namespace tolvaran::live_version {

struct Version {
  std::string agent_version;

  static constexpr auto json_fields() {
    return json::fields<Version>("struct LiveVersion", json::field("agent_version", &Version::agent_version));
  }
  // Any JSON object with a text `agent_version`; its other members are not looked at.
  static json::Result<Version> read(std::string_view text) { return json::read<Version>(text); }
  static json::Result<Version> from_json(const json::Value& v) { return json::read_record<Version>(v); }
  friend bool operator==(const Version&, const Version&) = default;
};

}  // namespace tolvaran::live_version
