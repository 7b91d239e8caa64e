// A web view on its own scheme, run on an X server (the test runs under xvfb-run): the page's
// calls answered through the bridge, its inline script refused by the policy header, and its
// attempts to leave the scheme refused.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tolvaran/webview/gtk_view.hpp"

namespace tolvaran::webview::testing {
const AssetTable& gtk_page_assets();
}

namespace tolvaran::webview {
namespace {

using namespace std::chrono_literals;

// Runs the main loop until `done` holds or the deadline passes.
template <class F>
bool spin_until(F done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE) || (g_usleep(5000), true);
  return done();
}

std::string title(WebKitWebView* view) {
  const char* t = webkit_web_view_get_title(view);
  return t != nullptr ? t : "";
}

TEST(WebviewGtkView, AnswersCallsEnforcesThePolicyAndStaysOnItsScheme) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no X display: run under xvfb-run";
  ViewSettings settings;
  settings.scheme = "tolvaran-check";
  settings.host = "page";
  settings.assets = &testing::gtk_page_assets();
  settings.bridge = "check";
  settings.on_call = [](Call call, Reply reply) {
    if (call.name != "echo") return reply(std::unexpected(not_found(call.name)));
    auto word = Args(call.name, call.args).text("word");
    if (!word) return reply(std::unexpected(word.error()));
    reply("\"" + *word + "\"");
  };
  const std::string start = page_uri(settings, "/index.html");
  WebKitWebView* view = create_view(std::move(settings));
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, start.c_str());

  ASSERT_TRUE(spin_until([&] { return !title(view).empty(); }, 60s)) << "the page never set its title";
  EXPECT_EQ(title(view),
            "the command `nope` was not found|"
            "the command `echo` could not read its argument `word`: it is missing|"
            "hi|"
            "the page's call could not be read: it is not a text|"
            "inline refused");

  ASSERT_TRUE(spin_until([&] { return title(view) == "left"; }, 30s));
  // Give a refused navigation time to have happened, had it not been refused.
  spin_until([] { return false; }, 2s);
  EXPECT_EQ(webkit_web_view_get_uri(view), start);
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace tolvaran::webview
