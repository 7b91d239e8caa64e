// The panel's own page as the build embedded it: its scripts' digests as an outside tool computes
// them, named by the policy; the page served, and nothing outside the table.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/openssl_digest.hpp"
#include "tolvaran/build_constants.hpp"
#include "tolvaran/panel/desktop/gtk_shell.hpp"

namespace tolvaran::panel::desktop {
namespace {

TEST(PanelAssets, ThePagesScriptsAreThoseThePolicyNames) {
  const webview::AssetTable& table = panel_assets();
  const std::string policy = webview::content_policy(table);
  int scripts = 0;
  for (const webview::Asset& a : table.entries()) {
    if (!a.path.ends_with(".js")) continue;
    ++scripts;
    // The build's own copy where it made one, else the page's file.
    const std::string relative = std::string(a.path).substr(1);
    const std::filesystem::path built = std::filesystem::path(TOLVARAN_PANEL_WEB_OVERLAY) / relative;
    const std::string digest = webview::testing::openssl_digest(
        std::filesystem::exists(built) ? built : std::filesystem::path(TOLVARAN_PANEL_WEB) / relative);
    EXPECT_EQ(a.sha256, digest) << a.path;
    EXPECT_NE(policy.find("'sha256-" + digest + "'"), std::string::npos) << policy;
  }
  EXPECT_GE(scripts, 1);
  const auto page = table.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("id=\"root\""), std::string::npos);
  EXPECT_FALSE(table.get("/view.json"));
  EXPECT_TRUE(panel_icons().get("/32x32.png"));
}

TEST(PanelAssets, ThePageNamesTheReportPageThisBuildWasGiven) {
  const auto site = panel_assets().get("/assets/site.js");
  ASSERT_TRUE(site);
  std::string_view shown = build::report_page;
  ASSERT_TRUE(shown.starts_with("https://"));
  shown.remove_prefix(8);
  EXPECT_NE(site->find("export const reportPage = \"" + std::string(shown) + "\";"), std::string::npos) << *site;
}

}  // namespace
}  // namespace tolvaran::panel::desktop
