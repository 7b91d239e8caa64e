// The Linux power notices over GIO.
#include "tolvaran/core/platform/linux/logind_power.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "gio_cancel.hpp"

namespace tolvaran::platform {
namespace {

constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* login1_path = "/org/freedesktop/login1";
constexpr const char* login1_manager = "org.freedesktop.login1.Manager";

}  // namespace

struct LogindPowerNotices::Bus {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  bool pushed = false;  // `context` is the watching thread's default
  GDBusConnection* connection = nullptr;
  guint sleep_signal = 0;
  guint shutdown_signal = 0;
  int inhibitor = -1;  // our end of the delay inhibitor
  const std::function<void(PowerChange)>* announced = nullptr;
  const LogindPowerNotices* owner = nullptr;

  ~Bus() {
    release();
    disconnect();
    if (pushed) g_main_context_pop_thread_default(context);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void release() {
    if (inhibitor >= 0) ::close(inhibitor);
    inhibitor = -1;
  }

  void disconnect() {
    if (connection == nullptr) return;
    if (sleep_signal != 0) g_dbus_connection_signal_unsubscribe(connection, sleep_signal);
    if (shutdown_signal != 0) g_dbus_connection_signal_unsubscribe(connection, shutdown_signal);
    sleep_signal = shutdown_signal = 0;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    connection = nullptr;
  }

  bool connect(const std::string& address_given) {
    GCancellable* cancel = g_cancellable_new();
    GError* error = nullptr;
    {
      std::jthread timer = linux_impl::cancel_after(cancel, call_timeout, "logind-connect");
      gchar* address = address_given.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancel, &error)
                                             : g_strdup(address_given.c_str());
      if (address != nullptr) {
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connection = g_dbus_connection_new_for_address_sync(address, flags, nullptr, cancel, &error);
        g_free(address);
      }
    }
    g_clear_error(&error);
    g_object_unref(cancel);
    if (connection == nullptr) return false;
    // A private connection: closing it never ends the process, and nothing else shares it.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return true;
  }

  // Asks logind for a delay inhibitor; false when it has none to give.
  bool inhibit() {
    if (inhibitor >= 0) return true;
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        connection, login1, login1_path, login1_manager, "Inhibit",
        g_variant_new("(ssss)", "sleep:shutdown", owner->who_.c_str(), owner->why_.c_str(), "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(call_timeout.count()), nullptr,
        &fds, nullptr, &error);
    g_clear_error(&error);
    if (reply != nullptr) {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      // The list keeps its own descriptors: `g_unix_fd_list_get` gives a duplicate of ours.
      if (fds != nullptr && index >= 0 && index < g_unix_fd_list_get_length(fds)) {
        inhibitor = g_unix_fd_list_get(fds, index, nullptr);
      }
      g_variant_unref(reply);
    }
    if (fds != nullptr) g_object_unref(fds);
    return inhibitor >= 0;
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                        GVariant* params, gpointer self_ptr) {
    auto* self = static_cast<Bus*>(self_ptr);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean starting = FALSE;
    g_variant_get(params, "(b)", &starting);
    if (!starting) {
      // The wake, or a shutdown called off: the next change must wait for us again.
      self->inhibit();
      return;
    }
    const PowerChange change =
        std::string_view(name) == "PrepareForSleep" ? PowerChange::sleep : PowerChange::shutdown;
    if (self->announced != nullptr && *self->announced) (*self->announced)(change);
    // The departure is recorded: the change may go ahead.
    self->release();
  }

  guint subscribe(const char* signal) {
    return g_dbus_connection_signal_subscribe(connection, login1, login1_manager, signal, login1_path, nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  }
};

LogindPowerNotices::LogindPowerNotices(std::string who, std::string why, std::string bus_address)
    : who_(std::move(who)), why_(std::move(why)), address_(std::move(bus_address)), bus_(std::make_unique<Bus>()) {
  bus_->owner = this;
}

LogindPowerNotices::~LogindPowerNotices() = default;

bool LogindPowerNotices::open() {
  Bus& bus = *bus_;
  if (bus.connection != nullptr) return bus.inhibitor >= 0;
  g_main_context_push_thread_default(bus.context);
  bus.pushed = true;
  auto fail = [&bus] {
    bus.disconnect();
    g_main_context_pop_thread_default(bus.context);
    bus.pushed = false;
    return false;
  };
  if (!bus.connect(address_)) return fail();
  // Subscribed first, so that no announcement between the inhibitor and the loop is missed.
  bus.sleep_signal = bus.subscribe("PrepareForSleep");
  bus.shutdown_signal = bus.subscribe("PrepareForShutdown");
  if (!bus.inhibit()) return fail();
  return true;
}

void LogindPowerNotices::run(const std::function<void(PowerChange)>& announced) {
  Bus& bus = *bus_;
  if (bus.connection == nullptr) return;
  bus.announced = &announced;
  g_main_loop_run(bus.loop);
  bus.announced = nullptr;
  bus.release();
  bus.disconnect();
  if (bus.pushed) g_main_context_pop_thread_default(bus.context);
  bus.pushed = false;
}

void LogindPowerNotices::stop() {
  // An idle source on the watching context: it quits the loop at its first turn, so a stop that
  // comes before `run` is not lost.
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      bus_->loop, nullptr);
  g_source_attach(source, bus_->context);
  g_source_unref(source);
}

bool LogindPowerNotices::inhibiting() const { return bus_->inhibitor >= 0; }

std::unique_ptr<PowerNotices> system_power_notices() {
  return std::make_unique<LogindPowerNotices>("tolvaran-agent", "announce sleep and shutdown to the sink");
}

}  // namespace tolvaran::platform
