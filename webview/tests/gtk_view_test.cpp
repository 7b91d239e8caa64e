// A web view on its own scheme, run on an X server (the test runs under xvfb-run): the page's
// calls answered through the bridge, its inline script refused by the policy header, and its
// attempts to leave the scheme refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The text of a script expression in the view's page; "" when it failed.
std::string evaluated(WebKitWebView* view, const std::string& script) {
  struct Result {
    bool done = false;
    std::string text;
  } r;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          r->text = text != nullptr ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        r->done = true;
      },
      &r);
  spin_until([&] { return r.done; }, 30s);
  return r.text;
}

// A view with the storage folder `storage` (none when empty) showing an empty page of its scheme,
// in a window of its own; the window, once the page has loaded.
GtkWidget* storage_window(const std::filesystem::path& storage) {
  ViewSettings settings;
  settings.scheme = "tolvaran-kept";
  settings.host = "page";
  settings.assets = &testing::gtk_page_assets();
  settings.bridge = "check";
  settings.on_call = [](Call call, Reply reply) { reply(std::unexpected(not_found(call.name))); };
  settings.storage = storage;
  const std::string base = page_uri(settings, "/");
  WebKitWebView* view = create_view(std::move(settings));
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<!doctype html><title>kept</title>", base.c_str());
  spin_until([&] { return title(view) == "kept"; }, 60s);
  return window;
}

WebKitWebView* view_of(GtkWidget* window) { return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))); }

// The page's local storage lasts from one view to the next in the folder given, which is made
// private; a folder that cannot be made leaves the page a local storage that lasts only as long
// as its view.
TEST(WebviewGtkView, KeepsThePagesLocalStorageInItsFolderOnly) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no X display: run under xvfb-run";
  char name[] = "/tmp/webview-kept-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::filesystem::path dir(name);
  const std::filesystem::path kept = dir / "state" / "Brand" / "panel";

  GtkWidget* first = storage_window(kept);
  EXPECT_EQ(evaluated(view_of(first), "localStorage.setItem('range', '1h'); localStorage.getItem('range')"), "1h");
  gtk_widget_destroy(first);
  spin_until([] { return false; }, 1s);
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "state" / "Brand").permissions() & fs::perms::all, fs::perms::owner_all);

  GtkWidget* again = storage_window(kept);
  const std::string kept_range = "String(localStorage.getItem('range'))";
  EXPECT_TRUE(spin_until([&] { return evaluated(view_of(again), kept_range) == "1h"; }, 30s));
  gtk_widget_destroy(again);

  // Under a file no folder can be made.
  std::ofstream(dir / "file") << "in the way";
  const std::filesystem::path blocked = dir / "file" / "panel";
  GtkWidget* unkept = storage_window(blocked);
  EXPECT_EQ(evaluated(view_of(unkept), "localStorage.setItem('range', '24h'); localStorage.getItem('range')"), "24h");
  gtk_widget_destroy(unkept);
  GtkWidget* fresh = storage_window(blocked);
  EXPECT_EQ(evaluated(view_of(fresh), "String(localStorage.getItem('range'))"), "null");
  gtk_widget_destroy(fresh);
  EXPECT_FALSE(std::filesystem::exists(blocked));

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tolvaran::webview
