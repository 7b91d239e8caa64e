// The version answer, read as the sink client reads a 200 answer to its version query.
#include "support.hpp"
#include "tolvaran/core/wire/error.hpp"

namespace fuzz = tolvaran::fuzz;
namespace json = tolvaran::json;
using tolvaran::wire::AgentVersion;

TOLVARAN_FUZZ_TARGET(agent_version) {
  const std::string_view text = fuzz::text_of(data, size);
  auto version = json::read<AgentVersion>(text);
  if (!version) {
    fuzz::check_refusal(text, version.error());
    return 0;
  }
  fuzz::check_round_trip(*version, [](std::string_view t) { return json::read<AgentVersion>(t); }, fuzz::compact);
  return 0;
}
