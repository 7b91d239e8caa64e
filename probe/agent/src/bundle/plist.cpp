/*
 * Builds the text of a macOS bundle's Info.plist from a brand pack and the build's version.
 * xml_escape makes a value fit for XML text, and info_plist_text writes the header, then the keys
 * one after another through two small lambdas, then the closing tags. The lambdas insert what they
 * are given unchanged, so a value that can hold markup characters has to be escaped before it
 * reaches them.
 */
#include "tolvaran/agent/bundle/plist.hpp"

#include <fmt/format.h>

#include "tolvaran/agent/bundle/location.hpp"
#include "tolvaran/build_constants.hpp"

namespace tolvaran::appbundle {

// Goes over the input once, byte by byte, so an ampersand it writes is not escaped again: `A&B`
// becomes `A&amp;B`. Passing that result through a second time would give `A&amp;amp;B`.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string info_plist_text(const brand::BrandPack& pack) {
  const std::string name = xml_escape(pack.name);
  const std::string version = xml_escape(build::agent_version);
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "  <dict>\n";
  const auto text = [&](std::string_view key, std::string_view value) {
    out += fmt::format("    <key>{}</key>\n    <string>{}</string>\n", key, value);
  };
  const auto yes = [&](std::string_view key) { out += fmt::format("    <key>{}</key>\n    <true/>\n", key); };
  text("CFBundleDevelopmentRegion", "en");
  text("CFBundleExecutable", xml_escape(agent_file_name));
  text("CFBundleIconFile", "icon");
  text("CFBundleIdentifier", xml_escape(brand::bundle_identifier(pack)));
  text("CFBundleInfoDictionaryVersion", "6.0");
  text("CFBundleName", name);
  text("CFBundlePackageType", "APPL");
  text("CFBundleShortVersionString", version);
  text("CFBundleVersion", version);
  text("LSApplicationCategoryType", "public.app-category.utilities");
  text("LSMinimumSystemVersion", "12.0");
  yes("LSUIElement");
  yes("NSHighResolutionCapable");
  // `name` was escaped above, so the finished sentence goes in as it is.
  text("NSLocalNetworkUsageDescription",
       fmt::format("{} measures the link to your router to tell your Wi-Fi apart from your internet connection.", name));
  // No permission stands between this platform's Wi-Fi reading and the agent, so the text says
  // only what is read.
  text("NSLocationWhenInUseUsageDescription",
       fmt::format("{0} does not use your location. {0} reads only the Wi-Fi signal strength and never the network name.",
                   name));
  yes("NSSupportsAutomaticGraphicsSwitching");
  out += "  </dict>\n</plist>\n";
  return out;
}

}  // namespace tolvaran::appbundle
