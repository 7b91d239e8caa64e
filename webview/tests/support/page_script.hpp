// Driving a WebKitGTK page from a test on the main thread: running the main loop until something
// holds, running a script in the page and reading its answer as text, and photographing what the
// view shows.
#pragma once

#include <cairo.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvaran::test_support {

// Runs the main loop until `done` holds or `limit` has passed; whether it holds.
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return done();
}

inline void spin_for(std::chrono::milliseconds span) {
  spin_until([] { return false; }, span);
}

namespace detail {
struct ScriptResult {
  bool done = false;
  std::string text;
};

inline void take_value(JSCValue* value, GError* error, ScriptResult& r, bool with_error) {
  if (value == nullptr) {
    if (with_error) r.text = std::string("error: ") + (error != nullptr ? error->message : "none");
  } else {
    char* s = jsc_value_to_string(value);
    r.text = s != nullptr ? s : "";
    g_free(s);
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  r.done = true;
}
}  // namespace detail

// The value of the script expression `script`, as text; "" when it failed or gave no answer in
// `limit`.
inline std::string evaluate(WebKitWebView* view, const std::string& script,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  detail::ScriptResult result;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        detail::take_value(value, error, *static_cast<detail::ScriptResult*>(data), false);
      },
      &result);
  spin_until([&] { return result.done; }, limit);
  return result.text;
}

// Runs `body` as the body of an async function in the page and gives the text it returns, or
// "error: " and the reason.
inline std::string call_async(WebKitWebView* view, const std::string& body,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  detail::ScriptResult result;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        detail::take_value(value, error, *static_cast<detail::ScriptResult*>(data), true);
      },
      &result);
  spin_until([&] { return result.done; }, limit);
  return result.text;
}

// Whether the script expression `condition` comes to hold in the page within `limit`.
inline bool wait_for(WebKitWebView* view, const std::string& condition,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return spin_until([&] { return evaluate(view, "Boolean(" + condition + ")") == "true"; }, limit);
}

using Colour = std::array<unsigned, 3>;

// A snapshot of what the view shows, saved as the PNG file `png`; the colour of each of
// `points` (x, y in the view's pixels), none for a point outside it. Empty when no snapshot came.
inline std::optional<std::vector<std::optional<Colour>>> snapshot(WebKitWebView* view, const std::string& png,
                                                                 const std::vector<std::array<int, 2>>& points) {
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
        s->done = true;
      },
      &shot);
  spin_until([&] { return shot.done; }, std::chrono::seconds(10));
  if (shot.surface == nullptr) return std::nullopt;
  cairo_surface_write_to_png(shot.surface, png.c_str());
  cairo_surface_flush(shot.surface);
  const int width = cairo_image_surface_get_width(shot.surface);
  const int height = cairo_image_surface_get_height(shot.surface);
  const int stride = cairo_image_surface_get_stride(shot.surface);
  const unsigned char* data = cairo_image_surface_get_data(shot.surface);
  std::vector<std::optional<Colour>> out;
  for (const auto& [x, y] : points) {
    if (x < 0 || y < 0 || x >= width || y >= height) {
      out.emplace_back();
      continue;
    }
    // ARGB32 in native (little-endian) order: blue, green, red, alpha; the page's ground is opaque.
    const unsigned char* p = data + y * stride + x * 4;
    out.push_back(Colour{p[2], p[1], p[0]});
  }
  cairo_surface_destroy(shot.surface);
  return out;
}

}  // namespace tolvaran::test_support
