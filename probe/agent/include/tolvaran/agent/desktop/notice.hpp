// Desktop notices about outages, Wi-Fi trouble, quality changes and saved reports, shown through
// the desktop's notification server (libnotify over the session bus).
//
// Posting is fire-and-forget: each notice gets a short-lived thread "notify" of its own and the
// caller returns at once, whatever the notification server does. A notice that cannot be shown
// (no session bus, no notification server) is logged and lost; nothing is retried.
#pragma once

#include <functional>
#include <string>

#include "tolvaran/agent/deps/deps.hpp"
#include "tolvaran/agent/deps/worker.hpp"

namespace tolvaran::desktop {

// Posts one notice and waits for the notification server's answer (its call's own timeout at
// most). Logs "notification posted: {title}" or "notification not shown ({title}): {why}".
// Safe from any thread; posts from several threads go one at a time.
void post_notice(const std::string& title, const std::string& body);

// Copies both texts and posts them on a new thread "notify" that nobody joins. When no thread
// can be started the notice is logged as not shown and lost.
void show_notice(const std::string& title, const std::string& body);

// `show_notice` with the thread starter and the posting step a test hands in.
using PostNotice = std::function<void(const std::string& title, const std::string& body)>;
void show_notice_with(const agent::ThreadStarter& starter, PostNotice post, const std::string& title,
                      const std::string& body);

// The daemon's notifier on the desktop: `show_notice`.
class DesktopNotifier final : public agent::Notifier {
 public:
  void notify(const std::string& title, const std::string& body) override { show_notice(title, body); }
};

}  // namespace tolvaran::desktop
