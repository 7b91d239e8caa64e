#include "tolvaran/agent/startup/login_item.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "tolvaran/agent/bundle/plist.hpp"
#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/core/platform/host.hpp"
#include "tolvaran/base/utf8.hpp"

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
  return *state / std::string(brand_name) / "launchd.log";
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

std::string uid_text() { return std::to_string(::getuid()); }

std::string login_item_plist(std::string_view slug, std::string_view executable,
                             const std::optional<std::string>& state_dir, std::string_view log_path,
                             const std::optional<std::string>& bundle_id) {
  using appbundle::xml_escape;
  const std::string label = bundle_id_of(slug);
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "  <dict>\n";
  out += "    <key>Label</key>\n";
  out += fmt::format("    <string>{}</string>\n", xml_escape(label));
  out += "    <key>ProgramArguments</key>\n";
  out += "    <array>\n";
  out += fmt::format("      <string>{}</string>\n", xml_escape(executable));
  if (state_dir) {
    out += "      <string>--state-dir</string>\n";
    out += fmt::format("      <string>{}</string>\n", xml_escape(*state_dir));
  }
  out += "      <string>run</string>\n";
  out += "    </array>\n";
  out += "    <key>RunAtLoad</key>\n";
  out += "    <true/>\n";
  out += fmt::format("    {}\n", keepalive_failure_block);
  out += fmt::format("    {}\n", standard_type_block);
  out += "    <key>AssociatedBundleIdentifiers</key>\n";
  out += fmt::format("    <string>{}</string>\n", xml_escape(bundle_id.value_or(label)));
  out += "    <key>StandardOutPath</key>\n";
  out += fmt::format("    <string>{}</string>\n", xml_escape(log_path));
  out += "    <key>StandardErrorPath</key>\n";
  out += fmt::format("    <string>{}</string>\n", xml_escape(log_path));
  out += "  </dict>\n";
  out += "</plist>\n";
  return out;
}

std::expected<bool, statefile::IoError> mend_plist(const fs::path& path, std::string_view old_block,
                                                   std::string_view new_block) {
  constexpr std::uint64_t cap = 65536;
  auto read = statefile::read_file_capped(path, cap, statefile::Links::follow);
  if (!read) {
    if (read.error().kind == statefile::ErrorKind::not_found) return false;
    return std::unexpected(read.error());
  }
  if (read->over || !utf8::valid(read->bytes) || old_block.empty()) return false;
  std::string& text = read->bytes;
  std::size_t at = text.find(old_block);
  if (at == std::string::npos) return false;
  std::string mended;
  std::size_t from = 0;
  for (; at != std::string::npos; at = text.find(old_block, from)) {
    mended.append(text, from, at - from);
    mended += new_block;
    from = at + old_block.size();
  }
  mended.append(text, from);
  if (auto written = statefile::write_atomic(path, mended, statefile::WriteMode{.replace = true, .flush = true});
      !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace tolvaran::loginitem
