// The Linux path-cost reader: NetworkManager's values, a reader talking to a stand-in for
// NetworkManager on a bus of the test's own, and what a machine without a system bus gives.
#include "tolvaran/core/platform/linux/path_cost.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.hpp"
#include "tolvaran/base/testing/log_capture.hpp"

namespace tolvaran::platform {
namespace {

using namespace std::chrono_literals;

// Values 1 and 3 both count as yes, 2 and 4 both as no. 5, the first number past those, and
// 0xffffffff, the largest the type holds, check that an unfamiliar value falls back to
// undetermined, not to yes or no.
TEST(PathCostNm, MeteredValues) {
  struct Case {
    std::uint32_t value;
    Metered want;
  };
  const Case cases[] = {
      {0, Metered::undetermined}, {1, Metered::yes}, {2, Metered::no}, {3, Metered::yes},
      {4, Metered::no},           {5, Metered::undetermined}, {0xffffffff, Metered::undetermined},
  };
  for (const auto& c : cases) EXPECT_EQ(metered_of_nm(c.value), c.want) << c.value;
}

// Registering the Properties interface itself routes Get to on_call, which can then record the
// names asked for and choose the reply. GDBus checks a call's arguments against this description
// first, so on_call can unpack two strings without testing the type.
constexpr const char* properties_xml = R"(
<node>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg type="s" name="interface_name" direction="in"/>
      <arg type="s" name="property_name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
  </interface>
</node>)";

// Answers Properties.Get on /org/freedesktop/NetworkManager as NetworkManager would, over a
// peer-to-peer D-Bus server on a socket in a temporary folder, from a thread of its own.
class FakeNetworkManager {
 public:
  enum class Mode { value, mute, text };

