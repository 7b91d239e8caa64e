#include "tolvaran/agent/desktop/notice.hpp"

#include <libnotify/notify.h>

#include <mutex>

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

}  // namespace

void post_notice(const std::string& title, const std::string& body) {
  std::lock_guard lock(post_lock());
  if (!notify_is_initted()) notify_init(config::brand_pack().name.c_str());
  NotifyNotification* notice = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  const bool shown = notify_notification_show(notice, &error);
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
