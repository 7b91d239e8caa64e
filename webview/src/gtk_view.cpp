#include "tolvaran/webview/gtk_view.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "tolvaran/base/fd.hpp"
#include "tolvaran/base/log.hpp"
#include "tolvaran/webview/navigation.hpp"

namespace tolvaran::webview {

struct Reply::State {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::atomic<bool> answered{false};

  State(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~State() {
    // WebKit's objects are the main loop's: the last holder may be a worker, so the release is
    // handed to the loop. A reply never answered still rejects the page's call there.
    struct Held {
      WebKitScriptMessageReply* reply;
      JSCContext* js;
      bool answered;
    };
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          std::unique_ptr<Held> h(static_cast<Held*>(p));
          if (!h->answered) {
            webkit_script_message_reply_return_error_message(h->reply, "the command ended without an answer");
          }
          webkit_script_message_reply_unref(h->reply);
          g_object_unref(h->js);
          return G_SOURCE_REMOVE;
        },
        new Held{reply, js, answered.load()});
  }
};

namespace {

struct Answer {
  std::shared_ptr<Reply::State> state;
  std::expected<std::string, std::string> answer;
};

gboolean deliver(gpointer data) {
  std::unique_ptr<Answer> a(static_cast<Answer*>(data));
  if (a->state->answered.exchange(true)) return G_SOURCE_REMOVE;
  if (a->answer) {
    JSCValue* text = jsc_value_new_string(a->state->js, a->answer->c_str());
    webkit_script_message_reply_return_value(a->state->reply, text);
    g_object_unref(text);
  } else {
    webkit_script_message_reply_return_error_message(a->state->reply, a->answer.error().c_str());
  }
  return G_SOURCE_REMOVE;
}

// What the view keeps for its life.
struct Bridge {
  ViewSettings settings;
  std::string policy;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const Bridge& b = *static_cast<Bridge*>(data);
  const char* asked = webkit_uri_scheme_request_get_path(request);
  // The root is the page itself.
  const std::string_view wanted = asked != nullptr ? asked : "";
  const char* path = wanted.empty() || wanted == "/" ? "/index.html" : asked;
  std::optional<std::string> bytes = b.settings.assets->get(path);
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not one of the page's files", path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = bytes->size();
  auto* held = new std::string(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(held->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  const std::string type(media_type(path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", b.policy.c_str());
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  const Bridge& b = *static_cast<Bridge*>(data);
  auto state = std::make_shared<Reply::State>(reply, jsc_value_get_context(value));
  Reply answer(state);
  if (!jsc_value_is_string(value)) {
    answer(std::unexpected(std::string("the page's call could not be read: it is not a text")));
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto call = read_call(text != nullptr ? std::string_view(text) : std::string_view());
  g_free(text);
  if (!call) {
    answer(std::unexpected(call.error()));
    return TRUE;
  }
  b.settings.on_call(std::move(*call), answer);
  return TRUE;
}

gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  const Bridge& b = *static_cast<Bridge*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The view has one page on its own scheme and never opens a window of its own.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr ||
      !on_own_scheme(uri, b.settings.scheme)) {
    log::get("tolvaran_webview")->info("web view: refused to go to {}", uri != nullptr ? uri : "(nothing)");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Where the view's website data goes: with a storage folder, there (what the page keeps is its
// local storage; beside it WebKit writes only its own small salts and an empty HSTS list, as
// cookies stay in memory, no file is cached and no password is kept); without one, or when the
// folder cannot be made, nowhere.
WebKitWebsiteDataManager* data_manager(const std::filesystem::path& storage) {
  if (storage.empty()) return webkit_website_data_manager_new_ephemeral();
  if (g_mkdir_with_parents(storage.c_str(), 0700) != 0) {
    log::get("tolvaran_webview")
        ->warn("web view: the page's storage folder {} could not be made ({}); nothing is kept", storage.string(),
               os_error(errno));
    return webkit_website_data_manager_new_ephemeral();
  }
  const std::filesystem::path cache = storage / "cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", storage.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  webkit_website_data_manager_set_persistent_credential_storage_enabled(data, FALSE);
  return data;
}

}  // namespace

void Reply::operator()(std::expected<std::string, std::string> answer) const {
  g_main_context_invoke(nullptr, deliver, new Answer{state_, std::move(answer)});
}

namespace {
constexpr int max_icon_side = 256;
}  // namespace

void set_window_icons(GtkWindow* window, const AssetTable& images, std::initializer_list<std::string_view> paths) {
  GList* list = nullptr;
  for (const std::string_view path : paths) {
    const auto bytes = images.get(path);
    if (!bytes) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr);
    // A loader is closed whatever the write did; a closing failure means an image that did not decode.
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* image = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (image != nullptr) {
      // An X server's icon property carries at most 256 × 256 pixels: a larger image is given at
      // that size rather than left out.
      const int w = gdk_pixbuf_get_width(image);
      const int h = gdk_pixbuf_get_height(image);
      const int side = std::max(w, h);
      if (side > max_icon_side) {
        GdkPixbuf* smaller = gdk_pixbuf_scale_simple(image, std::max(1, w * max_icon_side / side),
                                                     std::max(1, h * max_icon_side / side), GDK_INTERP_BILINEAR);
        if (smaller != nullptr) list = g_list_append(list, smaller);
      } else {
        list = g_list_append(list, g_object_ref(image));
      }
    }
    g_object_unref(loader);
  }
  gtk_window_set_icon_list(window, list);
  g_list_free_full(list, g_object_unref);
}

std::string page_uri(const ViewSettings& settings, std::string_view path) {
  return settings.scheme + "://" + settings.host + std::string(path);
}

WebKitWebView* create_view(ViewSettings settings) {
  auto* bridge = new Bridge{std::move(settings), {}};
  bridge->policy = bridge->settings.policy.empty() ? content_policy(*bridge->settings.assets) : bridge->settings.policy;
  const ViewSettings& s = bridge->settings;

  // A context of its own: the scheme is registered once per context, and nothing is shared with
  // another view. On disk at most the page's local storage, in its own folder.
  WebKitWebsiteDataManager* data = data_manager(s.storage);
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  g_object_unref(data);
  // No file is cached: every file comes from the asset table anyway.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, s.scheme.c_str(), serve, bridge, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, s.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, s.bridge.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + s.bridge;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), bridge);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);

  WebKitSettings* ws = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(ws, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(ws, FALSE);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), bridge);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), bridge);
  // The bridge lives as long as the view.
  g_object_set_data_full(G_OBJECT(view), "tolvaran-bridge", bridge, [](gpointer p) { delete static_cast<Bridge*>(p); });
  return view;
}

}  // namespace tolvaran::webview
