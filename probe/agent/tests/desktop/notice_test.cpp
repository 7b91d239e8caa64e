// Desktop notices: posting never holds the caller, a notice nobody can show is logged, and a
// notification server (a stand-in on a session bus of the test's own) gets the texts unchanged.
#include "tolvaran/agent/desktop/notice.hpp"

#include <gio/gio.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/test_files.hpp"
#include "tolvaran/base/subprocess.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The posts are held inside the callback until this test opens the gate after its loop. If
// show_notice_with waited for the post, the first call would not return.
TEST(DesktopNotice, ShowingReturnsAtOnceWhilePostingBlocks) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    // waiting counts the posts that have entered the callback and left those let through. Both
    // only rise, and the mutex guards them.
    int waiting = 0;
    int left = 0;
    std::vector<std::string> threads;
    std::vector<std::string> texts;
  };
  // The gate is shared with the callback, not kept on the stack, because the posting threads are
  // detached: after a failed ASSERT the test returns while they may still be waiting on it.
  auto gate = std::make_shared<Gate>();
  PostNotice blocked = [gate](const std::string& title, const std::string& body) {
    // Linux thread names take at most 16 bytes with the terminator, so the name is not cut and the
    // call has room for it.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    std::unique_lock lock(gate->mutex);
    gate->threads.emplace_back(name);
    gate->texts.push_back(title + "|" + body);
    ++gate->waiting;
    // notify_all is needed because the test and the blocked posts wait on the same condition
    // variable. notify_one could wake another post and leave the test asleep.
    gate->changed.notify_all();
    // Waiting gives up the lock, so the next post can enter and be counted while this one is held.
    gate->changed.wait(lock, [&] { return gate->open; });
    ++gate->left;
    gate->changed.notify_all();
  };
  constexpr int notices = 5;
  // Only the quickest of the five calls is held to the 5 ms limit, so one call delayed by a busy
  // machine does not fail the test.
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int i = 0; i < notices; ++i) {
    const auto start = std::chrono::steady_clock::now();
    show_notice_with(agent::start_detached, blocked, "Wi-Fi dropped", "body " + std::to_string(i));
    fastest = std::min(fastest, std::chrono::steady_clock::now() - start);
  }
  std::unique_lock lock(gate->mutex);
  // Every call returned while the posts before it were still blocked.
  ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->waiting == notices; }));
  // With nobody gone and five waiting, all the posts were inside the callback at the same time,
  // which takes a thread for each.
  EXPECT_EQ(gate->left, 0);
  EXPECT_LT(fastest, 5ms);
  EXPECT_EQ(std::count(gate->threads.begin(), gate->threads.end(), "notify"), notices);
  // Detached threads reach the callback in no fixed order, so the texts are counted and not
  // compared by position.
  EXPECT_EQ(std::count(gate->texts.begin(), gate->texts.end(), "Wi-Fi dropped|body 3"), 1);
  // The flag changes under the lock, so a post cannot check it, find it false and then miss the
  // wake-up.
  gate->open = true;
  gate->changed.notify_all();
  ASSERT_TRUE(gate->changed.wait_for(lock, 10s, [&] { return gate->left == notices; }));
}

TEST(DesktopNotice, ANoticeWithoutAThreadIsLoggedAndLost) {
  log::Capture capture;
  bool posted = false;
  // This starter drops the body it is handed and returns an error, as when the system has no
  // thread to give. The post then has nowhere to run.
  agent::ThreadStarter refuse = [](std::string_view, agent::ThreadBody) -> std::expected<void, agent::ThreadError> {
    return std::unexpected(agent::ThreadError{"Resource temporarily unavailable (os error 11)"});
  };
  // The callback may capture a local by reference here because the refused thread body is not run,
  // so nothing outlives the test.
  show_notice_with(refuse, [&](const std::string&, const std::string&) { posted = true; }, "Report saved", "x");
  EXPECT_FALSE(posted);
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::info);
  // This target is the one for a thread that did not start. A post that ran and failed logs under
  // tolvaran_agent::desktop::platform, as the next test shows.
  EXPECT_EQ(records[0].target, "tolvaran_agent::desktop");
  EXPECT_EQ(records[0].message, "notification not shown: Resource temporarily unavailable (os error 11)");
}

