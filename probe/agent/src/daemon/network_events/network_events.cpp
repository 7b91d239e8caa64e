// The names of the parts of the internet the part-unreachable watch tells apart.
#include "tolvaran/agent/daemon/network_events/network_events.hpp"

namespace tolvaran::agent {

std::string_view part_group_name(partial::Episode episode) {
  switch (episode) {
    case partial::Episode::first_resolver:
      return "Cloudflare's network";
    case partial::Episode::second_resolver:
      return "Google's network";
    case partial::Episode::far:
      return "the service and the far target";
  }
  return "";
}

}  // namespace tolvaran::agent