  // The thread starts in the body, not in an initializer, because run() uses members declared
  // after thread_, such as mutex_ and ready_. The wait lasts until run() has tried to open the
  // server, so a test can connect to address() as soon as the constructor returns.
  FakeNetworkManager() {
    address_ = "unix:path=" + (dir_.path() / "bus").string();
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return started_; });
  }
  ~FakeNetworkManager() {
    g_main_loop_quit(loop_);
    // run() still uses the members while it releases its GLib objects, so they may be destroyed
    // only once the thread has ended.
    thread_.join();
  }

  const std::string& address() const { return address_; }
  // False when the server could not be opened on the address. Tests assert this first, since the
  // constructor itself reports no failure.
  bool listening() const { return server_ != nullptr; }
  // Takes effect for calls that arrive afterwards. The value matters in Mode::value only; text and
  // mute ignore it.
  void answer(Mode mode, std::uint32_t value = 0) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    value_ = value;
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  // The context is made the thread's default before the server exists, because GDBus delivers the
  // connection signal and the method calls to the context that was the default at set-up. So both
  // callbacks run on this thread.
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    info_ = g_dbus_node_info_new_for_xml(properties_xml, nullptr);
    gchar* guid = g_dbus_generate_guid();
    server_ = g_dbus_server_new_sync(address_.c_str(), G_DBUS_SERVER_FLAGS_NONE, guid, nullptr, nullptr, nullptr);
    g_free(guid);
    if (server_ != nullptr) {
      g_signal_connect(server_, "new-connection", G_CALLBACK(on_connection), this);
      g_dbus_server_start(server_);
    }
    {
      std::lock_guard lock(mutex_);
      // Set even when the server failed to open; otherwise the constructor would wait forever.
      started_ = true;
    }
    ready_.notify_all();
    if (server_ != nullptr) g_main_loop_run(loop_);

    if (server_ != nullptr) {
      g_dbus_server_stop(server_);
      g_object_unref(server_);
    }
    // Invocations that mute mode left unanswered are dropped here without a reply, before their
    // connections are closed.
    for (auto* inv : held_) g_object_unref(inv);
    for (auto* c : connections_) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_dbus_node_info_unref(info_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static gboolean on_connection(GDBusServer*, GDBusConnection* connection, gpointer self_ptr) {
    auto* self = static_cast<FakeNetworkManager*>(self_ptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    // This reference keeps the connection alive after the signal returns; run() gives it back at
    // the end. Returning TRUE claims the connection.
    g_object_ref(connection);
    self->connections_.push_back(connection);
    g_dbus_connection_register_object(connection, "/org/freedesktop/NetworkManager", self->info_->interfaces[0],
                                      &vtable, self, nullptr, nullptr);
    return TRUE;
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeNetworkManager*>(self_ptr);
    const gchar* iface = nullptr;
    const gchar* property = nullptr;
    // "&s" lends pointers into params and copies nothing, so the names are turned into a
    // std::string before they are kept.
    g_variant_get(params, "(&s&s)", &iface, &property);
    Mode mode;
    std::uint32_t value;
    {
      // Mode and value are copied together under the lock, so a concurrent answer() cannot mix an
      // old mode with a new value, and the reply is sent without holding it.
      std::lock_guard lock(self->mutex_);
      self->asked_.push_back(std::string(iface) + " " + property);
      mode = self->mode_;
      value = self->value_;
    }
    switch (mode) {
      case Mode::value:
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", g_variant_new_uint32(value)));
        break;
      case Mode::text:
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", g_variant_new_string("yes")));
        break;
      case Mode::mute:
        self->held_.push_back(invocation);  // never answered
        break;
    }
  }

  test_support::TempDir dir_;
  std::string address_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusServer* server_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::vector<GDBusConnection*> connections_;
  std::vector<GDBusMethodInvocation*> held_;

  // Guards the fields below it that the test thread shares with the loop thread. connections_ and
  // held_ are used on the loop thread only and need no lock.
  std::mutex mutex_;
  std::condition_variable ready_;
  bool started_ = false;
  Mode mode_ = Mode::value;
  std::uint32_t value_ = 0;
  std::vector<std::string> asked_;
};

// One reader sees the answer change between readings, so a remembered value would fail. The last
// reply has the wrong type, a string where a number belongs, and must not count as a yes. Four
// readings must leave exactly four requests.
TEST(PathCostNm, EachReadingAsksNetworkManagerAfresh) {
  FakeNetworkManager nm;
  ASSERT_TRUE(nm.listening());
  NetworkManagerPathCost cost(nm.address());
  nm.answer(FakeNetworkManager::Mode::value, 3);
  EXPECT_EQ(cost.metered(), Metered::yes);
  nm.answer(FakeNetworkManager::Mode::value, 2);
  EXPECT_EQ(cost.metered(), Metered::no);
  nm.answer(FakeNetworkManager::Mode::value, 0);
  EXPECT_EQ(cost.metered(), Metered::undetermined);
  nm.answer(FakeNetworkManager::Mode::text);
  EXPECT_EQ(cost.metered(), Metered::undetermined);
  EXPECT_EQ(nm.asked(), std::vector<std::string>(4, "org.freedesktop.NetworkManager Metered"));
}

TEST(PathCostNm, ASilentNetworkManagerIsUndeterminedAfterOneSecond) {
  FakeNetworkManager nm;
  ASSERT_TRUE(nm.listening());
  NetworkManagerPathCost cost(nm.address());
  cost.start();
  nm.answer(FakeNetworkManager::Mode::mute);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(cost.metered(), Metered::undetermined);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the reader really waited for a reply, with 100 ms of tolerance; the
  // upper one leaves room for a busy machine.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  // The next reading asks again.
  nm.answer(FakeNetworkManager::Mode::value, 1);
  EXPECT_EQ(cost.metered(), Metered::yes);
}

TEST(PathCostNm, NoBusIsUndeterminedAndLogsNothing) {
  log::Capture capture;
  test_support::TempDir dir;
  // The folder exists but holds no socket of that name, so connecting fails.
  NetworkManagerPathCost cost("unix:path=" + (dir.path() / "absent").string());
  EXPECT_EQ(cost.metered(), Metered::undetermined);
  EXPECT_EQ(cost.metered(), Metered::undetermined);

  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // The process-wide reader is asked only where no bus can be found, since elsewhere its answer
  // would depend on the machine. An empty variable counts as unset.
  if ((env == nullptr || *env == '\0') && !std::filesystem::exists("/run/dbus/system_bus_socket") &&
      !std::filesystem::exists("/var/run/dbus/system_bus_socket")) {
    EXPECT_EQ(system_path_cost().metered(), Metered::undetermined);
  } else {
    std::printf("this machine has a system bus: the process-wide reader is not asked\n");
  }
  EXPECT_TRUE(capture.sink().records().empty());
}

}  // namespace
}  // namespace tolvaran::platform
