// An embedded page on WebKitGTK: its assets served from a table on a scheme of its own with the
// content policy as a response header, its command calls carried in process by a script message
// handler (never a listening socket), and every way off the scheme refused: navigation elsewhere,
// new windows, and the page's requests for permissions.
#pragma once

#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "tolvaran/webview/assets.hpp"
#include "tolvaran/webview/call.hpp"

namespace tolvaran::webview {

// The one answer to one call: a compact JSON text, or a sentence the page's call rejects with.
// It may be given from any thread, once; it reaches the page on the main loop. A reply dropped
// unanswered answers with "the command ended without an answer".
class Reply {
 public:
  struct State;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void operator()(std::expected<std::string, std::string> answer) const;

 private:
  std::shared_ptr<State> state_;
};

struct ViewSettings {
  std::string scheme;  // "tolvaran": pages load as scheme://host/path
  std::string host;    // "panel"
  const AssetTable* assets = nullptr;
  // The Content-Security-Policy every file is served with; empty: `content_policy(*assets)`.
  std::string policy;
  // The name the page posts to: window.webkit.messageHandlers[bridge].postMessage(JSON text)
  std::string bridge;
  // Called on the main loop for every call; a call that cannot be read is answered before.
  std::function<void(Call call, Reply reply)> on_call;
  // The folder the page's local storage is kept in from one run to the next, made (0700) when
  // missing. Empty, or a folder that cannot be made: the view keeps nothing once it is gone.
  // No cache is kept there, cookies stay in memory and passwords are not kept.
  std::filesystem::path storage;
};

// The address of `path` ("/index.html") on the view's scheme.
std::string page_uri(const ViewSettings& settings, std::string_view path);

// Gives `window` the images of `images` at `paths` as its icons; an image that is missing or does
// not decode is left out, one larger than 256 pixels a side is scaled down to that.
void set_window_icons(GtkWindow* window, const AssetTable& images, std::initializer_list<std::string_view> paths);

// A new web view with the scheme, the bridge and the refusals in place, nothing loaded yet.
WebKitWebView* create_view(ViewSettings settings);

}  // namespace tolvaran::webview