TEST(DesktopNotice, WithoutASessionBusTheNoticeIsLoggedWithLibnotifysReason) {
  test_support::TempDir dir;
  test_support::ScopedEnv env;
  // The address names a socket in a fresh directory where nothing listens, so connecting fails.
  // Without it the notice could reach the real desktop of whoever runs the tests.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  log::Capture capture;
  post_notice("Report saved", "Saved in Downloads.");
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::info);
  EXPECT_EQ(records[0].target, "tolvaran_agent::desktop::platform");
  // Only the prefix is compared, since the rest is worded by the library. The size check below
  // then demands that some reason follows it.
  EXPECT_THAT(records[0].message, StartsWith("notification not shown (Report saved): "));
  EXPECT_GT(records[0].message.size(), std::string_view("notification not shown (Report saved): ").size())
      << "libnotify's reason is missing";
}

// Set by the test that starts the private bus and looked for by the test that runs on it, so the
// latter skips itself in an ordinary run.
constexpr const char* own_bus_variable = "TOLVARAN_TEST_NOTICE_BUS";

// The test runs its own program again under dbus-run-session, which starts a private bus for it.
// The filter picks only the other suite, so the second run does not start a third.
TEST(DesktopNotice, AStandInNotificationServerReceivesTheNoticeUnchanged) {
  constexpr const char* session = "/usr/bin/dbus-run-session";
  if (::access(session, X_OK) != 0) {
    GTEST_SKIP() << "no " << session << " (package dbus-daemon, scripts/install-deps.sh): the stand-in notification "
                 << "server needs a session bus of the test's own";
  }
  std::error_code ec;
  // The link gives the running program's full path, whatever directory or name it was started by.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  test_support::ScopedEnv env;
  env.set(own_bus_variable, "1");
  // The waits in the inner test add up to about 40 s at worst (10 for the server, 20 for the
  // notice, 10 for the log line), which fits in the 60 s given here.
  auto ran = run_bounded({session, "--", self.string(), "--gtest_filter=DesktopNoticeOnItsOwnBus.*"}, 60s,
                                   1 << 20, RunOptions{.with_stderr = true});
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_TRUE(ran->success) << ran->text;
  // The exit status alone proves too little: a run whose only test was skipped also succeeds, but
  // it reports 0 tests passed.
  EXPECT_THAT(ran->text, HasSubstr("[  PASSED  ] 1 test.")) << ran->text;
}

// ---- the stand-in, run by the test above under dbus-run-session ----

