#include "tolvaran/agent/desktop/notice.hpp"

#include <dlfcn.h>
#include <libnotify/notify.h>

#include <fmt/format.h>

#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "tolvaran/agent/config/brand.hpp"
#include "tolvaran/base/log.hpp"

namespace tolvaran::desktop {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("tolvaran_agent::desktop"); }
std::shared_ptr<spdlog::logger> platform_logger() { return log::get("tolvaran_agent::desktop::platform"); }

// libnotify keeps one connection to the notification server for the process and builds it on
// first use without a lock of its own.
std::mutex& post_lock() {
  static std::mutex* lock = new std::mutex();  // never destroyed: a "notify" thread may outlive main
  return *lock;
}

// libnotify's calls, from the library loaded on the first notice: a run that posts none maps
// neither it nor the picture libraries it brings (gdk-pixbuf, libpng, libjpeg).
struct Libnotify {
  decltype(&notify_is_initted) is_initted;
  decltype(&notify_init) init;
  decltype(&notify_notification_new) notification_new;
  decltype(&notify_notification_show) show;
};

constexpr const char* libnotify_file = "libnotify.so.4";

// Loads it once (under the post lock); why not, for every notice, when it cannot be loaded.
const std::expected<Libnotify, std::string>& libnotify() {
  static std::optional<std::expected<Libnotify, std::string>> loaded;
  if (loaded) return *loaded;
  void* handle = ::dlopen(libnotify_file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    loaded = std::unexpected(fmt::format("{} cannot be loaded ({})", libnotify_file, why ? why : "no reason given"));
    return *loaded;
  }
  auto symbol = [handle]<class F>(F& to, const char* name) {
    to = reinterpret_cast<F>(::dlsym(handle, name));
    return to != nullptr;
  };
  Libnotify calls{};
  if (symbol(calls.is_initted, "notify_is_initted") && symbol(calls.init, "notify_init") &&
      symbol(calls.notification_new, "notify_notification_new") &&
      symbol(calls.show, "notify_notification_show")) {
    loaded = calls;  // kept loaded: its connection to the notification server lives on
  } else {
    loaded = std::unexpected(fmt::format("{} lacks the calls of a notice", libnotify_file));
    ::dlclose(handle);
  }
  return *loaded;
}

}  // namespace

void post_notice(const std::string& title, const std::string& body) {
  std::lock_guard lock(post_lock());
  const auto& notify = libnotify();
  if (!notify) {
    platform_logger()->info("notification not shown ({}): {}", title, notify.error());
    return;
  }
  if (!notify->is_initted()) notify->init(config::brand_pack().name.c_str());
  NotifyNotification* notice = notify->notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify->show(notice, &error);
  g_object_unref(notice);
  if (shown) {
    platform_logger()->info("notification posted: {}", title);
    return;
  }
  const std::string why = error != nullptr && error->message != nullptr ? error->message : "no reason given";
  g_clear_error(&error);
  platform_logger()->info("notification not shown ({}): {}", title, why);
}

void show_notice_with(const agent::ThreadStarter& starter, PostNotice post, const std::string& title,
                      const std::string& body) {
  auto started = starter("notify", [post = std::move(post), title, body] { post(title, body); });
  if (!started) logger()->info("notification not shown: {}", started.error().text());
}

void show_notice(const std::string& title, const std::string& body) {
  show_notice_with(agent::start_detached, post_notice, title, body);
}

}  // namespace tolvaran::desktop
