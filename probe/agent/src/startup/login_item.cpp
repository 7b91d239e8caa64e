#include "tolvaran/agent/startup/login_item.hpp"

#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/base/kept_app.hpp"

namespace tolvaran::loginitem {
namespace {

namespace fs = std::filesystem;

// The bundle identifier of a slug.
std::string bundle_id_of(std::string_view slug) { return std::string(build::bundle_id_prefix) + std::string(slug); }

}  // namespace

std::optional<fs::path> autostart_entry_path(std::string_view slug) {
  auto config = platform::config_folder();
  if (!config) return std::nullopt;
  return *config / "autostart" / (bundle_id_of(slug) + ".desktop");
}

fs::path autostart_log_path(std::string_view brand_name) {
  auto state = platform::state_folder();
  if (!state) return {};
  return *state / std::string(brand_name) / "autostart.log";
}

std::vector<std::string> login_item_arguments(std::string_view executable, const std::optional<std::string>& state_dir,
                                              std::optional<std::string_view> command) {
  std::vector<std::string> args{std::string(executable)};
  if (state_dir) {
    args.emplace_back("--state-dir");
    args.push_back(*state_dir);
  }
  if (command) args.emplace_back(*command);
  return args;
}

std::vector<std::string> entry_exec_arguments(std::string_view executable, const std::optional<std::string>& state_dir,
                                              std::optional<std::string_view> command) {
  std::vector<std::string> args = login_item_arguments(executable, state_dir, command);
  if (auto app = keptapp::app_of_program(std::string(executable))) return keptapp::guarded_command(*app, std::move(args));
  return args;
}

}  // namespace tolvaran::loginitem
