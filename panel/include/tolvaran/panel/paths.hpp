// The panel's configuration, made once at start-up and read by every command: where the agent
// keeps its state, the brand's words, and where the page keeps its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tolvaran/base/state_dir.hpp"
#include "tolvaran/model/json.hpp"

namespace tolvaran::panel {

// A home service at which a person can sign in, as the agent passes it in
// TOLVARAN_BRAND_HOME_SERVICES.
struct HomeServiceView {
  std::string region;
  std::string url;
  std::vector<std::string> zones;  // empty when not given

  static constexpr auto json_fields() {
    return json::fields<HomeServiceView>("struct HomeServiceView", json::field("region", &HomeServiceView::region),
                                         json::field("url", &HomeServiceView::url),
                                         json::defaulted("zones", &HomeServiceView::zones));
  }
  static constexpr bool json_from_fields = true;
  friend bool operator==(const HomeServiceView&, const HomeServiceView&) = default;
};

struct Paths {
  StateDir state_dir;
  std::string name;  // the brand's name
  std::vector<HomeServiceView> home_services{};
  std::optional<std::string> tagline{};
  std::optional<std::string> website{};
  // The folder the page keeps its local storage in (the chosen history range) from one opening
  // to the next; empty: the page keeps nothing.
  std::filesystem::path page_storage{};

  // The state folder's files, each with its cap and link policy.
  const StateDir& state() const { return state_dir; }
};

}  // namespace tolvaran::panel
