// The Linux path-cost reader over GIO.
#include "tolvaran/core/platform/linux/path_cost.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <condition_variable>
#include <stop_token>
#include <thread>

#include "gio_cancel.hpp"

namespace tolvaran::platform {

Metered metered_of_nm(std::uint32_t value) {
  switch (value) {
    case 1:  // yes
    case 3:  // guessed yes
      return Metered::yes;
    case 2:  // no
    case 4:  // guessed no
      return Metered::no;
    default: return Metered::undetermined;
  }
}

struct NetworkManagerPathCost::Bus {
  GDBusConnection* connection = nullptr;
  bool message_bus = false;  // a bus daemon routes the calls (else a peer answers them itself)

  ~Bus() {
    if (connection == nullptr) return;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
};

NetworkManagerPathCost::NetworkManagerPathCost(std::string bus_address) : address_(std::move(bus_address)) {}

NetworkManagerPathCost::~NetworkManagerPathCost() = default;

void NetworkManagerPathCost::start() {
  std::call_once(once_, [this] {
    GCancellable* cancel = g_cancellable_new();
    GError* error = nullptr;
    GDBusConnection* connection = nullptr;
    const bool message_bus = address_.empty();
    {
      // A bus that accepts the connection but never finishes the handshake must not hold the
      // caller: the connection gets the same time as one reading.
      std::jthread timer = linux_impl::cancel_after(cancel, call_timeout, "nm-connect");
      gchar* address = message_bus ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancel, &error)
                                   : g_strdup(address_.c_str());
      if (address != nullptr) {
        auto flags = G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT;
        if (message_bus) {
          flags = static_cast<GDBusConnectionFlags>(flags | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        }
        connection = g_dbus_connection_new_for_address_sync(address, flags, nullptr, cancel, &error);
        g_free(address);
      }
    }
    g_clear_error(&error);
    g_object_unref(cancel);
    if (connection == nullptr) return;
    // A private connection: closing it never ends the process, and nothing else shares it.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    bus_ = std::make_unique<Bus>();
    bus_->connection = connection;
    bus_->message_bus = message_bus;
  });
}

Metered NetworkManagerPathCost::metered() {
  start();
  if (!bus_) return Metered::undetermined;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_->connection, bus_->message_bus ? "org.freedesktop.NetworkManager" : nullptr,
      "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.NetworkManager", "Metered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(call_timeout.count()), nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return Metered::undetermined;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  Metered m = Metered::undetermined;
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    m = metered_of_nm(g_variant_get_uint32(value));
  }
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  return m;
}

PathCost& system_path_cost() {
  static NetworkManagerPathCost reader;
  return reader;
}

}  // namespace tolvaran::platform