constexpr const char* notifications_xml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Answers as the desktop's notification server on the session bus, from a thread of its own,
// and keeps the summary and body of every notice it is sent.
class StandInServer {
 public:
  // Connects on the caller's thread, starts serve() on another and waits for it to report, so a
  // notice sent after construction finds the server in place. On failure the reason is left in
  // why_not_.
  StandInServer() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      // A connection of its own, not the one g_bus_get_sync shares across the process, so closing
      // it in the destructor does not cut off the code under test.
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (connection_ == nullptr) {
      why_not_ = error != nullptr ? error->message : "no session bus";
      g_clear_error(&error);
      // Nothing else has been set up yet, so the destructor has to cope with a null context and a
      // thread that was not started.
      return;
    }
    context_ = g_main_context_new();
    loop_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return ready_; });
  }
  // The order matters: set the flag, wake the loop so that it sees the flag, and join before
  // closing the connection, because serve() still uses the connection and the context on its way
  // out.
  ~StandInServer() {
    stop_ = true;
    if (context_ != nullptr) g_main_context_wakeup(context_);
    if (loop_.joinable()) loop_.join();
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    if (context_ != nullptr) g_main_context_unref(context_);
  }

  const std::string& why_not() const { return why_not_; }

  // Returns a copy made under the lock once count notices are in. After 20 s it returns whatever
  // has come, so the caller's comparison fails and shows it.
  std::vector<std::pair<std::string, std::string>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return received_.size() >= count; });
    return received_;
  }

 private:
  void serve() {
    // GDBus delivers calls to the context that is the thread's default at registration, so this
    // push must come first for on_call to run on this thread.
    g_main_context_push_thread_default(context_);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(notifications_xml, nullptr);
    static const GDBusInterfaceVTable vtable{&StandInServer::on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that finds the name also
    // finds the object.
    const guint registration = g_dbus_connection_register_object(
        connection_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, nullptr);
    {
      std::lock_guard lock(mutex_);
      if (owned == nullptr || registration == 0) why_not_ = "the stand-in could not take the notifications name";
      // Set on failure too, so the constructor is released at once and does not sit out its 10 s.
      ready_ = true;
      changed_.notify_all();
    }
    if (owned != nullptr) g_variant_unref(owned);
    while (!stop_) g_main_context_iteration(context_, TRUE);
    if (registration != 0) g_dbus_connection_unregister_object(connection_, registration);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context_);
  }

  // GDBus passes back the pointer given at registration as data. Each branch answers the
  // invocation, since a caller left without an answer would wait for its time-out.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StandInServer*>(data);
    const std::string_view name(method);
    if (name == "Notify") {
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      // Counting from 0, arguments 3 and 4 are the summary and the body. "&s" lends a pointer into
      // parameters, so nothing is freed here and the strings are copied below.
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      {
        std::lock_guard lock(self->mutex_);
        self->received_.emplace_back(summary, body);
        self->changed_.notify_all();
      }
      // The notice is stored before this answer goes out, so a sender that has its answer can rely
      // on the notice being in received_.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    } else if (name == "GetCapabilities") {
      // The "^as" format reads a string array up to its null entry.
      const gchar* capabilities[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "tolvaran", "1", "1.2"));
    } else {
      // A null value is an empty reply, which suits CloseNotification, the one remaining declared
      // method, as it has no out argument.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GDBusConnection* connection_ = nullptr;
  GMainContext* context_ = nullptr;
  std::thread loop_;
  // Atomic because the loop in serve() reads it without taking the mutex.
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::string why_not_;
  std::vector<std::pair<std::string, std::string>> received_;
};

TEST(DesktopNoticeOnItsOwnBus, TheServerGetsTitleAndBodyUnchangedAndThePostIsLogged) {
  if (::getenv(own_bus_variable) == nullptr) {
    GTEST_SKIP() << "runs under dbus-run-session, started by "
                    "DesktopNotice.AStandInNotificationServerReceivesTheNoticeUnchanged";
  }
  StandInServer server;
  ASSERT_EQ(server.why_not(), "");
  log::Capture capture;
  // The line feeds, the ampersand and the angle brackets are characters that escaping, trimming or
  // joining lines would change.
  const std::string title = "Wi-Fi dropped\nagain";
  const std::string body = "Line one\nline two & <three>\n";
  show_notice(title, body);
  // show_notice hands the post to another thread, so the notice has to be waited for.
  EXPECT_THAT(server.wait_for(1), ElementsAre(std::pair(title, body)));
  // The line is written once the server has answered.
  for (int i = 0; i < 1000 && !capture.sink().contains("notification posted: "); ++i) std::this_thread::sleep_for(10ms);
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::info);
  EXPECT_EQ(records[0].target, "tolvaran_agent::desktop::platform");
  EXPECT_EQ(records[0].message, "notification posted: " + title);
}

}  // namespace
}  // namespace tolvaran::desktop
